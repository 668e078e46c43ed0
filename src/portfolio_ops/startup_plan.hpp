#pragma once
// The portfolio the application starts with: the launch file, else the saved list (cleaned),
// else the sample copied to Documents/Portfolios, else a new portfolio.
//
//   auto plan = portfolio_ops::prepare_startup_portfolio(services);
//   if (!plan) return std::unexpected(plan.error());
//   return *plan;  // written by the field table in startup_plan_codec.hpp

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/fwd.hpp"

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

// What the plan calls in other subsystems. Empty members use the defaults noted; the three
// marked required have none (they lie above this module or need the application handle), and
// the plan fails with "startup service `<name>` is not installed" before it reads or changes
// anything when one is unset.
struct StartupServices {
    // cli_ops::take_pending_portfolio_open_path (required).
    std::function<std::optional<std::string>()> take_pending_path;
    // settings_store::read_settings / write_settings.
    std::function<models::AppSettings()> read_settings;
    std::function<std::expected<void, std::string>(const models::AppSettings&)> write_settings;
    // portfolio_ops::activate_portfolio_path (required).
    std::function<std::expected<void, std::string>(const std::string& path)> activate;
    // app_menu::refresh_app_menu_impl (required); its result is ignored.
    std::function<std::expected<void, std::string>()> refresh_menu;
    // default_startup_folders.
    std::function<StartupFolders()> folders;
    // portfolio_ops::clear_sqlite_sidecars; none: the three side files are deleted here.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> clear_sidecars;
};

// The first required member that is unset, if any.
std::optional<std::string_view> missing_startup_service(const StartupServices& services);

std::expected<StartupPortfolioPlan, std::string> prepare_startup_portfolio(
    const StartupServices& services);

// The busy rule: a document that stayed locked is kept as the active one.
std::expected<StartupPortfolioPlan, std::string> keep_busy_startup_portfolio(
    const StartupServices& services, const std::string& path, std::string_view source,
    std::string_view error);

// Drops a path from the recent list (and from lastPortfolioPath, which takes the first
// remaining entry), writes the settings and rebuilds the menu. Failures (an unset refresh_menu
// among them) are only logged.
void remove_recent_portfolio_entry(const StartupServices& services, const std::string& path);

}  // namespace morrowdesk::portfolio_ops
