/*
 * Drives fetch_quote_for_item with in-memory callables in place of the network and the sidecar,
 * then checks the failure log line and the mapping of sidecar answers on their own. The item's
 * server_id picks an entry from the server map; a js_rendered entry goes to the SidecarRunner, the
 * others to the PageGetter, and what comes back ends as a price or an error text. The outcome also
 * carries the downloaded size and the built address, both absent when no server was found. The log
 * test changes logging state that outlives it, so it initialises logging again before reading its
 * file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/logging.hpp"
#include "models/sidecar.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/temp_dir.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

m::InvestmentItem download_item(std::optional<std::string> server_id) {
    m::InvestmentItem i;
    i.id = "7";
    // The space tells the two paths apart: it becomes %20 in a page address but reaches the
    // sidecar unchanged.
    i.symbol = "AB C";
    i.name = "Alpha";
    // No id and an empty id are different cases: the first gives "Server not configured", the
    // second is looked up and gives "Server not found".
    i.server_id = std::move(server_id);
    return i;
}

q::QuoteServerMap servers() {
    m::QuoteServer html;
    html.name = "html";
    html.url = "http://127.0.0.1:9/q?s={symbol}";
    html.number_format = "en-US";
    // Without a regex the whole text of the matched element goes to the number parser, so stray
    // characters beside the number make the parse fail.
    html.html_rules = {{"price", "#p", std::nullopt}, {"open", "#o", std::nullopt}};
    // Each server is a copy of the one before, so the order matters: js keeps the html rules, and
    // js-json inherits js_rendered from js.
    m::QuoteServer js = html;
    js.name = "js";
    js.js_rendered = true;
    m::QuoteServer js_json = js;
    js_json.name = "js-json";
    js_json.selector_mode = m::QuoteSelectorMode::json_path;
    js_json.json_path = m::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    return {{"html", html}, {"js", js}, {"js-json", js_json}};
}

// The response is captured by value, so the getter stays valid after the argument is gone and can
// answer more than once.
q::PageGetter answer(q::HttpPageResponse response) {
    return [response](const std::string&) { return response; };
}

// Pads with spaces to reach an exact byte count without adding anything a selector could match.
// `size` must not be below the content's length, or resize would cut the page.
std::string page_of(std::string content, std::size_t size) {
    content.resize(size, ' ');
    return content;
}

}  // namespace

TEST(PageDownload, OutcomeCases) {
    // For cases that must end before a download or take the sidecar path: a call to it fails the
    // test.
    const q::PageGetter unused =
        [](const std::string&) -> std::expected<q::HttpPageResponse, std::string> {
        // FAIL() would not compile here, since it returns void from a lambda that has to return a
        // value.
        ADD_FAILURE() << "no request expected";
        return std::unexpected(std::string("unexpected"));
    };
    struct Case {
        const char* name;
        std::optional<std::string> server_id;
        q::PageGetter get;
        q::SidecarRunner sidecar;
        std::optional<double> price;
        std::optional<std::string> error;
        // Empty means no server was found, so nothing was tried; 0 means a server was found but no
        // page data counted.
        std::optional<std::uint64_t> size;
    };
    m::JsSidecarResponse rendered;
    rendered.raw_body = "<p id=p>4.5</p><p id=o>4</p>";
    rendered.body_length = rendered.raw_body.size();
    // One answer for two cases: the js server runs its html rules on "{}" and finds no selector,
    // while js-json expects the sidecar to have set the price itself.
    m::JsSidecarResponse no_price;
    no_price.raw_body = "{}";
    no_price.body_length = 2;
    // Sizes are counted after invalid UTF-8 is replaced: the 18 bytes with \xff become 20, as the
    // replacement takes three. KB is bytes / 1024 with one decimal, so 2048 shows as 2.0 and 20 as
    // 0.0. A 200 response whose last field is set stands for a body that broke off; its text leads
    // the message, followed by what was received and the headers, where a value with a control
    // character shows as unavailable.
    const std::vector<Case> cases = {
        {"no server id",
         std::nullopt,
         unused,
         {},
         std::nullopt,
         "Server not configured",
         std::nullopt},
        {"empty server id", "", unused, {}, std::nullopt, "Server not found", std::nullopt},
        {"server names are exact",
         "HTML",
         unused,
         {},
         std::nullopt,
         "Server not found",
         std::nullopt},
        {"transport failure",
         "html",
         [](const std::string&) -> std::expected<q::HttpPageResponse, std::string> {
             // A failure before any response gets the "HTTP response error: " prefix; one in the
             // middle of the body does not.
             return std::unexpected(std::string("Couldn't connect to server"));
         },
         {},
         std::nullopt,
         "HTTP response error: Couldn't connect to server",
         0},
        {"404",
         "html",
         answer({404, {{"Content-Type", "text/html"}}, "missing", std::nullopt}),
         {},
         std::nullopt,
         "HTTP response error 404 Not Found",
         0},
        {"unknown status",
         "html",
         answer({599, {}, "", std::nullopt}),
         {},
         std::nullopt,
         "HTTP response error 599 <unknown status code>",
         0},
        {"body breaks after 1536 bytes",
         "html",
         answer({200,
                 {{"Content-Length", "4096"}, {"content-type", " text/html "}},
                 std::string(1536, 'x'),
                 "Transferred a partial file"}),
         {},
         std::nullopt,
         "Transferred a partial file (partial body; 1536 bytes received; content-length: 4096 "
         "bytes; content-type: text/html; content-encoding: unavailable)",
         1536},
        {"body fails before the first byte",
         "html",
         answer({200,
                 {{"Content-Encoding", "gzip"}, {"Content-Type", "bad\x01value"}},
                 "",
                 "Failure when receiving data from the peer"}),
         {},
         std::nullopt,
         "Failure when receiving data from the peer (empty body; 0 bytes received; "
         "content-length: unknown; content-type: unavailable; content-encoding: gzip)",
         0},
        {"page without a price",
         "html",
         answer({200, {{"Content-Type", "text/html"}}, page_of("<p>none</p>", 2048), std::nullopt}),
         {},
         std::nullopt,
         "Selector not found (downloaded data: 2048 bytes / 2.0 KB; content-type: text/html)",
         2048},
        {"success",
         "html",
         answer({200, {}, "<p id=p>12.5</p><p id=o>12</p>", std::nullopt}),
         {},
         12.5,
         std::nullopt,
         30},
        {"invalid UTF-8 is replaced and extraction runs",
         "html",
         answer({200, {}, "<p id=p>\xff 7.25</p>", std::nullopt}),
         {},
         std::nullopt,
         "Number parse failed (downloaded data: 20 bytes / 0.0 KB; content-type: unavailable)",
         20},
        {"rendered html page", "js", unused,
         [&](const m::QuoteServer& s, const std::string& symbol,
             const q::SidecarCancelled&) -> std::expected<m::JsSidecarResponse, std::string> {
             // The runner is given the server entry and the plain symbol, not a built address.
             EXPECT_EQ(s.name, "js");
             EXPECT_EQ(symbol, "AB C");
             return rendered;
         },
         4.5, std::nullopt, rendered.body_length},
        {"rendered page failing extraction has no content type", "js", unused,
         [&](const m::QuoteServer&, const std::string&, const q::SidecarCancelled&)
             -> std::expected<m::JsSidecarResponse, std::string> { return no_price; },
         std::nullopt,
         "Selector not found (downloaded data: 2 bytes / 0.0 KB; content-type: unavailable)", 2},
        {"json sidecar without a price", "js-json", unused,
         [&](const m::QuoteServer&, const std::string&, const q::SidecarCancelled&)
             -> std::expected<m::JsSidecarResponse, std::string> { return no_price; },
         std::nullopt,
         "jsRendered sidecar did not return a price (downloaded data: 2 bytes / 0.0 KB; "
         "content-type: unavailable)",
         2},
        {"sidecar failure passes through", "js", unused,
         [](const m::QuoteServer&, const std::string&,
            const q::SidecarCancelled&) -> std::expected<m::JsSidecarResponse, std::string> {
             // Kept word for word, with neither a prefix nor a download summary added.
             return std::unexpected(std::string("jsRendered extraction failed: boom"));
         },
         std::nullopt, "jsRendered extraction failed: boom", 0},
        {"no sidecar installed",
         "js",
         unused,
         {},
         std::nullopt,
         "quote download service `sidecar` is not installed",
         0},
    };
    const auto map = servers();
    for (const auto& c : cases) {
        auto out = q::fetch_quote_for_item(download_item(c.server_id), map, c.get, c.sidecar);
        EXPECT_EQ(out.result.price, c.price) << c.name;
        EXPECT_EQ(out.result.error, c.error) << c.name;
        EXPECT_EQ(out.downloaded_size, c.size) << c.name;
        EXPECT_EQ(out.result.symbol, "AB C") << c.name;
        EXPECT_EQ(out.item.id, "7") << c.name;
        // A full UTC timestamp with milliseconds, such as 2024-03-01T10:00:00.000Z, has 24
        // characters.
        EXPECT_EQ(out.result.timestamp.size(), 24u) << c.name;
        // Address and size appear together: both are set once the server is known, even if the
        // fetch then fails.
        EXPECT_EQ(out.server_url.has_value(), c.size.has_value()) << c.name;
    }
}

TEST(PageDownload, RequestsTheBuiltAddressAndKeepsValues) {
    std::string requested;
    auto out = q::fetch_quote_for_item(
        download_item("html"), servers(),
        [&](const std::string& url) -> std::expected<q::HttpPageResponse, std::string> {
            requested = url;
            // The K suffix multiplies by 1000, so 1.5K is 1500. The negative open is kept and
            // raises no error.
            return q::HttpPageResponse{200, {}, "<p id=p>1.5K</p><p id=o>-1</p>", std::nullopt};
        },
        {});
    EXPECT_EQ(requested, "http://127.0.0.1:9/q?s=AB%20C");
    EXPECT_EQ(out.server_url, requested);
    EXPECT_EQ(out.result.price, 1500.0);
    EXPECT_EQ(out.result.open, -1.0);
    EXPECT_FALSE(out.result.error);
}

TEST(PageDownload, FailureLogLine) {
    morrowdesk::test::TempDir dir;
    morrowdesk::logging::init(
        {.log_dir = dir.path(), .to_stderr = false, .max_level = morrowdesk::logging::Level::Info});
    // The spaces around the address must be gone in the log, and a size of 0 must print as 0 and
    // 0.0, not as n/a.
    q::log_quote_fetch_failure("Alpha", std::string(" http://h/q "), 0,
                               "HTTP response error 404 Not Found");
    // An empty address is logged as n/a, the same text a missing size gets.
    q::log_quote_fetch_failure("Beta", std::string(""), std::nullopt, "Server not found");
    q::log_quote_fetch_failure("Gamma", std::nullopt, 1536, "x");
    // Logging is set up again without this test's directory before the file is read.
    morrowdesk::logging::init({.to_stderr = false});
    std::ifstream in(dir.path() / "Morrowdesk.log");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    // The closing line break in the expected text pins error as the last field of the line.
    EXPECT_NE(log.find("[app_lib::quote_ops][WARN] quote fetch failed: item='Alpha' "
                       "server_url='http://h/q' downloaded_file_size='0' "
                       "downloaded_file_size_kb='0.0' error='HTTP response error 404 Not Found'\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("item='Beta' server_url='n/a' downloaded_file_size='n/a' "
                       "downloaded_file_size_kb='n/a' error='Server not found'"),
              std::string::npos)
        << log;
    // 1536 / 1024 = 1.5.
    EXPECT_NE(log.find("downloaded_file_size='1536' downloaded_file_size_kb='1.5'"),
              std::string::npos)
        << log;
}

TEST(PageDownload, SidecarAnswerForJsonServersIsTakenAsIs) {
    auto map = servers();
    m::JsSidecarResponse r;
    r.price = 3;
    r.raw = "3";
    r.selector_result = "JSONPath matched";
    r.raw_body = "{\"p\":3}";
    r.body_length = 7;
    // For a json_path server the price, raw text and length are carried over from the sidecar's
    // answer.
    auto e = q::map_sidecar_to_extraction(r, map.at("js-json"));
    EXPECT_EQ(e.price, 3.0);
    EXPECT_EQ(e.raw, "3");
    EXPECT_EQ(e.body_length, 7u);
    EXPECT_FALSE(e.error);
    r.error = "sidecar said no";
    // The price of 3 is still set in `r`, and the html rules would find nothing in this body; the
    // sidecar's own error is the one reported.
    e = q::map_sidecar_to_extraction(r, map.at("html"));  // an error is taken as-is too
    EXPECT_EQ(e.error, "sidecar said no");
}
