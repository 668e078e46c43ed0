// The quote listings, the chart window and the latest prices.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "base/base.hpp"
#include "models/quote_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

using Clock = std::chrono::steady_clock;
using db_store::SqliteError;

void trace(std::string_view message) { logging::write(logging::Level::Trace, TARGET, message); }

// Measures on the steady clock, so a change of the system time during a read can't distort the
// result. The cast truncates to whole milliseconds: 1.9 ms is reported as 1.
std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The column order is a contract with read_quote_row, which reads by position, so a column moved
// or added here must be changed there too. The text stops after the table name so that each query
// can append its own WHERE or ORDER BY.
constexpr std::string_view QUOTE_COLUMNS =
    "SELECT row_id, item_id, timestamp, price, open, min, max, volume FROM quote_history";

// Indexes count from 0 in the order of QUOTE_COLUMNS. Open, min, max and volume may be null and
// then stay empty in the row. A column that can't be read ends the function with an error instead
// of a row, and the helper that was given this reader decides what becomes of it.
std::expected<models::QuoteHistoryRow, SqliteError> read_quote_row(const db_store::Statement& s) {
    MD_ASSIGN_OR_RETURN(auto row_id, s.column_int(0));
    MD_ASSIGN_OR_RETURN(auto item, s.column_int(1));
    MD_ASSIGN_OR_RETURN(auto ts, s.column_int(2));
    MD_ASSIGN_OR_RETURN(auto price, s.column_real(3));
    MD_ASSIGN_OR_RETURN(auto open, s.column_opt_real(4));
    MD_ASSIGN_OR_RETURN(auto low, s.column_opt_real(5));
    MD_ASSIGN_OR_RETURN(auto high, s.column_opt_real(6));
    MD_ASSIGN_OR_RETURN(auto volume, s.column_opt_real(7));
    // The initialiser is positional, so its order has to match the members of the struct. The
    // table's min and max arrive here as low and high.
    return models::QuoteHistoryRow{std::to_string(row_id),
                                   std::to_string(item),
                                   native_utils::epoch_seconds_to_quote_timestamp(ts),
                                   price,
                                   open,
                                   low,
                                   high,
                                   volume};
}

// Keeps the first row per item of a query ordered by item, newest first, highest row id first.
std::vector<models::LatestPrice> first_per_item(db_store::Statement& stmt, std::size_t reserve,
                                                std::size_t stop_after = SIZE_MAX) {
    std::vector<models::LatestPrice> out;
    out.reserve(reserve);
    // Starts empty so that the first readable row is kept whatever its item id. Comparing with
    // only the last kept item is enough because the query sorts by item; in mixed order an item
    // could come out twice. Rows of item and timestamp (7, 200), (7, 100), (9, 150) leave 7 at 200
    // and 9 at 150.
    std::optional<std::int64_t> last_item;
    for (;;) {
        auto step = stmt.step();
        if (!step || !*step) break;
        // The queries read here select no row_id, so each index is one lower than in
        // read_quote_row: the item is 0 and the price is 2.
        auto item = stmt.column_int(0);
        auto ts = stmt.column_int(1);
        auto price = stmt.column_real(2);
        auto open = stmt.column_opt_real(3);
        auto low = stmt.column_opt_real(4);
        auto high = stmt.column_opt_real(5);
        auto volume = stmt.column_opt_real(6);
        // This tests whether the columns could be read, not whether they hold a value, so a null
        // open or volume doesn't drop the row. The skip comes before last_item is set: when an
        // item's newest row is unreadable, its next older readable row stands for it.
        if (!item || !ts || !price || !open || !low || !high || !volume) continue;
        if (last_item == *item) continue;
        last_item = *item;
        out.push_back({std::to_string(*item), *price,
                       native_utils::epoch_seconds_to_quote_timestamp(*ts), *open, *low, *high,
                       *volume});
        // A limit of 1 suits a statement already bound to a single item: the loop ends at the
        // first usable row and leaves the older history unread.
        if (out.size() >= stop_after) break;
    }
    return out;
}

}  // namespace

// An empty list answers a failed open, an id that isn't a number and a failed prepare or bind, as
// well as an item without quotes, so callers can't tell these apart.
std::vector<models::QuoteHistoryRow> list_all_quotes(db_store::AppHandle& app,
                                                     std::string_view item_id) {
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) return {};
    auto item = native_utils::parse_numeric_row_id(item_id);
    if (!item) {
        logging::warn(TARGET, "list_all_quotes: invalid item_id '{}'", item_id);
        return {};
    }
    // The row_id in the ordering settles equal timestamps, so two quotes of the same second keep a
    // fixed order, highest row id first.
    auto stmt = conn->db().prepare(
        fmt::format("{} WHERE item_id = ?1 ORDER BY timestamp DESC, row_id DESC", QUOTE_COLUMNS));
    if (!stmt || !stmt->bind_all({*item})) return {};
    return collect_rows_with_logging<models::QuoteHistoryRow>(*stmt, read_quote_row,
                                                              "list_all_quotes");
}

