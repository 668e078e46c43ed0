#include "portfolio_ops/documents.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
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
using detail::remove_side_files;

std::vector<platform::FileFilter> portfolio_filter() {
    return {platform::FileFilter{"Morrowdesk Portfolio", {"mwdb"}}};
}

models::AppSettings read_settings(const DocumentServices& s) {
    return s.base.read_settings ? s.base.read_settings() : settings_store::read_settings();
}
DocResult write_settings(const DocumentServices& s, const models::AppSettings& v) {
    return s.base.write_settings ? s.base.write_settings(v) : settings_store::write_settings(v);
}
std::unexpected<std::string> not_installed(std::string_view name) {
    return std::unexpected("document service `" + std::string(name) + "` is not installed");
}

// A document step the wiring left unset fails the command by name; skipping it would report a
// save that wrote nothing.
template <class F, class... A>
DocResult required(const F& step, std::string_view name, A&&... args) {
    if (!step) return not_installed(name);
    return step(std::forward<A>(args)...);
}

// The steps every switch ends with, checked before it changes anything: an unset one must not
// leave a switched document behind a stale menu.
DocResult switch_steps_installed(const DocumentServices& s) {
    if (!s.base.activate) return not_installed("activate");
    if (!s.base.refresh_menu) return not_installed("refresh_menu");
    if (!s.active_document_path) return not_installed("active_document_path");
    return {};
}
DocResult refresh_menu(const DocumentServices& s) { return s.base.refresh_menu(); }
DocResult activate(const DocumentServices& s, const std::string& path) {
    return s.base.activate(path);
}

DocResult clear_sidecars(const DocumentServices& s, const fs::path& path) {
    if (s.base.clear_sidecars) return s.base.clear_sidecars(path);
    return remove_side_files(path);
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
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fclose(f) != 0) {
        const std::error_code err(errno, std::generic_category());
        return std::unexpected(fmt::format("failed to create empty portfolio file {}: {}",
                                           path.string(), os_error_text(err)));
    }
    return {};
}

DocResult reset_system_items_for_new_portfolio(db_store::AppHandle& app,
                                               const DocumentServices& s) {
    if (!s.clear_quote_metrics_cache) return not_installed("clear_quote_metrics_cache");
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    if (auto r = conn.db().exec("DELETE FROM recurring_tx; DELETE FROM tx; "
                                "DELETE FROM quote_history; DELETE FROM items;");
        !r) {
        return std::unexpected("failed to clear portfolio data for new portfolio: " +
                               r.error().message);
    }
    if (auto r = db_store::ensure_seed_system_items(conn.db()); !r) return r;
    const models::AppSettings settings = read_settings(s);
    const bool one_per_day = settings.disable_intraday_quote_storage;
    if (auto r = s.ensure_cash_quote_history_initialized
                     ? s.ensure_cash_quote_history_initialized(conn.db(), settings)
                     : native_utils::ensure_cash_quote_history_initialized(conn.db(), one_per_day);
        !r) {
        return r;
    }
    if (auto r = s.upsert_total_investment_snapshot
                     ? s.upsert_total_investment_snapshot(conn.db(), settings)
                     : native_utils::upsert_total_investment_snapshot(conn.db(), one_per_day);
        !r) {
        return r;
    }
    s.clear_quote_metrics_cache("reset_system_items_for_new_portfolio");
    schedule_portfolio_flush_after_change(app, "reset_system_items_for_new_portfolio");
    return {};
}

