// What the bridge holds for whoever connects: anybody on the machine may open connections to
// the loopback port, so those without the token are few and short-lived, and a large request
// leaves no memory behind. Real sockets against a real bridge.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/json_text.hpp"
#include "web_bridge/web_bridge.hpp"

namespace wb = morrowdesk::web_bridge;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* LIMITS_TOKEN =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class BridgeConnections : public ::testing::Test {
protected:
    void start(wb::ConnectionLimits limits, wb::IpcHandler ipc = {}) {
        wb::BridgeOptions o;
        o.token = LIMITS_TOKEN;
        o.assets = [](std::string_view) { return std::optional<wb::EmbeddedAsset>(); };
        o.ipc = ipc ? std::move(ipc) : [](std::string, nlohmann::json, bool, wb::IpcReply reply) {
            reply(nlohmann::ordered_json(nullptr));
        };
        o.limits = limits;
        auto made = wb::Bridge::start(std::move(o));
        ASSERT_TRUE(made) << made.error();
        bridge_ = std::move(*made);
    }
    void TearDown() override {
        if (bridge_) bridge_->stop();
    }

    tcp::socket open() {
        tcp::socket s(io_);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), bridge_->port()});
        return s;
    }
    // One command with the token on a kept-alive connection; its status, 0 when none came.
    unsigned ask(tcp::socket& s, const std::string& body = "{}") {
        http::request<http::string_body> req{http::verb::post, "/ipc/health_status", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge_->port()));
        req.set(http::field::authorization, std::string("Bearer ") + LIMITS_TOKEN);
        req.body() = body;
        req.prepare_payload();
        beast::error_code ec;
        http::write(s, req, ec);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        if (!ec) http::read(s, buf, res, ec);
        return ec ? 0 : res.result_int();
    }
    // Whether the bridge ended the connection within `wait` (nothing else is sent to it).
    static bool closed_within(tcp::socket& s, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char byte = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    boost::asio::io_context io_;
    std::unique_ptr<wb::Bridge> bridge_;
};

}  // namespace

// Connections that never show the token are capped: each one beyond the cap closes the oldest
// of them, while a connection that showed the token keeps its place however old it is.
TEST_F(BridgeConnections, BeyondTheCapTheOldestWithoutTheTokenGiveWay) {
    start({.unauthenticated = 8, .total = 64, .first_header = 60s, .idle = 60s});
    tcp::socket page = open();
    ASSERT_EQ(ask(page), 200u);

    std::vector<tcp::socket> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(open());
    // Connections are taken in the order they came: once this one is answered, all are in.
    tcp::socket probe = open();
    ASSERT_EQ(ask(probe), 200u);

    // The probe took the last of the 8 places before it showed the token: 7 idle ones stay.
    for (std::size_t i = 0; i < idle.size(); ++i) {
        const bool kept = i >= idle.size() - 7;
        EXPECT_EQ(closed_within(idle[i], kept ? 200ms : 5000ms), !kept) << "connection " << i;
    }
    EXPECT_EQ(ask(page), 200u) << "the page's own connection was closed";
}

// However slowly a header trickles in, it must be complete within the first header's time, and
// a kept connection is closed after it idled.
TEST_F(BridgeConnections, SlowHeadersAndIdleConnectionsAreClosed) {
    start({.unauthenticated = 8, .total = 64, .first_header = 300ms, .idle = 600ms});
    struct Case {
        const char* name;
        bool ask_first;       // one answered command before the connection idles
        bool trickle_header;  // a header sent a byte every 100 ms
    };
    const std::vector<Case> cases = {
        {"a new connection that sends nothing", false, false},
        {"a header sent a byte at a time", false, true},
        {"a kept connection idle after an answer", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket s = open();
        if (c.ask_first) {
            ASSERT_EQ(ask(s), 200u);
        }
        if (!c.trickle_header) {
            EXPECT_TRUE(closed_within(s, 5s));
            continue;
        }
        // A request the bridge would answer and keep the connection for.
        const std::string header =
            "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
            "\r\nAuthorization: Bearer " + LIMITS_TOKEN + "\r\n\r\n";
        std::size_t sent = 0;
        while (sent < header.size()) {
            (void)::send(s.native_handle(), &header[sent++], 1, MSG_NOSIGNAL);
            if (closed_within(s, 100ms)) break;
        }
        EXPECT_LT(sent, header.size()) << "the whole header went through";
    }
}

// Memory that a large request took (its parsed arguments, what the command built from them) is
// handed back to the system once the command has let go of it.
TEST_F(BridgeConnections, ALargeRequestLeavesNoMemoryBehind) {
    start({}, [](std::string, nlohmann::json args, bool, wb::IpcReply reply) {
        args = nlohmann::json();  // a command is done with its arguments before its reply
        reply(nlohmann::ordered_json(nullptr));
    });
    auto resident_mb = [] {
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        return static_cast<double>(resident) * ::sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
    };
    tcp::socket s = open();
    ASSERT_EQ(ask(s), 200u);
    const double before = resident_mb();
    {
        // About 20 MB of many small values: parsed, it takes several times that.
        std::string body = "[";
        for (int i = 0; i < 1'500'000; ++i) body += "\"abcdefghij\",";
        body += "0]";
        ASSERT_EQ(ask(s, body), 200u);
    }
    // The hand-back follows the answer: look for a while.
    double after = resident_mb();
    for (int i = 0; i < 50 && after - before > 24; ++i) {
        std::this_thread::sleep_for(100ms);
        after = resident_mb();
    }
    EXPECT_LE(after - before, 24) << "MB kept: " << before << " before, " << after << " after";
}
