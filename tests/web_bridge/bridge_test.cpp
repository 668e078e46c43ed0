#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/json_text.hpp"
#include "platform/page.hpp"
#include "web_bridge/web_bridge.hpp"

namespace wb = morrowdesk::web_bridge;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Fixed so that tests can build headers from it; it has the 64 hex digits that the last test
// expects of generated tokens.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Keeps a file's plain text beside its Brotli form; the plain one supplies the original size.
struct Packed {
    std::string data;
    std::vector<unsigned char> packed;
};

// A few files as the build would embed them.
class FakeAssets {
public:
    FakeAssets() {
        add("/index.html", "<html>index</html>");
        add("/main-ABC.js", "console.log(1)");
        add("/chunk-4F2KQX7A.js", "console.log(2)");
        add("/docs.html", "<html>docs</html>");
        add("/guide/index.html", "<html>guide</html>");
    }
    // Matches the exact path only. Finding /docs.html for /docs, or the index page for an app
    // route, is therefore the bridge's doing and not this lookup's.
    std::optional<wb::EmbeddedAsset> find(std::string_view path) const {
        auto it = files_.find(std::string(path));
        if (it == files_.end()) return std::nullopt;
        return wb::EmbeddedAsset{it->first, it->second.packed, it->second.data.size()};
    }

private:
    void add(const std::string& path, const std::string& data) {
        Packed p{data,
                 std::vector<unsigned char>(BrotliEncoderMaxCompressedSize(data.size()) + 16)};
        // The variable goes in as the room available and comes back as the number of bytes
        // written; the buffer is then cut to that size, so no unused tail is served as compressed
        // data.
        size_t n = p.packed.size();
        BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &n, p.packed.data());
        p.packed.resize(n);
        files_.emplace(path, std::move(p));
    }
    std::map<std::string, Packed> files_;
};

// Holds the parts of an answer that tests compare. raw_request() leaves the cookie and cache
// fields empty, so they mean something only after request().
struct Reply {
    unsigned status;
    std::string body;
    std::string content_type;
    std::string set_cookie;
    std::string cache_control;
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        wb::BridgeOptions o;
        o.token = TOKEN;
        o.assets = [this](std::string_view p) { return assets_.find(p); };
        // Runs on a thread of the bridge while the test thread waits for the answer, so everything
        // it records is guarded by the mutex. The inner block ends the lock before the reply is
        // made, so replying never happens with the mutex held.
        o.ipc = [this](std::string cmd, nlohmann::json args, bool raw, wb::IpcReply reply) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(cmd);
                last_args_ = args;
                last_raw_ = raw;
                // The page is known only while the command runs, so it has to be captured here and
                // not later in the test.
                last_page_ = morrowdesk::platform::current_page();
            }
            // The ordered type keeps the keys as written, which lets a test compare the whole body
            // as text.
            if (cmd == "health_status")
                return reply(nlohmann::ordered_json{{"runtime", "x"}, {"appVersion", "5.1.2"}});
            if (cmd == "fail")
                return reply(std::unexpected(std::string("PORTFOLIO_FILE_BUSY: nope")));
            // The length of 16 keeps the zero byte and what follows it: 4 + 1 + 4 + 3 + 4. Without
            // it the text would end after "bad ".
            if (cmd == "bad_text")
                return reply(std::unexpected(std::string("bad \0name\xFF\xC0\xAF end", 16)));
            // The text is split after \xFF because the following 'b' is a hex digit and would be
            // read as part of the escape.
            if (cmd == "get_portfolio_path")
                return reply(
                    nlohmann::ordered_json("/home/a\xFF"
                                           "b/p.mwdb"));
            // Unknown commands echo their name, which shows a test exactly what name the bridge
            // passed on.
            reply(std::unexpected("Command " + cmd + " not found"));
        };
        auto b = wb::Bridge::start(std::move(o));
        ASSERT_TRUE(b) << b.error();
        bridge_ = std::move(*b);
        // The port is known only after the start, so the host text is built here. Requests must
        // carry exactly this host.
        host_ = "127.0.0.1:" + std::to_string(bridge_->port());
    }
    // The handlers use mutex_ and calls_, which are declared after bridge_ and so destroyed before
    // it. Stopping here ends the bridge's work while they still exist.
    void TearDown() override { bridge_->stop(); }

    // Opens a new connection for each request, so no state carries over from one call to the next.
    Reply request(http::verb verb, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body = "") {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, host_);
        // set() replaces a field, so a "Host" entry in the map overrides the right host set above.
        // It also means that a repeated field cannot be sent this way; raw_request() is for that.
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        // Fills in Content-Length from the body, so it has to come after the body is set.
        req.prepare_payload();
        http::write(socket, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(socket, buf, res);
        return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
                std::string(res[http::field::set_cookie]),
                std::string(res[http::field::cache_control])};
    }

    // Sends raw bytes (a header block, maybe a partial body) and reads one answer; status 0
    // when none comes within five seconds.
    Reply raw_request(const std::string& bytes) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        const timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::asio::write(socket, boost::asio::buffer(bytes));
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        beast::error_code ec;
        // With an error code the read does not throw: a connection closed without an answer
        // becomes status 0 with the reason as body, which a failed check can print.
        http::read(socket, buf, res, ec);
        if (ec) return {0, ec.message(), "", ""};
        return {res.result_int(), res.body(), std::string(res[http::field::content_type]), ""};
    }

    // Takes the lock because the handler adds to the list from another thread.
    std::size_t call_count() {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    FakeAssets assets_;
    std::unique_ptr<wb::Bridge> bridge_;
    std::string host_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    nlohmann::json last_args_;
    bool last_raw_ = false;
    std::string last_page_;
};

}  // namespace

