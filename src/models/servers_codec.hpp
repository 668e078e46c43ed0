/*
 * Gives the server definitions, their extraction rules and the server-list root their JSON keys.
 * The rule and path tables come first, then the three server kinds that hold them, then the root
 * that holds the server lists. The entry points in servers.cpp read and write through these
 * tables, so a changed key changes the files they accept and produce. The list macro at the end
 * must name each record and the enum as well, since both the extern declarations and the single
 * compiled copy are expanded from it.
 */
#pragma once
// The codec's field tables of the server definitions and the server-list file. Include this where
// these records are read or written as JSON; their entry points are compiled once, in
// servers_codec.cpp. A new member gets its line here as well.

#include "models/codec.hpp"
#include "models/servers.hpp"
#include "models/statistics_codec.hpp"

namespace morrowdesk::models {

// The names stand in the order of the enumerators, so json_path, with value 1, lines up with
// "jsonPath" at index 1. Keep the array and the enum in step when adding a mode.
template <>
struct EnumDesc<QuoteSelectorMode> {
    static constexpr std::string_view name = "QuoteSelectorMode";
    static constexpr std::array<std::string_view, 3> names = {"html", "jsonPath", "table"};
};

MD_RECORD(HtmlFieldRule, "", req("field", &R::field), req("selector", &R::selector),
          dft("regex", &R::regex));

// With the label "market cap" and column 1, a row reading "Market Cap", "2.5T" yields "2.5T";
// column 0 would be the label cell itself.
MD_RECORD(
    TableRowRule,
    "Picks a value from the first table row whose first cell contains `row_label` "
    "(case-insensitive).",
    req("field", &R::field), req("rowLabel", &R::row_label),
    req("columnIndex", &R::column_index).with_doc("0-based cell index within the matched row."),
    dft("regex", &R::regex));

// `price` is the one path that is not optional: a quote path set without it makes no sense to the
// record, whereas the statistics paths may each be unset.
MD_RECORD(QuoteJsonPath, "", req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

// The keys do not follow mechanically from the member names: trailing_pe is "trailingPE", not
// "trailingPe". A new statistic needs a member, an entry here and a case in path_for.
MD_RECORD(StatisticsJsonPath, "", dft("marketCap", &R::market_cap),
          dft("trailingPE", &R::trailing_pe), dft("forwardPE", &R::forward_pe),
          dft("priceToSales", &R::price_to_sales), dft("priceToBook", &R::price_to_book),
          dft("beta", &R::beta), dft("dividendYield", &R::dividend_yield),
          dft("exDividendDate", &R::ex_dividend_date), dft("expenseRatio", &R::expense_ratio));

// `also` gives the updatedAt entry a second key, the snake_case spelling.
MD_RECORD(QuoteServer,
          "Represents a quote data source (server) that the app can scrape.\n"
          "Supports both plain HTTP and JavaScript-rendered pages via the Node.js sidecar.",
          req("name", &R::name), req("url", &R::url), opt("symbolSearchUrl", &R::symbol_search_url),
          opt("info", &R::info), dft("selectorMode", &R::selector_mode),
          opt("htmlSelector", &R::html_selector), dft("htmlRules", &R::html_rules),
          req("numberFormat", &R::number_format), dft("regex", &R::regex),
          opt("jsonPath", &R::json_path), dft("tableRules", &R::table_rules),
          req("jsRendered", &R::js_rendered), dft("updatedAt", &R::updated_at).also("updated_at"));

// Nearly the same fields as QuoteServer, but the entry kinds differ: jsRendered is `req` there and
// `dft` here, and symbolSearchUrl, info, htmlSelector and jsonPath are `opt` there and `dft` here.
// Do not copy entries between the two tables unchecked.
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

// The members are plain vectors, so once in the record a list that was left out looks the same as
// an empty one.
MD_RECORD(ServerConfigFile, "", dft("quoteServers", &R::quote_servers),
          dft("importServers", &R::import_servers),
          dft("statisticsServers", &R::statistics_servers));

// clang-format off
#define MD_SERVERS_RECORDS(X)                                                \
    X(QuoteSelectorMode) X(HtmlFieldRule) X(TableRowRule) X(QuoteJsonPath)   \
    X(StatisticsJsonPath) X(QuoteServer) X(StatisticsServer) X(ImportServer) \
    X(ServerConfigFile)
// clang-format on
MD_SERVERS_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
