/*
 * Tests the file operations on portfolio databases (compaction, side-file removal, backup) and
 * then the activation of a document. The first group works on real SQLite files in a temporary
 * folder, with the pause between compaction attempts replaced by a callback. The second runs
 * activation against the real settings and workspace stores in a private home, while calls to
 * higher modules go through a DocumentEdges object whose members a test can swap or unset. Its
 * failure tests compare the configuration file byte for byte, since a failed activation has to put
 * the saved state back unless the rollback itself fails.
 */
#include "portfolio_ops/portfolio_ops.hpp"

#include <gtest/gtest.h>

#include "models/app_settings.hpp"
#include "ops_support.hpp"
#include "settings_store/settings_store.hpp"
#include "support/activation.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace po = morrowdesk::portfolio_ops;

class CompactionTest : public ::testing::Test {
protected:
    // The callback may capture locals of a test body by reference, so it must be gone before
    // another test compacts anything.
    ~CompactionTest() override { po::set_compaction_pause_for_testing(nullptr); }
    TempDir tmp;
    LogCapture log;
};

TEST_F(CompactionTest, WaitsForAnOpenConnectionThenCompacts) {
    const fs::path db = tmp.path() / "portfolio.db";
    make_db(db, {"a", "b"});
    // The claim is not exclusive, as a running command would hold it, but it is enough to make
    // compaction wait.
    auto open_claim = db_store::PortfolioAccess::acquire(db, false);
    ASSERT_TRUE(open_claim);
    std::vector<std::uint64_t> waits;
    po::set_compaction_pause_for_testing([&](std::uint64_t ms) {
        waits.push_back(ms);
        // Overwriting the result with an error destroys the claim it held. This happens inside the
        // fourth pause, so attempts 1 to 4 are refused and the fifth goes through.
        if (waits.size() == 4) open_claim = std::unexpected(std::string());  // the command ends
    });
    auto sizes = po::compact_working_copy(db);
    ASSERT_TRUE(sizes) << sizes.error();
    // The pause doubles each time. The 1500 ms in total are only requested: the callback returns
    // at once, so the test does not sleep.
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{100, 200, 400, 800}));
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(log.has("file_io: compact waiting attempt=" + std::to_string(n) + " path='" +
                            db.string() + "': Portfolio database is busy"));
    // The waiting line is written for refused attempts, and the fifth was not refused.
    EXPECT_FALSE(log.has("attempt=5"));
    EXPECT_TRUE(log.has("file_io: compact done path='" + db.string() + "' size_before="));
    EXPECT_EQ(read_notes(db), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CompactionTest, RefusedSixTimesAnswersTheRefusalUnchanged) {
    const fs::path db = tmp.path() / "portfolio.db";
    make_db(db, {});
    auto open_claim = db_store::PortfolioAccess::acquire(db, false);
    // The claim stays held for the whole call and the pauses take no time, so the attempts run out
    // quickly.
    po::set_compaction_pause_for_testing([](std::uint64_t) {});
    auto sizes = po::compact_working_copy(db);
    ASSERT_FALSE(sizes);
    // The whole text is compared: the refusal comes back without a prefix, while the log gets a
    // line of its own.
    EXPECT_EQ(sizes.error(),
              "Portfolio database is busy; retry after the current operation finishes");
    EXPECT_TRUE(log.has("file_io: compact failed path='"));
}

TEST_F(CompactionTest, MissingFileFailsBeforeAnyClaim) {
    auto sizes = po::compact_working_copy(tmp.path() / "none.db");
    ASSERT_FALSE(sizes);
    // Only the beginning is compared, because what follows describes the underlying error.
    EXPECT_TRUE(sizes.error().starts_with("failed to read portfolio size before compaction: "));
}

TEST_F(CompactionTest, SideFilesGoAndMissingOnesAreNoError) {
    const fs::path db = tmp.path() / "x.db";
    // Only the side files are created, not x.db itself: their names are derived from the path, and
    // the database need not exist.
    for (const char* s : {"-wal", "-shm", "-journal"}) write_bytes(db.string() + s, "x");
    ASSERT_TRUE(po::clear_sqlite_sidecars(db));
    for (const char* s : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(db.string() + s));
    // Here even the folder is missing, which still counts as success because there is nothing left
    // to remove.
    EXPECT_TRUE(po::clear_sqlite_sidecars(tmp.path() / "no" / "folder" / "x.db"));
}

