/*
 * Runs the document commands on top of the workspace store, the settings store and the platform
 * dialogs. A switch first checks its edges, then has pending changes flushed, prepares or
 * activates the chosen file, rebuilds the menu and announces the change last, so listeners find
 * the new state in place. Cancelling a dialog, or the prompt after a failed flush, is a success
 * with an empty optional, not an error. Save and Save As hold the flush execution lock while they
 * compact and export, which keeps other holders of that lock out of the working copy.
 */
#include "portfolio_ops/documents.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "portfolio_ops/file_checks.hpp"
#include "portfolio_ops/flush_guard.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/writeback.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace fs = std::filesystem;

namespace {

using detail::BUSY_MARKER;
using detail::file_exists;
using detail::os_error_text;

std::vector<platform::FileFilter> portfolio_filter() {
    return {platform::FileFilter{"Morrowdesk Portfolio", {"mwdb"}}};
}

// Returns the bare unexpected so that it converts to any expected with a string error, whatever
// its value type.
std::unexpected<std::string> not_installed(std::string_view name) {
    return std::unexpected("document service `" + std::string(name) + "` is not installed");
}

// The edges a switch ends with (activation, the menu rebuild), checked before it changes
// anything: an unset one must not leave a switched document behind a stale menu.
DocResult switch_edges_installed(const DocumentEdges& edges) {
    // The menu is tested first, so when several edges are unset the error names `refresh_menu`.
    if (!edges.refresh_menu) return not_installed("refresh_menu");
    if (auto missing = missing_activation_edge(edges)) return not_installed(*missing);
    return {};
}

void announce_portfolio_changed() {
    try {
        platform::emit_event(PORTFOLIO_CHANGED_EVENT, nullptr);
    } catch (...) {
        // A failure to announce never undoes the switch.
    }
}

}  // namespace

// ---- new, open, open recent ----------------------------------------------------------------

DocResult create_empty_portfolio_file(const fs::path& path) {
    // A bare name such as "a.mwdb" has an empty parent and is refused, so the file never lands in
    // whatever the current directory happens to be.
    const fs::path parent = path.parent_path();
    if (parent.empty()) {
        return std::unexpected(fmt::format(
            "failed to create portfolio file {}: missing parent directory", path.string()));
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(fmt::format("failed to create portfolio directory {}: {}",
                                           parent.string(), os_error_text(ec)));
    }
    // Mode "wb" truncates an existing file to zero bytes, so a caller must be done with the old
    // content. SQLite accepts a zero-byte file as an empty database.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The short circuit keeps fclose away from a null pointer. Whichever call failed has just set
    // errno, so it is read before anything else can overwrite it.
    if (f == nullptr || std::fclose(f) != 0) {
        const std::error_code err(errno, std::generic_category());
        return std::unexpected(fmt::format("failed to create empty portfolio file {}: {}",
                                           path.string(), os_error_text(err)));
    }
    return {};
}

DocResult reset_system_items_for_new_portfolio(db_store::AppHandle& app,
                                               const DocumentEdges& edges) {
    // Tested here too, because this function can be called directly and must not delete rows when
    // it cannot clear the cache afterwards.
    if (!edges.clear_quote_metrics_cache) return not_installed("clear_quote_metrics_cache");
    // No path is passed in: the database opened is whichever one the application handle leads to
    // at this moment. Call this only after the new portfolio has become the active one, or the
    // rows of the previous portfolio are deleted.
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    // Removes the rows and keeps the tables. The steps below then put back the system items, the
    // cash quote history and the total investment snapshot, each stopping the reset if it fails.
    if (auto r = conn.db().exec("DELETE FROM recurring_tx; DELETE FROM tx; "
                                "DELETE FROM quote_history; DELETE FROM items;");
        !r) {
        return std::unexpected("failed to clear portfolio data for new portfolio: " +
                               r.error().message);
    }
    MD_TRY(db_store::ensure_seed_system_items(conn.db()));
    const bool one_per_day = settings_store::read_settings().disable_intraday_quote_storage;
    MD_TRY(native_utils::ensure_cash_quote_history_initialized(conn.db(), one_per_day));
    MD_TRY(native_utils::upsert_total_investment_snapshot(conn.db(), one_per_day));
    // Cleared after the database steps have succeeded, so that metrics computed from the deleted
    // rows are not served for the new portfolio.
    edges.clear_quote_metrics_cache("reset_system_items_for_new_portfolio");
    schedule_portfolio_flush_after_change(app, "reset_system_items_for_new_portfolio");
    return {};
}

