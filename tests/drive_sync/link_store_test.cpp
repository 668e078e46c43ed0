// The link store file against a real temporary configuration folder: its format, the rules of a
// link, moving links by pair and path, the change marks, the lock and the atomic rewrite.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {
namespace {

namespace ls = drive_sync::link_store;
namespace fs = std::filesystem;
using ls::DriveLocalChangeState;
using ls::DrivePortfolioLink;

// Has the form validation asks for: 64 characters, lowercase hexadecimal.
const std::string SHA(64, 'a');

// Builds a link that passes validation. Subject and portfolio form the pair that identifies it,
// and the path is the other thing links are matched by; the remaining fields are fixed because few
// tests depend on them.
DrivePortfolioLink link(std::string sub, std::string portfolio, std::string path) {
    return DrivePortfolioLink{.account_sub = std::move(sub),
                              .portfolio_id = std::move(portfolio),
                              .manifest_file_id = "m1",
                              .snapshot_folder_id = std::nullopt,
                              .display_name = "Family",
                              .local_working_copy_path = std::move(path),
                              .base_revision = 1,
                              .baseline_snapshot_id = "s1",
                              .baseline_sha256 = SHA,
                              .baseline_size = 10,
                              .manifest_version = "7",
                              .local_change_state = DriveLocalChangeState::Clean,
                              .last_successful_sync_at = std::nullopt};
}

// Gives each test an empty configuration folder and replaces the baseline test, which decides
// whether a local file still equals its last synced state, so the paths in the links need not
// exist.
class LinkStoreTest : public ::testing::Test {
protected:
    // dir_ is declared before config_ and so exists when its path is read here.
    LinkStoreTest() : config_("XDG_CONFIG_HOME", (dir_.path() / "config").string()) {
        ls::set_baseline_test_for_testing(
            [this](const fs::path& p, std::uint64_t,
                   std::string_view) -> std::expected<bool, std::string> {
                // Records each path asked about, so a test can also prove that no question was
                // asked.
                baseline_calls_.push_back(p.string());
                return baseline_answer_;
            });
    }
    // The installed function holds `this`, so it must go before the fixture does.
    ~LinkStoreTest() override { ls::set_baseline_test_for_testing({}); }
    fs::path store() const {
        return dir_.path() / "config" / "app.morrowdesk.desktop" / "drive-links-v1.json";
    }
    // Reads the file without running the baseline test, so looking at the links neither changes
    // their state nor adds to baseline_calls_. If reading fails, value() throws and the test
    // fails.
    std::vector<DrivePortfolioLink> links() {
        return ls::read_drive_link_store(store()).value().links;
    }

