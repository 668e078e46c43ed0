#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_test_support.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::LogCapture;
using morrowdesk::test::TempDir;

namespace {

db::Connection open_ready(const std::filesystem::path& p) {
    auto c = db::open_and_init_db_at_path(p);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

std::int64_t pragma_int(const db::Connection& c, const char* sql) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s && s->step().value_or(false));
    return s->column_int(0).value_or(-1);
}

// Uses ids from `from` up to `from + count - 1`, so two calls on one file need ranges that don't
// overlap. Each note is 400 characters long, which makes 400 rows span many pages.
void insert_items(const db::Connection& c, int from, int count) {
    ASSERT_TRUE(c.exec("BEGIN"));
    for (int i = from; i < from + count; ++i) {
        ASSERT_TRUE(c.exec("INSERT INTO items(id,symbol,name,category,note) VALUES (" +
                           std::to_string(i) + ",'S','N','stock',hex(randomblob(200)))"));
    }
    ASSERT_TRUE(c.exec("COMMIT"));
}

}  // namespace

TEST(Flush, CleanFlushEmptiesTheLogFile) {
    TempDir dir;
    LogCapture log;
    const auto path = dir.path() / "p.mwdb";
    auto c = open_ready(path);
    insert_items(c, 10, 50);
    // Without content in the log beforehand, the zero size after the flush would prove nothing.
    ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);
    auto r = db::flush_portfolio_db(c, path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::filesystem::file_size(path.string() + "-wal"), 0u);
    EXPECT_EQ(pragma_int(c, "PRAGMA synchronous"), 2);  // FULL
    EXPECT_TRUE(log.has("[TRACE] flush_portfolio_db: start path=" + path.string()));
    EXPECT_TRUE(
        log.has("[INFO] flush_portfolio_db: complete path=" + path.string() + " duration_ms="));
    EXPECT_FALSE(log.has("[WARN]"));
    // The data is in the main file: a fresh read-only reader without the log sees it.
    std::filesystem::remove(path.string() + "-wal");
    c.close();
    auto reader = db::open_read_only_connection(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(pragma_int(*reader, "SELECT count(*) FROM items"), 50);
}

TEST(Flush, FallsBackThroughCheckpointModesWhileAReaderHoldsASnapshot) {
    TempDir dir;
    LogCapture log;
    const auto path = dir.path() / "p.mwdb";
    auto writer = open_ready(path);
    insert_items(writer, 10, 5);
    auto reader = open_ready(path);
    // BEGIN alone takes no snapshot in SQLite; the SELECT does, and the open transaction then
    // keeps it.
    ASSERT_TRUE(reader.exec("BEGIN; SELECT count(*) FROM items;"));
    insert_items(writer, 100, 5);           // the reader's snapshot is now older than the log's end
    sqlite3_busy_timeout(writer.get(), 0);  // no 5 s waits in the test

    auto r = db::flush_portfolio_db(writer, path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(log.has("[WARN] flush_portfolio_db: wal checkpoint mode=TRUNCATE"));
    EXPECT_TRUE(log.has("[WARN] flush_portfolio_db: wal checkpoint mode=FULL"));
    // TRUNCATE and FULL must wait for the reader and give up at once with a zero timeout. PASSIVE
    // copies what it can without waiting, so the flush still succeeds.
    EXPECT_FALSE(log.has("mode=PASSIVE"));
    EXPECT_TRUE(log.has("[INFO] flush_portfolio_db: complete path="));
    ASSERT_TRUE(reader.exec("COMMIT"));
}

TEST(Flush, CompactionRunsVacuum) {
    TempDir dir;
    const auto path = dir.path() / "p.mwdb";
    auto c = open_ready(path);
    insert_items(c, 10, 400);
    ASSERT_TRUE(c.exec("DELETE FROM items"));
    ASSERT_TRUE(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Makes sure the delete left free pages, so that the zero after compaction is a real change.
    ASSERT_GT(pragma_int(c, "PRAGMA freelist_count"), 0);
    auto r = db::compact_portfolio_db(c);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pragma_int(c, "PRAGMA freelist_count"), 0);
}
