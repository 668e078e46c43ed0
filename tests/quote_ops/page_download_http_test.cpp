// The page download over real HTTP: the shared client against fake servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_getter.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/fake_http_server.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;
namespace sr = morrowdesk::sidecar_runtime;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeResponse;
using morrowdesk::test::getter_for;

namespace {

// A port on which nothing listens: bound, then closed again.
int closed_port() {
    // Port 0, left by the zeroed sockaddr_in, lets the kernel pick a free port. getsockname then
    // reads the number back, which has to happen before the close.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // An in-out argument: it must hold the buffer size before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

m::InvestmentItem http_item() {
    m::InvestmentItem i;
    i.id = "3";
    // The Ä is there for the address: its UTF-8 bytes C3 84 must arrive at the server as %C3%84.
    i.symbol = "ÄB";
    i.name = "Alpha";
    i.server_id = "fake";
    return i;
}

// `base` is scheme, host and port without a trailing slash, since the path is appended directly.
// The map key must equal the server_id set in http_item(), or the lookup fails before any request.
q::QuoteServerMap server_at(const std::string& base) {
    m::QuoteServer s;
    s.name = "fake";
    s.url = base + "/quote/{symbol}";
    s.number_format = "de-DE";
    // The group takes the first run of digits, dots and commas, so "Kurs: 1.234,50" yields
    // "1.234,50". Under de-DE the dot groups and the comma is the decimal mark, which gives
    // 1234.5.
    s.html_rules = {{"price", "span.p", R"(([\d.,]+))"}};
    return {{"fake", s}};
}

}  // namespace

TEST(PageDownloadHttp, AgainstAFakeServer) {
    // No proxy: the fake server is on this machine.
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    ASSERT_TRUE(client.has_value()) << client.error();
    const auto get = getter_for(*client);

    FakeHttpServer server([](const morrowdesk::test::FakeRequest& req) {
        // Matching the encoded form makes this a check of the address too: a symbol sent in
        // another encoding would get the 404 below.
        if (req.target.starts_with("/quote/%C3%84B")) {
            return FakeResponse{.status = 200,
                                .headers = {{"Content-Type", "text/html; charset=iso-8859-1"}},
                                .body = "<span class=p>Kurs: 1.234,50 \xe4</span>"};
        }
        return FakeResponse{.status = 404, .body = "nothing here"};
    });

    auto ok =
        q::fetch_quote_for_item(http_item(), server_at("http://" + server.authority()), get, {});
    EXPECT_EQ(ok.result.price, 1234.5);
    EXPECT_FALSE(ok.result.error) << *ok.result.error;
    // The declared charset plays no part in this size: as iso-8859-1 the last byte would be ä, two
    // bytes in UTF-8, and the size 38.
    EXPECT_EQ(ok.downloaded_size, 39u);  // 37 bytes sent; the invalid one became three
    // Fatal on purpose, as the next checks index the first request. It also shows that one fetch
    // sends exactly one request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].header("user-agent"), sr::BROWSER_USER_AGENT);

    auto other = http_item();
    other.symbol = "ZZ";
    auto missing =
        q::fetch_quote_for_item(other, server_at("http://" + server.authority()), get, {});
    EXPECT_EQ(missing.result.error, "HTTP response error 404 Not Found");
    // The 404 page has a body of its own, yet none of it counts as downloaded.
    EXPECT_EQ(missing.downloaded_size, 0u);

    auto unreachable = q::fetch_quote_for_item(
        http_item(), server_at("http://127.0.0.1:" + std::to_string(closed_port())), get, {});
    // Must stop the test here, because the next check dereferences the error.
    ASSERT_TRUE(unreachable.result.error);
    EXPECT_TRUE(unreachable.result.error->starts_with("HTTP response error: "))
        << *unreachable.result.error;
    EXPECT_EQ(unreachable.downloaded_size, 0u);
    EXPECT_FALSE(unreachable.result.price);
}

TEST(PageDownloadHttp, BrokenBodyNamesTheBytesReceivedAndTheDeclaredLength) {
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    ASSERT_TRUE(client.has_value()) << client.error();
    // 4096 bytes declared; the connection closes after the number in the path.
    FakeHttpServer server([](const morrowdesk::test::FakeRequest& req) {
        FakeResponse page{.headers = {{"Content-Type", " text/html "}},
                          .body = std::string(4096, 'x')};
        // The symbol ends the path, so it doubles as the byte count: "/quote/1536" sends 1536 of
        // the 4096 bytes and leaves 2560 outstanding.
        page.partial_body = std::stoul(req.target.substr(req.target.rfind('/') + 1));
        return page;
    });
    struct Case {
        const char* symbol;
        std::string error;
        std::uint64_t downloaded;
    };
    const Case cases[] = {
        {"1536",
         "transfer closed with 2560 bytes remaining to read (partial body; 1536 bytes received; "
         "content-length: 4096 bytes; content-type: text/html; content-encoding: unavailable)",
         1536},
        {"0",
         "transfer closed with 4096 bytes remaining to read (empty body; 0 bytes received; "
         "content-length: 4096 bytes; content-type: text/html; content-encoding: unavailable)",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        auto i = http_item();
        i.symbol = c.symbol;
        auto r = q::fetch_quote_for_item(i, server_at("http://" + server.authority()),
                                         getter_for(*client), {});
        EXPECT_EQ(r.result.error, c.error);
        // Unlike a 404, a broken transfer reports the bytes that did arrive.
        EXPECT_EQ(r.downloaded_size, c.downloaded);
        EXPECT_FALSE(r.result.price);
    }
}
