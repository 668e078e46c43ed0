#pragma once
// The calls document work makes into modules above this one. Everything below (the workspace
// store, the settings store, the database layer) is called directly; only these are passed in.
//
//   portfolio_ops::DocumentEdges edges{.take_pending_path = ..., .refresh_menu = ...};
//   auto plan = portfolio_ops::prepare_startup_portfolio(app, edges);

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"

namespace morrowdesk::portfolio_ops {

// The shell fills every member once (command_ops::document_edges()). An operation that needs
// an unset one fails by its name before it changes anything: skipping it would leave a
// switched document behind a stale menu or a stale metrics cache.
struct DocumentEdges {
    // cli_ops::take_pending_portfolio_open_path: the document named at launch.
    std::function<std::optional<std::string>()> take_pending_path;
    // app_menu::refresh_app_menu_impl.
    std::function<std::expected<void, std::string>()> refresh_menu;
    // quote_ops::clear_quote_metrics_cache.
    std::function<void(std::string_view reason)> clear_quote_metrics_cache;
    // drive_sync::link_store::prepare_drive_link_for_activation.
    std::function<std::expected<void, std::string>(const std::string& path)> prepare_drive_link;
    // app_state_ops::apply_server_config_snapshot and refresh_server_config_snapshot.
    std::function<void(db_store::AppHandle&)> apply_server_config_snapshot;
    std::function<void(db_store::AppHandle&)> refresh_server_config_snapshot;
};

// The first member activation needs that is unset, if any.
std::optional<std::string_view> missing_activation_edge(const DocumentEdges& edges);

}  // namespace morrowdesk::portfolio_ops
