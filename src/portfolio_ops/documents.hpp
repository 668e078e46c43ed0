#pragma once
// The document commands: New, Open, Open Recent, Save, Save As, repair and the two queries.
// Each switch flushes the active portfolio first, then activates, rebuilds the menu and
// announces "menu:portfolio-changed". A switch checks the edges it needs (DocumentEdges) before
// it changes anything and fails with "document service `<name>` is not installed".
//
//   auto path = portfolio_ops::open_recent_portfolio(app, edges, "/home/u/a.mwdb");
//   auto saved = portfolio_ops::save_portfolio_command(app);  // "saved", ...
//   auto target = portfolio_ops::get_portfolio_repair_target("/home/u/a.mwdb");

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"
#include "portfolio_ops/document_edges.hpp"

namespace morrowdesk::portfolio_ops {

using DocResult = std::expected<void, std::string>;

inline constexpr std::string_view PORTFOLIO_CHANGED_EVENT = "menu:portfolio-changed";

// ---- new, open, open recent ----------------------------------------------------------------

// Answer: the active path, none when the user cancelled, or the error text.
using SwitchResult = std::expected<std::optional<std::string>, std::string>;

SwitchResult new_portfolio(db_store::AppHandle& app, const DocumentEdges& edges);
SwitchResult open_portfolio(db_store::AppHandle& app, const DocumentEdges& edges);
SwitchResult open_recent_portfolio(db_store::AppHandle& app, const DocumentEdges& edges,
                                   const std::string& file_path);

DocResult create_empty_portfolio_file(const std::filesystem::path& path);
DocResult reset_system_items_for_new_portfolio(db_store::AppHandle& app,
                                               const DocumentEdges& edges);

// ---- save, save as, repair -----------------------------------------------------------------

// "needsSaveAs", "unchanged" or "saved".
std::expected<std::string, std::string> save_portfolio(db_store::AppHandle& app);
// Save on the blocking pool; "save task failed: …" when the task itself fails.
std::expected<std::string, std::string> save_portfolio_command(db_store::AppHandle& app);
SwitchResult save_portfolio_as(db_store::AppHandle& app, const DocumentEdges& edges);

// The active document's path as text, none when no document is recorded.
std::optional<std::string> active_document_text(db_store::AppHandle& app);
std::expected<std::string, std::string> get_portfolio_path(db_store::AppHandle& app);
std::expected<std::string, std::string> repair_portfolio(const std::string& file_path);
// {"path": …}
std::expected<nlohmann::ordered_json, std::string> get_portfolio_repair_target(
    const std::string& file_path);

}  // namespace morrowdesk::portfolio_ops
