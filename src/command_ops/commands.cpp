// The command table: every command's name, thread kind, argument keys in decoding order and
// body. A row whose body is one operation names the operation slot; the result is encoded by
// the slot's return type.

#include "app_info_ops/app_info_ops.hpp"
#include "command_ops/bodies.hpp"
#include "command_ops/rows.hpp"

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
using O = Operations;

constexpr ThreadKind MAIN = ThreadKind::Main;
constexpr ThreadKind TASK = ThreadKind::Task;
constexpr ThreadKind BLOCKING = ThreadKind::TaskBlocking;
constexpr auto ALWAYS = &always_installed;

template <auto Slot>
constexpr auto INSTALLED = &slot_installed<Slot>;

constexpr std::array COMMANDS{
    // ---- portfolio data ----------------------------------------------------------------------
    op<&O::list_items>("list_items"),
    op<&O::save_item, Req<"item", InvestmentItem>>("save_item"),
    op<&O::delete_item, Req<"id", Text>>("delete_item"),
    op<&O::duplicate_item_with_transactions, Req<"sourceItemId", Text>>(
        "duplicate_item_with_transactions"),
    op<&O::list_transactions, Req<"itemId", Text>>("list_transactions"),
    op<&O::list_all_transactions_grouped>("list_all_transactions_grouped"),
    op<&O::save_transaction, Req<"tx", Transaction>>("save_transaction"),
    op<&O::save_bulk_transactions, Req<"txs", std::vector<Transaction>>>("save_bulk_transactions"),
    op<&O::delete_transaction, Req<"id", Text>>("delete_transaction"),
    op<&O::delete_bulk_transactions, Req<"ids", TextList>>("delete_bulk_transactions"),
    op<&O::get_qty_and_cost, Req<"itemId", Text>>("get_qty_and_cost"),
    op<&O::list_recurring, Req<"itemId", Text>>("list_recurring"),
    op<&O::save_recurring, Req<"template", RecurringTransaction>>("save_recurring"),
    op<&O::delete_recurring, Req<"id", Text>>("delete_recurring"),
    op<&O::generate_recurring_on_startup>("generate_recurring_on_startup"),
    op<&O::apply_split_formula, Req<"payload", SplitApplyPayload>>("apply_split_formula"),
    op<&O::get_quote_history, Req<"itemId", Text>, Req<"from", Text>, Req<"to", Text>>(
        "get_quote_history"),
    op<&O::list_all_quotes, Req<"itemId", Text>>("list_all_quotes"),
    op<&O::list_all_quotes_grouped>("list_all_quotes_grouped"),
    op<&O::save_quote, Req<"row", QuoteHistoryRowIn>>("save_quote"),
    op<&O::save_bulk_quotes, Req<"rows", std::vector<QuoteHistoryRowIn>>>("save_bulk_quotes"),
    op<&O::delete_quote, Req<"id", Text>>("delete_quote"),
    op<&O::delete_bulk_quotes, Req<"ids", TextList>>("delete_bulk_quotes"),
    op<&O::get_latest_prices>("get_latest_prices"),
    op<&O::get_latest_prices_for_items, Req<"itemIds", TextList>>("get_latest_prices_for_items"),
    op<&O::get_quote_metrics_grouped, Req<"timeframe", Text>>("get_quote_metrics_grouped"),
    op<&O::get_quote_metrics_grouped_for_items, Req<"timeframe", Text>, Req<"itemIds", TextList>>(
        "get_quote_metrics_grouped_for_items"),

    // ---- portfolio documents -----------------------------------------------------------------
    op<&O::new_portfolio>("new_portfolio"),
    op<&O::open_portfolio>("open_portfolio"),
    op<&O::open_recent_portfolio, Req<"filePath", Text>>("open_recent_portfolio"),
    op<&O::save_portfolio>("save_portfolio", BLOCKING, "save task failed: "),
    op<&O::save_portfolio_as>("save_portfolio_as"),
    op<&O::is_dirty>("get_portfolio_dirty"),
    op<&O::get_portfolio_path>("get_portfolio_path"),
    body<&bodies::retry_portfolio_flush, &bodies::retry_portfolio_flush_installed>(
        "retry_portfolio_flush"),
    op<&O::cancel_blocked_waits>("cancel_file_access_wait"),
    body<&bodies::resolve_document_conflict, INSTALLED<&O::resolve_document_conflict>,
         Req<"keepMine", bool>>("resolve_document_conflict", BLOCKING, "resolve task failed: "),
    body<&bodies::get_portfolio_repair_target, INSTALLED<&O::get_portfolio_repair_target>,
         Req<"filePath", Text>>("get_portfolio_repair_target"),
    op<&O::repair_portfolio, Req<"filePath", Text>>("repair_portfolio"),
    op<&O::prepare_startup_portfolio>("prepare_startup_portfolio"),

    // ---- settings and server lists -----------------------------------------------------------
    body<&bodies::get_settings, ALWAYS>("get_settings"),
    body<&bodies::save_settings, ALWAYS, Req<"settings", models::AppSettings>>("save_settings"),
    op<&O::save_import_server, Req<"server", ImportServer>>("save_import_server"),
    op<&O::delete_server, Req<"name", Text>>("delete_server"),
    op<&O::delete_import_server, Req<"name", Text>>("delete_import_server"),
    op<&O::list_statistics_servers>("list_statistics_servers"),
    op<&O::save_statistics_server, Req<"server", StatisticsServer>>("save_statistics_server"),
    op<&O::delete_statistics_server, Req<"name", Text>>("delete_statistics_server"),

    // ---- application shell -------------------------------------------------------------------
    body<&bodies::constant_text<&app_info_ops::app_version>, ALWAYS>("get_app_version"),
    body<&bodies::constant_text<&app_info_ops::build_number>, ALWAYS>("get_build_number"),
    body<&bodies::constant_text<&app_info_ops::runtime_platform>, ALWAYS>("get_runtime_platform"),
    body<&bodies::constant_text<&app_info_ops::help_text>, ALWAYS>("get_help_text"),
    body<&bodies::constant_text<&app_info_ops::release_notes_text>, ALWAYS>(
        "get_release_notes_text"),
    body<&bodies::constant_text<&app_info_ops::oss_licenses_text>, ALWAYS>("get_oss_licenses_text"),
    body<&bodies::constant_text<&app_info_ops::installer_license_text>, ALWAYS>(
        "get_installer_license_text"),
    body<&bodies::open_about, ALWAYS>("open_about"),
    body<&bodies::quit_app, ALWAYS>("quit_app"),
    body<&bodies::log_info, ALWAYS, Req<"message", Text>>("log_info"),
    body<&bodies::log_frontend_error, ALWAYS, Req<"message", Text>>("log_frontend_error"),

    // ---- import, export and log files --------------------------------------------------------
    op<&O::pick_csv_file, Req<"title", Text>>("pick_csv_file"),
    op<&O::export_csv, Req<"payload", ExportPayload>, Req<"suggestedName", Text>>("export_csv"),
    op<&O::export_excel, Req<"payload", ExportPayload>, Req<"suggestedName", Text>>("export_excel"),
    op<&O::open_body, Req<"body", Text>, Req<"mimeHint", Text>>("open_body"),
    op<&O::open_url, Req<"url", Text>>("open_url"),
    op<&O::get_log_path>("get_log_path"),
    op<&O::read_log_content>("read_log_content"),
    op<&O::show_log_file>("show_log_file"),

    // ---- Google Drive ------------------------------------------------------------------------
    body<&bodies::connect_google_drive, INSTALLED<&O::connect_google_drive>>("connect_google_drive",
                                                                             TASK),
    body<&bodies::disconnect_google_drive, INSTALLED<&O::disconnect_google_drive>>(
        "disconnect_google_drive", TASK),
    body<&bodies::drive_connection_status, INSTALLED<&O::drive_connection_status>>(
        "drive_connection_status"),
    body<&bodies::list_drive_files, INSTALLED<&O::list_drive_files>, Opt<"pageToken", Text>>(
        "list_drive_files", TASK),
    body<&bodies::choose_drive_portfolio_destination, ALWAYS, Req<"filename", Text>>(
        "choose_drive_portfolio_destination"),
    body<&bodies::download_drive_portfolio, INSTALLED<&O::download_drive_portfolio>,
         Req<"fileId", Text>, Req<"operationId", Text>, Opt<"destinationPath", Text>>(
        "download_drive_portfolio", TASK),
    body<&bodies::open_drive_managed_portfolio, INSTALLED<&O::open_drive_managed_portfolio>,
         Req<"manifestFileId", Text>, Req<"operationId", Text>, Req<"replaceLinkedLocal", bool>,
         Opt<"destinationPath", Text>>("open_drive_managed_portfolio", TASK),
    body<&bodies::list_drive_portfolio_links, INSTALLED<&O::list_drive_portfolio_links>>(
        "list_drive_portfolio_links"),
    body<&bodies::save_and_link_to_google_drive, INSTALLED<&O::save_and_link_to_google_drive>,
         Req<"name", Text>, Req<"operationId", Text>>("save_and_link_to_google_drive", TASK),
    body<&bodies::sync_drive_portfolio, INSTALLED<&O::sync_drive_portfolio>,
         Req<"operationId", Text>, Opt<"resolution", Text>>("sync_drive_portfolio", TASK),

    // ---- quote and statistics retrieval ------------------------------------------------------
    op<&O::fetch_quotes, Req<"items", std::vector<InvestmentItem>>,
       Req<"servers", std::vector<QuoteServer>>, Opt<"requestId", Text>>("fetch_quotes", TASK),
    op<&O::cancel_fetch_quotes, Opt<"requestId", Text>>("cancel_fetch_quotes"),
    op<&O::test_server, Req<"server", QuoteServer>, Req<"symbol", Text>>("test_server", TASK),
    op<&O::download_historical_quotes, Req<"server", ImportServer>, Req<"symbol", Text>,
       Req<"fromDate", Text>, Req<"toDate", Text>, Opt<"itemName", Text>>(
        "download_historical_quotes", TASK),
    op<&O::test_historical_import_config, Req<"server", ImportServer>, Req<"symbol", Text>,
       Req<"fromDate", Text>, Req<"toDate", Text>>("test_historical_import_config", TASK),
    op<&O::test_statistics_server, Req<"server", StatisticsServer>, Req<"symbol", Text>>(
        "test_statistics_server", TASK),
    op<&O::fetch_item_statistics, Req<"itemId", Text>, Opt<"serverName", Text>,
       Opt<"requestSymbol", Text>>("fetch_item_statistics", TASK),
    op<&O::get_item_statistics, Req<"itemId", Text>>("get_item_statistics"),
    op<&O::list_all_item_statistics>("list_all_item_statistics"),
    op<&O::save_item_statistics, Req<"itemId", Text>,
       Req<"entries", std::vector<ItemStatisticInput>>>("save_item_statistics"),
    op<&O::delete_item_statistic, Req<"itemId", Text>, Req<"key", StatisticKey>>(
        "delete_item_statistic"),

    // ---- JavaScript runtime ------------------------------------------------------------------
    op<&O::get_js_runtime_status>("get_js_runtime_status"),
    op<&O::cancel_js_runtime_install>("cancel_js_runtime_install"),

    // ---- answered inside the dispatcher ------------------------------------------------------
    body<&bodies::health_status, ALWAYS>("health_status"),
    op<&O::list_servers>("list_servers"),
    op<&O::list_import_servers>("list_import_servers"),
    op<&O::save_server, Req<"server", QuoteServer>>("save_server"),
    op<&O::get_js_runtime_download_plan, Opt<"request", JsRuntimeInstallRequest>>(
        "get_js_runtime_download_plan", BLOCKING, "get_js_runtime_download_plan task join error: "),
    op<&O::install_js_runtime, Opt<"request", JsRuntimeInstallRequest>>(
        "install_js_runtime", BLOCKING, "install_js_runtime task join error: "),
    op<&O::uninstall_js_runtime>("uninstall_js_runtime", BLOCKING,
                                 "uninstall_js_runtime task join error: "),
    body<&bodies::get_url_content_length_head, ALWAYS, Req<"url", Text>>(
        "get_url_content_length_head", TASK),
};

static_assert(COMMANDS.size() == 98);

}  // namespace

std::span<const CommandRow> command_table() { return COMMANDS; }

}  // namespace morrowdesk::command_ops