// The item id and both ends of the window are converted to integers before the query is built, and
// only bound as parameters. Each failure on the way logs a warning and gives an empty list, the
// same answer as a window without quotes.
std::vector<models::QuoteHistoryRow> get_quote_history(db_store::AppHandle& app,
                                                       std::string_view item_id,
                                                       std::string_view from, std::string_view to) {
    // Two starting points are kept. This one includes the name look-up that follows and feeds the
    // closing info line; opened_at is taken after the look-up, so the trace line covers only the
    // work from opening the database on.
    const auto started = Clock::now();
    // An item that can't be found doesn't stop the load, because this name is used only in the
    // closing log line.
    const std::string chart_name =
        item_ops::find_item_name_by_id(app, item_id).value_or("<unknown>");
    const auto opened_at = Clock::now();
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        logging::warn(TARGET, "get_quote_history: failed to open portfolio database");
        return {};
    }
    auto item = native_utils::parse_numeric_row_id(item_id);
    if (!item) {
        logging::warn(TARGET, "get_quote_history: invalid item_id '{}'", item_id);
        return {};
    }
    // This second name is read over the connection just opened, so it has to come after the open.
    // It labels the warnings and the trace below.
    const std::string name = item_name_for_log(conn->db(), item_id);
    // The two ends are checked one by one but not against each other. A 'from' later than 'to'
    // isn't an error; the query then matches nothing.
    auto from_s = native_utils::normalize_quote_timestamp_epoch_seconds(from);
    if (!from_s) {
        logging::warn(TARGET, "get_quote_history: item='{}' invalid 'from' timestamp '{}': {}",
                      name, from, from_s.error());
        return {};
    }
    auto to_s = native_utils::normalize_quote_timestamp_epoch_seconds(to);
    if (!to_s) {
        logging::warn(TARGET, "get_quote_history: item='{}' invalid 'to' timestamp '{}': {}", name,
                      to, to_s.error());
        return {};
    }
    // Both ends are inclusive: with 100 and 200 as the window, quotes at exactly 100 and 200 are
    // returned. The order is oldest first, the reverse of the full listings.
    auto stmt = conn->db().prepare(fmt::format(
        "{} WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY timestamp ASC, "
        "row_id ASC",
        QUOTE_COLUMNS));
    if (!stmt) {
        logging::warn(TARGET, "get_quote_history: item='{}' failed to prepare statement: {}", name,
                      stmt.error().message);
        return {};
    }
    if (auto r = stmt->bind_all({*item, *from_s, *to_s}); !r) {
        logging::warn(TARGET, "get_quote_history: item='{}' failed to query rows: {}", name,
                      r.error().message);
        return {};
    }
    auto rows = collect_rows_with_logging<models::QuoteHistoryRow>(*stmt, read_quote_row,
                                                                   "get_quote_history");
    trace(fmt::format("get_quote_history: item='{}' item_id={} rows={} in {} ms", name, item_id,
                      rows.size(), ms_since(opened_at)));
    // This line names its own log target instead of TARGET, so filtering by target treats it apart
    // from the other messages of this function.
    logging::info("app_lib::command_ops",
                  "chart component data load: item_name={} rows={} took {} ms", chart_name,
                  rows.size(), ms_since(started));
    return rows;
}

namespace {
// Both forms of the grouped listing say where they read from and open the portfolio alike.
std::expected<db_store::PortfolioConnection, std::string> open_for_grouped_listing(
    db_store::AppHandle& app, const std::expected<std::filesystem::path, std::string>& path) {
    // The path serves only the log text. When it can't be determined, the message leaves it out
    // and the open is still tried.
    if (path) {
        logging::info(TARGET, "list_all_quotes_grouped: loading quote history from {}",
                      path->string());
    } else {
        logging::info(TARGET, "list_all_quotes_grouped: loading quote history");
    }
    // The result is handed back as it came, error included, so each caller tests it and returns
    // its own form of an empty answer.
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) logging::warn(TARGET, "list_all_quotes_grouped: failed to open portfolio database");
    return conn;
}
}  // namespace

