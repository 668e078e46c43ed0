// The real executable in browser-host mode while it closes: every way in passes one gate (page
// commands of other pages, menu choices, a later launch), a page that goes away, a second
// termination request, a request in the first moments after start and one with a page
// connected that never answers.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "running_app.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ClosePaths = test::RunningApp;

constexpr const char* CLOSING_BOOKING =
    "Morrowdesk is closing: the command 'save_transaction' was refused and changed nothing";
constexpr const char* ONE_BOOKING = R"({"tx":{"id":"","item_id":"1","type":"credit",)"
                                    R"("date":"2024-03-01T00:00:00Z","amount":7}})";

// One command as a page that names itself sends it.
std::expected<sidecar_runtime::HttpResponse, std::string> command_of_page(int port,
                                                                          const std::string& page,
                                                                          const std::string& name,
                                                                          const std::string& args) {
    sidecar_runtime::HttpClient own{sidecar_runtime::HttpClientConfig{}};
    sidecar_runtime::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/ipc/" + name;
    request.headers = {{"Authorization", std::string("Bearer ") + test::BRIDGE_TOKEN},
                       {"Content-Type", "application/json"},
                       {"X-Morrowdesk-Page", page}};
    request.body = args;
    request.timeout = std::chrono::seconds(60);
    return own.send(request);
}

// A page's event stream that is never read: a tab in the background.
class PageStream {
public:
    bool open(int port, const std::string& page) {
        beast::error_code ec;
        boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(port));
        ws_.next_layer().connect(at, ec);
        if (ec) return false;
        ws_.set_option(
            beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
                req.set(beast::http::field::authorization,
                        std::string("Bearer ") + test::BRIDGE_TOKEN);
            }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/events?page=" + page, ec);
        // The bridge lists the stream right after its handshake.
        std::this_thread::sleep_for(200ms);
        return !ec;
    }
    // Gone without a closing handshake, as a crashed or killed browser goes.
    void drop() {
        beast::error_code ec;
        ws_.next_layer().close(ec);
    }

private:
    boost::asio::io_context io_;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

