/*
 * Moves server definitions between the local lists and the snapshot stored inside the active
 * portfolio. Refreshing goes outwards: it collects the server names the items use, picks the
 * matching local records and stores them if they differ from the snapshot. Applying goes inwards:
 * it merges the snapshot into the local lists by name and stamp, then writes them and announces
 * the change. Both reach the portfolio through a connection that is held only within an inner
 * block.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <set>

#include "app_state_ops/app_state_ops.hpp"
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::app_state_ops {

namespace scs = server_config_store;
using models::ServerConfigFile;

namespace {

// The distinct non-empty values of one item column; a value that does not read as text is
// skipped. A statement that cannot run fails the whole collection.
std::expected<std::set<std::string>, std::string> used_names(const db_store::Connection& conn,
                                                             std::string_view column) {
    // The column name is pasted into the text because SQL parameters can stand for values only,
    // not for identifiers. The callers pass constants from the query table below.
    auto stmt = conn.prepare(
        fmt::format("SELECT DISTINCT {0} FROM items WHERE {0} IS NOT NULL AND {0} != ''", column));
    if (!stmt) return std::unexpected(stmt.error().message);
    std::set<std::string> names;
    for (;;) {
        // A step has three outcomes: an error, false when the rows are used up, and true when a
        // row is ready to read.
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error().message);
        if (!*row) break;
        if (auto text = stmt->column_text(0)) names.insert(std::move(*text));
    }
    return names;
}

// Works on its own copy of the list and keeps the stored order, which matters because the result
// is compared with the previous snapshot.
template <class R>
std::vector<R> used_only(std::vector<R> list, const std::set<std::string>& names) {
    std::erase_if(list, [&](const R& r) { return !names.contains(r.name); });
    return list;
}

// The views point into `list`, which outlives the join, so no name is copied before the final text
// is built.
template <class R>
std::string names_of(const std::vector<R>& list) {
    std::vector<std::string_view> names;
    for (const auto& r : list) names.push_back(r.name);
    return fmt::format("{}", fmt::join(names, ", "));
}

// Byte order; a text that begins another is the smaller.
bool stamp_greater(const std::string& a, const std::string& b) { return a.compare(b) > 0; }

// Applies one kind of the snapshot to its local list; answers the names it added or replaced.
template <class R>
std::vector<std::string> apply_kind(std::vector<R>& local, const std::vector<R>& snapshot,
                                    const std::string& now) {
    std::vector<std::string> noted;
    for (const R& incoming : snapshot) {
        // The search also covers records appended earlier in this loop, so a name that occurs
        // twice in the snapshot is compared with its first occurrence and not added twice.
        auto same = std::find_if(local.begin(), local.end(),
                                 [&](const R& r) { return r.name == incoming.name; });
        // A name unknown locally is taken over whatever its stamp, since no existing definition is
        // lost.
        if (same == local.end()) {
            local.push_back(incoming);
            noted.push_back(incoming.name);
            continue;
        }
        // Without a stamp the incoming record cannot show that it is newer, so the local one
        // stays. The check also guards the dereferences below.
        if (!incoming.updated_at) continue;
        // Equal stamps keep the local record. Against a local "2024-05-01T10:00:00.000Z", an
        // incoming stamp ending in "00.001Z" gets past this line and one ending in "00.000Z" does
        // not. A local record without a stamp gives way.
        if (same->updated_at && !stamp_greater(*incoming.updated_at, *same->updated_at)) continue;
        // A portfolio can come from anyone: a stamp from the future would win every later
        // comparison, so it never replaces a definition the user already has.
        if (stamp_greater(*incoming.updated_at, now)) {
            logging::warn(LOG_TARGET,
                          "apply_server_config_snapshot: kept local server '{}': snapshot "
                          "updatedAt '{}' lies in the future",
                          incoming.name, *incoming.updated_at);
            continue;
        }
        *same = incoming;
        noted.push_back(incoming.name);
    }
    return noted;
}

}  // namespace

void refresh_server_config_snapshot(db_store::AppHandle& app) {
    // Declared outside the block because the closing log line still needs it once the connection
    // is gone.
    ServerConfigFile kept;
    {
        // The block ends the connection's life before the write-back is scheduled.
        auto conn = db_store::open_portfolio_db(app);
        if (!conn) {
            logging::debug(LOG_TARGET, "refresh_server_config_snapshot: portfolio unavailable: {}",
                           conn.error());
            return;
        }
        struct Query {
            std::string_view column;
            std::string_view failure;
        };
        // The order is tied to the indexes of `used`: 0 for quote, 1 for import and 2 for
        // statistics servers.
        constexpr Query queries[] = {
            {"server_id", "refresh_server_config_snapshot: query failed: "},
            {"import_server_id", "refresh_server_config_snapshot: import query failed: "},
            {"statistics_server_id", "refresh_server_config_snapshot: statistics query failed: "},
        };
        std::set<std::string> used[3];
        for (int k = 0; k < 3; ++k) {
            auto names = used_names(conn->db(), queries[k].column);
            // Gives up altogether: going on with an incomplete set of names would drop servers
            // from the snapshot that are still in use.
            if (!names) {
                logging::warn(LOG_TARGET, "{}{}", queries[k].failure, names.error());
                return;
            }
            used[k] = std::move(*names);
        }
        // Item ids are matched against record names. If the items use A and X while the list holds
        // A and B, only A is kept; X has no local definition and is passed over.
        kept.quote_servers = used_only(scs::read_servers(), used[0]);
        kept.import_servers = used_only(scs::read_import_servers(), used[1]);
        kept.statistics_servers = used_only(scs::read_statistics_servers(), used[2]);

        // Stops the common case where nothing changed, so the portfolio is neither written nor
        // flushed without need.
        if (db_store::read_server_config_snapshot(conn->db()) == kept) return;
        if (auto written = db_store::write_server_config_snapshot(
                conn->db(), kept.quote_servers, kept.import_servers, kept.statistics_servers);
            !written) {
            logging::warn(LOG_TARGET, "refresh_server_config_snapshot: write failed: {}",
                          written.error());
            return;
        }
    }
    portfolio_ops::schedule_portfolio_flush_after_change(app, "refresh_server_config_snapshot");
    logging::info(LOG_TARGET,
                  "server_config snapshot updated — quote servers: [{}]; import servers: [{}]; "
                  "statistics servers: [{}]",
                  names_of(kept.quote_servers), names_of(kept.import_servers),
                  names_of(kept.statistics_servers));
}

void apply_server_config_snapshot(db_store::AppHandle& app) {
    ServerConfigFile snapshot;
    {
        // Read access is enough here, as only the local lists are changed.
        auto conn = db_store::open_portfolio_db_read(app);
        if (!conn) {
            logging::debug(LOG_TARGET, "apply_server_config_snapshot: portfolio unavailable: {}",
                           conn.error());
            return;
        }
        snapshot = db_store::read_server_config_snapshot(conn->db());
    }
    if (snapshot.quote_servers.empty() && snapshot.import_servers.empty() &&
        snapshot.statistics_servers.empty())
        return;

    ServerConfigFile local{scs::read_servers(), scs::read_import_servers(),
                           scs::read_statistics_servers()};
    // Taken once, so all three kinds are measured against the same moment.
    const std::string now = current_utc_iso();
    const auto quotes = apply_kind(local.quote_servers, snapshot.quote_servers, now);
    const auto imports = apply_kind(local.import_servers, snapshot.import_servers, now);
    const auto statistics = apply_kind(local.statistics_servers, snapshot.statistics_servers, now);
    // Nothing was added or replaced, so the files stay untouched and no reload event is sent.
    if (quotes.empty() && imports.empty() && statistics.empty()) return;

    // All three lists are written even if only one changed, and a failed write is logged without
    // holding up the others.
    if (auto r = scs::write_servers(local.quote_servers); !r)
        logging::warn(LOG_TARGET, "apply_server_config_snapshot: failed to write quote servers: {}",
                      r.error());
    if (auto r = scs::write_import_servers(local.import_servers); !r)
        logging::warn(LOG_TARGET,
                      "apply_server_config_snapshot: failed to write import servers: {}",
                      r.error());
    if (auto r = scs::write_statistics_servers(local.statistics_servers); !r)
        logging::warn(LOG_TARGET,
                      "apply_server_config_snapshot: failed to write statistics servers: {}",
                      r.error());
    platform::emit_event(SERVERS_RELOAD_EVENT);
    logging::info(LOG_TARGET,
                  "local server_config updated from portfolio snapshot — quote servers: [{}]; "
                  "import servers: [{}]; statistics servers: [{}]",
                  fmt::join(quotes, ", "), fmt::join(imports, ", "), fmt::join(statistics, ", "));
}

}  // namespace morrowdesk::app_state_ops
