// The files around a document: links to it, paths longer than SQLite's own limit, and the side
// files that reading a WAL-mode document must not leave behind.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "db_store/db_store.hpp"
#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

using ws::ExportMode;
using ws::ExportOutcome;

// Sorted, because directory_iterator gives names in no fixed order and the tests compare the whole
// list.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The two helpers stand for an edit and a save in the application: an edit goes to the working
// copy and is then announced, and a save writes that copy back to the document.
class DocumentFilesTest : public ::testing::Test, public WorkspaceFixture {
protected:
    void change_working_copy(const ws::WorkspaceEntry& e, const std::string& note) {
        add_note(copy_of(e.id), note);
        ws::mark_dirty(app);
    }
    std::expected<ExportOutcome, std::string> save(const fs::path& doc) {
        // The entry is looked up again for each save, so that a second save is tested against the
        // stamp the first one stored.
        return ws::export_entry(app, entry_for(doc), doc, ExportMode::Strict);
    }
};

// ---- links ---------------------------------------------------------------------------------

// Anything a write-back or a read may leave beside a document.
std::vector<std::string> leftovers_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& name : folder_names(folder)) {
        if (name.ends_with(".morrowdesk-tmp") || name.ends_with("-wal") || name.ends_with("-shm") ||
            name.ends_with("-journal")) {
            out.push_back(name);
        }
    }
    return out;
}

// A save replaces the file at the end of the link chain, and the link itself must stay a link.
// Three kinds of link are run through two saves and then through a conflict.
TEST_F(DocumentFilesTest, SavingThroughALinkWritesItsTargetAndKeepsTheLink) {
    // Each case makes the link `base`/links/Growth.mwdb (or one beside the target) that leads,
    // in the end, to `base`/synced/Growth.mwdb.
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& base, const fs::path& target)> make;
    };
    const std::vector<Case> cases = {
        {"relative, same folder",
         [](const fs::path&, const fs::path& target) {
             const fs::path link = target.parent_path() / "Shortcut.mwdb";
             fs::create_symlink("Growth.mwdb", link);
             return link;
         }},
        {"absolute, another folder",
         [](const fs::path& base, const fs::path& target) {
             const fs::path link = base / "links" / "Growth.mwdb";
             fs::create_directories(link.parent_path());
             fs::create_symlink(target, link);
             return link;
         }},
        {"to a link in a third folder, relative hops",
         [](const fs::path& base, const fs::path&) {
             const fs::path hop = base / "middle" / "hop.mwdb";
             const fs::path link = base / "links" / "Growth.mwdb";
             fs::create_directories(hop.parent_path());
             fs::create_directories(link.parent_path());
             fs::create_symlink(fs::path("..") / "synced" / "Growth.mwdb", hop);
             // links/Growth.mwdb leads to middle/hop.mwdb and that leads to synced/Growth.mwdb.
             // Both hops are relative, so each is read from the folder that holds the link.
             fs::create_symlink(fs::path("..") / "middle" / "hop.mwdb", link);
             return link;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = docs() / ("case" + std::to_string(n++));
        const fs::path target = base / "synced" / "Growth.mwdb";
        make_db(target, {"original"});
        const fs::path link = c.make(base, target);
        ASSERT_TRUE(fs::is_symlink(link));
        const auto entry = activate(link);

        // The second pass shows that the first save left a stamp that matches the target,
        // otherwise it would be refused as an outside change.
        for (const std::string note : {"first", "second"}) {
            change_working_copy(entry, note);
            auto saved = save(link);
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(*saved, ExportOutcome::Exported);
            // Putting the new file at the link's own path would replace the link with a plain file
            // and leave the target old.
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(read_notes(target).back(), note);
            EXPECT_EQ(entry_for(link).synced->sha256, *file_io::sha256_file(target));
            EXPECT_FALSE(entry_for(link).dirty);
            EXPECT_TRUE(leftovers_in(target.parent_path()).empty());
            EXPECT_TRUE(leftovers_in(link.parent_path()).empty());
        }

        // The outside-change test reads the target: another program's write there is caught.
        add_note(target, "theirs");
        // Both sides have now changed, so the strict save must fail, keep the other program's note
        // and name the link's path, not the target's, in its error.
        change_working_copy(entry, "third");
        auto refused = save(link);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ws::document_changed_error(link));
        EXPECT_EQ(read_notes(target).back(), "theirs");
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

TEST_F(DocumentFilesTest, ADanglingLinkGetsItsTargetWrittenAnew) {
    const fs::path target = docs() / "synced" / "Growth.mwdb";
    const fs::path link = docs() / "Growth.mwdb";
    make_db(target, {"original"});
    // The link is relative and outlives the folder it points into, so the save has to make the
    // synced folder again before it can write the target.
    fs::create_symlink(fs::path("synced") / "Growth.mwdb", link);
    const auto entry = activate(link);
    fs::remove_all(target.parent_path());  // the sync folder went away while open

    // "Keep my version" writes the working copy back without a test.
    add_note(copy_of(entry.id), "kept");
    auto saved = ws::export_entry(app, entry, link, ExportMode::Forced);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, ExportOutcome::Exported);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ((read_notes(target)), (std::vector<std::string>{"original", "kept"}));
}

TEST_F(DocumentFilesTest, WriteTargetOfLinks) {
    const fs::path doc = docs() / "plain.mwdb";
    make_db(doc, {});
    EXPECT_EQ(*ws::document_write_target(doc), doc);
    EXPECT_EQ(*ws::document_write_target(docs() / "missing.mwdb"), docs() / "missing.mwdb");
    // a.mwdb and b.mwdb point at each other, so following them never ends and the lookup must
    // report the loop as an error.
    fs::create_symlink("b.mwdb", docs() / "a.mwdb");
    fs::create_symlink("a.mwdb", docs() / "b.mwdb");
    auto loop = ws::document_write_target(docs() / "a.mwdb");
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().find("Too many levels of symbolic links"), std::string::npos);
}

