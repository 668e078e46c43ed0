// The "html" and "table" selector modes: per-rule match records and the picking of the quote
// fields out of them.
#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "base/base.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/extract_internal.hpp"
#include "quote_ops/regex.hpp"

namespace morrowdesk::quote_ops {

namespace {

using models::TableRuleMatchOut;

// Fills raw, value and isPercent from a captured value text.
void convert(TableRuleMatchOut& m, std::string value_text, std::string_view number_format) {
    // value_text is parsed before the next line moves it into raw; with the two swapped, the
    // parser would read a moved-from string.
    auto scaled = native_utils::parse_scaled_number(value_text, number_format);
    m.raw = std::move(value_text);
    m.value = scaled.value;
    m.is_percent = scaled.is_percent;
}

// Record order decides, not the order of names: with records low, min and names {"min", "low"},
// the low record is returned. The pointer aims into records, so it is valid only while that vector
// stays unchanged.
const TableRuleMatchOut* first_named(const std::vector<TableRuleMatchOut>& records,
                                     std::initializer_list<std::string_view> names) {
    for (const auto& r : records)
        for (auto n : names)
            if (base::ascii_iequals(r.field, n)) return &r;
    return nullptr;
}

// A missing record and a record without a value give the same empty result, so callers can pass on
// what first_named returns without a null test.
std::optional<double> value_of(const TableRuleMatchOut* r) { return r ? r->value : std::nullopt; }

// Price is mandatory and decides out.error. The other four fields are copied without a range
// check, and their own errors are not reported in out. With no price record the function returns
// early and leaves the remaining fields as they were.
void pick_quote_fields(QuoteExtraction& out, const std::vector<TableRuleMatchOut>& records,
                       bool table_mode) {
    const TableRuleMatchOut* price = first_named(records, {"price", "close"});
    if (!price) {
        std::string text =
            table_mode ? "Table rule for price is missing" : "HTML rule for price is missing";
        out.selector_error = text;
        out.error = text;
        return;
    }
    std::string result;
    // A flag is used instead of testing result for emptiness, because the first cell text may
    // itself be empty and the next one still needs its line break.
    bool first = true;
    // Joins the texts of every record that has one, not just the price. Table mode puts the
    // matched label in front, so a row "Last" with the cell 12.5 gives "Last: 12.5".
    for (const auto& r : records) {
        if (!r.cell_text) continue;
        if (!first) result += '\n';
        first = false;
        if (table_mode) result += r.matched_label.value_or("") + ": ";
        result += *r.cell_text;
    }
    out.selector_result = std::move(result);
    // selector_error is set here only when the price record carries an error. A price that was
    // found but is not a usable number sets only out.error below.
    if (price->error) out.selector_error = price->error;
    out.raw = price->raw;
    // The record's own error wins over the two generic messages. The isfinite test is needed
    // beside the comparison, because NaN <= 0 is false and NaN would otherwise pass as a price.
    if (price->error)
        out.error = price->error;
    else if (!price->value)
        out.error = "Number parse failed";
    else if (!std::isfinite(*price->value) || *price->value <= 0)
        out.error = "Extracted quote price must be greater than 0";
    else
        out.price = price->value;
    out.open = value_of(first_named(records, {"open"}));
    // Either name is accepted. If both records exist the earlier one is used, even when it holds
    // no value.
    out.low = value_of(first_named(records, {"min", "low"}));
    out.high = value_of(first_named(records, {"max", "high"}));
    out.volume = value_of(first_named(records, {"volume"}));
}

}  // namespace

// Returns a value or an error, never both. A missing or blank pattern passes the text through
// untrimmed, while a regex result is trimmed. The group named after field is preferred, then group
// 1, then the whole match.
detail::Capture detail::capture_value(std::string_view text,
                                      const std::optional<std::string>& pattern,
                                      std::string_view field) {
    std::string_view trimmed =
        pattern ? base::trim_unicode_whitespace(*pattern) : std::string_view{};
    if (trimmed.empty()) return Capture{std::string(text), std::nullopt};
    // The (?s) prefix lets a dot match line breaks too, so one pattern can span several lines of
    // the text.
    auto re = Regex::compile("(?s)" + std::string(trimmed));
    if (!re) return Capture{std::nullopt, "Invalid regex"};
    auto groups = re->search(text);
    if (!groups) return Capture{std::nullopt, "Regex no match"};
    std::optional<std::string_view> chosen;
    // The group number comes from the pattern and groups from the match, so the bound is checked
    // before indexing.
    if (auto named = re->group_number(field); named && *named < groups->size())
        chosen = (*groups)[*named];
    // Each fallback runs only while chosen is empty. For the text "Last 42 USD", the pattern "Last
    // (\d+)" yields 42 through group 1, and "\d+" yields 42 through the whole match.
    if (!chosen && groups->size() > 1) chosen = (*groups)[1];
    if (!chosen) chosen = (*groups)[0];
    // The result can be an empty string, which is not an error here. The HTML caller tests for it,
    // and the table caller hands it on to convert.
    return Capture{std::string(base::trim_unicode_whitespace(chosen.value_or(""))), std::nullopt};
}

// Gives one record per rule, in rule order, failed rules included, so a bad rule does not stop
// those after it. If the document itself failed, every record carries that same failure.
std::vector<TableRuleMatchOut> extract_html_rules(std::string_view body,
                                                  const std::vector<models::HtmlFieldRule>& rules,
                                                  std::string_view number_format,
                                                  const Cancelled& cancelled) {
    std::vector<TableRuleMatchOut> out;
    // Without rules the body is not parsed at all.
    if (rules.empty()) return out;
    detail::HtmlDocument doc(body, cancelled);
    for (const auto& rule : rules) {
        TableRuleMatchOut m;
        m.field = rule.field;
        m.row_label = rule.selector;
        if (doc.failure()) {
            m.error = doc.failure();
        } else if (base::trim_unicode_whitespace(rule.selector).empty()) {
            m.error = "CSS selector is required";
        } else if (auto found = doc.select(rule.selector); !found) {
            m.error = "Invalid CSS selector";
        } else if (found->empty()) {
            m.error = "Selector not found";
        } else {
            // Only the first selected node counts, even if the selector matches several. Its text
            // is stored before the regex runs, so the record still shows what was found when the
            // capture fails.
            m.cell_text = detail::normalize_cell_text(found->front());
            auto cap = detail::capture_value(*m.cell_text, rule.regex, rule.field);
            // cap.value is dereferenced in the later branches without a test, which holds because
            // a capture without an error always has a value.
            if (cap.error)
                m.error = std::move(cap.error);
            else if (base::trim_unicode_whitespace(*cap.value).empty())
                m.error = "Selected value is empty";
            else
                convert(m, std::move(*cap.value), number_format);
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Stops at the first problem but keeps what was filled in so far: a column out of range leaves
// matched_label set and cell_text empty.
TableRuleMatchOut apply_table_rule(const std::vector<TableRow>& rows,
                                   const models::TableRowRule& rule,
                                   std::string_view number_format) {
    TableRuleMatchOut m;
    m.field = rule.field;
    m.row_label = rule.row_label;
    std::string label = base::to_lower_unicode(base::trim_unicode_whitespace(rule.row_label));
    // An empty label must be refused here, since searching for an empty string succeeds in any
    // text and the rule would take the first row that has cells.
    if (label.empty()) {
        m.error = "Row label is empty";
        return m;
    }
    const TableRow* row = nullptr;
    for (const auto& r : rows) {
        // The label only has to occur somewhere in the first cell, ignoring case: "open" matches
        // "Open price" and also "Reopened". The first such row wins, so row order matters. Rows
        // without cells are skipped before front() is called.
        if (!r.empty() && base::to_lower_unicode(r.front()).find(label) != std::string::npos) {
            row = &r;
            break;
        }
    }
    if (!row) {
        m.error = "Row not found";
        return m;
    }
    m.matched_label = row->front();
    // The index counts from zero and includes the label cell: in a row of 3 cells, 0 is the label,
    // 2 is the last cell and 3 is an error.
    if (rule.column_index >= row->size()) {
        m.error = fmt::format("Column out of range (index {}, row has {} cells)", rule.column_index,
                              row->size());
        return m;
    }
    m.cell_text = (*row)[rule.column_index];
    auto cap = detail::capture_value(*m.cell_text, rule.regex, rule.field);
    if (cap.error) {
        m.error = std::move(cap.error);
        return m;
    }
    convert(m, std::move(*cap.value), number_format);
    return m;
}

// Problems with the container selector or the document fail the whole call, while a problem with a
// single rule is stored in that rule's record. Rows are read once and shared by all rules.
std::expected<std::vector<TableRuleMatchOut>, std::string> extract_table_rules(
    std::string_view body, const std::optional<std::string>& selector,
    const std::vector<models::TableRowRule>& rules, std::string_view number_format,
    const Cancelled& cancelled) {
    std::string_view trimmed =
        selector ? base::trim_unicode_whitespace(*selector) : std::string_view{};
    // A missing or blank selector means every table element on the page.
    std::string container = trimmed.empty() ? std::string("table") : std::string(trimmed);
    // Testing the selector first reports a bad one without parsing the body, and gives this error
    // priority over a document failure.
    if (!detail::selector_parses(container))
        return std::unexpected(std::string("Invalid CSS selector"));
    detail::HtmlDocument doc(body, cancelled);
    if (doc.failure()) return std::unexpected(*doc.failure());
    auto containers = doc.select(container);
    if (!containers) return std::unexpected(std::string("Invalid CSS selector"));
    if (containers->empty()) return std::unexpected(std::string("Selector not found"));
    std::vector<detail::HtmlNode> row_nodes;
    for (auto* c : *containers) detail::collect_rows(c, row_nodes);
    // A container nested in another matched one (tables in tables) lists rows already seen; the
    // first match wins, so reading each row once gives the same result without the cost of
    // reading deeply nested pages once per enclosing table.
    std::unordered_set<detail::HtmlNode> seen;
    std::vector<TableRow> rows;
    rows.reserve(row_nodes.size());
    // insert returns false in second for a node already in the set, so repeats drop out while the
    // order of row_nodes, on which the first match depends, is kept.
    for (auto* r : row_nodes)
        if (seen.insert(r).second) rows.push_back(detail::row_cells(r));
    std::vector<TableRuleMatchOut> out;
    out.reserve(rules.size());
    for (const auto& rule : rules) out.push_back(apply_table_rule(rows, rule, number_format));
    return out;
}

detail::ExtractionWithMatches detail::extract_quote_fields_with_matches(
    std::string body, const models::QuoteServer& server, const Cancelled& cancelled) {
    ExtractionWithMatches result;
    QuoteExtraction& out = result.fields;
    // The size has to be read before the next line moves body away; from then on the text is
    // reached through out.raw_body.
    out.body_length = body.size();
    out.raw_body = std::move(body);
    switch (server.selector_mode) {
        case models::QuoteSelectorMode::json_path:
            detail::extract_json_path_quote(out, server);
            break;
        case models::QuoteSelectorMode::table: {
            auto records = extract_table_rules(out.raw_body, server.html_selector,
                                               server.table_rules, server.number_format, cancelled);
            // Set before the result is tested, so it is true even when the container failed and
            // matches was not filled.
            result.rules_applied = true;
            if (!records) {
                out.selector_error = records.error();
                out.error = records.error();
            } else {
                // The records are read here before the next line moves them into the result; the
                // other order would search an emptied vector.
                pick_quote_fields(out, *records, true);
                result.matches = std::move(*records);
            }
            break;
        }
        case models::QuoteSelectorMode::html: {
            auto records = extract_html_rules(out.raw_body, server.html_rules, server.number_format,
                                              cancelled);
            // No outer error has to be handled, since extract_html_rules puts failures into the
            // records and the price record brings them into out.
            pick_quote_fields(out, records, false);
            result.rules_applied = true;
            result.matches = std::move(records);
            break;
        }
    }
    return result;
}

QuoteExtraction extract_quote_fields(std::string body, const models::QuoteServer& server,
                                     const Cancelled& cancelled) {
    return detail::extract_quote_fields_with_matches(std::move(body), server, cancelled).fields;
}

// Runs the rules again over result.raw_body, which must be filled before the call. In table mode a
// failure clears earlier matches, while the JSONPath mode leaves table_matches untouched. No
// cancel check is passed on.
void attach_table_matches(models::TestServerResultOut& result, const models::QuoteServer& server) {
    switch (server.selector_mode) {
        case models::QuoteSelectorMode::table: {
            auto records = extract_table_rules(result.raw_body, server.html_selector,
                                               server.table_rules, server.number_format);
            if (records)
                result.table_matches = std::move(*records);
            else
                result.table_matches.reset();
            break;
        }
        case models::QuoteSelectorMode::html:
            result.table_matches =
                extract_html_rules(result.raw_body, server.html_rules, server.number_format);
            break;
        case models::QuoteSelectorMode::json_path:
            break;
    }
}

}  // namespace morrowdesk::quote_ops
