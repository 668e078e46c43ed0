// The one routine through which single quote rows are written, with the one-quote-per-day rule.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/base.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {
namespace {

using sqlite_db::Connection;
using sqlite_db::nullable_value;
using sqlite_db::SqliteError;
using sqlite_db::SqlValue;
using sqlite_db::Statement;

// The second row, when there is one, only tells that the day holds more than the latest.
constexpr std::string_view LATEST_OF_DAY =
    "SELECT row_id FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 "
    "ORDER BY timestamp DESC LIMIT 2";
// The item's rows over a stretch of days, in the order the latest-of-day look-up meets them.
constexpr std::string_view ROWS_OF_DAYS =
    "SELECT timestamp, row_id FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND "
    "timestamp < ?3 ORDER BY timestamp DESC, row_id DESC";
constexpr std::string_view INSERT_QUOTE =
    "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The item stays as the row has it (the WHERE names it): leaving it out of the SET spares the
// foreign key check on every update. ?1 is bound but unused, as the insert's first value.
constexpr std::string_view UPDATE_QUOTE =
    "UPDATE quote_history SET timestamp = ?2, price = ?3, open = ?4, min = ?5, max = ?6, "
    "volume = ?7 WHERE row_id = ?8 AND item_id = ?9";
constexpr std::string_view DELETE_DAY =
    "DELETE FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp < ?3";
constexpr std::string_view DELETE_DAY_EXCEPT =
    "DELETE FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 "
    "AND row_id <> ?4";

// Prepares, binds and runs one statement; answers the number of rows it changed.
std::expected<int, SqliteError> run(const Connection& conn, std::string_view sql,
                                    const std::vector<SqlValue>& values) {
    MD_ASSIGN_OR_RETURN(auto stmt, conn.cached(sql));
    MD_TRY(stmt->bind_all(values));
    MD_TRY(stmt->run());
    return conn.changes();
}

// Every quote write ends here, so no stored quote is infinite or NaN. The Clearing Account and
// the Total are balances summed from many figures: finite is all they need.
std::expected<void, std::string> check_values(std::optional<std::int64_t> item,
                                              const QuoteValues& v) {
    const bool balance = item && (*item == 1 || *item == 2);
    if (auto r = check_quote_figures(v.price, v.open, v.min, v.max, v.volume, balance); !r) {
        return std::unexpected("invalid quote: " + r.error());
    }
    return {};
}

struct DayRows {
    std::optional<std::int64_t> latest;
    bool more = false;  // another row besides the latest
};

// The item's latest row id in [start, end); `item` is bound as given (integer or text).
std::expected<DayRows, std::string> latest_row_of_day(const Connection& conn, const SqlValue& item,
                                                      const LocalDayBounds& day) {
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to find existing same-day quote: " + e.message);
    };
    auto lease = conn.cached(LATEST_OF_DAY);
    if (!lease) return fail(lease.error());
    sqlite_db::Statement& stmt = **lease;
    if (auto r = stmt.bind_all({item, day.start, day.end}); !r) return fail(r.error());
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return DayRows{};
    auto id = stmt.column_int(0);
    if (!id) return fail(id.error());
    auto second = stmt.step();
    if (!second) return fail(second.error());
    return DayRows{*id, *second};
}

}  // namespace

std::expected<std::optional<std::int64_t>, std::string> find_existing_quote_id_for_local_day(
    const Connection& conn, std::string_view item_id, std::string_view timestamp) {
    if (!parse_numeric_row_id(item_id)) return std::optional<std::int64_t>{};
    MD_ASSIGN_OR_RETURN(auto found, find_same_day_quote(conn, item_id, timestamp));
    return found.row_id;
}

std::expected<SameDayQuote, std::string> find_same_day_quote(const Connection& conn,
                                                             std::string_view item_id,
                                                             std::string_view timestamp) {
    const auto item = parse_numeric_row_id(item_id);
    MD_ASSIGN_OR_RETURN(auto instant, normalize_quote_timestamp_epoch_seconds(timestamp));
    MD_ASSIGN_OR_RETURN(auto day, get_local_day_bounds_epoch_seconds(timestamp, instant));
    // Without a numeric item nothing is known of the day's rows: the delete runs as before.
    if (!item) return SameDayQuote{day, std::nullopt, instant, true};
    MD_ASSIGN_OR_RETURN(auto rows, latest_row_of_day(conn, *item, day));
    return SameDayQuote{day, rows.latest, instant, rows.more};
}

