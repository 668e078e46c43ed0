/*
 * Brings an open portfolio database up to the table layout this program works with, and remembers
 * which files are already there. ensure_portfolio_schema drives the work: it notes which snapshot
 * tables exist, creates what is missing, adds columns, refuses layouts that are too old, and then
 * sees to the indexes and snapshot marks. The helpers inspect the file before they change it, so
 * running them again on a current file is harmless, and the first error ends the run with a text
 * that names the step. Apart from that, two fixed system items can be seeded, and a map guarded by
 * a mutex keeps one stamp per path, so that an unchanged file can be recognised within the same
 * process.
 */
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/base.hpp"
#include "db_store/db_store.hpp"

namespace morrowdesk::db_store {

namespace {

// IF NOT EXISTS leaves a table that is already there exactly as it is, even when its columns
// differ, which is why separate steps add columns and check types afterwards. The items table here
// lacks statistics_server_id and statistics_symbol; ensure_item_columns adds them to new files as
// well.
constexpr std::string_view CREATE_BATCH = R"sql(
CREATE TABLE IF NOT EXISTS items (
    id INTEGER PRIMARY KEY,
    symbol TEXT NOT NULL,
    name TEXT NOT NULL,
    category TEXT NOT NULL,
    color TEXT,
    note TEXT,
    server_id TEXT,
    import_server_id TEXT,
    import_symbol TEXT,
    currency_conversion_enabled INTEGER NOT NULL DEFAULT 0,
    currency_conversion_item_id TEXT,
    is_system INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tx (
    id INTEGER PRIMARY KEY,
    item_id INTEGER NOT NULL REFERENCES items(id) ON UPDATE CASCADE ON DELETE CASCADE,
    type TEXT NOT NULL,
    date INTEGER NOT NULL,
    quantity REAL,
    price REAL,
    amount REAL,
    taxes REAL,
    notes TEXT,
    mirror_tx_id INTEGER,
    recurring_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tx_item_date ON tx(item_id, date);
CREATE INDEX IF NOT EXISTS idx_tx_item_type_date_id ON tx(item_id, type, date, id);
CREATE TABLE IF NOT EXISTS quote_history (
    row_id INTEGER PRIMARY KEY,
    item_id INTEGER NOT NULL REFERENCES items(id) ON UPDATE CASCADE ON DELETE CASCADE,
    timestamp INTEGER NOT NULL,
    price REAL NOT NULL,
    open REAL,
    min REAL,
    max REAL,
    volume REAL
);
CREATE INDEX IF NOT EXISTS idx_quote_history_item_timestamp_id_desc
    ON quote_history(item_id, timestamp DESC, row_id DESC, price);
CREATE TABLE IF NOT EXISTS recurring_tx (
    id INTEGER PRIMARY KEY,
    item_id INTEGER NOT NULL REFERENCES items(id) ON UPDATE CASCADE ON DELETE CASCADE,
    type TEXT NOT NULL,
    frequency TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT,
    quantity REAL,
    price REAL,
    amount REAL,
    taxes REAL,
    notes TEXT,
    last_generated_date TEXT
);
CREATE INDEX IF NOT EXISTS idx_recurring_tx_item ON recurring_tx(item_id);
CREATE INDEX IF NOT EXISTS idx_recurring_tx_start_date ON recurring_tx(start_date);
CREATE TABLE IF NOT EXISTS server_config (
    type TEXT PRIMARY KEY,
    data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS item_statistics (
    item_id INTEGER NOT NULL REFERENCES items(id) ON UPDATE CASCADE ON DELETE CASCADE,
    key TEXT NOT NULL,
    value REAL,
    raw TEXT,
    is_percent INTEGER NOT NULL DEFAULT 0,
    source TEXT,
    update_timestamp INTEGER,
    PRIMARY KEY (item_id, key)
);
)sql";

// The Total quotes the Total snapshot stored: a later snapshot takes back only those.
constexpr std::string_view CREATE_SNAPSHOT_MARKS = R"sql(
CREATE TABLE total_snapshots (
    row_id INTEGER PRIMARY KEY,
    timestamp INTEGER NOT NULL,
    price REAL NOT NULL
);
)sql";

// The same index is defined in CREATE_BATCH, and its column names are listed again in
// ensure_covering_index. All three must change together: if the list differs from what is built
// here, the index is dropped and rebuilt on each run.
constexpr std::string_view REBUILD_COVERING_INDEX =
    "DROP INDEX IF EXISTS idx_quote_history_item_timestamp_id_desc;"
    "CREATE INDEX idx_quote_history_item_timestamp_id_desc"
    " ON quote_history(item_id, timestamp DESC, row_id DESC, price);";

// The type stays empty when the caller did not ask for it or when it could not be read.
struct ColumnInfo {
    std::string name;
    std::string type;
};

// Decides what a row with an unreadable name does: drop out of the list, so that the column looks
// absent, or fail the whole read. An error while stepping fails the read under either policy.
enum class RowPolicy { SkipUnreadable, FailUnreadable };

// Reads `PRAGMA <pragma>` rows, taking the text of column `name_col` (and `type_col` when
// given). The two failure prefixes are for preparing and for stepping.
std::expected<std::vector<ColumnInfo>, std::string> read_pragma(
    const Connection& conn, std::string_view sql, int name_col, int type_col,
    std::string_view prepare_ctx, std::string_view query_ctx, RowPolicy policy) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(std::string(prepare_ctx) + stmt.error().message);
    std::vector<ColumnInfo> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::string(query_ctx) + row.error().message);
        if (!*row) break;
        auto name = stmt->column_text(name_col);
        if (!name) {
            if (policy == RowPolicy::FailUnreadable) {
                return std::unexpected(std::string(query_ctx) + name.error().message);
            }
            continue;
        }
        ColumnInfo info{std::move(*name), {}};
        // A negative type_col means the caller wants names only.
        if (type_col >= 0) {
            auto type = stmt->column_text(type_col);
            if (type) info.type = std::move(*type);
        }
        out.push_back(std::move(info));
    }
    return out;
}

