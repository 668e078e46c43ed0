// Save and link and sync end to end: a real portfolio document, its working copy and the
// fake Drive.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "drive_sync/upload_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace fs = std::filesystem;
using Status = up::DriveSyncOutcome::Status;

// Publishes a real SQLite document to a fake Drive and checks the link store, the manifests and
// snapshots on Drive, and the local files after each step. The fixture signs in "sub-1", creates a
// document with one note and opens its working copy; a test then edits through change() and
// publishes with save() or sync(). open() has to come before change(), because it sets the path
// that change() writes to. The credential store, session, host name runner and write-back hooks
// are shared by the whole process, so the constructor installs them and the destructor resets
// them.
class PublishTest : public DriveUploadTest {
protected:
    PublishTest() : app(home.path() / "data") {
        drive_sync::set_credential_store(std::make_shared<FakeCredentialStore>());
        // A constructor cannot use ASSERT_*, which returns from the function, so a failure here is
        // recorded and the setup goes on.
        EXPECT_TRUE(drive_sync::store_active_subject("sub-1"));
        {
            // The block ends the lock before the rest of the setup, so the calls below run without
            // holding the session mutex.
            std::lock_guard lock(drive_sync::DRIVE_SESSION_MUTEX);
            drive_sync::DRIVE_SESSION = drive_sync::DriveSession{
                .subject = "sub-1",
                .access_token = "tok",
                .expires_at = drive_sync::drive_now() + std::chrono::hours(1)};
        }
        up::set_hostname_runner_for_testing([] { return std::optional<std::string>("desk"); });
        ws::reset_state_for_testing();
        portfolio_ops::set_writeback_hooks_for_testing({});
        doc = home.path() / "docs" / "Family.mwdb";
        make_db(doc, {"a"});
        // The ASSERT inside open() leaves only open(), so after a failure the constructor still
        // finishes, with working_copy empty.
        open(doc);
    }
    ~PublishTest() override {
        portfolio_ops::set_writeback_hooks_for_testing({});
        ws::reset_state_for_testing();
        up::set_hostname_runner_for_testing({});
        drive_sync::set_credential_store(nullptr);
        // Taken last, so the resets above run without the lock. It is released at the end of this
        // body, before the members are destroyed.
        std::lock_guard lock(drive_sync::DRIVE_SESSION_MUTEX);
        drive_sync::DRIVE_SESSION.reset();
    }

    // Makes the document the active one through app.last and remembers its working copy. A test
    // that opens a second document moves both, while doc keeps naming the first.
    void open(const fs::path& document) {
        app.last = document.string();
        auto wc = app.working_copy_for_document(document);
        ASSERT_TRUE(wc) << wc.error();
        working_copy = *wc;
    }
    // Writes the row with plain SQLite, past the application, and therefore has to mark the
    // workspace dirty by hand. The note is pasted into an SQL literal, so it must not contain a
    // single quote.
    void change(const std::string& note) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(working_copy.c_str(), &db), SQLITE_OK);
        const std::string sql = "INSERT INTO notes VALUES('" + note + "');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        ws::mark_dirty(app);
    }
    // The operation id is fixed as "op-1"; the resume test looks for it in the log.
    std::expected<up::DriveSyncOutcome, std::string> save(const std::string& name = "Family") {
        return up::save_and_link_to_google_drive(app, name, "op-1");
    }
    // No argument means no choice was made. A string is handed on as it is, so sync("") passes a
    // resolution that is present but empty, which AdmissionRules expects to be refused, unlike
    // sync().
    std::expected<up::DriveSyncOutcome, std::string> sync(
        std::optional<std::string> resolution = {}) {
        return up::sync_drive_portfolio(app, "op-2", resolution);
    }
    // Returns a copy, so a test can keep the link of an earlier revision and compare it after
    // further syncs have replaced the stored one.
    drive_sync::link_store::DrivePortfolioLink only_link() {
        auto links = drive_sync::link_store::load_drive_links();
        EXPECT_TRUE(links && links->size() == 1);
        return links->front();
    }
    // The journal folder is keyed by the account and the path of doc, not by the typed name. It
    // keeps pointing at the first document even after open() has switched to another.
    fs::path save_dir() {
        auto text = up::source_path_text(doc).value();
        return home.path() / "config" / "app.morrowdesk.desktop" / "drive-initial-saves" /
               up::save_journal_key("sub-1", text);
    }
    // Keeps order and repeats, so a phase that runs twice appears twice.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& e : progress()) out.push_back(e.phase);
        return out;
    }

    DocApp app;
    // doc is the file the user sees; working_copy is the one change() edits. An edit reaches doc
    // only when the working copy is written back.
    fs::path doc, working_copy;
};

