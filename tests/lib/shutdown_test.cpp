// The real executable in browser-host mode, asked to terminate while work is under way: a
// download in progress, a write-back that fails with no page to answer the question.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "models/item.hpp"
#include "models/item_codec.hpp"
#include "models/servers_codec.hpp"
#include "running_app.hpp"
#include "support/fake_http_server.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using TerminationRequest = test::RunningApp;

// A server that takes the request and never answers: the download would run into its time
// limit (20 s). The termination cancels it, its caller gets an answer, and the process ends
// well before that limit. (The time it takes is measured in bench/, not here.)
TEST_F(TerminationRequest, CancelsARunningDownloadAndAnswersItsCaller) {
    test::FakeHttpServer silent(
        [](const test::FakeRequest&) { return test::FakeResponse{.silent = true}; });
    models::QuoteServer server;
    server.name = "silent";
    server.url = silent.url("/q/{symbol}");
    server.selector_mode = models::QuoteSelectorMode::json_path;
    server.json_path = models::QuoteJsonPath{"$.p", {}, {}, {}, {}};

    auto p = start();
    auto answer = std::async(std::launch::async, [&] {
        return command("test_server",
                       R"({"server":)" + models::write_record(server) + R"(,"symbol":"ACME"})");
    });
    silent.wait_for_requests(1);
    const auto signalled = Clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(std::chrono::seconds(40)), 0) << p->err();
    const auto took = Clock::now() - signalled;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the exit waited for the download's time limit";

    auto got = answer.get();
    ASSERT_TRUE(got) << "the caller got no answer: " << got.error();
    EXPECT_NE(got->body.find("request cancelled"), std::string::npos)
        << got->status << " " << got->body;
}

// A quote page of 100,000 nested elements kept the parser at work for half a minute: a cancel
// answered true, and a termination request waited, until the parse was done. Both now end the
// run at once. (The times are measured in bench/, not here.)
TEST_F(TerminationRequest, AQuoteRunOnAPathologicalPageEndsAtCancelAndAtTermination) {
    std::string page;
    for (int i = 0; i < 100000; ++i) page += "<div>";
    page += "<span class=p>12.5</span>";
    test::FakeHttpServer site([&page](const test::FakeRequest&) {
        return test::FakeResponse{.headers = {{"Content-Type", "text/html"}}, .body = page};
    });
    models::QuoteServer server;
    server.name = "deep";
    server.url = site.url("/q/{symbol}");
    server.selector_mode = models::QuoteSelectorMode::html;
    server.html_rules = {models::HtmlFieldRule{"price", ".p", std::nullopt}};
    models::InvestmentItem item;
    item.id = "3";
    item.symbol = "DEEP";
    item.name = "Deep";
    item.category = "stock";
    item.server_id = "deep";
    auto run = [&](const std::string& request_id) {
        return std::async(std::launch::async, [&, request_id] {
            return command("fetch_quotes", R"({"items":[)" + models::write_record(item) +
                                               R"(],"servers":[)" + models::write_record(server) +
                                               R"(],"requestId":")" + request_id + R"("})");
        });
    };

    auto p = start();
    auto cancelled = run("r1");
    site.wait_for_requests(1);
    ASSERT_TRUE(command("cancel_fetch_quotes", R"({"requestId":"r1"})"));
    ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the cancelled run waited for the parse";
    auto answer = cancelled.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200) << answer->body;

    auto terminated = run("r2");
    site.wait_for_requests(2);
    const auto signalled = Clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(std::chrono::seconds(60)), 0) << p->err();
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(10))
        << "the exit waited for the parse";
    (void)terminated.get();
}

// The write-back cannot place the document (its temporary sibling's name is taken by a
// folder), and no page is open to answer "Flush Portfolio Data Failed". The termination asks
// nobody and ends the process instead of leaving it running; the change stays in the working
// copy, and the next start writes it back.
TEST_F(TerminationRequest, WithNobodyToAskEndsAndKeepsTheUnsavedChange) {
    const fs::path blocker = docs / ".Book.mwdb.morrowdesk-tmp";
    fs::create_directories(blocker);
    {
        auto p = start({"--file", document.string()});
        auto saved = command("save_transaction", R"({"tx":{"id":"","item_id":"1","type":"credit",)"
                                                 R"("date":"2024-03-01T00:00:00Z","amount":250}})");
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ(saved->status, 200) << saved->body;
        p->signal(SIGTERM);
        const auto code = p->finish(std::chrono::seconds(45));
        ASSERT_TRUE(code) << "still running after the bounded wait: " << p->err();
        EXPECT_EQ(*code, 1) << p->err();
        EXPECT_NE(p->err().find("termination request: the portfolio was not written back"),
                  std::string::npos)
            << p->err();
        EXPECT_EQ(p->err().find("window close cancelled by user after flush failure"),
                  std::string::npos);
        EXPECT_EQ(document_bookings(), 0);
    }
    fs::remove(blocker);
    {
        auto p = start({"--file", document.string()});
        p->signal(SIGTERM);
        EXPECT_EQ(p->finish(std::chrono::seconds(45)), 0) << p->err();
        EXPECT_EQ(p->err().find("changed outside Morrowdesk"), std::string::npos) << p->err();
    }
    EXPECT_EQ(document_bookings(), 1) << "the change kept in the working copy was lost";
}

