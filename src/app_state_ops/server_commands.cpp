/*
 * Implements the list, save and delete commands for the three server lists. The public functions
 * only pick a descriptor, which holds a list's reader, writer and log words, and hand it to one
 * shared save or remove template. Both templates read the whole list, change it in memory and
 * write it back. After a successful write they refresh the portfolio's snapshot and then announce
 * the change.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "platform/platform.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::app_state_ops {

namespace scs = server_config_store;
using models::ImportServer;
using models::QuoteServer;
using models::StatisticsServer;

namespace {

// Fixes the level and the log target; the format string is still checked against its arguments at
// compile time.
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    logging::log(logging::Level::Trace, LOG_TARGET, f, std::forward<Args>(args)...);
}

// One server list as the commands see it. `noun` is empty for the statistics list, whose
// commands write no log lines.
template <class R>
struct Kind {
    // The operation names serve only as prefixes of the log lines.
    std::string_view save_op;
    std::string_view delete_op;
    std::string_view noun;  // "server", "import server"
    // Plain function pointers to the store. The record type R ties reader and writer together, so
    // a descriptor cannot mix the lists of two kinds.
    std::vector<R> (*read)();
    std::expected<void, std::string> (*write)(const std::vector<R>&);
};

const Kind<QuoteServer> QUOTE{"save_server", "delete_server", "server", scs::read_servers,
                              scs::write_servers};
const Kind<ImportServer> IMPORT{"save_import_server", "delete_import_server", "import server",
                                scs::read_import_servers, scs::write_import_servers};
const Kind<StatisticsServer> STATISTICS{"save_statistics_server", "delete_statistics_server", "",
                                        scs::read_statistics_servers,
                                        scs::write_statistics_servers};

// What every successful save and delete ends with.
void after_change(db_store::AppHandle& app) {
    // Must follow the write, because the refresh reads the lists back from the store. It reports
    // no result, so a snapshot that could not be refreshed does not turn a completed save or
    // delete into a failure.
    refresh_server_config_snapshot(app);
    platform::emit_event(SERVERS_RELOAD_EVENT);
}

// Takes the record by value, so it can be stamped here and returned exactly as it was stored.
template <class R>
std::expected<R, std::string> save(const Kind<R>& kind, db_store::AppHandle& app, R server) {
    const bool logged = !kind.noun.empty();
    if (logged) trace("{}: saving/updating {}: {}", kind.save_op, kind.noun, server.name);
    // Overwrites whatever stamp the caller sent.
    server.updated_at = current_utc_iso();
    std::vector<R> list = kind.read();
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const R& stored) { return stored.name == server.name; });
    // The name is the only key. With A and B stored, saving B keeps it in second place, while
    // saving it under the new name C appends a third record and leaves B behind.
    if (same != list.end()) {
        *same = server;
    } else {
        list.push_back(server);
    }
    MD_TRY(kind.write(list));
    after_change(app);
    if (logged) trace("{}: successfully saved {}: {}", kind.save_op, kind.noun, server.name);
    return server;
}

// Unlike a save, which touches the first namesake only, this clears duplicates of the name as
// well.
template <class R>
std::expected<void, std::string> remove(const Kind<R>& kind, db_store::AppHandle& app,
                                        std::string_view name) {
    const bool logged = !kind.noun.empty();
    if (logged) trace("{}: deleting {}: {}", kind.delete_op, kind.noun, name);
    std::vector<R> list = kind.read();
    std::erase_if(list, [&](const R& stored) { return stored.name == name; });
    // A failed write returns from here, before the snapshot refresh and the event.
    MD_TRY(kind.write(list));
    after_change(app);
    if (logged) trace("{}: successfully deleted {}: {}", kind.delete_op, kind.noun, name);
    return {};
}

}  // namespace

std::string current_utc_iso() {
    using namespace std::chrono;
    // Both floors cut downwards, so the difference between them is 0 to 999 milliseconds. For
    // 1700000000.987654 seconds after the epoch the result is "2023-11-14T22:13:20.987Z".
    const auto ms = floor<milliseconds>(system_clock::now());
    const auto secs = floor<seconds>(ms);
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm utc{};
    // The _r form fills the caller's buffer instead of a shared static one, so concurrent calls do
    // not disturb each other.
    gmtime_r(&t, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so November 2023 arrives as 123 and 10. The zero
    // padding keeps each field at a fixed width, which comparing stamps byte by byte relies on.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       (ms - secs).count());
}

std::vector<QuoteServer> list_servers() {
    trace("list_servers: retrieving all quote servers");
    auto list = scs::read_servers();
    trace("list_servers: retrieved {} servers", list.size());
    return list;
}

std::vector<ImportServer> list_import_servers() {
    trace("list_import_servers: retrieving all import servers");
    auto list = scs::read_import_servers();
    trace("list_import_servers: retrieved {} import servers", list.size());
    return list;
}

// Writes no trace lines, in keeping with the empty noun of the statistics descriptor.
std::vector<StatisticsServer> list_statistics_servers() { return scs::read_statistics_servers(); }

std::expected<QuoteServer, std::string> save_server(db_store::AppHandle& app, QuoteServer server) {
    return save(QUOTE, app, std::move(server));
}

std::expected<ImportServer, std::string> save_import_server(db_store::AppHandle& app,
                                                            ImportServer server) {
    return save(IMPORT, app, std::move(server));
}

std::expected<StatisticsServer, std::string> save_statistics_server(db_store::AppHandle& app,
                                                                    StatisticsServer server) {
    return save(STATISTICS, app, std::move(server));
}

std::expected<void, std::string> delete_server(db_store::AppHandle& app, std::string_view name) {
    return remove(QUOTE, app, name);
}

std::expected<void, std::string> delete_import_server(db_store::AppHandle& app,
                                                      std::string_view name) {
    return remove(IMPORT, app, name);
}

std::expected<void, std::string> delete_statistics_server(db_store::AppHandle& app,
                                                          std::string_view name) {
    return remove(STATISTICS, app, name);
}

}  // namespace morrowdesk::app_state_ops
