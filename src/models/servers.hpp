#pragma once
// Private to models (included by models.hpp): server definitions, their extraction rules and
// the server-list file, with their field tables.

#include <optional>
#include <string>
#include <vector>

#include "models/records.hpp"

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

// ---- field tables --------------------------------------------------------------------------

template <>
struct EnumDesc<QuoteSelectorMode> {
    static constexpr std::string_view name = "QuoteSelectorMode";
    static constexpr std::array<std::string_view, 3> names = {"html", "jsonPath", "table"};
};

MD_RECORD(HtmlFieldRule, "", req("field", &R::field), req("selector", &R::selector),
          dft("regex", &R::regex));

MD_RECORD(
    TableRowRule,
    "Picks a value from the first table row whose first cell contains `row_label` "
    "(case-insensitive).",
    req("field", &R::field), req("rowLabel", &R::row_label),
    req("columnIndex", &R::column_index).with_doc("0-based cell index within the matched row."),
    dft("regex", &R::regex));

MD_RECORD(QuoteJsonPath, "", req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(StatisticsJsonPath, "", dft("marketCap", &R::market_cap),
          dft("trailingPE", &R::trailing_pe), dft("forwardPE", &R::forward_pe),
          dft("priceToSales", &R::price_to_sales), dft("priceToBook", &R::price_to_book),
          dft("beta", &R::beta), dft("dividendYield", &R::dividend_yield),
          dft("exDividendDate", &R::ex_dividend_date), dft("expenseRatio", &R::expense_ratio));

MD_RECORD(QuoteServer,
          "Represents a quote data source (server) that the app can scrape.\n"
          "Supports both plain HTTP and JavaScript-rendered pages via the Node.js sidecar.",
          req("name", &R::name), req("url", &R::url), opt("symbolSearchUrl", &R::symbol_search_url),
          opt("info", &R::info), dft("selectorMode", &R::selector_mode),
          opt("htmlSelector", &R::html_selector), dft("htmlRules", &R::html_rules),
          req("numberFormat", &R::number_format), dft("regex", &R::regex),
          opt("jsonPath", &R::json_path), dft("tableRules", &R::table_rules),
          req("jsRendered", &R::js_rendered), dft("updatedAt", &R::updated_at).also("updated_at"));

MD_RECORD(StatisticsServer,
          "Data source for item statistics (Market Cap, P/E, ...); refreshed on demand only.",
          req("name", &R::name), req("url", &R::url), dft("symbolSearchUrl", &R::symbol_search_url),
          dft("info", &R::info), dft("selectorMode", &R::selector_mode),
          dft("htmlSelector", &R::html_selector), dft("htmlRules", &R::html_rules),
          req("numberFormat", &R::number_format), dft("regex", &R::regex),
          dft("jsonPath", &R::json_path), dft("tableRules", &R::table_rules),
          dft("disabledKeys", &R::disabled_keys)
              .with_doc("Keys excluded from extraction; their table rules / paths are kept so "
                        "they can be re-enabled."),
          dft("jsRendered", &R::js_rendered), dft("updatedAt", &R::updated_at).also("updated_at"));

// Every element is required in the array form, `updatedAt` included.
MD_RECORD(ImportServer, "", req("name", &R::name), opt("info", &R::info),
          opt("symbolSearchUrl", &R::symbol_search_url), req("numberFormat", &R::number_format),
          req("url", &R::url), req("format", &R::format), req("interval", &R::interval),
          req("timeField", &R::time_field), req("priceField", &R::price_field),
          opt("openField", &R::open_field), opt("lowField", &R::low_field),
          opt("highField", &R::high_field), opt("volumeField", &R::volume_field),
          opt("updatedAt", &R::updated_at).also("updated_at"));

MD_RECORD(ServerConfigFile, "", dft("quoteServers", &R::quote_servers),
          dft("importServers", &R::import_servers),
          dft("statisticsServers", &R::statistics_servers));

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