// Adds the columns that table_info does not list. No transaction is opened here; after a failure
// part of the way through, a later run finds the columns already added and goes on with the rest.
std::expected<void, std::string> ensure_item_columns(const Connection& conn) {
    MD_ASSIGN_OR_RETURN(
        auto cols,
        read_pragma(conn, "PRAGMA table_info(items)", 1, -1, "failed to inspect items schema: ",
                    "failed to query items columns: ", RowPolicy::SkipUnreadable));
    struct Added {
        std::string_view name;
        std::string_view definition;
    };
    // SQLite accepts a new NOT NULL column only with a default that is not NULL, so the flag needs
    // its DEFAULT 0. Names must be in lower case here, because the comparison below lowers only
    // the name from the file.
    constexpr Added added[] = {
        {"currency_conversion_enabled", "INTEGER NOT NULL DEFAULT 0"},
        {"currency_conversion_item_id", "TEXT"},
        {"statistics_server_id", "TEXT"},
        {"statistics_symbol", "TEXT"},
    };
    for (const auto& a : added) {
        // SQLite ignores case in column names: adding a column that exists under another spelling
        // would fail as a duplicate.
        const bool present = std::ranges::any_of(
            cols, [&](const ColumnInfo& c) { return base::ascii_lower(c.name) == a.name; });
        if (present) continue;
        const std::string sql =
            "ALTER TABLE items ADD COLUMN " + std::string(a.name) + " " + std::string(a.definition);
        if (auto r = conn.exec(sql); !r) {
            return std::unexpected("failed to add items." + std::string(a.name) + ": " +
                                   r.error().message);
        }
    }
    return {};
}

