// The Clearing Account balance series and the Total snapshot as stored quotes, and the held
// quantity they rest on, read from and written to an open portfolio connection.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {
namespace {

using sqlite_db::Connection;
using sqlite_db::SqliteError;
using sqlite_db::SqlValue;
using sqlite_db::Statement;

constexpr std::string_view TARGET = "app_lib::native_utils";
constexpr std::int64_t CASH_ID = 1;
constexpr std::int64_t TOTAL_ID = 2;

constexpr std::string_view HELD_ROWS =
    "SELECT type, quantity FROM tx WHERE item_id = ?1 AND type IN ('buy', 'sell') "
    "AND date <= ?2 ORDER BY date ASC, rowid ASC";
// The same rows of every item in one pass over the table, in rowid order, ordered afterwards;
// valid while every item id and date is an integer (the reader checks each), which then order
// as the index does. The filter leaves buys and sells only, so the type comes as 1 for a buy.
constexpr std::string_view ALL_HELD_ROWS =
    "SELECT item_id, date, rowid, type = 'buy', quantity FROM tx NOT INDEXED "
    "WHERE type IN ('buy', 'sell') AND date <= ?1";
// An integer date comes out as UTC text with milliseconds; a text date of an old file is
// passed through. Ordering by the output column keeps integer dates chronological.
constexpr std::string_view CASH_ROWS =
    "SELECT CAST(id AS TEXT), "
    "CASE WHEN typeof(date) = 'integer' THEN strftime('%Y-%m-%dT%H:%M:%fZ', date, 'unixepoch') "
    "ELSE date END AS date, "
    "type, quantity, price, amount, taxes, CAST(mirror_tx_id AS TEXT) "
    "FROM tx WHERE item_id = ?1 ORDER BY date ASC, id ASC";
// The same rows in the same order straight from the (item_id, date) index, no sort: valid
// when every date is an integer of a four-digit year, whose text then sorts as the number does.
constexpr std::string_view CASH_ROWS_BY_INDEX =
    "SELECT CAST(id AS TEXT), strftime('%Y-%m-%dT%H:%M:%fZ', date, 'unixepoch'), "
    "type, quantity, price, amount, taxes, CAST(mirror_tx_id AS TEXT) "
    "FROM tx WHERE item_id = ?1 ORDER BY tx.date ASC, tx.id ASC";
// How many rows there are, and how many have a date the index order would not sort as text.
constexpr std::string_view CASH_ROWS_SHAPE =
    "SELECT COUNT(*), COALESCE(SUM(typeof(date) <> 'integer' OR date < -30610224000 "
    "OR date > 253402300799), 0) FROM tx WHERE item_id = ?1";
constexpr std::string_view LATEST_AT_OR_BEFORE =
    "SELECT price, timestamp FROM quote_history WHERE item_id = ?1 AND timestamp <= ?2 "
    "ORDER BY timestamp DESC LIMIT 1";

std::expected<CashTxRow, SqliteError> read_cash_row(const Statement& s) {
    CashTxRow row;
    MD_ASSIGN_OR_RETURN(auto id, s.column_text(0));
    MD_ASSIGN_OR_RETURN(auto date, s.column_text(1));
    MD_ASSIGN_OR_RETURN(auto type, s.column_text(2));
    row.id = std::move(id);
    row.date = std::move(date);
    row.type = std::move(type);
    std::optional<double>* numbers[] = {&row.quantity, &row.price, &row.amount, &row.taxes};
    for (int i = 0; i < 4; ++i) {
        MD_ASSIGN_OR_RETURN(auto v, s.column_opt_real(3 + i));
        *numbers[i] = v;
    }
    MD_ASSIGN_OR_RETURN(auto mirror, s.column_opt_text(7));
    row.mirror_tx_id = std::move(mirror);
    return row;
}

std::expected<std::vector<CashTxRow>, std::string> read_cash_rows(const Connection& conn) {
    std::size_t expected_rows = 0;
    bool by_index = false;
    if (auto shape = conn.prepare(CASH_ROWS_SHAPE);
        shape && shape->bind_all({CASH_ID}) && shape->step().value_or(false)) {
        expected_rows =
            static_cast<std::size_t>(std::max<std::int64_t>(0, shape->column_int(0).value_or(0)));
        by_index = shape->column_int(1).value_or(1) == 0;
    }
    auto stmt = conn.prepare(by_index ? CASH_ROWS_BY_INDEX : CASH_ROWS);
    if (!stmt) return std::unexpected("cash quote init: prepare tx query: " + stmt.error().message);
    if (auto r = stmt->bind_all({CASH_ID}); !r) {
        return std::unexpected("cash quote init: query tx rows: " + r.error().message);
    }
    std::vector<CashTxRow> rows;
    rows.reserve(expected_rows);
    for (bool first = true;; first = false) {
        auto more = stmt->step();
        if (!more) {
            return std::unexpected(fmt::format("cash quote init: {}: {}",
                                               first ? "query tx rows" : "collect tx rows",
                                               more.error().message));
        }
        if (!*more) break;
        auto row = read_cash_row(*stmt);
        if (!row) {
            return std::unexpected("cash quote init: collect tx rows: " + row.error().message);
        }
        rows.push_back(std::move(*row));
    }
    return rows;
}

// The item's latest quote at or before `now`; none when there is none or the query fails.
std::optional<LatestQuote> latest_quote_at(const Connection& conn, std::int64_t item_id,
                                           std::int64_t now) {
    auto lease = conn.cached(LATEST_AT_OR_BEFORE);
    if (!lease) return std::nullopt;
    Statement& stmt = **lease;
    if (!stmt.bind_all({item_id, now})) return std::nullopt;
    auto row = stmt.step();
    if (!row || !*row) return std::nullopt;
    auto price = stmt.column_real(0);
    auto timestamp = stmt.column_int(1);
    if (!price || !timestamp) return std::nullopt;
    return LatestQuote{*price, *timestamp};
}

// The latest quote at or before `now` of each listed item, from one statement: a seek per item
// without a statement run per item. The tie on a time goes to the newest row, as the index
// yields it and the single look-up takes it. None when the statement fails (the caller asks
// item by item then); an item without a quote, or whose quote does not read, is left out, as
// the single look-up leaves it out.
constexpr std::string_view LATEST_OF_ITEMS =
    "SELECT j.value, "
    "(SELECT price FROM quote_history WHERE item_id = j.value AND timestamp <= ?2 "
    "ORDER BY timestamp DESC, row_id DESC LIMIT 1), "
    "(SELECT timestamp FROM quote_history WHERE item_id = j.value AND timestamp <= ?2 "
    "ORDER BY timestamp DESC, row_id DESC LIMIT 1) "
    "FROM json_each(?1) AS j";
std::optional<std::unordered_map<std::int64_t, LatestQuote>> latest_quotes_of(
    const Connection& conn, std::span<const std::pair<std::int64_t, double>> items,
    std::int64_t now) {
    std::unordered_map<std::int64_t, LatestQuote> out;
    if (items.empty()) return out;
    std::string list = "[";
    for (const auto& item : items) {
        if (list.size() > 1) list += ',';
        list += std::to_string(item.first);
    }
    list += ']';
    auto lease = conn.cached(LATEST_OF_ITEMS);
    if (!lease || !(*lease)->bind_all({list, now})) return std::nullopt;
    Statement& stmt = **lease;
    out.reserve(items.size());
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto id = stmt.column_int(0);
        if (!id) return std::nullopt;
        auto price = stmt.column_opt_real(1);
        auto timestamp = stmt.column_int(2);
        if (!price || !*price || !timestamp) continue;
        out.emplace(*id, LatestQuote{**price, *timestamp});
    }
    return out;
}

