// The Clearing Account balance series and the Total snapshot as stored quotes, and the held
// quantity they rest on, read from and written to an open portfolio connection.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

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

constexpr std::string_view HELD_ROWS =
    "SELECT type, quantity FROM tx WHERE item_id = ?1 AND type IN ('buy', 'sell') "
    "AND date <= ?2 ORDER BY date ASC";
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
    auto id = s.column_text(0);
    if (!id) return std::unexpected(id.error());
    auto date = s.column_text(1);
    if (!date) return std::unexpected(date.error());
    auto type = s.column_text(2);
    if (!type) return std::unexpected(type.error());
    row.id = std::move(*id);
    row.date = std::move(*date);
    row.type = std::move(*type);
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

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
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

        std::vector<HeldItemValue> items;
        for (const std::int64_t id : ids) {
            auto latest = latest_quote_at(conn, id, now);
            if (!latest) continue;
            items.push_back({latest, compute_qty_from_conn_by_row_id_at(conn, id, now)});
        }
        const TotalSnapshot snapshot =
            compute_total_snapshot(items, latest_quote_at(conn, CASH_ID, now));
        const std::string timestamp = total_snapshot_timestamp(snapshot);
        if (auto r = upsert_quote_history_with_intraday_rule(conn, "", TOTAL_ITEM_ID, timestamp,
                                                             QuoteValues{.price = snapshot.total},
                                                             one_quote_per_day);
            !r) {
            return r;
        }
        logging::debug(TARGET, "{}",
                       total_snapshot_log_message(snapshot, timestamp, ms_since(started)));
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

// The rows a rebuild from scratch leaves, in (timestamp, row id) order: every point, or with one
// quote per day the last point of each local day. None when a point's time does not convert or
// the points do not run forward in time; the caller then rebuilds from scratch as it always did.
std::optional<std::vector<CashQuote>> planned_cash_quotes(std::span<const CashBalancePoint> points,
                                                          bool one_quote_per_day) {
    std::vector<CashQuote> out;
    out.reserve(points.size());
    std::optional<LocalDayBounds> day;
    for (const CashBalancePoint& point : points) {
        auto t = normalize_quote_timestamp_epoch_seconds(point.timestamp);
        if (!t) return std::nullopt;
        if (!out.empty() && *t < out.back().timestamp) return std::nullopt;
        if (one_quote_per_day) {
            // Points run forward, so a point inside the last day's bounds belongs to that day.
            if (!day || *t < day->start || *t >= day->end) {
                auto bounds = get_local_day_bounds_epoch_seconds(point.timestamp);
                if (!bounds) return std::nullopt;
                day = *bounds;
            } else if (!out.empty()) {
                out.back() = {*t, point.balance};
                continue;
            }
        }
        out.push_back({*t, point.balance});
    }
    return out;
}

struct StoredCashQuote {
    std::int64_t row_id = 0;
    CashQuote quote;
    bool plain = true;  // an integer time, a real price and nothing else set
};

std::optional<std::vector<StoredCashQuote>> stored_cash_quotes(const Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT row_id, timestamp, price, open, min, max, volume FROM quote_history "
        "WHERE item_id = ?1 ORDER BY timestamp ASC, row_id ASC");
    if (!stmt || !stmt->bind_all({CASH_ID})) return std::nullopt;
    using Class = Statement::StorageClass;
    std::vector<StoredCashQuote> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        // Times of another storage class sort apart from integers: rebuild from scratch.
        auto row_id = stmt->column_int(0);
        auto timestamp = stmt->column_int(1);
        auto price = stmt->column_real(2);
        if (!row_id || !timestamp || !price) return std::nullopt;
        StoredCashQuote q{
            *row_id, {*timestamp, *price}, stmt->column_storage_class(2) == Class::Real};
        for (int c = 3; c <= 6; ++c) {
            q.plain = q.plain && stmt->column_storage_class(c) == Class::Null;
        }
        out.push_back(q);
    }
    return out;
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

    std::size_t same = 0;
    while (same < planned->size() && same < stored->size() && (*stored)[same].plain &&
           (*stored)[same].quote == (*planned)[same]) {
        ++same;
    }
    if (same < stored->size()) {
        const StoredCashQuote& first = (*stored)[same];
        auto del = conn.prepare(
            "DELETE FROM quote_history WHERE item_id = ?1 AND (timestamp > ?2 OR "
            "(timestamp = ?2 AND row_id >= ?3))");
        if (!del || !del->bind_all({CASH_ID, first.quote.timestamp, first.row_id}) || !del->run()) {
            return false;
        }
    }
    auto insert = conn.prepare(
        "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) "
        "VALUES (?1, ?2, ?3, NULL, NULL, NULL, NULL)");
    if (!insert) return false;
    for (std::size_t i = same; i < planned->size(); ++i) {
        insert->reset();
        const CashQuote& q = (*planned)[i];
        if (!insert->bind_all({CASH_ID, q.timestamp, q.price}) || !insert->run()) return false;
    }
    return true;
}

void refresh_derived_snapshots_unwrapped(const Connection& conn, bool one_quote_per_day) {
    if (update_cash_quotes_in_place(conn, one_quote_per_day)) {
        if (auto total = upsert_total_investment_snapshot(conn, one_quote_per_day); !total) {
            logging::error(TARGET, "failed to update total investment snapshot: {}", total.error());
        }
        return;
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
    if (!cash) logging::error(TARGET, "failed to recompute cash quote history: {}", cash.error());
    if (auto total = upsert_total_investment_snapshot(conn, one_quote_per_day); !total) {
        logging::error(TARGET, "failed to update total investment snapshot: {}", total.error());
    }
}

}  // namespace

void refresh_derived_snapshots(const Connection& conn, bool one_quote_per_day) {
    // One savepoint around the whole rebuild: one journal write instead of one per stored point.
    // It is released whatever happens inside, so what is stored stays as before; a savepoint
    // also nests inside a caller's transaction.
    const bool grouped = conn.exec("SAVEPOINT derived_snapshots").has_value();
    refresh_derived_snapshots_unwrapped(conn, one_quote_per_day);
    if (grouped) {
        if (auto r = conn.exec("RELEASE derived_snapshots"); !r) {
            logging::error(TARGET, "failed to store derived series: {}", r.error().message);
            (void)conn.exec("ROLLBACK TO derived_snapshots");
            (void)conn.exec("RELEASE derived_snapshots");
        }
    }
}

}  // namespace morrowdesk::native_utils