    TempDir dir_;
    EnvGuard config_;
    std::vector<std::string> baseline_calls_;
    std::expected<bool, std::string> baseline_answer_ = true;
};

TEST_F(LinkStoreTest, NoFileListsNothingAndFirstSaveWritesTheFixedForm) {
    // A missing file is an empty list, not an error, and reading creates neither the file nor its
    // folder.
    EXPECT_TRUE(ls::load_drive_links().value().empty());
    EXPECT_FALSE(fs::exists(store().parent_path()));

    ASSERT_TRUE(ls::save_drive_link(link("sub-1", "p1", "/data/a.mwdb")));
    // Compared byte for byte: key order, two-space indent, null for absent values and no newline
    // at the end.
    EXPECT_EQ(
        read_file(store()),
        "{\n  \"schemaVersion\": 1,\n  \"links\": [\n    {\n      \"accountSub\": \"sub-1\",\n"
        "      \"portfolioId\": \"p1\",\n      \"manifestFileId\": \"m1\",\n"
        "      \"snapshotFolderId\": null,\n      \"displayName\": \"Family\",\n"
        "      \"localWorkingCopyPath\": \"/data/a.mwdb\",\n      \"baseRevision\": 1,\n"
        "      \"baselineSnapshotId\": \"s1\",\n      \"baselineSha256\": \"" +
            SHA +
            "\",\n"
            "      \"baselineSize\": 10,\n      \"manifestVersion\": \"7\",\n"
            "      \"localChangeState\": \"clean\",\n      \"lastSuccessfulSyncAt\": null\n"
            "    }\n  ]\n}");
    // Nothing but the store is left in the folder (no temporary file).
    EXPECT_EQ(
        std::distance(fs::directory_iterator(store().parent_path()), fs::directory_iterator()), 1);
    // The text form of the links is a compact array without the schema wrapper, unlike the
    // indented file.
    EXPECT_TRUE(
        ls::links_json_text(links()).starts_with("[{\"accountSub\":\"sub-1\",\"portfolioId\":"));
}

TEST_F(LinkStoreTest, ValidationGivesTheFirstBrokenRule) {
    struct Case {
        std::function<void(DrivePortfolioLink&)> change;
        std::string error;  // empty: valid
    };
    // Each change is made to an otherwise valid link. Limits are tested from both sides: 255 and
    // 256 bytes for the subject, 4096 and 4097 for the portfolio ID. Text made only of blanks
    // counts as empty, and an absent folder ID is fine while a blank one is not.
    const std::vector<Case> cases = {
        {[](auto& l) { l.account_sub = std::string(255, 'x'); }, ""},
        {[](auto& l) { l.account_sub = std::string(256, 'x'); },
         "Drive link account subject is invalid"},
        {[](auto& l) { l.account_sub = "s\xc3\xa9"; }, "Drive link account subject is invalid"},
        {[](auto& l) {
             // Two rules are broken at once; the answer names the subject because it is checked
             // before the portfolio ID.
             l.account_sub = "";
             l.portfolio_id = "";
         },
         "Drive link account subject is invalid"},
        {[](auto& l) { l.portfolio_id = std::string(4096, 'p'); }, ""},
        {[](auto& l) { l.portfolio_id = std::string(4097, 'p'); },
         "Drive link portfolioId is invalid"},
        {[](auto& l) { l.display_name = "   "; }, "Drive link displayName is invalid"},
        {[](auto& l) { l.manifest_version = "\xe3\x80\x80"; },
         "Drive link manifestVersion is invalid"},
        {[](auto& l) { l.base_revision = 0; },
         "Drive link baseline revision and size must be greater than zero"},
        {[](auto& l) { l.snapshot_folder_id = " "; }, "Drive link snapshot folder ID is invalid"},
        {[](auto& l) { l.snapshot_folder_id = "folder"; }, ""},
        {[](auto& l) { l.baseline_sha256 = std::string(63, 'a'); },
         "Drive link baseline SHA-256 is invalid"},
        {[](auto& l) { l.baseline_sha256[3] = 'A'; }, "Drive link baseline SHA-256 is invalid"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A fresh link for each case, so one change does not carry over into the next.
        auto l = link("sub", "p", "/a.mwdb");
        cases[i].change(l);
        auto r = ls::validate_drive_link(l);
        EXPECT_EQ(r ? std::string() : r.error(), cases[i].error) << "case " << i;
    }
    // An invalid link is refused before the (broken) file is even read.
    write_file(store(), "broken");
    auto bad = link("sub", "p", "/a.mwdb");
    bad.base_revision = 0;
    EXPECT_EQ(ls::save_drive_link(bad).error(),
              "Drive link baseline revision and size must be greater than zero");
    // The refused save leaves even a damaged file as it was; it is activation that sets such a
    // file aside.
    EXPECT_EQ(read_file(store()), "broken");
}

TEST_F(LinkStoreTest, ReadingFailuresAndLenientKeys) {
    struct Case {
        std::string text;
        std::string prefix;
    };
    // An empty file is damaged, unlike a missing one. A repeated key is refused, although a plain
    // nlohmann parse would accept it. The byte that is not valid UTF-8 is reported as a read
    // failure, not as bad metadata.
    const std::vector<Case> cases = {
        {"", "invalid Drive link metadata: "},
        {"{}", "invalid Drive link metadata: "},
        {"{\"schemaVersion\": 2, \"links\": []}", "unsupported Drive link metadata schema: 2"},
        {"{\"schemaVersion\": 1, \"links\": [], \"links\": []}",
         "invalid Drive link metadata: duplicate field `links`"},
        {"{\"schemaVersion\": 1, \"links\": [\xff]}", "failed to read Drive link metadata: "},
    };
    for (const auto& c : cases) {
        write_file(store(), c.text);
        auto r = ls::read_drive_link_store(store());
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        // Loading passes the reader's error on unchanged.
        EXPECT_EQ(ls::load_drive_links().error(), r.error());
    }
    // Two links of one pair fail every operation.
    auto one = nlohmann::ordered_json::parse(ls::links_json_text({link("s", "p", "/a")}))[0];
    auto two = one;
    // Different paths do not help: the pair alone makes the two entries duplicates.
    two["localWorkingCopyPath"] = "/b";
    write_file(store(), nlohmann::ordered_json{{"schemaVersion", 1}, {"links", {one, two}}}.dump());
    const std::string dup = "Drive link metadata contains duplicate account/portfolio identity";
    EXPECT_EQ(ls::load_drive_links().error(), dup);
    // Changing calls check the whole file first, so they fail even when the path they were given
    // is in it.
    EXPECT_EQ(ls::mark_drive_link_pending_upload("/a").error(), dup);
    EXPECT_EQ(ls::remove_drive_links_for_local_path("/a").error(), dup);

    // Unknown keys are read and dropped at the next write; a missing folder id reads as none.
    one["extra"] = true;
    one.erase("snapshotFolderId");
    write_file(store(),
               nlohmann::ordered_json{{"schemaVersion", 1}, {"links", {one}}, {"more", 1}}.dump());
    ASSERT_EQ(links().size(), 1u);
    EXPECT_EQ(links()[0].snapshot_folder_id, std::nullopt);
    // The save is for another pair, yet the whole file is written again from the parsed links,
    // which is where the unknown key is lost.
    ASSERT_TRUE(ls::save_drive_link(link("s", "p2", "/c")));
    EXPECT_EQ(read_file(store()).find("extra"), std::string::npos);
}

TEST_F(LinkStoreTest, SaveMovesLinksByPairAndPath) {
    ASSERT_TRUE(ls::save_drive_link(link("A", "p", "/docs/one.mwdb")));
    ASSERT_TRUE(ls::save_drive_link(link("B", "q", "/docs/two.mwdb")));
    ASSERT_TRUE(ls::save_drive_link(link("C", "r", "/docs/three.mwdb")));
    // Pair A moves to B's path: B's link goes, A keeps its place.
    ASSERT_TRUE(ls::save_drive_link(link("A", "p", "/docs//./two.mwdb")));
    // "/docs//./two.mwdb" and "/docs/two.mwdb" count as one path, so saving A there replaced its
    // own old entry and removed B's. Three links become two.
    auto l = links();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].account_sub, "A");
    // Paths are normalized for comparing only; the file keeps the spelling it was given.
    EXPECT_EQ(l[0].local_working_copy_path, "/docs//./two.mwdb");
    EXPECT_EQ(l[1].account_sub, "C");
    // Pairs differing only in letter case are different pairs.
    ASSERT_TRUE(ls::save_drive_link(link("c", "r", "/docs/four.mwdb")));
    // "C" and "c" with the same portfolio "r" both stay, next to A.
    EXPECT_EQ(links().size(), 3u);
}