// The typed name has spaces, another stem and an upper-case extension, yet the Drive folder and
// the files are named after the document, "Family".
TEST_F(PublishTest, FreshPublicationLinksRevisionOne) {
    // The edit exists only in the working copy at this point, so the save has to write it back
    // before the uploaded bytes can equal the document.
    change("b");
    auto saved = save(" Ignored Name.MWDB ");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->status, Status::Synced);
    const auto link = only_link();
    EXPECT_EQ(saved->link, link);
    EXPECT_EQ(link.base_revision, 1u);
    EXPECT_EQ(link.local_change_state, drive_sync::link_store::DriveLocalChangeState::Clean);
    EXPECT_EQ(link.display_name, "Family.mwdb");
    // In spite of its name, this field holds the canonical path of the document and not the path
    // of the fixture's working copy.
    EXPECT_EQ(link.local_working_copy_path, fs::canonical(doc).string());

    // Morrowdesk/Family/database-current.json and Morrowdesk/Family/snapshots/Family.mwdb.
    auto app_ids = up::find_app_drive_folder_ids(api().http(), "tok").value();
    ASSERT_EQ(app_ids.size(), 1u);
    // Walks upwards from the ids in the link: manifest to collection to application folder. The
    // snapshot sits one level deeper, in "snapshots".
    auto manifest = drive.file(link.manifest_file_id).value();
    EXPECT_EQ(manifest.name, "database-current.json");
    auto collection = drive.file(manifest.parents.at(0)).value();
    EXPECT_EQ(collection.name, "Family");
    EXPECT_EQ(collection.parents, std::vector<std::string>{app_ids[0]});
    auto snapshot = drive.file(link.baseline_snapshot_id).value();
    EXPECT_EQ(snapshot.name, "Family.mwdb");
    EXPECT_EQ(drive.file(snapshot.parents.at(0))->name, "snapshots");
    EXPECT_EQ(snapshot.content, read_file(doc));
    auto m = nlohmann::json::parse(manifest.content);
    EXPECT_EQ(m["revision"], 1);
    EXPECT_EQ(m["originalFilename"], "Family.mwdb");
    EXPECT_EQ(m["sourceOperatingSystem"], "Linux");
    EXPECT_EQ(m["sourceComputerName"], "desk");
    // The manifest and the link must carry the same digest, or they would describe different
    // contents for one revision.
    EXPECT_EQ(m["sha256"], link.baseline_sha256);

    // The staged snapshot and journal serve to resume a save, so nothing may remain once it has
    // completed.
    EXPECT_FALSE(fs::exists(save_dir()));
    // The whole sequence is compared: "verifying" comes once before "publishing" and once after
    // it.
    EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "folders", "verifying", "publishing",
                                                  "verifying", "complete"}));
    EXPECT_EQ(progress().back().message, "Portfolio saved and linked to Google Drive");
    EXPECT_TRUE(
        fs::exists(home.path() / "config" / "app.morrowdesk.desktop" / "drive-device-id.json"));

    // Linked now: the next upload is a sync, and nothing changed.
    auto again = save();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, Status::UpToDate);
    // The expected text is exactly 30 characters long and ends with the quote that opens the first
    // key of the link. This fixes the order of the keys and the spelling of the status, but not
    // the contents of the link.
    EXPECT_EQ(up::drive_sync_outcome_json_text(*again).substr(0, 30),
              R"({"status":"upToDate","link":{")");
}

