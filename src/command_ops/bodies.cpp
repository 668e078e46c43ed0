// Bodies of the commands that do more than call one operation: the in-place answers, the
// write-back retry, conflict resolution, the repair target and the Google Drive commands with
// their drive_access trace.

#include "command_ops/bodies.hpp"

#include "app_info_ops/app_info_ops.hpp"
#include "app_menu/app_menu.hpp"
#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "command_ops/rows.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::command_ops {

// The answer of get_portfolio_repair_target.
struct RepairTarget {
    std::string path;
};

}  // namespace morrowdesk::command_ops

namespace morrowdesk::models {
MD_RECORD(command_ops::RepairTarget, "", req("path", &R::path));
}  // namespace morrowdesk::models

namespace morrowdesk::command_ops {

namespace {
constexpr std::string_view DRIVE_TARGET = "drive_access";
constexpr std::string_view FLUSH_RETRY_REASON = "manual retry after flush failure";

const Operations& ops() { return operations(); }
}  // namespace

Operations& operations() {
    static Operations slots;
    return slots;
}

CommandResult trace_drive_command(std::string_view name, CommandResult result) {
    if (result) {
        logging::info(DRIVE_TARGET, "Google Drive {} completed", name);
    } else {
        logging::error(DRIVE_TARGET, "Google Drive {} failed: {}", name, result.error());
    }
    return result;
}

std::optional<std::string> choose_drive_portfolio_destination(const std::string& filename) {
    platform::FileDialogRequest request{
        .title = "Save Google Drive Portfolio As",
        .default_folder = {},
        .default_name = filename,
        .filters = {{.name = "Morrowdesk Portfolio", .extensions = {"mwdb"}}},
    };
    auto chosen = platform::dialogs().save_file(request);
    if (!chosen) return std::nullopt;
    return models::to_valid_utf8(chosen->string());
}

namespace bodies {

CommandResult health_status() {
    return encode_result(models::HealthStatus{
        .runtime = std::string(platform::PLATFORM_LAYER_NAME),
        .app_version = app_info_ops::app_version(),
    });
}

CommandResult log_info(const std::string& message) {
    app_info_ops::log_info(message);
    return nullptr;
}

CommandResult log_frontend_error(const std::string& message) {
    app_info_ops::log_frontend_error(message);
    return nullptr;
}

CommandResult open_about() {
    MD_TRY(app_menu::show_about_dialog_from_menu());
    return nullptr;
}

CommandResult quit_app() {
    app_info_ops::quit_app();
    return nullptr;
}

CommandResult get_settings() { return encode_result(app_state_ops::get_settings()); }

CommandResult save_settings(const models::AppSettings& settings) {
    return rows::encode_outcome(app_state_ops::save_settings(settings));
}

bool retry_portfolio_flush_installed() {
    return ops().cancel_pending_portfolio_flush_timer && ops().flush_active_portfolio_to_disk;
}

CommandResult retry_portfolio_flush() {
    ops().cancel_pending_portfolio_flush_timer(FLUSH_RETRY_REASON);
    return rows::encode_outcome(ops().flush_active_portfolio_to_disk());
}

CommandResult resolve_document_conflict(const bool& keep_mine) {
    Status done = ops().resolve_document_conflict(keep_mine);
    if (!done) return std::unexpected(done.error());
    // Loading the outside version replaced the data the front end shows.
    if (!keep_mine) platform::emit_event(events::MENU_PORTFOLIO_CHANGED, nullptr);
    return nullptr;
}

CommandResult get_portfolio_repair_target(const std::string& file_path) {
    auto path = ops().get_portfolio_repair_target(file_path);
    if (!path) return std::unexpected(path.error());
    return encode_result(RepairTarget{.path = std::move(*path)});
}

// ---- Google Drive ----------------------------------------------------------------------------

CommandResult connect_google_drive() {
    return trace_drive_command("connect", rows::encode_outcome(ops().connect_google_drive()));
}

CommandResult disconnect_google_drive() {
    return trace_drive_command("disconnect", rows::encode_outcome(ops().disconnect_google_drive()));
}

CommandResult drive_connection_status() {
    return trace_drive_command("connection status",
                               rows::encode_outcome(ops().drive_connection_status()));
}

CommandResult list_drive_files(const std::optional<std::string>& page_token) {
    return trace_drive_command("file listing",
                               rows::encode_outcome(ops().list_drive_files(page_token)));
}

CommandResult choose_drive_portfolio_destination(const std::string& filename) {
    return encode_result(command_ops::choose_drive_portfolio_destination(filename));
}

CommandResult download_drive_portfolio(const std::string& file_id, const std::string& operation_id,
                                       const std::optional<std::string>& destination_path) {
    return trace_drive_command("portfolio download",
                               rows::encode_outcome(ops().download_drive_portfolio(
                                   file_id, operation_id, destination_path)));
}

CommandResult open_drive_managed_portfolio(const std::string& manifest_file_id,
                                           const std::string& operation_id,
                                           const bool& replace_linked_local,
                                           const std::optional<std::string>& destination_path) {
    const std::string_view name =
        replace_linked_local ? "discard local and open cloud revision" : "managed portfolio open";
    logging::info(DRIVE_TARGET, "Google Drive {} started", name);
    return trace_drive_command(
        name, rows::encode_outcome(ops().open_drive_managed_portfolio(
                  manifest_file_id, operation_id, replace_linked_local, destination_path)));
}

CommandResult list_drive_portfolio_links() {
    return trace_drive_command("portfolio link listing",
                               rows::encode_outcome(ops().list_drive_portfolio_links()));
}

CommandResult save_and_link_to_google_drive(const std::string& name,
                                            const std::string& operation_id) {
    return trace_drive_command(
        "save and link",
        rows::encode_outcome(ops().save_and_link_to_google_drive(name, operation_id)));
}

CommandResult sync_drive_portfolio(const std::string& operation_id,
                                   const std::optional<std::string>& resolution) {
    return trace_drive_command(
        "sync", rows::encode_outcome(ops().sync_drive_portfolio(operation_id, resolution)));
}

CommandResult get_url_content_length_head(const std::string& url) {
    return rows::encode_outcome(command_ops::get_url_content_length_head(url));
}

}  // namespace bodies
}  // namespace morrowdesk::command_ops
