// A document that another program has open through SQLite, or left half-written: its commits
// are part of the document, its side files are its own, and reading the document never writes
// into it, by whatever name it was opened. Also the permission bits a save keeps.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

using ws::ExportMode;
using ws::ExportOutcome;

// Another program in a process of its own with the document open through SQLite: it runs each
// statement it is sent and answers "ok" or SQLite's error; it ends by closing the document (the
// last connection folds its -wal in) or by crashing (everything left as it lies).
class OtherProgram {
public:
    OtherProgram(const fs::path& doc, const std::string& setup) {
        int to_child[2];
        int to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            sqlite3* db = nullptr;
            auto answer = [&](int rc) {
                std::string text = rc == SQLITE_OK ? "ok" : sqlite3_errmsg(db);
                text += '\n';
                (void)!::write(to_parent[1], text.data(), text.size());
            };
            answer(sqlite3_open(doc.c_str(), &db) == SQLITE_OK
                       ? sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr)
                       : SQLITE_CANTOPEN);
            for (;;) {
                std::string line;
                char c = 0;
                while (::read(to_child[0], &c, 1) == 1 && c != '\n') line += c;
                if (line.empty() || line == "CLOSE") {
                    sqlite3_close(db);
                    ::_exit(0);
                }
                if (line == "CRASH") ::_exit(0);
                answer(sqlite3_exec(db, line.c_str(), nullptr, nullptr, nullptr));
            }
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        send_ = to_child[1];
        receive_ = to_parent[0];
        started_ = reply();
    }
    ~OtherProgram() { end("CLOSE"); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    const std::string& started() const { return started_; }
    std::string run(const std::string& sql) {
        const std::string line = sql + "\n";
        (void)!::write(send_, line.data(), line.size());
        return reply();
    }
    void close() { end("CLOSE"); }
    void crash() { end("CRASH"); }

private:
    std::string reply() {
        std::string text;
        char c = 0;
        while (::read(receive_, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    void end(const std::string& how) {
        if (pid_ <= 0) return;
        const std::string line = how + "\n";
        (void)!::write(send_, line.data(), line.size());
        ::close(send_);
        ::close(receive_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int send_ = -1;
    int receive_ = -1;
    std::string started_;
};

constexpr const char* WAL_SETUP =
    "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
    "SELECT count(*) FROM notes;";
constexpr const char* ROLLBACK_SETUP = "PRAGMA journal_mode=DELETE; SELECT count(*) FROM notes;";

std::vector<std::string> files_beside(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

bool has_side_file(const fs::path& p, std::string_view suffix) {
    return fs::exists(p.native() + std::string(suffix));
}

class OtherProgramsTest : public ::testing::Test, public WorkspaceFixture {
protected:
    void change_working_copy(const ws::WorkspaceEntry& e, const std::string& note) {
        add_note(copy_of(e.id), note);
        ws::mark_dirty(app);
    }
    std::expected<ExportOutcome, std::string> save(const fs::path& doc) {
        return ws::export_entry(app, entry_for(doc), doc, ExportMode::Strict);
    }
    // The program ends and starts again: only what is on disk is known.
    void restart() { ws::reset_state_for_testing(); }
};

// ---- another program's commits -------------------------------------------------------------

TEST_F(OtherProgramsTest, ACommitInTheWalOfAnOpenDocumentIsAnOutsideChange) {
    const fs::path doc = docs() / "Shared.mwdb";
    make_wal_db(doc, {"original"});
    OtherProgram other(doc, WAL_SETUP);
    ASSERT_EQ(other.started(), "ok");
    const auto entry = activate(doc);
    ASSERT_EQ(other.run("INSERT INTO notes VALUES('theirs')"), "ok");
    ASSERT_TRUE(has_side_file(doc, "-wal"));

    // Unsaved changes meet the conflict: nothing is written, their commit stays.
    change_working_copy(entry, "mine");
    auto refused = save(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ws::document_changed_error(doc));
    EXPECT_TRUE(ws::is_paused(entry.id));
    EXPECT_EQ(events.named(ws::DOCUMENT_CHANGED_EVENT).size(), 1u);
    EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "theirs"}));
    EXPECT_TRUE(has_side_file(doc, "-wal"));

    // A clean working copy takes the commit in at the next start, with the program still open.
    ASSERT_TRUE(ws::resolve_document_conflict(app, false));
    EXPECT_EQ((read_notes(copy_of(entry.id))), (std::vector<std::string>{"original", "theirs"}));
    ASSERT_EQ(other.run("INSERT INTO notes VALUES('later')"), "ok");
    restart();
    activate(doc);
    EXPECT_EQ((read_notes(copy_of(entry.id))),
              (std::vector<std::string>{"original", "theirs", "later"}));
    EXPECT_TRUE(log.has("document changed outside Morrowdesk id=" + entry.id));
    EXPECT_FALSE(entry_for(doc).dirty);
}

TEST_F(OtherProgramsTest, ACommitMadeWhileClosedIsTakenInAtTheNextStart) {
    // An earlier run left a clean working copy; the other program commits while we are closed
    // and is still open when we start.
    const fs::path doc = docs() / "Shared.mwdb";
    make_wal_db(doc, {"original"});
    const auto entry = activate(doc);
    restart();
    OtherProgram other(doc, WAL_SETUP);
    ASSERT_EQ(other.run("INSERT INTO notes VALUES('theirs')"), "ok");
    activate(doc);
    EXPECT_EQ((read_notes(copy_of(entry.id))), (std::vector<std::string>{"original", "theirs"}));
}

TEST_F(OtherProgramsTest, WhileAnotherProgramHasTheDocumentOpenTheSaveWaitsAndSaysSo) {
    struct Case {
        std::string name;
        bool wal;
        std::string transaction;  // begun by the other program before our save
    };
    const std::vector<Case> cases = {
        // It committed before our open (we have that commit) and keeps the document open.
        {"WAL mode, open", true, ""},
        {"rollback journal, transaction under way", false,
         "BEGIN IMMEDIATE; INSERT INTO notes VALUES('theirs');"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.clear();
        const fs::path doc = docs() / (c.wal ? "Wal.mwdb" : "Rollback.mwdb");
        if (c.wal) {
            make_wal_db(doc, {"original"});
        } else {
            make_db(doc, {"original"});
        }
        OtherProgram other(doc, c.wal ? WAL_SETUP : ROLLBACK_SETUP);
        ASSERT_EQ(other.started(), "ok");
        if (c.wal) {
            ASSERT_EQ(other.run("INSERT INTO notes VALUES('before')"), "ok");
        }
        const auto entry = activate(doc);
        if (!c.transaction.empty()) {
            ASSERT_EQ(other.run(c.transaction), "ok");
        }
        const auto side_files = files_beside(docs());

        change_working_copy(entry, "mine");
        auto busy = save(doc);
        ASSERT_FALSE(busy);
        EXPECT_NE(busy.error().find("PORTFOLIO_FILE_BUSY"), std::string::npos) << busy.error();
        EXPECT_NE(busy.error().find("in use by another program"), std::string::npos);
        EXPECT_EQ(pauses, (std::vector<std::uint64_t>{200, 400, 800, 1600, 3000}));
        // Its side files are where it left them, and its work goes on.
        EXPECT_EQ(files_beside(docs()), side_files);
        EXPECT_TRUE(entry_for(doc).dirty);
        if (!c.transaction.empty()) {
            EXPECT_EQ(other.run("COMMIT"), "ok");
        }
        other.close();

        // Once it has gone: its commit is an outside change, or (none made) the save goes on,
        // the folding of its -wal into the file not counting as a change.
        auto after = save(doc);
        if (c.transaction.empty()) {
            ASSERT_TRUE(after) << after.error();
            EXPECT_EQ(*after, ExportOutcome::Exported);
            EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "before", "mine"}));
        } else {
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error(), ws::document_changed_error(doc));
            EXPECT_EQ((read_notes(doc)), (std::vector<std::string>{"original", "theirs"}));
        }
        fs::remove(doc);
    }
}