// Another program holds a lock on the document when the termination comes, and no page is
// open: the write-back gives up waiting after a few seconds instead of running its whole retry
// schedule and then waiting for a page to answer the question. One line says what happened;
// the change stays in the working copy and reaches the document at the next start.
TEST_F(TerminationRequest, ADocumentHeldByAnotherProgramEndsPromptlyKeepingTheChange) {
    {
        auto p = start({"--file", document.string()});
        auto saved = command("save_transaction", R"({"tx":{"id":"","item_id":"1","type":"credit",)"
                                                 R"("date":"2024-03-01T00:00:00Z","amount":250}})");
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_EQ(saved->status, 200) << saved->body;
        const int held = ::open(document.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
        p->signal(SIGTERM);
        const auto code = p->finish(std::chrono::seconds(45));
        ::close(held);
        ASSERT_TRUE(code) << "still running: " << p->err();
        EXPECT_EQ(*code, 1) << p->err();
        const std::string line = "termination request: the portfolio was not written back";
        const auto at = p->err().find(line);
        EXPECT_NE(at, std::string::npos) << p->err();
        EXPECT_EQ(p->err().find(line, at + 1), std::string::npos) << "said twice:\n" << p->err();
        EXPECT_EQ(p->err().find("had no page to answer it"), std::string::npos)
            << "waited for a page that was not there:\n"
            << p->err();
        EXPECT_EQ(document_bookings(), 0);
    }
    {
        auto p = start({"--file", document.string()});
        p->signal(SIGTERM);
        EXPECT_EQ(p->finish(std::chrono::seconds(45)), 0) << p->err();
    }
    EXPECT_EQ(document_bookings(), 1) << "the change kept in the working copy was lost";
}

// Two clients book nonstop while the program is told to end: every booking that was answered
// as saved is in the document, and what came after the close began was refused with a clear
// text instead of reaching the working copy alone.
TEST_F(TerminationRequest, EveryAcknowledgedBookingIsInTheDocument) {
    auto p = start({"--file", document.string()});
    std::atomic<bool> stop{false};
    struct Seen {
        int saved = 0;
        std::vector<std::string> refusals;
    };
    auto book_nonstop = [&] {
        Seen seen;
        sidecar_runtime::HttpClient own{sidecar_runtime::HttpClientConfig{}};
        sidecar_runtime::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/save_transaction";
        request.headers = {{"Authorization", std::string("Bearer ") + test::BRIDGE_TOKEN},
                           {"Content-Type", "application/json"}};
        request.body = R"({"tx":{"id":"","item_id":"1","type":"credit",)"
                       R"("date":"2024-03-01T00:00:00Z","amount":5}})";
        request.timeout = std::chrono::seconds(20);
        while (!stop) {
            auto answer = own.send(request);
            if (!answer) break;  // the bridge is gone
            if (answer->status == 200) {
                ++seen.saved;
            } else if (answer->status == 400) {
                seen.refusals.push_back(answer->body);
            } else {
                // After the write-back the bridge itself takes no more commands.
                EXPECT_EQ(answer->status, 503) << answer->body;
            }
        }
        return seen;
    };
    auto first = std::async(std::launch::async, book_nonstop);
    auto second = std::async(std::launch::async, book_nonstop);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(std::chrono::seconds(45)), 0) << p->err();
    stop = true;
    const Seen a = first.get();
    const Seen b = second.get();
    ASSERT_GT(a.saved + b.saved, 0) << p->err();
    EXPECT_EQ(document_bookings(), a.saved + b.saved) << "acknowledged bookings missing";
    for (const Seen* s : {&a, &b}) {
        for (const std::string& refusal : s->refusals) {
            EXPECT_EQ(refusal,
                      "Morrowdesk is closing: the command 'save_transaction' was refused and "
                      "changed nothing");
        }
    }
}

// A paste is several commands in turn. One under way when the termination comes runs its
// remaining steps, and the document is written after its end: it holds the whole paste.
TEST_F(TerminationRequest, APasteUnderWayEndsWholeBeforeTheWriteBack) {
    auto p = start({"--file", document.string()});
    auto begun = command("platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_EQ(begun->status, 200) << begun->body;
    p->signal(SIGTERM);
    for (int step = 0; step < 3; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto saved = command("save_transaction", R"({"tx":{"id":"","item_id":"1","type":"credit",)"
                                                 R"("date":"2024-03-01T00:00:00Z","amount":7}})");
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->status, 200) << "step " << step << ": " << saved->body;
    }
    auto ended = command("platform:page|action_end", R"({"id":)" + begun->body + "}");
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(p->finish(std::chrono::seconds(45)), 0) << p->err();
    EXPECT_EQ(document_bookings(), 3) << p->err();
}

}  // namespace
}  // namespace morrowdesk