// A save that failed once must finish with the ids, snapshot and name it began with, whatever is
// typed or edited in between.
TEST_F(PublishTest, RetryAfterAFailedSnapshotUploadResumesWithTheSameIds) {
    // The first POST to the upload endpoint starts the resumable upload. Failing it stops the save
    // after the journal and its ids are on disk but before the snapshot has reached Drive.
    drive.fail_next_request(
        [](const FakeRequest& r) { return r.method == "POST" && r.target.starts_with("/upload/"); },
        FakeResponse{.status = 503});
    auto failed = save();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Drive resumable upload initialization failed with HTTP 503 Service Unavailable");
    const auto journal =
        up::parse_initial_save_journal(read_file(save_dir() / "journal.json")).value();
    EXPECT_EQ(journal.display_name, "Family");

    change("typed meanwhile");  // a later change does not enter the pending publication
    // The pending journal wins over the newly typed name: the folder checked below is still called
    // "Family".
    auto resumed = save("Another Name");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE(log.has(R"(Google Drive initial save journal resumed operation_id="op-1")"));
    const auto link = only_link();
    EXPECT_EQ(link.portfolio_id, journal.portfolio_id);
    EXPECT_EQ(link.manifest_file_id, journal.manifest_file_id);
    EXPECT_EQ(link.baseline_snapshot_id, journal.snapshot_file_id);
    // The digest in the journal was taken before "typed meanwhile" was added, so equality here
    // shows that the staged snapshot was uploaded and not a new one.
    EXPECT_EQ(link.baseline_sha256, journal.snapshot_sha256);
    EXPECT_EQ(drive.file(journal.folder_id)->name, "Family");
    // The document holds a change the published snapshot lacks.
    EXPECT_EQ(link.local_change_state,
              drive_sync::link_store::DriveLocalChangeState::PendingUpload);
    // Counts the requests of both saves together. A resume that reserved ids again would raise the
    // number above 2.
    EXPECT_EQ(requests("/drive/v3/files/generateIds").size(),
              2u);  // the app folder and the four ids
}

// A staged snapshot that no longer fits its journal must stop the save without touching the
// journal, and must do so again on the next try.
TEST_F(PublishTest, HandModifiedStagedSnapshotIsRefusedEveryTime) {
    drive.fail_next_request(
        [](const FakeRequest& r) { return r.method == "POST" && r.target.starts_with("/upload/"); },
        FakeResponse{.status = 503});
    ASSERT_FALSE(save());
    const fs::path staged = save_dir() / "snapshot.mwdb";
    std::string bytes = read_file(staged);
    // Flips a single bit and leaves the file size alone, so a size check could not notice the
    // change.
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    write_file(staged, bytes);
    const std::string journal = read_file(save_dir() / "journal.json");
    // The second round matters: had the first refusal dropped the journal or staged a new
    // snapshot, the second save would go through.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(save().error(),
                  "The pending Drive snapshot changed; preserve the journal for recovery");
    EXPECT_EQ(read_file(save_dir() / "journal.json"), journal);
    EXPECT_TRUE(drive_sync::link_store::load_drive_links()->empty());
}

// After a normal sync the link moves to the new manifest, the new manifest names its parent, and
// the replaced revision disappears from Drive.
TEST_F(PublishTest, SyncPublishesTheNextRevisionAndPrunesTheOld) {
    ASSERT_TRUE(save());
    // Taken before the sync, because the link store holds only the new ids afterwards and the old
    // ones are needed to check the pruning.
    const auto first = only_link();
    change("b");
    auto synced = sync();
    ASSERT_TRUE(synced) << synced.error();
    ASSERT_EQ(synced->status, Status::Synced);
    const auto link = only_link();
    EXPECT_EQ(link.base_revision, 2u);
    EXPECT_EQ(link.local_change_state, drive_sync::link_store::DriveLocalChangeState::Clean);
    auto manifest = drive.file(link.manifest_file_id).value();
    // Later revisions carry the number padded to six digits and their own file id, so revision 2
    // gives "000002". The first revision is called "database-current.json" instead.
    EXPECT_EQ(manifest.name, "database-revision-000002-" + link.manifest_file_id + ".json");
    auto m = nlohmann::json::parse(manifest.content);
    EXPECT_EQ(m["parentRevision"], 1);
    EXPECT_EQ(m["parentManifestFileIds"], nlohmann::json::array({first.manifest_file_id}));
    // Reads the document and not the working copy: "b" can be there only because the sync wrote it
    // back.
    EXPECT_EQ(read_notes(doc), (std::vector<std::string>{"a", "b"}));
    // Revision 1 is gone from Drive, its manifest and its snapshot.
    EXPECT_FALSE(drive.file(first.manifest_file_id));
    EXPECT_FALSE(drive.file(first.baseline_snapshot_id));
    EXPECT_EQ(progress().back().message, "Portfolio synchronized to the cloud");
    // Nothing changed since: up to date, and the link store is left alone.
    const std::string store =
        read_file(home.path() / "config" / "app.morrowdesk.desktop" / "drive-links-v1.json");
    EXPECT_EQ(sync()->status, Status::UpToDate);
    EXPECT_EQ(read_file(home.path() / "config" / "app.morrowdesk.desktop" / "drive-links-v1.json"),
              store);
}

