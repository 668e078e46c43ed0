#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "models/app_settings.hpp"
#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/startup_plan_codec.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;

// In-memory settings, scripted activations and recorded menu rebuilds around the plan.
class StartupPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        docs = root.path() / "home" / "Documents";
        resources = root.path() / "app";
        fs::create_directories(docs);
        fs::create_directories(resources);
    }

    po::StartupServices services() {
        po::StartupServices s;
        s.take_pending_path = [this] { return std::exchange(pending, std::nullopt); };
        s.read_settings = [this] { return settings; };
        s.write_settings =
            [this](const models::AppSettings& v) -> std::expected<void, std::string> {
            ++writes;
            settings = v;
            return {};
        };
        s.activate = [this](const std::string& path) -> std::expected<void, std::string> {
            activated.push_back(path);
            if (auto it = activation_errors.find(path); it != activation_errors.end())
                return std::unexpected(it->second);
            return {};
        };
        s.refresh_menu = [this]() -> std::expected<void, std::string> {
            ++menu_rebuilds;
            return {};
        };
        s.folders = [this] { return po::StartupFolders{docs, root.path() / "home", resources}; };
        return s;
    }

    std::string touch(const std::string& name) {
        const fs::path p = root.path() / "files" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p.string();
    }

    std::string plan_json(const po::StartupServices& s) {
        auto plan = po::prepare_startup_portfolio(s);
        if (!plan) return "error: " + plan.error();
        return models::write_record(*plan);
    }

    test::TempDir root;
    test::ops::LogCapture log;
    fs::path docs;
    fs::path resources;
    std::optional<std::string> pending;
    models::AppSettings settings;
    std::map<std::string, std::string> activation_errors;
    std::vector<std::string> activated;
    int writes = 0;
    int menu_rebuilds = 0;
};

TEST_F(StartupPlanTest, NothingToOpenAnswersNewPortfolioWithNulls) {
    EXPECT_EQ(plan_json(services()), R"({"action":"newPortfolio","filePath":null,"source":null})");
    EXPECT_EQ(menu_rebuilds, 1);
    EXPECT_TRUE(activated.empty());
}

TEST_F(StartupPlanTest, LaunchFileOpensWithoutTouchingTheSavedList) {
    const std::string file = touch("launch.mwdb");
    pending = file;
    settings.recent_portfolios = std::vector<std::string>{" stale ", "/gone.mwdb"};
    const std::string expected = nlohmann::ordered_json{
        {"action", "openExisting"},
        {"filePath", file},
        {"source", "launch"}}.dump();
    EXPECT_EQ(plan_json(services()), expected);
    EXPECT_EQ(writes, 0);
    // The launch path is consumed: the next call no longer sees it.
    EXPECT_FALSE(pending.has_value());
}

TEST_F(StartupPlanTest, BusyFilesStayActive) {
    for (const char* source : {"launch", "recent"}) {
        SCOPED_TRACE(source);
        settings = {};
        const std::string file = touch(std::string(source) + ".mwdb");
        const std::string other = touch("other.mwdb");
        activation_errors[file] =
            "PORTFOLIO_FILE_BUSY: the portfolio file '" + file + "' is temporarily in use";
        if (std::string(source) == "launch") {
            pending = file;
        } else {
            settings.recent_portfolios = std::vector<std::string>{file, other};
        }
        auto plan = po::prepare_startup_portfolio(services());
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(*plan, (po::StartupPortfolioPlan{"openExisting", file, std::string(source)}));
        EXPECT_EQ(settings.last_portfolio_path, file);
        ASSERT_TRUE(settings.recent_portfolios.has_value());
        EXPECT_EQ(settings.recent_portfolios->front(), file);
        EXPECT_TRUE(log.has("prepare_startup_portfolio: portfolio " + file +
                            " is temporarily busy, keeping it active: PORTFOLIO_FILE_BUSY"));
        EXPECT_EQ(std::count(activated.begin(), activated.end(), other), 0)
            << "later entries are not tried";
    }
}