// ---- side files ----------------------------------------------------------------------------

TEST_F(DocumentFilesTest, AWalModeDocumentStandsAloneAfterOpenAndSave) {
    const fs::path doc = docs() / "Drive.mwdb";
    make_wal_db(doc, {"original"});
    ASSERT_EQ(folder_names(docs()), std::vector<std::string>{"Drive.mwdb"});
    const std::string bytes = read_bytes(doc);
    struct stat before {};
    ::stat(doc.c_str(), &before);

    const auto entry = activate(doc);
    EXPECT_EQ(folder_names(docs()), std::vector<std::string>{"Drive.mwdb"});
    EXPECT_EQ(read_notes(copy_of(entry.id)), std::vector<std::string>{"original"});
    // Reading it wrote nothing into it.
    struct stat after {};
    ::stat(doc.c_str(), &after);
    // The modification time is compared down to the nanosecond as well, since a write that put
    // back the same bytes would not show in the content.
    EXPECT_EQ(read_bytes(doc), bytes);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    change_working_copy(entry, "mine");
    auto saved = save(doc);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "mine"}));
    EXPECT_EQ(folder_names(docs()), std::vector<std::string>{"Drive.mwdb"});
}

TEST_F(DocumentFilesTest, EmptySideFilesOfAnEarlierReadGoAtOpen) {
    const fs::path doc = docs() / "Drive.mwdb";
    make_wal_db(doc, {"original"});
    sqlite3* reader = nullptr;
    // A read-only connection to a WAL-mode database creates the -wal and -shm files but cannot
    // delete them when it closes, which gives the leftovers this test needs.
    ASSERT_EQ(sqlite3_open_v2(doc.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_exec(reader, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    ASSERT_EQ((folder_names(docs())),
              (std::vector<std::string>{"Drive.mwdb", "Drive.mwdb-shm", "Drive.mwdb-wal"}));

    activate(doc);
    EXPECT_EQ(folder_names(docs()), std::vector<std::string>{"Drive.mwdb"});
}

TEST_F(DocumentFilesTest, AnotherProgramsSideFilesAreLeftAsFound) {
    const fs::path doc = docs() / "Shared.mwdb";
    make_wal_db(doc, {"original"});
    // Someone else has it open with a change still in the WAL.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(doc.c_str(), &other), SQLITE_OK);
    // With automatic checkpoints off, the new row stays in the -wal file. A copy of the main file
    // alone would hold original but not pending.
    sqlite3_exec(other, "PRAGMA wal_autocheckpoint=0; INSERT INTO notes VALUES('pending');",
                 nullptr, nullptr, nullptr);

    const auto entry = activate(doc);
    EXPECT_EQ((read_notes(copy_of(entry.id))), (std::vector<std::string>{"original", "pending"}));
    // The other connection is still open and needs its side files, so opening the document here
    // must not remove them.
    EXPECT_EQ((folder_names(docs())),
              (std::vector<std::string>{"Shared.mwdb", "Shared.mwdb-shm", "Shared.mwdb-wal"}));
    // Closed after the checks, because the last connection to close would fold the WAL into the
    // database and delete the side files.
    sqlite3_close(other);
}

// ---- long paths ----------------------------------------------------------------------------

// A folder below `base` whose path is `total` bytes long, in names of up to 200 bytes.
fs::path deep_folder(fs::path base, std::size_t total) {
    int level = 0;
    // From a base of 100 bytes and a total of 600, the steps add 201 bytes (a slash and 200
    // letters) to reach 301 and 502, then 98 to reach 600. With one byte left, a slash and one
    // letter still go in, so the result is one byte over. A base already long enough is returned
    // unchanged.
    while (base.native().size() < total) {
        const std::size_t left = total - base.native().size();
        base /= std::string(std::min<std::size_t>(left < 2 ? 1 : left - 1, 200),
                            static_cast<char>('a' + level++ % 26));
    }
    return base;
}

// Opens and saves with a document path of about GetParam() bytes and a working copy path beyond
// 512 bytes. It sets up its own app and hooks instead of using WorkspaceFixture, since the data
// root itself has to be deep.
class LongPathTest : public ::testing::TestWithParam<std::size_t> {
protected:
    // The home folder is 120 bytes short of the parameter to leave room for the data folder and
    // the names below it.
    LongPathTest() : app(deep_folder(tmp.path() / "home", GetParam() - 120) / "data") {
        ws::reset_state_for_testing();
        // A retry pause is recorded instead of slept, so the test can check at its end that no
        // retry took place.
        ws::set_retry_pause_for_testing(
            [this](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
                pauses.push_back(ms);
                return false;
            });
    }
    ~LongPathTest() override {
        ws::set_retry_pause_for_testing(nullptr);
        ws::reset_state_for_testing();
    }
    // tmp is declared before app because app's root is built from it, and members are initialised
    // in this order.
    TempDir tmp;
    DocApp app;
    std::vector<std::uint64_t> pauses;
};

TEST_P(LongPathTest, ADocumentAndItsWorkingCopyOpenAndSave) {
    // The 12 bytes are those of /Growth.mwdb, so a parameter of 600 asks for a folder of 588 and
    // gives a document path of 600.
    const fs::path doc = deep_folder(tmp.path() / "docs", GetParam() - 12) / "Growth.mwdb";
    ASSERT_GE(doc.native().size(), GetParam() - 12);
    make_wal_db(doc, {"original"});
    ASSERT_TRUE(fs::exists(doc));
    app.last = doc.string();

    auto activated = ws::prepare_for_activation(app, doc);
    ASSERT_TRUE(activated) << activated.error();
    const auto entry = *ws::find_existing(app, doc);
    const fs::path copy = ws::working_copy_path(app.root(), entry.id);
    ASSERT_GT(copy.native().size(), 512u);
    {
        // The application's own connection: WAL mode, its side files beside the working copy.
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->db().exec("INSERT INTO notes VALUES('mine')"));
        // Looked at while the connection is open; it closes at the end of the block, before the
        // export copies the database.
        EXPECT_TRUE(fs::exists(copy.native() + "-wal"));
    }
    ws::mark_dirty(app);
    auto saved = ws::export_entry(app, *ws::find_existing(app, doc), doc, ExportMode::Strict);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, ExportOutcome::Exported);
    EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "mine"}));
    EXPECT_EQ(folder_names(doc.parent_path()), std::vector<std::string>{"Growth.mwdb"});
    EXPECT_TRUE(pauses.empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPathTest, ::testing::Values(600, 1000));

