// The real executable in browser-host mode, asked to terminate while work is under way.

#include <future>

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

}  // namespace
}  // namespace morrowdesk
