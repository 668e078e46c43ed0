#include <exception>
#include <mutex>
#include <shared_mutex>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings_codec.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::settings_store {

using models::AppSettings;

namespace {

constexpr std::size_t RECENT_PORTFOLIOS_MAX = 10;

// The record as the log shows it: compact, in record order, with no proxy credentials.
std::string log_payload(const AppSettings& settings) {
    try {
        AppSettings shown = settings;
        shown.proxy_url = without_url_credentials(shown.proxy_url);
        return models::write_record(shown);
    } catch (const std::exception&) {
        return "<settings serialization error>";
    }
}

void trace(std::string_view message, const std::string& payload) {
    logging::log(logging::Level::Trace, LOG_TARGET, "{}{}", message, payload);
}

}  // namespace

SettingsCache& settings_cache() {
    static SettingsCache SETTINGS_CACHE;
    return SETTINGS_CACHE;
}

std::string without_url_credentials(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

nlohmann::json merged_settings_value(const nlohmann::json& root) {
    nlohmann::json merged = models::write_record_value(models::app_settings_defaults());
    if (root.is_object()) {
        const auto it = root.find("settings");
        if (it != root.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) merged[key] = value;
        }
    }
    return merged;
}

AppSettings read_settings() {
    auto& cache = settings_cache();
    // Exclusive also when filled: reads and writes of the settings happen one at a time.
    std::unique_lock lock(cache.mutex);
    if (cache.value) return *cache.value;

    const auto path = config_store_path();
    if (!path) {
        logging::warn(LOG_TARGET, "read_settings: failed to resolve config path, using defaults");
        cache.value = models::app_settings_defaults();
        return *cache.value;
    }
    const nlohmann::json root = load_config_json(*path);
    auto decoded = models::read_record<AppSettings>(merged_settings_value(root));
    // A stored object that does not decode gives the defaults; the next write replaces it.
    cache.value = decoded ? std::move(*decoded) : models::app_settings_defaults();
    logging::info(LOG_TARGET, "read_settings: successfully loaded settings file '{}'",
                  path->string());
    return *cache.value;
}

std::expected<void, std::string> write_settings(const AppSettings& settings) {
    const std::string payload = log_payload(settings);
    auto& cache = settings_cache();
    std::unique_lock lock(cache.mutex);
    if (cache.poisoned) return std::unexpected(std::string("settings cache lock poisoned"));
    try {
        if (cache.value && *cache.value == settings) {
            trace("write_settings: skipped write because settings are unchanged, payload=",
                  payload);
            return {};
        }
        trace("write_settings: persisting settings payload=", payload);
        MD_ASSIGN_OR_RETURN(const auto path, config_store_path());
        if (auto stored = set_config_value(path, "settings", models::write_record_value(settings));
            !stored) {
            return stored;
        }
        cache.value = settings;
        trace("write_settings: successfully persisted settings payload=", payload);
        return {};
    } catch (...) {
        // A writer that left half-way: later writers must not trust the cached record.
        cache.poisoned = true;
        return std::unexpected(std::string("settings cache lock poisoned"));
    }
}

void track_recent_portfolio(AppSettings& settings, std::string_view path) {
    std::vector<std::string> recent =
        settings.recent_portfolios.value_or(std::vector<std::string>{});
    std::erase(recent, path);
    recent.insert(recent.begin(), std::string(path));
    if (recent.size() > RECENT_PORTFOLIOS_MAX) recent.resize(RECENT_PORTFOLIOS_MAX);
    settings.last_portfolio_path = std::string(path);
    settings.recent_portfolios = std::move(recent);
}

}  // namespace morrowdesk::settings_store