// ---- half-written documents, by any name ---------------------------------------------------

TEST_F(OtherProgramsTest, AHalfWrittenDocumentIsReadFromAPrivateCopyByAnyName) {
    struct Case {
        std::string name;
        bool wal;
        std::function<void(OtherProgram&)> leave;  // what the other program did before it died
        std::vector<std::string> content;          // what SQLite's recovery makes of it
        std::string side_file;                     // what it left beside the document
    };
    const std::vector<Case> cases = {
        {"a commit in the -wal",
         true,
         [](OtherProgram& p) { ASSERT_EQ(p.run("INSERT INTO notes VALUES('pending')"), "ok"); },
         {"original", "pending"},
         "-wal"},
        {"a hot rollback journal",
         false,
         [](OtherProgram& p) {
             // A transaction larger than the cache spills into the file before it commits.
             ASSERT_EQ(p.run("PRAGMA cache_size=10; BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 "
                             "UNION ALL SELECT x + 1 FROM c WHERE x < 300) INSERT INTO notes "
                             "SELECT hex(randomblob(1000)) FROM c;"),
                       "ok");
         },
         {"original"},
         "-journal"},
    };
    for (const auto& c : cases) {
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(c.name + (through_link ? ", through a link" : ", by its real name"));
            const fs::path folder = docs() / (c.side_file.substr(1) + (through_link ? "-l" : ""));
            const fs::path real = folder / "Growth.mwdb";
            if (c.wal) {
                make_wal_db(real, {"original"});
            } else {
                make_db(real, {"original"});
            }
            const fs::path link = docs() / ("link-" + folder.filename().string() + ".mwdb");
            fs::create_symlink(real, link);
            const fs::path doc = through_link ? link : real;
            {
                OtherProgram other(real, c.wal ? WAL_SETUP : ROLLBACK_SETUP);
                ASSERT_EQ(other.started(), "ok");
                c.leave(other);
                other.crash();
            }
            ASSERT_GT(fs::file_size(real.native() + c.side_file), 0u);
            const std::string bytes = read_bytes(real);
            const std::string side = read_bytes(real.native() + c.side_file);

            app.last = doc.string();
            auto opened = ws::prepare_for_activation(app, doc);
            ASSERT_TRUE(opened) << opened.error();
            const auto entry = entry_for(doc);
            EXPECT_EQ(read_notes(copy_of(entry.id)), c.content);
            // The open changed nothing of it.
            EXPECT_EQ(read_bytes(real), bytes);
            EXPECT_EQ(read_bytes(real.native() + c.side_file), side);
            EXPECT_TRUE(fs::is_symlink(link));

            // Nobody holds it: the save writes the whole content and leaves the file alone.
            change_working_copy(entry, "mine");
            auto saved = save(doc);
            ASSERT_TRUE(saved) << saved.error();
            auto expected = c.content;
            expected.push_back("mine");
            EXPECT_EQ(read_notes(real), expected);
            EXPECT_EQ(files_beside(folder), std::vector<std::string>{"Growth.mwdb"});
        }
    }
}

