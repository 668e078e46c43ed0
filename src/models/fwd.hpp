#pragma once
// Forward declarations of the records, for headers that only name them (parameters, return
// types, references). A record's own header changes when a field is added; this one does not.

namespace morrowdesk::models {

// item.hpp, transaction.hpp
struct InvestmentItem;
struct Transaction;
struct RecurringTransaction;
struct GeneratedRecurringInstance;
// quote.hpp, holding.hpp
struct QuoteHistoryRow;
struct QuoteHistoryRowIn;
struct LatestPrice;
struct QuoteMetricsRow;
struct QtyAndCost;
struct SplitApplyPayload;
struct SplitApplyResult;
// statistics.hpp
enum class StatisticKey;
enum class StatisticSource;
struct ItemStatistic;
struct ItemStatistics;
struct ItemStatisticInput;
// retrieval.hpp
struct QuoteResultOut;
struct QuoteProgressOut;
struct HistoricalQuoteRowOut;
struct TableRuleMatchOut;
struct TestServerResultOut;
struct HistoricalImportTestResultOut;
struct TestStatisticsServerResultOut;
struct FetchItemStatisticsOut;
// sidecar.hpp
struct JsRuntimeStatus;
struct JsRuntimeProgressOut;
struct JsRuntimeCancelResult;
struct JsRuntimeInstallRequest;
struct JsRuntimeOperationResult;
struct JsSidecarRequest;
struct JsSidecarResponse;
struct HealthStatus;
// payloads.hpp
struct AboutMenuPayload;
struct HelpMenuPayload;
struct PortfolioActionErrorMenuPayload;
struct CsvFilePick;
struct ExportSheetPayload;
struct ExportPayload;
// servers.hpp
enum class QuoteSelectorMode;
struct HtmlFieldRule;
struct TableRowRule;
struct QuoteJsonPath;
struct StatisticsJsonPath;
struct QuoteServer;
struct StatisticsServer;
struct ImportServer;
struct ServerConfigFile;
// app_settings.hpp
struct AppSettings;

}  // namespace morrowdesk::models
