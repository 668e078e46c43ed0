/*
 * Checks how a file is reduced to a stamp of size, modification time and SHA-256, and how that
 * stamp travels through JSON. The file tests write a file into a fresh temporary folder, put it in
 * a known state (a set time, a foreign lock, an SQLite journal) and compare what stamp_file
 * returns, while the helper and JSON tests need no file. The last test also sets the stamp against
 * sha256_file and read_wal_commits, because the stamp of a database covers commits still waiting
 * in its -wal.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "db_store/db_test_support.hpp"
#include "file_io/file_io.hpp"

namespace fio = morrowdesk::file_io;
using morrowdesk::test::ForeignLockHolder;
using morrowdesk::test::TempDir;

TEST(Stamps, DigestSizeAndTime) {
    struct Case {
        std::string content;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Longer than one read buffer.
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.path() / "f";
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content; }
        // Entry 0 is the access time, entry 1 the modification time. They are set after the
        // stream's block has closed the file, since a later write would move them. 1700000000 s
        // and 123456789 ns make 1700000000 * 1000 + 123 ms; the rest is cut off.
        timespec times[2] = {{0, 0}, {1700000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        auto stamp = fio::stamp_file(path);
        ASSERT_TRUE(stamp);
        EXPECT_EQ(stamp->size, c.content.size());
        EXPECT_EQ(stamp->sha256, c.sha256);
        EXPECT_EQ(stamp->modified_ms, 1700000000123u);
    }
    const auto missing = fio::stamp_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(Stamps, FileBefore1970HasNoModificationTime) {
    TempDir dir;
    const auto path = dir.path() / "old";
    { std::ofstream(path) << "x"; }
    // One day before the epoch: the time is left empty, not negative, and becomes null in the
    // JSON, while size and digest are still filled in.
    timespec times[2] = {{0, 0}, {-86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto stamp = fio::stamp_file(path);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->modified_ms, std::nullopt);
    EXPECT_EQ(
        fio::file_stamp_to_json(*stamp),
        R"({"size":1,"modifiedMs":null,"sha256":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"})");
}

TEST(Stamps, HelperForms) {
    // 0x0a and 0x00 show that leading zeros are kept: two lowercase digits per byte, so four bytes
    // give eight characters.
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x10};
    EXPECT_EQ(fio::encode_hex(bytes), "0aff0010");
    EXPECT_EQ(fio::encode_hex({}), "");
    // Nanoseconds are cut, not rounded: 999999 ns adds nothing to 1000, and 999999999 ns adds 999.
    // The last call means half a second before the epoch, which has no value.
    EXPECT_EQ(fio::modified_millis(0, 0), 0u);
    EXPECT_EQ(fio::modified_millis(1, 999999), 1000u);
    EXPECT_EQ(fio::modified_millis(1, 999999999), 1999u);
    EXPECT_EQ(fio::modified_millis(-1, 500000000), std::nullopt);
    // The first 12 characters; a shorter text comes back whole.
    EXPECT_EQ(fio::short_hash("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              "e3b0c44298fc");
    EXPECT_EQ(fio::short_hash("abcde"), "abcde");
}

TEST(Stamps, JsonForms) {
    const fio::FileStamp stamp{12, 1700000000123u, "ab"};
    const std::string text = fio::file_stamp_to_json(stamp);
    EXPECT_EQ(text, R"({"size":12,"modifiedMs":1700000000123,"sha256":"ab"})");
    EXPECT_EQ(fio::file_stamp_from_text(text), stamp);
    EXPECT_EQ(fio::file_stamp_from_json(nlohmann::ordered_json::parse(text)), stamp);
    // Order does not matter, unknown fields are passed over, and a missing modifiedMs reads like
    // null. A missing sha256, further down, is an error.
    auto partial = fio::file_stamp_from_text(R"({"sha256":"x","size":3,"other":[1]})");
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(partial->modified_ms, std::nullopt);
    EXPECT_EQ(
        fio::file_stamp_from_text(R"({"size":3,"modifiedMs":null,"sha256":"x"})")->modified_ms,
        std::nullopt);
    EXPECT_EQ(fio::file_stamp_from_json(nlohmann::ordered_json::parse(R"({"size":3})")).error(),
              "missing field `sha256`");
    // This needs the text reader: a parsed JSON object holds a key once, so the repeat would
    // already be gone.
    const auto duplicate = fio::file_stamp_from_text(R"({"size":3,"size":4,"sha256":"x"})");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().find("duplicate field `size`"), std::string::npos)
        << duplicate.error();
    const auto wrong = fio::file_stamp_from_json(nlohmann::ordered_json::parse(R"("text")"));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("struct FileStamp"), std::string::npos) << wrong.error();
}

TEST(Stamps, FileHeldByAnotherProcessFailsWithTheLockError) {
    TempDir dir;
    const auto path = dir.path() / "held.mwdb";
    { std::ofstream(path) << "content"; }
    ForeignLockHolder holder(path);
    // Without the lock really held, the failure expected below would prove nothing about locking.
    ASSERT_TRUE(holder.locked());
    auto stamp = fio::stamp_file(path);
    ASSERT_FALSE(stamp);
    EXPECT_EQ(stamp.error().text(), "Resource temporarily unavailable (os error 11)");
    holder.release();
    EXPECT_TRUE(fio::stamp_file(path));
}

// A commit that sits in the -wal alone is part of the document: the stamp shows it, and a
// checkpoint that moves it into the file (or frames no reader sees) changes nothing.
TEST(Stamps, ADocumentsContentCountsTheCommitsInItsWal) {
    TempDir dir;
    const auto doc = dir.path() / "Shared.mwdb";
    sqlite3* other = nullptr;
    // This connection stays open until the WAL steps are done: closing the last one would
    // checkpoint and delete the -wal.
    ASSERT_EQ(sqlite3_open(doc.c_str(), &other), SQLITE_OK);
    auto run = [&](const char* sql) {
        // A failed ASSERT leaves just the lambda; the test itself goes on.
        ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other);
    };
    // Automatic checkpoints are off so that commits stay in the -wal until asked for. The closing
    // TRUNCATE starts the comparison with everything in the file and an empty -wal.
    run("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a); "
        "INSERT INTO t VALUES(1); PRAGMA wal_checkpoint(TRUNCATE);");
    const auto before = fio::stamp_file(doc);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sha256, *fio::sha256_file(doc));
    EXPECT_FALSE(*fio::read_wal_commits(doc));

    // 3000 random bytes are 6000 hex characters, more than a 4096-byte page, so the database has
    // to grow and the size check below has something to see.
    run("INSERT INTO t SELECT hex(randomblob(3000)) FROM t; INSERT INTO t VALUES(2);");
    const auto committed = fio::stamp_file(doc);
    ASSERT_TRUE(committed);
    EXPECT_EQ(*fio::sha256_file(doc), before->sha256) << "the file itself did not change";
    EXPECT_NE(committed->sha256, before->sha256);
    EXPECT_GT(committed->size, before->size);

    run("PRAGMA wal_checkpoint(TRUNCATE);");
    const auto checkpointed = fio::stamp_file(doc);
    ASSERT_TRUE(checkpointed);
    // The same content now comes from the file alone, so the stamp stays and the plain file hash
    // catches up with it.
    EXPECT_EQ(checkpointed->sha256, committed->sha256);
    EXPECT_EQ(checkpointed->size, committed->size);
    EXPECT_EQ(*fio::sha256_file(doc), committed->sha256);
    sqlite3_close(other);

    // A -wal that is no WAL, or whose frames fail their checksums, holds no commit.
    const auto wal = doc.native() + "-wal";
    std::ofstream(wal, std::ios::binary) << std::string(4096 + 56, 'x');
    EXPECT_FALSE(*fio::read_wal_commits(doc));
    EXPECT_EQ(fio::stamp_file(doc)->sha256, *fio::sha256_file(doc));
}
