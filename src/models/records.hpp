#pragma once
// Private to models (included by models.hpp): the portfolio records and their field tables.
// Members are snake_case; the JSON keys are in the tables.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

// ---- items and bookings --------------------------------------------------------------------

struct InvestmentItem {
    std::string id;
    std::string symbol;
    std::string name;
    std::string category;
    std::optional<std::string> color;
    std::optional<std::string> note;
    std::optional<std::string> server_id;
    std::optional<std::string> import_server_id;
    std::optional<std::string> import_symbol;
    std::optional<std::string> statistics_server_id;
    std::optional<std::string> statistics_symbol;
    bool currency_conversion_enabled = false;
    std::optional<std::string> currency_conversion_item_id;
    bool is_system = false;
    bool operator==(const InvestmentItem&) const = default;
};

struct Transaction {
    std::string id;
    std::string item_id;
    std::string type;
    std::string date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
    std::optional<std::string> notes;
    std::optional<std::string> mirror_tx_id;
    std::optional<std::string> recurring_id;
    bool operator==(const Transaction&) const = default;
};

struct RecurringTransaction {
    std::string id;
    std::string item_id;
    std::string type;
    std::string frequency;
    std::string start_date;
    std::optional<std::string> end_date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
    std::optional<std::string> notes;
    std::optional<std::string> last_generated_date;
    bool operator==(const RecurringTransaction&) const = default;
};

// Written only.
struct GeneratedRecurringInstance {
    std::string transaction_id;
    std::string item_id;
    std::string item_name;
    std::string tx_type;
    std::string date;
    std::optional<double> quantity;
    std::optional<double> price;
    std::optional<double> amount;
    std::optional<double> taxes;
};

// ---- stored quotes, holdings, splits -------------------------------------------------------

// Written only. Timestamps as "%Y-%m-%dT%H:%M:%S.000Z".
struct QuoteHistoryRow {
    std::string id;
    std::string item_id;
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
};

// Read only; `id` is "" for a quote not stored yet.
struct QuoteHistoryRowIn {
    std::string id;
    std::string item_id;
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    bool operator==(const QuoteHistoryRowIn&) const = default;
};

struct LatestPrice {
    std::string item_id;
    double price = 0;
    std::string timestamp;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
};

struct QuoteMetricsRow {
    std::string item_id;
    std::uint64_t quote_count = 0;
    std::optional<std::string> latest_timestamp;
    std::optional<double> latest_price;
    std::optional<std::string> previous_timestamp;
    std::optional<double> previous_price;
    std::optional<std::string> timeframe_timestamp;
    std::optional<double> timeframe_price;
};

struct QtyAndCost {
    double quantity = 0;
    double cost_basis = 0;
};

struct SplitApplyPayload {
    std::string item_id;
    std::string formula;
    std::string start_date;
    std::string end_date;
    std::string start_at;
    std::string end_at;
    std::vector<std::string> affected_quote_ids;
    bool operator==(const SplitApplyPayload&) const = default;
};

struct SplitApplyResult {
    std::uint64_t updated_quotes = 0;
    std::uint64_t updated_transactions = 0;
};

// ---- statistics ----------------------------------------------------------------------------

enum class StatisticKey {
    market_cap,
    trailing_pe,
    forward_pe,
    price_to_sales,
    price_to_book,
    beta,
    dividend_yield,
    ex_dividend_date,
    expense_ratio,
};

enum class StatisticSource { manual, server };

struct ItemStatistic {
    StatisticKey key = StatisticKey::market_cap;
    std::optional<double> value;
    std::optional<std::string> raw;
    bool is_percent = false;
    std::optional<StatisticSource> source;
    std::optional<std::string> update_timestamp;  // "%Y-%m-%dT%H:%M:%S%.3fZ"
    bool operator==(const ItemStatistic&) const = default;
};

struct ItemStatistics {
    std::vector<ItemStatistic> statistics;
};

struct ItemStatisticInput {
    StatisticKey key = StatisticKey::market_cap;
    std::optional<double> value;
    std::optional<std::string> raw;
    bool is_percent = false;
    bool operator==(const ItemStatisticInput&) const = default;
};

// ---- retrieval results (written only) ------------------------------------------------------

struct QuoteResultOut {
    std::string symbol;
    std::optional<double> price;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    std::string timestamp;
    std::optional<std::string> error;  // "Cancelled" for an item the run cancelled
};

struct QuoteProgressOut {
    std::optional<std::string> request_id;
    std::string item_id;
    QuoteResultOut result;
};

