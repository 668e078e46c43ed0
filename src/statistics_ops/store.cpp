// The item_statistics rows: reading, the change-detecting upsert, metadata, storing an import
// and replacing an item's set with the user's entries.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/base.hpp"
#include "models/json_error.hpp"
#include "models/retrieval.hpp"
#include "models/statistics.hpp"
#include "quote_ops/quote_ops.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::statistics_ops {

namespace {

using models::StatisticKey;

// Sorting follows the declaration order of the enum, so moving an enumerator changes the order in
// which statistics are read back and saved.
std::size_t key_order(StatisticKey key) { return static_cast<std::size_t>(key); }

std::string trimmed(std::string_view text) {
    return std::string(models::trim_unicode_whitespace(text));
}

std::string prefixed(std::string_view prefix, const db_store::SqliteError& e) {
    return std::string(prefix) + e.message;
}

// The range the timestamps of this system can show (years -262143 to +262142).
constexpr std::int64_t MIN_TIMESTAMP_MS = -8334601228800000;
constexpr std::int64_t MAX_TIMESTAMP_MS = 8210266876799999;

}  // namespace

std::string format_statistic_timestamp(std::int64_t millis) {
    // A time outside the range becomes 0 and prints as 1970-01-01T00:00:00.000Z. There is no error
    // path here, so one odd stored time does not fail the read of the whole item.
    if (millis < MIN_TIMESTAMP_MS || millis > MAX_TIMESTAMP_MS) millis = 0;
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds{millis}};
    // Rounding down rather than towards zero keeps the time of day non-negative before 1970: -1 ms
    // falls on day -1 with 86399999 ms left over, which prints as 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{at - day};
    const int y = static_cast<int>(ymd.year());
    // Four digits within 0..9999, a sign outside it.
    const std::string year = y > 9999 ? fmt::format("+{}", y)
                             : y < 0  ? fmt::format("-{:04}", -y)
                                      : fmt::format("{:04}", y);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

namespace {

// One row as the front end sees it; none for a key outside the nine.
std::expected<std::optional<models::ItemStatistic>, db_store::SqliteError> read_row(
    const db_store::Statement& stmt) {
    // The column numbers follow the SELECT list in read_item_statistics, so the two must change
    // together. The columns are read before the key is checked, which means an unreadable column
    // is an error even in a row whose key would be skipped.
    MD_ASSIGN_OR_RETURN(auto key_text, stmt.column_text(0));
    MD_ASSIGN_OR_RETURN(auto value, stmt.column_opt_real(1));
    MD_ASSIGN_OR_RETURN(auto raw, stmt.column_opt_text(2));
    MD_ASSIGN_OR_RETURN(auto percent, stmt.column_int(3));
    MD_ASSIGN_OR_RETURN(auto source, stmt.column_opt_text(4));
    MD_ASSIGN_OR_RETURN(auto stamp, stmt.column_opt_int(5));
    auto key = models::parse_statistic_key(key_text);
    if (!key) return std::nullopt;
    models::ItemStatistic s;
    s.key = *key;
    s.value = value;
    s.raw = std::move(raw);
    s.is_percent = percent != 0;
    // Stored text other than "manual" counts as server. NULL, which a row has between its insert
    // and its first metadata write, leaves the source untouched.
    if (source)
        s.source =
            *source == "manual" ? models::StatisticSource::manual : models::StatisticSource::server;
    if (stamp) s.update_timestamp = format_statistic_timestamp(*stamp);
    return s;
}

}  // namespace

std::expected<std::vector<models::ItemStatistic>, std::string> read_item_statistics(
    const db_store::Connection& conn, std::string_view item_id) {
    // The cast lets the text id match whether the column holds 7 or '7'; SQLite does not treat an
    // integer and a text as equal without a conversion.
    auto stmt = conn.prepare(
        "SELECT key, value, raw, is_percent, source, update_timestamp FROM item_statistics "
        "WHERE CAST(item_id AS TEXT) = ?1");
    if (!stmt)
        return std::unexpected(prefixed("failed to prepare item statistics query: ", stmt.error()));
    if (auto b = stmt->bind(1, std::optional<std::string_view>(item_id)); !b)
        return std::unexpected(prefixed("failed to query item statistics: ", b.error()));
    std::vector<models::ItemStatistic> out;
    for (;;) {
        auto step = stmt->step();
        if (!step)
            return std::unexpected(prefixed("failed to query item statistics: ", step.error()));
        if (!*step) break;
        // The result has two layers. An error in the outer one ends the read and drops the rows
        // gathered so far, while an empty inner optional marks an unknown key and only skips that
        // row.
        auto row = read_row(*stmt);
        if (!row)
            return std::unexpected(prefixed("failed to query item statistics: ", row.error()));
        if (*row) out.push_back(std::move(**row));
    }
    // The table stores keys as text, so an ORDER BY would sort them alphabetically; the enum order
    // is applied here instead.
    std::ranges::stable_sort(out, {},
                             [](const models::ItemStatistic& s) { return key_order(s.key); });
    return out;
}

