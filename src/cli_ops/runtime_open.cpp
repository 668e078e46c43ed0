/*
 * Opens a portfolio requested while the application is running. The path is made absolute,
 * recorded in the settings and left as the pending path before activation; the menu, the front end
 * and the window follow only once activation has succeeded. An error up to that point ends the
 * request, whereas a menu that cannot be refreshed is only logged.
 */
#include <nlohmann/json.hpp>

#include "app_menu/app_menu.hpp"
#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::cli_ops {

std::expected<void, std::string> record_recent_portfolio(const std::string& path) {
    auto settings = settings_store::read_settings();
    settings_store::track_recent_portfolio(settings, path);
    return settings_store::write_settings(settings);
}

std::expected<void, std::string> handle_runtime_portfolio_open_request(
    db_store::AppHandle& app, const portfolio_ops::DocumentEdges& edges, const std::string& path) {
    // Without a base directory, a relative path is resolved against this process's own working
    // directory.
    MD_ASSIGN_OR_RETURN(auto resolved, apply_cli_file_selection_with_base_dir(
                                           path, std::nullopt, &record_recent_portfolio));
    MD_TRY(portfolio_ops::activate_portfolio_path(app, edges, resolved.string()));
    if (auto r = app_menu::refresh_app_menu_impl(); !r) {
        logging::warn(TARGET, "failed to refresh the menu: {}", r.error());
    }
    platform::emit_event("menu:portfolio-changed", nullptr);
    // Un-minimised, shown and focused; a window that refuses is passed over.
    auto host = platform::host();
    host->unminimize();
    host->show();
    host->focus();
    return {};
}

}  // namespace morrowdesk::cli_ops