// Moves source and update_timestamp from an older table with one row per item into columns of
// item_statistics. With the columns present and no old table there is nothing to do. Without the
// columns they are added, and filled if the old table exists. With both present the old table is
// dropped without copying, so values already in the columns win.
std::expected<void, std::string> ensure_statistics_metadata(const Connection& conn) {
    // An unreadable name must fail here: if it were skipped, source could look absent and the
    // ALTER TABLE below would try to add it a second time.
    MD_ASSIGN_OR_RETURN(auto cols, read_pragma(conn, "PRAGMA table_info(item_statistics)", 1, -1,
                                               "failed to inspect statistics columns: ",
                                               "failed to inspect statistics columns: ",
                                               RowPolicy::FailUnreadable));
    const bool has_source =
        std::ranges::any_of(cols, [](const ColumnInfo& c) { return c.name == "source"; });

    auto stmt = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
        "'item_statistics_metadata')");
    if (!stmt)
        return std::unexpected("failed to inspect legacy statistics metadata: " +
                               stmt.error().message);
    auto row = stmt->step();
    // SELECT EXISTS gives exactly one row, 0 or 1, so getting no row is treated as an error.
    if (!row || !*row) {
        return std::unexpected("failed to inspect legacy statistics metadata: " +
                               (row ? std::string("no row") : row.error().message));
    }
    auto exists = stmt->column_int(0);
    if (!exists) {
        return std::unexpected("failed to inspect legacy statistics metadata: " +
                               exists.error().message);
    }
    const bool has_legacy = *exists != 0;
    // The query has returned its row but has not run to its end. It is let go here because SQLite
    // refuses to drop a table while a read is still open on the same connection.
    stmt = Statement();
    if (has_source && !has_legacy) return {};

    // Adding, copying and dropping belong together: if the columns were kept without the copy, the
    // next run would see source and drop the old table with its values unread. The error returns
    // below leave without reaching the commit.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error().message);
    if (!has_source) {
        if (auto r = conn.exec("ALTER TABLE item_statistics ADD COLUMN source TEXT;"
                               "ALTER TABLE item_statistics ADD COLUMN update_timestamp INTEGER;");
            !r) {
            return std::unexpected("failed to add statistics field metadata: " + r.error().message);
        }
        if (has_legacy) {
            // All statistics of an item receive that item's single source and time. An item
            // without a row in the old table gets NULL in both.
            if (auto r = conn.exec(
                    "UPDATE item_statistics SET "
                    "source = (SELECT m.source FROM item_statistics_metadata m "
                    "WHERE m.item_id = item_statistics.item_id), "
                    "update_timestamp = (SELECT m.update_timestamp FROM item_statistics_metadata "
                    "m WHERE m.item_id = item_statistics.item_id)");
                !r) {
                return std::unexpected("failed to migrate statistics field metadata: " +
                                       r.error().message);
            }
        }
    }
    if (has_legacy) {
        if (auto r = conn.exec("DROP TABLE item_statistics_metadata"); !r) {
            return std::unexpected("failed to remove legacy statistics metadata: " +
                                   r.error().message);
        }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
    return {};
}

// Compares the index in the file with the wanted columns and rebuilds it on a difference. This is
// needed because CREATE INDEX IF NOT EXISTS goes by the name alone and would keep an older index
// with other columns.
std::expected<void, std::string> ensure_covering_index(const Connection& conn) {
    constexpr std::string_view ctx = "failed to ensure quote_history covering index: ";
    auto cols =
        read_pragma(conn, "PRAGMA index_info(idx_quote_history_item_timestamp_id_desc)", 2, -1,
                    "failed to inspect quote_history index columns: ",
                    "failed to query quote_history index columns: ", RowPolicy::SkipUnreadable);
    if (!cols) return std::unexpected(std::string(ctx) + cols.error());
    const std::vector<std::string_view> wanted = {"item_id", "timestamp", "row_id", "price"};
    // An index without price has three columns against the four wanted, so it is rebuilt; a
    // missing index gives zero and is created the same way. Equal sizes also keep the loop below
    // within bounds.
    bool matches = cols->size() == wanted.size();
    for (std::size_t i = 0; matches && i < wanted.size(); ++i) {
        matches = (*cols)[i].name == wanted[i];
    }
    if (matches) return {};
    if (auto r = conn.exec(REBUILD_COVERING_INDEX); !r) {
        return std::unexpected(
            std::string(ctx) +
            "failed to rebuild quote_history covering index: " + r.error().message);
    }
    return {};
}

