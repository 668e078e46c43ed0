#include <gtest/gtest.h>

#include "http_getter.hpp"
#include "models/retrieval_codec.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/fake_http_server.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// Base setup that the tests copy and adjust. Its single rule reads the price from the element with
// id "p". The canned getters ignore the URL, so nothing is requested from that address.
m::QuoteServer sample_html_server() {
    m::QuoteServer s;
    s.name = "editor";
    s.url = "http://127.0.0.1:9/{symbol}";
    s.number_format = "en-US";
    s.html_rules = {{"price", "#p", std::nullopt}};
    return s;
}

// The response is captured by value in both lambdas, so the getter stays usable after the factory
// and its argument are gone. Repeated calls give the same page.
q::PageGetterFactory serving(q::HttpPageResponse response) {
    return [response]() -> std::expected<q::PageGetter, std::string> {
        return q::PageGetter([response](const std::string&) { return response; });
    };
}

}  // namespace

TEST(ServerTest, Cases) {
    struct Case {
        const char* name;
        q::PageGetterFactory client;
        // Length in bytes after the body is turned into UTF-8: "a\xff" arrives as 2 bytes, but the
        // bad byte becomes a 3-byte replacement character, which makes 4.
        std::uint64_t body_length;
        // Stays empty for a broken-off body, although `body_length` still tells how much arrived
        // (1500 in that case).
        std::string raw_body;
        std::optional<std::string> error;
        std::optional<double> price;
    };
    // The expected texts also fix how errors are worded. A content type with non-ASCII bytes is
    // reported as unavailable, just like a missing one. Only a page that was received, in whole or
    // in part, gets the size details in brackets; a 404 or a failed connection does not.
    const std::vector<Case> cases = {
        {"empty 2xx body", serving({200, {}, "", std::nullopt}), 0, "",
         "Selector not found (downloaded data: 0 bytes / 0.0 KB; content-type: unavailable)",
         std::nullopt},
        {"203 counts as success", serving({203, {}, "<p id=p>2</p>", std::nullopt}), 13,
         "<p id=p>2</p>", std::nullopt, 2.0},
        {"206 counts as success", serving({206, {}, "<p id=p>2</p>", std::nullopt}), 13,
         "<p id=p>2</p>", std::nullopt, 2.0},
        {"invalid UTF-8 counts 3 bytes per replacement",
         serving({200, {{"Content-Type", "text/html; charset=\xC3\xBC"}}, "a\xff", std::nullopt}),
         4, "a\xEF\xBF\xBD",
         "Selector not found (downloaded data: 4 bytes / 0.0 KB; content-type: unavailable)",
         std::nullopt},
        {"connection dropped after 1500 bytes",
         serving({200, {{"Content-Type", "text/html"}}, std::string(1500, 'x'), "Recv failure"}),
         1500, "",
         "Recv failure (partial body; 1500 bytes received; content-length: unknown; "
         "content-type: text/html; content-encoding: unavailable)",
         std::nullopt},
        {"404 has no suffix", serving({404, {}, "gone", std::nullopt}), 0, "",
         "HTTP response error 404 Not Found", std::nullopt},
        {"transport failure, no colon",
         []() -> std::expected<q::PageGetter, std::string> {
             return q::PageGetter(
                 [](const std::string&) -> std::expected<q::HttpPageResponse, std::string> {
                     // The transport message is appended as it is, after a space.
                     return std::unexpected(std::string("Couldn't connect to server"));
                 });
         },
         0, "", "HTTP response error Couldn't connect to server", std::nullopt},
        {"client cannot be built",
         []() -> std::expected<q::PageGetter, std::string> {
             // This reason does not reach the result, which carries a fixed text instead.
             return std::unexpected(std::string("invalid proxy URL: x"));
         },
         0, "", "Failed to initialize HTTP client", std::nullopt},
    };
    for (const auto& c : cases) {
        // The empty last argument is the sidecar runner, which a server without `js_rendered` does
        // not need.
        auto r = q::test_server(sample_html_server(), "X", c.client, {});
        EXPECT_EQ(r.body_length, c.body_length) << c.name;
        EXPECT_EQ(r.raw_body, c.raw_body) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.price, c.price) << c.name;
    }
}

