/*
 * Settles which id a row is stored under and builds the query for the largest numeric id.
 * reuse_or_allocate_id decides the clear cases from the text alone and asks the database only
 * about the rest, with the lookup and the allocator supplied by its caller. max_numeric_id_sql
 * probes the key layout first and takes the cast form whenever the layout cannot be confirmed, so
 * a failed probe costs time but not correctness.
 */
#include "tx_ops/id_rule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/base.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::tx_ops::detail {
namespace {

// `id` is the rowid when it is the only primary-key column, declared exactly INTEGER, and the
// key needs no index of its own (a WITHOUT ROWID table or "INTEGER PRIMARY KEY DESC" has one).
bool id_is_rowid(const db_store::Connection& conn, std::string_view table) {
    // The table names come from this module's own constants, never from input.
    auto columns = conn.cached(fmt::format(
        "SELECT lower(name), upper(type) FROM pragma_table_info('{}') WHERE pk > 0", table));
    if (!columns) return false;
    int keys = 0;
    bool id_integer = false;
    for (;;) {
        auto step = (*columns)->step();
        if (!step) return false;
        if (!*step) break;
        ++keys;
        auto name = (*columns)->column_text(0);
        auto type = (*columns)->column_text(1);
        // Overwritten for each key column, so it describes only the last one. That is enough
        // because the test below also demands exactly one key column.
        id_integer = name && type && *name == "id" && *type == "INTEGER";
    }
    if (keys != 1 || !id_integer) return false;
    auto key_index = conn.cached(fmt::format(
        "SELECT EXISTS(SELECT 1 FROM pragma_index_list('{}') WHERE origin = 'pk')", table));
    if (!key_index) return false;
    auto step = (*key_index)->step();
    if (!step || !*step) return false;
    auto has_index = (*key_index)->column_int(0);
    return has_index && *has_index == 0;
}

}  // namespace

std::string max_numeric_id_sql(const db_store::Connection& conn, std::string_view table) {
    if (id_is_rowid(conn, table)) return fmt::format("SELECT COALESCE(MAX(id), 0) FROM {}", table);
    // SQLite casts text without leading digits to 0, so an id such as "recurring-5" does not raise
    // the maximum.
    return fmt::format("SELECT COALESCE(MAX(CAST(id AS INTEGER)), 0) FROM {}", table);
}

std::string nanos_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives "0" instead of a minus sign.
    return std::to_string(std::max<std::int64_t>(ns, 0));
}

std::expected<std::string, std::string> reuse_or_allocate_id(const db_store::Connection& conn,
                                                             std::string_view raw, bool integer_id,
                                                             std::string_view exists_sql,
                                                             std::string_view exists_failure,
                                                             const AllocateId& allocate) {
    const std::string_view t = base::trim_ascii_whitespace(raw);
    if (t.empty()) return allocate();
    // all_of is true for empty text, so the empty case has to be handled first.
    const bool digits = std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
    // "42" is kept on a numeric column without checking that row 42 exists.
    if (!integer_id || digits) return std::string(t);
    auto number = native_utils::parse_numeric_row_id(t);
    if (!number) return allocate();
    auto fail = [&](const db_store::SqliteError& e) {
        return std::unexpected(std::string(exists_failure) + e.message);
    };
    auto stmt = conn.cached(exists_sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all({*number}); !r) return fail(r.error());
    auto step = (*stmt)->step();
    if (!step) return fail(step.error());
    auto exists = (*stmt)->column_int(0);
    if (!exists) return fail(exists.error());
    // Returns the trimmed text as given, not the parsed number.
    if (*exists != 0) return std::string(t);
    return allocate();
}

}  // namespace morrowdesk::tx_ops::detail
