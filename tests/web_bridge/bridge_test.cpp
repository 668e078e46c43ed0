#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>

#include "web_bridge/web_bridge.hpp"

namespace wb = morrowdesk::web_bridge;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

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
        add("/docs.html", "<html>docs</html>");
        add("/guide/index.html", "<html>guide</html>");
    }
    std::optional<wb::EmbeddedAsset> find(std::string_view path) const {
        auto it = files_.find(std::string(path));
        if (it == files_.end()) return std::nullopt;
        return wb::EmbeddedAsset{it->first, it->second.packed, it->second.data.size()};
    }

private:
    void add(const std::string& path, const std::string& data) {
        Packed p{data,
                 std::vector<unsigned char>(BrotliEncoderMaxCompressedSize(data.size()) + 16)};
        size_t n = p.packed.size();
        BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()), &n, p.packed.data());
        p.packed.resize(n);
        files_.emplace(path, std::move(p));
    }
    std::map<std::string, Packed> files_;
};

struct Reply {
    unsigned status;
    std::string body;
    std::string content_type;
    std::string set_cookie;
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        wb::BridgeOptions o;
        o.token = TOKEN;
        o.assets = [this](std::string_view p) { return assets_.find(p); };
        o.ipc = [this](std::string cmd, nlohmann::json args, bool raw, wb::IpcReply reply) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back(cmd);
                last_args_ = args;
                last_raw_ = raw;
            }
            if (cmd == "health_status")
                return reply(nlohmann::ordered_json{{"runtime", "x"}, {"appVersion", "5.1.2"}});
            if (cmd == "fail")
                return reply(std::unexpected(std::string("PORTFOLIO_FILE_BUSY: nope")));
            if (cmd == "get_portfolio_path")
                return reply(
                    nlohmann::ordered_json("/home/a\xFF"
                                           "b/p.mwdb"));
            reply(std::unexpected("Command " + cmd + " not found"));
        };
        auto b = wb::Bridge::start(std::move(o));
        ASSERT_TRUE(b) << b.error();
        bridge_ = std::move(*b);
        host_ = "127.0.0.1:" + std::to_string(bridge_->port());
    }
    void TearDown() override { bridge_->stop(); }

    Reply request(http::verb verb, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body = "") {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, host_);
        for (const auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        req.prepare_payload();
        http::write(socket, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(socket, buf, res);
        return {res.result_int(), res.body(), std::string(res[http::field::content_type]),
                std::string(res[http::field::set_cookie])};
    }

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
    EXPECT_EQ(call_count(), 0u) << "nothing may reach the dispatcher";

    auto ok = request(http::verb::post, "/ipc/health_status", {{"Authorization", bearer}}, "{}");
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.content_type, "application/json");
    EXPECT_EQ(ok.body, R"({"runtime":"x","appVersion":"5.1.2"})");
    ok = request(http::verb::post, "/ipc/health_status", {{"Cookie", cookie}, {"Origin", origin}},
                 "{}");
    EXPECT_EQ(ok.status, 200u);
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

    r = request(http::verb::post, "/ipc/plugin%3Aupdater%7Ccheck", h, "");
    EXPECT_EQ(r.body, "Command plugin:updater|check not found") << "names are URL-decoded";
    EXPECT_EQ(last_args_, nlohmann::json::object()) << "an empty body is an empty object";
    EXPECT_FALSE(last_raw_);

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
    EXPECT_EQ(r.body,
              "\"/home/a\xEF\xBF\xBD"
              "b/p.mwdb\"");
}

TEST_F(BridgeTest, AuthSetsAStrictHttpOnlyCookie) {
    auto bad = request(http::verb::get, "/auth?t=wrong", {});
    EXPECT_EQ(bad.status, 401u);
    EXPECT_TRUE(bad.set_cookie.empty());
    auto good = request(http::verb::get, std::string("/auth?t=") + TOKEN, {});
    EXPECT_EQ(good.status, 302u);
    EXPECT_EQ(good.set_cookie,
              std::string("morrowdesk_token=") + TOKEN + "; Path=/; HttpOnly; SameSite=Strict");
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
        auto r = request(http::verb::get, c.path, h);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
    }
    EXPECT_EQ(request(http::verb::get, "/", {}).status, 401u);
}

TEST_F(BridgeTest, EventsUpgradeOnlyWithTokenAndCarryBroadcastsAndChannels) {
    const std::string origin = "http://" + host_;
    auto connect = [&](const std::string& cookie_token) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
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
    std::thread pusher([&] {
        while (!got) {
            bridge_->broadcast("menu:about", {{"appName", "Morrowdesk"}});
            std::this_thread::yield();
        }
    });
    beast::flat_buffer buf;
    ws.read(buf);
    got = true;
    pusher.join();
    EXPECT_EQ(beast::buffers_to_string(buf.data()),
              R"({"event":"menu:about","payload":{"appName":"Morrowdesk"}})");
    bridge_->send_channel("7", {{"event", "Started"}});
    for (;;) {
        buf.consume(buf.size());
        ws.read(buf);
        const auto text = beast::buffers_to_string(buf.data());
        if (text.rfind("{\"event\"", 0) == 0) continue;  // leftovers of the loop above
        EXPECT_EQ(text, R"({"channel":"7","message":{"event":"Started"}})");
        break;
    }
}

TEST(BridgeTokens, AreRandom256BitHex) {
    const auto a = wb::random_token();
    const auto b = wb::random_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}