// Mirror links are looked up by value when a booking joins or leaves the Clearing Account; an
// index keeps that from reading the whole table. Files written before it get it on open; a
// table without the column (never written by this program) is left as it is.
std::expected<void, std::string> ensure_mirror_index(const Connection& conn) {
    MD_ASSIGN_OR_RETURN(
        auto cols,
        read_pragma(conn, "PRAGMA table_info(tx)", 1, -1, "failed to inspect tx schema: ",
                    "failed to query tx columns: ", RowPolicy::SkipUnreadable));
    // Creating an index on a column that does not exist is an error in SQLite and would make the
    // whole schema step fail.
    if (!std::ranges::any_of(cols, [](const ColumnInfo& c) {
            return base::ascii_lower(c.name) == "mirror_tx_id";
        })) {
        return {};
    }
    if (auto r = conn.exec("CREATE INDEX IF NOT EXISTS idx_tx_mirror_tx_id ON tx(mirror_tx_id)");
        !r) {
        return std::unexpected("failed to create tx mirror index: " + r.error().message);
    }
    return {};
}

// Which of the two tables the file holds, before the schema step adds any.
struct SnapshotTables {
    bool quotes = false;
    bool marks = false;
};
// One query answers for both tables. It reads only sqlite_master, so it also works on an empty
// file where neither table exists yet.
std::expected<SnapshotTables, std::string> snapshot_tables(const Connection& conn) {
    auto fail = [](const std::string& e) {
        return std::unexpected("failed to inspect Total snapshots: " + e);
    };
    auto stmt = conn.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
        "'quote_history'), EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
        "'total_snapshots')");
    if (!stmt) return fail(stmt.error().message);
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return fail("no row");
    auto quotes = stmt->column_int(0);
    auto marks = stmt->column_int(1);
    if (!quotes) return fail(quotes.error().message);
    if (!marks) return fail(marks.error().message);
    return SnapshotTables{*quotes != 0, *marks != 0};
}

// Files written before the snapshot marked its rows get the table on their first open. Their
// Total may still be the zero the new portfolio started with; marked now, the first purchase
// (dated before it, as a purchase entered late is) replaces it like any snapshot of its own. A
// new file has no quotes to look at.
std::expected<void, std::string> ensure_snapshot_marks(const Connection& conn,
                                                       const SnapshotTables& found) {
    // An existing table ends the step even when it holds no marks, so the first zero is looked for
    // only in the run that creates the table.
    if (found.marks) return {};
    // The table and its first marks are committed together. If the table were kept after the
    // marking failed, the next run would stop at the test above and the zero would stay unmarked.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected("failed to add Total snapshots: " + tx.error().message);
    if (auto r = conn.exec(CREATE_SNAPSHOT_MARKS); !r) {
        return std::unexpected("failed to add Total snapshots: " + r.error().message);
    }
    if (found.quotes) MD_TRY(mark_creation_zero_as_snapshot(conn));
    if (auto r = tx->commit(); !r) {
        return std::unexpected("failed to add Total snapshots: " + r.error().message);
    }
    return {};
}

// Guards the map below. A static inside a function is built on first use, and the language makes
// that safe when several threads arrive at once.
std::mutex& schema_ready_mutex() {
    static std::mutex m;
    return m;
}
// Hold schema_ready_mutex for as long as the returned reference is in use. Entries are replaced
// but not erased, so the map grows by one for each distinct path and lives until the process ends.
std::map<fs::path, SchemaStamp>& schema_ready_map() {
    static std::map<fs::path, SchemaStamp> m;  // SCHEMA_READY
    return m;
}

}  // namespace

