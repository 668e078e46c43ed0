#pragma once
// The server lists of the configuration file and the location of the active log file.
//
//   auto log = server_config_store::resolve_active_log_file_path();
//   if (!log) return std::unexpected(log.error());
//   open_with_system_handler(*log);

#include <expected>
#include <filesystem>
#include <string>

namespace morrowdesk::server_config_store {

// The most recently written of the log folder's candidate files ("Morrowdesk.log", "app.log",
// "morrowdesk.log"; later modification wins, then the larger file, then the name that sorts
// first), or <log folder>/Morrowdesk.log when none exists. Creates the log folder.
// Failures: "failed to resolve app log dir: …", "failed to create log directory: …".
std::expected<std::filesystem::path, std::string> resolve_active_log_file_path();

}  // namespace morrowdesk::server_config_store