SwitchResult new_portfolio(db_store::AppHandle& app, const DocumentEdges& edges) {
    MD_TRY(switch_edges_installed(edges));
    const platform::Folders folders = platform::resolve_folders();
    platform::FileDialogRequest dialog;
    dialog.title = "New Portfolio";
    // Without a known home folder the dialog starts from the relative folder "Portfolios".
    dialog.default_folder =
        folders.home_dir.empty() ? fs::path("Portfolios") : folders.home_dir / "Portfolios";
    dialog.default_name = "portfolio.mwdb";
    dialog.filters = portfolio_filter();
    // The save dialog confirms replacing an existing file before it answers.
    const auto chosen = platform::dialogs().save_file(dialog);
    if (!chosen) {
        logging::debug(LOG_TARGET, "new_portfolio: user cancelled dialog");
        return std::optional<std::string>{};
    }
    // Comes before any change on disk, since the chosen file may be the active document itself.
    // Declining after a failed flush leaves everything as it was.
    if (!ensure_flushed_before_action(app, "creating a new portfolio")) {
        logging::info(LOG_TARGET, "new_portfolio: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    const fs::path path = *chosen;
    const std::string text = path.string();
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return std::unexpected("failed to create target portfolio directory: " +
                                   os_error_text(ec));
        }
    }
    // The replaced file is removed outright, and a failure stops the command before the side files
    // and the working copy are touched.
    if (file_exists(path)) {
        fs::remove(path, ec);
        if (ec) {
            std::string message = "failed to remove existing portfolio file: " + os_error_text(ec);
            logging::error(LOG_TARGET, "new_portfolio: {}", message);
            return std::unexpected(std::move(message));
        }
    }
    // Order matters from here on. Side files left by a replaced database could be taken by SQLite
    // for those of the new one, and a working copy kept for this path would belong to the old
    // content, so both go before the empty file is created and prepared.
    MD_TRY(clear_sqlite_sidecars(path));
    MD_TRY(workspace_store::discard_working_copy(app, path));
    MD_TRY(create_empty_portfolio_file(path));
    MD_TRY(workspace_store::prepare_for_activation(app, path));
    models::AppSettings settings = settings_store::read_settings();
    // The path is recorded only after the file is prepared, so a failure up to that point does not
    // put it in the stored settings. The write must come before the reset below, which works on
    // the active portfolio.
    settings_store::track_recent_portfolio(settings, text);
    MD_TRY(settings_store::write_settings(settings));
    MD_TRY(reset_system_items_for_new_portfolio(app, edges));
    // A failed first save does not fail the command: the portfolio is already active, and the
    // reset above has scheduled a flush that can write it later.
    if (auto r = workspace_store::export_active(app, workspace_store::ExportMode::Forced); !r) {
        logging::warn(LOG_TARGET, "new_portfolio: initial save to '{}' failed, will retry: {}",
                      text, r.error());
    }
    MD_TRY(edges.refresh_menu());
    announce_portfolio_changed();
    std::printf("[app_lib::portfolio_ops][INFO] new_portfolio: created portfolio at %s\n",
                text.c_str());
    std::fflush(stdout);
    logging::info(LOG_TARGET, "new_portfolio: created at {}", text);
    return std::optional<std::string>{text};
}

