// The browser sign-in end to end: a fake browser (the opener seam) follows the authorization URL
// to the loopback listener and sends what a browser, a stray tab or an attacker would.

#include <gtest/gtest.h>

#include <thread>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "io_ops/io_ops.hpp"
#include "platform/platform.hpp"

namespace ds = morrowdesk::drive_sync;
namespace test = morrowdesk::test;

namespace {

// Builds the whole response, headers included, so a test can compare a raw exchange with one
// string. The header order and spelling here must match the listener's byte for byte.
std::string reply(bool ok) {
    const std::string body =
        ok ? std::string(ds::LOOPBACK_OK_BODY) : std::string(ds::LOOPBACK_BAD_BODY);
    return std::string("HTTP/1.1 ") + (ok ? "200 OK" : "400 Bad Request") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct BrowserVisit {
    std::string url;
    int port = 0;
    std::string state;
};

BrowserVisit visit_of(const std::string& url) {
    BrowserVisit v{.url = url};
    for (const auto& [k, val] : test::query_params(url)) {
        if (k == "redirect_uri")
            v.port = std::stoi(val.substr(std::string("http://127.0.0.1:").size()));
        if (k == "state") v.state = val;
    }
    return v;
}

// Installs an opener that runs `browser` on its own thread, as a real browser would.
class FakeBrowser {
public:
    // The opener reports success at once and leaves the visits to thread_, so the sign-in can go
    // on to wait for them. It can run just once between joins, because assigning to a joinable
    // std::thread ends the program.
    explicit FakeBrowser(std::function<void(const BrowserVisit&)> browser) {
        morrowdesk::platform::set_default_opener_for_testing(
            [this, browser](const std::string& url) {
                thread_ = std::thread([browser, v = visit_of(url)] { browser(v); });
                return std::expected<void, std::string>{};
            });
    }
    // Joining comes first, since the callback writes to the test's locals and a joinable
    // std::thread may not be destroyed. A failed ASSERT also leaves the test through here.
    ~FakeBrowser() {
        join();
        morrowdesk::platform::set_default_opener_for_testing({});
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

TEST(BrowserSignIn, RefusedRequestsKeepItWaitingUntilTheRealRedirect) {
    const std::string code4096(4096, 'k');
    std::vector<std::string> replies;
    std::string final_reply;
    FakeBrowser browser([&](const BrowserVisit& v) {
        const std::string s = v.state;
        // Several entries carry the right state and differ from a good request in one point, such
        // as a lower-case method or a repeated state. The code %20%20 decodes to two spaces and is
        // refused as blank; code4096 plus x is 4097 characters, one more than the final request
        // gets accepted.
        const std::vector<std::string> refused = {
            "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            "get /?code=c&state=" + s + " HTTP/1.1\r\n",
            "POST /?code=c&state=" + s + " HTTP/1.1\r\n",
            "GET // HTTP/1.1\r\n",
            "GET /?code=c&state=" + s + " HTTP/2\r\n",
            "GET /?code=c&state=" + s + " HTTP/1.1 extra\r\n",
            "",
            std::string(8192, 'A'),
            "GET /\xff?code=c&state=" + s + " HTTP/1.1\r\n",
            "GET /?code=c&state=wrong HTTP/1.1\r\n",
            "GET /?error=access_denied HTTP/1.1\r\n",
            "GET /?code=c&state=" + s + "&state=" + s + " HTTP/1.1\r\n",
            "GET /?code=c&error=e&state=" + s + " HTTP/1.1\r\n",
            "GET /?state=" + s + " HTTP/1.1\r\n",
            "GET /?code=%20%20&state=" + s + " HTTP/1.1\r\n",
            "GET /?code=" + code4096 + "x&state=" + s + " HTTP/1.1\r\n",
            "GET /?code=c&state=" + s + "#frag HTTP/1.1\r\n",
        };
        for (const auto& r : refused) replies.push_back(test::raw_exchange(v.port, r));
        // The longest line that is read: 8191 bytes with its CR LF, carrying extra parameters.
        std::string line = "GET /?state=" + s + "&code=" + code4096 + "&scope=";
        const std::string tail = " HTTP/1.1\r\n";
        // The padding fills the line exactly: for a state of n characters the start takes 4121 + n
        // bytes and the tail 11, leaving 4059 - n.
        line += std::string(8191 - line.size() - tail.size(), 'z') + tail;
        EXPECT_EQ(line.size(), 8191u);
        final_reply = test::raw_exchange(v.port, line + "Host: 127.0.0.1\r\n\r\n");
    });
    auto result = ds::authorize_in_system_browser(" client-1 ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, code4096);
    EXPECT_EQ(result->redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(ds::pkce_code_challenge(result->code_verifier).size(), 43u);
    EXPECT_EQ(result->nonce.size(), 43u);
    // The sign-in can return before the browser thread has stored final_reply, so the strings may
    // be read only after this join.
    browser.join();
    ASSERT_EQ(replies.size(), 17u);
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i], reply(false)) << "case " << i;
    EXPECT_EQ(final_reply, reply(true));
}

// Both requests carry the right state. The empty code is refused and the wait goes on; the error
// parameter ends the attempt, though the browser still gets the 400 reply. In the test above, the
// same error without a state was merely refused.
TEST(BrowserSignIn, ALineFeedAloneEndsTheRequestLineAndDenialEndsTheAttempt) {
    std::string first, second;
    FakeBrowser browser([&](const BrowserVisit& v) {
        first = test::raw_exchange(v.port, "GET /?state=" + v.state + "&code= HTTP/1.0\n");
        second = test::raw_exchange(v.port,
                                    "GET /?error=access_denied&state=" + v.state + " HTTP/1.0\n");
    });
    auto result = ds::authorize_in_system_browser("client-1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Google OAuth authorization was denied");
    browser.join();
    EXPECT_EQ(first, reply(false));
    EXPECT_EQ(second, reply(false));
}

TEST(BrowserSignIn, TimesOutThreeHundredSecondsAfterTheBrowserOpened) {
    test::ManualClock clock;
    ds::set_drive_clock([&] { return clock.now(); });
    std::string refused;
    FakeBrowser browser([&](const BrowserVisit& v) {
        refused = test::raw_exchange(v.port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
        // At 299 seconds the next exchange is still answered, so the listener is waiting; one more
        // second reaches 300 and ends the attempt.
        clock.advance(std::chrono::seconds(299));
        EXPECT_EQ(test::raw_exchange(v.port, "GET / HTTP/1.1\r\n\r\n"), reply(false));
        clock.advance(std::chrono::seconds(1));
    });
    auto result = ds::authorize_in_system_browser("client-1");
    // The installed clock refers to the local one, so it is removed before an ASSERT can leave the
    // test.
    ds::set_drive_clock({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Google OAuth authorization timed out");
    browser.join();
    EXPECT_EQ(refused, reply(false));
}

TEST(BrowserSignIn, FailsBeforeWaitingWithoutClientIdOrBrowser) {
    bool opened = false;
    morrowdesk::platform::set_default_opener_for_testing([&](const std::string&) {
        opened = true;
        return std::expected<void, std::string>{};
    });
    EXPECT_EQ(ds::authorize_in_system_browser("   ").error(), "Google OAuth client ID is missing");
    EXPECT_FALSE(opened);
    morrowdesk::platform::set_default_opener_for_testing(
        [](const std::string&) -> std::expected<void, std::string> {
            return std::unexpected(std::string("no browser here"));
        });
    // The expected text is taken from open_url with the same failing opener, so the sign-in must
    // pass that error on unchanged.
    const auto expected = morrowdesk::io_ops::open_url("https://example.test/").error();
    EXPECT_EQ(ds::authorize_in_system_browser("client-1").error(), expected);
    morrowdesk::platform::set_default_opener_for_testing({});
}

}  // namespace