TEST_F(BridgeTest, IpcIsRefusedBeforeDispatchUnlessTokenHostAndOriginAreRight) {
    const std::string origin = "http://" + host_;
    const std::string bearer = std::string("Bearer ") + TOKEN;
    const std::string cookie = std::string("morrowdesk_token=") + TOKEN;
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    // 401 means the token is missing or wrong, 403 that the host or origin is. A cookie needs an
    // Origin header, since a browser attaches it by itself, while a bearer token does without one
    // but must not come with a foreign one. "localhost" is refused although it reaches the same
    // machine, as the host has to match as text.
    const std::vector<Case> cases = {
        {"no token", {{"Origin", origin}}, 401},
        {"wrong bearer", {{"Authorization", "Bearer nope"}, {"Origin", origin}}, 401},
        {"wrong cookie", {{"Cookie", "morrowdesk_token=nope"}, {"Origin", origin}}, 401},
        {"token prefix only",
         {{"Authorization", std::string("Bearer ") + std::string(TOKEN).substr(0, 10)}},
         401},
        {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
        {"other port origin", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
        {"cookie without origin", {{"Cookie", cookie}}, 403},
        {"foreign host", {{"Authorization", bearer}, {"Host", "evil.example"}}, 403},
        {"localhost host",
         {{"Authorization", bearer}, {"Host", "localhost:" + std::to_string(bridge_->port())}},
         403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(http::verb::post, "/ipc/health_status", c.headers, "{}").status, c.status)
            << c.name;
    }
    // The status alone would not show that the command stayed unrun, so the handler's count is
    // checked as well.
    EXPECT_EQ(call_count(), 0u) << "nothing may reach the dispatcher";

    auto ok = request(http::verb::post, "/ipc/health_status", {{"Authorization", bearer}}, "{}");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.content_type, "application/json");
    EXPECT_EQ(ok.body, R"({"runtime":"x","appVersion":"5.1.2"})");
    ok = request(http::verb::post, "/ipc/health_status", {{"Cookie", cookie}, {"Origin", origin}},
                 "{}");
    EXPECT_EQ(ok.status, 200u);
    // Two accepted calls, one by bearer token and one by cookie, show that the refusals above were
    // not caused by a handler that is never reached.
    EXPECT_EQ(call_count(), 2u);
}

TEST_F(BridgeTest, IpcPassesNameArgsAndErrorTextUnchanged) {
    const std::map<std::string, std::string> h = {
        {"Authorization", std::string("Bearer ") + TOKEN}};
    auto r = request(http::verb::post, "/ipc/fail", h, R"({"a":1})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "PORTFOLIO_FILE_BUSY: nope");
    EXPECT_EQ(last_args_, (nlohmann::json{{"a", 1}}));

    // %3A and %7C stand for ':' and '|', characters in the command name that the path carries
    // encoded.
    r = request(http::verb::post, "/ipc/plugin%3Aupdater%7Ccheck", h, "");
    EXPECT_EQ(r.body, "Command plugin:updater|check not found") << "names are URL-decoded";
    EXPECT_EQ(last_args_, nlohmann::json::object()) << "an empty body is an empty object";
    EXPECT_FALSE(last_raw_);

    // A body that is not JSON does not fail the request; it reaches the command marked as raw.
    request(http::verb::post, "/ipc/x_command", h, "not json");
    EXPECT_TRUE(last_raw_);
    EXPECT_EQ(request(http::verb::get, "/ipc/health_status", h).status, 405u);
}

TEST_F(BridgeTest, ResultTextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    const std::map<std::string, std::string> h = {
        {"Authorization", std::string("Bearer ") + TOKEN}};
    auto r = request(http::verb::post, "/ipc/get_portfolio_path", h, "{}");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    // The stray byte 0xFF turns into U+FFFD, whose UTF-8 form is EF BF BD. Writing JSON strictly
    // would fail on such a string, so one odd file name could otherwise cost the whole answer.
    EXPECT_EQ(r.body,
              "\"/home/a\xEF\xBF\xBD"
              "b/p.mwdb\"");
}

TEST_F(BridgeTest, AuthSetsAStrictHttpOnlyCookie) {
    auto bad = request(http::verb::get, "/auth?t=wrong", {});
    EXPECT_EQ(bad.status, 401u);
    EXPECT_TRUE(bad.set_cookie.empty());
    // The client does not follow redirects, so the 302 and its cookie can be checked directly.
    auto good = request(http::verb::get, std::string("/auth?t=") + TOKEN, {});
    EXPECT_EQ(good.status, 302u);
    EXPECT_EQ(good.set_cookie,
              std::string("morrowdesk_token=") + TOKEN + "; Path=/; HttpOnly; SameSite=Strict");
    // Even the right token gets no cookie when the request names another host.
    EXPECT_EQ(
        request(http::verb::get, std::string("/auth?t=") + TOKEN, {{"Host", "evil:1"}}).status,
        403u);
}

TEST_F(BridgeTest, FilesAreServedWithFallbacksAndNeedTheToken) {
    const std::map<std::string, std::string> h = {
        {"Cookie", std::string("morrowdesk_token=") + TOKEN}};
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // /docs finds /docs.html, and /guide with or without the slash finds /guide/index.html. Paths
    // without a match, such as /portfolio, get the index page so that the app can route them
    // itself, and a query string plays no part in the search.
    const Case cases[] = {
        {"/", "<html>index</html>", "text/html; charset=utf-8"},
        {"/main-ABC.js", "console.log(1)", "text/javascript; charset=utf-8"},
        {"/docs", "<html>docs</html>", "text/html; charset=utf-8"},
        {"/guide", "<html>guide</html>", "text/html; charset=utf-8"},
        {"/guide/", "<html>guide</html>", "text/html; charset=utf-8"},
        {"/portfolio", "<html>index</html>", "text/html; charset=utf-8"},
        {"/a/b/c?x=1", "<html>index</html>", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // The files are stored compressed and the request names no accepted encoding, so getting
        // the plain text back means that the bridge has unpacked it.
        auto r = request(http::verb::get, c.path, h);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
    }
    EXPECT_EQ(request(http::verb::get, "/", {}).status, 401u);

    // A file of the build that is missing shows as missing, not as the app's page.
    for (const char* path : {"/main-MISSING.js", "/styles-X.css", "/chunk.mjs?v=2", "/a/logo.svg",
                             "/main-ABC.js.map", "/fonts/x.woff2"}) {
        // What sets these apart from app routes is a file ending, judged without the query:
        // /chunk.mjs?v=2 counts as a file. Answering with the index page would hand HTML to a
        // script or style loader.
        auto r = request(http::verb::get, path, h);
        EXPECT_EQ(r.status, 404u) << path;
        EXPECT_NE(r.body, "<html>index</html>") << path;
    }
}

TEST_F(BridgeTest, OnlyFilesNamedByTheirContentMayBeKeptForGood) {
    const std::map<std::string, std::string> h = {
        {"Cookie", std::string("morrowdesk_token=") + TOKEN}};
    // 31536000 seconds are 365 days. Keeping a file that long works only if changed content also
    // gets a new name.
    EXPECT_EQ(request(http::verb::get, "/chunk-4F2KQX7A.js", h).cache_control,
              "private, max-age=31536000, immutable");
    // /main-ABC.js has a dash and an ending, but three characters are too few for a content hash,
    // so it is not kept either.
    for (const char* path : {"/", "/main-ABC.js", "/portfolio"}) {
        EXPECT_EQ(request(http::verb::get, path, h).cache_control, "no-store") << path;
    }

    // A name counts when its last part is a dash and eight capitals or digits before the ending.
    // Seven characters, small letters, nothing before the dash, a missing ending or a hash in the
    // folder name all fail. HTML pages never count, even with a fitting name.
    const std::pair<const char*, bool> names[] = {
        {"/chunk-4F2KQX7A.js", true},
        {"/styles-W4M7WPU2.css", true},
        {"/media/roboto-latin-400-normal-LOX3CHMS.woff2", true},
        {"/index.html", false},
        {"/page-4F2KQX7A.html", false},
        {"/main-4f2kqx7a.js", false},
        {"/main-4F2KQX7.js", false},
        {"/-4F2KQX7A.js", false},
        {"/media-4F2KQX7A/logo.svg", false},
        {"/chunk-4F2KQX7A", false},
    };
    for (const auto& [path, named] : names) EXPECT_EQ(wb::is_content_named(path), named) << path;
}

TEST_F(BridgeTest, ARepeatedHostOriginOrAuthorizationIsRefused) {
    const std::string good_host = "Host: " + host_ + "\r\n";
    const std::string good_origin = "Origin: http://" + host_ + "\r\n";
    const std::string cookie = std::string("Cookie: morrowdesk_token=") + TOKEN + "\r\n";
    const std::string bearer = std::string("Authorization: Bearer ") + TOKEN + "\r\n";
    // Builds the request as text so that a field can appear twice. The length of 2 matches the
    // body "{}", also for the GET cases.
    auto req = [](const std::string& line, const std::string& headers) {
        return line + " HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}";
    };
    const std::string ipc = "POST /ipc/health_status";
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    // Two values are refused even when they are equal and right, because different readers could
    // each pick another one. A repeated Host or Origin gives 403, a repeated Authorization 401,
    // and a valid cookie beside it does not help.
    const std::vector<Case> cases = {
        {"host twice, ours first", req(ipc, good_host + "Host: evil.example\r\n" + bearer), 403},
        {"host twice, ours last", req(ipc, "Host: evil.example\r\n" + good_host + bearer), 403},
        {"host twice, both ours", req(ipc, good_host + good_host + bearer), 403},
        {"origin twice, ours first",
         req(ipc, good_host + cookie + good_origin + "Origin: http://evil.example\r\n"), 403},
        {"origin twice, both ours", req(ipc, good_host + bearer + good_origin + good_origin), 403},
        {"auth with host twice",
         req(std::string("GET /auth?t=") + TOKEN, good_host + "Host: evil.example\r\n"), 403},
        {"file with host twice", req("GET /index.html", good_host + good_host + bearer), 403},
        {"authorization twice, ours first",
         req(ipc, good_host + bearer + "Authorization: Bearer nope\r\n"), 401},
        {"authorization twice, ours last",
         req(ipc, good_host + "Authorization: Bearer nope\r\n" + bearer), 401},
        {"authorization twice, both ours", req(ipc, good_host + bearer + bearer), 401},
        {"authorization twice beside the cookie",
         req(ipc, good_host + cookie + good_origin + bearer + bearer), 401},
        {"one of each", req(ipc, good_host + cookie + good_origin), 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_request(c.request).status, c.status) << c.name;
    }
    // Only the last row, with one of each field, may reach the handler.
    EXPECT_EQ(call_count(), 1u);
}

TEST_F(BridgeTest, EventsUpgradeOnlyWithTokenAndCarryBroadcastsAndChannels) {
    const std::string origin = "http://" + host_;
    auto connect = [&](const std::string& cookie_token) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        // The decorator adds the headers to the upgrade request, as a browser would do by itself.
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            req.set(http::field::origin, origin);
            req.set(http::field::cookie, "morrowdesk_token=" + cookie_token);
        }));
        beast::error_code ec;
        ws.handshake(host_, "/events", ec);
        return ec;
    };
    EXPECT_TRUE(connect("wrong")) << "the upgrade must be refused";

    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(http::field::origin, origin);
        req.set(http::field::cookie, std::string("morrowdesk_token=") + TOKEN);
    }));
    ws.handshake(host_, "/events");
    // The session registers right after the handshake; a broadcast may race it, so repeat
    // until the first frame arrives.
    std::atomic<bool> got{false};
    // Reading blocks this thread, so the repeated broadcasts have to come from another one.
    // Joining it before the channel message is sent means that only a limited number of old frames
    // is still on the way.
    std::thread pusher([&] {
        while (!got) {
            bridge_->broadcast("menu:about", {{"appName", "Morrowdesk"}});
            std::this_thread::yield();
        }
    });
    beast::flat_buffer buf;
    ws.read(buf);
    // Set only after a frame has arrived, so the broadcasts cannot end too early.
    got = true;
    pusher.join();
    EXPECT_EQ(beast::buffers_to_string(buf.data()),
              R"({"event":"menu:about","payload":{"appName":"Morrowdesk"}})");
    bridge_->send_channel("7", {{"event", "Started"}});
    for (;;) {
        // read() appends to the buffer, so the previous frame is dropped first; otherwise the text
        // would hold several frames at once.
        buf.consume(buf.size());
        ws.read(buf);
        const auto text = beast::buffers_to_string(buf.data());
        if (text.rfind("{\"event\"", 0) == 0) continue;  // leftovers of the loop above
        EXPECT_EQ(text, R"({"channel":"7","message":{"event":"Started"}})");
        break;
    }
}