TEST_F(LinkStoreTest, SameLocalPathFollowsTheFileSystemOnlyForExistingFiles) {
    // A real file reached through two names, so the file system can show them to be the same.
    write_file(dir_.path() / "real" / "a.mwdb", "x");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "alias");
    const auto d = dir_.path().string();
    // Repeated slashes, "." and a trailing slash are ignored without looking at the disk.
    EXPECT_TRUE(ls::same_local_path("/x//y/./a.mwdb", "/x/y/a.mwdb/"));
    EXPECT_FALSE(ls::same_local_path("/x/y/../y/a.mwdb", "/x/y/a.mwdb"));  // missing: lexical only
    EXPECT_FALSE(ls::same_local_path("/x/Y/a.mwdb", "/x/y/a.mwdb"));
    // Here the file exists, so the symbolic link is resolved; the next line does the same for
    // "..".
    EXPECT_TRUE(ls::same_local_path(d + "/alias/a.mwdb", d + "/real/a.mwdb"));
    EXPECT_TRUE(ls::same_local_path(d + "/real/../real/a.mwdb", d + "/real/a.mwdb"));

    // A's copy exists, reached through the alias, while B's path names no file.
    std::vector<DrivePortfolioLink> l = {link("A", "p", d + "/alias/a.mwdb"),
                                         link("B", "q", d + "/gone.mwdb")};
    EXPECT_TRUE(ls::existing_drive_link_has_local_copy(l, "A", "p"));
    EXPECT_FALSE(ls::existing_drive_link_has_local_copy(l, "a", "p"));
    // The link is found, but a link whose file is gone has no local copy.
    EXPECT_FALSE(ls::existing_drive_link_has_local_copy(l, "B", "q"));
}

