// Reading statistics out of small pages in each selector mode, and the import summary.

#include <gtest/gtest.h>

#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/statistics.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::statistics_ops {
namespace {

using models::StatisticKey;
using models::TableRuleMatchOut;

// Feeds small in-memory pages to extract_statistics in the html, table and JSONPath selector modes
// and checks the records, the selector_result text and the overall error. Records follow rule
// order in the html and table modes and a fixed key order in JSONPath mode, so the checks can
// address them by index. A rule that fails leaves its error in its own record, and the overall
// error appears once no record succeeds or the input cannot be used at all. The last test passes
// hand-made records to summarize_statistics_import, which sorts them into parsed, errors and
// missing.
constexpr std::string_view PAGE = R"(<html><body>
<span id="cap">1.2B</span><span id="beta">1,25</span><span id="yield">2.5 %</span>
<span id="exdiv">2024-11-08</span>
<table id="stats">
  <tr><td>Market Cap</td><td>3.5T</td></tr>
  <tr><td>Dividend Yield</td><td>0.45%</td></tr>
  <tr><td>Ex-Dividend Date</td><td>Nov 8, 2024</td></tr>
  <tr><td>Beta (5Y)</td><td>n/a</td></tr>
</table></body></html>)";

models::StatisticsServer html_server(std::vector<models::HtmlFieldRule> rules) {
    models::StatisticsServer s;
    s.name = "html";
    s.selector_mode = models::QuoteSelectorMode::html;
    s.number_format = "en-US";
    s.html_rules = std::move(rules);
    return s;
}

TEST(ExtractStatistics, HtmlRulesReadNumbersPercentsAndDates) {
    // The padded, capitalised " ExDividendDate " must still be recognised as a key. peRatio points
    // at an element that exists, so its failure can come from the key alone.
    auto server = html_server({{"marketCap", "#cap", {}},
                               {"beta", "#beta", {}},
                               {"dividendYield", "#yield", {}},
                               {" ExDividendDate ", "#exdiv", {}},
                               {"peRatio", "#cap", {}},
                               {"forwardPE", "#nothing", {}}});
    auto out = extract_statistics(PAGE, server);
    // Failed rules keep their place as records, so six rules give six matches. The assertion stops
    // the test before the indexing below could run past the end.
    ASSERT_EQ(out.matches.size(), 6u);
    EXPECT_EQ(out.matches[0].value, 1.2e9);
    EXPECT_FALSE(out.matches[0].error);
    // "en-US" reads the comma as a thousands separator.
    EXPECT_EQ(out.matches[1].value, 125);
    EXPECT_EQ(out.matches[2].value, 2.5);
    EXPECT_TRUE(out.matches[2].is_percent);
    // The date keeps its text only.
    EXPECT_EQ(out.matches[3].raw, "2024-11-08");
    EXPECT_FALSE(out.matches[3].value);
    EXPECT_FALSE(out.matches[3].is_percent);
    EXPECT_EQ(out.matches[4].error, "Unknown statistic key");
    EXPECT_EQ(out.matches[5].error, "Selector not found");
    EXPECT_FALSE(out.error);
    // One line for each selector that found something. The unknown key still adds its text, hence
    // the second 1.2B, while #nothing adds no line.
    EXPECT_EQ(out.selector_result, "1.2B\n1,25\n2.5 %\n2024-11-08\n1.2B");

    // Same page, other format: the comma is now the decimal sign, so "1,25" reads as 1.25 and not
    // 125.
    server.number_format = "de-DE";
    EXPECT_EQ(extract_statistics(PAGE, server).matches[1].value, 1.25);
}

TEST(ExtractStatistics, HtmlModeFailures) {
    struct Case {
        std::string name;
        models::StatisticsServer server;
        std::optional<std::string> error;
        std::size_t records;
    };
    // With its one rule disabled, this server must fail just like one that has no rules.
    auto disabled = html_server({{"beta", "#beta", {}}});
    disabled.disabled_keys = {StatisticKey::beta};
    // The beta rule would succeed but is dropped, which leaves the failing #missing rule as the
    // single record and so an overall error.
    auto partly_disabled = html_server({{"beta", "#beta", {}}, {"marketCap", "#missing", {}}});
    partly_disabled.disabled_keys = {StatisticKey::beta};
    const std::vector<Case> cases = {
        {"no rules", html_server({}), "HTML field rules are required", 0},
        {"every rule disabled", disabled, "HTML field rules are required", 0},
        {"all records failed", partly_disabled, "No statistics extracted", 1},
        {"unknown key only", html_server({{"peRatio", "#cap", {}}}), "No statistics extracted", 1},
    };
    for (const auto& c : cases) {
        auto out = extract_statistics(PAGE, c.server);
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_EQ(out.matches.size(), c.records) << c.name;
    }
}