// ---- read-only documents and folders -------------------------------------------------------

// Runs `check` as a user whom permission bits bind (a root test process drops to nobody in a
// child); answers its failure text, empty when it passed.
std::string as_unprivileged(const std::function<std::string()>& check) {
    if (::geteuid() != 0) return check();
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string failure;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            failure = "could not become nobody";
        } else {
            failure = check();
        }
        (void)!::write(fds[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return failure;
}

TEST_F(OtherProgramsTest, AReadOnlyWalModeDocumentOpensAndLeavesNothingBesideIt) {
    struct Case {
        std::string name;
        fs::perms document;
        fs::perms folder;
    };
    const std::vector<Case> cases = {
        {"read-only document", fs::perms(0444), fs::perms(0777)},
        {"read-only folder", fs::perms(0644), fs::perms(0555)},
    };
    // Our files are written by the unprivileged user too.
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(root());
    fs::permissions(root(), fs::perms(0777));
    fs::permissions(docs(), fs::perms(0755));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = docs() / ("case" + std::to_string(n++));
        const fs::path doc = folder / "Growth.mwdb";
        make_wal_db(doc, {"original"});
        // The unprivileged user's own document, so only the bits stand in its way.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(doc.c_str(), 65534, 65534), 0);
        }
        fs::permissions(doc, c.document);
        fs::permissions(folder, c.folder);
        const std::string bytes = read_bytes(doc);

        for (int round = 0; round < 2; ++round) {  // the second: the next start
            restart();
            const std::string failure = as_unprivileged([&]() -> std::string {
                app.last = doc.string();
                auto opened = ws::prepare_for_activation(app, doc);
                if (!opened) return "open failed: " + opened.error();
                if (read_notes(ws::working_copy_path(root(), entry_for(doc).id)) !=
                    std::vector<std::string>{"original"}) {
                    return "the working copy misses the document's content";
                }
                return {};
            });
            EXPECT_EQ(failure, "");
            EXPECT_EQ(files_beside(folder), std::vector<std::string>{"Growth.mwdb"});
            EXPECT_EQ(read_bytes(doc), bytes);
        }
        fs::permissions(folder, fs::perms(0755));
    }
}

TEST_F(OtherProgramsTest, TheSaveKeepsThePermissionBitsAndLeavesAReadOnlyDocumentAlone) {
    for (const auto mode : {fs::perms(0600), fs::perms(0640), fs::perms(0664)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const fs::path doc =
            docs() / ("Growth-" + std::to_string(static_cast<int>(mode)) + ".mwdb");
        make_db(doc, {"original"});
        fs::permissions(doc, mode);
        const auto entry = activate(doc);
        change_working_copy(entry, "mine");
        auto saved = save(doc);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(read_notes(doc).back(), "mine");
        EXPECT_EQ(fs::status(doc).permissions(), mode);
    }

    // Read-only: the save says so and writes nothing; the changes wait in the working copy.
    const fs::path doc = docs() / "Locked.mwdb";
    make_db(doc, {"original"});
    fs::permissions(doc, fs::perms(0444));
    const auto entry = activate(doc);
    const std::string bytes = read_bytes(doc);
    change_working_copy(entry, "mine");
    for (const auto mode : {ExportMode::Automatic, ExportMode::Strict, ExportMode::Forced}) {
        auto refused = ws::export_entry(app, entry_for(doc), doc, mode);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("is read-only"), std::string::npos) << refused.error();
        EXPECT_TRUE(pauses.empty());
    }
    EXPECT_EQ(read_bytes(doc), bytes);
    EXPECT_EQ(fs::status(doc).permissions(), fs::perms(0444));
    EXPECT_EQ(files_beside(docs()).size(), 4u) << "no temporary file is left";
    EXPECT_TRUE(entry_for(doc).dirty);
    EXPECT_EQ(read_notes(copy_of(entry.id)).back(), "mine");
}

}  // namespace
}  // namespace morrowdesk::test