SwitchResult new_portfolio(db_store::AppHandle& app, const DocumentServices& s) {
    MD_TRY(switch_steps_installed(s));
    if (!s.clear_quote_metrics_cache) return not_installed("clear_quote_metrics_cache");
    const platform::Folders folders = platform::resolve_folders();
    platform::FileDialogRequest dialog;
    dialog.title = "New Portfolio";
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
    if (file_exists(path)) {
        fs::remove(path, ec);
        if (ec) {
            std::string message = "failed to remove existing portfolio file: " + os_error_text(ec);
            logging::error(LOG_TARGET, "new_portfolio: {}", message);
            return std::unexpected(std::move(message));
        }
    }
    MD_TRY(clear_sidecars(s, path));
    MD_TRY(required(s.discard_working_copy, "discard_working_copy", path));
    MD_TRY(create_empty_portfolio_file(path));
    MD_TRY(required(s.prepare_for_activation, "prepare_for_activation", path));
    models::AppSettings settings = read_settings(s);
    settings_store::track_recent_portfolio(settings, text);
    MD_TRY(write_settings(s, settings));
    MD_TRY(reset_system_items_for_new_portfolio(app, s));
    {
        if (auto r = required(s.export_active_forced, "export_active_forced"); !r) {
            logging::warn(LOG_TARGET, "new_portfolio: initial save to '{}' failed, will retry: {}",
                          text, r.error());
        }
    }
    MD_TRY(refresh_menu(s));
    announce_portfolio_changed();
    std::printf("[app_lib::portfolio_ops][INFO] new_portfolio: created portfolio at %s\n",
                text.c_str());
    std::fflush(stdout);
    logging::info(LOG_TARGET, "new_portfolio: created at {}", text);
    return std::optional<std::string>{text};
}

