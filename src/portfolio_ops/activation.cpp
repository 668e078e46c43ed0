#include <algorithm>
#include <mutex>
#include <optional>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings_codec.hpp"
#include "native_utils/native_utils.hpp"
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

// The upward edges activation needs, by name; the first unset one, if any.
std::optional<std::string_view> missing_activation_service(const ActivationServices& s) {
    if (!s.prepare_drive_link) return "prepare_drive_link";
    if (!s.apply_server_config_snapshot) return "apply_server_config_snapshot";
    if (!s.refresh_server_config_snapshot) return "refresh_server_config_snapshot";
    if (!s.clear_quote_metrics_cache) return "clear_quote_metrics_cache";
    return std::nullopt;
}

// The settings arrive as the whole record's JSON; a missing key keeps the default (on).
bool intraday_storage_disabled(const nlohmann::json& settings) {
    return settings.value("disableIntradayQuoteStorage", true);
}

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
            },
        .disable_intraday_quote_storage =
            [] { return settings_store::read_settings().disable_intraday_quote_storage; },
    };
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
    if (auto missing = missing_activation_service(s)) {
        return std::unexpected("activation service `" + std::string(*missing) +
                               "` is not installed");
    }
    if (!s.settings.read || !s.settings.write) s.settings = settings_store_port();
    if (auto r = s.prepare_drive_link(path); !r) return r;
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

    s.apply_server_config_snapshot(app);
    {
        auto conn = db_store::open_portfolio_db(app);
        if (!conn) return rollback(conn.error());
        auto seeded = s.seed_system_items ? s.seed_system_items(conn->db())
                                          : db_store::ensure_seed_system_items(conn->db());
        if (!seeded) return rollback("failed to seed system items: " + seeded.error());
        const bool intraday_off = intraday_storage_disabled(s.settings.read());
        if (auto r = native_utils::ensure_cash_quote_history_initialized(conn->db(), intraday_off);
            !r) {
            return rollback("failed to initialize CASH quote history: " + r.error());
        }
        if (auto r = native_utils::upsert_total_investment_snapshot(conn->db(), intraday_off); !r) {
            return rollback("failed to refresh TOTAL snapshot: " + r.error());
        }
    }
    s.refresh_server_config_snapshot(app);
    s.clear_quote_metrics_cache("activate_portfolio_path");
    return {};
}

}  // namespace morrowdesk::portfolio_ops
