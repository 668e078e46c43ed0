#pragma once
// The per-user configuration file (read whole, changed under one lock, written whole through a
// synced temporary sibling and a rename) and the application settings cached from it.
//
//   models::AppSettings s = settings_store::read_settings();  // never fails
//   settings_store::track_recent_portfolio(s, path);
//   MD_TRY(settings_store::write_settings(s));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/base.hpp"
#include "models/app_settings.hpp"

namespace morrowdesk::settings_store {

inline constexpr std::string_view CONFIG_FILE_NAME = "morrowdesk-config.json";
inline constexpr std::string_view LOG_TARGET = "app_lib::settings_store";

// ---- configuration file --------------------------------------------------------------------

// <per-user configuration folder>/morrowdesk-config.json; touches nothing.
std::expected<std::filesystem::path, std::string> config_store_path();

// The root as parsed, whatever JSON value it is; a missing file is an empty object.
// Failures: "failed to read configuration: …", "invalid configuration JSON: …".
std::expected<nlohmann::json, std::string> read_config_json(const std::filesystem::path& path);

// For readers that must not fail: a file that cannot be read or parsed logs one Error line and
// gives an empty object. A root that is not an object is returned as it is.
nlohmann::json load_config_json(const std::filesystem::path& path);

// Writes the whole file (two-space indent, keys in byte order, no final line break) to a
// synced temporary sibling created owner-only, renames it over the file and syncs the folder.
// Callers hold the configuration lock; use set_config_value / update_config_json instead.
std::expected<void, std::string> write_config_json(const std::filesystem::path& path,
                                                   const nlohmann::json& root);

// Sets one root key under the configuration lock; other keys are written back unchanged.
// A file that cannot be read, parsed, or whose root is not an object is never touched.
std::expected<void, std::string> set_config_value(const std::filesystem::path& path,
                                                  std::string_view key, nlohmann::json value);

// The general read-change-write under the configuration lock. `change` receives the root
// object; its error is returned unchanged and nothing is written then.
using ConfigChange = std::function<std::expected<void, std::string>(nlohmann::json& root)>;
std::expected<void, std::string> update_config_json(const std::filesystem::path& path,
                                                    const ConfigChange& change);

// The temporary sibling of write number n: "morrowdesk-config.json.{pid}.{n}.tmp".
std::filesystem::path staged_config_path(const std::filesystem::path& path, std::uint64_t n);
// The write number the next write will take (tests use it to predict the temporary name).
std::uint64_t peek_config_write_id();

// ---- application settings ------------------------------------------------------------------

// The process-wide settings cache: empty until the first read or the first successful write.
struct SettingsCache {
    std::shared_mutex mutex;  // taken exclusively by reads and writes alike
    std::optional<models::AppSettings> value;
    bool poisoned = false;
};
SettingsCache& settings_cache();

// The cached record, or on the first call the stored record merged over the defaults (the
// defaults when the file is missing, damaged or does not decode). Never fails.
models::AppSettings read_settings();

// Stores the record under "settings" unless it equals the cached one; then caches it.
// Failures: "settings cache lock poisoned", the path and configuration-file failures.
std::expected<void, std::string> write_settings(const models::AppSettings& settings);

// Moves `path` to the front of the recent list (at most 10, exact-text duplicates removed) and
// makes it the last portfolio. In memory only: write the record afterwards.
void track_recent_portfolio(models::AppSettings& settings, std::string_view path);

// The defaults with each member of the stored "settings" object copied over them.
nlohmann::json merged_settings_value(const nlohmann::json& root);

// "http://user:secret@proxy:8080" → "http://proxy:8080": for log lines.
std::string without_url_credentials(std::string_view url);

}  // namespace morrowdesk::settings_store