struct HistoricalQuoteRowOut {
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
};

struct TableRuleMatchOut {
    std::string field;
    std::string row_label;
    std::optional<std::string> matched_label;
    std::optional<std::string> cell_text;
    std::optional<std::string> raw;
    std::optional<double> value;
    bool is_percent = false;
    std::optional<std::string> error;
};

struct TestServerResultOut {
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::optional<std::string> selector_result;
    std::optional<std::string> selector_error;
    std::optional<std::string> raw;
    std::optional<double> price;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    std::optional<std::string> error;
    // null: no rule list was evaluated; [] is a list without entries.
    std::optional<std::vector<TableRuleMatchOut>> table_matches;
};

struct HistoricalImportTestResultOut {
    std::string resolved_url;
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::vector<HistoricalQuoteRowOut> extracted_rows;
    std::optional<std::string> error;
};

struct TestStatisticsServerResultOut {
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::optional<std::string> selector_result;
    std::vector<TableRuleMatchOut> matches;
    std::optional<std::string> error;
};

struct FetchItemStatisticsOut {
    std::vector<ItemStatistic> statistics;
    std::vector<TableRuleMatchOut> matches;
    std::optional<std::string> error;
};

// ---- JavaScript runtime and sidecar --------------------------------------------------------

struct JsRuntimeStatus {
    bool feature_enabled = false;
    bool supported = false;
    std::string state;
    std::string platform;
    std::string source;
    std::string node_command;
    std::optional<std::string> install_path;
};

struct JsRuntimeProgressOut {
    std::string operation_id;
    std::string operation;
    std::string phase;
    std::optional<double> percent;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::string message;
    std::optional<std::string> runtime_version;
    std::optional<std::string> error_code;
    std::string timestamp;
};

struct JsRuntimeCancelResult {
    bool accepted = false;
    std::optional<std::string> operation_id;
};

struct JsRuntimeInstallRequest {
    std::optional<std::string> manifest_url;
    std::optional<bool> force_reinstall;
    bool operator==(const JsRuntimeInstallRequest&) const = default;
};

struct JsRuntimeOperationResult {
    std::string status;
    std::string operation_id;
    std::optional<std::string> runtime_version;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
};

struct JsSidecarRequest {
    std::string url;
    bool body_only = true;
    std::optional<std::string> html_selector;
    std::string regex;
    std::string number_format;
};

struct JsSidecarResponse {
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::optional<std::string> selector_result;
    std::optional<std::string> selector_error;
    std::optional<std::string> raw;
    std::optional<double> price;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    std::optional<std::string> error;  // present (even "") fails the page fetch
    bool operator==(const JsSidecarResponse&) const = default;
};

struct HealthStatus {
    std::string runtime;
    std::string app_version;
};

// ---- menu, dialog and export payloads ------------------------------------------------------

struct AboutMenuPayload {
    std::string app_name;
    std::string version;
    std::string build_number;
    std::string icon_data_url;  // "data:image/png;base64,..."
};

struct HelpMenuPayload {
    std::string content;
};

struct PortfolioActionErrorMenuPayload {
    std::string action;  // "open", "save" or "flush"
    std::string message;
    bool retryable = false;
};

struct CsvFilePick {
    std::string file_path;
    std::string file_name;
    std::string content;
};

struct ExportSheetPayload {
    std::optional<std::string> title;
    std::vector<std::string> columns;
    std::vector<nlohmann::json> rows;  // each a JSON object
    bool operator==(const ExportSheetPayload&) const = default;
};

struct ExportPayload {
    std::vector<std::string> columns;
    std::vector<nlohmann::json> rows;  // each a JSON object
    std::optional<std::string> title;
    std::optional<std::vector<ExportSheetPayload>> sheets;
    bool operator==(const ExportPayload&) const = default;
};

// ---- field tables --------------------------------------------------------------------------

template <>
struct EnumDesc<StatisticKey> {
    static constexpr std::string_view name = "StatisticKey";
    static constexpr std::array<std::string_view, 9> names = {
        "marketCap", "trailingPE",    "forwardPE",      "priceToSales", "priceToBook",
        "beta",      "dividendYield", "exDividendDate", "expenseRatio"};
};

template <>
struct EnumDesc<StatisticSource> {
    static constexpr std::string_view name = "StatisticSource";
    static constexpr std::array<std::string_view, 2> names = {"manual", "server"};
};