TEST(ExtractStatistics, TableRules) {
    models::StatisticsServer s;
    s.selector_mode = models::QuoteSelectorMode::table;
    s.number_format = "en-US";
    s.html_selector = "#stats";
    // The 1 lands on the second cell of a row. Labels match without regard to case and on part of
    // the text: "market cap" finds "Market Cap", and "Beta" finds "Beta (5Y)".
    s.table_rules = {
        {"marketCap", "market cap", 1, {}},       {"dividendYield", "Dividend Yield", 1, {}},
        {"exDividendDate", "Ex-Dividend", 1, {}}, {"peRatio", "Beta", 1, {}},
        {"trailingPE", "Trailing P/E", 1, {}},    {"beta", "Beta", 1, {}}};
    // Disabling goes by key and not by label, so the peRatio rule that reads the same Beta row
    // stays active.
    s.disabled_keys = {StatisticKey::beta};
    auto out = extract_statistics(PAGE, s);
    ASSERT_EQ(out.matches.size(), 5u);  // the disabled beta rule is dropped
    EXPECT_EQ(out.matches[0].value, 3.5e12);
    EXPECT_EQ(out.matches[1].value, 0.45);
    EXPECT_TRUE(out.matches[1].is_percent);
    EXPECT_EQ(out.matches[2].raw, "Nov 8, 2024");
    EXPECT_FALSE(out.matches[2].value);
    // Table mode names the key in this message, while html mode gives the bare text.
    EXPECT_EQ(out.matches[3].error, "Unknown statistic key: peRatio");
    EXPECT_EQ(out.matches[4].error, "Row not found");
    EXPECT_FALSE(out.error);
    // Lists the page's full label and cell for each row found, even for the unknown key. The
    // absent Trailing P/E row adds nothing.
    EXPECT_EQ(out.selector_result,
              "Market Cap: 3.5T\nDividend Yield: 0.45%\nEx-Dividend Date: Nov 8, 2024\n"
              "Beta (5Y): n/a");

    // A missing table fails the whole extraction and leaves no records, whereas a missing row
    // fails just its own rule.
    s.html_selector = "#absent";
    auto failed = extract_statistics(PAGE, s);
    EXPECT_EQ(failed.error, "Selector not found");
    EXPECT_TRUE(failed.matches.empty());
    EXPECT_FALSE(failed.selector_result);
}

models::StatisticsServer json_server(models::StatisticsJsonPath paths) {
    models::StatisticsServer s;
    s.selector_mode = models::QuoteSelectorMode::json_path;
    s.number_format = "en-US";
    s.json_path = std::move(paths);
    return s;
}

TEST(ExtractStatistics, JsonPathRecordsInKeyOrder) {
    constexpr std::string_view body =
        R"({"cap": "1.2B", "pe": 25.5, "fpe": null, "yield": "3.1%", "ex": 20241108,
            "list": [1, 2], "flag": true, "beta": "1,234.5"})";
    models::StatisticsJsonPath paths;
    paths.expense_ratio = "$.nothing";
    // The padding is trimmed before use, and row_label below shows the trimmed path.
    paths.market_cap = " $.cap ";
    paths.trailing_pe = "$.pe";
    paths.forward_pe = "$.fpe";
    paths.price_to_sales = "$.list[*]";
    paths.price_to_book = "$.flag";
    // A blank path counts as not configured, so beta gets no record, not even a failed one.
    paths.beta = "   ";
    paths.dividend_yield = "$.yield";
    paths.ex_dividend_date = "$.ex";
    auto server = json_server(paths);
    // The path for trailing_pe would resolve to 25.5, so its absence below comes from this
    // setting.
    server.disabled_keys = {StatisticKey::trailing_pe};
    auto out = extract_statistics(body, server);
    EXPECT_EQ(out.selector_result, "JSONPath evaluated");
    EXPECT_FALSE(out.error);
    std::vector<std::string> fields;
    for (const auto& m : out.matches) fields.push_back(m.field);
    // Nine paths are set; the blank beta and the disabled trailingPE drop out, which leaves seven.
    // expenseRatio was assigned first yet comes last, because the key order decides.
    EXPECT_EQ(fields,
              (std::vector<std::string>{"marketCap", "forwardPE", "priceToSales", "priceToBook",
                                        "dividendYield", "exDividendDate", "expenseRatio"}));
    const auto& cap = out.matches[0];
    EXPECT_EQ(cap.row_label, "$.cap");
    EXPECT_EQ(cap.raw, "1.2B");
    EXPECT_EQ(cap.value, 1.2e9);
    // A JSON null resolves to one value, so it is no error, but the record has neither text nor
    // number.
    const TableRuleMatchOut null_record{"forwardPE", "$.fpe", {}, {}, {}, {}, false, {}};
    EXPECT_EQ(out.matches[1].raw, null_record.raw);
    EXPECT_FALSE(out.matches[1].value || out.matches[1].error);
    EXPECT_EQ(out.matches[2].error, "JSONPath must resolve to exactly one value (found 2)");
    // The boolean does resolve to exactly one value, but it is refused like an array or object
    // would be.
    EXPECT_EQ(out.matches[3].error, "JSONPath must resolve to a scalar value");
    // A percent stays as shown, flagged.
    EXPECT_EQ(out.matches[4].value, 3.1);
    EXPECT_TRUE(out.matches[4].is_percent);
    // The page holds a JSON number here, yet a date key keeps it as text and sets no value.
    EXPECT_EQ(out.matches[5].raw, "20241108");
    EXPECT_FALSE(out.matches[5].value);
    // An absent member counts as zero values and is an error, unlike the member that is present
    // but null.
    EXPECT_EQ(out.matches[6].error, "JSONPath must resolve to exactly one value (found 0)");

    // A null counts as a record without error: no overall failure.
    models::StatisticsJsonPath only_null;
    only_null.forward_pe = "$.fpe";
    only_null.expense_ratio = "$.nothing";
    EXPECT_FALSE(extract_statistics(body, json_server(only_null)).error);
}

