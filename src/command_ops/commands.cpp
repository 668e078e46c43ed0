// The command table: every command's name, thread kind, argument keys in decoding order and
// the call of the module that does the work. The answer is encoded from what that call
// returns; the front end's contract is generated from the same rows.

#include "app_info_ops/app_info_ops.hpp"
#include "app_state_ops/app_state_ops.hpp"
#include "command_ops/bodies.hpp"
#include "command_ops/rows.hpp"
#include "db_store/db_store.hpp"
#include "file_io/file_io.hpp"
#include "io_ops/io_ops.hpp"
#include "item_ops/item_ops.hpp"
#include "models/app_settings_codec.hpp"
#include "models/holding_codec.hpp"
#include "models/item_codec.hpp"
#include "models/payloads_codec.hpp"
#include "models/quote_codec.hpp"
#include "models/retrieval_codec.hpp"
#include "models/servers_codec.hpp"
#include "models/sidecar_codec.hpp"
#include "models/statistics_codec.hpp"
#include "models/transaction_codec.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "statistics_ops/statistics_ops.hpp"
#include "tx_ops/tx_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::command_ops {
namespace {

using namespace rows;
using models::ExportPayload;
using models::ImportServer;
using models::InvestmentItem;
using models::ItemStatisticInput;
using models::JsRuntimeInstallRequest;
using models::QuoteHistoryRowIn;
using models::QuoteServer;
using models::RecurringTransaction;
using models::SplitApplyPayload;
using models::StatisticKey;
using models::StatisticsServer;
using models::Transaction;

constexpr ThreadKind MAIN = ThreadKind::Main;
// Given to the rows that talk to Google Drive, fetch or test quotes and statistics, or probe a
// URL. A row that names no kind leaves the choice to cmd, so moving a command to another thread
// kind is an edit to its row alone and its body keeps the same signature.
constexpr ThreadKind TASK = ThreadKind::Task;
// Each row of this kind also passes a join failure prefix as its last argument, which becomes the
// row's join_error. For save_portfolio a job that cannot be joined is reported with a text
// beginning "save task failed: ". The prefix ends in a colon and a blank because the reason
// follows directly after it, so keep both when adding a row.
constexpr ThreadKind BLOCKING = ThreadKind::TaskBlocking;

// The lambdas in the table are template arguments and so cannot capture a handle. They call this
// instead, which looks the application up when the command runs and not when the table is built.
// The result is a reference that the rows pass on and never own.
db_store::AppHandle& app() { return portfolio_app(); }
// Resolved at call time for the same reason as app(). Only the rows that create, open or save a
// document under a new path pass it; save_portfolio takes the application handle alone.
const portfolio_ops::DocumentEdges& edges() { return document_edges(); }

// Reads that cannot fail still answer through the same encoding as the others.
template <class T>
Expected<T> never_fails(T value) {
    // The by-value parameter is moved into the expected, so a large JSON text wrapped here is not
    // copied on the way out. The error side is never filled, which means that a call able to fail
    // must return its own Expected and not go through this helper, or its failure text would have
    // no way to reach the front end.
    return value;
}

// Each row pairs a callable with its Req and Opt specs, which follow the callable's parameters in
// order and type. Req demands the key; Opt turns a missing or null key into none, so
// cancel_fetch_quotes receives none for both {} and {"requestId": null}. The callable runs only
// once all arguments are decoded. A wrong type answers, for example, "invalid args `id` for
// command `delete_item`: ..." and the module is not called. Key strings and command names are the
// front end's contract, so renaming one here changes the generated commands.generated.ts as well.
// The element type and the array size are deduced from the rows.
constexpr std::array COMMANDS{
    // ---- portfolio data ----------------------------------------------------------------------
    cmd<[] { return item_ops::list_items(app()); }>("list_items"),
    cmd<[](const InvestmentItem& i) { return item_ops::save_item(app(), i); },
        Req<"item", InvestmentItem>>("save_item"),
    cmd<[](const Text& id) { return item_ops::delete_item(app(), id); }, Req<"id", Text>>(
        "delete_item"),
    cmd<[](const Text& id) { return tx_ops::duplicate_item_with_transactions(app(), id); },
        Req<"sourceItemId", Text>>("duplicate_item_with_transactions"),
    cmd<[](const Text& id) {
        // The module has already written the JSON, so encode_result hands the text on without
        // building Transaction records. The type inside Written only names the answer for the
        // front end's contract; nothing compares it with the text. If list_transactions_json
        // changes its shape, this type has to be changed by hand along with it.
        return Written<std::vector<models::Transaction>>{
            Answer::from_text(tx_ops::list_transactions_json(app(), id))};
    },
        Req<"itemId", Text>>("list_transactions"),
    cmd<[] {
        // ByItem declares a JSON object keyed by item id, such as {"7": [...], "9": [...]}, where
        // list_transactions declares a bare array. As there, the declared type is not checked
        // against the text.
        return never_fails(Written<ByItem<std::vector<models::Transaction>>>{
            Answer::from_text(tx_ops::list_all_transactions_grouped_json(app()))});
    }>("list_all_transactions_grouped"),
    cmd<[](const Transaction& t) { return tx_ops::save_transaction(app(), t); },
        Req<"tx", Transaction>>("save_transaction"),
    cmd<[](const std::vector<Transaction>& t) { return tx_ops::save_bulk_transactions(app(), t); },
        Req<"txs", std::vector<Transaction>>>("save_bulk_transactions"),
    cmd<[](const Text& id) { return tx_ops::delete_transaction(app(), id); }, Req<"id", Text>>(
        "delete_transaction"),
    cmd<[](const TextList& ids) { return tx_ops::delete_bulk_transactions(app(), ids); },
        Req<"ids", TextList>>("delete_bulk_transactions"),
    cmd<[](const Text& id) { return tx_ops::get_qty_and_cost(app(), id); }, Req<"itemId", Text>>(
        "get_qty_and_cost"),
    cmd<[](const Text& id) { return tx_ops::list_recurring(app(), id); }, Req<"itemId", Text>>(
        "list_recurring"),
    cmd<[](const RecurringTransaction& t) { return tx_ops::save_recurring(app(), t); },
        Req<"template", RecurringTransaction>>("save_recurring"),
    cmd<[](const Text& id) { return tx_ops::delete_recurring(app(), id); }, Req<"id", Text>>(
        "delete_recurring"),
    cmd<[] { return tx_ops::generate_recurring_on_startup(app()); }>(
        "generate_recurring_on_startup"),
    cmd<[](const SplitApplyPayload& p) { return tx_ops::apply_split_formula(app(), p); },
        Req<"payload", SplitApplyPayload>>("apply_split_formula"),
    cmd<[](const Text& id, const Text& from, const Text& to) {
        // All three arguments are Text, so swapping from and to, here or in the specs below, would
        // still compile and would quietly ask for a reversed range. Keep the lambda's parameters,
        // the Req list and the module's parameters in the same order.
        return quote_ops::get_quote_history(app(), id, from, to);
    },
        Req<"itemId", Text>, Req<"from", Text>, Req<"to", Text>>("get_quote_history"),
    cmd<[](const Text& id) { return quote_ops::list_all_quotes(app(), id); }, Req<"itemId", Text>>(
        "list_all_quotes"),
    cmd<[] {
        // The answer is declared with QuoteHistoryRow, while the saving rows below read
        // QuoteHistoryRowIn. The two are separate types, so a field added to one does not appear
        // in the other.
        return never_fails(Written<ByItem<std::vector<models::QuoteHistoryRow>>>{
            Answer::from_text(quote_ops::list_all_quotes_grouped_json(app()))});
    }>("list_all_quotes_grouped"),
    cmd<[](const QuoteHistoryRowIn& r) { return quote_ops::save_quote(app(), r); },
        Req<"row", QuoteHistoryRowIn>>("save_quote"),
    cmd<[](const std::vector<QuoteHistoryRowIn>& r) {
        // The whole list is decoded before this call is made. If the third of five rows cannot be
        // read, the command fails with the key `rows` in its text and none of the five reaches the
        // module. An empty array decodes to an empty list and is still passed on.
        return quote_ops::save_bulk_quotes(app(), r);
    },
        Req<"rows", std::vector<QuoteHistoryRowIn>>>("save_bulk_quotes"),
    cmd<[](const Text& id) { return quote_ops::delete_quote(app(), id); }, Req<"id", Text>>(
        "delete_quote"),
    cmd<[](const TextList& ids) { return quote_ops::delete_bulk_quotes(app(), ids); },
        Req<"ids", TextList>>("delete_bulk_quotes"),
    cmd<[](const TextList& ids, const std::vector<QuoteHistoryRowIn>& r) {
        // Deletions and new rows travel in one command, so both lists are decoded before the
        // module sees either. A malformed entry in rows therefore fails the call while the quotes
        // named in deleteIds are still in place, which sending delete_bulk_quotes and then
        // save_bulk_quotes could not ensure.
        return quote_ops::replace_quotes(app(), ids, r);
    },
        Req<"deleteIds", TextList>, Req<"rows", std::vector<QuoteHistoryRowIn>>>("replace_quotes"),
    cmd<[] { return quote_ops::get_latest_prices(app()); }>("get_latest_prices"),
    cmd<[](const TextList& ids) { return quote_ops::get_latest_prices_for_items(app(), ids); },
        Req<"itemIds", TextList>>("get_latest_prices_for_items"),
    cmd<[](const Text& timeframe) {
        // Decoding only checks that timeframe is text. Its value is passed on unchanged, so which
        // timeframes are accepted is decided in quote_ops and not by this row.
        return quote_ops::get_quote_metrics_grouped(app(), timeframe);
    },
        Req<"timeframe", Text>>("get_quote_metrics_grouped"),
    cmd<[](const Text& timeframe, const TextList& ids) {
        // The id list goes to the module as it arrived: an empty list is not widened to all items
        // here. A caller that wants every item uses get_quote_metrics_grouped.
        return quote_ops::get_quote_metrics_grouped_for_items(app(), timeframe, ids);
    },
        Req<"timeframe", Text>, Req<"itemIds", TextList>>("get_quote_metrics_grouped_for_items"),

    // ---- portfolio documents -----------------------------------------------------------------
    cmd<[] { return portfolio_ops::new_portfolio(app(), edges()); }>("new_portfolio"),
    cmd<[] { return portfolio_ops::open_portfolio(app(), edges()); }>("open_portfolio"),
    cmd<[](const Text& p) { return portfolio_ops::open_recent_portfolio(app(), edges(), p); },
        Req<"filePath", Text>>("open_recent_portfolio"),
    cmd<[] { return portfolio_ops::save_portfolio(app()); }>("save_portfolio", BLOCKING,
                                                             "save task failed: "),
    cmd<[] { return portfolio_ops::save_portfolio_as(app(), edges()); }>("save_portfolio_as"),
    cmd<[] { return workspace_store::is_dirty(app()); }>("get_portfolio_dirty"),
    cmd<[] { return portfolio_ops::get_portfolio_path(app()); }>("get_portfolio_path"),
    cmd<&bodies::retry_portfolio_flush>("retry_portfolio_flush"),
    cmd<[] { file_io::cancel_blocked_waits(); }>("cancel_file_access_wait"),
    cmd<&bodies::resolve_document_conflict, Req<"keepMine", bool>>(
        "resolve_document_conflict", BLOCKING, "resolve task failed: "),
    cmd<&bodies::get_portfolio_repair_target, Req<"filePath", Text>>("get_portfolio_repair_target"),
    cmd<[](const Text& p) { return portfolio_ops::repair_portfolio(p); }, Req<"filePath", Text>>(
        "repair_portfolio"),
    cmd<&bodies::prepare_startup_portfolio>("prepare_startup_portfolio"),

    // ---- settings and server lists -----------------------------------------------------------
    cmd<[] { return app_state_ops::get_settings(); }>("get_settings"),
    cmd<[](const models::AppSettings& s) { return app_state_ops::save_settings(s); },
        Req<"settings", models::AppSettings>>("save_settings"),
    cmd<[](const ImportServer& s) { return app_state_ops::save_import_server(app(), s); },
        Req<"server", ImportServer>>("save_import_server"),
    cmd<[](const Text& n) { return app_state_ops::delete_server(app(), n); }, Req<"name", Text>>(
        "delete_server"),
    cmd<[](const Text& n) { return app_state_ops::delete_import_server(app(), n); },
        Req<"name", Text>>("delete_import_server"),
    cmd<[] { return app_state_ops::list_statistics_servers(); }>("list_statistics_servers"),
    cmd<[](const StatisticsServer& s) { return app_state_ops::save_statistics_server(app(), s); },
        Req<"server", StatisticsServer>>("save_statistics_server"),
    cmd<[](const Text& n) { return app_state_ops::delete_statistics_server(app(), n); },
        Req<"name", Text>>("delete_statistics_server"),

    // ---- application shell -------------------------------------------------------------------
    cmd<&app_info_ops::app_version>("get_app_version"),
    cmd<&app_info_ops::build_number>("get_build_number"),
    cmd<&app_info_ops::runtime_platform>("get_runtime_platform"),
    cmd<&app_info_ops::help_text>("get_help_text"),
    cmd<&app_info_ops::release_notes_text>("get_release_notes_text"),
    cmd<&app_info_ops::oss_licenses_text>("get_oss_licenses_text"),
    cmd<&app_info_ops::installer_license_text>("get_installer_license_text"),
    cmd<&bodies::open_about>("open_about"),
    cmd<[] { app_info_ops::quit_app(); }>("quit_app"),
    cmd<[](const Text& m) { app_info_ops::log_info(m); }, Req<"message", Text>>("log_info"),
    cmd<[](const Text& m) { app_info_ops::log_frontend_error(m); }, Req<"message", Text>>(
        "log_frontend_error"),

    // ---- import, export and log files --------------------------------------------------------
    cmd<&io_ops::pick_csv_file, Req<"title", Text>>("pick_csv_file"),
    cmd<&io_ops::export_csv, Req<"payload", ExportPayload>, Req<"suggestedName", Text>>(
        "export_csv"),
    cmd<&io_ops::export_excel, Req<"payload", ExportPayload>, Req<"suggestedName", Text>>(
        "export_excel"),
    cmd<&io_ops::open_body, Req<"body", Text>, Req<"mimeHint", Text>>("open_body"),
    cmd<&io_ops::open_url, Req<"url", Text>>("open_url"),
    cmd<&io_ops::get_log_path>("get_log_path"),
    cmd<&io_ops::read_log_content>("read_log_content"),
    cmd<&io_ops::show_log_file>("show_log_file"),

    // ---- Google Drive ------------------------------------------------------------------------
    cmd<&bodies::connect_google_drive>("connect_google_drive", TASK),
    cmd<&bodies::disconnect_google_drive>("disconnect_google_drive", TASK),
    cmd<&bodies::drive_connection_status>("drive_connection_status"),
    cmd<&bodies::list_drive_files, Opt<"pageToken", Text>>("list_drive_files", TASK),
    cmd<&choose_drive_portfolio_destination, Req<"filename", Text>>(
        "choose_drive_portfolio_destination"),
    cmd<&bodies::download_drive_portfolio, Req<"fileId", Text>, Req<"operationId", Text>,
        Opt<"destinationPath", Text>>("download_drive_portfolio", TASK),
    cmd<&bodies::open_drive_managed_portfolio, Req<"manifestFileId", Text>,
        Req<"operationId", Text>, Req<"replaceLinkedLocal", bool>, Opt<"destinationPath", Text>>(
        "open_drive_managed_portfolio", TASK),
    cmd<&bodies::list_drive_portfolio_links>("list_drive_portfolio_links"),
    cmd<&bodies::save_and_link_to_google_drive, Req<"name", Text>, Req<"operationId", Text>>(
        "save_and_link_to_google_drive", TASK),
    cmd<&bodies::sync_drive_portfolio, Req<"operationId", Text>, Opt<"resolution", Text>>(
        "sync_drive_portfolio", TASK),

    // ---- quote and statistics retrieval ------------------------------------------------------
    cmd<&bodies::fetch_quotes, Req<"items", std::vector<InvestmentItem>>,
        Req<"servers", std::vector<QuoteServer>>, Opt<"requestId", Text>>("fetch_quotes", TASK),
    cmd<[](const OptText& id) { return quote_ops::cancel_fetch_quotes(id); },
        Opt<"requestId", Text>>("cancel_fetch_quotes"),
    cmd<&bodies::test_server, Req<"server", QuoteServer>, Req<"symbol", Text>>("test_server", TASK),
    cmd<&bodies::download_historical_quotes, Req<"server", ImportServer>, Req<"symbol", Text>,
        Req<"fromDate", Text>, Req<"toDate", Text>, Opt<"itemName", Text>>(
        "download_historical_quotes", TASK),
    cmd<&bodies::test_historical_import_config, Req<"server", ImportServer>, Req<"symbol", Text>,
        Req<"fromDate", Text>, Req<"toDate", Text>>("test_historical_import_config", TASK),
    cmd<[](const StatisticsServer& s, const Text& symbol) {
        // No application handle is passed: the server definition comes entirely from the
        // arguments, so the front end can try one that has not been saved.
        return statistics_ops::test_statistics_server_impl(s, symbol);
    },
        Req<"server", StatisticsServer>, Req<"symbol", Text>>("test_statistics_server", TASK),
    cmd<[](const Text& id, const OptText& server, const OptText& symbol) {
        // Both optional arguments have the same type, so their order matters and the compiler will
        // not catch a swap. With {"itemId": "7"} alone, server and symbol both arrive as none, and
        // the module chooses what to use in their place.
        return statistics_ops::fetch_item_statistics(app(), id, server, symbol);
    },
        Req<"itemId", Text>, Opt<"serverName", Text>, Opt<"requestSymbol", Text>>(
        "fetch_item_statistics", TASK),
    cmd<[](const Text& id) { return statistics_ops::get_item_statistics(app(), id); },
        Req<"itemId", Text>>("get_item_statistics"),
    cmd<[] { return statistics_ops::list_all_item_statistics(app()); }>("list_all_item_statistics"),
    cmd<[](const Text& id, const std::vector<ItemStatisticInput>& entries) {
        // As with the bulk quote rows, one unreadable entry rejects the whole list before anything
        // is saved for the item.
        return statistics_ops::save_item_statistics(app(), id, entries);
    },
        Req<"itemId", Text>, Req<"entries", std::vector<ItemStatisticInput>>>(
        "save_item_statistics"),
    cmd<[](const Text& id, const StatisticKey& key) {
        // The key is read as a StatisticKey by the records' reader and not as plain text, so a
        // value that reader refuses fails during decoding and never reaches the deletion.
        return statistics_ops::delete_item_statistic(app(), id, key);
    },
        Req<"itemId", Text>, Req<"key", StatisticKey>>("delete_item_statistic"),

    // ---- JavaScript runtime ------------------------------------------------------------------
    cmd<&sidecar_runtime::get_js_runtime_status>("get_js_runtime_status"),
    cmd<&sidecar_runtime::cancel_js_runtime_install>("cancel_js_runtime_install"),

    // ---- answered inside the dispatcher ------------------------------------------------------
    cmd<&bodies::health_status>("health_status"),
    cmd<[] { return app_state_ops::list_servers(); }>("list_servers"),
    cmd<[] { return app_state_ops::list_import_servers(); }>("list_import_servers"),
    cmd<[](const QuoteServer& s) { return app_state_ops::save_server(app(), s); },
        Req<"server", QuoteServer>>("save_server"),
    cmd<&bodies::get_js_runtime_download_plan, Opt<"request", JsRuntimeInstallRequest>>(
        "get_js_runtime_download_plan", BLOCKING, "get_js_runtime_download_plan task join error: "),
    cmd<&sidecar_runtime::install_js_runtime, Opt<"request", JsRuntimeInstallRequest>>(
        "install_js_runtime", BLOCKING, "install_js_runtime task join error: "),
    cmd<&sidecar_runtime::uninstall_js_runtime>("uninstall_js_runtime", BLOCKING,
                                                "uninstall_js_runtime task join error: "),
    cmd<&get_url_content_length_head, Req<"url", Text>>("get_url_content_length_head", TASK),
};

// The array takes its size from the rows, so this is what notices a row lost or added by accident,
// for instance in a merge. Change the number together with the table. It only counts: two rows
// with the same name would pass, although routing by exact name needs the names to be distinct.
static_assert(COMMANDS.size() == 99);

}  // namespace

// The span views a constexpr array with static storage, so it stays valid for the whole run, and
// it can be read even while other static objects are being initialised. Callers get read-only rows
// and own nothing.
std::span<const CommandRow> command_table() { return COMMANDS; }

}  // namespace morrowdesk::command_ops