#define MD_RECORD(T, DOC, ...)                                       \
    template <>                                                      \
    struct RecordDesc<T> {                                           \
        using R = T;                                                 \
        static constexpr std::string_view name = #T;                 \
        static constexpr std::string_view doc = DOC;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

using codec::dft;
using codec::opt;
using codec::req;

MD_RECORD(InvestmentItem,
          "Represents an investment item (stock, ETF, crypto, currency, etc.).\n"
          "Owned by the user and tracked in the portfolio database.",
          req("id", &R::id), req("symbol", &R::symbol), req("name", &R::name),
          req("category", &R::category), opt("color", &R::color), opt("note", &R::note),
          opt("serverId", &R::server_id), opt("importServerId", &R::import_server_id),
          opt("importSymbol", &R::import_symbol),
          opt("statisticsServerId", &R::statistics_server_id),
          opt("statisticsSymbol", &R::statistics_symbol),
          req("currencyConversionEnabled", &R::currency_conversion_enabled),
          opt("currencyConversionItemId", &R::currency_conversion_item_id),
          req("isSystem", &R::is_system));

MD_RECORD(Transaction,
          "Represents a transaction (buy, sell, dividend, deposit, withdrawal, etc.).\n"
          "Linked to an investment item and dated for historical tracking.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("date", &R::date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("mirror_tx_id", &R::mirror_tx_id), opt("recurring_id", &R::recurring_id));

MD_RECORD(RecurringTransaction,
          "Represents a recurring transaction template (e.g., monthly dividends, automatic "
          "contributions).\n"
          "Expanded into individual transactions on-demand.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("frequency", &R::frequency), req("start_date", &R::start_date),
          opt("end_date", &R::end_date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("last_generated_date", &R::last_generated_date));

MD_RECORD(GeneratedRecurringInstance,
          "Info about a newly generated recurring transaction instance.",
          req("transaction_id", &R::transaction_id), req("item_id", &R::item_id),
          req("item_name", &R::item_name), req("tx_type", &R::tx_type), req("date", &R::date),
          opt("quantity", &R::quantity), opt("price", &R::price), opt("amount", &R::amount),
          opt("taxes", &R::taxes));

MD_RECORD(QuoteHistoryRow,
          "Historical price record for an investment item at a specific timestamp.",
          req("id", &R::id), req("item_id", &R::item_id), req("timestamp", &R::timestamp),
          req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(QuoteHistoryRowIn, "", req("id", &R::id), req("item_id", &R::item_id),
          req("timestamp", &R::timestamp), req("price", &R::price), opt("open", &R::open),
          opt("low", &R::low), opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(LatestPrice, "", req("item_id", &R::item_id), req("price", &R::price),
          req("timestamp", &R::timestamp), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(QuoteMetricsRow, "", req("item_id", &R::item_id), req("quote_count", &R::quote_count),
          opt("latest_timestamp", &R::latest_timestamp), opt("latest_price", &R::latest_price),
          opt("previous_timestamp", &R::previous_timestamp),
          opt("previous_price", &R::previous_price),
          opt("timeframe_timestamp", &R::timeframe_timestamp),
          opt("timeframe_price", &R::timeframe_price));

MD_RECORD(QtyAndCost, "", req("quantity", &R::quantity), req("costBasis", &R::cost_basis));

MD_RECORD(SplitApplyPayload, "", req("itemId", &R::item_id), req("formula", &R::formula),
          req("startDate", &R::start_date), req("endDate", &R::end_date),
          req("startAt", &R::start_at), req("endAt", &R::end_at),
          req("affectedQuoteIds", &R::affected_quote_ids));

MD_RECORD(SplitApplyResult, "", req("updatedQuotes", &R::updated_quotes),
          req("updatedTransactions", &R::updated_transactions));

MD_RECORD(ItemStatistic, "", req("key", &R::key), opt("value", &R::value), opt("raw", &R::raw),
          req("isPercent", &R::is_percent), opt("source", &R::source),
          opt("updateTimestamp", &R::update_timestamp));

MD_RECORD(ItemStatistics, "", req("statistics", &R::statistics));

MD_RECORD(ItemStatisticInput, "", req("key", &R::key), opt("value", &R::value), dft("raw", &R::raw),
          dft("isPercent", &R::is_percent));

MD_RECORD(QuoteResultOut, "", req("symbol", &R::symbol), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume), req("timestamp", &R::timestamp), opt("error", &R::error));

MD_RECORD(QuoteProgressOut, "", opt("requestId", &R::request_id), req("itemId", &R::item_id),
          req("result", &R::result));

MD_RECORD(HistoricalQuoteRowOut, "", req("timestamp", &R::timestamp), req("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume));

MD_RECORD(TableRuleMatchOut, "", req("field", &R::field), req("rowLabel", &R::row_label),
          opt("matchedLabel", &R::matched_label), opt("cellText", &R::cell_text),
          opt("raw", &R::raw), opt("value", &R::value), req("isPercent", &R::is_percent),
          opt("error", &R::error));

MD_RECORD(TestServerResultOut, "", req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          opt("selectorResult", &R::selector_result), opt("selectorError", &R::selector_error),
          opt("raw", &R::raw), opt("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume), opt("error", &R::error),
          opt("tableMatches", &R::table_matches));

MD_RECORD(HistoricalImportTestResultOut, "", req("resolvedUrl", &R::resolved_url),
          req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          req("extractedRows", &R::extracted_rows), opt("error", &R::error));

MD_RECORD(TestStatisticsServerResultOut, "", req("bodyLength", &R::body_length),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          req("matches", &R::matches), opt("error", &R::error));

MD_RECORD(FetchItemStatisticsOut, "", req("statistics", &R::statistics),
          req("matches", &R::matches), opt("error", &R::error));

MD_RECORD(JsRuntimeStatus, "", req("featureEnabled", &R::feature_enabled),
          req("supported", &R::supported), req("state", &R::state), req("platform", &R::platform),
          req("source", &R::source), req("nodeCommand", &R::node_command),
          opt("installPath", &R::install_path));

MD_RECORD(JsRuntimeProgressOut, "", req("operationId", &R::operation_id),
          req("operation", &R::operation), req("phase", &R::phase), opt("percent", &R::percent),
          opt("transferredBytes", &R::transferred_bytes).ts_type("bigint | null"),
          opt("totalBytes", &R::total_bytes).ts_type("bigint | null"), req("message", &R::message),
          opt("runtimeVersion", &R::runtime_version), opt("errorCode", &R::error_code),
          req("timestamp", &R::timestamp));

MD_RECORD(JsRuntimeCancelResult, "", req("accepted", &R::accepted),
          opt("operationId", &R::operation_id));

MD_RECORD(JsRuntimeInstallRequest, "", opt("manifestUrl", &R::manifest_url),
          opt("forceReinstall", &R::force_reinstall));

MD_RECORD(JsRuntimeOperationResult, "", req("status", &R::status),
          req("operationId", &R::operation_id), opt("runtimeVersion", &R::runtime_version),
          opt("errorCode", &R::error_code), opt("errorMessage", &R::error_message));

MD_RECORD(JsSidecarRequest, "", req("url", &R::url), req("bodyOnly", &R::body_only),
          opt("htmlSelector", &R::html_selector), req("regex", &R::regex),
          req("numberFormat", &R::number_format));

MD_RECORD(JsSidecarResponse, "", req("bodyLength", &R::body_length).int_named("usize"),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          opt("selectorError", &R::selector_error), opt("raw", &R::raw), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low).also("min"), opt("high", &R::high).also("max"),
          opt("volume", &R::volume), opt("error", &R::error));

MD_RECORD(HealthStatus, "", req("runtime", &R::runtime), req("appVersion", &R::app_version));

MD_RECORD(AboutMenuPayload, "", req("appName", &R::app_name), req("version", &R::version),
          req("buildNumber", &R::build_number), req("iconDataUrl", &R::icon_data_url));

MD_RECORD(HelpMenuPayload, "", req("content", &R::content));

MD_RECORD(PortfolioActionErrorMenuPayload, "", req("action", &R::action),
          req("message", &R::message), req("retryable", &R::retryable));

MD_RECORD(CsvFilePick, "", req("filePath", &R::file_path), req("fileName", &R::file_name),
          req("content", &R::content));

MD_RECORD(ExportSheetPayload, "", opt("title", &R::title), req("columns", &R::columns),
          req("rows", &R::rows));

MD_RECORD(ExportPayload, "", dft("columns", &R::columns), dft("rows", &R::rows),
          opt("title", &R::title), opt("sheets", &R::sheets));

// ---- small rules ---------------------------------------------------------------------------

// The text of a statistic key ("marketCap", ...).
std::string_view statistic_key_text(StatisticKey key);
// The nine keys in their fixed order.
const std::array<StatisticKey, 9>& all_statistic_keys();
// Lenient recognition in free text: Unicode white space trimmed, ASCII letters compared without
// case; none when the text names no key. The JSON readers are exact and do not use this.
std::optional<StatisticKey> parse_statistic_key(std::string_view text);
using base::trim_unicode_whitespace;

}  // namespace morrowdesk::models
