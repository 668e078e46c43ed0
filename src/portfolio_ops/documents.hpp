#pragma once
// The document commands: New, Open, Open Recent, Save, Save As, repair and the two queries.
// Each switch flushes the active portfolio first, then activates, rebuilds the menu and
// announces "menu:portfolio-changed".
//
//   auto path = portfolio_ops::open_recent_portfolio(app, services, "/home/u/a.mwdb");
//   auto saved = portfolio_ops::save_portfolio_command(app, services);  // "saved", ...
//   auto target = portfolio_ops::get_portfolio_repair_target(services, "/home/u/a.mwdb");

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"
#include "portfolio_ops/startup_plan.hpp"

namespace morrowdesk::portfolio_ops {

using DocResult = std::expected<void, std::string>;

// What the commands call in the workspace store and elsewhere. `base` carries the settings,
// the activation, the menu rebuild and the side-file removal (see StartupServices). Every
// member without a default noted is required: an unset one fails the command with
// "document service `<name>` is not installed" instead of reporting work that was not done (the
// switches check activate, refresh_menu and active_document_path before they change anything).
struct DocumentServices {
    StartupServices base;
    // workspace_store::active_document_path / is_dirty.
    std::function<std::optional<std::string>()> active_document_path;
    std::function<bool()> is_dirty;
    // workspace_store::export_active with Strict (Save) and Forced (New, Save As onto itself).
    std::function<DocResult()> export_active_strict;
    std::function<DocResult()> export_active_forced;
    std::function<DocResult(const std::filesystem::path& target)> export_active_as;
    std::function<DocResult(const std::filesystem::path& source,
                            const std::filesystem::path& target)>
        export_unlinked_as;
    std::function<DocResult(const std::filesystem::path& document)> discard_working_copy;
    std::function<DocResult(const std::filesystem::path& document)> prepare_for_activation;
    // portfolio_ops::compact_working_copy.
    std::function<DocResult(const std::filesystem::path& working_copy)> compact_working_copy;
    // The reset of a new portfolio's derived series (default: native_utils).
    std::function<DocResult(const db_store::Connection&, const models::AppSettings&)>
        ensure_cash_quote_history_initialized;
    std::function<DocResult(const db_store::Connection&, const models::AppSettings&)>
        upsert_total_investment_snapshot;
    // quote_ops::clear_quote_metrics_cache (above this module).
    std::function<void(std::string_view reason)> clear_quote_metrics_cache;
    // Defaults: db_store::repair_portfolio_to_new_file, db_store::next_repaired_portfolio_path.
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>
        repair_to_new_file;
    std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>
        next_repaired_path;
};

inline constexpr std::string_view PORTFOLIO_CHANGED_EVENT = "menu:portfolio-changed";

// ---- new, open, open recent ----------------------------------------------------------------

// Answer: the active path, none when the user cancelled, or the error text.
using SwitchResult = std::expected<std::optional<std::string>, std::string>;

SwitchResult new_portfolio(db_store::AppHandle& app, const DocumentServices& s);
SwitchResult open_portfolio(db_store::AppHandle& app, const DocumentServices& s);
SwitchResult open_recent_portfolio(db_store::AppHandle& app, const DocumentServices& s,
                                   const std::string& file_path);

DocResult create_empty_portfolio_file(const std::filesystem::path& path);
DocResult reset_system_items_for_new_portfolio(db_store::AppHandle& app, const DocumentServices& s);

// ---- save, save as, repair -----------------------------------------------------------------

// "needsSaveAs", "unchanged" or "saved".
std::expected<std::string, std::string> save_portfolio(db_store::AppHandle& app,
                                                       const DocumentServices& s);
// Save on the blocking pool; "save task failed: …" when the task itself fails.
std::expected<std::string, std::string> save_portfolio_command(db_store::AppHandle& app,
                                                               const DocumentServices& s);
SwitchResult save_portfolio_as(db_store::AppHandle& app, const DocumentServices& s);

std::expected<std::string, std::string> get_portfolio_path(db_store::AppHandle& app,
                                                           const DocumentServices& s);
std::expected<std::string, std::string> repair_portfolio(const DocumentServices& s,
                                                         const std::string& file_path);
// {"path": …}
std::expected<nlohmann::ordered_json, std::string> get_portfolio_repair_target(
    const DocumentServices& s, const std::string& file_path);

}  // namespace morrowdesk::portfolio_ops