TEST_F(CompactionTest, BackupRefusesOneFileUnderTwoNames) {
    const fs::path db = tmp.path() / "p.db";
    make_db(db, {"a"});
    const std::string before = read_bytes(db);
    // The extra "." makes the two paths differ as text though they lead to the same file, so
    // comparing the strings would not be enough to refuse this.
    auto r = po::backup_portfolio_with_sqlite(db, tmp.path() / "." / "p.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The source and destination portfolio must be different files");
    // The refusal has to come before anything is written, or the source would be damaged by its
    // own backup.
    EXPECT_EQ(read_bytes(db), before);
}

TEST_F(CompactionTest, BackupCreatesTheFolderAndLeavesNoSideFiles) {
    const fs::path src = tmp.path() / "p.db";
    make_db(src, {"a", "b"});
    // Neither "new" nor "folder" exists yet, so two levels have to be created.
    const fs::path dst = tmp.path() / "new" / "folder" / "copy.db";
    ASSERT_TRUE(po::backup_portfolio_with_sqlite(src, dst));
    EXPECT_EQ(read_notes(dst), (std::vector<std::string>{"a", "b"}));
    for (const char* s : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(dst.string() + s));
    // Claims were released: both files can be claimed exclusively again.
    EXPECT_TRUE(db_store::PortfolioAccess::acquire(src, true));
    EXPECT_TRUE(db_store::PortfolioAccess::acquire(dst, true));
}

// Activation on the real settings store and workspace store in a private home; the edges to
// the modules above record what they were asked.
class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        models::AppSettings initial = settings_store::read_settings();
        initial.locale = "de-DE";
        // An older entry is needed to show that activation puts the new document in front of it
        // and keeps it.
        initial.recent_portfolios = std::vector<std::string>{"/old/a.mwdb"};
        stack.write_settings(initial);
        edges = edges_without_upper_modules();
        // Has to follow the assignment above, which replaces the whole object and would drop this
        // callback.
        edges.clear_quote_metrics_cache = [this](std::string_view reason) { cleared = reason; };
    }
    fs::path docs() const { return stack.root() / "docs"; }
    // A document whose items table refuses every insert: the seeding step fails on it.
    fs::path refusing_document() {
        // The table is emptied first so that no existing row can spare the seeding step its
        // insert; the trigger then aborts that insert with a text the tests can recognise.
        const fs::path doc = docs() / "Refusing.mwdb";
        ops::make_portfolio(doc,
                            "DELETE FROM items; CREATE TRIGGER refuse BEFORE INSERT ON items "
                            "BEGIN SELECT RAISE(ABORT, 'items are read-only here'); END;");
        return doc;
    }

    // Declared first and so destroyed last: the private home outlasts the other members.
    ops::PrivateStack stack;
    LogCapture log;
    po::DocumentEdges edges;
    std::string cleared;
};