TEST_F(BridgeTest, APageNamedByItsStreamAndCommandsGetsItsOwnEventsAndRunsItsCommands) {
    const std::string origin = "http://" + host_;
    boost::asio::io_context io;
    // Returns the stream together with its error code, so a refusal can be checked without an
    // exception. All streams share one io_context, which must outlive them.
    auto open = [&](const std::string& target, beast::error_code& ec) {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            req.set(http::field::origin, origin);
            req.set(http::field::cookie, std::string("morrowdesk_token=") + TOKEN);
        }));
        ws->handshake(host_, target, ec);
        return ws;
    };
    beast::error_code ec;
    auto a = open("/events?page=tab-A", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto b = open("/events?page=tab-B", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto unnamed = open("/events", ec);
    ASSERT_FALSE(ec) << ec.message();
    (void)open("/events?page=a%20b", ec);
    EXPECT_TRUE(ec) << "a malformed page id must be refused";
    // Streams register right after their handshake.
    for (int i = 0; i < 500 && bridge_->event_clients() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 500 times 10 ms, which is five seconds. The refused stream does
    // not count, so three remain: two named pages and one without a name.
    ASSERT_EQ(bridge_->event_clients(), 3u);
    EXPECT_TRUE(bridge_->page_connected("tab-A"));
    EXPECT_FALSE(bridge_->page_connected("tab-C"));

    // The order matters for the checks below: had this message gone to every page, it would be the
    // first frame that tab-B and the unnamed stream receive, ahead of the broadcast.
    bridge_->send_to_page("tab-A", "menu:export-excel", nullptr);
    bridge_->broadcast("portfolio:dirty-changed", {{"dirty", true}});
    const std::string page_frame = R"({"event":"menu:export-excel","payload":null})";
    const std::string all_frame = R"({"event":"portfolio:dirty-changed","payload":{"dirty":true}})";
    auto next = [](websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer buf;
        ws.read(buf);
        return beast::buffers_to_string(buf.data());
    };
    EXPECT_EQ(next(*a), page_frame);
    EXPECT_EQ(next(*a), all_frame);
    // Frames come in order: the first one the others get is the broadcast.
    EXPECT_EQ(next(*b), all_frame);
    EXPECT_EQ(next(*unnamed), all_frame);

    // A command runs as the page its header names; without the header as no page.
    const std::map<std::string, std::string> cookie{
        {"Origin", origin}, {"Cookie", std::string("morrowdesk_token=") + TOKEN}};
    auto named = cookie;
    named["X-Morrowdesk-Page"] = "tab-B";
    EXPECT_EQ(request(http::verb::post, "/ipc/health_status", named, "{}").status, 200u);
    EXPECT_EQ(last_page_, "tab-B");
    EXPECT_EQ(request(http::verb::post, "/ipc/health_status", cookie, "{}").status, 200u);
    // Without the header the page is empty, and it is not the one left over from the call before.
    EXPECT_EQ(last_page_, "");
    const std::size_t calls = call_count();
    // A header that is present but empty is malformed, unlike one that is absent. The others fail
    // on a space, on a length of 65 and on a slash.
    for (const std::string& bad :
         std::vector<std::string>{"", "a b", std::string(65, 'x'), "tab/B"}) {
        auto malformed = cookie;
        malformed["X-Morrowdesk-Page"] = bad;
        const Reply r = request(http::verb::post, "/ipc/health_status", malformed, "{}");
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_EQ(r.body, "malformed page id");
    }
    EXPECT_EQ(call_count(), calls) << "a malformed page id never reaches a command";
}

TEST_F(BridgeTest, RequestsAreJudgedOnTheirHeadersBeforeAnyBodyIsRead) {
    // Each header block announces a body that never comes: only an answer given before the
    // body is read arrives within the time limit.
    const std::string bearer = std::string("Authorization: Bearer ") + TOKEN + "\r\n";
    const std::string cookie_origin =
        std::string("Cookie: morrowdesk_token=") + TOKEN + "\r\nOrigin: http://" + host_ + "\r\n";
    // Writes only the headers and the announced length; the body is left out on purpose.
    auto post = [&](const std::string& headers, std::uint64_t length,
                    const std::string& target = "/ipc/health_status") {
        return "POST " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    constexpr std::uint64_t huge = 400ull * 1024 * 1024;
    // 64 MiB are 67108864 bytes, so the row below that adds one announces 67108865 and is the
    // smallest command body to be refused.
    constexpr std::uint64_t limit = 64ull * 1024 * 1024;
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
    };
    // The rows also fix the order of the checks. A huge body without a token gets 401 and not 413,
    // so size is looked at after token, host and origin. The long URLs carry no token and still
    // get 414, so that check comes earlier. With 70000 characters the header limit is passed too,
    // yet the answer tells a long URL (414) from a long header (431). The last request lacks the
    // colon after "Host".
    const std::vector<Case> cases = {
        {"400 MiB without a token", post("", huge), 401},
        {"400 MiB with a wrong token", post("Authorization: Bearer nope\r\n", huge), 401},
        {"400 MiB from a foreign origin", post(bearer + "Origin: http://evil.example\r\n", huge),
         403},
        {"400 MiB to a foreign host",
         "POST /ipc/x HTTP/1.1\r\nHost: evil.example\r\n" + bearer +
             "Content-Length: 400000000\r\n\r\n",
         403},
        {"400 MiB with the token", post(bearer, huge), 413},
        {"one byte past the command limit", post(cookie_origin, limit + 1), 413},
        {"a body for a file", post(bearer, 1024 * 1024, "/index.html"), 413},
        {"a body for a GET command",
         "GET /ipc/x HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer + "Content-Length: 10\r\n\r\n",
         405},
        {"a long URL",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 414},
        {"a long URL that passes the header limit",
         "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", 414},
        {"a long header",
         "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: a=" + std::string(70000, 'b') +
             "\r\n\r\n",
         431},
        {"a malformed request", "GET / HTTP/1.1\r\nHost " + host_ + "\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const auto r = raw_request(c.request);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    // Not one of these may have started a command, whatever status it got.
    EXPECT_EQ(call_count(), 0u);

    // A chunked body has no length up front: it is cut off at the limit while it streams in.
    std::string chunked = "POST /index.html HTTP/1.1\r\nHost: " + host_ + "\r\n" + bearer +
                          "Transfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are in hex: 1000 is 4096 bytes, so five chunks make 20480. The closing chunk of
    // size 0 is never sent, so the answer has to come while the body is still open.
    for (int i = 0; i < 5; ++i) chunked += "1000\r\n" + std::string(4096, 'x') + "\r\n";
    EXPECT_EQ(raw_request(chunked).status, 413u);

    // A command body at the limit's scale still goes through.
    const std::string big = R"({"message":")" + std::string(8 * 1024 * 1024, 'x') + R"("})";
    EXPECT_EQ(request(http::verb::post, "/ipc/health_status",
                      {{"Authorization", std::string("Bearer ") + TOKEN}}, big)
                  .status,
              200u);
}

TEST_F(BridgeTest, ErrorTextsGetNoRawControlBytesOrInvalidUtf8) {
    auto r = request(http::verb::post, "/ipc/bad_text",
                     {{"Authorization", std::string("Bearer ") + TOKEN}}, "{}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "bad \\u0000name\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");

    // Tab, line feed and return stay, while other control bytes are written as escapes. E2 82 is a
    // proper start that was cut off, so both bytes share one replacement. ED A0 80 and F4 90 80 80
    // go wrong at their second byte, so every byte is replaced singly, giving three and four.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text \u00e9\u20ac\U0001F600", "plain text \u00e9\u20ac\U0001F600"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("nul\0bell\x07"
                     "del\x7F",
                     13),
         "nul\\u0000bell\\u0007del\\u007f"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                        // truncated sequence
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},  // never valid leads
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past max \xF4\x90\x80\x80", "past max \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(wb::safe_error_text(in), out) << in;
}

TEST_F(BridgeTest, AnEventClientThatStopsReadingIsDropped) {
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(http::field::origin, "http://" + host_);
        req.set(http::field::cookie, std::string("morrowdesk_token=") + TOKEN);
    }));
    ws.handshake(host_, "/events");
    // One deadline covers both loops, the wait for the client to register and the sending, so the
    // test ends after about twenty seconds even if the client is never dropped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bridge_->event_clients() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without this check the loop below would end at once for a client that never registered, and
    // the test would pass for nothing.
    ASSERT_EQ(bridge_->event_clients(), 1u);
    // The client reads nothing: once the socket buffers are full, the backlog grows until the
    // bridge gives up on the client instead of holding it all.
    const nlohmann::ordered_json payload = std::string(256 * 1024, 'e');
    std::size_t sent = 0;
    while (bridge_->event_clients() > 0 && std::chrono::steady_clock::now() < deadline) {
        bridge_->broadcast("menu:about", payload);
        // A short pause after every 16 frames, or 4 MiB, gives the bridge's own threads time to
        // write and to notice the full backlog.
        if (++sent % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(bridge_->event_clients(), 0u) << "after " << sent << " frames of 256 KiB";
}

TEST(BridgeShutdown, ConnectionsOfRunningCommandsCloseAndLateRepliesAreDropped) {
    // Carries the reply of the "slow" command out of the handler, so the test decides when it is
    // used. A promise can be set only once, so "slow" may be sent only once.
    std::promise<wb::IpcReply> started;
    wb::BridgeOptions o;
    o.token = TOKEN;
    o.assets = [](std::string_view) { return std::optional<wb::EmbeddedAsset>(); };
    // Takes the promise by reference, so it is declared before the bridge and outlives it.
    o.ipc = [&started](std::string cmd, nlohmann::json, bool, wb::IpcReply reply) {
        if (cmd == "slow") return started.set_value(std::move(reply));  // answers later
        reply(nlohmann::ordered_json(nullptr));
    };
    auto made = wb::Bridge::start(std::move(o));
    ASSERT_TRUE(made) << made.error();
    std::unique_ptr<wb::Bridge> bridge = std::move(*made);
    const std::string host = "127.0.0.1:" + std::to_string(bridge->port());

    boost::asio::io_context io;
    auto open = [&] {
        tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), bridge->port()});
        const timeval limit{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return s;
    };
    // Only sends; reading is left to the helpers below, so a request can stay unanswered while the
    // test goes on.
    auto post = [&](tcp::socket& s, const char* command) {
        http::request<http::string_body> req{http::verb::post, std::string("/ipc/") + command, 11};
        req.set(http::field::host, host);
        req.set(http::field::authorization, std::string("Bearer ") + TOKEN);
        req.body() = "{}";
        req.prepare_payload();
        http::write(s, req);
    };
    // Returns the error instead of throwing, because a closed connection is the expected outcome
    // where it is used.
    auto answer = [](tcp::socket& s) {
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(s, buf, res, ec);
        return ec ? ec : beast::error_code{};
    };
    auto status = [](tcp::socket& s) {
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        return res.result_int();
    };

    tcp::socket idle = open();  // a kept-alive connection, as the page holds them
    post(idle, "quick");
    EXPECT_EQ(status(idle), 200u);

    tcp::socket waiting = open();
    post(waiting, "slow");
    auto reply_future = started.get_future();
    // Waits until the command has really started. Otherwise the shutdown could come first, and no
    // pending answer would be tested.
    ASSERT_EQ(reply_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    wb::IpcReply late = reply_future.get();

    // Open connections survive this step: the idle one still gets an answer, but it is 503 instead
    // of a result.
    bridge->stop_accepting();
    post(idle, "quick");
    EXPECT_EQ(status(idle), 503u) << "no new commands once closing";

    bridge->stop();
    bridge.reset();
    // The connection still waiting for its command is closed with the bridge, not kept open
    // by the pending answer.
    const auto ec = answer(waiting);
    EXPECT_TRUE(ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
                ec == boost::asio::error::connection_reset)
        << ec.message();
    // The command finishes after the bridge is gone: its answer goes nowhere.
    late(nlohmann::ordered_json("too late"));
    // Also drops whatever the reply still holds, with the bridge already gone, so that this
    // clean-up is tested as well as the call.
    late = nullptr;
}

TEST(BridgeTokens, AreRandom256BitHex) {
    const auto a = wb::random_token();
    const auto b = wb::random_token();
    // 64 hex digits of 4 bits each make 256 bits. Only small letters are accepted by the check
    // below.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
