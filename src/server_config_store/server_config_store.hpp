#pragma once
// The three server lists of the configuration file, the built-in server lists shipped with the
// application, and the location of the active log file.
//
//   auto servers = server_config_store::read_servers();  // never fails
//   servers.push_back(server);
//   MD_TRY(server_config_store::write_servers(servers));

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/fwd.hpp"

namespace morrowdesk::server_config_store {

inline constexpr std::string_view LOG_TARGET = "app_lib::server_config_store";
// The built-in lists keep the log target of the facade that offers them to the shell.
inline constexpr std::string_view BUNDLED_LOG_TARGET = "app_lib::backend_facade";

// ---- server lists of the configuration file ------------------------------------------------

// One stored list. A missing file, or one that cannot be read or parsed, gives an empty list;
// lists that cannot be read as records (or an unresolvable configuration path) give the
// built-in list of the kind. Never fail; nothing is cached.
std::vector<models::QuoteServer> read_servers();
std::vector<models::ImportServer> read_import_servers();
std::vector<models::StatisticsServer> read_statistics_servers();

// Replace one stored list under the configuration lock; the other two lists and every other
// root key are written back as stored. Stored lists that do not read fail with
// "Invalid server configuration; existing file was not modified: …" and nothing is written;
// the configuration file's own failures are returned unchanged.
std::expected<void, std::string> write_servers(const std::vector<models::QuoteServer>& servers);
std::expected<void, std::string> write_import_servers(
    const std::vector<models::ImportServer>& servers);
std::expected<void, std::string> write_statistics_servers(
    const std::vector<models::StatisticsServer>& servers);

// The merge of one list: a record replaces the first stored record of the same name in place,
// or is appended; nothing is removed. One lookup per record, so a long list merges in linear time.
template <class Server>
void merge_servers_by_name(std::vector<Server>& stored, const std::vector<Server>& imported) {
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(stored.size() + imported.size());
    for (std::size_t i = 0; i < stored.size(); ++i) position.try_emplace(stored[i].name, i);
    for (const auto& server : imported) {
        auto [it, added] = position.try_emplace(server.name, stored.size());
        if (added) {
            stored.push_back(server);
        } else {
            stored[it->second] = server;
        }
    }
}

// Merges the three lists of a server-list file into the stored lists in one change of the
// configuration file, so no other list change falls between reading and writing them. Fails as
// the writers above do, and then nothing is written.
std::expected<void, std::string> merge_server_lists(const models::ServerConfigFile& imported);

// The three lists of a configuration file, or nothing when it cannot be read.
std::optional<models::ServerConfigFile> read_server_config_file(const std::filesystem::path& path);

// ---- built-in server lists -----------------------------------------------------------------

// The built-in document (a server-list file: 7 quote, 3 import and 2 statistics servers).
std::string_view bundled_servers_document();
// A server-list document read with the server-list reader; a document that does not read logs
// "failed to parse bundled servers.json: …" at Error and gives three empty lists.
models::ServerConfigFile server_config_from_document(std::string_view document);
// The built-in document, parsed anew on every call. Never fails.
models::ServerConfigFile default_server_config();
std::vector<models::QuoteServer> default_servers();
std::vector<models::ImportServer> default_import_servers();
std::vector<models::StatisticsServer> default_statistics_servers();

// ---- log file ------------------------------------------------------------------------------

// The most recently written of the log folder's candidate files ("Morrowdesk.log", "app.log",
// "morrowdesk.log"; later modification wins, then the larger file, then the name that sorts
// first), or <log folder>/Morrowdesk.log when none exists. Creates the log folder.
// Failures: "failed to resolve app log dir: …", "failed to create log directory: …".
std::expected<std::filesystem::path, std::string> resolve_active_log_file_path();

}  // namespace morrowdesk::server_config_store
