// HTML extraction: a CSS selector with a regular expression, and the table rules, over any page.
// Input: line 1 selector, line 2 pattern, line 3 row label, line 4 number format, then the page.

#include <cmath>
#include <cstdlib>

#include "base/base.hpp"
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

bool same_quote(const quote_ops::QuoteExtraction& a, const quote_ops::QuoteExtraction& b) {
    return a.selector_result == b.selector_result && a.selector_error == b.selector_error &&
           a.raw == b.raw && same_number(a.price, b.price) && same_number(a.open, b.open) &&
           same_number(a.low, b.low) && same_number(a.high, b.high) &&
           same_number(a.volume, b.volume) && a.error == b.error;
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
    const auto html_quote = quote_ops::extract_quote_fields(in.rest, html);

    models::QuoteServer table = html;
    table.selector_mode = models::QuoteSelectorMode::table;
    table.html_selector = selector.empty() ? std::nullopt : std::optional<std::string>(selector);
    table.table_rules = {{"price", label, 1, regex}, {"high", label, 0, std::nullopt}};
    const auto table_quote = quote_ops::extract_quote_fields(in.rest, table);

    // Read again after other documents and selectors went through the same parser objects: a
    // parser that keeps anything from one document to the next shows here.
    if (!same_quote(html_quote, quote_ops::extract_quote_fields(in.rest, html))) std::abort();
    if (!same_quote(table_quote, quote_ops::extract_quote_fields(in.rest, table))) std::abort();

    (void)quote_ops::collapse_white_space(in.rest);
    (void)morrowdesk::base::to_lower_unicode(label);
    return 0;
}