// A revision that appeared on Drive since the last sync blocks the upload until a resolution is
// passed in.
TEST_F(PublishTest, ConcurrentRevisionIsAConflictUntilTheUserOverwrites) {
    ASSERT_TRUE(save());
    const auto link = only_link();
    // Another installation published revision 2 on top of revision 1.
    auto current = drive.file(link.manifest_file_id).value();
    // The foreign manifest starts as a copy of revision 1, so it belongs to the same portfolio and
    // names the same snapshot. Only its revision, ids, parent and computer name are changed.
    auto other = nlohmann::ordered_json::parse(current.content);
    other["revision"] = 2;
    other["parentRevision"] = 1;
    other["manifestFileId"] = "other-2";
    other["parentManifestFileIds"] = {link.manifest_file_id};
    other["sourceComputerName"] = "laptop";
    // Sharing the parent folder of the first manifest puts it into the same collection, where the
    // sync can find it.
    drive.add({.id = "other-2",
               .name = "database-revision-000002-other-2.json",
               .mime_type = "application/json",
               .parents = current.parents,
               .content = other.dump(2)});

    change("local edit");
    auto outcome = sync();
    // A conflict is a normal result with its own status, not an error, so the call must return a
    // value.
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->status, Status::Conflict);
    EXPECT_EQ(outcome->local_revision, 1u);
    // Two manifests are in the collection, but revision 1 is named as a parent by "other-2", which
    // leaves a single head.
    ASSERT_EQ(outcome->heads.size(), 1u);
    EXPECT_EQ(outcome->heads[0].manifest_file_id, "other-2");
    // The link still names revision 1 (the edit only marked it as waiting for upload).
    EXPECT_EQ(only_link().manifest_file_id, link.manifest_file_id);
    EXPECT_EQ(only_link().base_revision, 1u);
    EXPECT_EQ(only_link().local_change_state,
              drive_sync::link_store::DriveLocalChangeState::PendingUpload);
    EXPECT_TRUE(up::drive_sync_outcome_json_text(*outcome).starts_with(
        R"({"status":"conflict","localRevision":1,"heads":[{"manifestFileId":"other-2","revision":2,)"));
    // Nothing was written back or uploaded for the conflict.
    EXPECT_TRUE(ws::is_dirty(app));

    // The choice publishes on top of the head on Drive, not on top of the local base: that head is
    // revision 2, so the result is revision 3 with "other-2" as its parent.
    auto overwritten = sync("overwriteCloud");
    ASSERT_TRUE(overwritten) << overwritten.error();
    ASSERT_EQ(overwritten->status, Status::Synced);
    EXPECT_EQ(only_link().base_revision, 3u);
    auto m = nlohmann::json::parse(drive.file(only_link().manifest_file_id)->content);
    EXPECT_EQ(m["parentManifestFileIds"], nlohmann::json::array({"other-2"}));
}

// With its manifest gone, the collection has no head to compare with, and the sync publishes one
// again from the local copy.
TEST_F(PublishTest, CollectionWithoutManifestsRecoversTheHead) {
    ASSERT_TRUE(save());
    const auto link = only_link();
    // Removes the manifest alone; the snapshot of revision 1 stays on Drive.
    drive.remove(link.manifest_file_id);
    auto outcome = sync();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, Status::RecoveredHead);
    // The number continues from the link: base revision 1 gives revision 2, although Drive no
    // longer lists any revision.
    EXPECT_EQ(only_link().base_revision, 2u);
    auto m = nlohmann::json::parse(drive.file(only_link().manifest_file_id)->content);
    EXPECT_EQ(m["parentRevision"], 1);
    // The parent revision is known from the link, but there is no manifest left to name. A missing
    // list and an empty list both pass.
    EXPECT_FALSE(m.contains("parentManifestFileIds") && !m["parentManifestFileIds"].empty());
}

