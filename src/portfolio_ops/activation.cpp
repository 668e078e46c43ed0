/*
 * Makes a portfolio path the active document and builds the handle through which the document code
 * reaches the settings. Activation first checks that its service callbacks are installed, then
 * prepares the path, records it in the settings, and brings the portfolio's database up to date.
 * Once the settings are written, a failing database step puts the earlier record back before its
 * error is returned. The server config refresh and the cache clearing come last, after the
 * database work has succeeded.
 */
#include <algorithm>
#include <optional>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::portfolio_ops {

// Reports the first empty callback in the order tested: with only the last two unset, the result
// is "refresh_server_config_snapshot". The views point at string literals, so they stay valid
// after the call.
std::optional<std::string_view> missing_activation_edge(const DocumentEdges& edges) {
    if (!edges.prepare_drive_link) return "prepare_drive_link";
    if (!edges.apply_server_config_snapshot) return "apply_server_config_snapshot";
    if (!edges.refresh_server_config_snapshot) return "refresh_server_config_snapshot";
    if (!edges.clear_quote_metrics_cache) return "clear_quote_metrics_cache";
    return std::nullopt;
}

std::unique_ptr<workspace_store::DocumentsAppHandle> make_documents_app_handle() {
    // The callbacks read the settings afresh on each call, so the handle holds no copy that could
    // go stale.
    workspace_store::SettingsAccess access{
        .last_portfolio_path = []() -> std::optional<std::string> {
            return settings_store::read_settings().last_portfolio_path;
        },
        .forget_last_portfolio_path =
            [](const std::string& path, bool drop_from_recent) {
                auto settings = settings_store::read_settings();
                // The last path is cleared whatever it holds; `path` only picks the entries to
                // erase from the recent list, duplicates included.
                settings.last_portfolio_path.reset();
                if (drop_from_recent && settings.recent_portfolios) {
                    std::erase(*settings.recent_portfolios, path);
                }
                // The callback returns nothing, so a failed write can only be logged.
                if (auto r = settings_store::write_settings(settings); !r) {
                    logging::warn(LOG_TARGET, "failed to forget missing portfolio '{}': {}", path,
                                  r.error());
                }
            },
        .disable_intraday_quote_storage =
            [] { return settings_store::read_settings().disable_intraday_quote_storage; },
    };
    return std::make_unique<workspace_store::DocumentsAppHandle>(std::move(access));
}

std::expected<void, std::string> activate_portfolio_path(workspace_store::AppContext& app,
                                                         const DocumentEdges& edges,
                                                         const std::string& path) {
    // Checked before any step runs, so a missing callback leaves the settings untouched.
    if (auto missing = missing_activation_edge(edges)) {
        return std::unexpected("activation service `" + std::string(*missing) +
                               "` is not installed");
    }
    MD_TRY(edges.prepare_drive_link(path));
    MD_TRY(workspace_store::prepare_for_activation(app, fs::path(path)));
    // Kept unmodified for the rollback; the changes go into the copy `next`.
    const models::AppSettings previous = settings_store::read_settings();
    models::AppSettings next = previous;
    settings_store::track_recent_portfolio(next, path);
    MD_TRY(settings_store::write_settings(next));
    // From here on the path is the active document; a failure writes the previous record back.
    auto rollback = [&](std::string error) -> std::expected<void, std::string> {
        // A failed revert is only logged, so the caller still gets the error that stopped the
        // activation.
        if (auto r = settings_store::write_settings(previous); !r) {
            logging::warn(LOG_TARGET,
                          "activate_portfolio_path: failed to revert settings after activation "
                          "error for '{}': {}",
                          path, r.error());
        }
        return std::unexpected(std::move(error));
    };

    edges.apply_server_config_snapshot(app);
    {
        // The inner block ends the connection's scope before the refresh below runs.
        auto conn = db_store::open_portfolio_db(app);
        if (!conn) return rollback(conn.error());
        if (auto seeded = db_store::ensure_seed_system_items(conn->db()); !seeded) {
            return rollback("failed to seed system items: " + seeded.error());
        }
        // Read once so that both quote steps work with the same storage mode.
        const bool one_per_day = settings_store::read_settings().disable_intraday_quote_storage;
        if (auto r = native_utils::ensure_cash_quote_history_initialized(conn->db(), one_per_day);
            !r) {
            return rollback("failed to initialize CASH quote history: " + r.error());
        }
        if (auto r = native_utils::upsert_total_investment_snapshot(conn->db(), one_per_day); !r) {
            return rollback("failed to refresh TOTAL snapshot: " + r.error());
        }
    }
    edges.refresh_server_config_snapshot(app);
    edges.clear_quote_metrics_cache("activate_portfolio_path");
    return {};
}

}  // namespace morrowdesk::portfolio_ops
