// Reading the nine statistics out of a page: HTML rules, table rules or one JSONPath per key,
// and the summary an import logs.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "models/json_error.hpp"
#include "models/json_text.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/statistics.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::statistics_ops {

namespace {

using models::StatisticKey;
using models::TableRuleMatchOut;

// Rules of keys the server disables are dropped; rules naming no key stay (and are flagged).
template <class Rule>
std::vector<Rule> enabled_rules(const std::vector<Rule>& rules,
                                const models::StatisticsServer& server) {
    // Keeps the configured order. The test for an empty key comes first, so *key is read only when
    // the field parsed.
    std::vector<Rule> kept;
    for (const Rule& rule : rules) {
        auto key = models::parse_statistic_key(rule.field);
        if (!key || models::is_key_enabled(server, *key)) kept.push_back(rule);
    }
    return kept;
}

// The separator goes between parts only: {"a", "b"} with "\n" gives "a\nb", one part stands alone,
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Fills matches, and selector_result with the cell texts, one after another. Rules with an unknown
// key still contribute their cell, so the user can see what they selected.
void extract_html(StatisticsExtraction& out, std::string_view body,
                  const models::StatisticsServer& server) {
    out.matches = quote_ops::extract_html_rules(body, enabled_rules(server.html_rules, server),
                                                server.number_format);
    // Tests the matches, not the configured rules, so rules that were all dropped for disabled
    // keys can end here too.
    if (out.matches.empty()) out.error = "HTML field rules are required";
    std::vector<std::string> cells;
    for (TableRuleMatchOut& m : out.matches) {
        // Replaces an error the rule already carries, whereas the table variant below keeps the
        // earlier one.
        if (!models::parse_statistic_key(m.field)) m.error = "Unknown statistic key";
        // Matches without a cell are skipped, so the lines of selector_result need not line up
        // with matches.
        if (m.cell_text) cells.push_back(*m.cell_text);
    }
    out.selector_result = join(cells, "\n");
}

// Unlike the HTML variant, the extraction can fail as a whole. Then matches stays empty and
// extract_statistics returns the error as it is.
void extract_table(StatisticsExtraction& out, std::string_view body,
                   const models::StatisticsServer& server) {
    auto matches = quote_ops::extract_table_rules(body, server.html_selector,
                                                  enabled_rules(server.table_rules, server),
                                                  server.number_format);
    if (!matches) {
        out.error = std::move(matches.error());
        return;
    }
    out.matches = std::move(*matches);
    std::vector<std::string> cells;
    for (TableRuleMatchOut& m : out.matches) {
        // An error from the extraction itself is more specific, so it is not overwritten.
        if (!m.error && !models::parse_statistic_key(m.field))
            m.error = "Unknown statistic key: " + m.field;
        // A match without a label still shows its cell, as ": " followed by the text.
        if (m.cell_text) cells.push_back(m.matched_label.value_or("") + ": " + *m.cell_text);
    }
    out.selector_result = join(cells, "\n");
}

// One key's record: the single node the path selects, read as a number or a scaled text.
TableRuleMatchOut evaluate_key(const nlohmann::ordered_json& document, StatisticKey key,
                               const std::string& path, std::string_view number_format) {
    // field and row_label are set before anything can fail, so each record, even a failed one,
    // names its key and shows the path that was tried.
    TableRuleMatchOut m;
    m.field = std::string(models::statistic_key_text(key));
    m.row_label = path;
    auto nodes = quote_ops::evaluate_json_path(path, document);
    if (!nodes) {
        m.error = "Invalid JSONPath: " + nodes.error();
        return m;
    }
    // No node and several nodes are both errors: a path matching three nodes reports "found 3".
    // The check also guarantees that front() below exists.
    if (nodes->size() != 1) {
        m.error =
            fmt::format("JSONPath must resolve to exactly one value (found {})", nodes->size());
        return m;
    }
    const auto& node = *nodes->front();
    // A null is not an error: the record has neither raw nor value, and the import summary counts
    // the key as missing unless another match supplies it.
    if (node.is_null()) return m;
    if (node.is_number()) {
        // raw is the number written out again as JSON, not the page's spelling: 1.50 becomes
        // "1.5".
        m.raw = node.dump();
        double v = node.get<double>();
        if (std::isfinite(v)) m.value = v;
    } else if (node.is_string()) {
        const auto& text = node.get_ref<const std::string&>();
        // raw is kept even when no number can be read from the text; the summary then reports the
        // key with its text alone.
        m.raw = text;
        auto scaled = native_utils::parse_scaled_number(text, number_format);
        m.value = scaled.value;
        m.is_percent = scaled.is_percent;
    } else {
        // Reached by booleans, arrays and objects.
        m.error = "JSONPath must resolve to a scalar value";
    }
    return m;
}

// A missing configuration or an unparsable body ends with an error and no matches. After that,
// failures belong to single keys, so one bad path does not stop the others.
void extract_json(StatisticsExtraction& out, std::string_view body,
                  const models::StatisticsServer& server) {
    if (!server.json_path) {
        out.error = "JSONPath configuration is missing";
        return;
    }
    auto document = models::parse_json_text(body);
    if (!document) {
        out.error = "Invalid JSON: " + document.error().display();
        return;
    }
    // JSON mode lists no cells here; this fixed text stands even when every key then fails.
    out.selector_result = "JSONPath evaluated";
    for (StatisticKey key : models::all_statistic_keys()) {
        if (!models::is_key_enabled(server, key)) continue;
        auto path = models::path_for(*server.json_path, key);
        // A key without a path gets no record at all, so it does not count as a failure.
        if (!path || path->empty()) continue;
        out.matches.push_back(evaluate_key(*document, key, *path, server.number_format));
    }
}

}  // namespace

