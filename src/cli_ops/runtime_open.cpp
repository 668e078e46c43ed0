#include "cli_ops/cli_ops.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::cli_ops {

std::expected<void, std::string> handle_runtime_portfolio_open_request(
    const std::string& path, const RuntimeOpenSteps& steps) {
    auto resolved = apply_cli_file_selection_with_base_dir(path, std::nullopt, steps.record_recent);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (steps.activate_portfolio_path) {
        if (auto active = steps.activate_portfolio_path(resolved->string()); !active) {
            return std::unexpected(std::move(active.error()));
        }
    }
    if (steps.refresh_menu) steps.refresh_menu();
    platform::emit_event("menu:portfolio-changed", nullptr);
    if (steps.present_windows) steps.present_windows();
    return {};
}

}  // namespace morrowdesk::cli_ops
