#pragma once
// Server definitions, their extraction rules and the server-list file.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/json_error.hpp"
#include "models/statistics.hpp"

namespace morrowdesk::models {

enum class QuoteSelectorMode { html, json_path, table };

struct HtmlFieldRule {
    std::string field;
    std::string selector;
    std::optional<std::string> regex;
    bool operator==(const HtmlFieldRule&) const = default;
};

// The value is taken from the first table row whose first cell contains `row_label`
// (case-insensitive), at cell `column_index` (0-based).
struct TableRowRule {
    std::string field;
    std::string row_label;
    std::uint32_t column_index = 0;
    std::optional<std::string> regex;
    bool operator==(const TableRowRule&) const = default;
};

struct QuoteJsonPath {
    std::string price;
    std::optional<std::string> open;
    std::optional<std::string> low;
    std::optional<std::string> high;
    std::optional<std::string> volume;
    bool operator==(const QuoteJsonPath&) const = default;
};

// One JSONPath per statistic, in StatisticKey order.
struct StatisticsJsonPath {
    std::optional<std::string> market_cap;
    std::optional<std::string> trailing_pe;
    std::optional<std::string> forward_pe;
    std::optional<std::string> price_to_sales;
    std::optional<std::string> price_to_book;
    std::optional<std::string> beta;
    std::optional<std::string> dividend_yield;
    std::optional<std::string> ex_dividend_date;
    std::optional<std::string> expense_ratio;
    bool operator==(const StatisticsJsonPath&) const = default;
};

struct QuoteServer {
    std::string name;
    std::string url;
    std::optional<std::string> symbol_search_url;
    std::optional<std::string> info;
    QuoteSelectorMode selector_mode = QuoteSelectorMode::html;
    std::optional<std::string> html_selector;
    std::vector<HtmlFieldRule> html_rules;
    std::string number_format;
    std::string regex;
    std::optional<QuoteJsonPath> json_path;
    std::vector<TableRowRule> table_rules;
    bool js_rendered = false;
    std::optional<std::string> updated_at;
    bool operator==(const QuoteServer&) const = default;
};

struct StatisticsServer {
    std::string name;
    std::string url;
    std::optional<std::string> symbol_search_url;
    std::optional<std::string> info;
    QuoteSelectorMode selector_mode = QuoteSelectorMode::html;
    std::optional<std::string> html_selector;
    std::vector<HtmlFieldRule> html_rules;
    std::string number_format;
    std::string regex;
    std::optional<StatisticsJsonPath> json_path;
    std::vector<TableRowRule> table_rules;
    std::vector<StatisticKey> disabled_keys;
    bool js_rendered = false;
    std::optional<std::string> updated_at;
    bool operator==(const StatisticsServer&) const = default;
};

struct ImportServer {
    std::string name;
    std::optional<std::string> info;
    std::optional<std::string> symbol_search_url;
    std::string number_format;
    std::string url;
    std::string format;
    std::string interval;
    std::string time_field;
    std::string price_field;
    std::optional<std::string> open_field;
    std::optional<std::string> low_field;
    std::optional<std::string> high_field;
    std::optional<std::string> volume_field;
    std::optional<std::string> updated_at;
    bool operator==(const ImportServer&) const = default;
};

// The three server lists: the server-list file ("servers.json"), the built-in list and the
// server members of the configuration file's root.
struct ServerConfigFile {
    std::vector<QuoteServer> quote_servers;
    std::vector<ImportServer> import_servers;
    std::vector<StatisticsServer> statistics_servers;
    bool operator==(const ServerConfigFile&) const = default;
};

// ---- rules and the server-list text readers ------------------------------------------------

// The path configured for `key`, trimmed of Unicode white space; none when absent or blank.
// Returns a copy: the stored text itself is never changed.
std::optional<std::string> path_for(const StatisticsJsonPath& paths, StatisticKey key);

// Whether `key` is not listed in the server's `disabledKeys`.
bool is_key_enabled(const StatisticsServer& server, StatisticKey key);

// Whole-text readers of the server-list file and of the per-type lists (the portfolio
// snapshot). Failures carry the position: JsonTextError::display() is the user-facing text.
std::expected<ServerConfigFile, JsonTextError> parse_server_config_json(std::string_view text);
std::expected<std::vector<QuoteServer>, JsonTextError> parse_quote_servers_json(
    std::string_view text);
std::expected<std::vector<ImportServer>, JsonTextError> parse_import_servers_json(
    std::string_view text);
std::expected<std::vector<StatisticsServer>, JsonTextError> parse_statistics_servers_json(
    std::string_view text);

// The server-list file text: two-space indent, no final line break.
std::string write_server_config_file(const ServerConfigFile& file);

}  // namespace morrowdesk::models