TEST_F(StartupPlanTest, CleaningTrimsDeduplicatesAndKeepsTen) {
    std::vector<std::string> recent;
    for (int i = 0; i < 12; ++i) recent.push_back(touch("p" + std::to_string(i) + ".mwdb"));
    const std::string upper = touch("P0.mwdb");
    settings.last_portfolio_path = "\u00a0 " + recent[0] + "\t";
    std::vector<std::string> stored = {"   ", recent[0], upper, "/missing/x.mwdb"};
    stored.insert(stored.end(), recent.begin() + 1, recent.end());
    settings.recent_portfolios = stored;
    // Every entry fails to open (not busy): each is dropped in turn, then the new-portfolio plan.
    std::vector<std::string> cleaned = {recent[0], upper};
    cleaned.insert(cleaned.end(), recent.begin() + 1, recent.begin() + 9);
    for (const auto& p : cleaned)
        activation_errors[p] = "portfolio database is corrupted at '" + p + "'";

    auto s = services();
    bool checked = false;
    auto real_activate = s.activate;
    s.activate = [&](const std::string& path) {
        if (!checked) {
            checked = true;
            EXPECT_EQ(settings.recent_portfolios, cleaned) << "ten kept, the rest not examined";
            EXPECT_EQ(settings.last_portfolio_path, recent[0]);
        }
        return real_activate(path);
    };
    auto plan = po::prepare_startup_portfolio(s);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->action, "newPortfolio");
    EXPECT_EQ(activated, cleaned);
    EXPECT_EQ(settings.recent_portfolios, std::vector<std::string>{});
    EXPECT_EQ(settings.last_portfolio_path, std::nullopt);
    EXPECT_EQ(log.count("prepare_startup_portfolio: failed to activate recent portfolio"), 10u);
}

TEST_F(StartupPlanTest, UnchangedSavedListIsNotWrittenBack) {
    const std::string a = touch("a.mwdb");
    settings.last_portfolio_path = a;
    settings.recent_portfolios = std::vector<std::string>{a};
    auto plan = po::prepare_startup_portfolio(services());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, (po::StartupPortfolioPlan{"openExisting", a, "recent"}));
    EXPECT_EQ(writes, 0);
}

TEST_F(StartupPlanTest, MissingLaunchFileFallsBackToTheSavedList) {
    const std::string a = touch("a.mwdb");
    pending = "/nowhere/launch.mwdb";
    settings.last_portfolio_path = "/nowhere/launch.mwdb";
    settings.recent_portfolios = std::vector<std::string>{"/nowhere/launch.mwdb", a};
    auto plan = po::prepare_startup_portfolio(services());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(*plan, (po::StartupPortfolioPlan{"openExisting", a, "recent"}));
    EXPECT_TRUE(
        log.has("prepare_startup_portfolio: ignoring launch request for missing file "
                "/nowhere/launch.mwdb"));
    EXPECT_EQ(settings.recent_portfolios, std::vector<std::string>{a});
}

TEST_F(StartupPlanTest, SampleIsCopiedOnceAndOpened) {
    const fs::path resource = resources / "resources" / "portfolios" / "Sample-Portfolio.mwdb";
    fs::create_directories(resource.parent_path());
    std::ofstream(resource) << "sample bytes";
    const fs::path target = docs / "Portfolios" / "Sample-Portfolio.mwdb";
    fs::create_directories(target.parent_path());
    std::ofstream(target.string() + "-wal") << "stale";

    auto plan = po::prepare_startup_portfolio(services());
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(*plan, (po::StartupPortfolioPlan{"openExisting", target.string(), "sample"}));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + "-wal"));
    EXPECT_TRUE(log.has("prepare_startup_portfolio: copied bundled sample portfolio to " +
                        target.string()));

    // An existing copy is opened as it is, never overwritten, even without resources.
    std::ofstream(target) << "the user's edits";
    fs::remove_all(resources / "resources");
    plan = po::prepare_startup_portfolio(services());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->source, "sample");
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "the user's edits");
}

TEST_F(StartupPlanTest, SampleThatFailsToOpenGivesNewPortfolioAndStays) {
    fs::create_directories(resources / "portfolios");
    std::ofstream(resources / "portfolios" / "Sample-Portfolio.mwdb") << "sample";
    const fs::path target = docs / "Portfolios" / "Sample-Portfolio.mwdb";
    activation_errors[target.string()] = "portfolio database is corrupted at 'x'";
    auto plan = po::prepare_startup_portfolio(services());
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->action, "newPortfolio");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(log.has("prepare_startup_portfolio: failed to activate sample portfolio " +
                        target.string()));
}

TEST_F(StartupPlanTest, SampleFolderThatCannotBeCreatedFailsTheCommand) {
    fs::create_directories(resources / "portfolios");
    std::ofstream(resources / "portfolios" / "Sample-Portfolio.mwdb") << "sample";
    std::ofstream(docs / "Portfolios") << "a file where the folder should be";
    auto plan = po::prepare_startup_portfolio(services());
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().rfind("failed to create sample portfolio directory " +
                                     (docs / "Portfolios").string() + ": ",
                                 0),
              0u)
        << plan.error();
}

TEST(SamplePortfolio, BuildWritesAValidPortfolioWithInventedData) {
    const fs::path sample = MORROWDESK_SAMPLE_PORTFOLIO_PATH;
    ASSERT_TRUE(fs::exists(sample)) << sample;
    EXPECT_FALSE(fs::exists(sample.string() + "-wal"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sample.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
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
