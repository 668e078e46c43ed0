/*
 * Runs the document commands as a user would and checks what they leave in the document file, the
 * working copy, the settings, the log and the recorded callbacks and events. A test builds a file
 * with portfolio(), makes it current with activate(), lays down the dialog answers with answer()
 * and calls the command. change_active() stands for an edit: it writes a row to the working copy
 * and schedules the write-back. The long timer delay keeps that write-back from running by itself,
 * so an edit found in a document was put there by the command. The closing test needs no fixture
 * and checks how repair file names are chosen.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/app_settings.hpp"
#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/activation.hpp"
#include "support/lock_holder.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;
using test::ops::bytes_of;
namespace pf = platform;
namespace ws = workspace_store;
using namespace std::chrono_literals;

// Gives the first column of the first row, or -1 when the file does not open, the query does not
// compile or no row comes back, so a failure cannot pass for a count of 0. Opening read-only also
// means a missing file is not created by the check.
int count_rows(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, so it is closed on this path too;
        // closing null does nothing.
        sqlite3_close(h);
        return -1;
    }
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // statement is still open. Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

// The document commands on the real settings store and workspace store in a private home; the
// edges to the modules above count menu rebuilds and cache clears.
class DocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ten minutes outlasts a test, so a scheduled write-back stays pending until a command or
        // TearDown deals with it.
        po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
        // A document another program holds is reported busy at once instead of after the waits.
        ws::set_retry_pause_for_testing(
            [](const std::atomic<std::uint64_t>&, std::uint64_t, std::uint64_t) { return false; });
        fs::create_directories(docs());
        edges = test::edges_without_upper_modules();
        // Two of these edges are replaced by recorders that capture this fixture, so the edges
        // must not be used after it is gone.
        edges.refresh_menu = [this]() -> po::DocResult {
            ++menu_rebuilds;
            return {};
        };
        edges.clear_quote_metrics_cache = [this](std::string_view reason) {
            cache_clears.emplace_back(reason);
        };
    }
    // The timer is cancelled first, while the app handle still exists. The other calls undo
    // settings made through free functions, which would otherwise carry over into the next test.
    void TearDown() override {
        po::cancel_pending_portfolio_flush_timer("test end");
        ws::set_retry_pause_for_testing(nullptr);
        pf::set_dialogs(nullptr);
        po::set_writeback_timing_for_testing({});
    }

    // Takes an array with one entry per dialog, a path for a choice or null for a cancelled
    // dialog. A later call replaces the earlier script.
    void answer(const nlohmann::json& answers) {
        const auto file = stack.root() / "dialog-script.json";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before the next one hands the file over.
        std::ofstream(file) << answers.dump();
        pf::set_dialogs(pf::make_scripted_dialogs(file));
    }
    fs::path docs() const { return stack.root() / "docs"; }
    db_store::AppHandle& app() { return *stack.app; }
    // A portfolio document holding one item with this symbol.
    std::string portfolio(const std::string& name, const std::string& symbol) {
        const fs::path p = docs() / name;
        test::ops::make_portfolio(p,
                                  "INSERT INTO items (symbol, name, category, is_system) "
                                  "VALUES ('" +
                                      symbol + "', 'x', 'stock', 0)");
        return p.string();
    }
    // Rows of the portfolio in use (the active document's working copy).
    int active_rows(const std::string& sql) {
        // The path is asked for again on each call, because activating or saving under another
        // name changes which portfolio is in use. No path gives -1, like a failed query.
        auto wc = db_store::portfolio_db_path(app());
        return wc ? count_rows(*wc, sql) : -1;
    }
    // Returns void because ASSERT_ macros leave the function they stand in; a failure ends this
    // helper and is reported, but the calling test goes on.
    void activate(const std::string& path) {
        auto r = po::activate_portfolio_path(app(), edges, path);
        ASSERT_TRUE(r) << r.error();
    }
    void change_active(const std::string& symbol) {
        auto conn = db_store::open_portfolio_db(app());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(
            conn->db().exec("INSERT INTO items (symbol, name, category, is_system) VALUES "
                            "('" +
                            symbol + "', 'x', 'stock', 0)"));
        // The insert bypasses the app's own commands, so this call is what reports the edit to the
        // write-back.
        po::schedule_portfolio_flush_after_change(app(), "save_item");
    }

    // Declared first, so it is built before the other members and destroyed after them.
    test::ops::PrivateStack stack;
    test::LogCapture log;
    test::ops::EventRecorder events;
    po::DocumentEdges edges;
    int menu_rebuilds = 0;
    std::vector<std::string> cache_clears;
};

TEST_F(DocumentsTest, NewReplacesAnExistingFileSeedsTheWorkingCopyAndWritesTheDocument) {
    // The file chosen is an open portfolio with data of its own: nothing of it survives.
    const std::string path = portfolio("new.mwdb", "OLD");
    // Activation puts the OLD row into a working copy as well, so the test can tell whether New
    // discards both the file's data and that copy.
    activate(path);
    // Activation may have cleared the cache too; only the clears made by New are to be compared
    // below.
    cache_clears.clear();
    answer({path});
    auto r = po::new_portfolio(app(), edges);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, path);
    EXPECT_EQ(count_rows(path, "SELECT COUNT(*) FROM items"), 2)
        << "the document holds the two seeded items only";
    EXPECT_EQ(active_rows("SELECT COUNT(*) FROM items WHERE id IN (1, 2)"), 2);
    EXPECT_EQ(active_rows("SELECT COUNT(*) FROM items WHERE symbol = 'OLD'"), 0)
        << "the old working copy was discarded";
    EXPECT_EQ(stack.settings().last_portfolio_path, path);
    // Unlike cache_clears, this counter was not reset, so one rebuild is the total for the
    // activation and New together. The event count below spans both calls in the same way.
    EXPECT_EQ(menu_rebuilds, 1);
    EXPECT_EQ(cache_clears, std::vector<std::string>{"reset_system_items_for_new_portfolio"});
    // New leaves a write-back scheduled even though the document already holds the seeded rows.
    EXPECT_TRUE(po::pending_flush_timer_token_value().has_value());
    EXPECT_TRUE(log.has("reason='reset_system_items_for_new_portfolio'"));
    EXPECT_EQ(events.named(po::PORTFOLIO_CHANGED_EVENT).size(), 1u);
    EXPECT_TRUE(log.has("new_portfolio: created at " + path));
}

TEST_F(DocumentsTest, CancelledDialogsAnswerNull) {
    test::ops::ScriptedWriteback writeback;
    answer({nullptr, nullptr, nullptr});
    for (auto* cmd : {&po::new_portfolio, &po::open_portfolio, &po::save_portfolio_as}) {
        auto r = (*cmd)(app(), edges);
        // The outer result must be a success and the optional inside it empty: cancelling is an
        // answer, not an error.
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(menu_rebuilds, 0);
    EXPECT_EQ(stack.settings().last_portfolio_path, std::nullopt);
    EXPECT_EQ(writeback.exports(), 0) << "nothing is flushed before the dialog answered";
}

TEST_F(DocumentsTest, OpenOfAVanishedFileFails) {
    test::ops::ScriptedWriteback writeback;
    const std::string gone = (docs() / "gone.mwdb").string();
    answer({gone});
    auto r = po::open_portfolio(app(), edges);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "portfolio file does not exist: " + gone);
    // The flush comes before the check that the chosen file exists, so it is counted even though
    // the open fails.
    EXPECT_EQ(writeback.exports(), 1) << "the active portfolio was flushed first";
    EXPECT_TRUE(events.named(po::PORTFOLIO_CHANGED_EVENT).empty());
}

TEST_F(DocumentsTest, OpenMakesTheChosenFileActive) {
    const std::string path = portfolio("chosen.mwdb", "MINE");
    answer({path});
    auto r = po::open_portfolio(app(), edges);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, path);
    EXPECT_EQ(po::get_portfolio_path(app()), path);
    // Reading the row through the working copy shows that the file's content was taken over, not
    // just its path.
    EXPECT_EQ(active_rows("SELECT COUNT(*) FROM items WHERE symbol = 'MINE'"), 1);
    EXPECT_EQ(menu_rebuilds, 1);
    EXPECT_EQ(events.named(po::PORTFOLIO_CHANGED_EVENT).size(), 1u);
}

TEST_F(DocumentsTest, OpenRecentKeepsBusyFilesAndDropsDamagedOnes) {
    // The active document stays active when the switch fails.
    const std::string other = portfolio("other.mwdb", "O");
    activate(other);
    auto recent_first = [&](const std::string& path) {
        // Starts from the current settings and replaces only the recent list, so
        // last_portfolio_path keeps naming the active document for the checks further down.
        models::AppSettings s = stack.settings();
        s.recent_portfolios = std::vector<std::string>{path, other};
        stack.write_settings(s);
    };
    // Another program holds the file: it stays the user's, in the list.
    {
        const std::string path = portfolio("busy.mwdb", "B");
        recent_first(path);
        // Lives until the end of this block, so the file is still held while the command runs.
        test::ForeignLockHolder holder(path);
        ASSERT_TRUE(holder.locked());
        auto r = po::open_recent_portfolio(app(), edges, path);
        ASSERT_FALSE(r.has_value());
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // detail after the prefix is left open.
        EXPECT_EQ(
            r.error().rfind("failed to open portfolio file " + path + ": PORTFOLIO_FILE_BUSY", 0),
            0u)
            << r.error();
        EXPECT_EQ(stack.settings().recent_portfolios, (std::vector<std::string>{path, other}));
    }
    // A file that is no portfolio leaves the list.
    {
        const std::string path = (docs() / "damaged.mwdb").string();
        // The file exists but lacks the header that a SQLite database begins with, so this is a
        // failure to read it and not a missing file.
        std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
        recent_first(path);
        auto r = po::open_recent_portfolio(app(), edges, path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().rfind("failed to open portfolio file " + path + ": ", 0), 0u)
            << r.error();
        // The two failures must stay distinguishable, since a busy file keeps its place in the
        // list and a damaged one loses it.
        EXPECT_EQ(r.error().find("PORTFOLIO_FILE_BUSY"), std::string::npos) << r.error();
        EXPECT_EQ(stack.settings().recent_portfolios, std::vector<std::string>{other});
    }
    EXPECT_EQ(stack.settings().last_portfolio_path, other);
    EXPECT_EQ(po::get_portfolio_path(app()), other);
    // A missing file leaves the list at once.
    const std::string gone = (docs() / "gone.mwdb").string();
    models::AppSettings s = stack.settings();
    s.recent_portfolios = std::vector<std::string>{gone};
    stack.write_settings(s);
    auto r = po::open_recent_portfolio(app(), edges, gone);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "portfolio file does not exist: " + gone);
    EXPECT_TRUE(stack.settings().recent_portfolios->empty());
    EXPECT_TRUE(events.named(po::PORTFOLIO_CHANGED_EVENT).empty());
}

TEST_F(DocumentsTest, SaveAnswers) {
    // No document has been activated yet, so Save has no file to write to and asks for a name.
    EXPECT_EQ(po::save_portfolio_command(app()), "needsSaveAs");

    const std::string path = portfolio("a.mwdb", "A");
    activate(path);
    EXPECT_EQ(po::save_portfolio_command(app()), "unchanged");
    EXPECT_TRUE(log.has("file_io: save skipped, the portfolio has no unsaved changes"));

    change_active("SAVED");
    EXPECT_EQ(po::save_portfolio_command(app()), "saved");
    EXPECT_EQ(count_rows(path, "SELECT COUNT(*) FROM items WHERE symbol = 'SAVED'"), 1);
    EXPECT_FALSE(po::pending_flush_timer_token_value().has_value())
        << "Save took the timer's place";

    // Another program rewrote the document: Save refuses and writes nothing.
    change_active("LATER");
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "changed elsewhere";
    }
    // Read after the outside write, so the comparison below would show a single byte changed by
    // Save.
    const std::string theirs = bytes_of(path);
    auto r = po::save_portfolio_command(app());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("PORTFOLIO_DOCUMENT_CHANGED", 0), 0u) << r.error();
    EXPECT_EQ(bytes_of(path), theirs);
}

TEST_F(DocumentsTest, SaveAsFollowsItsThreeRoutes) {
    struct Case {
        const char* name;
        bool with_document;
        bool onto_itself;
    };
    const Case cases[] = {
        {"no document: the default database goes to the target", false, false},
        {"onto the active document itself", true, true},
        {"to another file", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each round its own names and symbol: the first uses S0 and S0-copy.mwdb, the
        // second S1.mwdb as both source and target, the third S2.mwdb and S2-copy.mwdb.
        const std::string tag = "S" + std::to_string(n++);
        std::string target = (docs() / (tag + "-copy.mwdb")).string();
        if (c.with_document) {
            const std::string active = portfolio(tag + ".mwdb", "BASE");
            activate(active);
            if (c.onto_itself) target = active;
        } else {
            // With no remembered path the default database is the portfolio in use, so
            // change_active() below edits that one.
            models::AppSettings s = stack.settings();
            s.last_portfolio_path.reset();
            stack.write_settings(s);
        }
        change_active(tag);
        answer({target});
        // The counter runs on across the rounds, so each round compares against its own starting
        // value.
        const int rebuilds = menu_rebuilds;
        auto r = po::save_portfolio_as(app(), edges);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, target);
        EXPECT_EQ(count_rows(target, "SELECT COUNT(*) FROM items WHERE symbol = '" + tag + "'"), 1)
            << "the target holds the change";
        EXPECT_EQ(po::get_portfolio_path(app()), target) << "the target is the active document";
        EXPECT_EQ(stack.settings().last_portfolio_path, target);
        EXPECT_EQ(menu_rebuilds, rebuilds + 1);
    }
}

// The first repair name carries no number and the next one starts at 2. Files are created step by
// step, so each expectation depends on the names already taken above it.
TEST(RepairTarget, NextFreeNameBesideTheFile) {
    test::TempDir dir;
    auto touch = [&](const char* name) { std::ofstream(dir.path() / name) << "x"; };
    touch("a.mwdb");
    auto target = [&](const char* name) {
        auto r = db_store::next_repaired_portfolio_path(dir.path() / name);
        return r ? r->filename().string() : "error: " + r.error();
    };
    EXPECT_EQ(target("a.mwdb"), "a-recovered.mwdb");
    touch("a-recovered.mwdb");
    EXPECT_EQ(target("a.mwdb"), "a-recovered-2.mwdb");
    EXPECT_EQ(target("a-recovered.mwdb"), "a-recovered-2.mwdb") << "an earlier suffix is dropped";
    touch("a-recovered-2.mwdb");
    // The suffix -recovered-2 is cut back to the stem a; a-recovered and a-recovered-2 are both
    // taken, so the answer is 3.
    EXPECT_EQ(target("a-recovered-2.mwdb"), "a-recovered-3.mwdb");

    auto json = po::get_portfolio_repair_target((dir.path() / "a.mwdb").string());
    ASSERT_TRUE(json.has_value());
    // Comparing the dumped text also fixes that path is the only key in the answer.
    nlohmann::ordered_json expected;
    expected["path"] = (dir.path() / "a-recovered-3.mwdb").string();
    EXPECT_EQ(json->dump(), expected.dump());
}

}  // namespace
}  // namespace morrowdesk
