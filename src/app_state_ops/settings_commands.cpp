/*
 * Serves the two settings commands as thin wrappers around the settings store, adding the log
 * lines and, for a save, the echo of the record.
 */
#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::app_state_ops {

models::AppSettings get_settings() {
    logging::log(logging::Level::Trace, LOG_TARGET,
                 "get_settings: retrieving application settings");
    return settings_store::read_settings();
}

std::expected<models::AppSettings, std::string> save_settings(const models::AppSettings& settings) {
    // A failed write returns its error here, before any success is logged.
    MD_TRY(settings_store::write_settings(settings));
    // Also when the write was skipped as unchanged.
    if (const auto path = settings_store::config_store_path()) {
        logging::info(LOG_TARGET, "save_settings: successfully saved settings file '{}'",
                      path->string());
    } else {
        logging::warn(LOG_TARGET,
                      "save_settings: saved settings but failed to resolve settings file path: {}",
                      path.error());
    }
    return settings;
}

}  // namespace morrowdesk::app_state_ops
