/*
 * Checks how the ws export calls write a working copy back to its document. The tests edit the
 * working copy, the document or both, run an export in one of three modes, and look at the result,
 * the document, the registry, the pause state and the events. A hook that fires while the document
 * is being placed lets some tests make an edit, a rename or a kill at a known moment. Other cases
 * cover a full disk, a vanished document, saving under another path and the record that a crash
 * leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <future>
#include <random>
#include <thread>

#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

using ws::ExportMode;
using ws::ExportOutcome;

// Opens one document with the note original. Several tests point doc and entry at a new document
// for each case, and the helpers below work on whatever the two members hold at that time.
class ExportTest : public ::testing::Test, public WorkspaceFixture {
protected:
    void SetUp() override {
        doc = docs() / "Growth.mwdb";
        make_db(doc, {"original"});
        entry = activate(doc);
    }
    void change_working_copy(const std::string& note = "mine") {
        add_note(copy_of(entry.id), note);
        ws::mark_dirty(app);
    }
    void change_document_outside() { add_note(doc, "theirs"); }
    // Reads the entry from the registry anew, because the entry member still holds the stamp and
    // dirty flag from activation.
    std::expected<ExportOutcome, std::string> run(ExportMode mode) {
        return ws::export_entry(app, entry_for(doc), doc, mode);
    }

    fs::path doc;
    ws::WorkspaceEntry entry;
};

TEST_F(ExportTest, ModeMatrix) {
    // Clean: neither side changed. Changed: both sides changed and no export has noticed yet.
    // Paused: the same, but an automatic export has already met the conflict.
    enum class State { Clean, Paused, Changed };
    struct Case {
        ExportMode mode;
        State state;
        std::optional<ExportOutcome> outcome;  // none: fails with the document-changed text
        bool written;
        int changed_events;  // during the export itself
    };
    // Automatic reports a conflict as an outcome, Strict as an error, and Forced writes over it.
    // The event is raised when an export first meets the conflict, so the Paused rows expect none.
    // A workspace without changes is skipped by Automatic but still written by Strict and Forced.
    const std::vector<Case> cases = {
        {ExportMode::Automatic, State::Clean, ExportOutcome::Unchanged, false, 0},
        {ExportMode::Automatic, State::Paused, ExportOutcome::ChangedOutside, false, 0},
        {ExportMode::Automatic, State::Changed, ExportOutcome::ChangedOutside, false, 1},
        {ExportMode::Strict, State::Clean, ExportOutcome::Exported, true, 0},
        {ExportMode::Strict, State::Paused, std::nullopt, false, 0},
        {ExportMode::Strict, State::Changed, std::nullopt, false, 1},
        {ExportMode::Forced, State::Clean, ExportOutcome::Exported, true, 0},
        {ExportMode::Forced, State::Paused, ExportOutcome::Exported, true, 0},
        {ExportMode::Forced, State::Changed, ExportOutcome::Exported, true, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << n);
        // A document per case gives a workspace per case, so a pause or dirty flag from one row
        // cannot reach the next.
        doc = docs() / ("case" + std::to_string(n++) + ".mwdb");
        make_db(doc, {"original"});
        entry = activate(doc);
        if (c.state != State::Clean) change_working_copy();
        if (c.state != State::Clean) change_document_outside();
        if (c.state == State::Paused) {
            // This run puts the workspace on pause. It comes before the events are counted, so its
            // own event is not charged to the export under test.
            ASSERT_EQ(*run(ExportMode::Automatic), ExportOutcome::ChangedOutside);
        }
        const std::string before = read_bytes(doc);
        const auto events_before = events.named("portfolio:document-changed").size();

        auto result = run(c.mode);
        if (c.outcome) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.outcome);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "PORTFOLIO_DOCUMENT_CHANGED: the file '" + doc.string() +
                                          "' was changed outside Morrowdesk");
        }
        EXPECT_EQ(read_bytes(doc) != before, c.written);
        auto changed = events.named("portfolio:document-changed");
        EXPECT_EQ(changed.size() - events_before, static_cast<std::size_t>(c.changed_events));
        if (c.changed_events > 0) {
            EXPECT_EQ(changed.back().payload["path"], doc.string());
        }
        // A conflict leaves the workspace paused unless the export wrote the document: Forced on a
        // Paused row ends the pause, Strict on a Changed row begins it.
        EXPECT_EQ(ws::is_paused(entry.id), c.state != State::Clean && !c.written);
        // A staging copy begun beside the outside-change test is dropped with the export.
        EXPECT_FALSE(fs::exists(root() / "staging" / (entry.id + "-export.db")));
        if (c.written) {
            EXPECT_EQ(read_notes(doc).back(), c.state == State::Clean ? "original" : "mine");
            EXPECT_FALSE(entry_for(doc).dirty);
            EXPECT_EQ(entry_for(doc).synced->sha256, *file_io::sha256_file(doc));
        }
    }
}

TEST_F(ExportTest, WrittenDocumentStandsAloneAndMatchesItsStamp) {
    change_working_copy("second");
    // Side files of an older version do not belong to the new document, and SQLite would look at
    // them when opening it. The export has to remove all three.
    for (const char* s : {"-wal", "-shm", "-journal"}) write_bytes(doc.string() + s, "stale");
    auto outcome = run(ExportMode::Automatic);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, ExportOutcome::Exported);
    EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "second"}));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(docs())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Growth.mwdb"});
    EXPECT_FALSE(fs::exists(root() / "staging" / (entry.id + "-export.db")));
    auto stored = registry_on_disk().workspaces.at(0);
    EXPECT_FALSE(stored.dirty);
    EXPECT_EQ(stored.synced->size, fs::file_size(doc));
    EXPECT_EQ(stored.synced->sha256, *file_io::sha256_file(doc));
    auto dirty = events.named("portfolio:dirty-changed");
    ASSERT_FALSE(dirty.empty());
    EXPECT_EQ(dirty.back().payload.dump(), R"({"dirty":false})");
    EXPECT_TRUE(log.has("file_io: export done id=" + entry.id + " document='" + doc.string()));
}

TEST_F(ExportTest, ChangeDuringTheCopyKeepsTheWorkspaceDirty) {
    change_working_copy("first");
    const auto dirty_events = events.named("portfolio:dirty-changed").size();
    // The edit arrives after the copy was taken, so the document gets first but not during.
    ws::set_place_hook_for_testing([&](std::string_view stage) {
        if (stage == "temporary-written") change_working_copy("during");
    });
    ASSERT_EQ(*run(ExportMode::Automatic), ExportOutcome::Exported);
    auto stored = registry_on_disk().workspaces.at(0);
    // Removing the dirty mark here would forget the edit named during, so the flag stays and no
    // event goes out, while the stamp still moves to the bytes just written.
    EXPECT_TRUE(stored.dirty);
    EXPECT_EQ(stored.synced->sha256, *file_io::sha256_file(doc));
    EXPECT_EQ(events.named("portfolio:dirty-changed").size(), dirty_events);
}

TEST_F(ExportTest, FailedQuickCheckLeavesTheDocumentAlone) {
    // A working copy with a damaged b-tree page: SQLite still copies it page by page.
    const fs::path copy = copy_of(entry.id);
    {
        sqlite3* db = nullptr;
        sqlite3_open(copy.c_str(), &db);
        sqlite3_exec(
            db,
            "CREATE TABLE big(x TEXT); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT "
            "i+1 FROM c WHERE i < 3000) INSERT INTO big SELECT printf('%0100d', i) FROM c;",
            nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 20480 is the start of the sixth page when pages are 4096 bytes, so the junk falls
        // on that page's header.
        f.seekp(4096 * 5);
        const std::string junk(64, '\x07');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ws::mark_dirty(app);
    const std::string before = read_bytes(doc);
    auto result = run(ExportMode::Strict);
    ASSERT_FALSE(result);
    // The damage shows in one of two ways: the check runs and reports it, or the check itself
    // fails. Both stop the export before the document is touched.
    EXPECT_TRUE(result.error().starts_with(
                    "database disk image is malformed: integrity check of '" +
                    (root() / "staging" / (entry.id + "-export.db")).string() + "' reported: ") ||
                result.error().starts_with("failed to verify '"))
        << result.error();
    EXPECT_EQ(read_bytes(doc), before);
    EXPECT_FALSE(fs::exists(ws::temporary_document_path(doc)));
    EXPECT_TRUE(registry_on_disk().workspaces.at(0).dirty);
}

TEST_F(ExportTest, OutsideChangeIsSizeThenContentNeverTime) {
    auto stamp = *file_io::stamp_file(doc);
    EXPECT_FALSE(*ws::document_changed(doc, stamp));
    fs::last_write_time(doc, fs::last_write_time(doc) + std::chrono::hours(1));
    EXPECT_FALSE(*ws::document_changed(doc, stamp));
    std::string bytes = read_bytes(doc);
    bytes[bytes.size() - 1] ^= 0x01;  // same size, other bytes
    write_bytes(doc, bytes);
    EXPECT_TRUE(*ws::document_changed(doc, stamp));
    // A missing document does not count as changed, which lets the write-back create it again.
    fs::remove(doc);
    EXPECT_FALSE(*ws::document_changed(doc, stamp));
}

// Another program (a sync tool, a restore) renames its version over the document after the
// export tested it and before ours is placed: a second thread does it while the export waits at
// the temporary file. Its version stays and the conflict is raised; the same bytes put back
// (a restore of the version we know) are no conflict.
TEST_F(ExportTest, AVersionRenamedOverTheDocumentDuringTheExportIsKept) {
    struct Case {
        std::string name;
        ExportMode mode;
        bool prepared;
        bool same_bytes;
    };
    const std::vector<Case> cases = {
        {"automatic", ExportMode::Automatic, false, false},
        {"strict", ExportMode::Strict, false, false},
        {"prepared", ExportMode::Strict, true, false},
        {"restored", ExportMode::Automatic, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        doc = docs() / c.name / "Growth.mwdb";
        make_db(doc, {"original"});
        entry = activate(doc);
        change_working_copy();
        // Made in the document's own folder, so the rename stays in one file system and replaces
        // the document in one step.
        const fs::path incoming = doc.parent_path() / "incoming";
        if (c.same_bytes) {
            fs::copy_file(doc, incoming);
        } else {
            make_db(incoming, {"original", "theirs"});
        }
        const auto theirs = read_notes(incoming);
        const auto changed_events = events.named("portfolio:document-changed").size();

        // go and done fix the order: the hook lets the thread start its rename and then waits
        // until it is finished, so the swap falls after the first test of the document and before
        // the placing.
        std::promise<void> go;
        std::promise<void> done;
        std::thread outside([&] {
            go.get_future().wait();
            fs::rename(incoming, doc);
            done.set_value();
        });
        ws::set_place_hook_for_testing([&](std::string_view stage) {
            // Other stages must pass by, because set_value on the same promise a second time
            // throws.
            if (stage != "temporary-written") return;
            go.set_value();
            done.get_future().wait();
        });
        std::optional<ws::PreparedCopy> prepared;
        if (c.prepared) {
            // The counter is read before the copy is made, so an edit during the copying would
            // leave the workspace's counter ahead of this one.
            prepared = ws::PreparedCopy{tmp.path() / "snapshot.db", ws::change_counter(entry.id)};
            ASSERT_TRUE(ws::copy_database_via_backup(copy_of(entry.id), prepared->path));
        }
        auto result = ws::export_entry(app, entry_for(doc), doc, c.mode, prepared);
        outside.join();
        ws::set_place_hook_for_testing(nullptr);

        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(doc.parent_path()))
            beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"Growth.mwdb"});
        if (c.same_bytes) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, ExportOutcome::Exported);
            EXPECT_EQ(read_notes(doc), (std::vector<std::string>{"original", "mine"}));
            EXPECT_FALSE(ws::is_paused(entry.id));
            continue;
        }
        EXPECT_EQ(read_notes(doc), theirs);
        if (c.mode == ExportMode::Strict) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), ws::document_changed_error(doc));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, ExportOutcome::ChangedOutside);
        }
        EXPECT_TRUE(ws::is_paused(entry.id));
        EXPECT_EQ(events.named("portfolio:document-changed").size(), changed_events + 1);
        EXPECT_TRUE(log.has("file_io: export stopped id=" + entry.id + " document='" +
                            doc.string() + "' reason='document changed outside Morrowdesk'"));
        const auto stored = entry_for(doc);
        EXPECT_TRUE(stored.dirty);
        // The stamp still names the version last in step with the working copy. Taking over theirs
        // would hide the conflict from the next export.
        EXPECT_NE(stored.synced->sha256, *file_io::sha256_file(doc));
        EXPECT_FALSE(fs::exists(ws::last_export_record_path(root(), entry.id)));
        EXPECT_FALSE(fs::exists(root() / "staging" / (entry.id + "-export.db")));
        // The user's changes wait in the working copy for the conflict's answer.
        EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "mine");
    }
}

// The same outside rename at an unplanned moment of the export, from a second process: whenever
// it lands, the document ends with the other program's version.
TEST_F(ExportTest, OutsideRenamesTimedIntoTheExportAreNeverOverwritten) {
    // The fixed seed repeats the same delays in each run; where the rename lands within the export
    // still depends on the machine.
    std::mt19937 random(20261217);
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        doc = docs() / ("round" + std::to_string(round) + ".mwdb");
        make_db(doc, {"original"});
        entry = activate(doc);
        change_working_copy();
        const fs::path incoming = docs() / "incoming";
        make_db(incoming, {"original", "theirs " + std::to_string(round)});
        const auto theirs = read_notes(incoming);
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution(0, 4000)(random));

        const pid_t pid = fork();
        if (pid == 0) {
            std::this_thread::sleep_for(delay);
            // _exit ends the child without running destructors or the test framework's shutdown,
            // which would work on files the parent still uses.
            _exit(::rename(incoming.c_str(), doc.c_str()) == 0 ? 0 : 1);
        }
        // Which outcome comes back is left open: the rename may land before the last test of the
        // document, giving ChangedOutside, or after the placing, giving Exported. Either way their
        // version must be the one that remains.
        auto result = run(ExportMode::Automatic);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_notes(doc), theirs);
        fs::remove(doc);
    }
}

// A full disk, simulated with the file size limit: writes past it fail with EFBIG as they
// would with ENOSPC, without a mount.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Writing past the limit raises SIGXFSZ, which by default ends the process. With the
        // signal ignored, the write fails with EFBIG instead.
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lower = old_;
        // The soft limit goes down and the hard limit stays, so the destructor may raise the soft
        // one again without special rights.
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }

private:
    rlimit old_{};
    void (*old_signal_)(int) = nullptr;
};

TEST_F(ExportTest, AFullDiskLeavesNoTemporarySiblingAndTheOldFiles) {
    const std::string before = read_bytes(doc);
    const fs::path staged = tmp.path() / "staged.db";
    // The note is 300 KB against a limit of 64 KB, so placing the file fails partway. It is made
    // before the limit is set, which holds for the whole process.
    make_db(staged, {std::string(300 * 1024, 'n')});
    auto stamp = file_io::stamp_file(staged);
    ASSERT_TRUE(stamp);
    const fs::path registry = tmp.path() / "registry.json";
    write_bytes(registry, "{\"old\":true}");
    {
        FileSizeLimit full(64 * 1024);
        auto placed = ws::place_staged_document(entry.id, staged, *stamp, doc);
        ASSERT_FALSE(placed);
        // The message names the document, not the hidden file written beside it.
        EXPECT_EQ(placed.error(), "failed to save portfolio file '" + doc.string() +
                                      "': File too large (os error 27)");
        auto written = ws::write_file_durably(registry, tmp.path() / "registry.json.tmp",
                                              std::string(200 * 1024, ' '));
        ASSERT_FALSE(written);
    }
    EXPECT_EQ(read_bytes(doc), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(docs())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Growth.mwdb"});
    EXPECT_EQ(read_bytes(registry), "{\"old\":true}");
    EXPECT_FALSE(fs::exists(tmp.path() / "registry.json.tmp"));
}

TEST_F(ExportTest, NamesOfTheTemporaryFile) {
    EXPECT_EQ(ws::temporary_document_path("/d/Growth.mwdb"),
              fs::path("/d/.Growth.mwdb.morrowdesk-tmp"));
    // A path without a file name falls back to portfolio.mwdb, so the temporary name is not just
    // the dot and the suffix.
    EXPECT_EQ(ws::temporary_document_path("/d/"), fs::path("/d/.portfolio.mwdb.morrowdesk-tmp"));
}

TEST_F(ExportTest, NoWorkingCopyInEveryMode) {
    fs::remove(copy_of(entry.id));
    for (auto mode : {ExportMode::Automatic, ExportMode::Strict, ExportMode::Forced}) {
        // Marked dirty for each mode, so Automatic cannot answer Unchanged merely because there is
        // nothing to save.
        ws::mark_dirty(app);
        EXPECT_EQ(*run(mode), ExportOutcome::NoWorkingCopy);
    }
}

// The open document vanishes under the window: edits must keep going to its working copy and
// the write-back puts the file back where it was, never into the default portfolio.
TEST_F(ExportTest, VanishedDocumentKeepsItsEditsAndIsWrittenBackToItsPath) {
    // Three ways to lose the document. In the last two the folder is gone too and the write-back
    // has to make it again. In the third the file still exists under Renamed, yet the write goes
    // to the old path all the same.
    enum class Gone { File, Folder, FolderRenamed };
    int n = 0;
    for (Gone gone : {Gone::File, Gone::Folder, Gone::FolderRenamed}) {
        SCOPED_TRACE(::testing::Message() << "case " << n);
        const fs::path folder = docs() / ("Folder" + std::to_string(n++));
        doc = folder / "Growth.mwdb";
        make_db(doc, {"original"});
        entry = activate(doc);
        if (gone == Gone::File) fs::remove(doc);
        if (gone == Gone::Folder) fs::remove_all(folder);
        if (gone == Gone::FolderRenamed) fs::rename(folder, docs() / "Renamed");

        auto current = db_store::portfolio_db_path(app);
        ASSERT_TRUE(current) << current.error();
        EXPECT_EQ(*current, copy_of(entry.id));
        EXPECT_EQ(app.last, doc.string());
        EXPECT_EQ(ws::active_document_path(app), doc);
        {
            auto conn = db_store::open_portfolio_db(app);
            ASSERT_TRUE(conn) << conn.error();
            auto r = conn->db().exec("INSERT INTO notes VALUES('edited after it vanished')");
            ASSERT_TRUE(r) << r.error().message;
        }
        ws::mark_dirty(app);
        EXPECT_FALSE(fs::exists(root() / "portfolio.mwdb"));

        auto outcome = ws::export_active(app, ExportMode::Automatic);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, ExportOutcome::Exported);
        EXPECT_EQ(read_notes(doc),
                  (std::vector<std::string>{"original", "edited after it vanished"}));
        EXPECT_FALSE(ws::is_dirty(app));
        EXPECT_TRUE(
            log.has("file_io: document missing while the working copy has unsaved "
                    "changes id=" +
                    entry.id + " document='" + doc.string() + "'; writing it anew"));
        if (gone == Gone::FolderRenamed) fs::remove_all(docs() / "Renamed");
    }
}

TEST_F(ExportTest, VanishedDocumentWhoseFolderCannotBeMadeFailsLoudly) {
    const fs::path folder = docs() / "Shared";
    doc = folder / "Growth.mwdb";
    make_db(doc, {"original"});
    entry = activate(doc);
    fs::remove_all(folder);
    // A plain file in the folder's place makes creating the folder impossible, whatever rights the
    // test runs with.
    write_bytes(folder, "a file where the folder was");
    change_working_copy("unsaved");

    auto outcome = ws::export_active(app, ExportMode::Automatic);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find(folder.string()), std::string::npos) << outcome.error();
    // Nothing moved: the same portfolio stays open with its changes, none went elsewhere.
    EXPECT_EQ(app.last, doc.string());
    EXPECT_TRUE(ws::is_dirty(app));
    EXPECT_EQ(*db_store::portfolio_db_path(app), copy_of(entry.id));
    EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "unsaved");
    EXPECT_FALSE(fs::exists(root() / "portfolio.mwdb"));
}

TEST_F(ExportTest, VanishedDocumentWithoutAWorkingCopyFallsBackToTheDefault) {
    fs::remove(copy_of(entry.id));
    fs::remove(doc);
    // With neither document nor working copy there is nothing left to keep open. Asking for the
    // path then gives the default portfolio and clears the active document as a side effect.
    auto current = db_store::portfolio_db_path(app);
    ASSERT_TRUE(current) << current.error();
    EXPECT_EQ(*current, root() / "portfolio.mwdb");
    EXPECT_FALSE(app.last);
}

TEST_F(ExportTest, SaveAsRelinksAndDropsOtherEntriesOfTheTarget) {
    const fs::path target = docs() / "Copy.mwdb";
    make_db(target, {"other"});
    // Gives the target a workspace of its own, so that saving onto it must settle two entries for
    // one path. The active one keeps its id and takes the new path; the other is removed.
    const std::string other_id = ws::find_or_create(app, target)->id;
    change_working_copy("mine");
    ASSERT_TRUE(ws::export_active_as(app, target));
    auto reg = registry_on_disk();
    ASSERT_EQ(reg.workspaces.size(), 1u);
    EXPECT_EQ(reg.workspaces[0].id, entry.id);
    EXPECT_EQ(reg.workspaces[0].document_path, target.string());
    EXPECT_FALSE(reg.workspaces[0].dirty);
    EXPECT_NE(reg.workspaces[0].id, other_id);
    EXPECT_EQ(read_notes(target).back(), "mine");
    EXPECT_TRUE(log.has("file_io: workspace relinked id=" + entry.id + " from='" + doc.string() +
                        "' to='" + target.string() + "'"));
}

TEST_F(ExportTest, SaveAsWithoutADocumentSeedsTheTargetsWorkspace) {
    const fs::path source = root() / "portfolio.mwdb";
    make_db(source, {"default"});
    const fs::path target = docs() / "New.mwdb";
    // The source is a file at the default path, not linked to a workspace. Saving it must make an
    // entry for the target with a working copy already in step, so the workspace starts without
    // unsaved changes.
    ASSERT_TRUE(ws::export_unlinked_as(app, source, target));
    auto e = entry_for(target);
    EXPECT_FALSE(e.dirty);
    EXPECT_EQ(e.synced->sha256, *file_io::sha256_file(target));
    EXPECT_EQ(read_notes(target), std::vector<std::string>{"default"});
    EXPECT_EQ(read_notes(copy_of(e.id)), std::vector<std::string>{"default"});
}

// The export runs in a child that is killed at a point of placing the document; afterwards the
// document is one whole database, old or new.
TEST_F(ExportTest, KilledMidExportLeavesAWholeDocument) {
    for (std::string_view stage : {"temporary-written", "renamed"}) {
        SCOPED_TRACE(stage);
        change_working_copy(std::string(stage));
        const auto old_notes = read_notes(doc);
        // The child writes one byte here when it reaches the stage, so the parent kills it at that
        // point and not at a guessed time.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            ws::set_place_hook_for_testing([&](std::string_view s) {
                if (s != stage) return;
                (void)!write(ready[1], "k", 1);
                for (;;) pause();
            });
            (void)ws::export_entry(app, entry_for(doc), doc, ExportMode::Automatic);
            // Reached when the stage never came up. The parent then reads end of file and its
            // assertion fails.
            _exit(3);
        }
        // Without closing this end the parent would hold the pipe open itself, and its read would
        // wait forever if the child ended early.
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        // SIGKILL cannot be caught, so the child gets no chance to tidy up, as in a real crash.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        EXPECT_TRUE(ws::verify_database(doc)) << stage;
        auto notes = read_notes(doc);
        // Before the rename the document still holds the old notes; after it, the note named after
        // the stage is there.
        if (stage == "temporary-written") {
            EXPECT_EQ(notes, old_notes);
        } else {
            EXPECT_EQ(notes.back(), std::string(stage));
        }
    }
}

// What a crash between placing the document and saving the registry leaves: the record of the
// export beside the working copy. At the next start it vouches for the bytes it names and for
// nothing else.
TEST_F(ExportTest, RecordedExportVouchesOnlyForTheBytesItNames) {
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "document holds the recorded export" : "changed by another program");
        doc = docs() / (ours ? "ours.mwdb" : "theirs.mwdb");
        make_db(doc, {"original"});
        entry = activate(doc);
        change_working_copy();
        // Holds the notes an export would have written. Its stamp goes into the record while the
        // registry keeps the older stamp, as after a crash between the two steps.
        const fs::path exported = tmp.path() / "exported.mwdb";
        make_db(exported, {"original", "mine"});
        auto stamp = file_io::stamp_file(exported);
        ASSERT_TRUE(stamp);
        const fs::path record = ws::last_export_record_path(root(), entry.id);
        write_bytes(record, file_io::file_stamp_to_json(*stamp));
        if (ours) {
            fs::copy_file(exported, doc, fs::copy_options::overwrite_existing);
        } else {
            change_document_outside();
        }

        // Drops what is held in memory, so the next activation decides from the files on disk as a
        // new start would.
        ws::reset_state_for_testing();
        ASSERT_TRUE(ws::prepare_for_activation(app, doc));
        const auto e = entry_for(doc);
        EXPECT_EQ(ws::is_paused(e.id), !ours);
        // The record tells what the document holds, not whether the working copy was edited since,
        // so the dirty flag stays even when the record is accepted.
        EXPECT_TRUE(e.dirty);
        EXPECT_EQ(read_notes(copy_of(e.id)), (std::vector<std::string>{"original", "mine"}));
        if (ours) {
            EXPECT_EQ(e.synced, *stamp);
            for (const auto& saved : registry_on_disk().workspaces) {
                if (saved.id == e.id) {
                    EXPECT_EQ(saved.synced, *stamp);
                }
            }
            EXPECT_FALSE(fs::exists(record));
        }
    }
}

}  // namespace
}  // namespace morrowdesk::test
