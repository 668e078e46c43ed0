// HTML extraction: a CSS selector with a regular expression, and the table rules, over any page.
// Input: line 1 selector, line 2 pattern, line 3 row label, line 4 number format, then the page.

#include <cmath>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "models/models.hpp"
#include "quote_ops/quote_ops.hpp"

namespace models = morrowdesk::models;
namespace quote_ops = morrowdesk::quote_ops;

namespace {

bool same_number(std::optional<double> a, std::optional<double> b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

bool same_records(const std::vector<models::TableRuleMatchOut>& a,
                  const std::vector<models::TableRuleMatchOut>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.field != y.field || x.row_label != y.row_label ||
            x.matched_label != y.matched_label || x.cell_text != y.cell_text || x.raw != y.raw ||
            !same_number(x.value, y.value) || x.is_percent != y.is_percent || x.error != y.error)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = morrowdesk::fuzz::split_lines(data, size, 4);
    const std::string& selector = in.lines[0];
    const std::string& pattern = in.lines[1];
    const std::string& label = in.lines[2];
    const std::string& number_format = in.lines[3];
    std::optional<std::string> regex;
    if (!pattern.empty()) regex = pattern;

    models::QuoteServer html;
    html.selector_mode = models::QuoteSelectorMode::html;
    html.number_format = number_format;
    html.html_rules = {{"price", selector, regex}, {"volume", selector, std::nullopt}};
    html.regex = pattern;
    // The first parse of this page runs on the parser objects the previous input left behind.
    const auto html_records =
        quote_ops::extract_html_rules(in.rest, html.html_rules, number_format);
    (void)quote_ops::extract_quote_fields(in.rest, html);

    models::QuoteServer table = html;
    table.selector_mode = models::QuoteSelectorMode::table;
    table.html_selector = selector.empty() ? std::nullopt : std::optional<std::string>(selector);
    table.table_rules = {{"price", label, 1, regex}, {"high", label, 0, std::nullopt}};
    const auto table_records = quote_ops::extract_table_rules(in.rest, table.html_selector,
                                                              table.table_rules, number_format);
    (void)quote_ops::extract_quote_fields(in.rest, table);

    // Read again after other documents and selectors went through the same parser objects: a
    // parser that keeps anything from one document to the next shows here.
    if (!same_records(html_records,
                      quote_ops::extract_html_rules(in.rest, html.html_rules, number_format)))
        std::abort();
    const auto again = quote_ops::extract_table_rules(in.rest, table.html_selector,
                                                      table.table_rules, number_format);
    if (table_records.has_value() != again.has_value() ||
        (again ? !same_records(*table_records, *again) : table_records.error() != again.error()))
        std::abort();

    (void)quote_ops::collapse_white_space(in.rest);
    (void)quote_ops::to_lower_unicode(label);
    return 0;
}