SwitchResult open_portfolio(db_store::AppHandle& app, const DocumentServices& s) {
    MD_TRY(switch_steps_installed(s));
    platform::FileDialogRequest dialog;
    dialog.title = "Open Portfolio";
    dialog.filters = portfolio_filter();
    const auto chosen = platform::dialogs().pick_file(dialog);
    if (!chosen) {
        logging::debug(LOG_TARGET, "open_portfolio: user cancelled dialog");
        return std::optional<std::string>{};
    }
    if (!ensure_flushed_before_action(app, "opening another portfolio")) {
        logging::info(LOG_TARGET, "open_portfolio: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    const std::string path = chosen->string();
    if (!file_exists(*chosen)) {
        std::string message = "portfolio file does not exist: " + path;
        logging::error(LOG_TARGET, "open_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    if (auto r = activate(s, path); !r) {
        return std::unexpected(
            fmt::format("failed to open portfolio file {}: {}", path, r.error()));
    }
    MD_TRY(refresh_menu(s));
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "open_portfolio: opened from {}", path);
    return std::optional<std::string>{path};
}

SwitchResult open_recent_portfolio(db_store::AppHandle& app, const DocumentServices& s,
                                   const std::string& file_path) {
    MD_TRY(switch_steps_installed(s));
    if (!ensure_flushed_before_action(app, "opening another portfolio")) {
        logging::info(LOG_TARGET, "open_recent_portfolio: cancelled by user after flush failure");
        return std::optional<std::string>{};
    }
    if (!file_exists(file_path)) {
        remove_recent_portfolio_entry(s.base, file_path);
        std::string message = "portfolio file does not exist: " + file_path;
        logging::warn(LOG_TARGET, "open_recent_portfolio: {}", message);
        return std::unexpected(std::move(message));
    }
    if (auto r = activate(s, file_path); !r) {
        logging::warn(LOG_TARGET, "open_recent_portfolio: failed to activate {}: {}", file_path,
                      r.error());
        // A file another program keeps locked is still the user's; it stays in the list.
        if (r.error().find(BUSY_MARKER) == std::string::npos) {
            remove_recent_portfolio_entry(s.base, file_path);
        }
        return std::unexpected(
            fmt::format("failed to open portfolio file {}: {}", file_path, r.error()));
    }
    MD_TRY(refresh_menu(s));
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "open_recent_portfolio: opened from {}", file_path);
    return std::optional<std::string>{file_path};
}

// ---- save, save as -------------------------------------------------------------------------

std::expected<std::string, std::string> save_portfolio(db_store::AppHandle& app,
                                                       const DocumentServices& s) {
    if (!s.active_document_path) return not_installed("active_document_path");
    if (!s.is_dirty) return not_installed("is_dirty");
    cancel_pending_portfolio_flush_timer("saving portfolio");
    std::lock_guard lock(portfolio_flush_execution_lock());
    if (!s.active_document_path()) {
        logging::info(LOG_TARGET, "save_portfolio: portfolio has no file, asking for a location");
        return std::string("needsSaveAs");
    }
    if (!s.is_dirty()) {
        logging::info(LOG_TARGET, "file_io: save skipped, the portfolio has no unsaved changes");
        return std::string("unchanged");
    }
    logging::info(LOG_TARGET, "file_io: save start");
    MD_TRY(flush_working_copy_locked(app));
    MD_ASSIGN_OR_RETURN(auto working_copy, db_store::portfolio_db_path(app));
    MD_TRY(required(s.compact_working_copy, "compact_working_copy", working_copy));
    MD_TRY(required(s.export_active_strict, "export_active_strict"));
    logging::info(LOG_TARGET, "file_io: save done");
    return std::string("saved");
}

std::expected<std::string, std::string> save_portfolio_command(db_store::AppHandle& app,
                                                               const DocumentServices& s) {
    auto task = platform::post_blocking([&app, &s] { return save_portfolio(app, s); });
    try {
        return task.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("save task failed: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("save task failed: unknown failure"));
    }
}

SwitchResult save_portfolio_as(db_store::AppHandle& app, const DocumentServices& s) {
    MD_TRY(switch_steps_installed(s));
    const models::AppSettings settings = read_settings(s);
    platform::FileDialogRequest dialog;
    dialog.title = "Save Portfolio";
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
        std::lock_guard lock(portfolio_flush_execution_lock());
        MD_ASSIGN_OR_RETURN(auto working_copy, db_store::portfolio_db_path(app));
        logging::info(LOG_TARGET, "file_io: save as start target='{}'", text);
        if (!file_exists(working_copy)) {
            MD_TRY(create_empty_portfolio_file(target));
        } else {
            MD_TRY(required(s.compact_working_copy, "compact_working_copy", working_copy));
            DocResult written;
            const auto document = s.active_document_path();
            if (!document) {
                written =
                    required(s.export_unlinked_as, "export_unlinked_as", working_copy, target);
            } else if (db_store::portfolio_paths_match(*document, target)) {
                written = required(s.export_active_forced, "export_active_forced");
            } else {
                written = required(s.export_active_as, "export_active_as", target);
            }
            if (!written) return std::unexpected(written.error());
            logging::info(LOG_TARGET, "file_io: save as done target='{}'", text);
        }
    }
    MD_TRY(activate(s, text));
    MD_TRY(refresh_menu(s));
    announce_portfolio_changed();
    logging::info(LOG_TARGET, "save_portfolio_as: saved to {}", text);
    return std::optional<std::string>{text};
}

// ---- queries and repair --------------------------------------------------------------------

std::expected<std::string, std::string> get_portfolio_path(db_store::AppHandle& app,
                                                           const DocumentServices& s) {
    if (!s.active_document_path) return not_installed("active_document_path");
    if (auto doc = s.active_document_path()) return *doc;
    MD_ASSIGN_OR_RETURN(auto path, db_store::portfolio_db_path(app));
    return path.string();
}

std::expected<std::string, std::string> repair_portfolio(const DocumentServices& s,
                                                         const std::string& file_path) {
    MD_ASSIGN_OR_RETURN(auto repaired, s.repair_to_new_file
                                           ? s.repair_to_new_file(file_path)
                                           : db_store::repair_portfolio_to_new_file(file_path));
    logging::info(LOG_TARGET, "repair_portfolio: recovered '{}' into '{}'", file_path,
                  repaired.string());
    return repaired.string();
}

std::expected<nlohmann::ordered_json, std::string> get_portfolio_repair_target(
    const DocumentServices& s, const std::string& file_path) {
    MD_ASSIGN_OR_RETURN(auto target, s.next_repaired_path
                                         ? s.next_repaired_path(file_path)
                                         : db_store::next_repaired_portfolio_path(file_path));
    nlohmann::ordered_json out;
    out["path"] = target.string();
    return out;
}

}  // namespace morrowdesk::portfolio_ops
