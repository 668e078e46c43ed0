// Managed collections against the fake Drive: the verified manifest reading, the open of a
// revision (heads, account check, link, events) and the replace's pruning under the guard.

#include <gtest/gtest.h>

#include "drive_sync/drive_collection.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::test {
namespace {

namespace ds = drive_sync;
namespace fs = std::filesystem;

class ManagedCollectionTest : public DriveAccountTest {
protected:
    // Reads with no expected portfolio, so manifests of whatever portfolio are accepted; the last
    // check of the next test passes an ID instead to bind the read to one.
    std::expected<std::vector<ds::DriveManifestRecord>, std::string> records(const Collection& c) {
        return ds::load_drive_manifest_records(ds::drive_http_client(), "tok", c.folder,
                                               std::nullopt);
    }
};

TEST_F(ManagedCollectionTest, ReadsEveryManifestVerifiedAndInListingOrder) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    const auto r2 = publish(c, 2, {r1.manifest_id});
    // This file sits in the same folder but has no manifest name. It must neither appear in the
    // result nor cost a request of its own, which the count of 7 below (1 + 2 * 3) confirms.
    drive_.add({.name = "notes.txt", .parents = {c.folder}, .content = "x"});
    auto read = records(c);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at(0).manifest_file.id, r1.manifest_id);
    EXPECT_EQ(read->at(1).manifest.revision, 2u);
    EXPECT_EQ(read->at(1).manifest_file.version, "1");
    // Three requests per manifest plus the listing.
    EXPECT_EQ(drive_.requests().size(), 7u);
    // The second manifest names the first as its parent, so only the second is left as a head.
    EXPECT_EQ(ds::drive_manifest_heads(*read).value().front().manifest_file_id, r2.manifest_id);

    // Binding the read to another portfolio makes the whole read fail; the manifests that do not
    // belong are not quietly skipped.
    auto bound = ds::load_drive_manifest_records(ds::drive_http_client(), "tok", c.folder,
                                                 std::string("pf-2"));
    EXPECT_EQ(bound.error(), "Google Drive manifest identity does not match its file");
}