TEST_F(LinkStoreTest, ActivationMarksTheActiveLinkAndTestsTheOthers) {
    ASSERT_TRUE(ls::save_drive_link(link("A", "p", "/docs/active.mwdb")));
    ASSERT_TRUE(ls::save_drive_link(link("B", "q", "/docs/same.mwdb")));
    ASSERT_TRUE(ls::save_drive_link(link("C", "r", "/docs/changed.mwdb")));
    baseline_answer_ = true;
    // Replaces the fixture's function with one that fails for a single path, while still recording
    // into the same list.
    ls::set_baseline_test_for_testing([this](const fs::path& p, std::uint64_t,
                                             std::string_view) -> std::expected<bool, std::string> {
        baseline_calls_.push_back(p.string());
        if (p == "/docs/changed.mwdb") return std::unexpected("failed to read");
        return true;
    });
    ASSERT_TRUE(ls::prepare_drive_link_for_activation("/docs/./active.mwdb"));
    auto l = links();
    // The active file is marked without a baseline test: its path is not in the list of calls
    // below. The "/./" in the argument does not hinder the match.
    EXPECT_EQ(l[0].local_change_state, DriveLocalChangeState::PendingUpload);
    EXPECT_EQ(l[1].local_change_state, DriveLocalChangeState::Clean);
    // A file that cannot be tested counts as changed, so a read error never leaves the link marked
    // clean.
    EXPECT_EQ(l[2].local_change_state, DriveLocalChangeState::PendingUpload);
    // The exact list also shows that the three saves above asked for no baseline test.
    EXPECT_EQ(baseline_calls_, (std::vector<std::string>{"/docs/same.mwdb", "/docs/changed.mwdb"}));
    // Links already waiting cost no baseline test.
    baseline_calls_.clear();
    // Loading tests the clean links as well. After the activation only B is still clean, so one
    // call is left.
    ASSERT_TRUE(ls::load_drive_links());
    EXPECT_EQ(baseline_calls_, std::vector<std::string>{"/docs/same.mwdb"});
}

TEST_F(LinkStoreTest, MarkingWritesOnlyWhenALinkChanges) {
    LogCapture log;
    ASSERT_TRUE(ls::save_drive_link(link("A", "p", "/docs/a.mwdb")));
    // The time is kept as well as the bytes, since a rewrite with the same content would show only
    // there.
    const auto before = fs::last_write_time(store());
    const auto bytes = read_file(store());
    ASSERT_TRUE(ls::mark_drive_link_pending_upload("/docs/other.mwdb"));
    ASSERT_TRUE(ls::remove_drive_links_for_local_path("/docs/other.mwdb"));
    EXPECT_EQ(read_file(store()), bytes);
    EXPECT_EQ(fs::last_write_time(store()), before);
    // A path without a link is a success that writes nothing and logs nothing.
    EXPECT_FALSE(log.has("marking"));

    // The match ignores the doubled slash, while the log below repeats the path as the caller
    // spelled it.
    ASSERT_TRUE(ls::mark_drive_link_pending_upload("/docs//a.mwdb"));
    EXPECT_EQ(links()[0].local_change_state, DriveLocalChangeState::PendingUpload);
    EXPECT_TRUE(
        log.has("drive_sync: portfolio changed since the last sync, marking '/docs//a.mwdb' as "
                "pending upload"));

    ASSERT_TRUE(ls::remove_drive_links_for_local_path("/docs/a.mwdb"));
    EXPECT_TRUE(links().empty());
}

TEST_F(LinkStoreTest, DamagedStoreIsSetAsideAndActivationGoesOn) {
    LogCapture log;
    // Cut off in the middle of the array, so it cannot be parsed.
    write_file(store(), "{\"schemaVersion\": 1, \"links\": [");
    ASSERT_TRUE(ls::prepare_drive_link_for_activation("/docs/a.mwdb"));
    EXPECT_FALSE(fs::exists(store()));
    // The renamed file must be the only entry: activation neither deletes the damaged text nor
    // writes a new store in its place.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(store().parent_path())) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    // Only the start of the name is compared, because the part after "damaged-" is not fixed here.
    EXPECT_TRUE(aside[0].filename().string().starts_with("drive-links-v1.json.damaged-"));
    EXPECT_EQ(read_file(aside[0]), "{\"schemaVersion\": 1, \"links\": [");
    EXPECT_TRUE(log.has("Drive link metadata is damaged (invalid Drive link metadata: "));
    // With the damaged file out of the way, loading is back to the case of no file.
    EXPECT_TRUE(ls::load_drive_links().value().empty());
}