// Each call here must be turned away with its own message and give the transfer permit back.
TEST_F(PublishTest, AdmissionRules) {
    // Another transfer holds the permit: refused at once, before anything is logged.
    ASSERT_TRUE(up::INITIAL_SAVE_LOCK.try_acquire());
    EXPECT_EQ(save().error(), "Another Drive save is already running");
    EXPECT_EQ(sync().error(), "Another Drive transfer is already running");
    // Without this release the calls below would meet the held permit and report a running
    // transfer instead of their own errors.
    up::INITIAL_SAVE_LOCK.release();
    EXPECT_FALSE(log.has("Google Drive sync started"));
    EXPECT_FALSE(log.has("Google Drive initial save started"));

    EXPECT_EQ(save("a/b").error(), std::string(up::SAVE_NAME_ERROR));
    // Both arguments are wrong, and the error about the name is returned, so the name is checked
    // before the operation id.
    EXPECT_EQ(up::save_and_link_to_google_drive(app, "a/b", "").error(),
              std::string(up::SAVE_NAME_ERROR));
    EXPECT_EQ(up::save_and_link_to_google_drive(app, "Family", "").error(),
              "Invalid Drive save operation identity");
    EXPECT_EQ(up::save_and_link_to_google_drive(app, "Family", std::string(129, 'x')).error(),
              "Invalid Drive save operation identity");
    // Nothing has been linked yet, so this is the answer to a sync whose arguments are acceptable.
    EXPECT_EQ(sync().error(), "Save this portfolio to the cloud before syncing it");
    // The resolution is compared with its case: "overwriteCloud" works in the other tests. Getting
    // this error and not the one above also shows that arguments are checked before the link is
    // looked up.
    EXPECT_EQ(sync("OverwriteCloud").error(), "Drive sync resolution is invalid");
    EXPECT_EQ(sync("").error(), "Drive sync resolution is invalid");
    EXPECT_EQ(up::sync_drive_portfolio(app, "a.b", std::nullopt).error(),
              "Drive transfer operation ID is invalid");
    // Every way out gave the permit back.
    ASSERT_TRUE(up::INITIAL_SAVE_LOCK.try_acquire());
    up::INITIAL_SAVE_LOCK.release();
}

// Road 3: the document meets a same-named managed portfolio on Drive (as after a reinstall,
// when the links are gone but Drive holds the portfolio).
TEST_F(PublishTest, SameNamedDrivePortfolioIsLinkedOrOffersTheChoice) {
    const fs::path store =
        home.path() / "config" / "app.morrowdesk.desktop" / "drive-links-v1.json";
    ASSERT_TRUE(save());
    const auto first = only_link();
    // Counted after the first save. As long as the number stays the same, nothing has been
    // uploaded since.
    const auto uploads = requests("/upload/").size();

    // Equal copies: linked at the Drive revision without an upload.
    fs::remove(store);
    // The typed name does not matter for the match; the document "Family.mwdb" still finds the
    // collection "Family".
    auto linked = save("Typed Differently");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->status, Status::UpToDate);
    auto link = only_link();
    EXPECT_EQ(link.portfolio_id, first.portfolio_id);
    EXPECT_EQ(link.manifest_file_id, first.manifest_file_id);
    EXPECT_EQ(link.local_change_state, drive_sync::link_store::DriveLocalChangeState::Clean);
    EXPECT_EQ(requests("/upload/").size(), uploads);
    EXPECT_EQ(sync()->status, Status::UpToDate);

    // Different copies: the choice is offered, and it stays offered until it is made. A
    // cancelled choice must not let the next sync publish over the Drive copy.
    fs::remove(store);
    change("only here");
    auto offered = save();
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_EQ(offered->status, Status::Conflict);
    EXPECT_EQ(offered->local_revision, 1u);
    ASSERT_EQ(offered->heads.size(), 1u);
    EXPECT_EQ(offered->heads[0].manifest_file_id, first.manifest_file_id);
    // The first round saves and the second syncs, because the user may come back either way. Both
    // must offer the choice again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = attempt == 0 ? save() : sync();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->status, Status::Conflict) << attempt;
    }
    EXPECT_EQ(requests("/upload/").size(), uploads);
    EXPECT_TRUE(drive.file(first.manifest_file_id));

    // "Upload This Copy": the local copy becomes revision 2 on top of the Drive copy.
    auto overwritten = sync("overwriteCloud");
    ASSERT_TRUE(overwritten) << overwritten.error();
    EXPECT_EQ(overwritten->status, Status::Synced);
    // The Drive copy is revision 1, so the upload becomes revision 2 and names it as parent.
    EXPECT_EQ(only_link().base_revision, 2u);
    auto m = nlohmann::json::parse(drive.file(only_link().manifest_file_id)->content);
    EXPECT_EQ(m["parentManifestFileIds"], nlohmann::json::array({first.manifest_file_id}));
    EXPECT_EQ(m["portfolioId"], first.portfolio_id);
    EXPECT_EQ(sync()->status, Status::UpToDate);

    // The Drive portfolio already belongs to another local copy that still exists.
    const fs::path other = home.path() / "docs" / "other" / "family.MWDB";
    make_db(other, {"x"});
    // Moves the active document but leaves the first one on disk, so its link still has an owner.
    open(other);
    EXPECT_EQ(
        save().error(),
        "This Google Drive portfolio is already linked to another local copy on this computer. "
        "Open that copy from Recents before syncing.");
}

