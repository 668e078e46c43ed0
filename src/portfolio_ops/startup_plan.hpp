#pragma once
// The portfolio the application starts with: the launch file, else the saved list (cleaned),
// else the sample copied to Documents/Portfolios, else a new portfolio.
//
//   MD_ASSIGN_OR_RETURN(auto plan, portfolio_ops::prepare_startup_portfolio(app, edges));
//   return plan;  // written by the field table in startup_plan_codec.hpp

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"
#include "portfolio_ops/document_edges.hpp"

namespace morrowdesk::portfolio_ops {

inline constexpr std::string_view SAMPLE_PORTFOLIO_FILE = "Sample-Portfolio.mwdb";

struct StartupPortfolioPlan {
    std::string action;  // "openExisting" or "newPortfolio"
    std::optional<std::string> file_path;
    std::optional<std::string> source;  // "launch", "recent", "sample"
    bool operator==(const StartupPortfolioPlan&) const = default;
};

struct StartupFolders {
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> resources;  // the application's resource folder
};
// Documents and home from the platform's folders; resources: `platform::resource_root()`.
StartupFolders default_startup_folders();

// The first edge the plan needs (the pending path, the menu rebuild and activation's) that is
// unset, if any; the plan then fails with "startup service `<name>` is not installed" before it
// reads or changes anything.
std::optional<std::string_view> missing_startup_edge(const DocumentEdges& edges);

std::expected<StartupPortfolioPlan, std::string> prepare_startup_portfolio(
    db_store::AppHandle& app, const DocumentEdges& edges,
    const StartupFolders& folders = default_startup_folders());

// The busy rule: a document that stayed locked is kept as the active one.
std::expected<StartupPortfolioPlan, std::string> keep_busy_startup_portfolio(
    const DocumentEdges& edges, const std::string& path, std::string_view source,
    std::string_view error);

// Drops a path from the recent list (and from lastPortfolioPath, which takes the first
// remaining entry), writes the settings and rebuilds the menu. Failures (an unset refresh_menu
// among them) are only logged.
void remove_recent_portfolio_entry(const DocumentEdges& edges, const std::string& path);

}  // namespace morrowdesk::portfolio_ops
