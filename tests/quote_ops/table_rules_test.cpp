/*
 * Checks how rules made of a row label and a column read values out of HTML tables. Rows are taken
 * in document order, the first one whose label contains the rule's text wins, and an optional
 * pattern narrows the cell text before it is read as a number. Failures stay on two levels: a bad
 * selector or a missing container fails the whole extraction, while a missing row, column or
 * pattern match marks only that rule's record. The later tests follow these records into the quote
 * fields and into a server test result.
 */
#include <gtest/gtest.h>

#include "models/retrieval.hpp"
#include "quote_ops/quote_ops.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;

namespace {

// Two tables (the first without tbody and with a header row), a nested table inside a cell,
// and a div around the second pair.
const std::string TABLE_PAGE = R"(<html><body>
<table id="t1">
  <tr><th>Open / Eröffnung</th><th>Value</th></tr>
  <tr><td>Previous Close</td><td>99.5</td></tr>
  <tr><td>Close</td><td>100.25</td></tr>
  <tr><td>Volume 12,345</td></tr>
  <tr><td>Split</td><td><span>1</span><span>234</span></td></tr>
  <tr><td>Empty</td><td></td></tr>
  <tr><td>Change</td><td>-1.5 %</td></tr>
  <tr><td>Short</td><td>1</td></tr>
  <tr><td>Short</td><td>1</td><td>2</td></tr>
  <tr><td>Outer</td><td><table><tr><td>Inner</td><td>7</td></tr></table></td></tr>
</table>
<div id="pair">
  <table><tr><td>Alpha</td><td>1</td></tr></table>
  <table><tr><td>Beta</td><td>2</td></tr></table>
</div>
<div id="none"><p>no rows here</p></div>
</body></html>)";

// `column` counts from 0, and column 0 is the label cell itself.
m::TableRowRule table_rule(std::string field, std::string label, std::uint32_t column,
                           std::optional<std::string> regex = std::nullopt) {
    return m::TableRowRule{std::move(field), std::move(label), column, std::move(regex)};
}

// Runs a single rule. If the whole extraction fails, the test is marked as failed and an empty
// match is returned, so the caller's comparisons still run without reading a missing value.
m::TableRuleMatchOut one(const m::TableRowRule& r, std::optional<std::string> selector = {}) {
    auto records = q::extract_table_rules(TABLE_PAGE, selector, {r}, "en-US");
    EXPECT_TRUE(records.has_value()) << (records ? "" : records.error());
    return records ? records->at(0) : m::TableRuleMatchOut{};
}

}  // namespace