SwitchResult open_portfolio(db_store::AppHandle& app, const DocumentEdges& edges) {
    MD_TRY(switch_edges_installed(edges));
    platform::FileDialogRequest dialog;
    dialog.title = "Open Portfolio";
    dialog.filters = portfolio_filter();
    const auto chosen = platform::dialogs().pick_file(dialog);
    if (!chosen) {
        logging::debug(LOG_TARGET, "open_portfolio: user cancelled dialog");
        return std::optional<std::string>{};
    }
    // Asked after the dialog, so cancelling the file choice causes no flush. The checks on the
    // chosen path follow, which means the active portfolio is flushed even if the new file turns
    // out to be unusable.
    if (!ensure_flushed_before_action(app, "opening another portfolio")) {
        logging::info(LOG_TARGET, "open_portfolio: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    const std::string path = chosen->string();
    // Tested before the existence check so that the user reads about the length and not that the
    // file is missing.
    if (auto too_long = base::path_too_long(*chosen)) {
        std::string message = fmt::format("failed to open portfolio file {}: {}", path, *too_long);
        logging::error(LOG_TARGET, "open_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    if (!file_exists(*chosen)) {
        std::string message = "portfolio file does not exist: " + path;
        logging::error(LOG_TARGET, "open_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    // The inner error is wrapped with the path. On failure the menu is not rebuilt and no change
    // is announced.
    if (auto r = activate_portfolio_path(app, edges, path); !r) {
        return std::unexpected(
            fmt::format("failed to open portfolio file {}: {}", path, r.error()));
    }
    MD_TRY(edges.refresh_menu());
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "open_portfolio: opened from {}", path);
    return std::optional<std::string>{path};
}

SwitchResult open_recent_portfolio(db_store::AppHandle& app, const DocumentEdges& edges,
                                   const std::string& file_path) {
    MD_TRY(switch_edges_installed(edges));
    // There is no dialog here, so the flush comes right after the edge check. Cancelling it leaves
    // the recent list unchanged.
    if (!ensure_flushed_before_action(app, "opening another portfolio")) {
        logging::info(LOG_TARGET, "open_recent_portfolio: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    // An entry that can no longer be opened is dropped from the recent list before the error is
    // returned, so it is not offered again. The same is done for a missing file below.
    if (auto too_long = base::path_too_long(file_path)) {
        remove_recent_portfolio_entry(edges, file_path);
        std::string message =
            fmt::format("failed to open portfolio file {}: {}", file_path, *too_long);
        logging::warn(LOG_TARGET, "open_recent_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    if (!file_exists(file_path)) {
        remove_recent_portfolio_entry(edges, file_path);
        std::string message = "portfolio file does not exist: " + file_path;
        logging::warn(LOG_TARGET, "open_recent_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    if (auto r = activate_portfolio_path(app, edges, file_path); !r) {
        // The marker is searched for in the error text, so code that rewords an activation error
        // has to keep it. For example, an error containing the marker keeps the entry, while one
        // about a damaged file removes it.
        logging::warn(LOG_TARGET, "open_recent_portfolio: failed to activate {}: {}", file_path,
                      r.error());
        // A file another program keeps locked is still the user's; it stays in the list.
        if (r.error().find(BUSY_MARKER) == std::string::npos) {
            remove_recent_portfolio_entry(edges, file_path);
        }
        return std::unexpected(
            fmt::format("failed to open portfolio file {}: {}", file_path, r.error()));
    }
    MD_TRY(edges.refresh_menu());
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "open_recent_portfolio: opened from {}", file_path);
    return std::optional<std::string>{file_path};
}

// ---- save, save as -------------------------------------------------------------------------

std::expected<std::string, std::string> save_portfolio(db_store::AppHandle& app) {
    // The timer is cancelled before the lock is taken, since this save does the flush itself. A
    // flush already running under the lock is waited for on the next line.
    cancel_pending_portfolio_flush_timer("saving portfolio");
    std::lock_guard lock(portfolio_flush_execution_lock());
    // This and "unchanged" are successful answers, not errors; the caller has to react to
    // "needsSaveAs" by starting Save As.
    if (!workspace_store::active_document_path(app)) {
        logging::info(LOG_TARGET, "save_portfolio: portfolio has no file, asking for a location");
        return std::string("needsSaveAs");
    }
    // Tested under the lock, so a flush that was still running has finished and its result is
    // taken into account.
    if (!workspace_store::is_dirty(app)) {
        logging::info(LOG_TARGET, "file_io: save skipped, the portfolio has no unsaved changes");
        return std::string("unchanged");
    }
    logging::info(LOG_TARGET, "file_io: save start");
    // The lock is already held here, so the variant for callers holding it is used. Flushing comes
    // first, then compaction, then the export, so that the document receives the latest changes in
    // compacted form. The first failure ends the save without an export.
    MD_TRY(flush_working_copy_locked(app));
    MD_ASSIGN_OR_RETURN(auto working_copy, db_store::portfolio_db_path(app));
    MD_TRY(compact_working_copy(working_copy));
    MD_TRY(workspace_store::export_active(app, workspace_store::ExportMode::Strict));
    logging::info(LOG_TARGET, "file_io: save done");
    return std::string("saved");
}

std::expected<std::string, std::string> save_portfolio_command(db_store::AppHandle& app) {
    // The task refers to app by reference, which is sound because get() below blocks until the
    // task has finished.
    auto task = platform::post_blocking([&app] { return save_portfolio(app); });
    try {
        // An error returned by the save passes through unchanged. Only an exception, which get()
        // rethrows here, is turned into the "save task failed" text.
        return task.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("save task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("save task failed: unknown failure"));
    }
}

SwitchResult save_portfolio_as(db_store::AppHandle& app, const DocumentEdges& edges) {
    MD_TRY(switch_edges_installed(edges));
    const models::AppSettings settings = settings_store::read_settings();
    platform::FileDialogRequest dialog;
    dialog.title = "Save Portfolio";
    // Offers the last portfolio path as the name, or "portfolio.mwdb" when none is stored.
    dialog.default_name = settings.last_portfolio_path.value_or("portfolio.mwdb");
    dialog.filters = portfolio_filter();
    const auto chosen = platform::dialogs().save_file(dialog);
    if (!chosen) {
        logging::debug(LOG_TARGET, "save_portfolio_as: user cancelled dialog");
        return std::optional<std::string>{};
    }
    if (!ensure_flushed_before_action(app, "saving portfolio")) {
        logging::info(LOG_TARGET, "save_portfolio_as: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    const fs::path target = *chosen;
    const std::string text = target.string();
    {
        // The lock covers the compaction and the export and is released at the end of this block,
        // before activation starts.
        std::lock_guard lock(portfolio_flush_execution_lock());
        MD_ASSIGN_OR_RETURN(auto working_copy, db_store::portfolio_db_path(app));
        logging::info(LOG_TARGET, "file_io: save as start target='{}'", text);
        // With no working copy there is nothing to export, so the target becomes an empty file and
        // activation goes on from there.
        if (!file_exists(working_copy)) {
            MD_TRY(create_empty_portfolio_file(target));
        } else {
            MD_TRY(compact_working_copy(working_copy));
            // The document recorded now selects the export. With none, the working copy is
            // exported as unlinked. With /a/x.mwdb recorded and /a/x.mwdb chosen, the active
            // document is written in forced mode. With /a/y.mwdb chosen, it is exported to the new
            // path.
            const auto document = workspace_store::active_document_path(app);
            if (!document) {
                MD_TRY(workspace_store::export_unlinked_as(app, working_copy, target));
            } else if (db_store::portfolio_paths_match(*document, target)) {
                MD_TRY(workspace_store::export_active(app, workspace_store::ExportMode::Forced));
            } else {
                MD_TRY(workspace_store::export_active_as(app, target));
            }
            logging::info(LOG_TARGET, "file_io: save as done target='{}'", text);
        }
    }
    // Reached by every branch above, including a save onto the same file, so the target always
    // goes through activation before its path is returned.
    MD_TRY(activate_portfolio_path(app, edges, text));
    MD_TRY(edges.refresh_menu());
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "save_portfolio_as: saved to {}", text);
    return std::optional<std::string>{text};
}

// ---- queries and repair --------------------------------------------------------------------

std::optional<std::string> active_document_text(db_store::AppHandle& app) {
    auto document = workspace_store::active_document_path(app);
    if (!document) return std::nullopt;
    return workspace_store::path_text(*document);
}

std::expected<std::string, std::string> get_portfolio_path(db_store::AppHandle& app) {
    // Without a recorded document the answer is the path of the database in use, so a caller
    // cannot assume that it names a file the user chose.
    if (auto doc = active_document_text(app)) return *doc;
    MD_ASSIGN_OR_RETURN(auto path, db_store::portfolio_db_path(app));
    return path.string();
}

std::expected<std::string, std::string> repair_portfolio(const std::string& file_path) {
    // The recovered portfolio goes to a new file whose path is returned. It is not activated here;
    // opening it is left to the caller.
    MD_ASSIGN_OR_RETURN(auto repaired, db_store::repair_portfolio_to_new_file(file_path));
    logging::info(LOG_TARGET, "repair_portfolio: recovered '{}' into '{}'", file_path,
                  repaired.string());
    return repaired.string();
}

std::expected<nlohmann::ordered_json, std::string> get_portfolio_repair_target(
    const std::string& file_path) {
    // Only asks for the target path and does not start a repair, so the path can be shown
    // beforehand.
    MD_ASSIGN_OR_RETURN(auto target, db_store::next_repaired_portfolio_path(file_path));
    nlohmann::ordered_json out;
    out["path"] = target.string();
    return out;
}

}  // namespace morrowdesk::portfolio_ops