TEST_F(ManagedCollectionTest, ReadingFailures) {
    struct Case {
        std::function<void(const Collection&, const Published&)> change;
        std::string error;  // empty: reads, without the manifest
    };
    // Each change either damages the stored manifest before the read or installs a hook that
    // alters it between two requests of the read. An error fails the whole read, except in the
    // last case, where the manifest is simply left out.
    const std::vector<Case> cases = {
        {[&](const auto&, const auto& p) {
             drive_.update(p.manifest_id,
                           [](auto& f) { f.size_override = std::to_string(f.content.size() - 1); });
         },
         "Google Drive manifest length does not match its metadata"},
        {[&](const auto&, const auto& p) {
             // The size is one byte too small, as in the case before, but the body is sent
             // close-delimited. No declared length gives the mismatch away beforehand, so the
             // overrun is noticed while the body is being read.
             drive_.update(p.manifest_id, [](auto& f) {
                 f.size_override = std::to_string(f.content.size() - 1);
                 f.media_close_delimited = true;
             });
         },
         "Google Drive manifest exceeded its declared size"},
        {[&](const auto&, const auto& p) {
             // The override has the length and alphabet of a real checksum, so the failure comes
             // from comparing it with the downloaded content and not from its format.
             drive_.update(p.manifest_id,
                           [](auto& f) { f.sha256_override = std::string(64, '0'); });
         },
         "Google Drive manifest checksum verification failed"},
        {[&](const auto&, const auto& p) {
             // The new content is consistent in itself, since revision 2 follows parent 1. The
             // file around it is still the one published for revision 1, and that disagreement is
             // what must be caught.
             drive_.update(p.manifest_id, [](auto& f) {
                 auto m = nlohmann::json::parse(f.content);
                 m["revision"] = 2;
                 m["parentRevision"] = 1;
                 f.content = m.dump();
             });
         },
         "Google Drive manifest identity does not match its file"},
        {[&](const auto&, const auto& p) {
             // The text has the shape of JSON apart from one stray byte, so the error shows that
             // the encoding is checked with a message of its own.
             drive_.update(p.manifest_id, [](auto& f) { f.content = "{\"a\":\"\xff\"}"; });
         },
         "Google Drive manifest is not valid UTF-8: invalid UTF-8 sequence"},
        {[&](const auto&, const auto& p) {
             // The file leaves the folder while its content is being fetched. The metadata read
             // before and after the download then differ, which fails the read.
             drive_.set_before_request([this, id = p.manifest_id](const FakeRequest& r) {
                 if (r.target.find(id + "?alt=media") != std::string::npos)
                     drive_.update(id, [](auto& f) { f.parents = {"elsewhere"}; });
             });
         },
         "Google Drive manifest changed during revision discovery"},
        {[&](const auto&, const auto& p) {
             // Here the move happens before the first metadata request is answered. The listing
             // still named the file, but it is already elsewhere when looked at, so it is dropped
             // without an error.
             drive_.set_before_request([this, id = p.manifest_id](const FakeRequest& r) {
                 if (r.target.find(id + "?fields") != std::string::npos)
                     drive_.update(id, [](auto& f) { f.parents = {"elsewhere"}; });
             });
         },
         ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        drive_.set_before_request({});
        // A fresh collection for each case keeps the manifests damaged by earlier cases out of the
        // listing.
        const auto c = collection("C" + std::to_string(i));
        const auto p = publish(c, 1, {});
        cases[i].change(c, p);
        auto read = records(c);
        // The hook is removed before the checks, because a failed ASSERT would leave the test at
        // once.
        drive_.set_before_request({});
        if (cases[i].error.empty()) {
            ASSERT_TRUE(read) << i << ": " << read.error();
            EXPECT_TRUE(read->empty()) << i;
        } else {
            // The word "read" stands in for an unexpected success, so the comparison fails with a
            // clear message and error() is not called on a value.
            EXPECT_EQ(read ? std::string("read") : read.error(), cases[i].error) << "case " << i;
        }
    }
}

// Runs the whole open against the fake Drive with just the local opening step replaced. That step
// notes each path in opened_ and, unless a test sets open_answer_, reports the same path back as
// opened.
class ManagedOpenTest : public ManagedCollectionTest {
protected:
    ManagedOpenTest() : handle_(portfolio_ops::make_documents_app_handle()) {
        services_.open_recent_portfolio =
            [this](
                const std::string& path) -> std::expected<std::optional<std::string>, std::string> {
            opened_.push_back(path);
            if (open_answer_) return *open_answer_;
            return std::optional(path);
        };
    }
    std::expected<ds::DriveManagedPortfolioDownload, std::string> open(
        const std::string& manifest_id, bool replace = false,
        std::optional<fs::path> destination = std::nullopt) {
        return ds::open_drive_managed_portfolio_at_destination(*handle_, services_, manifest_id,
                                                               "op-1", replace, destination);
    }
    // Lists the files left under drive-imports. If the folder does not exist, ec is set and the
    // list is empty, so the result is the same whether nothing was staged or everything was
    // removed. Empty folders left behind are not counted.
    std::vector<std::string> staged() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data_root() / "drive-imports", ec);
             !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) out.push_back(it->path().string());
        return out;
    }

    std::unique_ptr<workspace_store::DocumentsAppHandle> handle_;
    ds::ManagedOpenServices services_;
    std::vector<std::string> opened_;
    // The layers mean different things: no outer value keeps the default answer, an error in the
    // middle is a failed open, and an empty inner optional is an open that the user cancelled.
    std::optional<std::expected<std::optional<std::string>, std::string>> open_answer_;
};