TEST(TableRules, RuleCases) {
    struct Case {
        const char* name;
        m::TableRowRule rule;
        std::optional<std::string> selector;
        // The next four fields show how far a rule got: without a row all are empty, without the
        // column `cell` and what follows, without a pattern match `raw` and `value`. A cell that
        // is no number leaves only `value` empty, and that is not an error.
        std::optional<std::string> matched;
        std::optional<std::string> cell;
        std::optional<std::string> raw;
        std::optional<double> value;
        std::optional<std::string> error;
        bool percent = false;
    };
    // Stands for an absent selector as well as for absent results.
    const std::optional<std::string> none;
    // "close" finds "Previous Close" (99.5) because that row stands before "Close" (100.25).
    // "short" with column 2 fails on the first "Short" row, which has only indexes 0 and 1,
    // although the second one has that column. In the pattern `(\w+) (?<p>[\d,]+)` the group named
    // like the field wins over the first group, giving "12,345" and not "Volume". For
    // `tr:nth-child(3)` the header row counts as the first child, so "Close" is the third.
    const std::vector<Case> cases = {
        {"first row in document order wins", table_rule("price", "close", 1), none,
         "Previous Close", "99.5", "99.5", 99.5, none},
        {"header row of th cells", table_rule("x", "open", 1), none, "Open / Eröffnung", "Value",
         "Value", std::nullopt, none},
        {"full Unicode lower-casing", table_rule("x", "ÖFFNUNG", 0), none, "Open / Eröffnung",
         "Open / Eröffnung", "Open / Eröffnung", std::nullopt, none},
        {"label is trimmed, kept as written", table_rule("x", "  CLOSE ", 1), none,
         "Previous Close", "99.5", "99.5", 99.5, none},
        {"column 0 through a pattern", table_rule("volume", "volume", 0, R"(([\d,]+))"), none,
         "Volume 12,345", "Volume 12,345", "12,345", 12345.0, none},
        {"cell texts joined with a space", table_rule("x", "split", 1), none, "Split", "1 234",
         "1 234", 1234.0, none},
        {"empty cell: raw '' and no error", table_rule("price", "empty", 1), none, "Empty", "", "",
         std::nullopt, none},
        {"percent flag", table_rule("x", "change", 1), none, "Change", "-1.5 %", "-1.5 %", -1.5,
         none, true},
        {"later rows never tried", table_rule("x", "short", 2), none, "Short", none, none,
         std::nullopt, "Column out of range (index 2, row has 2 cells)"},
        {"label empty", table_rule("x", "  ", 0), none, none, none, none, std::nullopt,
         "Row label is empty"},
        {"no such row", table_rule("x", "dividend", 1), none, none, none, none, std::nullopt,
         "Row not found"},
        {"pattern does not compile", table_rule("x", "close", 1, "(?<"), none, "Previous Close",
         "99.5", none, std::nullopt, "Invalid regex"},
        {"pattern finds nothing", table_rule("x", "close", 1, "[a-z]+"), none, "Previous Close",
         "99.5", none, std::nullopt, "Regex no match"},
        {"named group as the field", table_rule("p", "volume", 0, R"((\w+) (?<p>[\d,]+))"), none,
         "Volume 12,345", "Volume 12,345", "12,345", 12345.0, none},
        {"nested rows are rows of their own", table_rule("x", "inner", 1), none, "Inner", "7", "7",
         7.0, none},
        {"a cell holds its nested table's text", table_rule("x", "outer", 1), none, "Outer",
         "Inner 7", "Inner 7", std::nullopt, none},
        {"a tr container is one row", table_rule("x", "close", 1), "#t1 tr:nth-child(3)", "Close",
         "100.25", "100.25", 100.25, none},
        {"a div around two tables", table_rule("x", "beta", 1), "#pair", "Beta", "2", "2", 2.0,
         none},
        {"containers without rows", table_rule("x", "alpha", 1), "#none", none, none, none,
         std::nullopt, "Row not found"},
    };
    for (const auto& c : cases) {
        auto r = one(c.rule, c.selector);
        EXPECT_EQ(r.field, c.rule.field) << c.name;
        // Field and label are echoed even when the rule fails, and the label keeps its surrounding
        // spaces.
        EXPECT_EQ(r.row_label, c.rule.row_label) << c.name;
        EXPECT_EQ(r.matched_label, c.matched) << c.name;
        EXPECT_EQ(r.cell_text, c.cell) << c.name;
        EXPECT_EQ(r.raw, c.raw) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.is_percent, c.percent) << c.name;
    }
}

