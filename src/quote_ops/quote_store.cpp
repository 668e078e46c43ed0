// The connection-level quote rules: the same-day look-up, the one-quote-per-day upsert and the
// held quantity that decides whether the Total snapshot follows a quote write.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

using db_store::SqliteError;
using db_store::SqlValue;

// An absent value is bound as null, which keeps "not known" apart from a real 0.
SqlValue opt_num(const std::optional<double>& v) {
    if (!v) return nullptr;
    return *v;
}

// Puts prefix before the database message whichever stage fails, so callers can pass the error on
// unchanged. The count returned is that of the connection's latest change, so it has to be read
// directly after the statement runs.
std::expected<int, std::string> run(const db_store::Connection& conn, std::string_view sql,
                                    const std::vector<SqlValue>& values, std::string_view prefix) {
    auto fail = [&](const SqliteError& e) {
        return std::unexpected(std::string(prefix) + e.message);
    };
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all(values); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    return conn.changes();
}

// Success with an empty optional means the day has no quote; an error means the look-up itself
// failed. The day includes its start and excludes its end, so a quote at exactly the next day's
// start belongs to that next day.
std::expected<std::optional<std::int64_t>, std::string> latest_in_day(
    const db_store::Connection& conn, std::int64_t item_id,
    const native_utils::LocalDayBounds& day) {
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to find existing same-day quote: " + e.message);
    };
    auto stmt = conn.prepare(
        "SELECT row_id FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp < "
        "?3 ORDER BY timestamp DESC LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all({item_id, day.start, day.end}); !r) return fail(r.error());
    auto step = stmt->step();
    if (!step) return fail(step.error());
    if (!*step) return std::optional<std::int64_t>{};
    auto id = stmt->column_int(0);
    if (!id) return fail(id.error());
    return std::optional<std::int64_t>(*id);
}

}  // namespace

// Without a precision, to_chars gives the shortest digits that read back as the same double, and
// the fixed format rules out an exponent: 1e21 becomes 1 followed by 21 zeros. The buffer is large
// because the greatest doubles need 309 digits. No terminator is written, so the string is built
// from end.
std::string plain_number(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

// An item id that isn't a number counts as having no quote and is answered before the timestamp is
// looked at. For a numeric id, a bad timestamp is an error.
std::expected<std::optional<std::int64_t>, std::string> find_existing_quote_id_for_local_day(
    const db_store::Connection& conn, std::string_view item_id, std::string_view timestamp) {
    auto item = native_utils::parse_numeric_row_id(item_id);
    if (!item) return std::optional<std::int64_t>{};
    auto day = native_utils::get_local_day_bounds_epoch_seconds(timestamp);
    if (!day) return std::unexpected(day.error());
    return latest_in_day(conn, *item, *day);
}

// Checks the input, looks up the day's quote, lets plan_quote_upsert choose, then deletes, updates
// or inserts. It opens no transaction itself, so a delete and the write after it stand or fall
// together only if the caller has one open.
std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const db_store::Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& v, bool one_per_day) {
    auto seconds = native_utils::normalize_quote_timestamp_epoch_seconds(timestamp);
    if (!seconds) return std::unexpected(seconds.error());
    // This runs before any statement, so a refused quote leaves the table untouched.
    if (auto r = native_utils::check_total_quote_not_future(item_id, timestamp, *seconds,
                                                            native_utils::now_epoch_seconds());
        !r) {
        return r;
    }
    const std::optional<std::int64_t> target = native_utils::parse_numeric_row_id(row_id);
    const std::string item(item_id);

    std::optional<std::int64_t> same_day;
    // The bounds are filled in only under one_per_day. A plan may therefore ask for a day delete
    // only in that case, as both delete statements bind them.
    native_utils::LocalDayBounds day;
    if (one_per_day) {
        auto bounds = native_utils::get_local_day_bounds_epoch_seconds(timestamp);
        if (!bounds) return std::unexpected(bounds.error());
        day = *bounds;
        if (auto item_number = native_utils::parse_numeric_row_id(item_id)) {
            auto found = latest_in_day(conn, *item_number, day);
            if (!found) return std::unexpected(found.error());
            same_day = *found;
        }
    }
    const native_utils::QuoteUpsertPlan plan =
        native_utils::plan_quote_upsert(one_per_day, target, same_day);

    using DayDelete = native_utils::QuoteUpsertPlan::DayDelete;
    if (plan.day_delete == DayDelete::All) {
        auto r = run(conn,
                     "DELETE FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND "
                     "timestamp < ?3",
                     {item, day.start, day.end}, plan.delete_error);
        if (!r) return std::unexpected(r.error());
    } else if (plan.day_delete == DayDelete::AllExceptTarget) {
        // This branch needs update_row_id to be set, since it is dereferenced. With rows 11, 12
        // and 13 in the day and 12 as the target, 11 and 13 go and 12 is left for the update
        // below.
        auto r = run(conn,
                     "DELETE FROM quote_history WHERE item_id = ?1 AND timestamp >= ?2 AND "
                     "timestamp < ?3 AND row_id != ?4",
                     {item, day.start, day.end, *plan.update_row_id}, plan.delete_error);
        if (!r) return std::unexpected(r.error());
    }
    // The order has to follow the placeholders: the first seven values serve both statements, and
    // the update adds the row id as ?8 and the item again as ?9.
    auto values = [&](bool with_target) {
        std::vector<SqlValue> out;
        out.reserve(9);
        out.emplace_back(item);
        out.emplace_back(*seconds);
        out.emplace_back(v.price);
        out.push_back(opt_num(v.open));
        out.push_back(opt_num(v.low));
        out.push_back(opt_num(v.high));
        out.push_back(opt_num(v.volume));
        if (with_target) {
            out.emplace_back(*plan.update_row_id);
            out.emplace_back(item);
        }
        return out;
    };
    if (plan.update_row_id) {
        auto changed = run(conn,
                           "UPDATE quote_history SET item_id = ?1, timestamp = ?2, price = ?3, "
                           "open = ?4, min = ?5, max = ?6, volume = ?7 WHERE row_id = ?8 AND "
                           "item_id = ?9",
                           values(true), plan.update_error);
        if (!changed) return std::unexpected(changed.error());
        // Zero changed rows means that no row has this id under this item. The quote is then
        // inserted below, and since the insert names no row_id, the new row doesn't take over the
        // requested one.
        if (*changed > 0) return {};
    }
    auto inserted = run(conn,
                        "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, "
                        "volume) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        values(false), plan.insert_error);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

double compute_qty_from_conn_by_row_id_at(const db_store::Connection& conn, std::int64_t item_id,
                                          std::int64_t seconds) {
    auto stmt = conn.prepare(
        "SELECT type, quantity FROM tx WHERE item_id = ?1 AND type IN ('buy', 'sell') AND date "
        "<= ?2 ORDER BY date ASC");
    if (!stmt || !stmt->bind_all({item_id, seconds})) return 0.0;
    std::vector<native_utils::HeldQuantityRow> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step) return 0.0;
        if (!*step) break;
        auto type = stmt->column_text(0);
        auto quantity = stmt->column_opt_real(1);
        if (!type || !quantity) return 0.0;
        rows.push_back({std::move(*type), *quantity});
    }
    return native_utils::compute_fifo_held_quantity(rows);
}

}  // namespace morrowdesk::quote_ops
