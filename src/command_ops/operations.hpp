/*
 * Turns one macro list of names and signatures into a struct of callable slots, through which
 * commands reach other modules without including their headers. Control passes from a command
 * through a slot into the function stored there, and the slot's return value travels back as the
 * command's outcome. The aliases at the top fix how failures, missing values and per-item maps are
 * spelled, so that the signatures agree with the result encoding in rows.hpp. The slots are shared
 * by the whole process, which makes the order matter: fill first, then serve.
 */
#pragma once
// Part of command_ops.hpp: the operations of other modules that the commands call, one slot
// per operation. Start-up fills a slot when its module exists; a command whose slot is empty
// answers like an unknown command. Tests fill the slots with recording fakes.
//
//   command_ops::operations().list_items = [] { return item_ops::list_items_with_context({}); };

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.hpp"

namespace morrowdesk::command_ops {

// The error side is text meant for the caller: when a row's work returns one of these,
// encode_outcome passes the text on unchanged as the rejection, and a successful Status becomes
// null. A slot that returns a bare value, such as list_items or is_dirty, has no error side, so
// its target can report a failure only by throwing. Expected<OptText> has three outcomes: a text,
// a success without a value, which ts_of types as "string | null", and a failure. Keep the last
// two apart, because the front end sees null for one and a rejection for the other.
template <class T>
using Expected = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
// The exact shape matters: is_by_item in rows.hpp matches std::map with a std::string key and
// types it as "Record<string, ...>". Another map type would miss that match and fall through to
// the record codec. For ByItem<std::vector<T>> the front-end type becomes "Record<string,
// Array<...>>" with the type of T inside. An id occurs at most once, and iteration runs in
// ascending id order, not in the order of insertion. The alias also hides the comma between the
// two map arguments, which would otherwise split a macro argument in the list below.
template <class T>
using ByItem = std::map<std::string, T>;  // item id -> value; written as a JSON object
using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// Records that models does not declare travel as JSON, already written by their owning module
// with its own record writer. When the record moves into models, its alias becomes the record
// type and the installer passes the record itself.
using StartupPortfolioPlanJson = nlohmann::ordered_json;   // StartupPortfolioPlan
using DriveConnectionStatusJson = nlohmann::ordered_json;  // DriveConnectionStatus
using DriveFilePageJson = nlohmann::ordered_json;          // DriveFilePage
using DriveDownloadedFileJson = nlohmann::ordered_json;    // DriveDownloadedFile
using DriveManagedDownloadJson = nlohmann::ordered_json;   // DriveManagedPortfolioDownload
using DrivePortfolioLinksJson = nlohmann::ordered_json;    // list of DrivePortfolioLink
using DriveSyncOutcomeJson = nlohmann::ordered_json;       // DriveSyncOutcome
using JsRuntimeDownloadPlanJson = nlohmann::ordered_json;  // JsRuntimeDownloadPlan

// X(slot, signature): every operation slot. Arguments follow the command's key order; the
// application context is implicit (modules reach their state themselves).
#define MORROWDESK_COMMAND_OPERATIONS(X)                                                           \
    /* items, transactions, recurring templates */                                                 \
    X(list_items, std::vector<models::InvestmentItem>())                                           \
    X(save_item, Expected<models::InvestmentItem>(const models::InvestmentItem&))                  \
    X(delete_item, Status(const Text& id))                                                         \
    X(duplicate_item_with_transactions, Expected<models::InvestmentItem>(const Text&))             \
    X(list_transactions, std::vector<models::Transaction>(const Text& item_id))                    \
    X(list_all_transactions_grouped, Expected<ByItem<std::vector<models::Transaction>>>())         \
    X(save_transaction, Status(const models::Transaction&))                                        \
    X(save_bulk_transactions, Status(const std::vector<models::Transaction>&))                     \
    X(delete_transaction, Status(const Text& id))                                                  \
    X(delete_bulk_transactions, Status(const TextList& ids))                                       \
    X(get_qty_and_cost, models::QtyAndCost(const Text& item_id))                                   \
    X(list_recurring, std::vector<models::RecurringTransaction>(const Text& item_id))              \
    X(save_recurring, Expected<std::vector<models::GeneratedRecurringInstance>>(                   \
                          const models::RecurringTransaction&))                                    \
    X(delete_recurring, Status(const Text& id))                                                    \
    X(generate_recurring_on_startup, Expected<std::vector<models::GeneratedRecurringInstance>>())  \
    X(apply_split_formula, Expected<models::SplitApplyResult>(const models::SplitApplyPayload&))   \
    /* stored quotes and metrics */                                                                \
    X(get_quote_history,                                                                           \
      std::vector<models::QuoteHistoryRow>(const Text& item_id, const Text& from, const Text& to)) \
    X(list_all_quotes, std::vector<models::QuoteHistoryRow>(const Text& item_id))                  \
    X(list_all_quotes_grouped, Expected<ByItem<std::vector<models::QuoteHistoryRow>>>())           \
    X(save_quote, Status(const models::QuoteHistoryRowIn&))                                        \
    X(save_bulk_quotes, Status(const std::vector<models::QuoteHistoryRowIn>&))                     \
    X(delete_quote, Status(const Text& id))                                                        \
    X(delete_bulk_quotes, Status(const TextList& ids))                                             \
    X(get_latest_prices, Expected<std::vector<models::LatestPrice>>())                             \
    X(get_latest_prices_for_items, Expected<std::vector<models::LatestPrice>>(const TextList&))    \
    X(get_quote_metrics_grouped, Expected<std::vector<models::QuoteMetricsRow>>(const Text&))      \
    X(get_quote_metrics_grouped_for_items,                                                         \
      Expected<std::vector<models::QuoteMetricsRow>>(const Text& timeframe, const TextList&))      \
    /* portfolio documents */                                                                      \
    X(new_portfolio, Expected<OptText>())                                                          \
    X(open_portfolio, Expected<OptText>())                                                         \
    X(open_recent_portfolio, Expected<OptText>(const Text& file_path))                             \
    X(save_portfolio, Expected<Text>())                                                            \
    X(save_portfolio_as, Expected<OptText>())                                                      \
    X(is_dirty, bool())                                                                            \
    X(get_portfolio_path, Expected<Text>())                                                        \
    X(cancel_pending_portfolio_flush_timer, void(std::string_view reason))                         \
    X(flush_active_portfolio_to_disk, Status())                                                    \
    X(cancel_blocked_waits, void())                                                                \
    X(resolve_document_conflict, Status(bool keep_mine))                                           \
    X(get_portfolio_repair_target, Expected<Text>(const Text& file_path))                          \
    X(repair_portfolio, Expected<Text>(const Text& file_path))                                     \
    X(prepare_startup_portfolio, Expected<StartupPortfolioPlanJson>())                             \
    /* settings and server lists */                                                                \
    X(list_servers, std::vector<models::QuoteServer>())                                            \
    X(list_import_servers, std::vector<models::ImportServer>())                                    \
    X(save_server, Expected<models::QuoteServer>(const models::QuoteServer&))                      \
    X(delete_server, Status(const Text& name))                                                     \
    X(save_import_server, Expected<models::ImportServer>(const models::ImportServer&))             \
    X(delete_import_server, Status(const Text& name))                                              \
    X(list_statistics_servers, std::vector<models::StatisticsServer>())                            \
    X(save_statistics_server, Expected<models::StatisticsServer>(const models::StatisticsServer&)) \
    X(delete_statistics_server, Status(const Text& name))                                          \
    /* import, export and log files */                                                             \
    X(pick_csv_file, Expected<std::optional<models::CsvFilePick>>(const Text& title))              \
    X(export_csv, Expected<OptText>(const models::ExportPayload&, const Text& suggested_name))     \
    X(export_excel, Expected<OptText>(const models::ExportPayload&, const Text& suggested_name))   \
    X(open_body, Status(const Text& body, const Text& mime_hint))                                  \
    X(open_url, Status(const Text& url))                                                           \
    X(get_log_path, Expected<Text>())                                                              \
    X(read_log_content, Expected<Text>())                                                          \
    X(show_log_file, Status())                                                                     \
    /* Google Drive (the commands add the drive_access trace) */                                   \
    X(connect_google_drive, Expected<DriveConnectionStatusJson>())                                 \
    X(disconnect_google_drive, Status())                                                           \
    X(drive_connection_status, Expected<std::optional<DriveConnectionStatusJson>>())               \
    X(list_drive_files, Expected<DriveFilePageJson>(const OptText& page_token))                    \
    X(download_drive_portfolio,                                                                    \
      Expected<DriveDownloadedFileJson>(const Text& file_id, const Text& operation_id,             \
                                        const OptText& destination_path))                          \
    X(open_drive_managed_portfolio,                                                                \
      Expected<DriveManagedDownloadJson>(const Text& manifest_file_id, const Text& operation_id,   \
                                         bool replace_linked_local,                                \
                                         const OptText& destination_path))                         \
    X(list_drive_portfolio_links, Expected<DrivePortfolioLinksJson>())                             \
    X(save_and_link_to_google_drive,                                                               \
      Expected<DriveSyncOutcomeJson>(const Text& name, const Text& operation_id))                  \
    X(sync_drive_portfolio,                                                                        \
      Expected<DriveSyncOutcomeJson>(const Text& operation_id, const OptText& resolution))         \
    /* quote and statistics retrieval */                                                           \
    X(fetch_quotes, Expected<std::vector<models::QuoteResultOut>>(                                 \
                        const std::vector<models::InvestmentItem>&,                                \
                        const std::vector<models::QuoteServer>&, const OptText& request_id))       \
    X(cancel_fetch_quotes, bool(const OptText& request_id))                                        \
    X(test_server, Expected<models::TestServerResultOut>(const models::QuoteServer&, const Text&)) \
    X(download_historical_quotes, Expected<std::vector<models::HistoricalQuoteRowOut>>(            \
                                      const models::ImportServer&, const Text& symbol,             \
                                      const Text& from, const Text& to, const OptText& item_name)) \
    X(test_historical_import_config,                                                               \
      Expected<models::HistoricalImportTestResultOut>(                                             \
          const models::ImportServer&, const Text& symbol, const Text& from, const Text& to))      \
    X(test_statistics_server, Expected<models::TestStatisticsServerResultOut>(                     \
                                  const models::StatisticsServer&, const Text&))                   \
    X(fetch_item_statistics,                                                                       \
      Expected<models::FetchItemStatisticsOut>(const Text& item_id, const OptText& server_name,    \
                                               const OptText& request_symbol))                     \
    X(get_item_statistics, Expected<models::ItemStatistics>(const Text& item_id))                  \
    X(list_all_item_statistics, Expected<ByItem<models::ItemStatistics>>())                        \
    X(save_item_statistics,                                                                        \
      Expected<models::ItemStatistics>(const Text& item_id,                                        \
                                       const std::vector<models::ItemStatisticInput>&))            \
    X(delete_item_statistic,                                                                       \
      Expected<models::ItemStatistics>(const Text& item_id, const models::StatisticKey&))          \
    /* JavaScript runtime */                                                                       \
    X(get_js_runtime_status, Expected<models::JsRuntimeStatus>())                                  \
    X(cancel_js_runtime_install, models::JsRuntimeCancelResult())                                  \
    X(get_js_runtime_download_plan,                                                                \
      Expected<JsRuntimeDownloadPlanJson>(const std::optional<models::JsRuntimeInstallRequest>&))  \
    X(install_js_runtime, Expected<models::JsRuntimeOperationResult>(                              \
                              const std::optional<models::JsRuntimeInstallRequest>&))              \
    X(uninstall_js_runtime, Expected<models::JsRuntimeOperationResult>())

// A slot starts as an empty std::function, and calling an empty one throws std::bad_function_call,
// so a caller has to test the slot before using it. Assigning to a slot replaces its previous
// target. Whatever a target captures by reference must outlive the slot's use, since std::function
// owns the callable but not the objects it refers to. Commands can run on the command thread, the
// I/O context and the blocking pool, so a target may be entered from several threads at once and
// must do its own locking; assigning a slot during such a call would be a data race.
struct Operations {
// Produces one member per list entry: X(is_dirty, bool()) becomes std::function<bool()> is_dirty;
// with the semicolon supplied here, which is why the list has no separators. The signature is
// taken as variadic arguments because the preprocessor protects commas inside parentheses but not
// those inside angle brackets; __VA_ARGS__ joins the pieces again, so a return type with two
// template arguments would still work. Parameter names such as item_id are not part of the
// function type. They tell the reader the order, and the compiler does not compare them with the
// names in a target.
#define MORROWDESK_OPERATION_SLOT(slot, ...) std::function<__VA_ARGS__> slot;
    // A new operation needs one new X entry, and the member follows from it. Matching is by type
    // and position alone, so neighbouring parameters of the same type can be swapped without a
    // compile error: in get_quote_history the order is item_id, from, to, all Text. The same holds
    // for the JSON aliases, which are all nlohmann::ordered_json; a target that returns a
    // DriveFilePage object also fits a slot declared with DriveSyncOutcomeJson. Check both by hand
    // when editing an entry. The list macro stays defined after this header, while the slot macro
    // is removed, so an includer can expand the same list with its own X.
    MORROWDESK_COMMAND_OPERATIONS(MORROWDESK_OPERATION_SLOT)
#undef MORROWDESK_OPERATION_SLOT
};

// The process-wide slots. Fill them before the bridge starts serving (start-up); they are read
// without a lock while commands run.
Operations& operations();

}  // namespace morrowdesk::command_ops