TEST(ServerTest, RecordsAndModes) {
    auto r = q::test_server(sample_html_server(), "X",
                            serving({200, {}, "<p id=p>2</p>", std::nullopt}), {});
    // The rule's selector "#p" appears as `rowLabel`. `matchedLabel` is null, since a selector
    // rule has no row label to find. The body "<p id=p>2</p>" is 13 bytes long.
    EXPECT_EQ(
        m::write_record(r),
        R"({"bodyLength":13,"rawBody":"<p id=p>2</p>","selectorResult":"2","selectorError":null,)"
        R"("raw":"2","price":2.0,"open":null,"low":null,"high":null,"volume":null,"error":null,)"
        R"("tableMatches":[{"field":"price","rowLabel":"#p","matchedLabel":null,"cellText":"2",)"
        R"("raw":"2","value":2.0,"isPercent":false,"error":null}]})");

    auto failed =
        q::test_server(sample_html_server(), "X", serving({404, {}, "", std::nullopt}), {});
    // After a failed download `tableMatches` is null and not an empty list, as no rule was tried.
    EXPECT_EQ(
        m::write_record(failed),
        R"({"bodyLength":0,"rawBody":"","selectorResult":null,"selectorError":null,"raw":null,)"
        R"("price":null,"open":null,"low":null,"high":null,"volume":null,)"
        R"("error":"HTTP response error 404 Not Found","tableMatches":null})");

    auto table = sample_html_server();
    table.selector_mode = m::QuoteSelectorMode::table;
    // An unclosed attribute selector does not parse, so the whole table stage fails before any
    // rule yields a record. That is why `table_matches` stays unset and the error lands in
    // `selector_error`.
    table.html_selector = "table[";
    r = q::test_server(table, "X", serving({200, {}, "<table></table>", std::nullopt}), {});
    EXPECT_FALSE(r.table_matches);
    EXPECT_EQ(r.selector_error, "Invalid CSS selector");

    auto json = sample_html_server();
    json.selector_mode = m::QuoteSelectorMode::json_path;
    json.json_path = m::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    r = q::test_server(json, "X", serving({200, {}, R"({"p": 4})", std::nullopt}), {});
    EXPECT_EQ(r.price, 4.0);
    // JSON mode reports this fixed text in place of the matched value.
    EXPECT_EQ(r.selector_result, "JSONPath matched");
    EXPECT_FALSE(r.table_matches);

    auto js = sample_html_server();
    js.js_rendered = true;
    // With neither a page getter nor a sidecar, a rendered page fails on the sidecar, which shows
    // that `js_rendered` settles the route.
    r = q::test_server(js, "X", {}, {});
    EXPECT_EQ(r.error, "quote download service `sidecar` is not installed");
    EXPECT_EQ(r.body_length, 0u);
    r = q::test_server(
        js, "9", {},
        [](const m::QuoteServer&, const std::string& symbol,
           const q::SidecarCancelled&) -> std::expected<m::JsSidecarResponse, std::string> {
            m::JsSidecarResponse a;
            // The symbol goes into the page, so the body check below proves that it was handed on
            // to the runner.
            a.raw_body = "<p id=p>" + symbol + "</p>";
            a.body_length = a.raw_body.size();
            return a;
        });
    EXPECT_EQ(r.raw_body, "<p id=p>9</p>");
    // The selector rules are applied to a rendered page just as to a downloaded one.
    EXPECT_TRUE(r.table_matches);
}

TEST(ServerTest, ConnectionDroppedInTheBodyOverHttp) {
    // 3000 bytes declared; the connection closes after the number in the path.
    morrowdesk::test::FakeHttpServer page([](const morrowdesk::test::FakeRequest& req) {
        // The tag part has 13 bytes and the padding 2987, which makes the declared 3000.
        morrowdesk::test::FakeResponse r{.headers = {{"Content-Type", "text/html"}},
                                         .body = "<p id=p>2</p>" + std::string(2987, ' ')};
        // The path chooses where the body breaks off: "/1500" sends 1500 bytes, "/0" none.
        r.partial_body = std::stoul(req.target.substr(1));
        return r;
    });
    auto server = sample_html_server();
    server.url = page.url("/{symbol}");
    const q::PageGetterFactory client = []() -> std::expected<q::PageGetter, std::string> {
        auto built = morrowdesk::sidecar_runtime::build_http_client_with({.use_system = false});
        if (!built) return std::unexpected(built.error());
        // The client is moved into the getter because `built` ends with this call, while the
        // getter is used afterwards.
        return morrowdesk::test::getter_for(std::move(*built));
    };
    // Nothing of a broken body is shown or extracted, though its first bytes hold a price.
    EXPECT_EQ(m::write_record(q::test_server(server, "1500", client, {})),
              R"x({"bodyLength":1500,"rawBody":"","selectorResult":null,"selectorError":null,)x"
              R"x("raw":null,"price":null,"open":null,"low":null,"high":null,"volume":null,)x"
              R"x("error":"transfer closed with 1500 bytes remaining to read (partial body; )x"
              R"x(1500 bytes received; content-length: 3000 bytes; content-type: text/html; )x"
              R"x(content-encoding: unavailable)","tableMatches":null})x");
    // With no body byte received the wording changes from "partial body" to "empty body", and all
    // 3000 bytes are reported as remaining.
    auto empty = q::test_server(server, "0", client, {});
    EXPECT_EQ(empty.body_length, 0u);
    EXPECT_EQ(empty.raw_body, "");
    EXPECT_EQ(empty.error,
              "transfer closed with 3000 bytes remaining to read (empty body; 0 bytes received; "
              "content-length: 3000 bytes; content-type: text/html; content-encoding: "
              "unavailable)");
}
