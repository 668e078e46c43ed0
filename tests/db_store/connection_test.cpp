/*
 * Tests the SQLite layer under the portfolio store, from error classification up to open
 * connections. The first part feeds message texts and error codes to the functions that tell a
 * passing lock from damage or a real failure. The rest works on real database files in temporary
 * folders: the settings a connection gets when opened, strict reading of column values, reuse of
 * prepared statements, and writing after the folder was renamed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_test_support.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::TempDir;

TEST(ErrorClasses, ClassifyMessageTexts) {
    struct Case {
        const char* text;
        bool transient;
        bool corruption;
        bool busy;
    };
    // Each text goes through all three classifiers, so a row also states which classes must not
    // match. Transient and corruption ignore case and may both apply, while the
    // PORTFOLIO_FILE_BUSY marker counts only in capitals and is not transient.
    const Case cases[] = {
        {"database is locked", true, false, false},
        {"FAILED: DATABASE IS LOCKED", true, false, false},
        {"sqlite error: SQLITE_BUSY", true, false, false},
        {"unable to open database file", true, false, false},
        {"Device or resource busy (os error 16)", true, false, false},
        {"Text file busy (os error 26)", true, false, false},
        {"Resource temporarily unavailable (os error 11)", true, false, false},
        // EIO on Linux is a real failure, never a lock.
        {"Input/output error (os error 5)", false, false, false},
        {"No such file or directory (os error 2)", false, false, false},
        {"database disk image is malformed", false, true, false},
        {"database is locked; also MALFORMED", true, true, false},
        {"PORTFOLIO_FILE_BUSY: the portfolio file 'x'", false, false, true},
        {"portfolio_file_busy: lower case", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::db_error_is_transient(c.text), c.transient) << c.text;
        EXPECT_EQ(db::db_error_is_corruption(c.text), c.corruption) << c.text;
        EXPECT_EQ(db::db_error_is_portfolio_busy(c.text), c.busy) << c.text;
    }
    // SQLITE_BUSY_SNAPSHOT is an extended code, 517, whose low byte is 5, the plain SQLITE_BUSY.
    // The classifier has to accept such variants and not just the bare code.
    EXPECT_TRUE(db::sqlite_error_is_busy_or_locked({SQLITE_BUSY_SNAPSHOT, "x"}));
    EXPECT_TRUE(db::sqlite_error_is_busy_or_locked({SQLITE_LOCKED, "x"}));
    // The code is the general one here, so the text alone decides, whatever its case.
    EXPECT_TRUE(db::sqlite_error_is_busy_or_locked({SQLITE_ERROR, "Database Is Locked"}));
    // This text is transient for db_error_is_transient above, but it does not say that the
    // database is locked, so this narrower check refuses it.
    EXPECT_FALSE(
        db::sqlite_error_is_busy_or_locked({SQLITE_ERROR, "unable to open database file"}));
    EXPECT_TRUE(db::io_error_is_transient_file_lock({EAGAIN}));
    EXPECT_TRUE(db::io_error_is_transient_file_lock({EBUSY}));
    // Input/output and permission errors do not go away by waiting, so they must not be taken for
    // a lock.
    EXPECT_FALSE(db::io_error_is_transient_file_lock({EIO}));
    EXPECT_FALSE(db::io_error_is_transient_file_lock({EACCES}));
}

TEST(ErrorClasses, BusyMessageAndOsErrorText) {
    EXPECT_EQ(
        db::portfolio_file_busy_error("/d/p.mwdb", "database is locked"),
        "PORTFOLIO_FILE_BUSY: the portfolio file '/d/p.mwdb' is temporarily in use by another "
        "program (for example a backup or sync tool) and could not be opened. Your data has "
        "not been changed. Details: database is locked");
    EXPECT_EQ(db::OsError{ENOENT}.text(), "No such file or directory (os error 2)");
}

TEST(Connections, ReadWriteOpenCreatesFileWithSettings) {
    TempDir dir;
    const auto path = dir.path() / "new.mwdb";
    auto c = db::open_connection_with_pragmas(path);
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto read = [&](const char* sql) {
        auto s = c->prepare(sql);
        EXPECT_TRUE(s->step().value());
        return s->column_text(0).value_or(std::to_string(s->column_int(0).value_or(-1)));
    };
    EXPECT_EQ(read("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(read("PRAGMA synchronous"), "1");  // NORMAL
    // SQLite keeps this setting per connection, so it has to be applied at each open and is not
    // stored in the file.
    EXPECT_EQ(read("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(read("PRAGMA busy_timeout"), "5000");
}

TEST(Connections, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
    TempDir dir;
    const auto path = dir.path() / "missing.mwdb";
    auto c = db::open_read_only_connection(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "failed to open portfolio DB for reading: unable to open database file");
    // A read-only open must not leave an empty database behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Statements, StrictColumnReadsAndFirstRowQuery) {
    TempDir dir;
    auto c = db::open_connection_with_pragmas(dir.path() / "s.mwdb");
    // The column has no declared type, so each value keeps its own: integer, real, text, NULL and
    // a text holding the byte ff, which is not valid UTF-8.
    ASSERT_TRUE(
        c->exec("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2.5), ('x'), (NULL), "
                "(CAST(x'ff' AS TEXT))"));
    auto s = c->prepare("SELECT a FROM t ORDER BY rowid");
    ASSERT_TRUE(s->step().value());  // 1
    EXPECT_EQ(s->column_int(0).value(), 1);
    // An integer may be read as a real, but line by line below the opposite and every mix with
    // text are refused.
    EXPECT_EQ(s->column_real(0).value(), 1.0);
    EXPECT_FALSE(s->column_text(0));
    ASSERT_TRUE(s->step().value());  // 2.5
    EXPECT_FALSE(s->column_int(0));
    EXPECT_EQ(s->column_int(0).error().message, "Invalid column type Real at index: 0, name: a");
    ASSERT_TRUE(s->step().value());  // 'x'
    EXPECT_EQ(s->column_text(0).value(), "x");
    EXPECT_FALSE(s->column_real(0));
    ASSERT_TRUE(s->step().value());  // NULL
    EXPECT_FALSE(s->column_text(0));
    // NULL is an error for the plain text read and an empty optional for this one, so callers
    // choose by whether the column may be NULL.
    EXPECT_EQ(s->column_opt_text(0).value(), std::nullopt);
    ASSERT_TRUE(s->step().value());  // invalid UTF-8
    EXPECT_FALSE(s->column_text(0));

    auto q = c->prepare("SELECT 1 FROM t WHERE a = ?1");
    EXPECT_TRUE(db::query_first_row(*q, {std::int64_t{1}}));
    // SQLite rejects new bindings on a statement that has been stepped and not reset, so each
    // further query starts with a reset.
    q->reset();
    EXPECT_EQ(db::query_first_row(*q, {std::int64_t{9}}).error().message, "Query returned no rows");
    q->reset();
    // The statement has one placeholder, and passing no value for it must be an error.
    EXPECT_FALSE(db::query_first_row(*q, {}));
}

// The statement cache lends one statement per text: a second borrower while it is out gets its
// own, a returned one comes back reset and unbound, and close_now is not blocked by the cache.
TEST(StatementCache, LendsResetStatementsAndNestsSafely) {
    TempDir dir;
    auto conn = morrowdesk::sqlite_db::open_connection((dir.path() / "c.db").string(),
                                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    constexpr std::string_view SQL = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
    // Kept only to compare addresses later, to recognise the same statement after it was given
    // back.
    sqlite3_stmt* first = nullptr;
    {
        auto outer = conn->cached(SQL);
        ASSERT_TRUE(outer);
        first = (*outer)->get();
        ASSERT_TRUE((*outer)->bind_all({std::int64_t{1}}));
        ASSERT_EQ((*outer)->step().value(), true);
        {
            // Nested use of the same text while the outer loop is still stepping.
            auto inner = conn->cached(SQL);
            ASSERT_TRUE(inner);
            // The outer statement is in the middle of its rows. Sharing it would reset or rebind
            // it, so the nested borrower has to get a different one.
            EXPECT_NE((*inner)->get(), first);
            ASSERT_TRUE((*inner)->bind_all({std::int64_t{3}}));
            ASSERT_EQ((*inner)->step().value(), true);
            EXPECT_EQ((*inner)->column_int(0).value(), 3);
        }
        // The inner query bound 3 and read 3, yet the outer one goes on from 1 to 2, so its
        // position and its binding were untouched.
        ASSERT_EQ((*outer)->step().value(), true);
        EXPECT_EQ((*outer)->column_int(0).value(), 2);
    }
    auto again = conn->cached(SQL);
    ASSERT_TRUE(again);
    // The outer statement has gone back to the cache by now and is lent again instead of being
    // compiled anew.
    EXPECT_EQ((*again)->get(), first);
    // Reset and unbound: NULL matches nothing, and the first row comes again once bound.
    EXPECT_EQ((*again)->step().value(), false);
    (*again)->reset();
    ASSERT_TRUE((*again)->bind_all({std::int64_t{1}}));
    ASSERT_EQ((*again)->step().value(), true);
    EXPECT_EQ((*again)->column_int(0).value(), 1);
    // A text that does not compile gives an error and no statement.
    EXPECT_FALSE(conn->cached("SELECT nope FROM t"));
    { auto drop = std::move(again); }
    // The borrowed statement is given back first, so only the cache's own statements are left when
    // the connection closes.
    EXPECT_TRUE(conn->close_now());
}

// SQLite refuses to write a rollback journal for a database whose folder was renamed while it
// was open ("attempt to write a readonly database", SQLITE_READONLY_DBMOVED), so no journal
// lands elsewhere. Paths past the 512 bytes of SQLite's own unix layer get the same answer, not
// an "unable to open" that reads as a file held by another program.
TEST(LongPaths, AFolderRenamedUnderAnOpenDatabaseIsReportedAsMovedAtAnyLength) {
    // The lengths lie on both sides of the 512 bytes: 100 is the ordinary case, 700 is just past
    // it and 3000 far beyond.
    for (const std::size_t length : {std::size_t{100}, std::size_t{700}, std::size_t{3000}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::filesystem::path base = dir.path() / "folder";
        // Folders of 150 characters are appended until the path is long enough, 151 bytes each
        // with the slash. From a base of 30 bytes, 700 is passed after five of them, at 785. One
        // single name of that length would exceed what common file systems allow.
        std::filesystem::path folder = base;
        while (folder.native().size() < length) folder /= std::string(150, 'f');
        std::filesystem::create_directories(folder);
        auto conn = morrowdesk::sqlite_db::open_connection(
            (folder / "moved.mwdb").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn) << conn.error().message;
        // DELETE mode makes each write create a rollback journal next to the database. This first
        // write is complete before the rename, so the next insert needs a new journal.
        ASSERT_TRUE(
            conn->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(a); "
                       "INSERT INTO t VALUES(1);"));
        // Renaming the top folder moves the whole tree, while the connection keeps its open file
        // and the old path.
        std::filesystem::rename(base, dir.path() / "renamed");
        auto written = conn->exec("INSERT INTO t VALUES(2)");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, SQLITE_READONLY_DBMOVED) << written.error().message;
        // A transient class would present the move as a lock that passes by itself.
        EXPECT_FALSE(db::db_error_is_transient(written.error().message));
    }
}