// Reads the whole history with one query and then distributes it. The map is keyed by text, so
// item "10" comes before "9", while push_back keeps the query's newest-first order within each
// item.
std::map<std::string, std::vector<models::QuoteHistoryRow>> list_all_quotes_grouped(
    db_store::AppHandle& app) {
    const auto started = Clock::now();
    auto path = db_store::portfolio_db_path(app);
    auto conn = open_for_grouped_listing(app, path);
    if (!conn) {
        return {};
    }
    auto stmt = conn->db().prepare(
        fmt::format("{} ORDER BY item_id ASC, timestamp DESC, row_id DESC", QUOTE_COLUMNS));
    if (!stmt) {
        logging::warn(TARGET, "list_all_quotes_grouped: failed to prepare statement: {}",
                      stmt.error().message);
        return {};
    }
    auto rows = collect_rows_with_logging<models::QuoteHistoryRow>(*stmt, read_quote_row,
                                                                   "list_all_quotes_grouped");
    std::map<std::string, std::vector<models::QuoteHistoryRow>> grouped;
    // The row is moved only inside push_back, after its item_id has selected the list. The
    // moved-from elements remain in rows, so rows.size() below still gives the number loaded.
    for (auto& row : rows) grouped[row.item_id].push_back(std::move(row));
    if (path) {
        logging::info(TARGET,
                      "list_all_quotes_grouped: loaded {} quotes across {} items from {} in {} ms",
                      rows.size(), grouped.size(), path->string(), ms_since(started));
    } else {
        logging::info(TARGET, "list_all_quotes_grouped: loaded {} quotes across {} items in {} ms",
                      rows.size(), grouped.size(), ms_since(started));
    }
    return grouped;
}

// Writes the grouped listing straight into JSON text instead of first building a map of all rows.
// When the open or a prepare fails, the caller still gets valid JSON, an empty object.
std::string list_all_quotes_grouped_json(db_store::AppHandle& app) {
    const auto started = Clock::now();
    auto path = db_store::portfolio_db_path(app);
    auto conn = open_for_grouped_listing(app, path);
    if (!conn) {
        return "{}";
    }
    // The answer's keys are the item ids in text order (the order of a map keyed by text), so
    // the ids come first, by hopping along the (item_id, timestamp, row_id) index, and each
    // item's rows are then read by one seek in that order.
    auto ids = conn->db().prepare(
        "WITH RECURSIVE ids(id) AS (SELECT MIN(item_id) FROM quote_history UNION ALL "
        "SELECT (SELECT MIN(item_id) FROM quote_history WHERE item_id > ids.id) FROM ids "
        "WHERE ids.id IS NOT NULL) SELECT id FROM ids WHERE id IS NOT NULL");
    // The query above starts at the lowest id and asks each time for the next higher one: stored
    // ids 2, 2, 5 give 2, 5 and then null, which stops the recursion and is filtered out. An empty
    // table gives null at once, hence no ids. This statement reads the rows of one such id.
    auto stmt = conn->db().prepare(
        fmt::format("{} WHERE item_id = ?1 ORDER BY timestamp DESC, row_id DESC", QUOTE_COLUMNS));
    if (!ids || !stmt) {
        // Only a failed prepare holds an error, so ids is tested first: if it succeeded, the error
        // must be in stmt.
        logging::warn(TARGET, "list_all_quotes_grouped: failed to prepare statement: {}",
                      (ids ? stmt.error() : ids.error()).message);
        return "{}";
    }
    models::codec::JsonWriter out(0, models::codec::NumberStyle::wire);
    out.begin_object();
    std::uint64_t rows = 0, groups = 0;
    {
        // The inner block ends the life of this object once the rows are through, before the
        // totals are logged.
        RowFailures failures("list_all_quotes_grouped", TARGET);
        // The callbacks write one item as a key with an opened array, then its rows, then the
        // closing of the array. Each begin_array needs its end_array, or the JSON breaks. The
        // returned pair holds the row count first and the group count second.
        std::tie(rows, groups) = for_each_row_by_item<models::QuoteHistoryRow>(
            *ids, *stmt, read_quote_row, failures,
            [&](const std::string& key) {
                out.key(key);
                out.begin_array();
            },
            [&](const models::QuoteHistoryRow& row) { models::codec::write(out, row); },
            [&] { out.end_array(); });
    }
    out.end_object();
    if (path) {
        logging::info(TARGET,
                      "list_all_quotes_grouped: loaded {} quotes across {} items from {} in {} ms",
                      rows, groups, path->string(), ms_since(started));
    } else {
        logging::info(TARGET, "list_all_quotes_grouped: loaded {} quotes across {} items in {} ms",
                      rows, groups, ms_since(started));
    }
    return out.take();
}

