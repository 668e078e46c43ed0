/*
 * Checks how rows are rescued from a damaged portfolio, from the plain copy up to the automatic
 * rebuild during an open. make_portfolio writes a known set of rows, a craft callback or
 * damage_root_page spoils part of it, and the test counts what arrives in the copy. The later
 * tests put steps on top of that copy: verification, replacing the file in place, writing a
 * repaired file beside it, and the ladder inside open_portfolio_db. Many compare the source byte
 * for byte before and after. Hooks set for a test are process-wide and must be reset within it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "db_test_support.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::FakeApp;
using morrowdesk::test::LogCapture;
using morrowdesk::test::TempDir;
using SqlValue = db::SqlValue;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so callers take the first snapshot while
// the file is known to exist.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A failed ASSERT leaves just this helper; the calling test goes on and shows the consequences
// too.
void exec(const db::Connection& c, std::string_view sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

std::int64_t count(const db::Connection& c, const std::string& sql) {
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int(0).value_or(-1);
}

// A portfolio with two items of its own (7 and 8) and rows in every table. `craft` runs on it
// before it is closed, so a test can damage or reshape it.
fs::path make_portfolio(const fs::path& dir,
                        const std::function<void(const db::Connection&)>& craft = {}) {
    const fs::path path = dir / "portfolio.mwdb";
    auto conn = db::open_and_init_db_at_path(path);
    EXPECT_TRUE(conn) << conn.error();
    // Adds the built-in items 1 and 2. Transaction 2 below is booked on item 1, so they must exist
    // first.
    EXPECT_TRUE(db::ensure_seed_system_items(*conn));
    // Items 7 and 8 each own rows in the dependent tables, so losing one item has a countable
    // effect. Item 8 owns transaction 3, quote 11, recurring entry 5 and one statistic.
    // Transactions 1 and 2 point at each other through mirror_tx_id.
    exec(*conn, R"sql(
        INSERT INTO items (id, symbol, name, category, statistics_server_id, statistics_symbol)
            VALUES (7, 'ACME', 'Acme', 'stock', 'srv', 'ACM'), (8, 'BETA', 'Beta', 'fund', NULL, NULL);
        INSERT INTO server_config (type, data) VALUES ('quoteServers', '[]'), ('importServers', '[]');
        INSERT INTO tx (id, item_id, type, date, quantity, price, notes, mirror_tx_id)
            VALUES (1, 7, 'buy', 1700000000, 2, 10, 'first', 2), (2, 1, 'debit', 1700000000, NULL, NULL, NULL, 1),
                   (3, 8, 'buy', 1700000100, 1, 5, NULL, NULL);
        INSERT INTO quote_history (row_id, item_id, timestamp, price, volume)
            VALUES (10, 7, 1700000000, 11.5, 100), (11, 8, 1700000000, 5.5, NULL), (12, 7, 1700086400, 12, NULL);
        INSERT INTO recurring_tx (id, item_id, type, frequency, start_date, quantity)
            VALUES (4, 7, 'buy', 'monthly', '2024-01-31', 1), (5, 8, 'buy', 'weekly', '2024-01-01', 1);
        INSERT INTO item_statistics (item_id, key, value, raw, is_percent, source, update_timestamp)
            VALUES (7, 'marketCap', 1e9, '1B', 0, 'srv', 1700000000000), (8, 'trailingPE', 12, '12', 0, NULL, NULL);
    )sql");
    if (craft) craft(*conn);
    return path;  // closing the last connection checkpoints the log into the file
}

// Fills the first page of the table (its root, which holds all rows of a small table) with
// bytes no page starts with.
void damage_root_page(const fs::path& path, const std::string& table) {
    // Both values come from the database itself, because the root page depends on the order in
    // which the schema was created.
    std::int64_t page_size = 0;
    std::int64_t root = 0;
    {
        // A read-write connection: closing it folds the log into the file and removes it.
        auto conn = db::open_connection_with_pragmas(path);
        ASSERT_TRUE(conn);
        page_size = count(*conn, "PRAGMA page_size");
        root = count(*conn, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    }
    // Page 1 holds the file header and the schema and must stay intact, or the file would no
    // longer open as a database. The check also catches a table name that was not found, for which
    // count returns -1.
    ASSERT_GT(root, 1);
    // A log left behind could hold a good copy of the page and hide the damage.
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    // Opening for both reading and writing keeps the rest of the file; output mode alone would cut
    // it to zero length.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1. With 4096-byte pages, root page 5 starts at byte 16,384.
    f.seekp((root - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// `out` is a connection to the finished copy and stays empty when `result` holds an error, so a
// test checks `result` first.
struct Copy {
    std::expected<db::RecoveryCounts, std::string> result;
    db::Connection out;
};
Copy salvage(const fs::path& source, const fs::path& dest) {
    Copy c{db::recover_portfolio_db_via_internal_copy(source, dest), {}};
    // Opened read-only, so looking at the copy cannot change it. If it does not open, value()
    // throws and the test fails here.
    if (c.result) c.out = db::open_read_only_connection(dest).value();
    return c;
}

TEST(Salvage, CopiesEveryReadableRowWithItsIds) {
    TempDir dir;
    LogCapture log;
    const auto source = make_portfolio(dir.path());
    const auto before = bytes_of(source);
    const auto dest = dir.path() / "copy.mwdb";
    auto c = salvage(source, dest);
    ASSERT_TRUE(c.result) << c.result.error();
    // Four items are the two built-in ones plus 7 and 8. Statistics have no place in these counts
    // and are counted by a query instead.
    EXPECT_EQ(
        *c.result,
        (db::RecoveryCounts{.items = 4, .tx = 3, .quotes = 3, .recurring = 2, .server_config = 2}));
    EXPECT_EQ(count(c.out, "SELECT count(*) FROM item_statistics"), 2);
    EXPECT_EQ(count(c.out, "SELECT count(*) FROM items WHERE id = 7 AND statistics_symbol = 'ACM'"),
              1);
    EXPECT_EQ(
        count(c.out,
              "SELECT count(*) FROM tx WHERE id = 1 AND mirror_tx_id = 2 AND notes = 'first'"),
        1);
    EXPECT_EQ(
        count(c.out, "SELECT count(*) FROM quote_history WHERE row_id = 11 AND volume IS NULL"), 1);
    // The salvage may read the source but must leave it exactly as it was.
    EXPECT_EQ(bytes_of(source), before);
    EXPECT_TRUE(log.has("[INFO] internal_recovery: attempting salvage copy from '" +
                        source.string() + "' into '" + dest.string() + "'"));
    EXPECT_TRUE(log.has("[INFO] internal_recovery: recovered '" + source.string() + "' into '" +
                        dest.string() +
                        "' (items=4, tx=3, quotes=3, recurring=2, server_config=2)"));
}

TEST(Salvage, CraftedDamage) {
    struct Case {
        const char* name;
        // `craft` changes the portfolio through SQL while it is still open; `damage` overwrites
        // bytes after it was closed. Either may be empty.
        std::function<void(const db::Connection&)> craft;
        std::function<void(const fs::path&)> damage;
        // In the order items, tx, quotes, recurring, server_config: {4, 0, 3, 2, 2} means that
        // just the transactions were lost.
        db::RecoveryCounts counts;
        // Parts of lines that must appear in the log. Some stop before the wording that depends on
        // the row.
        std::vector<std::string> log_lines;
        std::vector<std::pair<std::string, std::int64_t>> checks;
    };
    // Losing item 8 also loses what hangs on it: transactions go from 3 to 2, quotes from 3 to 2,
    // recurring entries from 2 to 1. An unreadable item 1 differs: it is missing from the item
    // count, yet the copy has its own built-in row 1, recognisable by the color '#9e9e9e', so the
    // bookings on it keep their item and all 3 are copied.
    const Case cases[] = {
        {"tx table dropped",
         [](const db::Connection& c) { exec(c, "PRAGMA foreign_keys=OFF; DROP TABLE tx"); },
         {},
         {4, 0, 3, 2, 2},
         {"[WARN] internal_recovery: could not prepare tx query: no such table: tx"},
         {{"SELECT count(*) FROM item_statistics", 2}}},
        {"an item that does not read takes its rows with it",
         [](const db::Connection& c) { exec(c, "UPDATE items SET name = x'00ff' WHERE id = 8"); },
         {},
         {3, 2, 2, 1, 2},
         {"[WARN] internal_recovery:items: failed to read row: "},
         {{"SELECT count(*) FROM item_statistics WHERE item_id = 8", 0},
          {"SELECT count(*) FROM items WHERE id = 8", 0}}},
        {"an unreadable Clearing Account row keeps the built-in item and its bookings",
         [](const db::Connection& c) { exec(c, "UPDATE items SET color = x'01' WHERE id = 1"); },
         {},
         {3, 3, 3, 2, 2},
         {"[WARN] internal_recovery:items: failed to read row: Invalid column type Blob at index: "
          "4"},
         {{"SELECT count(*) FROM items WHERE id = 1 AND color = '#9e9e9e'", 1}}},
        {"five quotes stored as text: three lines and a summary",
         [](const db::Connection& c) {
             // A timestamp such as 'a' has no numeric form, so SQLite stores it as text and the
             // row does not read as a quote. Five rows fail: three are logged one by one and the
             // summary covers the remaining 2. The three original quotes still arrive.
             exec(c,
                  "INSERT INTO quote_history (item_id, timestamp, price) VALUES "
                  "(7, 'a', 1), (7, 'b', 1), (7, 'c', 1), (7, 'd', 1), (7, 'e', 1)");
         },
         {},
         {4, 3, 3, 2, 2},
         {"[WARN] internal_recovery:quote_history: 2 additional row read errors suppressed"},
         {}},
        {"a damaged tx page loses that table only",
         {},
         [](const fs::path& p) { damage_root_page(p, "tx"); },
         {4, 0, 3, 2, 2},
         {"[WARN] internal_recovery:tx: failed to read row: database disk image is malformed"},
         {}},
        {"older statistics layout with per-item metadata",
         [](const db::Connection& c) {
             // Here source and time sit in a table of their own, one row per item. Item 7 must get
             // 'old' and 42 from it; item 8 has no such row and must keep its statistic with an
             // empty source.
             exec(c,
                  "ALTER TABLE item_statistics DROP COLUMN source;"
                  "ALTER TABLE item_statistics DROP COLUMN update_timestamp;"
                  "CREATE TABLE item_statistics_metadata (item_id INTEGER, source TEXT, "
                  "update_timestamp INTEGER);"
                  "INSERT INTO item_statistics_metadata VALUES (7, 'old', 42);");
         },
         {},
         {4, 3, 3, 2, 2},
         {},
         {{"SELECT count(*) FROM item_statistics WHERE item_id = 7 AND source = 'old' AND "
           "update_timestamp = 42",
           1},
          {"SELECT count(*) FROM item_statistics WHERE item_id = 8 AND source IS NULL", 1}}},
        {"oldest statistics layout and no statistics link",
         [](const db::Connection& c) {
             // Without the source columns and without a metadata table, both statistics must still
             // be copied with NULL in those places. The items lose their two link columns as well,
             // which must not cost any item.
             exec(c,
                  "ALTER TABLE item_statistics DROP COLUMN source;"
                  "ALTER TABLE item_statistics DROP COLUMN update_timestamp;"
                  "ALTER TABLE items DROP COLUMN statistics_server_id;"
                  "ALTER TABLE items DROP COLUMN statistics_symbol;");
         },
         {},
         {4, 3, 3, 2, 2},
         {},
         {{"SELECT count(*) FROM item_statistics WHERE source IS NULL AND update_timestamp IS NULL",
           2},
          {"SELECT count(*) FROM items WHERE statistics_symbol IS NOT NULL", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Created anew for each case, so a line logged by one case cannot satisfy the next.
        LogCapture log;
        const auto source = make_portfolio(dir.path(), c.craft);
        if (c.damage) c.damage(source);
        // Taken after crafting and damage, since it is the damaged state that the salvage has to
        // preserve.
        const auto before = bytes_of(source);
        auto copy = salvage(source, dir.path() / "copy.mwdb");
        ASSERT_TRUE(copy.result) << copy.result.error();
        EXPECT_EQ(*copy.result, c.counts);
        for (const auto& line : c.log_lines)
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
        for (const auto& [sql, n] : c.checks) EXPECT_EQ(count(copy.out, sql), n) << sql;
        // Older layouts are expected input, so a source without the link columns must not be
        // logged as a problem.
        EXPECT_FALSE(log.has("statistics_link")) << log.text();
        // The built-in items are there in each case, even when the source's own row for one of
        // them could not be read.
        EXPECT_EQ(count(copy.out, "SELECT count(*) FROM items WHERE id IN (1, 2)"), 2);
        EXPECT_EQ(count(copy.out, "PRAGMA foreign_key_check"), -1);  // no violations
        EXPECT_EQ(bytes_of(source), before);
    }
}

// The Clearing Account series and the Total rest on the bookings: when a damaged page loses
// bookings, the copy's series follow what survived instead of keeping what was lost.
TEST(Salvage, DerivedSeriesFollowTheBookingsThatSurvive) {
    TempDir dir;
    const auto source = make_portfolio(dir.path(), [](const db::Connection& c) {
        // Gives the account a credit of 500 and a series to match: 500 first, then 480 after the
        // purchase of 2 at 10. The Total gets a quote as well, so there are old values that could
        // wrongly survive.
        exec(c,
             "INSERT INTO tx (id, item_id, type, date, amount) VALUES (9, 1, 'credit', "
             "1600000000, 500);"
             "INSERT INTO quote_history (item_id, timestamp, price) VALUES "
             "(1, 1600000000, 500), (1, 1700000000, 480), (2, 1700086400, 504)");
    });
    damage_root_page(source, "tx");
    // Read before the salvage, because the new account quote is stamped with the current time.
    // Whole seconds and the >= below let a quote from the same second pass.
    const auto started = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    auto copy = salvage(source, dir.path() / "copy.mwdb");
    ASSERT_TRUE(copy.result) << copy.result.error();
    EXPECT_EQ(copy.result->tx, 0u);
    // No booking left: the account stands at 0 from now on, and so does the Total.
    EXPECT_EQ(count(copy.out, "SELECT count(*) FROM quote_history WHERE item_id = 1"), 1);
    EXPECT_EQ(count(copy.out,
                    "SELECT count(*) FROM quote_history WHERE item_id = 1 AND price = 0 "
                    "AND timestamp >= " +
                        std::to_string(started)),
              1);
    // Looks at the newest Total quote; row_id decides between quotes of the same second. The query
    // itself yields 1 when that price is 0.
    EXPECT_EQ(count(copy.out,
                    "SELECT price = 0 FROM quote_history WHERE item_id = 2 "
                    "ORDER BY timestamp DESC, row_id DESC LIMIT 1"),
              1);
}

// The copy keeps the Total snapshot's marks of its own rows, so the snapshot still tells them
// from typed ones afterwards; a mark whose row was not copied goes with it.
TEST(Salvage, KeepsTheTotalSnapshotMarks) {
    TempDir dir;
    const auto source = make_portfolio(dir.path(), [](const db::Connection& c) {
        // Quotes 20 to 23 each have a mark with the same row_id, timestamp and price. Quote 24 has
        // none and stands for a typed value, and mark 99 belongs to no quote.
        exec(c,
             "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
             "(20, 2, 1700000000, 29), (21, 2, 1700086400, 29.5), (22, 2, 1700172800, 30), "
             "(23, 2, 1700259200, 31), (24, 2, 1700345600, 4242);"
             "INSERT INTO total_snapshots (row_id, timestamp, price) VALUES "
             "(20, 1700000000, 29), (21, 1700086400, 29.5), (22, 1700172800, 30), "
             "(23, 1700259200, 31), (99, 1700000000, 1)");
    });
    auto copy = salvage(source, dir.path() / "copy.mwdb");
    ASSERT_TRUE(copy.result) << copy.result.error();
    // The join needs all three columns to agree, so it also fails if the copy had given the quotes
    // new row ids.
    EXPECT_EQ(count(copy.out,
                    "SELECT count(*) FROM total_snapshots AS m JOIN quote_history AS q USING "
                    "(row_id, timestamp, price) WHERE row_id BETWEEN 20 AND 23"),
              4);
    // Quote 24 must not gain a mark on the way, and the mark without a quote must be dropped.
    EXPECT_EQ(count(copy.out, "SELECT count(*) FROM total_snapshots WHERE row_id IN (24, 99)"), 0);
}

TEST(Salvage, FailuresNameTheirStep) {
    TempDir dir;
    // Items are the one table of these tests whose loss ends the copy; a dropped tx table just
    // costs its own rows.
    const auto no_items = make_portfolio(dir.path(), [](const db::Connection& c) {
        exec(c, "PRAGMA foreign_keys=OFF; DROP TABLE items");
    });
    auto r = db::recover_portfolio_db_via_internal_copy(no_items, dir.path() / "copy.mwdb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to prepare items recovery query: no such table: items");

    auto missing = db::recover_portfolio_db_via_internal_copy(dir.path() / "none.mwdb",
                                                              dir.path() / "c2.mwdb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "failed to open source portfolio for recovery: unable to open database file");
    // SQLite can create a file on opening, so this makes sure that asking for a source that isn't
    // there leaves no empty database behind.
    EXPECT_FALSE(fs::exists(dir.path() / "none.mwdb"));
}

TEST(Verify, IntegrityAndSchema) {
    TempDir dir;
    const auto path = make_portfolio(dir.path());
    {
        auto conn = db::open_read_only_connection(path).value();
        EXPECT_TRUE(db::verify_recovered_portfolio_db(conn));
    }
    {
        auto conn = db::open_connection_with_pragmas(path).value();
        // The pages of this file are sound, so the integrity check has nothing to report and the
        // schema check must find the text date.
        exec(conn,
             "PRAGMA foreign_keys=OFF; DROP TABLE tx; CREATE TABLE tx (id INTEGER, date TEXT)");
        auto r = db::verify_recovered_portfolio_db(conn);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            "unsupported legacy portfolio schema: tx.date must be stored as INTEGER epoch seconds");
    }
    // make_portfolio always uses the same file name and fixed ids, so a second portfolio needs a
    // folder of its own.
    TempDir other;
    const auto damaged = make_portfolio(other.path());
    damage_root_page(damaged, "quote_history");
    auto conn = db::open_read_only_connection(damaged).value();
    auto r = db::verify_recovered_portfolio_db(conn);
    ASSERT_FALSE(r);
    // The rest of the message is SQLite's description of the damage, so just the beginning is
    // compared.
    EXPECT_TRUE(r.error().starts_with("recovered database failed integrity_check: ")) << r.error();
}

TEST(InPlaceRebuild, ReplacesTheDamagedFileAndCleansUp) {
    TempDir dir;
    LogCapture log;
    const auto path = make_portfolio(dir.path());
    damage_root_page(path, "tx");
    // Must match the name the rebuild uses for its working file, or the leftovers below would not
    // be in its way.
    const auto temp = fs::path(path.string() + ".recovered.tmp");
    // Leftovers of an earlier crash must not mix in.
    { std::ofstream(temp) << "stale"; }
    { std::ofstream(temp.string() + "-wal") << "stale frames"; }

    ASSERT_TRUE(db::try_recover_portfolio_db_via_internal_copy(path));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(temp.string() + "-wal"));
    auto conn = db::open_read_only_connection(path).value();
    EXPECT_TRUE(db::verify_recovered_portfolio_db(conn));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM tx"), 0);
    // Items 1 and 2 are left out because the copy derives their quotes itself. What remains are
    // the three quotes 10, 11 and 12.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM quote_history WHERE item_id > 2"), 3);
}

TEST(InPlaceRebuild, FailuresLeaveTheDamagedFileAlone) {
    // One case fails while copying, the other at the last step, when the finished copy should take
    // the original's place.
    struct Case {
        const char* name;
        bool drop_items;
        bool fail_rename;
        const char* warn;
    };
    const Case cases[] = {
        {"items cannot be read", true, false,
         "[WARN] internal_recovery: failed to prepare items recovery query: no such table: items"},
        {"rename fails", false, true,
         "[WARN] internal_recovery: failed to replace original with recovered file: Permission "
         "denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        const auto path = make_portfolio(dir.path(), [&](const db::Connection& conn) {
            if (c.drop_items) exec(conn, "PRAGMA foreign_keys=OFF; DROP TABLE items");
        });
        if (c.fail_rename) {
            db::set_recovery_rename_for_testing([](const fs::path&, const fs::path&) {
                // EACCES is error 13 on Linux, which gives the text expected in the warning.
                return std::expected<void, db::OsError>(std::unexpected(db::OsError{EACCES}));
            });
        }
        const auto before = bytes_of(path);
        EXPECT_FALSE(db::try_recover_portfolio_db_via_internal_copy(path));
        // Reset straight after the call, so the failing rename cannot reach the next case or test.
        db::set_recovery_rename_for_testing({});
        EXPECT_TRUE(log.has(c.warn)) << log.text();
        EXPECT_EQ(bytes_of(path), before);
        // The empty suffix checks the working file itself, the others the sidecar files SQLite may
        // put next to it.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(fs::exists(path.string() + ".recovered.tmp" + suffix)) << suffix;
        }
    }
}

TEST(CorruptionDiagnostics, DescribeTheFile) {
    TempDir dir;
    LogCapture log;
    // Twenty bytes are enough for a full 16-byte header, so the log shows sixteen times 65, the
    // code of 'A'.
    const auto garbage = dir.path() / "garbage.mwdb";
    { std::ofstream(garbage, std::ios::binary) << std::string(20, 'A'); }
    db::log_corruption_diagnostics(garbage);
    const std::string shown = garbage.string();
    EXPECT_TRUE(log.has("[WARN] corruption_diag: main file size=20 bytes, last_modified=unix="));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: sidecar '" + shown + "-wal' not present"));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: sidecar '" + shown + "-shm' not present"));
    EXPECT_TRUE(
        log.has("[WARN] corruption_diag: file header magic INVALID: [65, 65, 65, 65, 65, "
                "65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65]"));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: quick_check failed: file is not a database"));

    // The four bytes put into the log file are less than the 32-byte header of a real one. SQLite
    // finds nothing to replay, so the check of the main file still says ok.
    const auto good = make_portfolio(dir.path());
    { std::ofstream(good.string() + "-wal") << "1234"; }
    db::log_corruption_diagnostics(good);
    EXPECT_TRUE(log.has("[WARN] corruption_diag: sidecar '" + good.string() +
                        "-wal' exists, size=4 bytes"));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: file header magic is valid SQLite"));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: quick_check(1)='ok'"));

    db::log_corruption_diagnostics(dir.path() / "gone.mwdb");
    EXPECT_TRUE(
        log.has("[WARN] corruption_diag: could not stat main file: No such file or directory (os "
                "error 2)"));
    // Diagnosing a path must not create a database there.
    EXPECT_FALSE(fs::exists(dir.path() / "gone.mwdb"));
}

TEST(RepairName, Candidates) {
    TempDir dir;
    const auto in = [&](const char* name) { return dir.path() / name; };
    auto touch = [&](const char* name) { std::ofstream(in(name)) << ""; };
    // The one name already taken; it pushes the candidates for Depot on to number 2.
    touch("Depot-recovered.mwdb");
    struct Case {
        const char* input;
        const char* expected;
    };
    // A repaired name is first brought back to its base, so repeated repairs don't pile up
    // suffixes: Depot-recovered-7 becomes Depot, whose plain name is taken, giving -2. Numbers
    // start at 2, so "-1" is part of the name, as is "-x", while "+9" counts as a number. In
    // ".mwdb" the leading dot makes the whole name the stem, without an extension.
    const Case cases[] = {
        {"Fresh.mwdb", "Fresh-recovered.mwdb"},
        {"Depot.mwdb", "Depot-recovered-2.mwdb"},
        {"Depot-recovered.mwdb", "Depot-recovered-2.mwdb"},
        {"Depot-recovered-7.mwdb", "Depot-recovered-2.mwdb"},
        {"Other-recovered-7.mwdb", "Other-recovered.mwdb"},
        {"Other-recovered-+9.mwdb", "Other-recovered.mwdb"},
        {"Depot-recovered-1.mwdb", "Depot-recovered-1-recovered.mwdb"},
        {"Depot-recovered-x.mwdb", "Depot-recovered-x-recovered.mwdb"},
        {"Depot", "Depot-recovered"},
        {".mwdb", ".mwdb-recovered"},
    };
    for (const auto& c : cases) {
        auto r = db::next_repaired_portfolio_path(in(c.input));
        ASSERT_TRUE(r) << c.input << ": " << r.error();
        EXPECT_EQ(*r, in(c.expected)) << c.input;
    }
    EXPECT_EQ(db::next_repaired_portfolio_path("plain.mwdb").value(),
              fs::path("plain-recovered.mwdb"));
    // A path ending in a separator has an empty file name, so there is no stem to build on.
    auto none = db::next_repaired_portfolio_path(dir.path() / "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "failed to derive portfolio file stem from " + (dir.path() / "").string());
    // The byte 0xff never occurs in valid UTF-8. Just the start of the message is compared, as the
    // rest has to show that byte somehow.
    auto bad = db::next_repaired_portfolio_path(dir.path() / "bad\xff.mwdb");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("failed to derive portfolio file stem from "));
}

TEST(Repair, WritesANewFileAndNeverTheDamagedOne) {
    TempDir dir;
    const auto path = make_portfolio(dir.path());
    damage_root_page(path, "tx");
    const auto before = bytes_of(path);
    const auto expected = dir.path() / "portfolio-recovered.mwdb";
    EXPECT_EQ(db::next_repaired_portfolio_path(path).value(), expected);
    EXPECT_EQ(db::next_repaired_portfolio_path(path).value(), expected);  // asking is free

    auto first = db::repair_portfolio_to_new_file(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, expected);
    // The damaged source is the same, but the first result now occupies the plain name, so the
    // second repair moves on to -2 and does not overwrite it.
    auto second = db::repair_portfolio_to_new_file(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, dir.path() / "portfolio-recovered-2.mwdb");
    EXPECT_EQ(bytes_of(path), before);
    auto conn = db::open_read_only_connection(*first).value();
    EXPECT_TRUE(db::verify_recovered_portfolio_db(conn));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM quote_history WHERE item_id > 2"), 3);
}

// An existing file that no call can name (its path is longer than the system allows; it was
// made folder by folder): the repair says the path is too long, not that the file is missing.
TEST(Repair, APathTooLongForTheSystemIsNamedAsSuch) {
    TempDir dir;
    // Every level is reached through the descriptor of its parent, because a call with the full
    // path would be refused once it grows beyond PATH_MAX.
    int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::filesystem::path path = dir.path();
    // Each round adds 201 bytes, the separator and a 200-byte name that is itself within NAME_MAX.
    // With a PATH_MAX of 4096 and a start of 20 bytes, the loop ends after 21 rounds at 4241.
    while (path.native().size() < PATH_MAX + 100) {
        const std::string name(200, 'd');
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        // The child is opened while its parent is still open; the parent is closed right after, so
        // one descriptor is held at a time.
        const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
        path /= name;
    }
    const int file = ::openat(folder, "Growth.mwdb", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(folder);
    path /= "Growth.mwdb";

    // The second path is short overall, but its last name alone exceeds NAME_MAX. Both kinds must
    // lead to the same message.
    for (const auto& p : {path, dir.path() / (std::string(NAME_MAX + 1, 'n') + ".mwdb")}) {
        auto r = db::repair_portfolio_to_new_file(p);
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match just at the start, so this compares the
        // beginning of the message.
        EXPECT_EQ(r.error().rfind("failed to open portfolio file " + p.string() +
                                      ": the path is too long for this system",
                                  0),
                  0u)
            << r.error();
    }
}

TEST(Repair, FailuresLeaveNothingBehind) {
    TempDir dir;
    auto missing = db::repair_portfolio_to_new_file(dir.path() / "gone.mwdb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "portfolio file does not exist: " + (dir.path() / "gone.mwdb").string());

    const auto path = make_portfolio(dir.path(), [](const db::Connection& c) {
        exec(c, "PRAGMA foreign_keys=OFF; DROP TABLE items");
    });
    const auto before = bytes_of(path);
    auto failed = db::repair_portfolio_to_new_file(path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to prepare items recovery query: no such table: items");
    EXPECT_EQ(bytes_of(path), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    // Takes out the source and its sidecars. A half-written portfolio-recovered.mwdb has another
    // beginning and would remain in the list.
    std::erase_if(left, [](const std::string& n) { return n.starts_with("portfolio.mwdb"); });
    // The streamed text is evaluated just when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

// A file whose plain reopen fails too: its quote index has an older column list, and the
// index rebuild of the schema step reads the damaged quote table.
fs::path make_unopenable(const fs::path& dir) {
    const auto path = make_portfolio(dir, [](const db::Connection& c) {
        // The index keeps its name but lacks the id column. The schema step therefore has to build
        // it again, which means reading the whole quote table.
        exec(c,
             "DROP INDEX idx_quote_history_item_timestamp_id_desc;"
             "CREATE INDEX idx_quote_history_item_timestamp_id_desc ON quote_history(item_id, "
             "timestamp)");
    });
    damage_root_page(path, "quote_history");
    // Proves that the file is in the state the ladder tests need: the ordinary open fails, and its
    // error counts as corruption. Any other kind of error would not lead to a rebuild.
    auto probe = db::open_and_init_db_at_path(path);
    EXPECT_FALSE(probe);
    if (!probe) {
        EXPECT_TRUE(db::db_error_is_corruption(probe.error())) << probe.error();
    }
    return path;
}

// Makes the first stage of open_portfolio_db report damage without touching the file. The later
// stages, the plain reopen and the rebuild, then work on the real file.
class LadderHarness {
public:
    LadderHarness() {
        // The retry loop reports the damage at once and never waits.
        db::set_open_retry_hooks_for_testing({
            .attempt = [](const fs::path&) -> std::expected<db::Connection, std::string> {
                return std::unexpected("database disk image is malformed");
            },
            .now = {},
            .sleep = [](const std::atomic<std::uint64_t>&, std::uint64_t,
                        std::uint64_t) { return false; },
        });
    }
    // Puts the real open back; otherwise later tests in this process would see each open fail as
    // damaged.
    ~LadderHarness() { db::set_open_retry_hooks_for_testing({}); }
};

TEST(RecoveryLadder, RebuildsUnderAnExclusiveClaimAndRaisesTheGeneration) {
    TempDir dir;
    LogCapture log;
    LadderHarness harness;
    FakeApp app;
    app.root = dir.path();
    const auto path = make_unopenable(dir.path());
    const auto generation = db::portfolio_generation(path);

    bool exclusive_during_rebuild = false;
    // The hook wraps the real rebuild, so the test can look at the claims in the middle of it. An
    // empty diagnostics hook leaves the normal one in use.
    db::set_recovery_hooks_for_testing(
        {.try_recover_via_internal_copy =
             [&](const fs::path& p) {
                 // No claim of any kind can be had while the rebuild runs.
                 exclusive_during_rebuild = !db::exclusive_portfolio_access(p) &&
                                            !db::run_while_file_unshared(p, 0, [] {});
                 // Runs after the probe, and its result decides whether the open goes on.
                 return db::try_recover_portfolio_db_via_internal_copy(p);
             },
         .log_corruption_diagnostics = {}});
    auto conn = db::open_portfolio_db(app);
    // The hook refers to a local variable of this test, so it goes before an ASSERT could end the
    // function early.
    db::set_recovery_hooks_for_testing({});
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_TRUE(exclusive_during_rebuild);
    // Work that recorded the old generation is refused from here on, as the file under the same
    // path is now a different one.
    EXPECT_EQ(db::portfolio_generation(path), generation + 1);
    EXPECT_TRUE(
        log.has("open_portfolio_db: internal recovery succeeded for '" + path.string() + "'"));
    // The damage hit the quote page alone, so the three transactions survive and the quotes of
    // items 7 and 8 are gone.
    EXPECT_EQ(count(conn->db(), "SELECT count(*) FROM tx"), 3);
    EXPECT_EQ(count(conn->db(), "SELECT count(*) FROM quote_history WHERE item_id > 2"), 0);
    // The connection comes with a shared claim again.
    EXPECT_FALSE(db::exclusive_portfolio_access(path));
}

TEST(RecoveryLadder, AnotherOpenConnectionPostponesTheRebuild) {
    TempDir dir;
    LogCapture log;
    LadderHarness harness;
    FakeApp app;
    app.root = dir.path();
    app.last.reset();
    const auto path = make_unopenable(dir.path());
    const auto before = bytes_of(path);
    const auto generation = db::portfolio_generation(path);
    // A shared claim is enough: the rebuild replaces the file and may not start while anyone else
    // has it open. It must stay alive until the open has returned.
    auto other = db::PortfolioAccess::acquire(path, false);  // e.g. a quote run's connection
    ASSERT_TRUE(other);

    auto conn = db::open_portfolio_db(app);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(),
              "Portfolio database is busy; retry after the current operation finishes")
        << log.text();
    // Busy is not the same as lost. The file, its generation and the recorded document stay as
    // they are, no diagnosis is logged and no working file appears, so a later open can try again.
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_EQ(db::portfolio_generation(path), generation);
    EXPECT_EQ(app.forget_calls, 0);
    EXPECT_FALSE(log.has("corruption_diag"));
    EXPECT_FALSE(fs::exists(path.string() + ".recovered.tmp"));
}

TEST(RecoveryLadder, UnrecoverableFileIsDiagnosed) {
    TempDir dir;
    LogCapture log;
    LadderHarness harness;
    FakeApp app;
    app.root = dir.path();
    const auto path = make_unopenable(dir.path());
    // Pretends that the rebuild failed without running it. The diagnostics hook stays empty, so
    // the real diagnosis writes the lines checked below.
    db::set_recovery_hooks_for_testing(
        {.try_recover_via_internal_copy = [](const fs::path&) { return false; },
         .log_corruption_diagnostics = {}});
    auto conn = db::open_portfolio_db(app);
    db::set_recovery_hooks_for_testing({});
    ASSERT_FALSE(conn);
    // The beginning of the message is left open; the end has to tell the user that the automatic
    // attempt was already made.
    EXPECT_TRUE(
        conn.error().ends_with("The app attempted automatic internal recovery by copying all "
                               "readable portfolio rows into a clean database, but the file "
                               "remains unreadable. Your data may be irrecoverably damaged. "
                               "Please restore from a backup if available."));
    // Just the quote page was overwritten, so page 1 with the header is still valid.
    EXPECT_TRUE(log.has("[WARN] corruption_diag: file header magic is valid SQLite"));
    EXPECT_TRUE(log.has("[WARN] corruption_diag: quick_check(1)="));
}

}  // namespace
