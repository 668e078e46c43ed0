#pragma once
// The edges to the modules above portfolio_ops for tests that run without them: each is stated
// as doing nothing (no launch file, no menu to rebuild, no metrics cache, no Drive link, no
// server-list snapshot), so the operation runs instead of failing for an unset edge.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "portfolio_ops/portfolio_ops.hpp"

namespace morrowdesk::test {

inline portfolio_ops::DocumentEdges edges_without_upper_modules() {
    return {
        .take_pending_path = [] { return std::optional<std::string>{}; },
        .refresh_menu = []() -> std::expected<void, std::string> { return {}; },
        .clear_quote_metrics_cache = [](std::string_view) {},
        .prepare_drive_link = [](const std::string&) -> std::expected<void, std::string> {
            return {};
        },
        .apply_server_config_snapshot = [](db_store::AppHandle&) {},
        .refresh_server_config_snapshot = [](db_store::AppHandle&) {},
    };
}

}  // namespace morrowdesk::test
