#pragma once
// Activation, start-up and document services for tests that run without the modules above
// portfolio_ops: each upward step is stated as doing nothing, so the operation runs instead of
// failing for an unset step.

#include <expected>
#include <optional>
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

// The start-up and document steps that lie above portfolio_ops, stated as doing nothing: no
// launch file, no menu to rebuild, no metrics cache to mark.
inline portfolio_ops::StartupServices startup_without_upper_modules() {
    portfolio_ops::StartupServices s;
    s.take_pending_path = [] { return std::optional<std::string>{}; };
    s.refresh_menu = []() -> std::expected<void, std::string> { return {}; };
    return s;
}
inline portfolio_ops::DocumentServices documents_without_upper_modules(db_store::AppHandle& app) {
    auto s = portfolio_ops::workspace_document_services(app, startup_without_upper_modules());
    s.clear_quote_metrics_cache = [](std::string_view) {};
    return s;
}

}  // namespace morrowdesk::test