// The held quantity at `now` of every item with a buy or sell, from one read; none when a row
// does not fit the integer order (the caller asks item by item then). It runs after every
// change and reads every booking, so the rows are plain numbers (no text or record per
// booking), and they are grouped by item in one pass rather than sorted as a whole: within an
// item they come in rowid order, which is usually their date order already.
std::optional<std::unordered_map<std::int64_t, double>> held_quantities(const Connection& conn,
                                                                        std::int64_t now) {
    struct Row {
        std::int64_t item;
        std::int64_t date;
        std::int64_t rowid;
        double quantity;
        bool buy;
        std::size_t slot;  // the item's place among the items, in the order they first appear
    };
    auto lease = conn.cached(ALL_HELD_ROWS);
    if (!lease || !(*lease)->bind_all({now})) return std::nullopt;
    Statement& stmt = **lease;
    std::vector<Row> rows;
    // Each item's slot and its number of rows.
    std::unordered_map<std::int64_t, std::size_t> slot_of;
    std::vector<std::size_t> counts;
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::nullopt;
        if (!*more) break;
        // A text or real id or date would not order as the integers do.
        auto item = stmt.column_int(0);
        auto date = stmt.column_int(1);
        auto rowid = stmt.column_int(2);
        if (!item || !date || !rowid) return std::nullopt;
        // Rows whose values do not read are skipped, as the per-item read skips them; so are
        // rows the walk passes over (no quantity above 0).
        auto buy = stmt.column_int(3);
        auto quantity = stmt.column_opt_real(4);
        if (!buy || !quantity) continue;
        const double q = quantity->value_or(0.0);
        if (!(q > 0.0)) continue;
        auto [it, added] = slot_of.try_emplace(*item, counts.size());
        if (added) counts.push_back(0);
        ++counts[it->second];
        rows.push_back({*item, *date, *rowid, q, *buy != 0, it->second});
    }
    // Each item's rows together, still in rowid order.
    std::vector<std::size_t> starts(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) starts[i + 1] = starts[i] + counts[i];
    std::vector<Row> grouped(rows.size());
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const Row& row : rows) grouped[next[row.slot]++] = row;
    }
    const auto by_date = [](const Row& a, const Row& b) {
        return std::tie(a.date, a.rowid) < std::tie(b.date, b.rowid);
    };
    std::unordered_map<std::int64_t, double> held;
    held.reserve(counts.size());
    FifoHeldQuantity lots;
    for (std::size_t g = 0; g < counts.size(); ++g) {
        const auto first = grouped.begin() + static_cast<std::ptrdiff_t>(starts[g]);
        const auto last = grouped.begin() + static_cast<std::ptrdiff_t>(starts[g + 1]);
        if (!std::is_sorted(first, last, by_date)) std::sort(first, last, by_date);
        lots.clear();
        for (auto row = first; row != last; ++row) {
            if (row->buy) {
                lots.buy(row->quantity);
            } else {
                lots.sell(row->quantity);
            }
        }
        held[first->item] = lots.held();
    }
    return held;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Total quotes a snapshot stored, each with the time and price it stored. A snapshot takes back