// Runs the one extractor that fits the selector mode, then applies the rules common to all modes:
// dates carry no number, and a page on which every match failed is an error.
StatisticsExtraction extract_statistics(std::string_view body,
                                        const models::StatisticsServer& server) {
    StatisticsExtraction out;
    switch (server.selector_mode) {
        case models::QuoteSelectorMode::html:
            extract_html(out, body, server);
            break;
        case models::QuoteSelectorMode::table:
            extract_table(out, body, server);
            break;
        case models::QuoteSelectorMode::json_path:
            extract_json(out, body, server);
            break;
    }
    // all_of is true for an empty list, so without this return an empty result would be reported
    // as "No statistics extracted". In JSON mode with no path configured, the result has neither
    // matches nor an error.
    if (out.matches.empty()) return out;
    // A date stays the text the page shows; a number read from it means nothing.
    for (TableRuleMatchOut& m : out.matches) {
        // An unknown field parses to an empty optional, which never equals the key. raw is left
        // alone, so the date's text survives.
        if (models::parse_statistic_key(m.field) == StatisticKey::ex_dividend_date) {
            m.value.reset();
            m.is_percent = false;
        }
    }
    // One match without an error is enough to keep this unset, even if it holds only a null.
    if (!out.error &&
        std::ranges::all_of(out.matches, [](const auto& m) { return m.error.has_value(); }))
        out.error = "No statistics extracted";
    return out;
}

// Sorts each match into errors or parsed, or into neither when it has no error, value or text.
// Enabled keys that no match parsed are then listed as missing.
StatisticsImportSummary summarize_statistics_import(
    const models::StatisticsServer& server, const std::vector<models::TableRuleMatchOut>& matches) {
    StatisticsImportSummary summary;
    // Views into the fields of matches, which the caller keeps alive for the whole call.
    std::vector<std::string_view> parsed_fields;
    for (const TableRuleMatchOut& m : matches) {
        const std::string raw =
            m.raw ? std::string(models::trim_unicode_whitespace(*m.raw)) : std::string();
        // Tested first, so a match with both a value and an error counts as an error. Its key then
        // also appears under missing, unless another match parsed it.
        if (m.error) {
            summary.errors.push_back(m.field + ": " + *m.error);
        } else if (m.value) {
            summary.parsed.push_back(
                fmt::format("{}={} ({})", m.field, raw, quote_ops::format_plain_decimal(*m.value)));
            parsed_fields.push_back(m.field);
        } else if (!raw.empty()) {
            // Text without a number counts as parsed. Ex-dividend dates come this way, since
            // extract_statistics cleared their value.
            summary.parsed.push_back(m.field + "=" + raw);
            parsed_fields.push_back(m.field);
        }
    }
    for (StatisticKey key : models::all_statistic_keys()) {
        if (!models::is_key_enabled(server, key)) continue;
        const std::string_view name = models::statistic_key_text(key);
        if (std::ranges::find(parsed_fields, name) == parsed_fields.end())
            summary.missing.emplace_back(name);
    }
    return summary;
}

}  // namespace morrowdesk::statistics_ops
