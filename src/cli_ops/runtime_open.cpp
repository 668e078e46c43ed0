#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::cli_ops {

std::expected<void, std::string> handle_runtime_portfolio_open_request(
    const std::string& path, const RuntimeOpenSteps& steps) {
    // Every step lives in a module above this one; an unset one is a wiring fault, reported
    // before anything is recorded rather than skipped.
    const char* missing = !steps.record_recent             ? "record_recent"
                          : !steps.activate_portfolio_path ? "activate_portfolio_path"
                          : !steps.refresh_menu            ? "refresh_menu"
                          : !steps.present_windows         ? "present_windows"
                                                           : nullptr;
    if (missing) {
        return std::unexpected(std::string("runtime open step `") + missing + "` is not installed");
    }
    MD_ASSIGN_OR_RETURN(auto resolved, apply_cli_file_selection_with_base_dir(path, std::nullopt,
                                                                              steps.record_recent));
    MD_TRY(steps.activate_portfolio_path(resolved.string()));
    steps.refresh_menu();
    platform::emit_event("menu:portfolio-changed", nullptr);
    steps.present_windows();
    return {};
}

}  // namespace morrowdesk::cli_ops