TEST_F(ActivationTest, ActivatesAndSeedsTheWorkingCopy) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    ASSERT_TRUE(po::activate_portfolio_path(*stack.app, edges, doc.string()));
    const auto settings = stack.settings();
    EXPECT_EQ(settings.last_portfolio_path, doc.string());
    EXPECT_EQ(settings.recent_portfolios, (std::vector<std::string>{doc.string(), "/old/a.mwdb"}));
    EXPECT_EQ(cleared, "activate_portfolio_path");
    auto copy = db_store::portfolio_db_path(*stack.app);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_NE(*copy, doc) << "the working copy is used, not the document";
    sqlite3* db = nullptr;
    sqlite3_open_v2(copy->c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE is_system = 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The two system rows are counted in the working copy itself, through a separate read-only
    // connection.
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(ActivationTest, SeedingFailureRestoresTheSettingsByteForByte) {
    const fs::path doc = refusing_document();
    // Read after SetUp has saved its settings, so this is the state a rollback must reproduce,
    // down to formatting and key order.
    const std::string before = read_bytes(stack.config_file());
    auto r = po::activate_portfolio_path(*stack.app, edges, doc.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "failed to seed system items: failed to insert clearing account item: items are "
              "read-only here");
    EXPECT_EQ(read_bytes(stack.config_file()), before);
    EXPECT_EQ(stack.app->last_portfolio_path(), std::nullopt);
    // The cache is cleared only once seeding has succeeded, so the callback has not run here.
    EXPECT_EQ(cleared, "") << "nothing was activated";
}

TEST_F(ActivationTest, FailedRollbackKeepsTheStepErrorAndWarns) {
    const fs::path doc = refusing_document();
    const fs::path config = stack.config_file();
    // Between the settings switch and the seeding, the configuration folder becomes a file:
    // writing the previous settings back fails.
    edges.apply_server_config_snapshot = [&](db_store::AppHandle&) {
        // A plain file under the folder's name also keeps the folder from being created again,
        // which merely deleting it would not.
        fs::remove_all(config.parent_path());
        write_bytes(config.parent_path(), "a file where the folder was");
    };
    auto r = po::activate_portfolio_path(*stack.app, edges, doc.string());
    ASSERT_FALSE(r);
    // The caller gets the error of the step that failed first; the failed rollback appears only in
    // the log.
    EXPECT_EQ(r.error().rfind("failed to seed system items: ", 0), 0u) << r.error();
    EXPECT_TRUE(
        log.has("activate_portfolio_path: failed to revert settings after activation error for '" +
                doc.string() + "': "));
    // The opposite of the case above: without a rollback the switch to the new document stays in
    // effect.
    EXPECT_EQ(stack.app->last_portfolio_path(), doc.string());
}

// An upward edge the shell did not fill stops activation before anything changes, naming it,
// instead of skipping it.
TEST_F(ActivationTest, UnsetUpwardEdgeFailsLoudlyAndChangesNothing) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    const std::string before = read_bytes(stack.config_file());
    const std::vector<std::pair<std::string, void (*)(po::DocumentEdges&)>> cases = {
        {"prepare_drive_link", [](po::DocumentEdges& e) { e.prepare_drive_link = nullptr; }},
        {"apply_server_config_snapshot",
         [](po::DocumentEdges& e) { e.apply_server_config_snapshot = nullptr; }},
        {"refresh_server_config_snapshot",
         [](po::DocumentEdges& e) { e.refresh_server_config_snapshot = nullptr; }},
        {"clear_quote_metrics_cache",
         [](po::DocumentEdges& e) { e.clear_quote_metrics_cache = nullptr; }},
    };
    for (const auto& [name, unset] : cases) {
        // Works on a copy, so each round lacks exactly one edge and the fixture's set stays
        // complete.
        auto partial = edges;
        unset(partial);
        auto r = po::activate_portfolio_path(*stack.app, partial, doc.string());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "activation service `" + name + "` is not installed");
    }
    // With every edge unset the error names the first one checked.
    auto r = po::activate_portfolio_path(*stack.app, po::DocumentEdges{}, doc.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "activation service `prepare_drive_link` is not installed");
    EXPECT_EQ(read_bytes(stack.config_file()), before);
    EXPECT_EQ(stack.app->last_portfolio_path(), std::nullopt);
    EXPECT_FALSE(ws::find_existing(*stack.app, doc)) << "no working copy was made";
}

TEST_F(ActivationTest, WorkingCopyFailureLeavesTheSettingsUntouched) {
    const std::string before = read_bytes(stack.config_file());
    // SetUp has already saved settings, so the count is compared with its value here and not with
    // zero.
    const auto writes = log.count("write_settings: persisting settings");
    auto r = po::activate_portfolio_path(*stack.app, edges, (docs() / "missing.mwdb").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(read_bytes(stack.config_file()), before);
    // Equal bytes alone would also result from a switch that was rolled back; the unchanged count
    // shows that nothing was written at all.
    EXPECT_EQ(log.count("write_settings: persisting settings"), writes);
}

}  // namespace
}  // namespace morrowdesk::test