// A name of NAME_MAX bytes and a path of PATH_MAX - 1 bytes are the longest the system takes:
// such a document opens and saves, its temporary sibling fitting wherever the document does.
TEST_F(DocumentFilesTest, NamesAndPathsAtTheSystemsLimitOpenAndSave) {
    sqlite_db::use_long_path_vfs();  // so this test's own reads reach the deep path too
    // With the usual Linux limits the first name is 250 letters plus .mwdb, 255 bytes. The second
    // folder is PATH_MAX - 13 bytes, and the 12 bytes of /Growth.mwdb bring the path to PATH_MAX -
    // 1, which leaves one byte for the terminator.
    const std::vector<fs::path> documents = {
        docs() / (std::string(NAME_MAX - 5, 'n') + ".mwdb"),
        deep_folder(docs() / "deep", PATH_MAX - 1 - 12) / "Growth.mwdb",
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc.native().size());
        ASSERT_TRUE(doc.filename().native().size() == NAME_MAX ||
                    doc.native().size() == PATH_MAX - 1);
        // Made under a short name: no journal fits beside a name of NAME_MAX bytes.
        make_db(doc.parent_path() / "made.mwdb", {"original"});
        fs::rename(doc.parent_path() / "made.mwdb", doc);
        // The usual temporary name adds a dot and .morrowdesk-tmp, 16 bytes, which would turn 255
        // into 271. It has to be shortened here, yet stay in the document's folder and differ from
        // the document's name.
        const fs::path temporary = ws::temporary_document_path(doc);
        EXPECT_EQ(temporary.parent_path(), doc.parent_path());
        EXPECT_LE(temporary.filename().native().size(), std::size_t{NAME_MAX});
        EXPECT_LT(temporary.native().size(), std::size_t{PATH_MAX});
        EXPECT_NE(temporary, doc);

        ASSERT_EQ(read_notes(doc), std::vector<std::string>{"original"});
        const auto entry = activate(doc);
        ASSERT_EQ(read_notes(copy_of(entry.id)), std::vector<std::string>{"original"});
        change_working_copy(entry, "mine");
        auto saved = save(doc);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, ExportOutcome::Exported);
        EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "mine"}));
        EXPECT_EQ(folder_names(doc.parent_path()), std::vector<std::string>{doc.filename()});
    }
}

