#pragma once
// Application state behind the front end's commands: the settings record, the three server
// lists with their commands, the built-in merge per version and the portfolio's server snapshot.
//
//   app_state_ops::ensure_bundled_servers_applied_for_version(version_key);  // at start-up
//   auto saved = app_state_ops::save_server(app, server);  // stamped, stored, snapshot refreshed
//   app_state_ops::apply_server_config_snapshot(app);     // at activation, then refresh

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"

namespace morrowdesk::app_state_ops {

inline constexpr std::string_view LOG_TARGET = "app_lib::app_state_ops";

// The `get_settings` command: the cached settings record.
models::AppSettings get_settings();

// The `save_settings` command: stores the record (skipped when unchanged) and echoes it back.
std::expected<models::AppSettings, std::string> save_settings(const models::AppSettings& settings);

// ---- server commands -----------------------------------------------------------------------

inline constexpr std::string_view SERVERS_RELOAD_EVENT = "menu:servers-reload";

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds cut off (not rounded): the
// `updatedAt` of every save and of the built-in merge. Such texts compare in time order.
std::string current_utc_iso();

// The stored lists (with the fallbacks of the list readers). Never fail.
std::vector<models::QuoteServer> list_servers();
std::vector<models::ImportServer> list_import_servers();
std::vector<models::StatisticsServer> list_statistics_servers();

// Stamp the record with current_utc_iso, replace the first stored record of the same name
// (exact bytes) in place or append it, write the list, refresh the active portfolio's snapshot
// and broadcast "menu:servers-reload". A failed write returns its text and does nothing else.
std::expected<models::QuoteServer, std::string> save_server(db_store::AppHandle& app,
                                                            models::QuoteServer server);
std::expected<models::ImportServer, std::string> save_import_server(db_store::AppHandle& app,
                                                                    models::ImportServer server);
std::expected<models::StatisticsServer, std::string> save_statistics_server(
    db_store::AppHandle& app, models::StatisticsServer server);

// Remove every stored record of that name (none is not an error), write the list even when
// nothing was removed, refresh the snapshot and broadcast "menu:servers-reload".
std::expected<void, std::string> delete_server(db_store::AppHandle& app, std::string_view name);
std::expected<void, std::string> delete_import_server(db_store::AppHandle& app,
                                                      std::string_view name);
std::expected<void, std::string> delete_statistics_server(db_store::AppHandle& app,
                                                          std::string_view name);

// ---- built-in servers ----------------------------------------------------------------------

// Once per version key (kept in the settings as bundledServersVersion): copies each built-in
// server that is missing from its stored list, or differs from its first stored namesake, into
// the list with a fresh updatedAt. Never fails; problems are log lines.
void ensure_bundled_servers_applied_for_version(std::string_view version_key);

// ---- server snapshot of the active portfolio -----------------------------------------------

// Writes into the active portfolio the local definitions of the servers its items use, when
// they differ from the stored snapshot, and then asks for the write-back. Never fails.
void refresh_server_config_snapshot(db_store::AppHandle& app);

// Copies the active portfolio's snapshot into the local lists: missing servers are appended,
// a local server is replaced when the snapshot's updatedAt is greater (byte order) than its
// own, or when it has none. A stamp later than the current time never replaces a local server.
// Never fails.
void apply_server_config_snapshot(db_store::AppHandle& app);

}  // namespace morrowdesk::app_state_ops
