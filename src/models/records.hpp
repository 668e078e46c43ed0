#pragma once
// Private to models (included by models.hpp): the portfolio records as plain structs. Members
// are snake_case; the JSON keys are in the field tables (models/fields.hpp), which only the
// codec's users see.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>  // the export rows; users of those include the library
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"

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
