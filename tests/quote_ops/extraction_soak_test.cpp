// Many large pages through every extraction mode, for leak checkers. The normal run takes a
// few pages; MORROWDESK_SOAK_PAGES=1000 under valgrind or an ASan build is the full check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quote_ops/quote_ops.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// About 200 KB of table rows and spans; the price row sits near the end.
std::string large_page(int seed) {
    std::string page = "<html><head><script>var x = 1;</script></head><body><table>";
    for (int i = 0; page.size() < 200 * 1024; ++i)
        page += "<tr><td>Row " + std::to_string(i) + "</td><td><span>" + std::to_string(seed + i) +
                "</span>.5</td><td class=c" + std::to_string(i % 7) + ">x &amp; y</td></tr>\n";
    page += "<tr><td>Last price</td><td id=p>" + std::to_string(seed + 1) + ".25</td></tr>";
    return page + "</table></body></html>";
}

std::string large_json(int seed) {
    std::string body = R"({"rows": [)";
    for (int i = 0; body.size() < 200 * 1024; ++i)
        body += R"({"n": )" + std::to_string(i) + R"(, "s": "row text here"},)";
    return body + R"({"n": -1, "price": )" + std::to_string(seed + 1) + ".25}]}";
}

}  // namespace

TEST(ExtractionSoak, LargePagesInEveryMode) {
    int pages = 3;
    if (const char* n = std::getenv("MORROWDESK_SOAK_PAGES")) pages = std::atoi(n);

    m::QuoteServer html;
    html.selector_mode = m::QuoteSelectorMode::html;
    html.number_format = "en-US";
    html.html_rules = {{"price", "td#p", R"(([\d.]+))"}, {"open", "td.c3", std::nullopt}};
    m::QuoteServer table = html;
    table.selector_mode = m::QuoteSelectorMode::table;
    table.table_rules = {{"price", "last price", 1, std::nullopt}, {"volume", "row 5", 1, {}}};
    m::QuoteServer json = html;
    json.selector_mode = m::QuoteSelectorMode::json_path;
    json.json_path = m::QuoteJsonPath{"$.rows[?@.n == -1].price", "$..nothing", {}, {}, {}};

    for (int i = 0; i < pages; ++i) {
        const double expected = i + 1.25;
        std::string page = large_page(i);
        EXPECT_EQ(q::extract_quote_fields(page, html).price, expected);
        EXPECT_EQ(q::extract_quote_fields(std::move(page), table).price, expected);
        EXPECT_EQ(q::extract_quote_fields(large_json(i), json).price, expected);
    }
}
