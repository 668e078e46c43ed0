/*
 * Runs the HTTP client against small servers on the loopback address and checks both what the
 * caller gets back and what the servers recorded. The fixture's origin and proxy answer with
 * different bodies, so the body alone tells which route a request took. Proxy variables are
 * cleared before each test, because the client falls back on them when no manual proxy applies.
 * The tests go from proxy choice and time limits to redirects, streaming, broken bodies, size
 * limits, downloads to a file and the sharing of connections between requests and threads.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/codec.hpp"
#include "settings_store/settings_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace sr = morrowdesk::sidecar_runtime;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeRequest;
using morrowdesk::test::FakeResponse;
using namespace std::chrono_literals;

namespace {

// Environment names are case-sensitive, so both spellings have to be cleared; a proxy set on the
// developer's machine would otherwise reroute the requests.
constexpr const char* PROXY_VARIABLES[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for a test; they are restored afterwards.
class ProxyEnvironment : public morrowdesk::test::ScopedEnv {
public:
    ProxyEnvironment() {
        for (const char* name : PROXY_VARIABLES) unset(name);
    }
};

FakeResponse answer(std::string body) { return FakeResponse{.body = std::move(body)}; }

// Sets the one combination of switches in which the manual URL is used: system handling off and
// the proxy enabled.
sr::ProxyChoice manual(std::string url, std::string bypass = "") {
    return {
        .use_system = false, .enabled = true, .url = std::move(url), .bypass = std::move(bypass)};
}

// Members are built in the order of declaration, so the proxy variables are gone before the
// servers start, and they come back only after the servers have been destroyed.
class HttpClientTest : public ::testing::Test {
protected:
    ProxyEnvironment env;
    FakeHttpServer origin{[](const FakeRequest&) { return answer("origin"); }};
    FakeHttpServer proxy{[](const FakeRequest& r) {
        // Refusing the tunnel ends an https request with an error at once, while the CONNECT is
        // still recorded for the test to inspect.
        if (r.method == "CONNECT") return FakeResponse{.status = 403};
        return answer("via proxy");
    }};

    // Folds the three outcomes into one string: the body, "build: " for a client that could not be
    // made, or "error: " for a request that failed. That lets the tables below compare against a
    // single expected text.
    std::string fetch(const sr::ProxyChoice& choice, const std::string& url) {
        auto client = sr::build_http_client_with(choice);
        if (!client) return "build: " + client.error();
        auto r = client->get(url);
        return r ? r->body : "error: " + r.error();
    }
};

}  // namespace

TEST_F(HttpClientTest, BrowserIdentityAndTimeLimitsAreFixed) {
    auto client = sr::build_http_client_with({});
    ASSERT_TRUE(client.has_value());
    // The length guards against a lost or doubled space where the long literal is split; the full
    // text is compared below.
    EXPECT_EQ(client->config().user_agent.size(), 117u);
    EXPECT_EQ(client->config().connect_timeout, 10s);
    EXPECT_EQ(client->config().request_timeout, 20s);

    auto r = client->get(origin.url("/quote?s=ABC"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "origin");
    // Header names are looked up without regard to case. The value is 6 because the body "origin"
    // has six bytes.
    EXPECT_EQ(r->header("CONTENT-LENGTH").value_or(""), "6");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].target, "/quote?s=ABC");
    EXPECT_EQ(
        origin.requests()[0].header("user-agent"),
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/124.0.0.0 Safari/537.36");
}

// The manual proxy needs all three conditions at once. Each "origin" row breaks one of them or
// bypasses the target's host, and the "via proxy" rows show which variations of the URL and the
// bypass list are tolerated.
TEST_F(HttpClientTest, ManualProxyOnlyWhenSystemIsOffEnabledAndUrlNotBlank) {
    const std::string p = proxy.url();
    const std::string target = origin.url("/q");
    struct Case {
        const char* name;
        sr::ProxyChoice choice;
        const char* body;
    };
    const Case cases[] = {
        {"defaults", {}, "origin"},
        {"blank url", manual("   "), "origin"},
        {"trimmed url", manual("  " + p + "  "), "via proxy"},
        {"host and port only", manual(proxy.authority()), "via proxy"},
        {"system wins", {.use_system = true, .enabled = true, .url = p, .bypass = ""}, "origin"},
        {"not enabled", {.use_system = false, .enabled = false, .url = p, .bypass = ""}, "origin"},
        {"bypassed host", manual(p, "localhost, 127.0.0.1"), "origin"},
        {"other host bypassed", manual(p, "localhost,example.org"), "via proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fetch(c.choice, target), c.body);
    }
    // The proxy saw the absolute target of each request it carried.
    ASSERT_FALSE(proxy.requests().empty());
    // A plain http request through a proxy carries the whole URL in its request line, whereas a
    // direct one carries only the path.
    EXPECT_EQ(proxy.requests()[0].target, target);
}

// The environment names another proxy for both http and https, so any request that falls back on
// the variables would arrive there and show.
TEST_F(HttpClientTest, ManualProxyCarriesEncryptedRequestsAndBeatsTheEnvironment) {
    FakeHttpServer other_proxy{[](const FakeRequest&) { return answer("env proxy"); }};
    env.set("HTTP_PROXY", other_proxy.url());
    env.set("https_proxy", other_proxy.url());
    EXPECT_EQ(fetch(manual(proxy.url()), origin.url()), "via proxy");

    // Names under ".invalid" are reserved and never resolve, so this request can get no further
    // than the proxy. The prefix "error: " shows that the client was built and that the request
    // itself failed.
    const std::string https = fetch(manual(proxy.url()), "https://quotes.example.invalid/x");
    EXPECT_TRUE(https.starts_with("error: ")) << https;
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
    // The URL names no port, so the tunnel is requested for the https default, 443.
    EXPECT_EQ(proxy.requests()[1].target, "quotes.example.invalid:443");
    // The refused tunnel must not lead to a second attempt through the proxy from the environment.
    EXPECT_TRUE(other_proxy.requests().empty());
}

TEST_F(HttpClientTest, WithoutManualProxyTheEnvironmentVariablesApply) {
    // Upper-case HTTP_PROXY counts although the transfer library alone would ignore it.
    env.set("HTTP_PROXY", proxy.url());
    EXPECT_EQ(fetch({}, origin.url()), "via proxy");
    // Switching both choices off does not switch the default handling off.
    EXPECT_EQ(fetch({.use_system = false, .enabled = false, .url = "", .bypass = ""}, origin.url()),
              "via proxy");
    // HTTP_PROXY is still set at this point, so the direct answer is due to the exception list
    // alone.
    env.set("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(fetch({}, origin.url()), "origin");
    // HTTP_PROXY has to go as well, or the next fetch would not prove that ALL_PROXY works by
    // itself.
    unsetenv("NO_PROXY");
    unsetenv("HTTP_PROXY");
    env.set("ALL_PROXY", proxy.url());
    EXPECT_EQ(fetch({}, origin.url()), "via proxy");
    unsetenv("ALL_PROXY");
    // With every variable gone the route is direct again, which shows that the earlier results
    // came from the environment and not from something kept between clients.
    EXPECT_EQ(fetch({}, origin.url()), "origin");
}

// The four URLs lack a host, use an unsupported scheme, have a space in the host and leave an
// address bracket open. Each is reported when the client is built, so a bad setting shows up
// before any request is sent.
TEST_F(HttpClientTest, UnusableProxyUrlFailsTheBuild) {
    for (const char* url :
         {"http://", "ftp://proxy.example:21", "http://bad host:8080", "http://[::1:80"}) {
        SCOPED_TRACE(url);
        auto client = sr::build_http_client_with(manual(url));
        ASSERT_FALSE(client.has_value());
        EXPECT_TRUE(client.error().starts_with("invalid proxy URL: ")) << client.error();
        // The prefix alone would tell the user nothing, so some reason has to follow it.
        EXPECT_GT(client.error().size(), std::string_view("invalid proxy URL: ").size());
    }
}

TEST_F(HttpClientTest, SilentServerHitsTheRequestTimeLimit) {
    FakeHttpServer silent{[](const FakeRequest&) { return FakeResponse{.silent = true}; }};
    // Starts from the configuration of a real client, so only the limit under test differs from
    // normal use.
    sr::HttpClientConfig config = sr::build_http_client_with({})->config();
    config.request_timeout = 200ms;  // the real 20 s, shortened so the test stays quick
    const sr::HttpClient client(config);
    auto r = client.get(silent.url());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

    // A request may set its own limit.
    sr::HttpRequest req{.url = silent.url(), .timeout = 100ms};
    // This client keeps its 20 s limit, so only the request's own 100 ms can produce the early
    // end.
    r = sr::build_http_client_with({})->send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(HttpClientTest, ConnectTimeLimitAppliesToAnUnansweredConnect) {
    // A listener that never accepts, with its queue full: further connects get no answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the system choose a free one at bind. It is read back with
    // getsockname, since both the fillers and the request need it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Three connections are more than a backlog of zero takes in. The sockets are kept so that
    // they stay open during the request and can be closed at the end.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a connect that gets no answer would otherwise hold up the test
        // itself.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    // Both limits are changed: a short connect limit to observe, and no overall limit that could
    // end the request first and hide which one took effect.
    sr::HttpClientConfig config = sr::build_http_client_with({})->config();
    config.connect_timeout = 200ms;
    config.request_timeout = 0ms;  // only the connect limit can end this request
    auto r = sr::HttpClient(config).get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                        "/");
    ASSERT_FALSE(r.has_value());
    // libcurl words the same expiry two ways, depending on which of its checks sees it first.
    const bool connect_expired = (r.error().starts_with("Failed to connect to 127.0.0.1") &&
                                  r.error().find("Timeout was reached") != std::string::npos) ||
                                 r.error().starts_with("Connection timeout after 200 ms");
    EXPECT_TRUE(connect_expired) << r.error();
    for (int c : fillers) ::close(c);
    ::close(fd);
}

TEST_F(HttpClientTest, RedirectsStreamingAndCancel) {
    // The target is on another server, so a followed redirect also has to open a connection to a
    // new address.
    FakeHttpServer redirecting{[&](const FakeRequest& r) {
        if (r.target == "/old")
            return FakeResponse{.status = 302, .headers = {{"Location", origin.url("/new")}}};
        return answer("?");
    }};
    auto client = sr::build_http_client_with({});
    auto followed = client->get(redirecting.url("/old"));
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(followed->body, "origin");
    // The effective URL is the address that finally answered, not the one asked for.
    EXPECT_EQ(followed->effective_url, origin.url("/new"));

    // With following switched off, the redirect itself is the response, and it counts as a success
    // although its status is 302.
    auto kept = client->send({.url = redirecting.url("/old"), .follow_redirects = false});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 302);

    std::string streamed;
    // The reader receives the body piece by piece and decides with its return value whether to go
    // on. The response's own body then stays empty, so the bytes are not held twice.
    auto stream = client->send({.url = origin.url(), .on_body = [&](std::string_view chunk) {
                                    streamed += chunk;
                                    return true;
                                }});
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(streamed, "origin");
    EXPECT_TRUE(stream->body.empty());
    // Returning false at the first chunk ends the request with an error of its own, distinct from
    // a network failure.
    auto stopped =
        client->send({.url = origin.url(), .on_body = [](std::string_view) { return false; }});
    EXPECT_EQ(stopped.error(), "request stopped by its reader");

    FakeHttpServer silent{[](const FakeRequest&) { return FakeResponse{.silent = true}; }};
    // The condition becomes true only when the server has recorded the request. The cancel
    // therefore hits a transfer that is under way and not one that has yet to start.
    auto cancelled = client->send(
        {.url = silent.url(), .cancelled = [&] { return !silent.requests().empty(); }});
    EXPECT_EQ(cancelled.error(), "request cancelled");
}

TEST_F(HttpClientTest, BuildReadsTheProxyChoiceFromTheSettings) {
    // Gives the test a configuration folder of its own, so the settings written here do not touch
    // the user's.
    morrowdesk::test::PrivateHome config(morrowdesk::test::PrivateHome::ConfigOnly{});
    // The settings are cached for the whole process. Emptying the cache under its lock forces the
    // next reader to load the file again.
    auto reset_cache = [] {
        auto& cache = morrowdesk::settings_store::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
    };
    const auto path = morrowdesk::settings_store::config_store_path().value();
    // The cache is emptied before and after the write, so that neither the previous settings nor a
    // value cached meanwhile can reach the next client.
    auto store = [&](const std::string& url) {
        reset_cache();
        auto s = morrowdesk::models::app_settings_defaults();
        s.proxy_use_system = false;
        s.proxy_enabled = true;
        s.proxy_url = url;
        s.proxy_bypass = "";
        ASSERT_TRUE(morrowdesk::settings_store::set_config_value(
            path, "settings", morrowdesk::models::write_record_value(s)));
        reset_cache();
    };

    // The blanks around the URL must survive storage and be trimmed only when the client is built.
    store(" " + proxy.url() + " ");
    auto client = sr::build_http_client();
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ(client->get(origin.url())->body, "via proxy");

    store("http://bad host:1");
    client = sr::build_http_client();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "invalid proxy URL: Bad hostname");

    // Leaves no cached settings behind that would point later tests at a proxy which no longer
    // exists.
    reset_cache();
}

namespace {

// 3000 bytes that differ along the way, so a wrong slice of them shows.
std::string numbered_body() {
    std::string body;
    // Each step adds exactly one digit, so the loop stops at 3000 bytes without overshooting.
    for (int i = 0; body.size() < 3000; ++i) body += std::to_string(i % 10);
    return body;
}

// Serves a 3000-byte page whole, broken off after some bytes, stalled, or behind a redirect.
FakeResponse broken_bodies(const FakeRequest& r) {
    // The headers announce all 3000 bytes even when fewer are sent, and that difference lets the
    // client notice the broken body.
    FakeResponse page{.headers = {{"Content-Type", "text/html"}}, .body = numbered_body()};
    if (r.target == "/drop1500") page.partial_body = 1500;
    if (r.target == "/drop0") page.partial_body = 0;
    // Sends half the page and then keeps the connection open without another byte, so only a time
    // limit or a cancel can end the request.
    if (r.target == "/stall1500") {
        page.partial_body = 1500;
        page.silent = true;
    }
    if (r.target == "/moved")
        return FakeResponse{.status = 302, .headers = {{"Location", "/drop1500"}}};
    return page;
}

}  // namespace

// With keep_partial_body, a failure after the response headers yields a response and not an error:
// status, headers and the received bytes are there, and body_error holds the reason. Callers have
// to look at body_error, since success alone no longer means a complete body.
TEST_F(HttpClientTest, KeptPartialBodyCarriesStatusHeadersBytesAndTheFailure) {
    FakeHttpServer server{broken_bodies};
    auto client = sr::build_http_client_with({});
    struct Case {
        const char* path;
        std::optional<std::chrono::milliseconds> timeout;
        std::size_t bytes;
        std::optional<std::string> body_error;  // "timed out" is matched as a part
    };
    // The message counts the missing bytes: 3000 announced less 1500 received leaves 1500, and
    // with nothing received all 3000 remain.
    const Case cases[] = {
        {"/whole", std::nullopt, 3000, std::nullopt},
        {"/drop1500", std::nullopt, 1500, "transfer closed with 1500 bytes remaining to read"},
        {"/drop0", std::nullopt, 0, "transfer closed with 3000 bytes remaining to read"},
        // The request's time limit running out in the body is a failure of the body too.
        {"/stall1500", 200ms, 1500, "timed out"},
        // The final response of a followed redirect is the one kept.
        {"/moved", std::nullopt, 1500, "transfer closed with 1500 bytes remaining to read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = client->send(
            {.url = server.url(c.path), .timeout = c.timeout, .keep_partial_body = true});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("content-type").value_or(""), "text/html");
        // The announced length stays as the server sent it, even when the body is shorter.
        EXPECT_EQ(r->header("content-length").value_or(""), "3000");
        EXPECT_EQ(r->body, numbered_body().substr(0, c.bytes));
        // The path is turned into a std::string because comparing two char pointers would compare
        // addresses and not text.
        EXPECT_EQ(r->effective_url,
                  server.url(c.path == std::string("/moved") ? "/drop1500" : c.path));
        // The full wording of a timeout is not fixed, so that case is matched by a part of it. The
        // other messages are compared exactly, and for the whole page both sides are empty.
        if (c.body_error == std::optional<std::string>("timed out")) {
            ASSERT_TRUE(r->body_error);
            EXPECT_NE(r->body_error->find("timed out"), std::string::npos) << *r->body_error;
        } else {
            EXPECT_EQ(r->body_error, c.body_error);
        }
    }
    // The page download's own call keeps the broken body the same way.
    auto page = client->get_page(server.url("/drop1500"));
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->body.size(), 1500u);
    EXPECT_EQ(page->body_error, "transfer closed with 1500 bytes remaining to read");
}

// The same broken page without the flag is a plain failure, with the very text that body_error
// holds when the bytes are kept.
TEST_F(HttpClientTest, BrokenBodyWithoutKeepingIsAFailureAsBefore) {
    FakeHttpServer server{broken_bodies};
    auto client = sr::build_http_client_with({});
    auto r = client->get(server.url("/drop1500"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "transfer closed with 1500 bytes remaining to read");
}

// Keeping a partial body applies only once the final response has begun. Headers from a proxy
// tunnel or from a redirect on the way do not count, or the caller would take their status for
// that of the page.
TEST_F(HttpClientTest, FailuresBeforeTheResponseStayFailuresWhenKeeping) {
    FakeHttpServer silent{[](const FakeRequest&) { return FakeResponse{.silent = true}; }};
    // A proxy that opens the tunnel and then hangs up: its "200" is not the response.
    FakeHttpServer tunnel{[](const FakeRequest&) { return FakeResponse{.status = 200}; }};
    auto client = sr::build_http_client_with({});
    auto tunnelled = sr::build_http_client_with(manual(tunnel.url()));

    // No header ever arrives, so there is nothing to keep and the timeout remains an error.
    auto r = client->send({.url = silent.url(), .timeout = 100ms, .keep_partial_body = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

    // A redirect's headers are not the response either, when the redirect leads nowhere.
    FakeHttpServer redirecting{[&](const FakeRequest&) {
        return FakeResponse{.status = 301, .headers = {{"Location", silent.url()}}};
    }};
    // The time limit covers the whole chain: the redirect answers at once, and the 100 ms run out
    // while its target stays silent.
    r = client->send({.url = redirecting.url(), .timeout = 100ms, .keep_partial_body = true});
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();

    r = tunnelled->send({.url = "https://quotes.example.invalid/x", .keep_partial_body = true});
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    // The server saw the CONNECT and nothing else, so the 200 it gave can only have belonged to
    // the tunnel.
    ASSERT_EQ(tunnel.requests().size(), 1u);
    EXPECT_EQ(tunnel.requests()[0].method, "CONNECT");

    // Cancelling and a reader's stop are the caller's own choice, not a broken body.
    FakeHttpServer stalled{broken_bodies};
    // Some of the body may already have arrived when the cancel takes effect, and the result must
    // still be an error and not a shortened page.
    r = client->send({.url = stalled.url("/stall1500"),
                      .cancelled = [&] { return !stalled.requests().empty(); },
                      .keep_partial_body = true});
    EXPECT_EQ(r.error(), "request cancelled");
    r = client->send({.url = stalled.url("/whole"),
                      .on_body = [](std::string_view) { return false; },
                      .keep_partial_body = true});
    EXPECT_EQ(r.error(), "request stopped by its reader");
}

namespace {
// Compresses in a single call. The output buffer is sized with deflateBound, which is large enough
// for the whole result, so one deflate with Z_FINISH completes the stream and no loop is needed.
std::string gzip(const std::string& data) {
    z_stream z{};
    // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip wrapper, as
    // "Content-Encoding: gzip" requires.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    // The cast only satisfies zlib's older pointer type; deflate reads the input and does not
    // change it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The bound is larger than the real result, so the unused tail is cut off before the bytes are
    // served.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
}  // namespace

TEST_F(HttpClientTest, DecodedBodiesStopAtTheSizeLimit) {
    // One MiB more than the limit when unpacked, yet under 200,000 bytes on the wire. Only a count
    // of the decoded bytes can catch it.
    const std::string bomb = gzip(std::string(sr::DOWNLOAD_SIZE_LIMIT + 1024 * 1024, '0'));
    ASSERT_LT(bomb.size(), 200'000u);
    FakeHttpServer server{[&](const FakeRequest& r) {
        if (r.target == "/bomb")
            return FakeResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
        // This page and the next mark the boundary: one byte over the limit is refused, while a
        // body of exactly the limit passes.
        if (r.target == "/big") return answer(std::string(sr::DOWNLOAD_SIZE_LIMIT + 1, 'x'));
        if (r.target == "/exact") return answer(std::string(sr::DOWNLOAD_SIZE_LIMIT, 'y'));
        return answer(std::string(5000, 'z'));
    }};
    auto client = sr::build_http_client_with({});
    ASSERT_TRUE(client);
    const std::string over = "response body exceeds the size limit of 33554432 bytes";
    for (const char* path : {"/bomb", "/big"}) {
        auto plain = client->get(server.url(path));
        ASSERT_FALSE(plain) << path;
        EXPECT_EQ(plain.error(), over) << path;
        // get_page keeps broken bodies, but going over the limit is an error even there, so a
        // cut-off page is not mistaken for one that lost its connection.
        auto page = client->get_page(server.url(path));
        ASSERT_FALSE(page) << path << ": a page download keeps no partial body past the limit";
        EXPECT_EQ(page.error(), over) << path;
    }
    auto exact = client->get(server.url("/exact"));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body.size(), sr::DOWNLOAD_SIZE_LIMIT);

    // A request's own limit, and none at all.
    auto small = client->send({.url = server.url("/small"), .max_body_bytes = 4999});
    // The page has 5000 bytes, one more than this request allows.
    EXPECT_EQ(small.error(), "response body exceeds the size limit of 4999 bytes");
    // Zero means no limit, so the page that was refused above now arrives in full.
    auto unlimited = client->send({.url = server.url("/big"), .max_body_bytes = 0});
    ASSERT_TRUE(unlimited);
    EXPECT_EQ(unlimited->body.size(), sr::DOWNLOAD_SIZE_LIMIT + 1);
}

TEST_F(HttpClientTest, BodiesStreamToAFileThatAFailureRemoves) {
    FakeHttpServer server{[](const FakeRequest& r) {
        // Announces 100,000 bytes and breaks off after 1000, so part of the file may have been
        // written when the failure comes.
        if (r.target == "/broken")
            return FakeResponse{.body = std::string(100'000, 'b'), .partial_body = 1000};
        return answer(std::string(300'000, 'f'));
    }};
    morrowdesk::test::TempDir dir;
    const auto file = dir.path() / "download.part";
    auto client = sr::build_http_client_with({});
    auto ok = client->send({.url = server.url("/file"), .output_file = file});
    ASSERT_TRUE(ok) << ok.error();
    // The bytes go to the file instead of the response, so a large download is not held in memory
    // as well.
    EXPECT_TRUE(ok->body.empty());
    EXPECT_EQ(std::filesystem::file_size(file), 300'000u);
    // The first request fails on its size limit, the second on a broken connection. The first one
    // starts while the complete file from the download above is still in place, and that file is
    // gone afterwards too.
    for (auto request :
         {sr::HttpRequest{.url = server.url("/file"), .max_body_bytes = 1000, .output_file = file},
          sr::HttpRequest{.url = server.url("/broken"), .output_file = file}}) {
        auto failed = client->send(request);
        EXPECT_FALSE(failed) << request.url;
        EXPECT_FALSE(std::filesystem::exists(file)) << request.url;
    }
    // The folder "no" does not exist and is not created, so the file cannot be opened and the
    // request fails with a message of its own.
    auto unwritable =
        client->send({.url = server.url("/file"), .output_file = dir.path() / "no" / "x"});
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().find("failed to create"), std::string::npos);
}

// Sends requests with differing method, headers, body and limit over shared connections, and
// checks that nothing from one shows up in the next.
TEST_F(HttpClientTest, KeptConnectionsCarryLaterRequestsButNoneOfTheirSettings) {
    // The final true lets the server keep its connections open between requests. Every answer sets
    // a cookie, which the client is expected to forget.
    const auto keep_alive_site = [](std::string body) {
        return FakeHttpServer(
            [body](const FakeRequest&) {
                return FakeResponse{.headers = {{"Set-Cookie", "session=secret; Path=/"}},
                                    .body = body};
            },
            true);
    };
    FakeHttpServer first = keep_alive_site("first");
    FakeHttpServer second = keep_alive_site("second");
    auto built = sr::build_http_client_with({.use_system = false});
    ASSERT_TRUE(built);
    const sr::HttpClient copy = *built;  // copies share the kept connections

    // Goes first and sets as much as it can, so that a leftover method, header or body would be
    // visible in the requests after it.
    auto posted = built->send({.method = "POST",
                               .url = first.url("/a"),
                               .headers = {{"X-Token", "t1"}},
                               .body = "payload"});
    ASSERT_TRUE(posted) << posted.error();
    // "first" has five bytes, so the limit of 2 stops the transfer midway, and the connection
    // cannot be used again.
    auto limited = copy.send({.url = first.url("/b"), .max_body_bytes = 2});
    EXPECT_EQ(limited.error(), "response body exceeds the size limit of 2 bytes");
    // Both of these must get their full body, which shows that the limit of 2 did not stay behind.
    for (const char* path : {"/c", "/d"}) {
        auto r = copy.get(first.url(path));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, "first");
    }
    auto other = built->get(second.url("/e"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->body, "second");

    const auto requests = first.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("x-token"), "t1");
    // Starts at 1 because request 0 is the POST whose settings must not reappear.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET") << i;
        EXPECT_EQ(requests[i].header("x-token"), "") << i;
        EXPECT_EQ(requests[i].header("content-length"), "") << i;
        EXPECT_EQ(requests[i].header("user-agent"), std::string(sr::BROWSER_USER_AGENT)) << i;
    }
    // Had the client stored the cookie, it would have come back from the second request on.
    for (const auto& r : requests) EXPECT_EQ(r.header("cookie"), "") << r.target;
    EXPECT_EQ(second.requests().at(0).header("cookie"), "");
    // The stopped body closed its connection; the requests around it reused theirs.
    EXPECT_EQ(requests[0].connection, 1);
    // The limited request still travels on connection 1 and then closes it, so "/c" has to open
    // connection 2 and "/d" reuses that one.
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[2].connection, 2);
    EXPECT_EQ(requests[3].connection, 2);
}

TEST_F(HttpClientTest, RequestsFromManyThreadsOpenNoMoreConnectionsThanRunAtOnce) {
    // The server echoes the path, so a response that reaches the wrong thread gives a body that
    // does not match.
    FakeHttpServer site([](const FakeRequest& r) { return answer(r.target); }, true);
    auto client = sr::build_http_client_with({.use_system = false});
    ASSERT_TRUE(client);
    constexpr int THREADS = 6, EACH = 8;
    std::atomic<int> wrong{0};
    {
        // The threads join when this block ends, so the counter and the server's records are
        // complete before they are read below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is captured by value, since the loop variable changes while the
            // threads run. The client is shared on purpose.
            threads.emplace_back([&, t] {
                for (int n = 0; n < EACH; ++n) {
                    const std::string path = "/" + std::to_string(t) + "/" + std::to_string(n);
                    auto r = client->get(site.url(path));
                    if (!r || r->body != path) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), std::size_t{THREADS * EACH});
    // Connections are numbered from 1 as they open, so the highest number seen is how many were
    // used.
    int connections = 0;
    for (const auto& r : requests) connections = std::max(connections, r.connection);
    // An upper bound and not an exact count: 48 requests from 6 threads need at most 6
    // connections, and fewer when the threads do not all overlap.
    EXPECT_LE(connections, THREADS);
}