// only its own quotes, never one the user typed or a recalculation stored; a row written over
// since (another time or price) is no longer the snapshot's.
constexpr std::string_view MARK_SNAPSHOT =
    "INSERT OR REPLACE INTO total_snapshots (row_id, timestamp, price) "
    "SELECT row_id, timestamp, price FROM quote_history WHERE item_id = ?1 AND timestamp = ?2 "
    "ORDER BY row_id DESC LIMIT 1";
constexpr std::string_view DROP_OUTDATED_SNAPSHOTS =
    "DELETE FROM quote_history WHERE item_id = ?1 AND timestamp > ?2 AND timestamp <= ?3 AND "
    "EXISTS(SELECT 1 FROM total_snapshots AS m WHERE m.row_id = quote_history.row_id AND "
    "m.timestamp = quote_history.timestamp AND m.price = quote_history.price)";
// The marks of rows that are gone (taken back here, deleted or replaced elsewhere).
constexpr std::string_view FORGET_GONE_SNAPSHOTS =
    "DELETE FROM total_snapshots WHERE row_id NOT IN "
    "(SELECT row_id FROM quote_history WHERE item_id = ?1)";

// Whether the Total holds, in [?2, ?3), a quote the snapshot did not store: one the user typed,
// a recalculation stored, or a snapshot's row written over since.
constexpr std::string_view FOREIGN_TOTAL_IN =
    "SELECT EXISTS(SELECT 1 FROM quote_history AS q WHERE q.item_id = ?1 AND "
    "q.timestamp >= ?2 AND q.timestamp < ?3 AND NOT EXISTS(SELECT 1 FROM total_snapshots AS m "
    "WHERE m.row_id = q.row_id AND m.timestamp = q.timestamp AND m.price = q.price))";

// Runs one statement; answers how many rows it changed.
std::expected<int, std::string> run_snapshot_statement(const Connection& conn, std::string_view sql,
                                                       std::initializer_list<SqlValue> values) {
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected("total snapshot: outdated quotes: " + stmt.error().message);
    if (auto r = (*stmt)->bind_all(values); !r) {
        return std::unexpected("total snapshot: outdated quotes: " + r.error().message);
    }
    if (auto r = (*stmt)->run(); !r) {
        return std::unexpected("total snapshot: outdated quotes: " + r.error().message);
    }
    return conn.changes();
}

// A Total quote the snapshot did not store stands where the snapshot would write: with one
// quote per day anywhere on the stamp's local day (the upsert would write over it, or drop it),
// otherwise at the stamp itself (a second row there would hide it). Such a quote stands for that
// day or instant, and the snapshot leaves it as it is.
std::expected<bool, std::string> stored_total_stands(const Connection& conn,
                                                     std::string_view timestamp, std::int64_t stamp,
                                                     bool one_quote_per_day) {
    LocalDayBounds span{stamp, stamp + 1};
    if (one_quote_per_day) {
        MD_ASSIGN_OR_RETURN(span, get_local_day_bounds_epoch_seconds(timestamp, stamp));
    }
    auto fail = [](const SqliteError& e) {
        return std::unexpected("total snapshot: stored quotes: " + e.message);
    };
    auto stmt = conn.cached(FOREIGN_TOTAL_IN);
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all({TOTAL_ID, span.start, span.end}); !r) return fail(r.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto found = (*stmt)->column_int(0);
    if (!found) return fail(found.error());
    return *found != 0;
}

// The snapshot holds from its stamp up to now: nothing it was computed from is newer. Total
// quotes that earlier snapshots stamped in between were computed from bookings or quotes that
// no longer stand (a booking dated before them, a deleted quote, the zero of a portfolio that
// was still empty) and would otherwise stay the newest value of the series. Quotes after now,
// and those no snapshot stored, are left alone. The new quote, when one was stored, is then
// marked as the snapshot's.
std::expected<void, std::string> settle_snapshot_quotes(const Connection& conn,
                                                        const TotalSnapshot& snapshot,
                                                        std::int64_t stamp, std::int64_t now,
                                                        bool stored) {
    if (snapshot.latest_timestamp) {
        MD_ASSIGN_OR_RETURN(auto dropped,
                            run_snapshot_statement(conn, DROP_OUTDATED_SNAPSHOTS,
                                                   {TOTAL_ID, *snapshot.latest_timestamp, now}));
        // Rare (a back-dated booking, a deleted quote): only then are stale marks swept.
        if (dropped > 0) MD_TRY(run_snapshot_statement(conn, FORGET_GONE_SNAPSHOTS, {TOTAL_ID}));
    }
    if (stored) MD_TRY(run_snapshot_statement(conn, MARK_SNAPSHOT, {TOTAL_ID, stamp}));
    return {};
}

}  // namespace