TEST_F(ManagedOpenTest, AnOlderRevisionOpensTheSingleHeadAndLinksIt) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    const auto r2 = publish(c, 2, {r1.manifest_id});
    auto opened = open(r1.manifest_id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->manifest_file_id, r2.manifest_id);
    EXPECT_EQ(opened->manifest.revision, 2u);
    // Without a destination the staged file itself is opened.
    ASSERT_EQ(opened_.size(), 1u);
    // The staged file lies exactly two levels down, as drive-imports, then one folder, then the
    // file. The folder keeps the display name free for the file itself.
    EXPECT_EQ(fs::path(opened_[0]).parent_path().parent_path(), data_root() / "drive-imports");
    EXPECT_EQ(fs::path(opened_[0]).filename(), "Depot.mwdb");

    auto links = ds::link_store::load_drive_links().value();
    ASSERT_EQ(links.size(), 1u);
    // The link must follow the head that was really opened and not the older manifest that was
    // asked for. Otherwise later syncs would start from revision 1.
    EXPECT_EQ(links[0].manifest_file_id, r2.manifest_id);
    EXPECT_EQ(links[0].base_revision, 2u);
    EXPECT_EQ(links[0].display_name, "Depot.mwdb");
    EXPECT_EQ(links[0].local_working_copy_path, opened_[0]);
    EXPECT_EQ(links[0].baseline_snapshot_id, r2.snapshot_id);
    EXPECT_EQ(links[0].snapshot_folder_id, c.snapshots);
    EXPECT_EQ(links[0].local_change_state, ds::link_store::DriveLocalChangeState::Clean);

    auto lines = event_lines();
    // At least four lines are needed here, as lines.end() - 4 below would otherwise point before
    // the start of the vector.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(lines.front().starts_with("manifest 0/")) << lines.front();
    // Only the closing steps are compared in full. Verifying, activating and linking have no known
    // total and show null, while the final event gives the portfolio size as both done and total.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"verifying 0/null", "activating 0/null", "linking 0/null",
                                        "complete " + std::to_string(portfolio_bytes().size()) +
                                            "/" + std::to_string(portfolio_bytes().size())}));
    EXPECT_EQ(events().back()["message"], "Drive portfolio is ready");
    EXPECT_TRUE(ds::drive_managed_portfolio_download_json_text(*opened).starts_with(
        R"({"manifestFileId":")" + r2.manifest_id +
        R"(","manifestVersion":"1","manifest":{"schemaVersion":1,)"));
}

TEST_F(ManagedOpenTest, BranchesAndMissingManifests) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    const auto a = publish(c, 2, {r1.manifest_id});
    // This sibling has the same parent as the one above, so the collection now has two heads.
    // Asking for their common parent is ambiguous and fails, while asking for a head names the
    // branch and works.
    publish(c, 2, {r1.manifest_id});
    EXPECT_EQ(open(r1.manifest_id).error(),
              "Google Drive portfolio has multiple revision branches; select a branch revision");
    auto head = open(a.manifest_id);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->manifest_file_id, a.manifest_id);

    const auto orphan = drive_.add({.id = "orphan",
                                    .name = "database-current.json",
                                    .mime_type = "application/json",
                                    .content = r1.manifest.dump()});
    EXPECT_EQ(open(orphan).error(), "Google Drive manifest has no collection folder");
    // The manifest now has a folder, so the earlier check passes. Being trashed, it can still be
    // fetched by ID but is not among the manifests read from the collection.
    drive_.update(orphan, [&](auto& f) {
        f.parents = {c.folder};
        f.trashed = true;
    });
    EXPECT_EQ(open(orphan).error(),
              "Selected Google Drive manifest is missing from its collection");
}

TEST_F(ManagedOpenTest, FailuresBeforeTheActivationRemoveTheStagedFile) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    // A replace needs an existing link, and none has been saved. The refusal comes before the
    // opening step, so opened_ stays empty.
    EXPECT_EQ(open(r1.manifest_id, true).error(), "There is no linked local copy to replace");
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(opened_.empty());

    // Raises the session generation under its mutex while the snapshot is on its way, as a change
    // of account would. The open must compare the generation after the download with the one it
    // began with.
    drive_.set_before_request([&](const FakeRequest& r) {
        if (r.target.find(r1.snapshot_id + "?alt=media") != std::string::npos) {
            std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
            ++ds::DRIVE_SESSION_GENERATION;
        }
    });
    EXPECT_EQ(open(r1.manifest_id).error(),
              "Google Drive account changed during portfolio download");
    EXPECT_TRUE(staged().empty());

    // Changes the manifest's checksum during the snapshot download, so the metadata read
    // afterwards no longer matches what the open started from.
    drive_.set_before_request([&](const FakeRequest& r) {
        if (r.target.find(r1.snapshot_id + "?alt=media") != std::string::npos)
            drive_.update(r1.manifest_id,
                          [](auto& f) { f.sha256_override = std::string(64, 'c'); });
    });
    EXPECT_EQ(open(r1.manifest_id).error(),
              "Google Drive manifest advanced during snapshot download; retry the operation");
    EXPECT_TRUE(staged().empty());
    // Both the hook and the override must go, or the next open would stop at an earlier check and
    // never reach the cancelled answer.
    drive_.set_before_request({});
    drive_.update(r1.manifest_id, [](auto& f) { f.sha256_override.reset(); });

    open_answer_ = std::optional<std::string>();
    EXPECT_EQ(open(r1.manifest_id).error(), "Opening the managed Drive portfolio was cancelled");
    EXPECT_TRUE(staged().empty());

    ASSERT_TRUE(ds::delete_active_subject());
    // The operation ID is invalid too, because it contains a space. Getting the account error
    // shows that the account is checked first.
    EXPECT_EQ(ds::open_drive_managed_portfolio_at_destination(*handle_, services_, r1.manifest_id,
                                                              "bad op", false, std::nullopt)
                  .error(),
              "Connect a Google account before opening a Drive portfolio");
}

