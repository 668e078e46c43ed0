// HTML extraction: a CSS selector with a regular expression, and the table rules, over any page.
// Input: line 1 selector, line 2 pattern, line 3 row label, line 4 number format, then the page.

#include "fuzz_input.hpp"
#include "models/models.hpp"
#include "quote_ops/quote_ops.hpp"

namespace models = morrowdesk::models;
namespace quote_ops = morrowdesk::quote_ops;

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
    (void)quote_ops::extract_quote_fields(in.rest, html);

    models::QuoteServer table = html;
    table.selector_mode = models::QuoteSelectorMode::table;
    table.html_selector = selector.empty() ? std::nullopt : std::optional<std::string>(selector);
    table.table_rules = {{"price", label, 1, regex}, {"high", label, 0, std::nullopt}};
    (void)quote_ops::extract_quote_fields(in.rest, table);
    (void)quote_ops::extract_table_rules(in.rest, table.html_selector, table.table_rules,
                                         number_format);
    (void)quote_ops::collapse_white_space(in.rest);
    (void)quote_ops::to_lower_unicode(label);
    return 0;
}