TEST(TableRules, ContainerSelectorAndStageFailures) {
    // "alpha" occurs only in the tables inside the div and "close" only in the first table, so
    // getting both values shows that all tables were searched.
    const std::vector<m::TableRowRule> rules = {table_rule("a", "alpha", 1),
                                                table_rule("b", "close", 1)};
    // An absent, an empty and a blank selector all mean every table of the page.
    for (std::optional<std::string> all :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{" \t "}}) {
        auto r = q::extract_table_rules(TABLE_PAGE, all, rules, "en-US");
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].value, 1.0);
        EXPECT_EQ((*r)[1].value, 99.5);
    }
    // The order of a selector list is the document's.
    auto pair =
        q::extract_table_rules(TABLE_PAGE, "#pair table:last-child, #pair table:first-child",
                               {table_rule("x", "a", 1)}, "en-US");
    ASSERT_TRUE(pair.has_value());
    // The label "a" fits both "Alpha" and "Beta". "Alpha" comes first in the page, although the
    // selector list names the last table first.
    EXPECT_EQ((*pair)[0].matched_label, "Alpha");

    EXPECT_EQ(q::extract_table_rules(TABLE_PAGE, "table[", rules, "en-US").error(),
              "Invalid CSS selector");
    // No element matches, so the call itself fails. In RuleCases "#none" does exist but holds no
    // rows, which gives "Row not found" for the single rule.
    EXPECT_EQ(q::extract_table_rules(TABLE_PAGE, "#missing", rules, "en-US").error(),
              "Selector not found");
    // A page without tables fails even when there are no rules to apply, while a page with tables
    // and no rules gives an empty list.
    EXPECT_EQ(q::extract_table_rules("<p>no tables</p>", std::nullopt, {}, "en-US").error(),
              "Selector not found");
    auto empty = q::extract_table_rules(TABLE_PAGE, std::nullopt, {}, "en-US");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(TableRules, QuoteFromTableRules) {
    m::QuoteServer s;
    s.selector_mode = m::QuoteSelectorMode::table;
    s.number_format = "en-US";
    // The first rule finds no row, which leaves `open` empty without spoiling the quote. The field
    // name "Close" fills the price.
    s.table_rules = {table_rule("open", "nothing", 1), table_rule("Close", "close", 1),
                     table_rule("low", "change", 1),
                     table_rule("volume", "volume", 0, R"(([\d,]+))")};
    auto r = q::extract_quote_fields(TABLE_PAGE, s);
    EXPECT_EQ(r.price, 99.5);
    EXPECT_EQ(r.raw, "99.5");
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.open);
    EXPECT_EQ(r.low, -1.5);
    EXPECT_EQ(r.volume, 12345.0);
    // One line for each rule that read a cell, as label and whole cell text. The volume line
    // therefore shows the full cell and not the part its pattern captured.
    EXPECT_EQ(r.selector_result,
              "Previous Close: 99.5\nChange: -1.5 %\nVolume 12,345: Volume 12,345");

    // An empty cell is not an error of the rule, so only the number step fails and
    // `selector_error` stays empty.
    s.table_rules = {table_rule("price", "empty", 1)};
    r = q::extract_quote_fields(TABLE_PAGE, s);
    EXPECT_EQ(r.error, "Number parse failed");
    EXPECT_FALSE(r.selector_error);
    EXPECT_EQ(r.selector_result, "Empty: ");

    // The label fits a row, but no rule supplies the price, and a quote without a price rule is an
    // error.
    s.table_rules = {table_rule("open", "close", 1)};
    r = q::extract_quote_fields(TABLE_PAGE, s);
    EXPECT_EQ(r.error, "Table rule for price is missing");
    EXPECT_EQ(r.selector_error, "Table rule for price is missing");

    // The error of the price rule becomes the error of the quote. The row was found but no cell
    // was read, so the selector result has no line.
    s.table_rules = {table_rule("price", "short", 2)};
    r = q::extract_quote_fields(TABLE_PAGE, s);
    EXPECT_EQ(r.error, "Column out of range (index 2, row has 2 cells)");
    EXPECT_EQ(r.selector_error, r.error);
    EXPECT_EQ(r.selector_result, "");

    m::TestServerResultOut test;
    test.raw_body = TABLE_PAGE;
    s.table_rules = {table_rule("price", "close", 1), table_rule("open", "x-none", 1)};
    // Reads the page from `raw_body` and adds one record per rule, including the one that failed.
    q::attach_table_matches(test, s);
    ASSERT_TRUE(test.table_matches);
    ASSERT_EQ(test.table_matches->size(), 2u);
    EXPECT_EQ((*test.table_matches)[1].error, "Row not found");
}

TEST(TableRules, TablesNestedInTablesReadEachRowOnce) {
    // Every table is a container and lists the rows of the tables inside it; a page of deeply
    // nested tables must still be read row by row once, with the first match winning. (Each
    // level opens four elements: 100 levels stay below the parser's depth limit of 512.)
    std::string page;
    constexpr int depth = 100;
    for (int i = 0; i < depth; ++i)
        page += "<table><tr><td>Level " + std::to_string(i) + "</td><td>" + std::to_string(i) +
                "</td><td>";
    for (int i = 0; i < depth; ++i) page += "</td></tr></table>";
    // The row of level 99 lies inside all 100 tables. Listing rows anew for each table would visit
    // 1 + 2 + ... + 100 = 5050 rows instead of 100. "level 99" fits the innermost row alone, while
    // "level" fits every row and must stop at level 0.
    auto r = q::extract_table_rules(page, std::nullopt,
                                    {table_rule("deep", "level 99", 1, std::string("^(\\d+)")),
                                     table_rule("first", "level", 1, std::string("^(\\d+)"))},
                                    "en-US");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)[0].matched_label, "Level 99");
    EXPECT_EQ((*r)[0].value, 99.0);
    EXPECT_EQ((*r)[1].value, 0.0);
}