double compute_qty_from_conn_by_row_id_at(const Connection& conn, std::int64_t item_id,
                                          std::int64_t at) {
    auto lease = conn.cached(HELD_ROWS);
    if (!lease) return 0.0;
    Statement& stmt = **lease;
    if (!stmt.bind_all({item_id, at})) return 0.0;
    std::vector<HeldQuantityRow> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return 0.0;
        if (!*more) break;
        auto type = stmt.column_text(0);
        auto quantity = stmt.column_opt_real(1);
        if (!type || !quantity) continue;
        rows.push_back({std::move(*type), *quantity});
    }
    return compute_fifo_held_quantity(rows);
}

std::expected<void, std::string> rebuild_cash_quote_history(const Connection& conn,
                                                            bool one_quote_per_day) {
    MD_ASSIGN_OR_RETURN(auto rows, read_cash_rows(conn));
    const std::vector<CashBalancePoint> points = compute_cash_balance_series(rows);
    if (points.empty()) {
        // An empty account still gets one quote, so its balance reads as 0 from now on.
        return upsert_quote_history_with_intraday_rule(
            conn, "", CASH_ITEM_ID, now_utc_timestamp_millis_zero(), QuoteValues{.price = 0.0},
            one_quote_per_day);
    }
    for (const CashBalancePoint& point : points) {
        if (auto r = upsert_quote_history_with_intraday_rule(
                conn, "", CASH_ITEM_ID, point.timestamp, QuoteValues{.price = point.balance},
                one_quote_per_day);
            !r) {
            return r;
        }
    }
    return {};
}

namespace {
bool update_cash_quotes_in_place(const Connection& conn, bool one_quote_per_day);
}  // namespace

