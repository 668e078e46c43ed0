#pragma once
// The per-user configuration file: read it whole, change your own root keys under one lock,
// write it whole through a synced temporary sibling and a rename.
//
//   auto path = settings_store::config_store_path();
//   auto ok = settings_store::update_config_json(*path, [](nlohmann::json& root) { ... });
//   nlohmann::json root = settings_store::load_config_json(*path);  // never fails

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace morrowdesk::settings_store
