// Publication journals on disk: their exact form, the reading rules, the keys, the resume
// checks that refuse a journal without touching it, and the device file.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drive_sync/upload_support.hpp"

namespace morrowdesk::test {
namespace {

namespace fs = std::filesystem;

// EVP_Digest stores the digest length in n, so the span covers only the bytes written and not the
// whole EVP_MAX_MD_SIZE buffer. The tests work out expected keys and digests here, apart from the
// upload code they check.
std::string sha256_of(std::string_view text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
    return drive_sync::encode_hex(std::span<const unsigned char>(d, n));
}

// Baseline journal that the tests copy and alter. The parent revision, parent manifest ids,
// sessions and computer name stay at their defaults, and so does the schema version. Size 3 and
// the digest describe the text "abc", which PendingJournalTest stages as dir/snapshot.mwdb; change
// one of the three and the others must follow, or the resume checks refuse the baseline itself.
up::InitialSaveJournal save_journal(const fs::path& dir) {
    up::InitialSaveJournal j;
    j.account_sub = "sub";
    j.source_path = "/home/ann/Family.mwdb";
    j.display_name = "Family";
    j.portfolio_id = std::string(43, 'p');
    j.device_id = "dev";
    j.created_at = "2026-12-16T15:00:00.123+00:00";
    j.source_operating_system = "Linux";
    j.folder_id = "f1";
    j.parent_folder_id = "app";
    j.snapshot_folder_id = "f2";
    j.snapshot_file_id = "f3";
    j.manifest_file_id = "f4";
    j.snapshot_path = (dir / "snapshot.mwdb").string();
    j.snapshot_size = 3;
    j.snapshot_sha256 = sha256_of("abc");
    return j;
}

// Compares the whole text, so key order, two-space indentation and the missing final newline are
// all part of the format. Unset optionals are written as null, and empty containers as [] and {},
// rather than being left out.
TEST(DriveJournal, WrittenWithEveryKeyInOrder) {
    auto j = save_journal("/d");
    EXPECT_EQ(up::initial_save_journal_text(j),
              "{\n"
              "  \"schemaVersion\": 1,\n"
              "  \"accountSub\": \"sub\",\n"
              "  \"sourcePath\": \"/home/ann/Family.mwdb\",\n"
              "  \"displayName\": \"Family\",\n"
              "  \"portfolioId\": \"" +
                  std::string(43, 'p') +
                  "\",\n"
                  "  \"deviceId\": \"dev\",\n"
                  "  \"createdAt\": \"2026-12-16T15:00:00.123+00:00\",\n"
                  "  \"sourceOperatingSystem\": \"Linux\",\n"
                  "  \"sourceComputerName\": null,\n"
                  "  \"folderId\": \"f1\",\n"
                  "  \"parentFolderId\": \"app\",\n"
                  "  \"snapshotFolderId\": \"f2\",\n"
                  "  \"snapshotFileId\": \"f3\",\n"
                  "  \"manifestFileId\": \"f4\",\n"
                  "  \"snapshotPath\": \"/d/snapshot.mwdb\",\n"
                  "  \"snapshotSize\": 3,\n"
                  "  \"snapshotSha256\": \"" +
                  sha256_of("abc") +
                  "\",\n"
                  "  \"syncParentRevision\": null,\n"
                  "  \"syncParentManifestFileIds\": [],\n"
                  "  \"sessions\": {}\n"
                  "}");
    // Parsing the written text must give back an equal journal, first with the optional parts
    // empty and then with them filled. The manifest ids are deliberately out of alphabetical
    // order: their order counts in the sync key and in the resume check, so neither writer nor
    // reader may sort them.
    EXPECT_EQ(up::parse_initial_save_journal(up::initial_save_journal_text(j)).value(), j);
    j.sync_parent_revision = 7;
    j.sync_parent_manifest_file_ids = {"b", "a"};
    j.sessions = {{"f3", "https://x/upload"}};
    EXPECT_EQ(up::parse_initial_save_journal(up::initial_save_journal_text(j)).value(), j);
}

TEST(DriveJournal, ReadingRules) {
    const std::string base = up::initial_save_journal_text(save_journal("/d"));
    // Edits a copy of the valid text at the first match of from. The match must exist, spacing
    // included: otherwise find returns npos and replace throws std::out_of_range. A change to the
    // writer's layout therefore means changing the fragments below too.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        bool reads;
    };
    // Absent and null are different things here: a missing syncParentManifestFileIds reads, while
    // null for it is refused. Unknown keys are ignored, but a repeated key is refused even when
    // both values agree. The row that drops sessions puts another key in its place, because
    // sessions comes last and plain removal would leave a trailing comma, making the text fail as
    // bad JSON instead of for the missing key.
    const std::vector<Case> cases = {
        {with("  \"syncParentManifestFileIds\": [],\n", ""), true},
        {with("\"sourceComputerName\": null", "\"sourceComputerName\": \"pc\""), true},
        {with("\"sessions\": {}", "\"sessions\": {}, \"extra\": [1]"), true},
        {with("  \"sessions\": {}\n", "  \"x\": 1\n"), false},
        {with("\"sessions\": {}", "\"sessions\": null"), false},
        {with("\"syncParentManifestFileIds\": []", "\"syncParentManifestFileIds\": null"), false},
        {with("\"accountSub\": \"sub\"", "\"accountSub\": null"), false},
        {with("\"schemaVersion\": 1", "\"schemaVersion\": 1, \"schemaVersion\": 1"), false},
        {with("\"snapshotSize\": 3", "\"snapshotSize\": -3"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(up::parse_initial_save_journal(c.text).has_value(), c.reads) << c.text;
    // For this optional field a missing key reads the same as null: the parse succeeds and the
    // revision is empty.
    auto absent = up::parse_initial_save_journal(with("\"syncParentRevision\": null,\n", ""));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->sync_parent_revision);
}

TEST(DriveJournal, KeysAndTimes) {
    // The key is the SHA-256 of the subject, one newline byte and the path.
    EXPECT_EQ(up::save_journal_key("abc", "/a/b/c.mwdb"), sha256_of("abc\n/a/b/c.mwdb"));
    // Confirms the hashed text: 3 bytes of subject, 1 newline and 11 bytes of path make 15.
    EXPECT_EQ(std::string("abc\n/a/b/c.mwdb").size(), 15u);
    // Neither part is case-folded before hashing, so accounts or paths that differ only in case
    // get separate keys.
    EXPECT_NE(up::save_journal_key("ABC", "/a/b/c.mwdb"),
              up::save_journal_key("abc", "/a/b/c.mwdb"));
    EXPECT_NE(up::save_journal_key("abc", "/a/b/C.mwdb"),
              up::save_journal_key("abc", "/a/b/c.mwdb"));
    // Manifest ids follow the path, joined by newlines in the order given, so swapping two parents
    // gives another key.
    EXPECT_EQ(up::sync_journal_key("s", "/p", {"m1", "m2"}), sha256_of("s\n/p\nm1\nm2"));
    EXPECT_NE(up::sync_journal_key("s", "/p", {"m2", "m1"}),
              up::sync_journal_key("s", "/p", {"m1", "m2"}));
    // With no parents the newline after the path remains. The hashed text "s\n/p\n" thus differs
    // from the "s\n/p" of a save key for the same account and path, and the two kinds of key stay
    // apart.
    EXPECT_EQ(up::sync_journal_key("s", "/p", {}), sha256_of("s\n/p\n"));

    using namespace std::chrono;
    // A whole second, so the first check shows that a zero fraction is left out altogether.
    // Otherwise the fraction takes 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms
    // gives .120, 1 µs gives .000001 and 7 ns gives .000000007.
    const auto t = sys_days{year{2026} / 12 / 16} + hours{15} + minutes{4} + seconds{5};
    EXPECT_EQ(up::journal_time_text(t), "2026-12-16T15:04:05+00:00");
    EXPECT_EQ(up::journal_time_text(t + milliseconds{120}), "2026-12-16T15:04:05.120+00:00");
    EXPECT_EQ(up::journal_time_text(t + microseconds{1}), "2026-12-16T15:04:05.000001+00:00");
    EXPECT_EQ(up::journal_time_text(t + nanoseconds{7}), "2026-12-16T15:04:05.000000007+00:00");
}

// Gives each test a journal directory in the test home with the snapshot already staged but no
// journal.json, so a test decides itself when a pending journal exists.
class PendingJournalTest : public DriveUploadTest {
protected:
    PendingJournalTest() {
        // Set before save_journal, which builds the journal's snapshot path from it; the loaders
        // refuse a path that leads elsewhere.
        dir = home.path() / "config" / "app.morrowdesk.desktop" / "drive-initial-saves" / "k";
        journal = save_journal(dir);
        write_file(dir / "snapshot.mwdb", "abc");
    }
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test is marked failed but runs on.
    void write_journal(const up::InitialSaveJournal& j) {
        ASSERT_TRUE(up::write_initial_save_journal(dir / "journal.json", j));
    }
    // Folds the three outcomes into one string: the error text, "resumed" for a journal that was
    // accepted, or "none" when there is nothing pending. The quote in the operation id is there
    // for the log check, which expects it escaped.
    std::string load_save() {
        auto r = up::load_pending_save_journal(dir, "sub", "/home/ann/Family.mwdb", "op\"1");
        if (!r) return r.error();
        return *r ? "resumed" : "none";
    }

    fs::path dir;
    up::InitialSaveJournal journal;
};

TEST_F(PendingJournalTest, SaveJournalIsResumedOrRefusedUntouched) {
    // Must come before the first write_journal: a directory holding a snapshot but no journal.json
    // counts as nothing pending, not as an error.
    EXPECT_EQ(load_save(), "none");
    write_journal(journal);
    EXPECT_EQ(load_save(), "resumed");
    EXPECT_TRUE(log.has(R"(Google Drive initial save journal resumed operation_id="op\"1")"));
    // A journal that only differs in portfolio id is still this save's.
    auto other_portfolio = journal;
    other_portfolio.portfolio_id = "other";
    write_journal(other_portfolio);
    EXPECT_EQ(load_save(), "resumed");

    const std::string mismatch(up::SAVE_JOURNAL_MISMATCH);
    struct Case {
        std::function<void(up::InitialSaveJournal&)> change;
        std::string error;
    };
    // Each row changes one field of a good journal. Schema version 2 still parses, so it is
    // reported as a mismatch and not as corruption. The snapshot path must lead to the file in the
    // journal's own directory, but its spelling may vary: an extra "." and a trailing slash are
    // accepted. In the last row the file still holds "abc" while the journal records the digest of
    // "abd".
    const std::vector<Case> cases = {
        {[](auto& j) { j.account_sub = "sub2"; }, mismatch},
        {[](auto& j) { j.source_path = "/home/ann/family.mwdb"; }, mismatch},
        {[](auto& j) { j.schema_version = 2; }, mismatch},
        {[&](auto& j) { j.snapshot_path = (home.path() / "snapshot.mwdb").string(); }, mismatch},
        {[&](auto& j) { j.snapshot_path = (dir / "." / "snapshot.mwdb").string() + "/"; },
         "resumed"},
        {[](auto& j) { j.snapshot_sha256 = sha256_of("abd"); },
         "The pending Drive snapshot changed; preserve the journal for recovery"},
    };
    for (const auto& c : cases) {
        auto j = journal;
        c.change(j);
        write_journal(j);
        // Taken after the write, so the comparison below proves that loading leaves the journal
        // byte for byte as it was, whether it is resumed or refused.
        const std::string before = read_file(dir / "journal.json");
        EXPECT_EQ(load_save(), c.error);
        EXPECT_EQ(read_file(dir / "journal.json"), before);
    }
    write_file(dir / "journal.json", "{");
    EXPECT_EQ(load_save(), "Pending Drive save journal is corrupt; preserve it for recovery");
    EXPECT_EQ(read_file(dir / "journal.json"), "{");

    // One byte of the staged snapshot changed, then the snapshot gone.
    write_journal(journal);
    // "abd" is as long as "abc", so the size check cannot notice the change and the digest has to.
    // The load is repeated to show that a refusal changes nothing that would let the next attempt
    // through.
    write_file(dir / "snapshot.mwdb", "abd");
    EXPECT_EQ(load_save(), "The pending Drive snapshot changed; preserve the journal for recovery");
    EXPECT_EQ(load_save(), "The pending Drive snapshot changed; preserve the journal for recovery");
    fs::remove(dir / "snapshot.mwdb");
    // Only the start of the message is compared, leaving the detail after the colon free to vary.
    EXPECT_TRUE(load_save().starts_with("failed to inspect linked local portfolio: "));
    EXPECT_TRUE(fs::exists(dir / "journal.json"));
}

// The sync loader checks more than the save loader: portfolio id, parent revision and parent
// manifest ids must match as well as the account.
TEST_F(PendingJournalTest, SyncJournalChecksRevisionAndPortfolio) {
    journal.sync_parent_revision = 4;
    journal.sync_parent_manifest_file_ids = {"m1", "m2"};
    write_journal(journal);
    // Agrees with the journal just written in all five fields, so each change below is the single
    // cause of its refusal.
    up::SyncJournalExpectation expected{.subject = "sub",
                                        .source_path = journal.source_path,
                                        .portfolio_id = journal.portfolio_id,
                                        .parent_revision = 4,
                                        .parent_manifest_ids = {"m1", "m2"}};
    auto load = [&](const up::SyncJournalExpectation& e) {
        auto r = up::load_pending_sync_journal(dir, e, "op");
        return r ? (*r ? "resumed" : "none") : r.error();
    };
    EXPECT_EQ(load(expected), "resumed");
    EXPECT_TRUE(log.has(R"(Google Drive sync journal resumed operation_id="op")"));
    const std::string mismatch(up::SYNC_JOURNAL_MISMATCH);
    // The third change keeps the same two manifest ids and only swaps them, which is enough to be
    // refused.
    for (auto change : std::vector<std::function<void(up::SyncJournalExpectation&)>>{
             [](auto& e) { e.portfolio_id = "other"; }, [](auto& e) { e.parent_revision = 5; },
             [](auto& e) {
                 e.parent_manifest_ids = {"m2", "m1"};
             },
             [](auto& e) { e.subject = "x"; }}) {
        auto e = expected;
        change(e);
        EXPECT_EQ(load(e), mismatch);
    }
    // A journal without a parent revision does not match an expected revision of 4; absence is not
    // read as "any revision".
    journal.sync_parent_revision.reset();
    write_journal(journal);
    EXPECT_EQ(load(expected), mismatch);
    // Valid JSON, but an array where an object is needed, which counts as corrupt.
    write_file(dir / "journal.json", "[]");
    EXPECT_EQ(load(expected),
              "The pending cloud sync journal is corrupt; preserve it for recovery");
    // Puts back the revision cleared above, so that the altered snapshot is the only thing wrong.
    // "xyz" again keeps the size at 3.
    journal.sync_parent_revision = 4;
    write_journal(journal);
    write_file(dir / "snapshot.mwdb", "xyz");
    EXPECT_EQ(load(expected),
              "The pending cloud snapshot changed; preserve its journal for recovery");
}

TEST_F(PendingJournalTest, DeviceFileIsMadeOnceAndReadAsAnyString) {
    const fs::path app_dir = home.path() / "config" / "app.morrowdesk.desktop";
    EXPECT_EQ(up::drive_app_data_dir().value(), app_dir);
    auto made = up::read_or_create_device_id(app_dir);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->size(), 43u);
    // The file holds a bare JSON string, with no object around it and no newline. The second call
    // must return this stored id and not make a new one.
    EXPECT_EQ(read_file(app_dir / "drive-device-id.json"), "\"" + *made + "\"");
    EXPECT_EQ(up::read_or_create_device_id(app_dir).value(), *made);

    struct Case {
        std::string content;
        std::string result;
    };
    // Any complete JSON string is accepted, even one far shorter than the 43 characters of a
    // generated id. An object, a number or an unterminated string is an error, and the file is
    // kept as it is instead of being replaced by a fresh identity.
    const std::vector<Case> cases = {
        {"\"x\"", "x"},
        {"{\"id\": \"x\"}", "Drive device identity is corrupt"},
        {"42", "Drive device identity is corrupt"},
        {"\"x", "Drive device identity is corrupt"},
    };
    for (const auto& c : cases) {
        write_file(app_dir / "drive-device-id.json", c.content);
        auto r = up::read_or_create_device_id(app_dir);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.content;
        EXPECT_EQ(read_file(app_dir / "drive-device-id.json"), c.content);
    }
    fs::remove(app_dir / "drive-device-id.json");
    // A directory under the file's name exists but cannot be read as a file. That must be reported
    // as a read failure, not taken for a missing file that calls for a new id. The regular file
    // has to be removed first to free the name.
    fs::create_directory(app_dir / "drive-device-id.json");
    EXPECT_EQ(up::read_or_create_device_id(app_dir).error(),
              "Could not read Drive device identity");
}

TEST_F(DriveUploadTest, SourcePathTextIsCanonical) {
    write_file(home.path() / "real" / "Family.mwdb", "x");
    fs::create_directory_symlink(home.path() / "real", home.path() / "link");
    // Goes through the symlink twice with ".." between: link leads to real, ".." returns to the
    // home and link leads to real again.
    auto text = up::source_path_text(home.path() / "link" / ".." / "link" / "Family.mwdb");
    ASSERT_TRUE(text);
    // The expected path is canonicalised too, since the temporary home may itself lie behind a
    // symlink. A file that does not exist has no canonical path, hence the failure below.
    EXPECT_EQ(*text, fs::canonical(home.path() / "real" / "Family.mwdb").string());
    EXPECT_FALSE(up::source_path_text(home.path() / "missing.mwdb"));
}

}  // namespace
}  // namespace morrowdesk::test
