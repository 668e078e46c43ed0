// Stops the placement of a downloaded Drive portfolio over an existing document at every one
// of its write steps, by SIGKILL and by an injected full disk or read-only folder: afterwards
// the document is the old or the new complete file, never a mix or a damaged one.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "drive_sync/drive_sync.hpp"
#include "support/write_steps.hpp"

namespace morrowdesk::test {
namespace {

namespace fs = std::filesystem;
namespace ds = drive_sync;

// Creates the database when the path does not exist yet. The handle is closed on both paths,
// because SQLite can hand one out even when opening fails, and closing a null handle does nothing.
bool exec(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Each row starts with the label, as in "old-0-xxx". The label has to be three characters long,
// since version_of reads exactly that many back. The 200 filler characters spread the rows over
// several pages: 120 rows hold about 25,000 bytes of text.
void make_labelled_db(const fs::path& path, const std::string& label, int rows) {
    // The inserts share one transaction, so the rows are committed together and not one by one.
    std::string sql = "CREATE TABLE notes(t TEXT); BEGIN;";
    for (int i = 0; i < rows; ++i)
        sql += "INSERT INTO notes VALUES('" + label + "-" + std::to_string(i) + "-" +
               std::string(200, 'x') + "');";
    sql += "COMMIT;";
    // A fatal assertion needs a function returning void and leaves only this helper; the calling
    // test goes on, marked as failed.
    ASSERT_TRUE(exec(path, sql)) << path;
}

// Opened as the application opens a document: read-write, so a hot journal left by a kill
// rolls back first. "" when the file is damaged or holds no single version.
std::string version_of(const fs::path& path) {
    sqlite3* db = nullptr;
    std::string out;
    // Without the create flag a missing document fails to open and yields "", instead of being
    // replaced by a new empty database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        bool intact = false;
        // An intact database answers with the single row "ok"; a damaged one lists its problems
        // instead.
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            intact = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
        sqlite3_finalize(st);
        // Cleared because the second prepare is skipped when the file is damaged; the finalize
        // further down would otherwise release the first statement twice.
        st = nullptr;
        // Equal smallest and largest labels mean that all rows come from one version; a mix would
        // give "new" and "old" and is rejected. An empty table yields NULL for both, which the
        // test on column 1 catches before a string is built from it.
        if (intact &&
            sqlite3_prepare_v2(db,
                               "SELECT count(*), min(substr(t, 1, 3)), max(substr(t, 1, 3)) "
                               "FROM notes",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 1) &&
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) ==
                reinterpret_cast<const char*>(sqlite3_column_text(st, 2))) {
            // The row count joins the label, as in "old/40" or "new/120", so a file that lost some
            // of its rows does not pass as complete.
            out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) + "/" +
                  std::to_string(sqlite3_column_int(st, 0));
        }
        sqlite3_finalize(st);
    }
    // Both statements are finalized by now; SQLite refuses to close a connection that still has
    // one open.
    sqlite3_close(db);
    return out;
}

// For each kind of fault the placement is repeated from a fresh start and stopped one write later
// each time, until a run gets through without being stopped. That way the number of write steps
// need not be known beforehand.
TEST(DrivePlacementSteps, TheDocumentIsTheOldOrTheNewCompleteFileAfterAnyStop) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const fs::path root =
        fs::temp_directory_path() / ("md-placement-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "drive-imports");
    fs::create_directories(root / "docs");
    const fs::path baseline_old = root / "old.sqlite";
    const fs::path baseline_new = root / "new.sqlite";
    make_labelled_db(baseline_old, "old", 40);
    make_labelled_db(baseline_new, "new", 120);  // larger: the placement grows the document
    const fs::path doc = root / "docs" / "Family.mwdb";
    const fs::path staged = root / "drive-imports" / "Family.mwdb";

    // The empty entry injects no error code and stands for the kill, as the naming below shows.
    const std::vector<WriteStepFault> faults = {{}, {ENOSPC}, {EROFS}};
    int steps = 0;
    for (const auto& fault : faults) {
        const std::string fault_name = !fault.fail_with             ? "SIGKILL"
                                       : *fault.fail_with == ENOSPC ? "full disk"
                                                                    : "read-only";
        // The upper bound only ends the loop if the placement never completes; normally the break
        // after a completed run does.
        for (int step = 1; step < 2000; ++step) {
            // Side files have to go along with the databases: a journal left by the previous stop
            // would be applied to the fresh copy and spoil it.
            for (const auto& p : {doc, staged}) {
                for (const char* suffix : {"", "-journal", "-wal", "-shm"})
                    fs::remove(p.string() + suffix);
            }
            fs::copy_file(baseline_old, doc);
            fs::copy_file(baseline_new, staged);
            auto outcome = run_to_write_step(
                [&] {
                    ds::DriveDownloadedFile download{.path = staged.string(),
                                                     .name = "Family.mwdb"};
                    return ds::copy_drive_download(download, doc) ? 0 : 1;
                },
                step, fault);
            const std::string where = fault_name + " at step " + std::to_string(step);
            const std::string version = version_of(doc);
            EXPECT_TRUE(version == "old/40" || version == "new/120")
                << where << ": the document is neither the old nor the new file (" << version
                << ")";
            // Reached when `step` lies beyond the last write, so the placement took step - 1
            // writes: completing at step 9 means 8 of them. A completed run must also have used up
            // the staged file.
            if (outcome.completed) {
                EXPECT_EQ(outcome.exit_code, 0) << where << ": the placement failed by itself";
                EXPECT_EQ(version, "new/120") << where;
                EXPECT_FALSE(fs::exists(staged)) << where << ": the staged download stayed";
                steps = std::max(steps, step - 1);
                break;
            }
            // The placement may get over an injected error, but if it then reports success, the
            // new file has to be in place.
            if (outcome.injected && outcome.exit_code == 0) {
                EXPECT_EQ(version, "new/120") << where << ": success reported, old file left";
            }
            // Stops at the first failure, with its files as the last stop left them for the next
            // check; the same test after the inner loop ends the remaining faults.
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    // Keeps the test from passing without having tested anything: if no write were intercepted,
    // the first run would complete and leave `steps` at 0.
    EXPECT_GT(steps, 5) << "the placement writes in several steps";
    fs::remove_all(root);
}

}  // namespace
}  // namespace morrowdesk::test