std::expected<void, std::string> ensure_cash_quote_history_initialized(const Connection& conn,
                                                                       bool one_quote_per_day) {
    auto fail = [](const SqliteError& e) {
        return std::unexpected("cash quote init: count existing quotes: " + e.message);
    };
    auto stmt = conn.prepare("SELECT COUNT(*) FROM quote_history WHERE item_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto r = sqlite_db::query_first_row(*stmt, {CASH_ID}); !r) return fail(r.error());
    auto count = stmt->column_int(0);
    if (!count) return fail(count.error());
    if (*count > 0) return {};
    // The series written in one go, each row inserted by one prepared statement: what the
    // upsert per point below stores, without a look-up per point. Anything it cannot do is left
    // to that rebuild, as before.
    if (conn.exec("SAVEPOINT cash_init")) {
        if (update_cash_quotes_in_place(conn, one_quote_per_day) &&
            conn.exec("RELEASE cash_init")) {
            return {};
        }
        (void)conn.exec("ROLLBACK TO cash_init");
        (void)conn.exec("RELEASE cash_init");
    }
    return rebuild_cash_quote_history(conn, one_quote_per_day);
}

std::expected<void, std::string> upsert_total_investment_snapshot(const Connection& conn,
                                                                  bool one_quote_per_day) {
    const auto started = std::chrono::steady_clock::now();
    auto result = [&]() -> std::expected<void, std::string> {
        const std::int64_t now = now_epoch_seconds();
        auto stmt = conn.prepare("SELECT id FROM items WHERE is_system = 0");
        if (!stmt) return std::unexpected("total snapshot: prepare items: " + stmt.error().message);
        std::vector<std::int64_t> ids;
        for (;;) {
            auto more = stmt->step();
            if (!more)
                return std::unexpected("total snapshot: query items: " + more.error().message);
            if (!*more) break;
            if (auto id = stmt->column_int(0)) ids.push_back(*id);
        }
        stmt = Statement();

        // Only held items add to the total, so only their latest quotes are looked up: in one
        // statement when the quantities came from one read.
        const auto held = held_quantities(conn, now);
        std::vector<HeldItemValue> items;
        if (!held) {
            for (const std::int64_t id : ids) {
                const double quantity = compute_qty_from_conn_by_row_id_at(conn, id, now);
                if (!(quantity > 0.0)) continue;
                auto latest = latest_quote_at(conn, id, now);
                if (!latest) continue;
                items.push_back({latest, quantity});
            }
        } else {
            std::vector<std::pair<std::int64_t, double>> held_items;
            for (const std::int64_t id : ids) {
                auto it = held->find(id);
                if (it != held->end() && it->second > 0.0) held_items.emplace_back(id, it->second);
            }
            auto latest = latest_quotes_of(conn, held_items, now);
            // Summed in the order of the items, as the item-by-item walk sums them.
            for (const auto& [id, quantity] : held_items) {
                std::optional<LatestQuote> quote;
                if (latest) {
                    if (auto it = latest->find(id); it != latest->end()) quote = it->second;
                } else {
                    quote = latest_quote_at(conn, id, now);
                }
                if (quote) items.push_back({quote, quantity});
            }
        }
        const TotalSnapshot snapshot =
            compute_total_snapshot(items, latest_quote_at(conn, CASH_ID, now));
        const std::string timestamp = total_snapshot_timestamp(snapshot);
        MD_ASSIGN_OR_RETURN(auto stamp, normalize_quote_timestamp_epoch_seconds(timestamp));
        MD_ASSIGN_OR_RETURN(auto stands,
                            stored_total_stands(conn, timestamp, stamp, one_quote_per_day));
        if (!stands) {
            if (auto r = upsert_quote_history_with_intraday_rule(
                    conn, "", TOTAL_ITEM_ID, timestamp, QuoteValues{.price = snapshot.total},
                    one_quote_per_day);
                !r) {
                return r;
            }
        }
        MD_TRY(settle_snapshot_quotes(conn, snapshot, stamp, now, !stands));
        if (stands) {
            logging::debug(TARGET,
                           "upsert_total_investment_snapshot: a stored Total quote stands at {}; "
                           "total={:.2f} not stored",
                           timestamp, snapshot.total);
        } else {
            logging::debug(TARGET, "{}",
                           total_snapshot_log_message(snapshot, timestamp, ms_since(started)));
        }
        return {};
    }();
    logging::log(logging::Level::Trace, TARGET, "upsert_total_investment_snapshot: took {} ms",
                 ms_since(started));
    return result;
}

namespace {

// One stored quote of the Clearing Account series: the full rebuild writes only the time and
// the balance.
struct CashQuote {
    std::int64_t timestamp = 0;
    double price = 0.0;
    friend bool operator==(const CashQuote&, const CashQuote&) = default;
};

// The rows a rebuild from scratch leaves, in (timestamp, row id) order, from balance points in
// epoch seconds: every point, or with one quote per day the last point of each local day. None
// when a day does not resolve or the points do not run forward in time; the caller then
// rebuilds from scratch as it always did.
std::optional<std::vector<CashQuote>> planned_cash_quotes(std::vector<CashQuote> points,
                                                          bool one_quote_per_day) {
    std::vector<CashQuote> out;
    out.reserve(points.size());
    std::optional<LocalDayBounds> day;
    for (const CashQuote& point : points) {
        const std::int64_t t = point.timestamp;
        if (!out.empty() && t < out.back().timestamp) return std::nullopt;
        if (one_quote_per_day) {
            // Points run forward, so a point inside the last day's bounds belongs to that day.
            if (!day || t < day->start || t >= day->end) {
                auto bounds = get_local_day_bounds_epoch_seconds("", t);
                if (!bounds) return std::nullopt;
                day = *bounds;
            } else if (!out.empty()) {
                out.back() = point;
                continue;
            }
        }
        out.push_back(point);
    }
    return out;
}

std::optional<std::vector<CashQuote>> planned_cash_quotes(std::span<const CashBalancePoint> points,
                                                          bool one_quote_per_day) {
    std::vector<CashQuote> timed;
    timed.reserve(points.size());
    for (const CashBalancePoint& point : points) {
        auto t = normalize_quote_timestamp_epoch_seconds(point.timestamp);
        if (!t) return std::nullopt;
        timed.push_back({*t, point.balance});
    }
    return planned_cash_quotes(std::move(timed), one_quote_per_day);
}

struct StoredCashQuote {
    std::int64_t row_id = 0;
    CashQuote quote;
    bool plain = true;  // an integer time, a real price and nothing else set
};

// The stored quotes of the series from `start` on (all of them without), in (timestamp, row id)
// order; none when one has a time that is not an integer.
std::optional<std::vector<StoredCashQuote>> stored_cash_quotes(
    const Connection& conn, std::optional<std::int64_t> start = std::nullopt) {
    auto lease = conn.cached(
        "SELECT row_id, timestamp, price, typeof(timestamp) = 'integer', typeof(price) = 'real' "
        "AND open IS NULL AND min IS NULL AND max IS NULL AND volume IS NULL FROM quote_history "
        "WHERE item_id = ?1 AND timestamp >= ?2 ORDER BY timestamp ASC, row_id ASC");
    if (!lease) return std::nullopt;
    Statement& stmt = **lease;
    // Text sorts after every number, so the lowest integer takes in every row.
    if (!stmt.bind_all({CASH_ID, start.value_or(std::numeric_limits<std::int64_t>::min())})) {
        return std::nullopt;
    }
    std::vector<StoredCashQuote> out;
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::nullopt;
        if (!*more) break;
        // Times of another storage class sort apart from integers: rebuild from scratch.
        auto row_id = stmt.column_int(0);
        auto integer_time = stmt.column_int(3);
        if (!row_id || !integer_time || *integer_time == 0) return std::nullopt;
        auto timestamp = stmt.column_int(1);
        auto price = stmt.column_real(2);
        auto plain = stmt.column_int(4);
        if (!timestamp || !price || !plain) return std::nullopt;
        out.push_back({*row_id, {*timestamp, *price}, *plain != 0});
    }
    return out;
}

// Brings the stored quotes (a tail of the series) to the planned ones. While the times line up,
// a row whose balance moved gets its new price where it is (a booking dated back shifts every
// later balance without adding a time), and one that did not move is left alone. From the first
// time that differs the rows are deleted and the planned rows from there inserted in order, so
// their row ids run with their times as a rebuild's do. False when a write fails.
bool write_cash_quotes(const Connection& conn, std::span<const CashQuote> planned,
                       std::span<const StoredCashQuote> stored) {
    std::size_t same = 0;
    std::optional<sqlite_db::CachedStatement> update;
    for (; same < planned.size() && same < stored.size() && stored[same].plain &&
           stored[same].quote.timestamp == planned[same].timestamp;
         ++same) {
        if (stored[same].quote.price == planned[same].price) continue;
        if (!update) {
            auto lease = conn.cached("UPDATE quote_history SET price = ?2 WHERE row_id = ?1");
            if (!lease) return false;
            update.emplace(std::move(*lease));
        }
        (*update)->reset();
        if (!(*update)->bind_all({stored[same].row_id, planned[same].price}) || !(*update)->run()) {
            return false;
        }
    }
    update.reset();
    if (same < stored.size()) {
        const StoredCashQuote& first = stored[same];
        auto del = conn.cached(
            "DELETE FROM quote_history WHERE item_id = ?1 AND (timestamp > ?2 OR "
            "(timestamp = ?2 AND row_id >= ?3))");
        if (!del || !(*del)->bind_all({CASH_ID, first.quote.timestamp, first.row_id}) ||
            !(*del)->run()) {
            return false;
        }
    }
    auto insert = conn.cached(
        "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) "
        "VALUES (?1, ?2, ?3, NULL, NULL, NULL, NULL)");
    if (!insert) return false;
    for (std::size_t i = same; i < planned.size(); ++i) {
        (*insert)->reset();
        const CashQuote& q = planned[i];
        if (!(*insert)->bind_all({CASH_ID, q.timestamp, q.price}) || !(*insert)->run()) {
            return false;
        }
    }
    return true;
}

// Brings the stored series to what a rebuild from scratch would store, touching only the rows
// from the first one that differs: a booking changes the balance from its date on, and the
// rows before it stay as they are. False when it cannot tell or a write fails (the caller
// rebuilds from scratch then).
bool update_cash_quotes_in_place(const Connection& conn, bool one_quote_per_day) {
    auto rows = read_cash_rows(conn);
    if (!rows) return false;
    const std::vector<CashBalancePoint> points = compute_cash_balance_series(*rows);
    if (points.empty()) return false;
    auto planned = planned_cash_quotes(points, one_quote_per_day);
    if (!planned) return false;
    auto stored = stored_cash_quotes(conn);
    if (!stored) return false;
    return write_cash_quotes(conn, *planned, *stored);
}

// Dates whose text sorts as the number does (four-digit years): the range the index order and
// the rebuild's text order agree on.
constexpr std::int64_t FIRST_PLAIN_DATE = -30610224000;  // 1000-01-01T00:00:00Z
constexpr std::int64_t LAST_PLAIN_DATE = 253402300799;   // 9999-12-31T23:59:59Z

// Every tx id is an integer (the rowid), so a mirror id names a Clearing Account booking
// exactly when a row with that number is one.
constexpr std::string_view TX_ID_IS_ROWID =
    "SELECT (SELECT COUNT(*) FROM pragma_table_info('tx') WHERE pk > 0) = 1 "
    "AND EXISTS(SELECT 1 FROM pragma_table_info('tx') WHERE pk > 0 AND lower(name) = 'id' "
    "AND upper(type) = 'INTEGER') "
    "AND NOT EXISTS(SELECT 1 FROM pragma_index_list('tx') WHERE origin = 'pk')";
constexpr std::string_view CASH_QUOTE_BEFORE =
    "SELECT timestamp, price, typeof(timestamp) = 'integer' AND typeof(price) = 'real' AND "
    "open IS NULL AND min IS NULL AND max IS NULL AND volume IS NULL FROM quote_history "
    "WHERE item_id = ?1 AND timestamp < ?2 ORDER BY timestamp DESC, row_id DESC LIMIT 1";
constexpr std::string_view CASH_ROW_AT =
    "SELECT EXISTS(SELECT 1 FROM tx WHERE item_id = ?1 AND date = ?2)";
constexpr std::string_view CASH_ROW_BEFORE =
    "SELECT EXISTS(SELECT 1 FROM tx WHERE item_id = ?1 AND date < ?2)";
// The rows from a date on, in the rebuild's order. The last column tells a transfer whose
// mirror is a Clearing Account booking (every tx id is the rowid, so one seek each), in the same
// pass.
constexpr std::string_view CASH_ROWS_FROM =
    "SELECT date, typeof(date) = 'integer', type, quantity, price, amount, taxes, "
    "mirror_tx_id, typeof(mirror_tx_id) IN ('integer', 'null'), "
    "CASE WHEN mirror_tx_id IS NOT NULL AND type IN ('debit', 'credit') THEN "
    "EXISTS(SELECT 1 FROM tx AS m WHERE m.id = tx.mirror_tx_id AND m.item_id = ?1) ELSE 0 END "
    "FROM tx WHERE item_id = ?1 AND date >= ?2 ORDER BY date ASC, id ASC";

std::optional<bool> query_flag(const Connection& conn, std::string_view sql,
                               std::initializer_list<SqlValue> values) {
    auto lease = conn.cached(sql);
    if (!lease || !(*lease)->bind_all(values)) return std::nullopt;
    auto row = (*lease)->step();
    if (!row || !*row) return std::nullopt;
    auto flag = (*lease)->column_int(0);
    if (!flag) return std::nullopt;
    return *flag != 0;
}

// The balance the series stands at just before `start`: the last stored quote before it, which
// a rebuild left there (the rows before `start` did not change). None when that cannot be
// trusted: a quote that is no balance point (no booking at its time, or other columns set), or
// no quote while bookings precede `start`.
struct BalanceBefore {
    double balance = 0.0;
    bool anchored = false;  // a balance point precedes `start`
};
std::optional<BalanceBefore> balance_before(const Connection& conn, std::int64_t start) {
    auto lease = conn.cached(CASH_QUOTE_BEFORE);
    if (!lease || !(*lease)->bind_all({CASH_ID, start})) return std::nullopt;
    auto row = (*lease)->step();
    if (!row) return std::nullopt;
    if (!*row) {
        auto earlier = query_flag(conn, CASH_ROW_BEFORE, {CASH_ID, start});
        if (!earlier || *earlier) return std::nullopt;
        return BalanceBefore{};
    }
    auto timestamp = (*lease)->column_int(0);
    auto price = (*lease)->column_real(1);
    auto plain = (*lease)->column_int(2);
    if (!timestamp || !price || !plain || *plain == 0 || !std::isfinite(*price)) {
        return std::nullopt;
    }
    const std::int64_t at = *timestamp;
    const double balance = *price;
    lease = std::unexpected(SqliteError{});
    auto booked = query_flag(conn, CASH_ROW_AT, {CASH_ID, at});
    if (!booked || !*booked) return std::nullopt;
    return BalanceBefore{balance, true};
}

// The balance points of the rows dated `start` or later, continuing from `balance`. None when a
// row is one the index order cannot place as the rebuild does (a date that is not an integer
// of a four-digit year, a mirror id that is not an integer) or does not read.
std::optional<std::vector<CashQuote>> cash_points_from(const Connection& conn, std::int64_t start,
                                                       double balance) {
    auto lease = conn.cached(CASH_ROWS_FROM);
    if (!lease) return std::nullopt;
    Statement& stmt = **lease;
    if (!stmt.bind_all({CASH_ID, start})) return std::nullopt;
    std::vector<CashQuote> points;
    for (;;) {
        auto more = stmt.step();
        if (!more) return std::nullopt;
        if (!*more) break;
        auto date = stmt.column_int(0);
        auto integer_date = stmt.column_int(1);
        auto type = stmt.column_text(2);
        auto mirror = stmt.column_opt_int(7);
        auto integer_mirror = stmt.column_int(8);
        if (!date || !integer_date || !type || !mirror || !integer_mirror) return std::nullopt;
        if (*integer_date == 0 || *date < FIRST_PLAIN_DATE || *date > LAST_PLAIN_DATE ||
            *integer_mirror == 0) {
            return std::nullopt;
        }
        if (*mirror && (*type == "debit" || *type == "credit")) {
            // The two halves of a transfer inside the Clearing Account: the mirrored one is
            // left out.
            auto mirrored_in_cash = stmt.column_int(9);
            if (!mirrored_in_cash) return std::nullopt;
            if (*mirrored_in_cash != 0) continue;
        }
        std::optional<double> numbers[4];
        for (int i = 0; i < 4; ++i) {
            auto v = stmt.column_opt_real(3 + i);
            if (!v) return std::nullopt;
            numbers[i] = *v;
        }
        auto next = apply_cash_row(balance, *type, numbers[0], numbers[1], numbers[2], numbers[3]);
        if (!next) continue;
        balance = *next;
        points.push_back({*date, balance});
    }
    return points;
}

// The in-place update for a tracked change: reads the bookings and stored quotes from the
// change's date on (from the start of its local day with one quote per day) and nothing before.
// False when it cannot tell; the caller then compares the whole series.
bool update_cash_quotes_from(const Connection& conn, bool one_quote_per_day,
                             const CashSeriesChange& change) {
    // Without a changed booking nothing is read after the last quote; the checks still run, so
    // an account without any balance point is stamped anew as a rebuild does.
    std::int64_t start = LAST_PLAIN_DATE + 1;
    if (change.from) {
        if (*change.from < FIRST_PLAIN_DATE || *change.from > LAST_PLAIN_DATE) return false;
        start = *change.from;
        if (one_quote_per_day) {
            auto day = get_local_day_bounds_epoch_seconds("", start);
            if (!day) return false;
            start = day->start;
        }
    }
    auto rowid = query_flag(conn, TX_ID_IS_ROWID, {});
    if (!rowid || !*rowid) return false;
    auto before = balance_before(conn, start);
    if (!before) return false;
    auto points = cash_points_from(conn, start, before->balance);
    if (!points) return false;
    auto planned = planned_cash_quotes(std::move(*points), one_quote_per_day);
    if (!planned) return false;
    auto stored = stored_cash_quotes(conn, start);
    if (!stored) return false;
    // A series without any point is one zero stamped now: left to the rebuild.
    if (planned->empty() && !before->anchored) return false;
    return write_cash_quotes(conn, *planned, *stored);
}

// The first failure of a refresh, if any.
using RefreshFailure = std::optional<std::string>;

// After the Clearing Account step: the Total snapshot.
RefreshFailure refresh_total(const Connection& conn, bool one_quote_per_day) {
    if (auto total = upsert_total_investment_snapshot(conn, one_quote_per_day); !total) {
        logging::error(TARGET, "failed to update total investment snapshot: {}", total.error());
        return total.error();
    }
    return std::nullopt;
}

RefreshFailure refresh_derived_snapshots_unwrapped(const Connection& conn, bool one_quote_per_day,
                                                   const CashSeriesChange& change) {
    if ((change.tracked && update_cash_quotes_from(conn, one_quote_per_day, change)) ||
        update_cash_quotes_in_place(conn, one_quote_per_day)) {
        return refresh_total(conn, one_quote_per_day);
    }
    std::expected<void, std::string> cash;
    auto clear = conn.prepare("DELETE FROM quote_history WHERE item_id = ?1");
    std::optional<SqliteError> clear_error;
    if (!clear) {
        clear_error = clear.error();
    } else if (auto r = clear->bind_all({CASH_ID}); !r) {
        clear_error = r.error();
    } else if (auto run = clear->run(); !run) {
        clear_error = run.error();
    }
    clear = std::unexpected(SqliteError{});  // finalise before the rebuild writes
    if (clear_error) {
        cash = std::unexpected("cash quote recompute: clear old rows: " + clear_error->message);
    } else {
        cash = rebuild_cash_quote_history(conn, one_quote_per_day);
    }
    RefreshFailure failure;
    if (!cash) {
        logging::error(TARGET, "failed to recompute cash quote history: {}", cash.error());
        failure = cash.error();
    }
    if (auto total = refresh_total(conn, one_quote_per_day); total && !failure) {
        failure = total;
    }
    return failure;
}

// Refreshes that could not run, by database file: each is redone in full (the next refresh of
// that file, or the write-back before it copies the file), never dropped.
struct OwedRefreshes {
    std::mutex mutex;
    std::map<std::string, bool> one_quote_per_day;  // by database file
};
OwedRefreshes& owed_refreshes() {
    static OwedRefreshes owed;
    return owed;
}

std::string database_file(const Connection& conn) {
    const char* name = sqlite3_db_filename(conn.get(), "main");
    return name ? name : "";
}

std::optional<bool> take_owed(const std::string& file) {
    auto& owed = owed_refreshes();
    std::lock_guard lock(owed.mutex);
    auto it = owed.one_quote_per_day.find(file);
    if (it == owed.one_quote_per_day.end()) return std::nullopt;
    const bool one_per_day = it->second;
    owed.one_quote_per_day.erase(it);
    return one_per_day;
}

// Another connection held the file longer than this one waits: the refresh could not run.
// Other failures (a row it cannot read) fail again the same way and are not owed.
bool could_not_run(std::string_view failure) {
    return failure.find("database is locked") != std::string_view::npos ||
           failure.find("database table is locked") != std::string_view::npos ||
           failure.find("database schema is locked") != std::string_view::npos;
}

void owe(const std::string& file, bool one_quote_per_day, std::string_view failure) {
    logging::warn(TARGET, "derived series refresh owed for '{}': {}; it is done again", file,
                  failure);
    auto& owed = owed_refreshes();
    std::lock_guard lock(owed.mutex);
    owed.one_quote_per_day[file] = one_quote_per_day;
}

// The refresh in one transaction of its own, or in a savepoint inside the caller's. Its own
// begins IMMEDIATE: it reads before it writes, and a deferred one that meets another
// connection's write lock (our write-back's checkpoint) at its first write fails at once
// instead of waiting the busy timeout.
RefreshFailure run_refresh(const Connection& conn, bool one_quote_per_day,
                           const CashSeriesChange& change) {
    const bool own = sqlite3_get_autocommit(conn.get()) != 0;
    if (own) {
        if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun.error().message;
    }
    // One transaction around the whole rebuild: one journal write instead of one per stored
    // point. It is kept whatever happens inside, so what is stored stays as before.
    const bool grouped = own || conn.exec("SAVEPOINT derived_snapshots").has_value();
    RefreshFailure failure = refresh_derived_snapshots_unwrapped(conn, one_quote_per_day, change);
    if (grouped) {
        if (auto r = conn.exec(own ? "COMMIT" : "RELEASE derived_snapshots"); !r) {
            logging::error(TARGET, "failed to store derived series: {}", r.error().message);
            if (own) {
                (void)conn.exec("ROLLBACK");
            } else {
                (void)conn.exec("ROLLBACK TO derived_snapshots");
                (void)conn.exec("RELEASE derived_snapshots");
            }
            if (!failure) failure = r.error().message;
        }
    }
    return failure;
}

}  // namespace

void refresh_derived_snapshots(const Connection& conn, bool one_quote_per_day,
                               const CashSeriesChange& change) {
    const std::string file = database_file(conn);
    // A refresh owed from before covers more than this change: the whole series then.
    const bool whole = take_owed(file).has_value();
    const RefreshFailure failure =
        run_refresh(conn, one_quote_per_day, whole ? CashSeriesChange{} : change);
    if (failure && could_not_run(*failure)) owe(file, one_quote_per_day, *failure);
}

std::expected<void, std::string> redo_owed_derived_refresh(const Connection& conn) {
    const std::string file = database_file(conn);
    const auto one_quote_per_day = take_owed(file);
    if (!one_quote_per_day) return {};
    logging::info(TARGET, "derived series refresh redone for '{}'", file);
    const RefreshFailure failure = run_refresh(conn, *one_quote_per_day, CashSeriesChange{});
    if (!failure || !could_not_run(*failure)) return {};
    owe(file, *one_quote_per_day, *failure);
    return std::unexpected("failed to refresh the derived series: " + *failure);
}

}  // namespace morrowdesk::native_utils