// The order matters. The batch comes first because the later steps inspect its tables. The check
// for old layouts comes before the snapshot marks, which rely on integer timestamps. A refused
// file may therefore already have gained tables and columns.
std::expected<void, std::string> ensure_portfolio_schema(const Connection& conn) {
    // Looked at before the batch adds the tables; a file that cannot be read fails in the batch
    // as it always did.
    const auto snapshot_tables_found = snapshot_tables(conn);
    if (auto r = conn.exec(CREATE_BATCH); !r) {
        return std::unexpected("failed to initialize portfolio DB schema: " + r.error().message);
    }
    if (!snapshot_tables_found) return std::unexpected(snapshot_tables_found.error());
    if (auto r = ensure_item_columns(conn); !r) return r;
    if (auto r = ensure_statistics_metadata(conn); !r) return r;
    if (auto r = ensure_supported_portfolio_schema(conn); !r) return r;
    if (auto r = ensure_mirror_index(conn); !r) return r;
    // This must be the answer from before the batch: by now quote_history exists in a new file
    // too, and quotes would be true for it.
    if (auto r = ensure_snapshot_marks(conn, *snapshot_tables_found); !r) return r;
    return ensure_covering_index(conn);
}

std::expected<void, std::string> mark_creation_zero_as_snapshot(const Connection& conn) {
    // The zero is stamped once; without one quote per day each opening stored it again at
    // that same time. Anything else in the Total (another value or time, a typed row with
    // more than a price) leaves every row unmarked.
    auto r = conn.exec(
        "INSERT OR REPLACE INTO total_snapshots (row_id, timestamp, price) "
        "SELECT row_id, timestamp, price FROM quote_history WHERE item_id = 2 "
        "AND NOT EXISTS(SELECT 1 FROM quote_history WHERE item_id = 2 AND (price <> 0 OR "
        "typeof(timestamp) <> 'integer' OR open IS NOT NULL OR min IS NOT NULL OR "
        "max IS NOT NULL OR volume IS NOT NULL)) "
        "AND (SELECT COUNT(DISTINCT timestamp) FROM quote_history WHERE item_id = 2) = 1");
    if (!r) return std::unexpected("failed to mark the Total's first zero: " + r.error().message);
    return {};
}

// Only reads the table definitions, and needs both tables to exist: a missing one lists no columns
// and is reported as an unsupported layout.
std::expected<void, std::string> ensure_supported_portfolio_schema(const Connection& conn) {
    MD_ASSIGN_OR_RETURN(auto quote_cols, read_pragma(conn, "PRAGMA table_info(quote_history)", 1, 2,
                                                     "failed to inspect quote_history schema: ",
                                                     "failed to query quote_history columns: ",
                                                     RowPolicy::SkipUnreadable));
    bool legacy_id = false;
    bool integer_timestamp = false;
    for (const auto& c : quote_cols) {
        const std::string name = base::ascii_lower(c.name);
        if (name == "id") legacy_id = true;
        // SQLite gives integer affinity to a declared type that contains INT, so "INTEGER" and
        // "bigint" pass while "TEXT" does not. A type that could not be read is empty and fails as
        // well.
        if (name == "timestamp" && base::ascii_upper(c.type).find("INT") != std::string::npos) {
            integer_timestamp = true;
        }
    }
    if (legacy_id) {
        return std::unexpected(
            "unsupported legacy portfolio schema: quote_history.id column is no longer supported");
    }
    if (!integer_timestamp) {
        return std::unexpected(
            "unsupported legacy portfolio schema: quote_history.timestamp must be stored as "
            "INTEGER epoch seconds");
    }
    MD_ASSIGN_OR_RETURN(
        auto tx_cols,
        read_pragma(conn, "PRAGMA table_info(tx)", 1, 2, "failed to inspect tx schema: ",
                    "failed to query tx columns: ", RowPolicy::SkipUnreadable));
    // The same test on the declared type for tx.date. A missing or unreadable date column counts
    // as not integer.
    const bool integer_date = std::ranges::any_of(tx_cols, [](const ColumnInfo& c) {
        return base::ascii_lower(c.name) == "date" &&
               base::ascii_upper(c.type).find("INT") != std::string::npos;
    });
    if (!integer_date) {
        return std::unexpected(
            "unsupported legacy portfolio schema: tx.date must be stored as INTEGER epoch "
            "seconds");
    }
    return {};
}