TEST_F(LinkStoreTest, AnAbnormalEndPoisonsTheLock) {
    // A clean link must be stored, or the load below would have nothing to test and the function
    // would not throw.
    ASSERT_TRUE(ls::save_drive_link(link("A", "p", "/docs/a.mwdb")));
    ls::set_baseline_test_for_testing(
        [](const fs::path&, std::uint64_t, std::string_view) -> std::expected<bool, std::string> {
            throw std::runtime_error("disk vanished");
        });
    // The exception does not reach the caller: it becomes an error, and the lock is left poisoned.
    // This call has to come first, since the ones after it depend on that state.
    EXPECT_FALSE(ls::load_drive_links());
    for (auto r :
         {ls::save_drive_link(link("B", "q", "/b")), ls::mark_drive_link_pending_upload("/b"),
          ls::remove_drive_links_for_local_path("/b"), ls::prepare_drive_link_for_activation("/b")})
        EXPECT_EQ(r.error(), "Drive link metadata lock poisoned");
    EXPECT_EQ(ls::load_drive_links().error(), "Drive link metadata lock poisoned");
    // The poison outlives this fixture, so without this call later tests in the same process would
    // fail with the same error.
    ls::clear_lock_poison_for_testing();
}

// ---- the atomic write ----------------------------------------------------------------------

TEST(DriveMetadataWrite, TemporaryNamesCreateNewAndFailuresKeepTheTarget) {
    TempDir dir;
    // Neither "a" nor "b" exists yet; the write has to create both.
    const auto target = dir.path() / "a" / "b" / "journal.json";
    const auto pid = std::to_string(::getpid());
    // The process ID keeps two processes apart and the number two writes of one process. A target
    // without an extension gets ".json" first, so "device" gives "device.json.<pid>.7.tmp".
    EXPECT_EQ(ls::staged_metadata_path(target, 7).filename(), "journal.json." + pid + ".7.tmp");
    EXPECT_EQ(ls::staged_metadata_path(dir.path() / "device", 7).filename(),
              "device.json." + pid + ".7.tmp");

    ASSERT_TRUE(ls::write_drive_metadata_text(target, "{\n  \"schemaVersion\": 1\n}"));
    EXPECT_EQ(read_file(target), "{\n  \"schemaVersion\": 1\n}");

    // A leftover with the next temporary name: refused, neither file touched.
    const auto next = ls::DRIVE_LINK_STORE_WRITE_ID.load();
    write_file(ls::staged_metadata_path(target, next), "leftover");
    auto r = ls::write_drive_metadata_text(target, "new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to create staged Drive metadata: ")) << r.error();
    EXPECT_EQ(read_file(ls::staged_metadata_path(target, next)), "leftover");
    EXPECT_EQ(read_file(target), "{\n  \"schemaVersion\": 1\n}");
    // The failed write used up its number, so a retry takes a new name and does not meet the same
    // leftover again.
    EXPECT_EQ(ls::DRIVE_LINK_STORE_WRITE_ID.load(), next + 1);

    // The rename fails over a folder: the temporary file is removed.
    const auto folder_target = dir.path() / "a" / "taken.json";
    // A file cannot be renamed over a directory, so the write gets as far as its last step and
    // fails there.
    fs::create_directories(folder_target / "inside");
    r = ls::write_drive_metadata_text(folder_target, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to replace Drive link metadata: ")) << r.error();
    // Looks at "a" itself, where the temporary file of this target would be. The leftover from
    // above lies in "a/b" and is not visited.
    for (const auto& e : fs::directory_iterator(dir.path() / "a"))
        EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();

    // A folder that cannot be created (a file in the way).
    r = ls::write_drive_metadata_text(target / "under-a-file.json", "x");
    // The parent of this target is the journal file written earlier, so no directory can be made
    // there.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to create Drive metadata directory: ")) << r.error();
}

}  // namespace
}  // namespace morrowdesk::test