// Writes value, text and percent flag but not source or time. A new row therefore has neither
// until write_statistics_metadata runs, and callers use the returned flag to decide whether that
// call is due.
std::expected<bool, std::string> upsert_item_statistic(const db_store::Connection& conn,
                                                       std::string_view item_id, StatisticKey key,
                                                       std::optional<double> value,
                                                       const std::optional<std::string>& raw,
                                                       bool is_percent) {
    constexpr std::string_view prefix = "failed to save item statistic: ";
    // The conflict clause needs a unique constraint on (item_id, key). Its WHERE turns an
    // identical write into no write at all, which is what makes the change count meaningful. IS
    // NOT is used because <> yields NULL when one side is NULL, so going from no value to 12.5
    // would pass unnoticed.
    auto stmt = conn.prepare(
        "INSERT INTO item_statistics (item_id, key, value, raw, is_percent) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(item_id, key) DO UPDATE SET "
        "value = excluded.value, raw = excluded.raw, is_percent = excluded.is_percent "
        "WHERE value IS NOT excluded.value OR raw IS NOT excluded.raw "
        "OR is_percent IS NOT excluded.is_percent");
    if (!stmt) return std::unexpected(prefixed(prefix, stmt.error()));
    const std::string key_text(models::statistic_key_text(key));
    // Each bind runs only if the one before it succeeded, so the first failure is kept and
    // reported once below.
    std::expected<void, db_store::SqliteError> bound =
        stmt->bind(1, std::optional<std::string_view>(item_id));
    if (bound) bound = stmt->bind(2, std::optional<std::string_view>(key_text));
    if (bound) bound = stmt->bind(3, value);
    if (bound) bound = stmt->bind(4, raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    if (bound) bound = stmt->bind(5, db_store::SqlValue{std::int64_t{is_percent ? 1 : 0}});
    if (!bound) return std::unexpected(prefixed(prefix, bound.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(prefixed(prefix, r.error()));
    // The count belongs to the latest write on this connection, so no other statement may come
    // between the run and this line.
    return conn.changes() > 0;
}

// Only updates: if the item has no row for the key, nothing is written and the call still
// succeeds. It has to come after the upsert that creates the row.
std::expected<void, std::string> write_statistics_metadata(const db_store::Connection& conn,
                                                           std::string_view item_id,
                                                           StatisticKey key,
                                                           models::StatisticSource source,
                                                           std::int64_t timestamp_ms) {
    constexpr std::string_view prefix = "failed to save statistics metadata: ";
    auto stmt = conn.prepare(
        "UPDATE item_statistics SET source = ?3, update_timestamp = ?4 "
        "WHERE item_id = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(prefixed(prefix, stmt.error()));
    // Values are listed by parameter number, not by their place in the SQL text: ?1 item, ?2 key,
    // ?3 source, ?4 time.
    if (auto b = stmt->bind_all(
            {std::string(item_id), std::string(models::statistic_key_text(key)),
             std::string(source == models::StatisticSource::manual ? "manual" : "server"),
             timestamp_ms});
        !b)
        return std::unexpected(prefixed(prefix, b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(prefixed(prefix, r.error()));
    return {};
}

// Goes through the records in order, so when two of them name the same key the later one
// overwrites the row, while the key is listed once at its first position. A failing write returns
// before the commit. Keys that no record mentions keep their rows, and a manual entry that is
// delivered again becomes a server one.
std::expected<std::vector<StatisticKey>, std::string> store_extracted_statistics(
    const db_store::Connection& conn, std::string_view item_id,
    const std::vector<models::TableRuleMatchOut>& matches, std::int64_t timestamp_ms) {
    auto tx = db_store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().message);
    std::vector<StatisticKey> stored;
    for (const auto& m : matches) {
        if (m.error) continue;
        auto key = models::parse_statistic_key(m.field);
        if (!key) continue;
        std::optional<std::string> text;
        // Blank text counts as no text. A record with raw "  " and no value is skipped below,
        // whereas raw "n/a" without a value is stored as text alone.
        if (m.raw) {
            text = trimmed(*m.raw);
            if (text->empty()) text.reset();
        }
        if (!m.value && !text) continue;
        MD_TRY(upsert_item_statistic(conn, item_id, *key, m.value, text, m.is_percent));
        // The source and time follow every delivery, changed or not.
        MD_TRY(write_statistics_metadata(conn, item_id, *key, models::StatisticSource::server,
                                         timestamp_ms));
        if (std::ranges::find(stored, *key) == stored.end()) stored.push_back(*key);
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    return stored;
}

// Works in two phases: the entries are checked and normalised in memory, then the differences are
// written in one transaction. A rejected entry therefore returns before anything is written. An
// empty list is valid and removes the statistics that read_item_statistics returns for the item.
std::expected<std::vector<models::ItemStatistic>, std::string> save_item_statistics_with_conn(
    const db_store::Connection& conn, std::string_view item_id,
    const std::vector<models::ItemStatisticInput>& entries) {
    {
        auto stmt = conn.prepare("SELECT 1 FROM items WHERE CAST(id AS TEXT) = ?1");
        if (!stmt || !db_store::query_first_row(*stmt, {std::string(item_id)}))
            return std::unexpected(fmt::format("Item not found: {}", item_id));
    }
    // Taken once, so the entries changed by one save share the same time.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();

    struct Prepared {
        StatisticKey key;
        std::optional<double> value;
        std::string text;
        bool is_percent;
    };
    std::vector<Prepared> prepared;
    for (const auto& entry : entries) {
        const std::string_view name = models::statistic_key_text(entry.key);
        std::optional<double> value;
        // NaN and infinities are treated as no value; such an entry survives only if it brings
        // text.
        if (entry.value && std::isfinite(*entry.value)) value = entry.value;
        std::string text = entry.raw ? trimmed(*entry.raw) : std::string();
        // Text is never stored empty from here: without it, the number supplies it, and with
        // neither the save is refused. An entry with value 12.5 and raw " " gets its text from
        // format_plain_decimal(12.5).
        if (text.empty()) {
            if (!value) return std::unexpected(fmt::format("Statistic {} has no value", name));
            text = quote_ops::format_plain_decimal(*value);
        }
        if (std::ranges::any_of(prepared, [&](const Prepared& p) { return p.key == entry.key; }))
            return std::unexpected(fmt::format("Duplicate statistic {}", name));
        prepared.push_back({entry.key, value, std::move(text), entry.is_percent});
    }
    std::ranges::stable_sort(prepared, {}, [](const Prepared& p) { return key_order(p.key); });

    auto tx = db_store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().message);
    // Read inside the transaction so that the deletes below are decided on the state they act on.
    // Rows with unknown keys are left out of this list and so are not deleted.
    MD_ASSIGN_OR_RETURN(auto current, read_item_statistics(conn, item_id));
    for (const auto& stored : current) {
        if (std::ranges::any_of(prepared, [&](const Prepared& p) { return p.key == stored.key; }))
            continue;
        auto stmt = conn.prepare("DELETE FROM item_statistics WHERE item_id = ?1 AND key = ?2");
        std::expected<void, db_store::SqliteError> r =
            stmt ? stmt->bind_all(
                       {std::string(item_id), std::string(models::statistic_key_text(stored.key))})
                 : std::unexpected(stmt.error());
        if (r) r = stmt->run();
        if (!r) return std::unexpected(prefixed("failed to remove statistic: ", r.error()));
    }
    // Kept keys are updated in place instead of being deleted and inserted again; otherwise the
    // upsert would report each of them as changed and their old source and time would be lost.
    for (const auto& p : prepared) {
        MD_ASSIGN_OR_RETURN(auto changed, upsert_item_statistic(conn, item_id, p.key, p.value,
                                                                p.text, p.is_percent));
        // An unchanged statistic keeps the source and time it had.
        if (!changed) continue;
        MD_TRY(
            write_statistics_metadata(conn, item_id, p.key, models::StatisticSource::manual, now));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
    // Read back after the commit, so the caller gets the rows as stored. A failure here is
    // returned even though the save itself stands.
    return read_item_statistics(conn, item_id);
}

}  // namespace morrowdesk::statistics_ops
