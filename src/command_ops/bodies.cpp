// The application handle the commands work on, and the bodies of the commands that do more than
// call one module: the write-back retry, conflict resolution, the repair target, the start-up
// plan, the quote downloads through the installed client, and the Drive trace and dialog.

#include "command_ops/bodies.hpp"

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/json_error.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::command_ops {

namespace {
// Logging target shared by the Drive entries of this file.
constexpr std::string_view DRIVE_TARGET = "drive_access";
// Handed to the timer's cancellation as its reason.
constexpr std::string_view FLUSH_RETRY_REASON = "manual retry after flush failure";
}  // namespace

// One handle serves the whole process: it is made on the first call, and the language guarantees
// that concurrent first calls make it once. The reference stays valid until static objects are
// destroyed at exit.
db_store::AppHandle& portfolio_app() {
    static const auto handle = portfolio_ops::make_documents_app_handle();
    return *handle;
}

// Connects portfolio_ops to the other modules through callbacks, so the calls it needs from them
// are gathered in this one table. The take_pending_path entry empties the slot that cli_ops
// filled, which means that calling it a second time yields nothing unless a new path was stored in
// between.
const portfolio_ops::DocumentEdges& document_edges() {
    static const portfolio_ops::DocumentEdges edges{
        .take_pending_path = [] { return cli_ops::take_pending_portfolio_open_path(); },
        .refresh_menu = &app_menu::refresh_app_menu_impl,
        .clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache,
        .prepare_drive_link = &drive_sync::link_store::prepare_drive_link_for_activation,
        .apply_server_config_snapshot = &app_state_ops::apply_server_config_snapshot,
        .refresh_server_config_snapshot = &app_state_ops::refresh_server_config_snapshot,
    };
    return edges;
}

// Logs the outcome and returns it unchanged, so a caller can wrap a command's result without
// altering its answer. It does for a CommandResult what traced below does for the typed answers.
CommandResult trace_drive_command(std::string_view name, CommandResult result) {
    if (result) {
        logging::info(DRIVE_TARGET, "Google Drive {} completed", name);
    } else {
        logging::error(DRIVE_TARGET, "Google Drive {} failed: {}", name, result.error());
    }
    return result;
}

// Answers the path the user picked, or nothing when the dialog returns none. The file name is only
// the dialog's suggestion, so the chosen path may differ from it in both folder and name.
std::optional<std::string> choose_drive_portfolio_destination(const std::string& filename) {
    platform::FileDialogRequest request{
        .title = "Save Google Drive Portfolio As",
        .default_folder = {},
        .default_name = filename,
        .filters = {{.name = "Morrowdesk Portfolio", .extensions = {"mwdb"}}},
    };
    auto chosen = platform::dialogs().save_file(request);
    if (!chosen) return std::nullopt;
    // File names may hold arbitrary bytes, whereas the answer is passed on as text, hence the
    // conversion to valid UTF-8.
    return models::to_valid_utf8(chosen->string());
}

namespace bodies {

// Does not go through portfolio_app(), so asking for the status does not itself cause the
// application handle to be made.
models::HealthStatus health_status() {
    return {.runtime = std::string(platform::PLATFORM_LAYER_NAME),
            .app_version = app_info_ops::app_version()};
}

Status open_about() { return app_menu::show_about_dialog_from_menu(); }

// ---- Google Drive account -------------------------------------------------------------------

namespace {
// The outcome, traced under "drive_access", as the command answers it.
template <class T>
T traced(std::string_view name, T outcome) {
    // Tests the expected itself and not its content, so a successful answer that holds an empty
    // optional is logged as completed.
    if (outcome) {
        logging::info(DRIVE_TARGET, "Google Drive {} completed", name);
    } else {
        logging::error(DRIVE_TARGET, "Google Drive {} failed: {}", name, outcome.error());
    }
    // A by-value parameter is moved out on return, so the answer is not copied here.
    return outcome;
}
}  // namespace

// The call is evaluated before traced runs, so the log gets one line with the outcome and none for
// the start.
Expected<drive_sync::DriveConnectionStatus> connect_google_drive() {
    return traced("connect", drive_sync::connect_google_drive());
}

Status disconnect_google_drive() {
    return traced("disconnect", drive_sync::disconnect_google_drive());
}

Expected<std::optional<drive_sync::DriveConnectionStatus>> drive_connection_status() {
    return traced("connection status", drive_sync::drive_connection_status());
}

// Neither success nor failure is logged here, in contrast to the other account commands; the error
// reaches the caller only through the answer.
Expected<std::vector<drive_sync::link_store::DrivePortfolioLink>> list_drive_portfolio_links() {
    return drive_sync::link_store::load_drive_links();
}

// ---- Google Drive files ---------------------------------------------------------------------

Expected<drive_sync::DriveFilePage> list_drive_files(const OptText& page_token) {
    using Answer = Expected<drive_sync::DriveFilePage>;
    // The listing needs an access token first. A failure to get one ends the command and is logged
    // as a failed file listing, so both causes appear under one label. The error is wrapped in
    // Answer because the token's expected has a different value type.
    auto token = drive_sync::get_drive_access_token();
    if (!token) return traced("file listing", Answer(std::unexpected(token.error())));
    return traced("file listing", drive_sync::list_drive_files_page(*token, page_token));
}

Expected<drive_sync::DriveDownloadedFile> download_drive_portfolio(
    const std::string& file_id, const std::string& operation_id, const OptText& destination_path) {
    using Answer = Expected<drive_sync::DriveDownloadedFile>;
    auto file =
        drive_sync::download_drive_portfolio_with_filename(file_id, operation_id, std::nullopt);
    // Moving hands the error on in the same type; nothing has been stored at this point.
    if (!file) return traced("portfolio download", std::move(file));
    // With a destination, the command counts as completed only when the download and the store
    // have both succeeded; a failed store answers its error in place of the downloaded file.
    // Without a destination, this body stores nothing and just returns the file.
    if (destination_path) {
        if (auto ok = drive_sync::store_drive_download(portfolio_app(), *file, *destination_path);
            !ok)
            return traced("portfolio download", Answer(std::unexpected(ok.error())));
    }
    // file is a named variable, so without the move the downloaded content would be copied into
    // traced.
    return traced("portfolio download", std::move(file));
}

Expected<drive_sync::DriveManagedPortfolioDownload> open_drive_managed_portfolio(
    const std::string& manifest_file_id, const std::string& operation_id,
    const bool& replace_linked_local, const OptText& destination_path) {
    // The label only affects the log. The view is safe to keep because both choices are string
    // literals, which live as long as the program.
    const std::string_view label =
        replace_linked_local ? "discard local and open cloud revision" : "managed portfolio open";
    // Written before the work begins, so a run that is cut short still leaves a line in the log.
    logging::info(DRIVE_TARGET, "Google Drive {} started", label);
    // The Drive module gets the opening of a portfolio as a callback, bound here to the shared
    // handle and edges, so a portfolio opened through it takes the same route as other recent
    // portfolios.
    const drive_sync::ManagedOpenServices services{
        .open_recent_portfolio = [](const std::string& path) {
            return portfolio_ops::open_recent_portfolio(portfolio_app(), document_edges(), path);
        }};
    // Absent text stays an absent path. Converting it to an empty path instead would look like a
    // chosen destination.
    std::optional<std::filesystem::path> destination;
    if (destination_path) destination = *destination_path;
    return traced(label, drive_sync::open_drive_managed_portfolio_at_destination(
                             portfolio_app(), services, manifest_file_id, operation_id,
                             replace_linked_local, destination));
}

// ---- Google Drive publications ----------------------------------------------------------------

namespace {
// Common tail of both publication commands: an error is passed on as it is, an outcome is first
// converted to the record the front end receives, and either is logged under the given name.
Expected<drive_sync::upload::DriveSyncAnswer> sync_answer(
    std::string_view name,
    std::expected<drive_sync::upload::DriveSyncOutcome, std::string> outcome) {
    using Answer = Expected<drive_sync::upload::DriveSyncAnswer>;
    if (!outcome) return traced(name, Answer(std::unexpected(outcome.error())));
    return traced(name, Answer(drive_sync::upload::drive_sync_answer(*outcome)));
}
}  // namespace

Expected<drive_sync::upload::DriveSyncAnswer> save_and_link_to_google_drive(
    const std::string& name, const std::string& operation_id) {
    return sync_answer("save and link", drive_sync::upload::save_and_link_to_google_drive(
                                            portfolio_app(), name, operation_id));
}

// The optional resolution is handed on unchanged, including when it is absent.
Expected<drive_sync::upload::DriveSyncAnswer> sync_drive_portfolio(const std::string& operation_id,
                                                                   const OptText& resolution) {
    return sync_answer("sync", drive_sync::upload::sync_drive_portfolio(portfolio_app(),
                                                                        operation_id, resolution));
}

Expected<sidecar_runtime::JsRuntimeDownloadPlan> get_js_runtime_download_plan(
    const std::optional<models::JsRuntimeInstallRequest>& request) {
    return sidecar_runtime::get_js_runtime_download_plan(request);
}

Status retry_portfolio_flush() {
    // The timer is cancelled before the flush, so that a scheduled one is not left to follow the
    // manual one. The command's answer is that of the flush alone.
    portfolio_ops::cancel_pending_portfolio_flush_timer(FLUSH_RETRY_REASON);
    return portfolio_ops::flush_active_portfolio_to_disk(portfolio_app());
}

Status resolve_document_conflict(const bool& keep_mine) {
    return workspace_store::resolve_document_conflict_command(portfolio_app(), keep_mine);
}

// The path is wrapped in a record, so the front end receives an object with a "path" key and not a
// bare string.
Expected<RepairTarget> get_portfolio_repair_target(const std::string& file_path) {
    MD_ASSIGN_OR_RETURN(auto target, db_store::next_repaired_portfolio_path(file_path));
    return RepairTarget{.path = target.string()};
}

// The edges passed along include take_pending_path, through which a file selected at launch can
// reach the start-up plan.
Expected<portfolio_ops::StartupPortfolioPlan> prepare_startup_portfolio() {
    return portfolio_ops::prepare_startup_portfolio(portfolio_app(), document_edges());
}

Expected<std::vector<models::QuoteResultOut>> fetch_quotes(
    const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers, const OptText& request_id) {
    // Only a call with an id uses the variant that takes one. The optional itself is passed, not
    // its text, and both branches work on the same handle, items and servers.
    if (request_id) {
        return quote_ops::fetch_and_store_quotes_with_request(portfolio_app(), items, servers,
                                                              request_id);
    }
    return quote_ops::fetch_and_store_quotes(portfolio_app(), items, servers);
}

// The server tests and the historical downloads use the client start-up installed for the quote
// downloads, so proxy and time limits are the same as for an update run.
Expected<models::TestServerResultOut> test_server(const models::QuoteServer& server,
                                                  const std::string& symbol) {
    // Kept in a local so that the client factory and the sidecar come from the same set of
    // services.
    const auto downloads = quote_ops::quote_download_services();
    return quote_ops::test_server(server, symbol, downloads.make_client, downloads.sidecar);
}

// Needs only the client factory, not the sidecar that a server test also receives. The services
// are asked for on each call and not kept between calls.
Expected<std::vector<models::HistoricalQuoteRowOut>> download_historical_quotes(
    const models::ImportServer& server, const std::string& symbol, const std::string& from,
    const std::string& to, const OptText& item_name) {
    return quote_ops::download_historical_quotes(server, symbol, from, to, item_name,
                                                 quote_ops::quote_download_services().make_client);
}

// Takes the same server, symbol and date range as the download, but no item name.
Expected<models::HistoricalImportTestResultOut> test_historical_import_config(
    const models::ImportServer& server, const std::string& symbol, const std::string& from,
    const std::string& to) {
    return quote_ops::test_historical_import_config(
        server, symbol, from, to, quote_ops::quote_download_services().make_client);
}

}  // namespace bodies
}  // namespace morrowdesk::command_ops
