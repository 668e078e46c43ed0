// Rebuilding a damaged portfolio file: every row that still reads is copied into a new file
// with the current schema, the copy is verified and then takes the damaged file's place.

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::db_store {

namespace {

// Salvages a SQLite database table by table. Each table is described by a CopySpec, and one shared
// row loop reads, filters and writes the rows inside a single transaction on the destination.
// Items go first, because the ids collected from them decide which rows of the item-bound tables
// may follow. A row that cannot be read is skipped and logged, whereas a row that cannot be
// written ends the whole attempt. The outermost step builds the copy beside the original and
// renames it over the original only after verification, while the corruption diagnostics stand
// apart and just log what they find. The rename can be swapped through a process-wide slot guarded
// by a mutex.
constexpr std::string_view RECOVERY_TARGET = "app_lib::db_store";
// NOMUTEX turns off SQLite's own locking of the connection, so a connection opened with these
// flags must not be used by two threads at once.
constexpr int RECOVERY_READ_ONLY_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
// CREATE makes a missing file instead of failing, so a caller that only wants to look at a file
// has to check first that it exists.
constexpr int RECOVERY_READ_WRITE_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The limit applies to one run of the row loop, so each table starts again with its own three
// lines.
constexpr std::size_t LOGGED_READ_ERRORS = 3;

// The plain kinds put the bare value into the SqlValue, while the Opt kinds go through
// nullable_value. The row loop relies on this when it takes an id out as a std::int64_t, so id
// columns must be Kind::Int.
enum class Kind { Int, OptInt, Real, OptReal, Text, OptText };

// One table's copy: the source query, how its columns read, which column names the item, and
// the statement that writes a row.
struct CopySpec {
    // Starts the log lines about this table's unreadable rows.
    std::string_view label;
    // The column order has to match kinds and the ?1, ?2, ... parameters of write, since values
    // are passed on by position.
    std::string_view select;
    // Its length is the number of columns read and bound per row, so adding a column means
    // changing select, kinds and write together.
    std::vector<Kind> kinds;
    // Zero-based index into the decoded row, not a parameter number: 1 means the second selected
    // column. It must point at a Kind::Int column. With nullopt the rows are not filtered by item,
    // even when a filter is passed.
    std::optional<int> item_column;
    std::string_view write;
    // Ends in a colon and a space because the SQLite message is appended directly to it.
    std::string_view write_error;
};

// The id must stay the first column, because the row loop collects values[0] as the id of a copied
// item. OR REPLACE lets a source row take the place of a row with the same id that was seeded in
// the destination beforehand. The statistics columns are left out here and copied in a second
// pass, so that a source without them can still have its items read.
const CopySpec ITEMS{
    "internal_recovery:items",
    "SELECT id, symbol, name, category, color, note, server_id, import_server_id, import_symbol, "
    "currency_conversion_enabled, currency_conversion_item_id, is_system FROM items "
    "ORDER BY id ASC",
    {Kind::Int, Kind::Text, Kind::Text, Kind::Text, Kind::OptText, Kind::OptText, Kind::OptText,
     Kind::OptText, Kind::OptText, Kind::Int, Kind::OptText, Kind::Int},
    std::nullopt,
    "INSERT OR REPLACE INTO items (id, symbol, name, category, color, note, server_id, "
    "import_server_id, import_symbol, currency_conversion_enabled, currency_conversion_item_id, "
    "is_system) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
    "failed to copy item row: "};

// These rows belong to no item, so there is no item column.
const CopySpec SERVER_CONFIG{"internal_recovery:server_config",
                             "SELECT type, data FROM server_config ORDER BY type ASC",
                             {Kind::Text, Kind::Text},
                             std::nullopt,
                             "INSERT OR REPLACE INTO server_config (type, data) VALUES (?1, ?2)",
                             "failed to copy server_config row: "};

// Column 1, item_id, decides whether a row is kept. The links in mirror_tx_id and recurring_id are
// carried over unchanged, which works because ids are preserved in the copy.
const CopySpec TX{
    "internal_recovery:tx",
    "SELECT id, item_id, type, date, quantity, price, amount, taxes, notes, mirror_tx_id, "
    "recurring_id FROM tx ORDER BY item_id ASC, date ASC, id ASC",
    {Kind::Int, Kind::Int, Kind::Text, Kind::Int, Kind::OptReal, Kind::OptReal, Kind::OptReal,
     Kind::OptReal, Kind::OptText, Kind::OptInt, Kind::OptInt},
    1,
    "INSERT OR REPLACE INTO tx (id, item_id, type, date, quantity, price, amount, taxes, notes, "
    "mirror_tx_id, recurring_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
    "failed to copy tx row: "};

// The row_id is copied rather than newly assigned, because the total_snapshots marks refer to
// quotes by that number. Of the figures only price is read as a plain value; the other four may be
// null.
const CopySpec QUOTES{
    "internal_recovery:quote_history",
    "SELECT row_id, item_id, timestamp, price, open, min, max, volume FROM quote_history "
    "ORDER BY item_id ASC, timestamp DESC, row_id DESC",
    {Kind::Int, Kind::Int, Kind::Int, Kind::Real, Kind::OptReal, Kind::OptReal, Kind::OptReal,
     Kind::OptReal},
    1,
    "INSERT OR REPLACE INTO quote_history (row_id, item_id, timestamp, price, open, min, max, "
    "volume) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "failed to copy quote_history row: "};

// The Total snapshot's marks of its own rows, each only with the Total row it marks.
const CopySpec SNAPSHOT_MARKS{
    "internal_recovery:total_snapshots",
    "SELECT row_id, timestamp, price FROM total_snapshots ORDER BY row_id ASC",
    {Kind::Int, Kind::Int, Kind::Real},
    std::nullopt,
    "INSERT OR REPLACE INTO total_snapshots (row_id, timestamp, price) SELECT ?1, ?2, ?3 "
    "WHERE EXISTS(SELECT 1 FROM quote_history WHERE row_id = ?1 AND item_id = 2)",
    "failed to copy total_snapshots row: "};

// The three dates are read as text here, unlike tx.date, which is an integer.
const CopySpec RECURRING{
    "internal_recovery:recurring_tx",
    "SELECT id, item_id, type, frequency, start_date, end_date, quantity, price, amount, taxes, "
    "notes, last_generated_date FROM recurring_tx ORDER BY item_id ASC, start_date ASC, id ASC",
    {Kind::Int, Kind::Int, Kind::Text, Kind::Text, Kind::Text, Kind::OptText, Kind::OptReal,
     Kind::OptReal, Kind::OptReal, Kind::OptReal, Kind::OptText, Kind::OptText},
    1,
    "INSERT OR REPLACE INTO recurring_tx (id, item_id, type, frequency, start_date, end_date, "
    "quantity, price, amount, taxes, notes, last_generated_date) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
    "failed to copy recurring_tx row: "};

// This is an UPDATE and not an insert: it fills two columns of item rows that the first pass has
// already written, so it must run after the items copy. The item column is 0 because the row's own
// id is the item.
const CopySpec STATISTICS_LINK{
    "internal_recovery:items_statistics_link",
    "SELECT id, statistics_server_id, statistics_symbol FROM items",
    {Kind::Int, Kind::OptText, Kind::OptText},
    0,
    "UPDATE items SET statistics_server_id = ?2, statistics_symbol = ?3 WHERE id = ?1",
    "failed to copy item statistics link: "};

// One list of kinds serves every layout, because each of the queries yields the same seven columns
// in the same order. The source and update time are optional since a layout may have no value for
// them.
const CopySpec STATISTICS{
    "internal_recovery:item_statistics",
    "",  // chosen among the layouts below
    {Kind::Int, Kind::Text, Kind::OptReal, Kind::OptText, Kind::Int, Kind::OptText, Kind::OptInt},
    0,
    "INSERT OR REPLACE INTO item_statistics (item_id, key, value, raw, is_percent, source, "
    "update_timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "failed to copy item_statistics row: "};

// Current layout, then source and update time in a per-item table, then neither.
constexpr std::string_view STATISTICS_QUERIES[] = {
    "SELECT item_id, key, value, raw, is_percent, source, update_timestamp FROM item_statistics",
    "SELECT s.item_id, s.key, s.value, s.raw, s.is_percent, m.source, m.update_timestamp\n"
    "FROM item_statistics s LEFT JOIN item_statistics_metadata m ON m.item_id = s.item_id",
    "SELECT item_id, key, value, raw, is_percent, NULL, NULL FROM item_statistics",
};

// Reads the zero-based column i in the way its kind demands and brings the differently typed
// results into one SqlValue, or passes the column's error on.
std::expected<SqlValue, SqliteError> read_value(const Statement& s, int i, Kind kind) {
    auto wrap = [](auto&& v) -> std::expected<SqlValue, SqliteError> {
        if (!v) return std::unexpected(v.error());
        using V = std::decay_t<decltype(*v)>;
        // The choice is made on the type at compile time: an optional goes through nullable_value
        // so that an empty one can be stored as well, and anything else is put into the SqlValue
        // directly.
        if constexpr (std::is_same_v<V, std::optional<std::int64_t>> ||
                      std::is_same_v<V, std::optional<double>> ||
                      std::is_same_v<V, std::optional<std::string>>) {
            return nullable_value(*v);
        } else {
            return SqlValue{*v};
        }
    };
    switch (kind) {
        case Kind::Int:
            return wrap(s.column_int(i));
        case Kind::OptInt:
            return wrap(s.column_opt_int(i));
        case Kind::Real:
            return wrap(s.column_real(i));
        case Kind::OptReal:
            return wrap(s.column_opt_real(i));
        case Kind::Text:
            return wrap(s.column_text(i));
        case Kind::OptText:
            return wrap(s.column_opt_text(i));
    }
    // Reached only with a value outside the enumerators, since every one of them returns above.
    return std::unexpected(SqliteError{SQLITE_MISMATCH, "unknown column kind"});
}

// The row loop shared by every table: decode strictly, drop rows of items not copied, write
// the rest. Read errors are counted (three lines, then a summary); a failing step ends the
// table; a failing write ends the whole copy.
std::expected<std::uint64_t, std::string> copy_prepared_rows(Statement& source,
                                                             const Connection& destination,
                                                             const CopySpec& spec,
                                                             const CopiedItemSet* filter,
                                                             CopiedItemSet* joined) {
    // Prepared before any row is read. A failure here concerns the destination, so it ends the
    // whole copy instead of counting as a read error.
    auto write = destination.prepare(spec.write);
    if (!write) return std::unexpected(std::string(spec.write_error) + write.error().message);
    std::uint64_t written = 0;
    std::size_t read_errors = 0;
    // Counts every error but logs only the first few, so that a badly damaged table cannot flood
    // the log.
    auto read_error = [&](const SqliteError& e) {
        if (++read_errors <= LOGGED_READ_ERRORS) {
            logging::warn(RECOVERY_TARGET, "{}: failed to read row: {}", spec.label, e.message);
        }
    };
    for (;;) {
        // When a step fails there is no dependable way to reach the next row, so reading ends
        // here. The rows written so far are kept and the function still returns their count as a
        // success.
        auto more = source.step();
        if (!more) {
            read_error(more.error());
            break;
        }
        if (!*more) break;
        std::vector<SqlValue> values;
        values.reserve(spec.kinds.size());
        // The first column that fails stops the decoding, so a bad row counts as one error however
        // many of its columns are damaged, and no part of it is written.
        std::optional<SqliteError> failed;
        for (std::size_t i = 0; i < spec.kinds.size() && !failed; ++i) {
            auto v = read_value(source, static_cast<int>(i), spec.kinds[i]);
            if (v) {
                values.push_back(std::move(*v));
            } else {
                failed = v.error();
            }
        }
        if (failed) {
            read_error(*failed);
            continue;
        }
        // std::get throws if the column does not hold an integer, which is why item_column must
        // name a Kind::Int column. Rows dropped here are neither logged nor counted.
        if (filter && spec.item_column &&
            !filter->contains(std::get<std::int64_t>(values[*spec.item_column]))) {
            continue;
        }
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before bind_all on every round.
        write->reset();
        auto r = write->bind_all(values);
        if (r) r = write->run();
        if (!r) return std::unexpected(std::string(spec.write_error) + r.error().message);
        ++written;
        // The id is added only after its row has been written, so an item that failed to decode
        // does not let its dependent rows through.
        if (joined) joined->insert(std::get<std::int64_t>(values[0]));
    }
    // With 5 unreadable rows, the first 3 have their own lines and this one reports 2 more. With
    // exactly 3 there is no summary.
    if (read_errors > LOGGED_READ_ERRORS) {
        logging::warn(RECOVERY_TARGET, "{}: {} additional row read errors suppressed", spec.label,
                      read_errors - LOGGED_READ_ERRORS);
    }
    return written;
}

// A table other than items: a query that does not prepare (a missing table, say) gives a Warn
// line and no rows.
std::expected<std::uint64_t, std::string> copy_table(const Connection& source,
                                                     const Connection& destination,
                                                     const CopySpec& spec, std::string_view table,
                                                     const CopiedItemSet* filter) {
    auto stmt = source.prepare(spec.select);
    if (!stmt) {
        logging::warn(RECOVERY_TARGET, "internal_recovery: could not prepare {} query: {}", table,
                      stmt.error().message);
        // Zero rows counts as success here, so the caller goes on with the remaining tables.
        return 0;
    }
    return copy_prepared_rows(*stmt, destination, spec, filter, nullptr);
}

std::expected<Connection, std::string> open_plain(const fs::path& path, int flags) {
    sqlite_db::use_long_path_vfs();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite can hand back a handle even when the open fails, and that handle still has to be
    // closed, so the Connection takes it before rc is examined.
    Connection conn(raw);
    // The handle's own message is more precise, but there may be no handle at all, for instance
    // when memory runs out; then the text comes from the result code. The message is copied into
    // the returned string while conn still exists.
    if (rc != SQLITE_OK) return std::unexpected(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return conn;
}

// A missing file and an empty one both give 0, as does any other failure of stat.
std::uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Appends to the whole name and leaves the extension in place, as SQLite does for its side files:
// "a.db" with "-wal" becomes "a.db-wal".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.string() + std::string(suffix));
}

// These two ids are in the set from the start, so rows of the cash and total items pass the filter
// even if the source's own rows for those items cannot be read. The fallback 2 agrees with the
// item_id = 2 written out in the snapshot marks statement.
CopiedItemSet built_in_items() {
    return {native_utils::parse_numeric_row_id(native_utils::CASH_ITEM_ID).value_or(1),
            native_utils::parse_numeric_row_id(native_utils::TOTAL_ITEM_ID).value_or(2)};
}

// After the quotes. A source from before the marks has none to copy: its Total's first zero is
// marked as opening that file marks it.
std::expected<void, std::string> copy_snapshot_marks(const Connection& source,
                                                     const Connection& destination) {
    // When this cannot be told, the copy is tried and its failure logged as for any table.
    const bool has_marks = [&] {
        auto stmt = source.prepare(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'total_snapshots'");
        // A step gives true for a row found and false for none, so only a query that ran properly
        // and found nothing reports the table as absent.
        return !stmt || stmt->step().value_or(true);
    }();
    // Works on the destination alone and needs the quotes to be there already.
    if (!has_marks) return mark_creation_zero_as_snapshot(destination);
    // No item filter is needed, because the write statement itself checks for the matching quote
    // in the destination. That check is why the quotes must be copied before this call.
    MD_TRY(copy_table(source, destination, SNAPSHOT_MARKS, "total_snapshots", nullptr));
    return {};
}

// The copy inside the destination's transaction: items first (their query must prepare), then
// the tables that hang off them.
std::expected<RecoveryCounts, std::string> copy_all(const Connection& source,
                                                    const Connection& destination) {
    RecoveryCounts counts;
    // Starts with the built-in ids and grows through the joined argument of the items copy. From
    // then on it is only read, as the filter for the other tables.
    CopiedItemSet items = built_in_items();
    auto stmt = source.prepare(ITEMS.select);
    if (!stmt) {
        // Unlike the other tables, items are indispensable: without their ids there would be
        // nothing to judge the dependent rows by.
        return std::unexpected("failed to prepare items recovery query: " + stmt.error().message);
    }
    auto n = copy_prepared_rows(*stmt, destination, ITEMS, nullptr, &items);
    if (!n) return std::unexpected(n.error());
    counts.items = *n;
    // Lets go of the finished items query now instead of holding it until the function returns.
    stmt = Statement();

    if (n = copy_server_config_rows(source, destination); !n) return std::unexpected(n.error());
    counts.server_config = *n;
    if (n = copy_tx_rows(source, destination, items); !n) return std::unexpected(n.error());
    counts.tx = *n;
    if (n = copy_quote_history_rows(source, destination, items); !n) {
        return std::unexpected(n.error());
    }
    counts.quotes = *n;
    MD_TRY(copy_snapshot_marks(source, destination));
    // Runs after the tx copy, so a recurring_id can for a while name a row that is not there yet.
    // The caller has switched foreign keys off for the duration.
    if (n = copy_recurring_rows(source, destination, items); !n) return std::unexpected(n.error());
    counts.recurring = *n;
    MD_TRY(copy_item_statistics_rows(source, destination, items));
    return counts;
}

// An empty function means that the real rename is used. The mutex guards the function object, not
// the renaming itself.
struct RenameSlot {
    std::mutex mutex;
    std::function<std::expected<void, OsError>(const fs::path&, const fs::path&)> rename;
};
// A local static is created on first use, safely even when several threads arrive at once, and
// every caller gets the same slot.
RenameSlot& rename_slot() {
    static RenameSlot s;
    return s;
}

std::expected<void, OsError> replace_file(const fs::path& from, const fs::path& to) {
    std::function<std::expected<void, OsError>(const fs::path&, const fs::path&)> injected;
    {
        // The function is copied under the lock and called after its release. The mutex is not
        // recursive, so a replacement that set the slot again would otherwise deadlock.
        std::lock_guard lock(rename_slot().mutex);
        injected = rename_slot().rename;
    }
    if (injected) return injected(from, to);
    // Within one file system this swaps the name in a single step: another program opening the
    // path finds either the old file or the new one, never a gap.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError{errno});
    return {};
}

// The rebuilt file reaches the disk before it replaces the damaged one, and the rename
// itself after (nothing else has the temporary file open).
void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    // Nothing is reported back, so the caller carries on whether or not the sync succeeded.
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<std::uint64_t, std::string> copy_server_config_rows(const Connection& source,
                                                                  const Connection& destination) {
    return copy_table(source, destination, SERVER_CONFIG, "server_config", nullptr);
}

std::expected<std::uint64_t, std::string> copy_tx_rows(const Connection& source,
                                                       const Connection& destination,
                                                       const CopiedItemSet& items) {
    return copy_table(source, destination, TX, "tx", &items);
}

std::expected<std::uint64_t, std::string> copy_quote_history_rows(const Connection& source,
                                                                  const Connection& destination,
                                                                  const CopiedItemSet& items) {
    return copy_table(source, destination, QUOTES, "quote_history", &items);
}

std::expected<std::uint64_t, std::string> copy_recurring_rows(const Connection& source,
                                                              const Connection& destination,
                                                              const CopiedItemSet& items) {
    return copy_table(source, destination, RECURRING, "recurring_tx", &items);
}

std::expected<void, std::string> copy_item_statistics_rows(const Connection& source,
                                                           const Connection& destination,
                                                           const CopiedItemSet& items) {
    // A source from before the statistics link has no such columns: skipped without a line.
    if (auto link = source.prepare(STATISTICS_LINK.select)) {
        // Once the source query has prepared, a failed write still ends the whole recovery, just
        // as for the other tables.
        MD_TRY(copy_prepared_rows(*link, destination, STATISTICS_LINK, &items, nullptr));
    }
    // A placeholder that the first round of the loop overwrites.
    std::expected<Statement, SqliteError> stmt = std::unexpected(SqliteError{});
    // The order matters. The last query also prepares on the newer layouts, since it asks for
    // fewer columns, so trying it earlier would lose the source and update time of every row.
    for (std::string_view query : STATISTICS_QUERIES) {
        stmt = source.prepare(query);
        if (stmt) break;
    }
    if (!stmt) {
        logging::warn(RECOVERY_TARGET,
                      "internal_recovery: could not prepare item_statistics query: {}",
                      stmt.error().message);
        // Missing statistics do not stop the recovery. The error logged above is that of the last
        // query tried.
        return {};
    }
    MD_TRY(copy_prepared_rows(*stmt, destination, STATISTICS, &items, nullptr));
    return {};
}

// The schema is checked before the pages, and only a database that passes both is accepted. An
// error from either check leaves the caller to discard the copy.
std::expected<void, std::string> verify_recovered_portfolio_db(const Connection& conn) {
    if (auto r = ensure_supported_portfolio_schema(conn); !r) return r;
    auto fail = [](const SqliteError& e) {
        return std::unexpected("failed to run integrity_check on recovered database: " + e.message);
    };
    // The argument 1 makes SQLite stop at the first problem, which is enough for a yes-or-no
    // answer and still supplies a text for the message.
    auto stmt = conn.prepare("PRAGMA integrity_check(1)");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(SqliteError{SQLITE_DONE, "Query returned no rows"});
    auto text = stmt->column_text(0);
    if (!text) return fail(text.error());
    // A sound database answers with the single row "ok"; any other text describes the problem that
    // was found.
    if (*text != "ok") {
        return std::unexpected("recovered database failed integrity_check: " + *text);
    }
    return {};
}

// SQLite ties side files to a database by name alone, so leftovers of an earlier attempt must be
// gone before a new file is created under the same name.
void cleanup_database_sidecars(const fs::path& path) {
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        // The overload with an error code does not throw, and its result is ignored: a file that
        // is not there is the normal case.
        std::error_code ec;
        fs::remove(with_suffix(path, suffix), ec);
    }
}

std::expected<RecoveryCounts, std::string> recover_portfolio_db_via_internal_copy(
    const fs::path& source_path, const fs::path& destination_path, bool one_quote_per_day) {
    logging::info(RECOVERY_TARGET, "internal_recovery: attempting salvage copy from '{}' into '{}'",
                  source_path.string(), destination_path.string());
    cleanup_database_sidecars(destination_path);

    auto source = open_plain(source_path, RECOVERY_READ_ONLY_FLAGS);
    if (!source) {
        const bool pending_wal = file_size_or_zero(with_suffix(source_path, "-wal")) > 0;
        if (!pending_wal && db_error_is_corruption(source.error())) {
            source = open_plain(source_path, RECOVERY_READ_ONLY_FLAGS);
        }
        if (!source) {
            return std::unexpected("failed to open source portfolio for recovery: " +
                                   source.error());
        }
    }

    MD_ASSIGN_OR_RETURN(auto destination, open_connection_with_pragmas(destination_path));
    // The tables must exist before the system items can be seeded, and both steps come before the
    // copy so that source rows can replace the seeded ones.
    MD_TRY(ensure_portfolio_schema(destination));
    MD_TRY(ensure_seed_system_items(destination));
    // The item filter keeps references consistent meanwhile, and INSERT OR REPLACE on items
    // must not cascade into rows already copied.
    if (auto r = destination.exec("PRAGMA foreign_keys = 0"); !r) {
        return std::unexpected("failed to disable foreign_keys during recovery: " +
                               r.error().message);
    }
    RecoveryCounts counts;
    {
        auto tx = Transaction::begin(destination);
        if (!tx) {
            return std::unexpected("failed to start recovered database transaction: " +
                                   tx.error().message);
        }
        auto copied = copy_all(*source, destination);
        if (!copied) return std::unexpected(copied.error());  // rolled back by tx
        counts = *copied;
        if (auto r = tx->commit(); !r) {
            return std::unexpected("failed to commit recovered database: " + r.error().message);
        }
    }
    // Switching enforcement on again does not examine rows that are already stored; their
    // consistency rests on the filter used during the copy.
    if (auto r = destination.exec("PRAGMA foreign_keys = 1"); !r) {
        return std::unexpected("failed to re-enable foreign_keys after recovery: " +
                               r.error().message);
    }
    // The copied series were worked out from bookings that may not all have been copied.
    native_utils::refresh_derived_snapshots(destination, one_quote_per_day);
    // Comes after the refresh so that whatever the refresh wrote is checked too.
    MD_TRY(verify_recovered_portfolio_db(destination));
    logging::info(RECOVERY_TARGET,
                  "internal_recovery: recovered '{}' into '{}' (items={}, tx={}, quotes={}, "
                  "recurring={}, server_config={})",
                  source_path.string(), destination_path.string(), counts.items, counts.tx,
                  counts.quotes, counts.recurring, counts.server_config);
    return counts;
}

// Returns true only once the rebuilt file has taken over the path. On false the temporary copy is
// cleaned up and no replacement has taken place; the reason is in the log.
bool try_recover_portfolio_db_via_internal_copy(const fs::path& path, bool one_quote_per_day) {
    // The temporary file sits in the same directory as the original, because rename cannot move a
    // file from one file system to another.
    const fs::path temp = with_suffix(path, ".recovered.tmp");
    cleanup_database_sidecars(temp);
    // Both connections are local to this call and are gone when it returns, before the file is
    // synced and renamed.
    auto copied = recover_portfolio_db_via_internal_copy(path, temp, one_quote_per_day);
    if (!copied) {
        logging::warn(RECOVERY_TARGET, "internal_recovery: {}", copied.error());
        cleanup_database_sidecars(temp);
        return false;
    }
    sync_path(temp, O_RDONLY);
    if (auto r = replace_file(temp, path); !r) {
        logging::warn(RECOVERY_TARGET,
                      "internal_recovery: failed to replace original with recovered file: {}",
                      r.error().text());
        cleanup_database_sidecars(temp);
        return false;
    }
    // The directory entry has to be synced separately for the new name to survive a power loss. A
    // bare file name has no parent path, so there is nothing to open in that case.
    if (path.has_parent_path()) sync_path(path.parent_path(), O_RDONLY | O_DIRECTORY);
    return true;
}

// Gathers its findings from the cheapest to the most thorough: file sizes, then the header, then a
// check by SQLite. A failure in the early steps is logged and the later ones are still tried.
void log_corruption_diagnostics(const fs::path& path) {
    const std::string shown = path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        logging::warn(RECOVERY_TARGET, "corruption_diag: could not stat main file: {}",
                      OsError{errno}.text());
    } else {
        // A modification time before 1970 is a negative number of seconds and is shown as
        // unavailable.
        const std::string modified = st.st_mtim.tv_sec < 0
                                         ? std::string("unavailable")
                                         : fmt::format("unix={}", st.st_mtim.tv_sec);
        logging::warn(RECOVERY_TARGET, "corruption_diag: main file size={} bytes, last_modified={}",
                      st.st_size, modified);
    }
    for (std::string_view suffix : {"-wal", "-shm"}) {
        const std::string sidecar = shown + std::string(suffix);
        struct stat sst {};
        if (::stat(sidecar.c_str(), &sst) == 0) {
            logging::warn(RECOVERY_TARGET, "corruption_diag: sidecar '{}' exists, size={} bytes",
                          sidecar, sst.st_size);
        } else {
            logging::warn(RECOVERY_TARGET, "corruption_diag: sidecar '{}' not present", sidecar);
        }
    }

    // A raw descriptor of the database file would drop SQLite's locks when closed, so the
    // header is read only while no other connection of this process has the file (the caller's
    // own claim has none open).
    const bool ran = run_while_file_unshared(path, 1, [&] {
        unsigned char header[16] = {};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            logging::warn(RECOVERY_TARGET, "corruption_diag: could not read file header: {}",
                          OsError{errno}.text());
            return;
        }
        const ssize_t got = ::pread(fd, header, sizeof header, 0);
        // Saved at once because close may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        // A short read is not a system error and leaves errno without meaning, so it gets a fixed
        // text. A file of 10 bytes, for example, gives got = 10 and ends up here.
        if (got != static_cast<ssize_t>(sizeof header)) {
            logging::warn(
                RECOVERY_TARGET, "corruption_diag: could not read file header: {}",
                got < 0 ? OsError{err}.text() : std::string("failed to fill whole buffer"));
            return;
        }
        // The terminating zero byte belongs to the signature, which makes up the full 16 bytes
        // compared below.
        static constexpr unsigned char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                    'o', 'r', 'm', 'a', 't', ' ', '3', 0};
        if (std::equal(std::begin(header), std::end(header), std::begin(MAGIC))) {
            logging::warn(RECOVERY_TARGET, "corruption_diag: file header magic is valid SQLite");
        } else {
            // The bytes are printed as decimal numbers, so an 'S' would appear as 83.
            logging::warn(RECOVERY_TARGET, "corruption_diag: file header magic INVALID: [{}]",
                          fmt::join(header, ", "));
        }
    });
    if (!ran) {
        logging::warn(RECOVERY_TARGET,
                      "corruption_diag: file header check skipped while other connections are "
                      "open");
    }

    // The read-write open would create a missing file; there is nothing to check then.
    if (::stat(path.c_str(), &st) != 0) return;
    // Opened only after the raw descriptor above has been closed, since closing that one later
    // would drop the locks of this connection.
    auto conn = open_plain(path, RECOVERY_READ_WRITE_FLAGS);
    if (!conn) return;
    // quick_check leaves out the comparison of indexes with their tables and so costs less than
    // the integrity_check used on a recovered copy.
    auto stmt = conn->prepare("PRAGMA quick_check(1)");
    // Each branch below replaces this placeholder, so a failure to prepare, to step or to read the
    // text all end in the same log line.
    std::expected<std::string, SqliteError> result = std::unexpected(SqliteError{});
    if (!stmt) {
        result = std::unexpected(stmt.error());
    } else if (auto row = stmt->step(); !row) {
        result = std::unexpected(row.error());
    } else if (!*row) {
        result = std::unexpected(SqliteError{SQLITE_DONE, "Query returned no rows"});
    } else {
        result = stmt->column_text(0);
    }
    if (result) {
        logging::warn(RECOVERY_TARGET, "corruption_diag: quick_check(1)='{}'", *result);
    } else {
        logging::warn(RECOVERY_TARGET, "corruption_diag: quick_check failed: {}",
                      result.error().message);
    }
}

// Passing an empty function brings back the real rename. The setting holds for the whole process,
// and a replacement already under way keeps the function it has copied.
void set_recovery_rename_for_testing(
    std::function<std::expected<void, OsError>(const fs::path&, const fs::path&)> rename) {
    std::lock_guard lock(rename_slot().mutex);
    rename_slot().rename = std::move(rename);
}

}  // namespace morrowdesk::db_store