TEST_F(ManagedOpenTest, ADestinationCopyGetsItsNameFromTheFolderAndIsLinkedAsChangedWhenItDiffers) {
    const auto c = collection("Depot");
    // Without originalFilename the display name falls back to the folder, so the link says
    // Depot.mwdb although the local file is called Mine.mwdb.
    const auto r1 = publish(c, 1, {}, [](auto& m) { m.erase("originalFilename"); });
    TempDir out;
    auto opened = open(r1.manifest_id, false, out.path() / "Mine.mwdb");
    ASSERT_TRUE(opened) << opened.error();
    // The path is handed on in canonical form, which matters where the temporary directory is
    // reached through a symbolic link.
    EXPECT_EQ(opened_.at(0), fs::canonical(out.path() / "Mine.mwdb").string());
    EXPECT_TRUE(staged().empty());
    auto link = ds::link_store::load_drive_links().value().at(0);
    EXPECT_EQ(link.display_name, "Depot.mwdb");
    EXPECT_EQ(link.local_working_copy_path, opened_.at(0));
    // The backup copy is written page by page; only an identical file counts as clean.
    const bool identical = read_file(opened_.at(0)) == portfolio_bytes();
    EXPECT_EQ(link.local_change_state, identical
                                           ? ds::link_store::DriveLocalChangeState::Clean
                                           : ds::link_store::DriveLocalChangeState::PendingUpload);
}

TEST_F(ManagedOpenTest, ReplacingPrunesTheCollectionOrReportsABusyGuard) {
    const auto c = collection("Depot");
    const auto r1 = publish(c, 1, {});
    const auto r2 = publish(c, 2, {r1.manifest_id});
    // Ties the portfolio to revision 1, which gives the replace something to replace and makes
    // revision 1 the superseded one.
    ds::link_store::DrivePortfolioLink link{.account_sub = "sub-1",
                                            .portfolio_id = "pf-1",
                                            .manifest_file_id = r1.manifest_id,
                                            .display_name = "Depot.mwdb",
                                            .local_working_copy_path = "/tmp/old-copy.mwdb",
                                            .base_revision = 1,
                                            .baseline_snapshot_id = r1.snapshot_id,
                                            .baseline_sha256 = std::string(64, 'a'),
                                            .baseline_size = 1,
                                            .manifest_version = "1"};
    ASSERT_TRUE(ds::link_store::save_drive_link(link));

    // Holding this lock plays the part of another transfer. The open must report it and not wait,
    // since the lock is released only after the call returns.
    ASSERT_TRUE(ds::upload::INITIAL_SAVE_LOCK.try_acquire());
    auto busy = open(r2.manifest_id, true);
    ds::upload::INITIAL_SAVE_LOCK.release();
    EXPECT_EQ(busy.error(),
              "Cloud portfolio opened locally, but superseded cloud files could not be removed: "
              "Another Drive transfer is already running");
    // The guard matters only for the pruning, which comes after the local open. The portfolio was
    // therefore opened once, and the old manifest is still on the Drive.
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_TRUE(drive_.file(r1.manifest_id));

    auto replaced = open(r2.manifest_id, true);
    ASSERT_TRUE(replaced) << replaced.error();
    // Pruning removes the superseded manifest together with its snapshot and keeps the pair that
    // was just opened.
    EXPECT_FALSE(drive_.file(r1.manifest_id));
    EXPECT_FALSE(drive_.file(r1.snapshot_id));
    EXPECT_TRUE(drive_.file(r2.manifest_id));
    EXPECT_TRUE(drive_.file(r2.snapshot_id));
    auto links = ds::link_store::load_drive_links().value();
    // The existing link was moved on to revision 2; a second link for the same portfolio would
    // give a count of 2.
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].manifest_file_id, r2.manifest_id);
}

}  // namespace
}  // namespace morrowdesk::test
