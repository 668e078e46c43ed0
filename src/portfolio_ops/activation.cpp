#include <algorithm>
#include <mutex>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace {

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
ActivationServices& services_slot() {
    static ActivationServices s;
    return s;
}

constexpr std::size_t RECENT_LIMIT = 10;

}  // namespace

void set_activation_services(ActivationServices services) {
    std::lock_guard lock(services_mutex());
    services_slot() = std::move(services);
}

SettingsPort settings_store_port() {
    return SettingsPort{
        .read = [] { return models::write_record_value(settings_store::read_settings()); },
        .write = [](const nlohmann::json& value) -> std::expected<void, std::string> {
            MD_ASSIGN_OR_RETURN(auto record, models::read_record<models::AppSettings>(value));
            return settings_store::write_settings(record);
        }};
}

std::unique_ptr<workspace_store::DocumentsAppHandle> make_documents_app_handle() {
    workspace_store::SettingsAccess access{
        .last_portfolio_path = []() -> std::optional<std::string> {
            return settings_store::read_settings().last_portfolio_path;
        },
        .forget_last_portfolio_path =
            [](const std::string& path, bool drop_from_recent) {
                auto settings = settings_store::read_settings();
                settings.last_portfolio_path.reset();
                if (drop_from_recent && settings.recent_portfolios) {
                    std::erase(*settings.recent_portfolios, path);
                }
                if (auto r = settings_store::write_settings(settings); !r) {
                    logging::warn(LOG_TARGET, "failed to forget missing portfolio '{}': {}", path,
                                  r.error());
                }
            }};
    return std::make_unique<workspace_store::DocumentsAppHandle>(std::move(access));
}

void track_recent_portfolio(nlohmann::json& settings, const std::string& path) {
    if (!settings.is_object()) settings = nlohmann::json::object();
    nlohmann::json recent = nlohmann::json::array();
    recent.push_back(path);
    auto it = settings.find("recentPortfolios");
    if (it != settings.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (recent.size() >= RECENT_LIMIT) break;
            if (e.is_string() && e.get_ref<const std::string&>() == path) continue;
            recent.push_back(e);
        }
    }
    settings["recentPortfolios"] = std::move(recent);
    settings["lastPortfolioPath"] = path;
}

std::expected<void, std::string> activate_portfolio_path(workspace_store::AppContext& app,
                                                         const std::string& path) {
    ActivationServices s;
    {
        std::lock_guard lock(services_mutex());
        s = services_slot();
    }
    if (!s.settings.read || !s.settings.write) s.settings = settings_store_port();
    if (s.prepare_drive_link) {
        if (auto r = s.prepare_drive_link(path); !r) return r;
    }
    {
        auto prepared = s.prepare_working_copy
                            ? s.prepare_working_copy(app, fs::path(path))
                            : workspace_store::prepare_for_activation(app, fs::path(path));
        if (!prepared) return prepared;
    }
    const nlohmann::json previous = s.settings.read();
    nlohmann::json next = previous;
    track_recent_portfolio(next, path);
    if (auto r = s.settings.write(next); !r) return r;
    // From here on the path is the active document; a failure writes the previous record back.
    auto rollback = [&](std::string error) -> std::expected<void, std::string> {
        if (auto r = s.settings.write(previous); !r) {
            logging::warn(LOG_TARGET,
                          "activate_portfolio_path: failed to revert settings after activation "
                          "error for '{}': {}",
                          path, r.error());
        }
        return std::unexpected(std::move(error));
    };

    if (s.apply_server_config_snapshot) s.apply_server_config_snapshot(app);
    {
        auto conn = db_store::open_portfolio_db(app);
        if (!conn) return rollback(conn.error());
        auto seeded = s.seed_system_items ? s.seed_system_items(conn->db())
                                          : db_store::ensure_seed_system_items(conn->db());
        if (!seeded) return rollback("failed to seed system items: " + seeded.error());
        const nlohmann::json settings = s.settings.read();
        if (s.ensure_cash_quote_history_initialized) {
            if (auto r = s.ensure_cash_quote_history_initialized(conn->db(), settings); !r) {
                return rollback("failed to initialize CASH quote history: " + r.error());
            }
        }
        if (s.upsert_total_investment_snapshot) {
            if (auto r = s.upsert_total_investment_snapshot(conn->db(), settings); !r) {
                return rollback("failed to refresh TOTAL snapshot: " + r.error());
            }
        }
    }
    if (s.refresh_server_config_snapshot) s.refresh_server_config_snapshot(app);
    if (s.clear_quote_metrics_cache) s.clear_quote_metrics_cache("activate_portfolio_path");
    return {};
}

}  // namespace morrowdesk::portfolio_ops
