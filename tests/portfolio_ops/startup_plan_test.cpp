/*
 * Checks the choice of what to open at startup: the launch file first, then the saved list, then
 * the bundled sample, and a new portfolio when none of them opens. Each plan test lays out files
 * and settings in a private home, calls prepare_startup_portfolio through plan() and compares the
 * answer with the settings and log lines left behind. A missing or damaged file is passed over,
 * but a busy one is kept as the choice. The last test needs none of this: it opens the sample
 * portfolio made by the build and checks its contents.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/app_settings.hpp"
#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/startup_plan_codec.hpp"
#include "support/activation.hpp"
#include "support/lock_holder.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;
namespace ws = workspace_store;

// The plan on the real settings store, workspace store and activation in a private home; the
// launch path and the menu rebuild (edges to modules above) are scripted and counted.
class StartupPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        docs = stack.root() / "home" / "Documents";
        resources = stack.root() / "app";
        fs::create_directories(docs);
        fs::create_directories(resources);
        // A document another program holds is reported busy at once instead of after the waits.
        ws::set_retry_pause_for_testing(
            [](const std::atomic<std::uint64_t>&, std::uint64_t, std::uint64_t) { return false; });
        // Fills the whole object, so the two callbacks below have to be set after it.
        edges = test::edges_without_upper_modules();
        // Hands the launch path over once and leaves nothing behind, so a second plan in the same
        // test starts without a launch request.
        edges.take_pending_path = [this] { return std::exchange(pending, std::nullopt); };
        edges.refresh_menu = [this]() -> std::expected<void, std::string> {
            ++menu_rebuilds;
            return {};
        };
    }
    // The replacement pause gives up at once, which must not carry over into tests that expect
    // real waiting.
    void TearDown() override { ws::set_retry_pause_for_testing(nullptr); }

    // No sample is placed in these folders by SetUp, so a test that adds none ends at the
    // new-portfolio plan once its files are used up.
    po::StartupFolders folders() const { return {docs, stack.root() / "home", resources}; }
    std::expected<po::StartupPortfolioPlan, std::string> plan() {
        return po::prepare_startup_portfolio(*stack.app, edges, folders());
    }
    // Turns a failure into text as well, so one string comparison covers both outcomes and shows
    // the error when it does not match.
    std::string plan_json() {
        auto p = plan();
        if (!p) return "error: " + p.error();
        return models::write_record(*p);
    }
    // A real portfolio under files/.
    std::string touch(const std::string& name) {
        const fs::path p = stack.root() / "files" / name;
        test::ops::make_portfolio(p);
        return p.string();
    }
    // A file that is no portfolio: its activation fails, and not for being busy.
    std::string damaged(const std::string& name) {
        const fs::path p = stack.root() / "files" / name;
        fs::create_directories(p.parent_path());
        // The file exists, so it passes a check for presence, but its 4096 bytes do not begin with
        // an SQLite header and opening it as a database fails.
        std::ofstream(p, std::ios::binary) << std::string(4096, 'x');
        return p.string();
    }
    // Changes only these two fields and keeps the other settings. For the recent list, nullopt
    // means unset, which is not the same as an empty list. The call itself counts as a settings
    // write.
    void saved_list(std::optional<std::string> last,
                    std::optional<std::vector<std::string>> recent) {
        models::AppSettings s = stack.settings();
        s.last_portfolio_path = std::move(last);
        s.recent_portfolios = std::move(recent);
        stack.write_settings(s);
    }
    // Counts log lines since the fixture was built, so tests compare two readings and do not
    // expect a fixed number.
    std::size_t settings_writes() const { return log.count("write_settings: persisting settings"); }

    // Comes first because the paths and the plan calls depend on it, and so it is destroyed last.
    test::ops::PrivateStack stack;
    test::LogCapture log;
    po::DocumentEdges edges;
    fs::path docs;
    fs::path resources;
    std::optional<std::string> pending;
    int menu_rebuilds = 0;
};

TEST_F(StartupPlanTest, NothingToOpenAnswersNewPortfolioWithNulls) {
    // Compared as text to show that the empty fields are written as null and not left out.
    EXPECT_EQ(plan_json(), R"({"action":"newPortfolio","filePath":null,"source":null})");
    // The menu is rebuilt even though nothing was opened.
    EXPECT_EQ(menu_rebuilds, 1);
    EXPECT_EQ(stack.settings().last_portfolio_path, std::nullopt) << "nothing was activated";
}

TEST_F(StartupPlanTest, LaunchFileOpensWithoutTouchingTheSavedList) {
    const std::string file = touch("launch.mwdb");
    pending = file;
    // Cleaning would trim the first entry and drop both as missing, so finding them unchanged
    // afterwards proves that a launch file skips the cleaning.
    saved_list(std::nullopt, std::vector<std::string>{" stale ", "/gone.mwdb"});
    // An ordered object keeps the keys in the order given here, which matters because the JSON is
    // compared as text.
    const std::string expected = nlohmann::ordered_json{
        {"action", "openExisting"},
        {"filePath", file},
        {"source", "launch"}}.dump();
    EXPECT_EQ(plan_json(), expected);
    EXPECT_EQ(stack.settings().recent_portfolios,
              (std::vector<std::string>{file, " stale ", "/gone.mwdb"}))
        << "the saved list was not cleaned, only the activation put the file first";
    EXPECT_EQ(po::get_portfolio_path(*stack.app), file);
    // The launch path is consumed: the next call no longer sees it.
    EXPECT_FALSE(pending.has_value());
}

TEST_F(StartupPlanTest, BusyFilesStayActive) {
    for (const char* source : {"launch", "recent"}) {
        SCOPED_TRACE(source);
        const std::string file = touch(std::string(source) + ".mwdb");
        // This one could be opened without trouble, so its not being chosen shows that the search
        // ends at the busy file.
        const std::string other = touch("other.mwdb");
        if (std::string(source) == "launch") {
            saved_list(std::nullopt, std::nullopt);
            pending = file;
        } else {
            // No launch path has to be cleared here: the first round's plan has already taken it.
            saved_list(std::nullopt, std::vector<std::string>{file, other});
        }
        // Created after the file and the settings are in place, and released at the end of the
        // round.
        test::ForeignLockHolder holder(file);
        ASSERT_TRUE(holder.locked());
        auto p = plan();
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(*p, (po::StartupPortfolioPlan{"openExisting", file, std::string(source)}))
            << "later entries are not tried";
        const auto settings = stack.settings();
        EXPECT_EQ(settings.last_portfolio_path, file);
        ASSERT_TRUE(settings.recent_portfolios.has_value());
        // The busy file is recorded as the newest entry although it could not be opened yet.
        EXPECT_EQ(settings.recent_portfolios->front(), file);
        EXPECT_TRUE(log.has("prepare_startup_portfolio: portfolio " + file +
                            " is temporarily busy, keeping it active: PORTFOLIO_FILE_BUSY"));
    }
}

TEST_F(StartupPlanTest, CleaningTrimsDeduplicatesAndKeepsTen) {
    std::vector<std::string> recent;
    // Damaged files exist, so cleaning keeps them, and each then fails to open. That leaves one
    // log line per entry tried, from which the order can be read.
    for (int i = 0; i < 12; ++i) recent.push_back(damaged("p" + std::to_string(i) + ".mwdb"));
    // Differs from p0 only in case and must stay a separate entry.
    const std::string upper = damaged("P0.mwdb");
    // The list gets 15 entries: a blank one, p0, P0, a missing file and p1 to p11.
    std::vector<std::string> stored = {"   ", recent[0], upper, "/missing/x.mwdb"};
    stored.insert(stored.end(), recent.begin() + 1, recent.end());
    // The last path is p0 with a no-break space, a blank and a tab around it. Trimming makes it
    // equal to the list's own p0, so the two count as one.
    saved_list("\u00a0 " + recent[0] + "\t", stored);
    // Every entry fails to open (not busy): each is dropped in turn, then the new-portfolio plan.
    std::vector<std::string> cleaned = {recent[0], upper};
    // Adds p1 to p8. With p0 and P0 that makes ten; p9 to p11 fall beyond the limit.
    cleaned.insert(cleaned.end(), recent.begin() + 1, recent.begin() + 9);

    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->action, "newPortfolio");
    // Tried in the cleaned order, ten kept, the rest not examined.
    const std::string text = log.text();
    std::size_t at = 0;
    // Each search starts where the previous line was found, so a path that was tried too early is
    // not found and the test fails.
    for (const auto& path : cleaned) {
        const auto found = text.find(
            "prepare_startup_portfolio: failed to activate recent portfolio " + path + ": ", at);
        ASSERT_NE(found, std::string::npos) << path;
        at = found;
    }
    EXPECT_EQ(log.count("prepare_startup_portfolio: failed to activate recent portfolio"), 10u);
    // The list is saved as empty, not as unset.
    EXPECT_EQ(stack.settings().recent_portfolios, std::vector<std::string>{});
    EXPECT_EQ(stack.settings().last_portfolio_path, std::nullopt);
}

TEST_F(StartupPlanTest, UnchangedSavedListIsNotWrittenBack) {
    const std::string a = touch("a.mwdb");
    // The last path is already the first entry, so neither the cleaning nor the activation has
    // anything to change.
    saved_list(a, std::vector<std::string>{a});
    // Read after saved_list, whose own write must not be counted.
    const auto writes = settings_writes();
    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (po::StartupPortfolioPlan{"openExisting", a, "recent"}));
    EXPECT_EQ(settings_writes(), writes);
}

TEST_F(StartupPlanTest, MissingLaunchFileFallsBackToTheSavedList) {
    const std::string a = touch("a.mwdb");
    pending = "/nowhere/launch.mwdb";
    // The missing path now stands in all three places: launch request, last path and recent list.
    // Each has to be passed over before a.mwdb is reached.
    saved_list("/nowhere/launch.mwdb", std::vector<std::string>{"/nowhere/launch.mwdb", a});
    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (po::StartupPortfolioPlan{"openExisting", a, "recent"}));
    EXPECT_TRUE(
        log.has("prepare_startup_portfolio: ignoring launch request for missing file "
                "/nowhere/launch.mwdb"));
    // Unlike after a successful launch, the list was cleaned here and saved without the missing
    // entry.
    EXPECT_EQ(stack.settings().recent_portfolios, std::vector<std::string>{a});
}

TEST_F(StartupPlanTest, ALaunchPathTooLongForTheSystemIsNamedAsSuch) {
    const std::string a = touch("a.mwdb");
    // The first folder name alone is longer than PATH_MAX, so the system refuses the path itself
    // instead of reporting that no such file exists.
    const std::string launch = "/" + std::string(PATH_MAX + 10, 'x') + "/launch.mwdb";
    pending = launch;
    saved_list(a, std::vector<std::string>{a});
    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (po::StartupPortfolioPlan{"openExisting", a, "recent"}));
    EXPECT_TRUE(
        log.has("prepare_startup_portfolio: ignoring launch request: failed to open "
                "portfolio file " +
                launch + ": the path is too long for this system"))
        << log.text();
    // The user must not be told the file is gone when it could not even be looked up.
    EXPECT_FALSE(log.has("missing file"));
}

TEST_F(StartupPlanTest, SampleIsCopiedOnceAndOpened) {
    const fs::path resource = resources / "resources" / "portfolios" / "Sample-Portfolio.mwdb";
    fs::create_directories(resource.parent_path());
    fs::copy_file(MORROWDESK_SAMPLE_PORTFOLIO_PATH, resource);
    const fs::path target = docs / "Portfolios" / "Sample-Portfolio.mwdb";
    fs::create_directories(target.parent_path());
    // A leftover log with no database beside it. SQLite looks for a log under exactly this name,
    // so it has to go before the fresh copy is opened.
    std::ofstream(target.string() + "-wal") << "stale";

    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, (po::StartupPortfolioPlan{"openExisting", target.string(), "sample"}));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + "-wal"));
    EXPECT_TRUE(log.has("prepare_startup_portfolio: copied bundled sample portfolio to " +
                        target.string()));

    // An existing copy is opened as it is, never overwritten, even without resources.
    test::ops::make_portfolio(target,
                              "INSERT INTO items (symbol, name, category, is_system) "
                              "VALUES ('EDITED', 'the user''s edit', 'stock', 0)");
    // With the bundled file gone, the second plan can only succeed by using the existing copy.
    fs::remove_all(resources / "resources");
    // The first plan saved the copy as the last and most recent portfolio. Left there, it would be
    // opened with the source "recent" and the sample step would not be reached.
    saved_list(std::nullopt, std::nullopt);
    p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->source, "sample");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE symbol = 'EDITED'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // The edited row would be missing if the sample had been copied over the file again.
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(StartupPlanTest, SampleThatFailsToOpenGivesNewPortfolioAndStays) {
    // Here the sample lies directly under portfolios, while the test above has it one level deeper
    // under resources: both places are searched.
    fs::create_directories(resources / "portfolios");
    std::ofstream(resources / "portfolios" / "Sample-Portfolio.mwdb") << std::string(4096, 'x');
    const fs::path target = docs / "Portfolios" / "Sample-Portfolio.mwdb";
    auto p = plan();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->action, "newPortfolio");
    // The copy is not deleted after the failure, so a later start finds it there.
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(log.has("prepare_startup_portfolio: failed to activate sample portfolio " +
                        target.string()));
}

TEST_F(StartupPlanTest, SampleFolderThatCannotBeCreatedFailsTheCommand) {
    fs::create_directories(resources / "portfolios");
    // The content need not be a database, since the copy fails before anything would be opened.
    std::ofstream(resources / "portfolios" / "Sample-Portfolio.mwdb") << "sample";
    // A plain file takes the folder's name, so the folder cannot be created. This is reported as
    // an error instead of falling back to a new portfolio.
    std::ofstream(docs / "Portfolios") << "a file where the folder should be";
    auto p = plan();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().rfind("failed to create sample portfolio directory " +
                                  (docs / "Portfolios").string() + ": ",
                              0),
              0u)
        << p.error();
}

TEST(SamplePortfolio, BuildWritesAValidPortfolioWithInventedData) {
    const fs::path sample = MORROWDESK_SAMPLE_PORTFOLIO_PATH;
    ASSERT_TRUE(fs::exists(sample)) << sample;
    EXPECT_FALSE(fs::exists(sample.string() + "-wal"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sample.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Gives the first column of the first row as text, or an empty string when there is no row.
    // The text belongs to the statement, so it is copied before the statement is finalized.
    auto scalar = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // The same two system items that activation seeds; the three others are the sample's own.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE is_system = 1"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM items WHERE is_system = 0"), "3");
    EXPECT_GT(std::stoi(scalar("SELECT COUNT(*) FROM quote_history")), 500);
    // Every booking of a holding has its Clearing Account mirror, and they point at each other.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tx s JOIN tx m ON m.id = s.mirror_tx_id "
                     "WHERE s.item_id <> 1 AND m.item_id = 1 AND m.mirror_tx_id = s.id"),
              scalar("SELECT COUNT(*) FROM tx WHERE item_id <> 1"));
    sqlite3_close(db);
}

}  // namespace
}  // namespace morrowdesk