// Another program's POSIX lock on the whole document while it lives.
class DocumentLock {
public:
    explicit DocumentLock(const fs::path& document)
        : fd_(::open(document.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~DocumentLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

// Page A's paste is under way when the close begins: during the wait page B and a caller naming
// no page are refused, and only A's steps reach the document.
TEST_F(ClosePaths, DuringTheWaitOnlyThePageWhoseActionIsOpenIsAdmitted) {
    auto p = start({"--file", document.string()});
    auto begun =
        command_of_page(port, "tab-A", "platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun && begun->status == 200) << (begun ? begun->body : begun.error());
    p->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    for (int round = 0; round < 3; ++round) {
        auto other = command_of_page(port, "tab-B", "save_transaction", ONE_BOOKING);
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(other->status, 400) << "page B got in during the wait";
        EXPECT_EQ(other->body, CLOSING_BOOKING);
        auto unnamed = command("save_transaction", ONE_BOOKING);
        ASSERT_TRUE(unnamed) << unnamed.error();
        EXPECT_EQ(unnamed->status, 400) << "a caller naming no page got in during the wait";
    }
    auto step = command_of_page(port, "tab-A", "save_transaction", ONE_BOOKING);
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->status, 200) << step->body;
    auto ended =
        command_of_page(port, "tab-A", "platform:page|action_end", R"({"id":)" + begun->body + "}");
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_EQ(document_bookings(), 1) << p->err();
}

// A menu choice once the close has begun is refused like a page command: no save beside the
// close's write-back, no file dialog for a page that is no longer there to answer it.
TEST_F(ClosePaths, MenuChoicesAreRefusedOnceTheCloseHasBegun) {
    auto p = start({"--file", document.string()});
    auto begun =
        command_of_page(port, "tab-A", "platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun && begun->status == 200);
    p->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    for (const std::string id : {"menu_server_import", "menu_save_portfolio"}) {
        auto chosen = command_of_page(port, "tab-A", "platform:host|menu_activate",
                                      R"({"id":")" + id + R"("})");
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->status, 400) << id;
        EXPECT_EQ(chosen->body, "Morrowdesk is closing: the menu choice '" + id +
                                    "' was refused and changed nothing");
    }
    const auto ending = Clock::now();
    (void)command_of_page(port, "tab-A", "platform:page|action_end",
                          R"({"id":)" + begun->body + "}");
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_LT(Clock::now() - ending, 10s) << "the exit waited for a dialog";
    EXPECT_EQ(p->err().find("had no page to answer it"), std::string::npos) << p->err();
}

// A second termination request during the wait ends it at once. The write-back is held back by
// another program's lock, so the document lacks the acknowledged booking: the exit code says
// so. Repeated, since a thread left waiting after the run crashed the process at its end now and
// then; nothing is lost over all rounds.
TEST_F(ClosePaths, ASecondSignalEndsTheWaitAtOnceAndTheExitCodeTellsWhatWasWritten) {
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto p = start({"--file", document.string()});
        // Every other round with a page connected, where the crash at the end came more often.
        PageStream page;
        if (round % 2 == 1) {
            ASSERT_TRUE(page.open(port, "tab-A"));
        }
        auto saved = command("save_transaction", ONE_BOOKING);
        ASSERT_TRUE(saved && saved->status == 200);
        auto begun = command("platform:page|action_begin", R"({"name":"paste"})");
        ASSERT_TRUE(begun && begun->status == 200);
        DocumentLock held(document);
        ASSERT_TRUE(held.held());
        p->signal(SIGTERM);
        std::this_thread::sleep_for(200ms);
        const auto second = Clock::now();
        p->signal(round % 2 == 0 ? SIGTERM : SIGINT);
        const auto code = p->finish(30s);
        const auto took = Clock::now() - second;
        held.release();
        ASSERT_TRUE(code) << "ended by a signal or still running:\n" << p->err();
        EXPECT_EQ(*code, 1) << p->err();
        EXPECT_LT(took, 4s) << "the second request still waited for the paste";
        EXPECT_EQ(document_bookings(), 0);
    }
    auto p = start({"--file", document.string()});
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_EQ(document_bookings(), ROUNDS) << "a booking kept in the working copy was lost";
}

// A later launch while the close waits is not handed to the ending instance (which would open
// its document, write back and exit): it waits for that instance to end, prints no address
// that is going away, and starts its own.
TEST_F(ClosePaths, ALaterLaunchDuringTheCloseStartsItsOwnInstance) {
    const fs::path other = docs / "Other.mwdb";
    {
        auto conn = db_store::open_and_init_db_at_path(other);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(*conn));
    }
    auto first = start({"--file", document.string()});
    auto begun = command("platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun && begun->status == 200);
    first->signal(SIGTERM);
    std::this_thread::sleep_for(300ms);

    test::ChildProcess later(test::running_app_exe(), {"--file", other.string()}, env());
    ASSERT_TRUE(later.started());
    EXPECT_FALSE(later.wait_for_output("Morrowdesk is running at", 2s))
        << "the later launch printed the ending instance's address:\n"
        << later.out() << later.err();

    (void)command("platform:page|action_end", R"({"id":)" + begun->body + "}");
    EXPECT_EQ(first->finish(30s), 0) << first->err();
    EXPECT_EQ(first->err().find("Application already running"), std::string::npos)
        << "the ending instance took the later launch's document:\n"
        << first->err();

    EXPECT_TRUE(later.wait_for_output("Morrowdesk is running at", 30s)) << later.err();
    auto listed = command("get_portfolio_path", "{}");
    later.signal(SIGTERM);
    EXPECT_EQ(later.finish(30s), 0) << later.err();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->body.find("Other.mwdb"), std::string::npos) << listed->body;
}

// The page's event stream closes in the middle of its paste: no further step can come, so the
// close does not wait for the paste's end.
TEST_F(ClosePaths, APageWhoseStreamClosedNoLongerHoldsTheClose) {
    auto p = start({"--file", document.string()});
    PageStream stream;
    ASSERT_TRUE(stream.open(port, "tab-A"));
    auto begun =
        command_of_page(port, "tab-A", "platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun && begun->status == 200);
    stream.drop();
    EXPECT_TRUE(p->wait_for_error("went away", 10s)) << p->err();
    const auto signalled = Clock::now();
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_LT(Clock::now() - signalled, 4s);
    EXPECT_EQ(p->err().find("page actions still running"), std::string::npos) << p->err();
}

// A termination request right after the bridge's first answer: the handlers are there before
// the bridge serves, so the process closes by its own path instead of the signal's default.
TEST_F(ClosePaths, ATerminationRightAfterTheFirstAnswerClosesProperly) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir fresh;
        std::vector<std::string> vars = env();
        for (auto& v : vars) {
            const std::string name = v.substr(0, v.find('='));
            if (name == "HOME" || name.starts_with("XDG_")) {
                v = name + "=" + (fresh.path() / name).string();
            }
        }
        test::ChildProcess p(test::running_app_exe(), {}, vars);
        ASSERT_TRUE(p.started());
        bool answered = false;
        const auto give_up = Clock::now() + 30s;
        while (!answered && Clock::now() < give_up) {
            sidecar_runtime::HttpClient own{sidecar_runtime::HttpClientConfig{}};
            sidecar_runtime::HttpRequest request;
            request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
            request.headers = {{"Authorization", std::string("Bearer ") + test::BRIDGE_TOKEN}};
            request.timeout = 2s;
            answered = own.send(request).has_value();
            if (!answered) std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(answered);
        p.signal(SIGTERM);
        const auto code = p.finish(30s);
        ASSERT_TRUE(code) << "ended by the signal's default action:\n" << p.err();
        EXPECT_EQ(*code, 0) << p.err();
    }
}

// A page is connected but never answers (a background tab, a browser gone without closing its
// socket), and another program holds the document: the termination asks nobody, ends after a
// short bound, and keeps the change in the working copy for the next start.
TEST_F(ClosePaths, ATerminationNeverWaitsOnAPageThatDoesNotAnswer) {
    {
        auto p = start({"--file", document.string()});
        PageStream silent;
        ASSERT_TRUE(silent.open(port, "tab-A"));
        auto saved = command_of_page(port, "tab-A", "save_transaction", ONE_BOOKING);
        ASSERT_TRUE(saved && saved->status == 200);
        DocumentLock held(document);
        ASSERT_TRUE(held.held());
        const auto signalled = Clock::now();
        p->signal(SIGTERM);
        const auto code = p->finish(30s);
        held.release();
        ASSERT_TRUE(code) << "still running after 30 s:\n" << p->err();
        EXPECT_EQ(*code, 1) << p->err();
        EXPECT_LT(Clock::now() - signalled, 15s);
        EXPECT_NE(p->err().find("termination request: the portfolio was not written back"),
                  std::string::npos)
            << p->err();
        EXPECT_EQ(document_bookings(), 0);
    }
    auto p = start({"--file", document.string()});
    p->signal(SIGTERM);
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_EQ(document_bookings(), 1) << "the change kept in the working copy was lost";
}

// A second termination request that comes once the write-back is done, while the process
// ends: the handlers stay until the very end, so it never dies by the signal's default action.
TEST_F(ClosePaths, ASecondSignalAfterTheWriteBackNeverKillsTheProcess) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto p = start({"--file", document.string()});
        auto saved = command("save_transaction", ONE_BOOKING);
        ASSERT_TRUE(saved && saved->status == 200);
        p->signal(SIGTERM);
        ASSERT_TRUE(p->wait_for_error("export done", 20s)) << p->err();
        // Spread over the end of the run: the host's return, the bridge's stop, the last threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * (round % 5)));
        p->signal(SIGTERM);
        const auto code = p->finish(30s);
        ASSERT_TRUE(code) << "ended by the signal's default action:\n" << p->err();
        EXPECT_EQ(*code, 0) << p->err();
        EXPECT_EQ(document_bookings(), round + 1);
    }
}