namespace {

std::expected<void, std::string> upsert_with(const Connection& conn, std::string_view row_id,
                                             std::string_view item_id, std::string_view timestamp,
                                             const QuoteValues& values, bool one_quote_per_day,
                                             const SameDayQuote* known) {
    MD_TRY(check_values(parse_numeric_row_id(item_id), values));
    std::int64_t t = 0;
    if (known != nullptr) {
        t = known->instant;
    } else {
        MD_ASSIGN_OR_RETURN(auto seconds, normalize_quote_timestamp_epoch_seconds(timestamp));
        t = seconds;
    }
    if (auto r = check_total_quote_not_future(item_id, timestamp, t, now_epoch_seconds()); !r) {
        return r;
    }
    const std::optional<std::int64_t> given = parse_numeric_row_id(row_id);

    // The item id goes in as the caller's text; the column's integer affinity stores it as a
    // number, so the same text matches the stored rows.
    const SqlValue item{std::string(item_id)};
    std::optional<LocalDayBounds> day;
    std::optional<std::int64_t> same_day;
    // Whether the day may hold a row the delete would remove: none besides the one kept.
    bool day_has_others = true;
    if (known != nullptr) {
        day = known->day;
        same_day = known->row_id;
        day_has_others = known->more_in_day;
    } else if (one_quote_per_day) {
        MD_ASSIGN_OR_RETURN(auto bounds, get_local_day_bounds_epoch_seconds(timestamp, t));
        day = bounds;
        MD_ASSIGN_OR_RETURN(auto rows, latest_row_of_day(conn, item, *day));
        same_day = rows.latest;
        day_has_others = rows.more;
    }

    QuoteUpsertPlan plan = plan_quote_upsert(one_quote_per_day, given, same_day);
    // The look-up found the day empty, or holding just the row that is kept: nothing to delete.
    if (!day_has_others && (!same_day || plan.update_row_id == same_day)) {
        plan.day_delete = QuoteUpsertPlan::DayDelete::None;
    }
    auto fail = [](std::string_view prefix, const SqliteError& e) {
        return std::unexpected(fmt::format("{}{}", prefix, e.message));
    };
    using DayDelete = QuoteUpsertPlan::DayDelete;
    if (plan.day_delete == DayDelete::All) {
        if (auto r = run(conn, DELETE_DAY, {item, day->start, day->end}); !r) {
            return fail(plan.delete_error, r.error());
        }
    } else if (plan.day_delete == DayDelete::AllExceptTarget) {
        if (auto r =
                run(conn, DELETE_DAY_EXCEPT, {item, day->start, day->end, *plan.update_row_id});
            !r) {
            return fail(plan.delete_error, r.error());
        }
    }

    std::vector<SqlValue> row{item,
                              t,
                              values.price,
                              nullable_value(values.open),
                              nullable_value(values.min),
                              nullable_value(values.max),
                              nullable_value(values.volume)};
    if (plan.update_row_id) {
        std::vector<SqlValue> update = row;
        update.emplace_back(*plan.update_row_id);
        update.push_back(item);
        auto changed = run(conn, UPDATE_QUOTE, update);
        if (!changed) return fail(plan.update_error, changed.error());
        // No such row for this item: the quote is stored as a new row instead.
        if (*changed > 0) return {};
    }
    if (auto r = run(conn, INSERT_QUOTE, row); !r) return fail(plan.insert_error, r.error());
    return {};
}

}  // namespace

