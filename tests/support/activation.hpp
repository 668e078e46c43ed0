#pragma once
// Activation services for tests that run without the modules above portfolio_ops: each upward
// step is stated as doing nothing, so activation runs instead of failing for an unset step.

#include <string>
#include <string_view>

#include "portfolio_ops/portfolio_ops.hpp"

namespace morrowdesk::test {

inline portfolio_ops::ActivationServices activation_without_upper_modules() {
    portfolio_ops::ActivationServices s;
    s.prepare_drive_link = [](const std::string&) -> std::expected<void, std::string> {
        return {};
    };
    s.apply_server_config_snapshot = [](workspace_store::AppContext&) {};
    s.refresh_server_config_snapshot = [](workspace_store::AppContext&) {};
    s.clear_quote_metrics_cache = [](std::string_view) {};
    return s;
}

}  // namespace morrowdesk::test