// Inserts the two system items where their ids are free, and leaves an existing row's name, color
// and other fields alone. The items table must exist already.
std::expected<void, std::string> ensure_seed_system_items(const Connection& conn) {
    auto insert = conn.prepare(
        "INSERT INTO items (id, symbol, name, category, color, note, server_id, is_system) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, 1) ON CONFLICT(id) DO NOTHING");
    if (!insert) {
        return std::unexpected("failed to prepare missing system item insert: " +
                               insert.error().message);
    }
    struct Seed {
        // In the order of ?1 to ?5 in the insert. The id is bound as text, and SQLite turns it
        // into a number for the INTEGER PRIMARY KEY.
        const char* values[5];
        std::string_view context;
    };
    // The ids are fixed: the UPDATE below and mark_creation_zero_as_snapshot name them directly,
    // so they must change together.
    const Seed seeds[] = {
        {{"1", "CASH", "Clearing Account", "currency", "#9e9e9e"},
         "failed to insert clearing account item: "},
        {{"2", "TOTAL", "Total", "portfolio", "#000000"},
         "failed to insert total investment item: "},
    };
    for (const auto& seed : seeds) {
        // SQLite does not take new values on a statement that has run until it is reset.
        insert->reset();
        std::vector<SqlValue> values;
        for (const char* v : seed.values) values.emplace_back(std::string(v));
        auto r = insert->bind_all(values);
        if (r) r = insert->run();
        if (!r) return std::unexpected(std::string(seed.context) + r.error().message);
    }
    // DO NOTHING skips a row that already exists, which could still have is_system at 0; this sets
    // the flag on old and new rows alike.
    auto mark = conn.prepare("UPDATE items SET is_system = 1 WHERE id IN (?1, ?2)");
    // Collects a failure from preparing, binding or running, so that one message below covers all
    // three.
    std::expected<void, SqliteError> r;
    if (!mark) {
        r = std::unexpected(mark.error());
    } else {
        r = mark->bind_all({std::string("1"), std::string("2")});
        if (r) r = mark->run();
    }
    if (!r)
        return std::unexpected("failed to mark system items as system rows: " + r.error().message);
    return {};
}

// Describes the file's present state by access path, generation and modification time. When stat
// fails, modified is left as the stamp was created.
SchemaStamp schema_stamp(const fs::path& path) {
    SchemaStamp stamp;
    stamp.path = portfolio_access_path(path);
    stamp.generation = portfolio_generation(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // A time before 1970 is stored as 0 and not converted. Otherwise seconds and nanoseconds
        // become one number: 2 s and 5 ns give 2000000005.
        if (st.st_mtim.tv_sec < 0) {
            stamp.modified = 0;
        } else {
            stamp.modified = static_cast<FileTimeNanos>(st.st_mtim.tv_sec) * 1'000'000'000u +
                             static_cast<FileTimeNanos>(st.st_mtim.tv_nsec);
        }
    }
    return stamp;
}

// True only when a stamp was recorded for this path and both its generation and its time still
// match. A write that moves the modification time is enough to turn the answer to false.
bool schema_is_ready(const fs::path& path) {
    // Taken before the lock, so other threads do not wait on file system calls.
    const SchemaStamp stamp = schema_stamp(path);
    if (!stamp.modified) return false;
    std::lock_guard lock(schema_ready_mutex());
    const auto& map = schema_ready_map();
    const auto it = map.find(stamp.path);
    return it != map.end() && it->second.generation == stamp.generation &&
           it->second.modified == stamp.modified;
}

// Replaces an earlier stamp for the same path. Take the stamp after the last schema write: one
// from before it holds the older time, and schema_is_ready would go on answering false.
void record_schema_ready(const SchemaStamp& stamp) {
    std::lock_guard lock(schema_ready_mutex());
    schema_ready_map()[stamp.path] = stamp;
}

}  // namespace morrowdesk::db_store