// Two installations, each with its own data and configuration folders, share one Drive.
TEST_F(PublishTest, TwoMachinesShareOneDriveWithoutLosingARevision) {
    // What separates one installation from another here. Only B owns an app; A runs on the
    // fixture's app and leaves the pointer null.
    struct Machine {
        std::string name;
        fs::path config, data, doc;
        std::unique_ptr<DocApp> app;
    };
    Machine a{"desk-a", home.path() / "config", home.path() / "data", doc, nullptr};
    Machine b{"desk-b", home.path() / "b" / "config", home.path() / "b" / "data",
              home.path() / "b" / "docs" / "Family.mwdb",
              std::make_unique<DocApp>(home.path() / "b" / "data")};
    // Switches the whole process to one machine. The folders must be set before the subject is
    // stored, since that goes into the current configuration. The workspace state is reset, so a
    // document has to be opened again after each switch.
    auto use = [&](Machine& m) {
        setenv("XDG_CONFIG_HOME", m.config.c_str(), 1);
        setenv("XDG_DATA_HOME", m.data.c_str(), 1);
        // The name is copied into the runner, which stays installed until the fixture is
        // destroyed, after the Machine objects are gone.
        up::set_hostname_runner_for_testing([n = m.name] { return std::optional<std::string>(n); });
        ws::reset_state_for_testing();
        EXPECT_TRUE(drive_sync::store_active_subject("sub-1"));  // each machine's own settings
    };
    DocApp& app_b = *b.app;
    // The counterpart of open() for B. It returns a value and so cannot use ASSERT; a failure is
    // recorded and gives an empty path.
    auto open_b = [&](const fs::path& document) {
        app_b.last = document.string();
        auto wc = app_b.working_copy_for_document(document);
        EXPECT_TRUE(wc) << wc.error();
        return wc ? *wc : fs::path();
    };
    auto edit_b = [&](const fs::path& wc, const std::string& note) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(wc.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("INSERT INTO notes VALUES('" + note + "');").c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ws::mark_dirty(app_b);
    };
    auto manifest_of = [&](const drive_sync::link_store::DrivePortfolioLink& l) {
        return nlohmann::json::parse(drive.file(l.manifest_file_id).value().content);
    };

    // A publishes, edits and syncs: revision 2.
    ASSERT_TRUE(save());
    change("a1");
    ASSERT_EQ(sync()->status, Status::Synced);
    const auto a2 = only_link();
    EXPECT_EQ(a2.base_revision, 2u);

    // B opens the Drive portfolio, edits and syncs: revision 3 on top of A's revision 2.
    use(b);
    // Opening a portfolio from Drive hands the finished file to this callback, which makes it B's
    // active document and returns the same path.
    drive_sync::ManagedOpenServices services{
        .open_recent_portfolio =
            [&](const std::string& path) -> std::expected<std::optional<std::string>, std::string> {
            open_b(path);
            return std::optional(path);
        }};
    auto opened = drive_sync::open_drive_managed_portfolio_at_destination(
        app_b, services, a2.manifest_file_id, "op-b", false, b.doc);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(read_notes(b.doc), (std::vector<std::string>{"a", "a1"}));
    // The callback above discards the path of the working copy, so the document is opened once
    // more to get it for the edit.
    const fs::path wc_b = open_b(b.doc);
    edit_b(wc_b, "b1");
    auto b_synced = up::sync_drive_portfolio(app_b, "op-b", std::nullopt);
    ASSERT_TRUE(b_synced) << b_synced.error();
    ASSERT_EQ(b_synced->status, Status::Synced);
    const auto b3 = *b_synced->link;
    // B was opened from A's revision 2, so its first upload is revision 3 with A's manifest as
    // parent.
    EXPECT_EQ(b3.base_revision, 3u);
    EXPECT_EQ(manifest_of(b3)["parentManifestFileIds"],
              nlohmann::json::array({a2.manifest_file_id}));
    EXPECT_EQ(manifest_of(b3)["sourceComputerName"], "desk-b");

    // Back on A, which changed too: the conflict is surfaced, once, naming B's revision.
    use(a);
    open(doc);
    // A's link still says revision 2 while Drive has reached revision 3, so this edit makes both
    // sides differ from their common base.
    change("a2");
    int conflicts = 0;
    auto outcome = sync();
    ASSERT_TRUE(outcome) << outcome.error();
    if (outcome->status == Status::Conflict) {
        ++conflicts;
        EXPECT_EQ(outcome->local_revision, 2u);
        ASSERT_EQ(outcome->heads.size(), 1u);
        EXPECT_EQ(outcome->heads[0].manifest_file_id, b3.manifest_file_id);
        EXPECT_EQ(outcome->heads[0].source_computer_name, "desk-b");
        outcome = sync("overwriteCloud");
        ASSERT_TRUE(outcome) << outcome.error();
    }
    // Catches a sync that publishes without asking: it would skip the branch above, and its status
    // would still be Synced.
    EXPECT_EQ(conflicts, 1);
    ASSERT_EQ(outcome->status, Status::Synced);
    const auto a4 = only_link();
    // B's head is revision 3, so A's overwrite becomes revision 4 and keeps B's manifest as its
    // parent.
    EXPECT_EQ(a4.base_revision, 4u);
    EXPECT_EQ(manifest_of(a4)["parentRevision"], 3);
    EXPECT_EQ(manifest_of(a4)["parentManifestFileIds"],
              nlohmann::json::array({b3.manifest_file_id}));
    EXPECT_EQ(sync()->status, Status::UpToDate);
    // Neither side's data is lost: A's copy is the Drive head, B's edit stays in B's document.
    EXPECT_EQ(read_notes(doc), (std::vector<std::string>{"a", "a1", "a2"}));
    EXPECT_EQ(read_notes(b.doc), (std::vector<std::string>{"a", "a1", "b1"}));

    // B sees A's revision as a conflict and takes the Drive copy; its own document stays.
    use(b);
    open_b(b.doc);
    auto b_outcome = up::sync_drive_portfolio(app_b, "op-b", std::nullopt);
    ASSERT_TRUE(b_outcome) << b_outcome.error();
    ASSERT_EQ(b_outcome->status, Status::Conflict);
    ASSERT_EQ(b_outcome->heads.size(), 1u);
    EXPECT_EQ(b_outcome->heads[0].manifest_file_id, a4.manifest_file_id);
    // A new file name, so taking the Drive copy cannot overwrite the document that holds B's own
    // edit.
    const fs::path taken = home.path() / "b" / "docs" / "Family (Drive).mwdb";
    auto replaced = drive_sync::open_drive_managed_portfolio_at_destination(
        app_b, services, a4.manifest_file_id, "op-b", true, taken);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_notes(taken), (std::vector<std::string>{"a", "a1", "a2"}));
    EXPECT_EQ(read_notes(b.doc), (std::vector<std::string>{"a", "a1", "b1"}));
    // Makes the copy taken from Drive the active document. It equals the head, so the sync has
    // nothing to do.
    open_b(taken);
    EXPECT_EQ(up::sync_drive_portfolio(app_b, "op-b", std::nullopt)->status, Status::UpToDate);
}

}  // namespace
}  // namespace morrowdesk::test