TEST(ExtractStatistics, JsonPathFailures) {
    models::StatisticsJsonPath bad_path;
    bad_path.beta = "$[";
    auto no_config = json_server({});
    // json_server stores a path set even when it is empty, so the configuration has to be removed
    // afterwards.
    no_config.json_path.reset();
    struct Case {
        std::string body;
        models::StatisticsServer server;
        std::string error;
        std::size_t records;
    };
    // The cases pin the order of the checks: configuration first, then the body, then the paths.
    // With "<html>" the broken path is not reported, because parsing the body has already failed;
    // with "{}" it fails its own record and, being the only one, the whole extraction.
    const std::vector<Case> cases = {
        {"{}", no_config, "JSONPath configuration is missing", 0},
        {"<html>", json_server(bad_path), "Invalid JSON: ", 0},
        {"{}", json_server(bad_path), "No statistics extracted", 1},
    };
    for (const auto& c : cases) {
        auto out = extract_statistics(c.body, c.server);
        ASSERT_TRUE(out.error) << c.body;
        // Compared by prefix, since the parser's own message may follow "Invalid JSON: ".
        EXPECT_TRUE(out.error->starts_with(c.error)) << *out.error;
        EXPECT_EQ(out.matches.size(), c.records) << c.body;
    }
    auto invalid = extract_statistics("{}", json_server(bad_path));
    EXPECT_TRUE(invalid.matches[0].error->starts_with("Invalid JSONPath: "));
    EXPECT_FALSE(extract_statistics("<html>", json_server(bad_path)).selector_result);
}

TEST(SummarizeStatisticsImport, ParsedMissingAndErrors) {
    models::StatisticsServer server;
    server.disabled_keys = {StatisticKey::expense_ratio};
    // One record for each outcome: number with text, text without a number, blank text, an error,
    // and a second beta spelled "Beta".
    std::vector<TableRuleMatchOut> matches = {
        {"marketCap", "", {}, {}, " 1.2B ", 1.2e9, false, {}},
        {"beta", "", {}, {}, "0.5", 0.5, false, {}},
        {"exDividendDate", "", {}, {}, " 2024-11-08 ", {}, false, {}},
        {"forwardPE", "", {}, {}, "   ", {}, false, {}},
        {"trailingPE", "", {}, {}, {}, {}, false, "Row not found"},
        {"Beta", "", {}, {}, "2", 2, false, {}},
    };
    auto s = summarize_statistics_import(server, matches);
    // Text is trimmed and the number follows in brackets; a record without a number shows its text
    // alone. The field name is printed as the record spells it, so "Beta" stays capitalised.
    EXPECT_EQ(s.parsed, (std::vector<std::string>{"marketCap=1.2B (1200000000)", "beta=0.5 (0.5)",
                                                  "exDividendDate=2024-11-08", "Beta=2 (2)"}));
    EXPECT_EQ(s.errors, (std::vector<std::string>{"trailingPE: Row not found"}));
    // Keys with no parsed record, in key order. trailingPE is listed both here and under errors,
    // the blank forwardPE only here, and the disabled expenseRatio in neither.
    EXPECT_EQ(s.missing, (std::vector<std::string>{"trailingPE", "forwardPE", "priceToSales",
                                                   "priceToBook", "dividendYield"}));
}

}  // namespace
}  // namespace morrowdesk::statistics_ops
