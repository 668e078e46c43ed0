// Snapshots of real portfolios and the baseline test of linked documents.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_store/db_store.hpp"
#include "drive_sync/upload_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace fs = std::filesystem;

// Checks how a publication gets its bytes and how a linked file is later recognised as unchanged.
// The fixture opens a working copy of a document with two notes; flush_and_snapshot then writes
// the snapshot, brings the document to the same bytes and returns the size and digest that serve
// as the baseline. local_portfolio_matches_baseline compares a file with those two values, and
// answers "changed" whenever it cannot read the file undisturbed.
const std::string CHANGED =
    "The active portfolio changed during Save And Link; retry from the original portfolio";

// Writes straight into the given database and marks nothing dirty. On the working copy it is half
// of change(); on the document itself it plays another program.
void add_note(const fs::path& db_path, const std::string& note) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    const std::string sql = "INSERT INTO notes VALUES('" + note + "');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class SnapshotTest : public DriveUploadTest {
protected:
    SnapshotTest() : app(home.path() / "data") {
        ws::reset_state_for_testing();
        portfolio_ops::set_writeback_hooks_for_testing({});
        doc = home.path() / "docs" / "Family.mwdb";
        make_db(doc, {"a", "b"});
        app.last = doc.string();
        auto wc = app.working_copy_for_document(doc);
        EXPECT_TRUE(wc) << wc.error();
        working_copy = *wc;
        // The folder of the staged snapshot is created here, so a test that finds no file at dest
        // knows that none was written.
        dest = home.path() / "stage" / "snapshot.mwdb";
        fs::create_directories(dest.parent_path());
    }
    ~SnapshotTest() override {
        portfolio_ops::set_writeback_hooks_for_testing({});
        ws::reset_state_for_testing();
    }
    // A change made through the working copy, as a command makes it.
    void change(const std::string& note) {
        add_note(working_copy, note);
        ws::mark_dirty(app);
    }
    // Ties a snapshot to doc. If app.last names another document, the call fails with the CHANGED
    // text.
    std::optional<up::ExpectedDocument> expected() { return up::ExpectedDocument{doc, CHANGED}; }

    DocApp app;
    fs::path doc, working_copy, dest;
};

TEST_F(SnapshotTest, LinkedDocumentEqualsItsSnapshotUntilItChanges) {
    change("c");
    auto snap = up::flush_and_snapshot(app, dest, expected());
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->path, dest);
    EXPECT_EQ(snap->size, fs::file_size(dest));
    EXPECT_EQ(snap->sha256, drive_sync::sha256_file_hex(dest).value());
    EXPECT_EQ(read_notes(dest), (std::vector<std::string>{"a", "b", "c"}));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dest.string() + "-wal", ec), ec ? static_cast<std::uintmax_t>(-1) : 0u);
    // The document was rewritten from the snapshot, byte for byte, and counts as saved.
    EXPECT_EQ(read_file(doc), read_file(dest));
    EXPECT_FALSE(ws::is_dirty(app));
    EXPECT_EQ(drive_sync::local_portfolio_matches_baseline(doc, snap->size, snap->sha256), true);

    change("d");
    ASSERT_TRUE(portfolio_ops::flush_active_portfolio_to_disk(app));
    // Still compares with the first baseline: "d" has reached the document, so it no longer
    // matches.
    EXPECT_EQ(drive_sync::local_portfolio_matches_baseline(doc, snap->size, snap->sha256), false);
    // The write-back leaves no unsaved changes behind.
    change("e");
    // False means that nothing is unsaved: the flush wrote "e" back before the check.
    EXPECT_EQ(up::flush_and_check_unsaved(app), false);
}

TEST_F(SnapshotTest, AnotherActiveDocumentIsNeverSnapshotted) {
    const fs::path other = home.path() / "docs" / "Other.mwdb";
    make_db(other, {"z"});
    app.last = other.string();
    EXPECT_EQ(up::flush_and_snapshot(app, dest, expected()).error(), CHANGED);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(SnapshotTest, OutsideChangeOfTheDocumentStopsThePublication) {
    change("mine");
    add_note(doc, "outside");  // another program wrote the document
    auto snap = up::flush_and_snapshot(app, dest, expected());
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().starts_with("PORTFOLIO_DOCUMENT_CHANGED")) << snap.error();
    EXPECT_EQ(read_notes(doc), (std::vector<std::string>{"a", "b", "outside"}));
    // The refused write-back must leave "mine" marked as unsaved, or the edit would be taken for
    // stored.
    EXPECT_TRUE(ws::is_dirty(app));
}

