// The front end's type declarations, generated from the same field tables as the codec.

#include "models/app_settings_codec.hpp"
#include "models/holding_codec.hpp"
#include "models/item_codec.hpp"
#include "models/models.hpp"
#include "models/payloads_codec.hpp"
#include "models/quote_codec.hpp"
#include "models/retrieval_codec.hpp"
#include "models/servers_codec.hpp"
#include "models/sidecar_codec.hpp"
#include "models/statistics_codec.hpp"
#include "models/transaction_codec.hpp"

namespace morrowdesk::models {
namespace codec {

std::string ts_doc_comment(std::string_view lines) {
    if (lines.empty()) return {};
    std::string out = "/**\n";
    while (true) {
        std::size_t nl = lines.find('\n');
        out += " * " + std::string(lines.substr(0, nl)) + "\n";
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
    }
    out += " */\n";
    return out;
}

}  // namespace codec

namespace {
template <class... T>
std::string declarations() {
    std::string out;
    ((out += "\n" + codec::ts_declaration<T>()), ...);
    return out;
}
}  // namespace

std::string front_end_declarations() {
    std::string out =
        "// Generated from the backend's record tables (models::front_end_declarations).\n"
        "// Do not edit: rebuild with the gen_ts_records target.\n"
        "\n"
        "export type JsonValue = number | string | boolean | Array<JsonValue> | "
        "{ [key in string]?: JsonValue } | null;\n";
    out += declarations<
        InvestmentItem, Transaction, RecurringTransaction, GeneratedRecurringInstance,
        QuoteHistoryRow, QuoteHistoryRowIn, LatestPrice, QuoteMetricsRow, QtyAndCost,
        SplitApplyPayload, SplitApplyResult, StatisticKey, StatisticSource, ItemStatistic,
        ItemStatistics, ItemStatisticInput, QuoteResultOut, QuoteProgressOut, HistoricalQuoteRowOut,
        TableRuleMatchOut, TestServerResultOut, HistoricalImportTestResultOut,
        TestStatisticsServerResultOut, FetchItemStatisticsOut, JsRuntimeStatus,
        JsRuntimeProgressOut, JsRuntimeCancelResult, JsRuntimeInstallRequest,
        JsRuntimeOperationResult, HealthStatus, AboutMenuPayload, HelpMenuPayload,
        PortfolioActionErrorMenuPayload, CsvFilePick, ExportPayload, ExportSheetPayload,
        QuoteSelectorMode, HtmlFieldRule, TableRowRule, QuoteJsonPath, StatisticsJsonPath,
        QuoteServer, StatisticsServer, ImportServer, ServerConfigFile, AppSettings>();
    return out;
}

}  // namespace morrowdesk::models