namespace {

// One local day of an item that a batch writes to, and what it holds before the batch.
struct BatchDay {
    std::int64_t item = 0;
    LocalDayBounds bounds;
    std::size_t last = 0;  // the batch's last quote for the day
    std::optional<std::int64_t> latest;
    bool more = false;
};

// Days of one item further apart than this are looked up apart, so a batch touching an item's
// first and last day never reads the years between.
constexpr std::int64_t LOOKUP_GAP_SECONDS = 31 * 86400;

// Fills in `latest` and `more` of the item's days (sorted by start) with one query a stretch.
std::expected<void, std::string> look_up_days(Statement& stmt, std::span<BatchDay*> days) {
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to find existing same-day quote: " + e.message);
    };
    std::size_t first = 0;
    while (first < days.size()) {
        std::size_t end = first + 1;
        while (end < days.size() &&
               days[end]->bounds.start - days[end - 1]->bounds.end <= LOOKUP_GAP_SECONDS) {
            ++end;
        }
        const auto stretch = days.subspan(first, end - first);
        stmt.reset();
        if (auto r = stmt.bind_all(
                {stretch.front()->item, stretch.front()->bounds.start, stretch.back()->bounds.end});
            !r) {
            return fail(r.error());
        }
        for (;;) {
            auto row = stmt.step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto t = stmt.column_int(0);
            if (!t) return fail(t.error());
            // The day whose start is the last one at or before t, when t falls inside it.
            auto it = std::ranges::upper_bound(stretch, *t, {},
                                               [](const BatchDay* d) { return d->bounds.start; });
            if (it == stretch.begin()) continue;
            BatchDay& day = **std::prev(it);
            if (*t >= day.bounds.end) continue;
            if (day.latest) {
                day.more = true;
                continue;
            }
            auto id = stmt.column_int(1);
            if (!id) return fail(id.error());
            day.latest = *id;
        }
        first = end;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> upsert_day_quotes(const Connection& conn,
                                                   std::span<const DayQuote> quotes) {
    for (const DayQuote& q : quotes) MD_TRY(check_values(q.item, q.values));
    // The days in the order the batch first names them, each with its last quote.
    std::vector<BatchDay> days;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> by_key;
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        const DayQuote& q = quotes[i];
        auto [it, fresh] = by_key.try_emplace({q.item, q.day.start}, days.size());
        if (fresh) {
            days.push_back({q.item, q.day, i, std::nullopt, false});
        } else {
            days[it->second].last = i;
        }
    }
    {
        auto lookup = conn.cached(ROWS_OF_DAYS);
        if (!lookup) {
            return std::unexpected("failed to find existing same-day quote: " +
                                   lookup.error().message);
        }
        // by_key is ordered by item, then day: each item's days come sorted and together.
        std::vector<BatchDay*> item_days;
        for (auto it = by_key.begin(); it != by_key.end();) {
            item_days.clear();
            const std::int64_t item = it->first.first;
            for (; it != by_key.end() && it->first.first == item; ++it) {
                item_days.push_back(&days[it->second]);
            }
            MD_TRY(look_up_days(**lookup, item_days));
        }
    }

    auto fail = [](std::string_view prefix, const SqliteError& e) {
        return std::unexpected(fmt::format("{}{}", prefix, e.message));
    };
    constexpr std::string_view remove_error = "failed to remove duplicate same-day quotes: ";
    constexpr std::string_view update_error = "failed to update same-day quote row: ";
    constexpr std::string_view insert_error = "failed to insert same-day quote row: ";
    auto insert = conn.cached(INSERT_QUOTE);
    if (!insert) return fail(insert_error, insert.error());
    auto update = conn.cached(UPDATE_QUOTE);
    if (!update) return fail(update_error, update.error());
    // The values from ?2 on, as both statements take them.
    auto bind_values = [](Statement& stmt, const DayQuote& q) -> std::expected<void, SqliteError> {
        MD_TRY(stmt.bind(2, SqlValue{q.instant}));
        MD_TRY(stmt.bind(3, SqlValue{q.values.price}));
        MD_TRY(stmt.bind(4, q.values.open));
        MD_TRY(stmt.bind(5, q.values.min));
        MD_TRY(stmt.bind(6, q.values.max));
        return stmt.bind(7, q.values.volume);
    };
    auto run_insert = [&](const DayQuote& q) -> std::expected<void, SqliteError> {
        Statement& stmt = **insert;
        stmt.reset();
        MD_TRY(stmt.bind(1, SqlValue{q.item}));
        MD_TRY(bind_values(stmt, q));
        return stmt.run();
    };
    for (const BatchDay& day : days) {
        const DayQuote& q = quotes[day.last];
        if (day.latest) {
            if (day.more) {
                if (auto r = run(conn, DELETE_DAY_EXCEPT,
                                 {day.item, day.bounds.start, day.bounds.end, *day.latest});
                    !r) {
                    return fail(remove_error, r.error());
                }
            }
            Statement& stmt = **update;
            stmt.reset();
            auto updated = [&]() -> std::expected<void, SqliteError> {
                MD_TRY(stmt.bind(1, SqlValue{q.item}));
                MD_TRY(bind_values(stmt, q));
                MD_TRY(stmt.bind(8, SqlValue{*day.latest}));
                MD_TRY(stmt.bind(9, SqlValue{q.item}));
                return stmt.run();
            }();
            if (!updated) return fail(update_error, updated.error());
            if (conn.changes() > 0) continue;
        }
        if (auto r = run_insert(q); !r) return fail(insert_error, r.error());
    }
    return {};
}

std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& values, bool one_quote_per_day) {
    return upsert_with(conn, row_id, item_id, timestamp, values, one_quote_per_day, nullptr);
}

std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& values, const SameDayQuote& same_day) {
    return upsert_with(conn, row_id, item_id, timestamp, values, true, &same_day);
}

}  // namespace morrowdesk::native_utils