TEST_F(SnapshotTest, SnapshotRefusals) {
    EXPECT_EQ(drive_sync::create_snapshot(working_copy, working_copy).error(),
              "The source and destination portfolio must be different files");
    {
        // Access is held to the end of the block, so the snapshot finds its source busy and must
        // not leave a file behind.
        auto held = db_store::PortfolioAccess::acquire(working_copy, false);
        ASSERT_TRUE(held);
        EXPECT_EQ(drive_sync::create_snapshot(working_copy, dest).error(),
                  std::string(db_store::PORTFOLIO_BUSY_MESSAGE));
        EXPECT_FALSE(fs::exists(dest));
    }
    write_file(dest.string() + "-wal", "");
    EXPECT_TRUE(drive_sync::create_snapshot(working_copy, dest));
    // The missing destination folder is no obstacle; the snapshot still succeeds.
    EXPECT_TRUE(drive_sync::create_snapshot(working_copy, home.path() / "missing-dir" / "s.mwdb"));
    EXPECT_TRUE(drive_sync::create_snapshot(home.path() / "none.mwdb", dest)
                    .error()
                    .starts_with("failed to open source portfolio for snapshot compaction: "));
}

TEST_F(SnapshotTest, BaselineTestTreatsBusyAndLockedAsChanged) {
    const fs::path file = home.path() / "linked.mwdb";
    write_file(file, "abc");
    const std::string sha = drive_sync::sha256_file_hex(file).value();
    // Folds the three outcomes into one text: "same", "changed" or the error message.
    auto test = [&](std::uint64_t size, const std::string& digest) {
        auto r = drive_sync::local_portfolio_matches_baseline(file, size, digest);
        return r ? (*r ? "same" : "changed") : r.error();
    };
    // The file holds "abc", so 3 is the true size and 4 below is a mismatch.
    EXPECT_EQ(test(3, sha), "same");
    EXPECT_EQ(test(4, sha), "changed");
    EXPECT_EQ(test(3, drive_sync::sha256_file_hex(doc).value()), "changed");
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The digest is compared with its case, so the same value in capitals counts as changed.
    EXPECT_EQ(test(3, upper), "changed");
    EXPECT_TRUE(log.has("drive_sync: baseline hash mismatch for '" + file.string() + "'"));
    EXPECT_TRUE(log.has("drive_sync: baseline size mismatch for '" + file.string() +
                        "' (local=3 baseline=4)"));

    // A write-ahead log that is not empty can hold commits that the main file lacks, so equal
    // bytes in the main file are not enough. An empty log is harmless.
    write_file(file.string() + "-wal", "x");
    EXPECT_EQ(test(3, sha), "changed");
    write_file(file.string() + "-wal", "");
    EXPECT_EQ(test(3, sha), "same");
    {
        auto held = db_store::PortfolioAccess::acquire(file, false);
        ASSERT_TRUE(held);
        EXPECT_EQ(test(3, sha), "changed");
        EXPECT_TRUE(log.has("because the portfolio is in use; treating it as changed"));
    }
    {
        ForeignLockHolder holder(file);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(test(3, sha), "changed");
        // The wait doubles from 200 to 1600 ms and ends with 3000 instead of 3200: five retries,
        // 6000 ms in all.
        EXPECT_EQ(sleeps(), (std::vector<long>{200, 400, 800, 1600, 3000}));
        EXPECT_TRUE(log.has("is locked by another program (retry 5 in 3000 ms)"));
        EXPECT_TRUE(log.has("stayed locked by another program, treating it as changed"));
    }
    EXPECT_EQ(test(3, sha), "same");

    fs::resize_file(file, drive_sync::DRIVE_TRANSFER_LIMIT_BYTES + 1);
    // The size matches exactly here, but one byte over the transfer limit is reported as changed.
    EXPECT_EQ(test(drive_sync::DRIVE_TRANSFER_LIMIT_BYTES + 1, sha), "changed");
    fs::remove(file);
    EXPECT_TRUE(test(3, sha).starts_with("failed to inspect linked local portfolio: "));
}

}  // namespace
}  // namespace morrowdesk::test
