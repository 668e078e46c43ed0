// The real sidecar renders a page whose price only exists after its script ran: node, the
// scraper-sidecar script, playwright-core and Debian's chromium, against a page on 127.0.0.1.

#include <gtest/gtest.h>

#include <future>

#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "models/item_codec.hpp"
#include "models/servers_codec.hpp"
#include "models/sidecar.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

using json = nlohmann::json;

// The served HTML holds no price: the script assembles "1234,56" a moment after loading.
test::FakeResponse quote_page(const test::FakeRequest& req) {
    // Any other target gets a 404, so a {symbol} placeholder not replaced by ACME fails the test.
    if (req.target != "/quote/ACME") return {.status = 404};
    return {.headers = {{"Content-Type", "text/html; charset=utf-8"}},
            .body = R"(<!doctype html><html><body>
<div id="price"><span>loading</span></div>
<script>
  setTimeout(function () {
    var whole = String(1000 + 234), cents = String(50 + 6);
    document.querySelector('#price span').textContent = 'Kurs: ' + whole + ',' + cents + ' EUR';
  }, 100);
</script></body></html>)"};
}

// Both tests share this definition and differ in the mode alone, so a difference in their results
// comes from the mode.
models::QuoteServer render_server(const test::FakeHttpServer& http,
                                  models::QuoteSelectorMode mode) {
    models::QuoteServer s;
    s.name = "rendered";
    s.url = http.url("/quote/{symbol}");
    s.selector_mode = mode;
    // This is the span the page's script overwrites; before that it reads "loading", which the
    // regex below cannot match.
    s.html_selector = "#price span";
    // The group keeps the number without label and currency: "Kurs: 1234,56 EUR" gives "1234,56",
    // which de-DE then reads as 1234.56.
    s.regex = R"(([\d.]+,\d+)\s*EUR)";
    s.number_format = "de-DE";
    s.js_rendered = true;
    return s;
}

TEST(JsSidecarRender, TableModeGetsTheRenderedDomAndJsonPathModeThePrice) {
    // Declared before the two futures and so destroyed after them: a future from std::async waits
    // in its destructor, so the server outlives both runs even when an ASSERT returns early.
    test::FakeHttpServer http(&quote_page);
    // Both pages at once, as a quote update runs them.
    auto table = std::async(std::launch::async, [&] {
        return sidecar_runtime::run_js_sidecar(
            render_server(http, models::QuoteSelectorMode::table), "ACME");
    });
    auto json_path = std::async(std::launch::async, [&] {
        return sidecar_runtime::run_js_sidecar(
            render_server(http, models::QuoteSelectorMode::json_path), "ACME");
    });

    auto dom = table.get();
    ASSERT_TRUE(dom) << dom.error();
    // The script holds the number in pieces, so this exact text cannot come from the HTML as
    // served.
    EXPECT_NE(dom->raw_body.find("<span>Kurs: 1234,56 EUR</span>"), std::string::npos)
        << dom->raw_body;
    EXPECT_EQ(dom->body_length, dom->raw_body.size());
    // Table mode hands back the page and leaves the price unset, although the regex would match
    // here too.
    EXPECT_FALSE(dom->price);

    auto priced = json_path.get();
    ASSERT_TRUE(priced) << priced.error();
    EXPECT_EQ(priced->price, 1234.56);
    EXPECT_EQ(priced->selector_result, "Kurs: 1234,56 EUR");
    EXPECT_EQ(priced->raw, "1234,56");
    EXPECT_FALSE(priced->selector_error);
}

TEST(JsSidecarRender, QuoteUpdateStoresTheRenderedPrice) {
    test::TempDir home;
    lib::cmdtest::ScopedUserFolders folders(home.path());
    test::FakeHttpServer http(&quote_page);
    lib::install_operations();

    const auto server = render_server(http, models::QuoteSelectorMode::json_path);
    models::InvestmentItem item;
    item.symbol = "ACME";
    item.name = "Acme";
    item.category = "stock";
    // An item refers to its server by name, so this must equal the name in the server record sent
    // with the request.
    item.server_id = server.name;
    auto saved =
        lib::cmdtest::call("save_item", {{"item", json::parse(models::write_record(item))}});
    ASSERT_TRUE(saved) << saved.error();
    // The id comes from the saved record; the fetch below sends it and the last loop finds the
    // stored row by it.
    item.id = (*saved)["id"].get<std::string>();

    auto fetched = lib::cmdtest::call(
        "fetch_quotes", {{"items", json::array({json::parse(models::write_record(item))})},
                         {"servers", json::array({json::parse(models::write_record(server))})}});
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_TRUE((*fetched)[0]["error"].is_null()) << (*fetched)[0]["error"];
    EXPECT_EQ((*fetched)[0]["price"], 1234.56);

    auto latest = lib::cmdtest::call("get_latest_prices", json::object());
    ASSERT_TRUE(latest) << latest.error();
    // Stays false when the item has no row at all, so a missing price fails just like a wrong one.
    bool stored = false;
    for (const auto& row : *latest)
        if (row["item_id"] == item.id) stored = row["price"] == 1234.56;
    EXPECT_TRUE(stored) << latest->dump();
}

}  // namespace
}  // namespace morrowdesk