// A path that can never be opened must fail with its real cause at once, not be treated as a busy
// file and retried.
TEST(PathTooLongTest, FailsAtOnceSayingSo) {
    TempDir tmp;
    DocApp app(tmp.path() / "data");
    ws::reset_state_for_testing();
    std::vector<std::uint64_t> pauses;
    ws::set_retry_pause_for_testing(
        [&](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
            pauses.push_back(ms);
            return false;
        });
    // The first path is too long as a whole, the second in its file name. Neither file can exist,
    // so none is made.
    const std::vector<fs::path> paths = {
        deep_folder(tmp.path(), PATH_MAX + 10) / "Growth.mwdb",
        tmp.path() / (std::string(NAME_MAX + 1, 'n') + ".mwdb"),
    };
    for (const auto& doc : paths) {
        SCOPED_TRACE(doc.native().size());
        const auto start = std::chrono::steady_clock::now();
        auto r = ws::prepare_for_activation(app, doc);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("the path is too long for this system"), std::string::npos)
            << r.error();
        EXPECT_EQ(r.error().find("in use"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    // The working copy's folder too long: the database open says so instead of "busy".
    DocApp deep(deep_folder(tmp.path() / "home", PATH_MAX + 10));
    auto conn = db_store::open_portfolio_db(deep);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().find("the path is too long for this system"), std::string::npos)
        << conn.error();
    EXPECT_TRUE(pauses.empty());
    // The hook refers to the local pauses, so it is taken out before that list goes away.
    ws::set_retry_pause_for_testing(nullptr);
    ws::reset_state_for_testing();
}

}  // namespace
}  // namespace morrowdesk::test