// Unlike the listings, a failed open, prepare, bind or id step is returned as an error text. An
// item whose quotes all lie in the future is left out, and the answer runs upward by item number
// because the ids do.
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices(
    db_store::AppHandle& app) {
    const auto started = Clock::now();
    trace("get_latest_prices: querying latest quote per item");
    // Taken once before the loop, so each item is measured against the same moment however long
    // the loop runs.
    const std::int64_t now = native_utils::now_epoch_seconds();
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        return std::unexpected("get_latest_prices: failed to open portfolio database: " +
                               conn.error());
    }
    // The item ids by hopping along the (item_id, timestamp, row_id) index, one seek per item,
    // then each item's newest row by a seek of its own: reading the whole history to keep one
    // row per item costs seconds on a large portfolio.
    auto ids = conn->db().prepare(
        "WITH RECURSIVE ids(id) AS (SELECT MIN(item_id) FROM quote_history UNION ALL "
        "SELECT (SELECT MIN(item_id) FROM quote_history WHERE item_id > ids.id) FROM ids "
        "WHERE ids.id IS NOT NULL) SELECT id FROM ids WHERE id IS NOT NULL");
    // There is no LIMIT 1 because first_per_item may have to pass over an unreadable newest row to
    // reach a usable one.
    auto stmt = conn->db().prepare(
        "SELECT item_id, timestamp, price, open, min, max, volume FROM quote_history WHERE "
        "item_id = ?1 AND timestamp <= ?2 ORDER BY timestamp DESC, row_id DESC");
    if (!ids || !stmt) {
        return std::unexpected("get_latest_prices: failed to prepare statement: " +
                               (ids ? stmt.error() : ids.error()).message);
    }
    std::vector<models::LatestPrice> out;
    for (;;) {
        auto step = ids->step();
        if (!step) {
            return std::unexpected("get_latest_prices: failed to query rows: " +
                                   step.error().message);
        }
        if (!*step) break;
        // SQLite refuses new bindings on a statement that was stepped and not reset, and
        // first_per_item leaves this one in the middle of its rows. The reset therefore has to
        // precede bind_all.
        stmt->reset();
        // Rows whose item id is not an integer are never answered, so neither are such ids.
        auto id = ids->column_int(0);
        if (!id) continue;
        if (auto r = stmt->bind_all({*id, now}); !r) {
            return std::unexpected("get_latest_prices: failed to query rows: " + r.error().message);
        }
        auto latest = first_per_item(*stmt, 1, 1);
        if (!latest.empty()) out.push_back(std::move(latest.front()));
    }
    trace(fmt::format("get_latest_prices: rows={} in {} ms", out.size(), ms_since(started)));
    return out;
}

// Items without a usable quote are missing from the answer, which is ordered by item number, so
// callers must match by item id and not by position in item_ids.
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices_for_items(
    db_store::AppHandle& app, const std::vector<std::string>& item_ids) {
    const auto started = Clock::now();
    const std::int64_t now = native_utils::now_epoch_seconds();
    const std::set<std::string> texts(item_ids.begin(), item_ids.end());
    std::set<std::int64_t> ids;
    // Texts that aren't numbers are passed over without an error, and texts that parse to the same
    // number count once.
    for (const auto& t : texts) {
        if (auto id = native_utils::parse_numeric_row_id(t)) ids.insert(*id);
    }
    // Leaving here avoids opening the database for nothing and building a query with an empty IN
    // list.
    if (ids.empty()) return std::vector<models::LatestPrice>{};
    trace(fmt::format("get_latest_prices_for_items: querying latest quotes for {} items",
                      texts.size()));
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        return std::unexpected("get_latest_prices_for_items: failed to open portfolio database: " +
                               conn.error());
    }
    // Only numbered placeholders go into the text; the ids themselves are bound.
    std::string placeholders;
    std::vector<db_store::SqlValue> values;
    // Each number comes from the size of values before its id is added: ids 3 and 8 give "?1, ?2".
    // The time limit is added last and becomes ?3, which is why values.size() names its
    // placeholder in the query.
    for (std::int64_t id : ids) {
        if (!placeholders.empty()) placeholders += ", ";
        placeholders += fmt::format("?{}", values.size() + 1);
        values.emplace_back(id);
    }
    values.emplace_back(now);
    auto stmt = conn->db().prepare(fmt::format(
        "SELECT item_id, timestamp, price, open, min, max, volume FROM quote_history WHERE "
        "item_id IN ({}) AND timestamp <= ?{} ORDER BY item_id ASC, timestamp DESC, row_id DESC",
        placeholders, values.size()));
    if (!stmt) {
        return std::unexpected("get_latest_prices_for_items: failed to prepare statement: " +
                               stmt.error().message);
    }
    if (auto r = stmt->bind_all(values); !r) {
        return std::unexpected("get_latest_prices_for_items: failed to query rows: " +
                               r.error().message);
    }
    // No stop limit is given, since the rows cover several items. At most one row per id is kept,
    // so the reserved size suffices.
    auto out = first_per_item(*stmt, ids.size());
    trace(fmt::format("get_latest_prices_for_items: rows={} requested={} in {} ms", out.size(),
                      ids.size(), ms_since(started)));
    return out;
}

}  // namespace morrowdesk::quote_ops