// A file dialog opened by a menu choice has no page to answer it when the termination comes:
// the termination ends it with its safe answer at once instead of waiting out the dialog's
// time limit, and the exit code still tells whether the document got the booking.
TEST_F(ClosePaths, ATerminationEndsADialogThatIsOpen) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "document locked" : "document free");
        auto p = start({"--file", document.string()});
        auto saved = command("save_transaction", ONE_BOOKING);
        ASSERT_TRUE(saved && saved->status == 200);
        auto chosen = command("platform:host|menu_activate", R"({"id":"menu_server_import"})");
        ASSERT_TRUE(chosen && chosen->status == 200) << (chosen ? chosen->body : chosen.error());
        std::this_thread::sleep_for(1s);
        DocumentLock held(document);
        if (!locked) held.release();
        const auto signalled = Clock::now();
        p->signal(SIGTERM);
        if (locked) {
            std::this_thread::sleep_for(1s);
            p->signal(SIGTERM);
        }
        const auto code = p->finish(30s);
        const auto took = Clock::now() - signalled;
        held.release();
        ASSERT_TRUE(code) << "ended by a signal or still running:\n" << p->err();
        EXPECT_EQ(*code, locked ? 1 : 0) << p->err();
        EXPECT_LT(took, 6s) << "the termination waited for the dialog";
        EXPECT_EQ(p->err().find("had no page to answer it"), std::string::npos) << p->err();
        EXPECT_EQ(document_bookings(), 1) << "the first round wrote one; the locked one could not";
    }
}

// A paste that outlasts the close's quiet limit is not cut while its steps keep arriving: the
// document holds all of it, never the copy without the removal of its source.
TEST_F(ClosePaths, APasteOutlastingTheQuietLimitEndsWhole) {
    auto p = start({"--file", document.string()});
    auto begun = command("platform:page|action_begin", R"({"name":"paste"})");
    ASSERT_TRUE(begun && begun->status == 200);
    p->signal(SIGTERM);
    const auto signalled = Clock::now();
    int steps = 0;
    while (Clock::now() - signalled < 7s) {
        std::this_thread::sleep_for(1500ms);
        auto step = command("save_transaction", ONE_BOOKING);
        ASSERT_TRUE(step) << step.error();
        ASSERT_EQ(step->status, 200) << "step " << steps << " was cut off: " << step->body;
        ++steps;
    }
    (void)command("platform:page|action_end", R"({"id":)" + begun->body + "}");
    EXPECT_EQ(p->finish(30s), 0) << p->err();
    EXPECT_EQ(document_bookings(), steps) << p->err();
}

}  // namespace
}  // namespace morrowdesk
