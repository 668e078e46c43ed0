#include "lib/host_internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::lib::seams {

void install_file_access_observer() {}

void ensure_bundled_servers_applied_for_version(const std::string&) {}

cli_ops::RecordRecentPortfolio record_recent_portfolio() { return {}; }

std::expected<void, std::string> activate_portfolio_path(const std::string& path) {
    logging::info(TARGET, "portfolio '{}' is pending until the start-up plan opens it", path);
    return {};
}

std::expected<void, std::string> run_cli_actions(const cli_ops::CliOptions&) {
    return std::unexpected("command-line actions are not available in this build");
}

std::optional<window_ops::WindowSize> saved_window_size() { return std::nullopt; }

void store_window_size(window_ops::WindowSize) {}

bool prepare_for_app_close() { return true; }

}  // namespace morrowdesk::lib::seams
