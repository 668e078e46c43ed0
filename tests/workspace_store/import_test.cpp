/*
 * Checks how activation brings a document into its working copy and what happens once the two
 * differ. A test starts from one document holding the note "original", usually activates it to get
 * an entry and a stamp, then changes the document, the working copy or both and activates again.
 * Which side changed, and whether mark_dirty was called, decides between no import, a silent
 * import and a pause that waits for resolve_document_conflict. Outcomes are read back from the
 * notes, the stamp, the log and the events, so the exact reason and error texts are checked too.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

using ws::ExportMode;

class ImportTest : public ::testing::Test, public WorkspaceFixture {
protected:
    // Only the document is made here. No entry exists until a test activates it, which the "no
    // portfolio is open" checks depend on.
    void SetUp() override {
        doc = docs() / "Family.mwdb";
        make_db(doc, {"original"});
    }
    bool imported_with(const std::string& reason) { return log.has("reason='" + reason + "'"); }
    fs::path doc;
};

TEST_F(ImportTest, ReasonsFollowTheState) {
    // First open: a new entry, imported, stamped and clean.
    auto entry = activate(doc);
    EXPECT_TRUE(imported_with("first open"));
    EXPECT_EQ((read_notes(copy_of(entry.id))), std::vector<std::string>{"original"});
    // The stamp describes the document, not the working copy, so it is compared with a fresh hash
    // of the document.
    EXPECT_EQ(entry.synced->sha256, *file_io::sha256_file(doc));
    EXPECT_FALSE(entry.dirty);

    // Unchanged document: nothing is imported.
    add_note(copy_of(entry.id), "kept");
    // "kept" exists only in the working copy, so an import here would wipe it out; its survival
    // shows that none ran.
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));
    EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "kept");

    // Changed outside, no unsaved changes: imported again silently.
    add_note(doc, "theirs");
    // mark_dirty was never called, so the entry still counts as clean and "kept" may be
    // overwritten without asking.
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));
    EXPECT_TRUE(imported_with("changed outside Morrowdesk"));
    EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "theirs");

    // A working copy without a stamp: imported as never imported.
    const fs::path other = docs() / "Other.mwdb";
    make_db(other, {"doc"});
    // Creates the entry without importing, which leaves room to plant a working copy that has no
    // stamp. The import must replace "stray", not merge with it.
    auto fresh = ws::find_or_create(app, other);
    make_db(copy_of(fresh->id), {"stray"});
    ASSERT_TRUE(ws::prepare_for_activation(app, other));
    EXPECT_TRUE(imported_with("never imported"));
    EXPECT_EQ(read_notes(copy_of(fresh->id)), std::vector<std::string>{"doc"});
    EXPECT_FALSE(fs::exists(root() / "staging" / (fresh->id + "-import.db")));
}

TEST_F(ImportTest, NonRegularFilesAreRefusedWithoutWaiting) {
    const fs::path fifo = docs() / "x.mwdb";
    // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to
    // be found out without such an open. The folder covers a non-regular file that does not block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = docs() / "folder.mwdb";
    fs::create_directories(folder);
    for (const auto& path : {fifo, folder}) {
        auto running =
            std::async(std::launch::async, [&] { return ws::prepare_for_activation(app, path); });
        if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so the test ends.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // The future's destructor waits for its thread, so returning through FAIL with the
            // reader still stuck would hang the test. Opening and closing the write end lets that
            // reader go on to end of file.
            if (fd >= 0) ::close(fd);
            FAIL() << path << ": the activation waited on the file";
        }
        auto r = running.get();
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "'" + path.string() + "' is not a regular file");
    }
    EXPECT_FALSE(file_io::sha256_file(fifo)) << "hashing refuses it too, without blocking";
}

TEST_F(ImportTest, ChangedDocumentWithUnsavedChangesPausesAndAsks) {
    auto entry = activate(doc);
    add_note(copy_of(entry.id), "mine");
    ws::mark_dirty(app);
    add_note(doc, "theirs");
    // Activation still succeeds on a conflict: the pause and the event carry the question, not an
    // error.
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));
    EXPECT_TRUE(ws::is_paused(entry.id));
    EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "mine");
    auto changed = events.named("portfolio:document-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload.dump(), "{\"path\":\"" + doc.string() + "\"}");
    // Until answered, Save fails and the timer writes nothing.
    EXPECT_FALSE(ws::export_active(app, ExportMode::Strict));
    // The same conflict is an error for Strict but a normal outcome for Automatic.
    EXPECT_EQ(*ws::export_active(app, ExportMode::Automatic), ws::ExportOutcome::ChangedOutside);
}

TEST_F(ImportTest, LoadChangedFileReplacesTheWorkingCopy) {
    auto entry = activate(doc);
    add_note(copy_of(entry.id), "mine");
    ws::mark_dirty(app);
    add_note(doc, "theirs");
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));

    ASSERT_TRUE(ws::resolve_document_conflict_command(app, false));
    EXPECT_EQ(read_notes(copy_of(entry.id)), (std::vector<std::string>{"original", "theirs"}));
    EXPECT_FALSE(ws::is_paused(entry.id));
    // Read from the registry on disk, so a flag cleared only in memory would not pass.
    EXPECT_FALSE(registry_on_disk().workspaces.at(0).dirty);
    EXPECT_EQ(events.named("portfolio:dirty-changed").back().payload.dump(), R"({"dirty":false})");
    EXPECT_EQ(events.named("menu:portfolio-changed").size(), 1u);
    EXPECT_TRUE(imported_with("user chose the changed file"));
}

TEST_F(ImportTest, KeepMyVersionWritesOverTheChangedDocument) {
    auto entry = activate(doc);
    add_note(copy_of(entry.id), "mine");
    ws::mark_dirty(app);
    add_note(doc, "theirs");
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));

    // With true the document is overwritten as a whole: "theirs" is lost, just as "mine" is lost
    // when the answer is false.
    ASSERT_TRUE(ws::resolve_document_conflict_command(app, true));
    EXPECT_EQ(read_notes(doc), (std::vector<std::string>{"original", "mine"}));
    EXPECT_FALSE(ws::is_paused(entry.id));
    EXPECT_TRUE(events.named("menu:portfolio-changed").empty());
    EXPECT_TRUE(log.has("choice='keep my version'"));
}

TEST_F(ImportTest, ConflictAnswersThatCannotBeCarriedOutFail) {
    EXPECT_EQ(ws::resolve_document_conflict(app, true).error(), "no portfolio is open");
    app.last = doc.string();
    // A path in app.last is not enough: this document has no entry yet, so the answer is still
    // refused.
    EXPECT_EQ(ws::resolve_document_conflict(app, false).error(), "no portfolio is open");

    // Keeping a version that does not exist is not reported as done.
    auto entry = activate(doc);
    fs::remove(copy_of(entry.id));
    auto kept = ws::resolve_document_conflict(app, true);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "failed to keep my version: there is no working copy of '" +
                                doc.string() + "' to write");
}

TEST_F(ImportTest, EmptyDocumentKeepsThePreviousWorkingCopyAside) {
    auto entry = activate(doc);
    write_bytes(doc, "");
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));
    EXPECT_FALSE(fs::exists(copy_of(entry.id)));
    EXPECT_EQ(entry_for(doc).synced->size, 0u);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(copy_of(entry.id).parent_path()))
        kept.push_back(e.path());
    // The count covers the whole folder of the working copy, so the old copy must be the only file
    // left there.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("portfolio-before-empty-document-"));
    EXPECT_EQ(read_notes(kept[0]), std::vector<std::string>{"original"});

    // With no working copy and a stamp of size 0, activation only tests the document.
    ASSERT_TRUE(ws::prepare_for_activation(app, doc));
    EXPECT_FALSE(fs::exists(copy_of(entry.id)));
}

TEST_F(ImportTest, DiscardKeepsTheIdAndTheNextActivationImportsAsFirstOpen) {
    auto entry = activate(doc);
    ASSERT_TRUE(ws::discard_working_copy(app, doc));
    EXPECT_FALSE(fs::exists(copy_of(entry.id)));
    auto after = entry_for(doc);
    EXPECT_EQ(after.id, entry.id);
    // The stamp goes together with the copy, while the id stays, so the same working copy path is
    // used again.
    EXPECT_FALSE(after.synced);
    // Asking for the path is enough to import: the file was gone, and no separate activation is
    // made here.
    auto copy = ws::working_copy_for_document(app, doc);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, copy_of(entry.id));
    EXPECT_EQ(read_notes(*copy), std::vector<std::string>{"original"});
}

TEST_F(ImportTest, ImportWhileAConnectionIsOpenIsRefused) {
    auto entry = activate(doc);
    add_note(doc, "theirs");
    // The claim lives until the test ends, so it is still held when the activation tries to
    // replace the file.
    auto claim = db_store::PortfolioAccess::acquire(copy_of(entry.id), false);
    ASSERT_TRUE(claim);
    auto r = ws::prepare_for_activation(app, doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Portfolio database is busy; retry after the current operation finishes");
    EXPECT_EQ((read_notes(copy_of(entry.id))), std::vector<std::string>{"original"});
}

TEST_F(ImportTest, DamagedDocumentNeverReachesTheWorkingCopy) {
    auto entry = activate(doc);
    // These bytes lack the SQLite header. The entry is clean, so an import is attempted and must
    // fail before it touches the working copy.
    write_bytes(doc, std::string(8192, 'x'));
    auto r = ws::prepare_for_activation(app, doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_notes(copy_of(entry.id)), std::vector<std::string>{"original"});
}

// Another process holds the document with SQLite's exclusive lock: the import waits through the
// blocked-file retry (events, then the busy text) instead of spinning in the copy.
TEST_F(ImportTest, DocumentHeldByAnotherProcessDoesNotHangTheImport) {
    ws::set_backup_busy_timeout_for_testing(20);
    // The event log is shared by the whole process, so events from earlier tests would spoil the
    // count below.
    EventLog::instance().clear();
    SqliteLockHolder holder(doc);
    ASSERT_TRUE(holder.locked());
    app.last = doc.string();
    auto r = ws::prepare_for_activation(app, doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("PORTFOLIO_FILE_BUSY: the file '" + doc.string()))
        << r.error();
    // The waits double up to 1600, then stop at 3000 instead of 3200. Each of the five has one
    // blocked event.
    EXPECT_EQ(pauses, (std::vector<std::uint64_t>{200, 400, 800, 1600, 3000}));
    std::size_t blocked = 0;
    for (const auto& e : EventLog::instance().events())
        blocked += std::holds_alternative<db_store::FileAccessBlocked>(e) ? 1 : 0;
    EXPECT_EQ(blocked, 5u);
}

TEST_F(ImportTest, DocumentLockedByAnotherProgramIsWaitedForAtTheStamp) {
    ForeignLockHolder holder(doc);
    ASSERT_TRUE(holder.locked());
    app.last = doc.string();
    auto r = ws::prepare_for_activation(app, doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("PORTFOLIO_FILE_BUSY: the file '")) << r.error();
    // The same number of waits as for the SQLite lock above, here with the default busy timeout
    // not shortened by this test.
    EXPECT_EQ(pauses.size(), 5u);
}

}  // namespace
}  // namespace morrowdesk::test
