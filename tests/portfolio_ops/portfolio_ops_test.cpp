#include "portfolio_ops/portfolio_ops.hpp"

#include <gtest/gtest.h>

#include "support/activation.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace po = morrowdesk::portfolio_ops;

class CompactionTest : public ::testing::Test {
protected:
    ~CompactionTest() override { po::set_compaction_pause_for_testing(nullptr); }
    TempDir tmp;
    LogCapture log;
};

TEST_F(CompactionTest, WaitsForAnOpenConnectionThenCompacts) {
    const fs::path db = tmp.path() / "portfolio.db";
    make_db(db, {"a", "b"});
    auto open_claim = db_store::PortfolioAccess::acquire(db, false);
    ASSERT_TRUE(open_claim);
    std::vector<std::uint64_t> waits;
    po::set_compaction_pause_for_testing([&](std::uint64_t ms) {
        waits.push_back(ms);
        if (waits.size() == 4) open_claim = std::unexpected(std::string());  // the command ends
    });
    auto sizes = po::compact_working_copy(db);
    ASSERT_TRUE(sizes) << sizes.error();
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{100, 200, 400, 800}));
    for (int n = 1; n <= 4; ++n)
        EXPECT_TRUE(log.has("file_io: compact waiting attempt=" + std::to_string(n) + " path='" +
                            db.string() + "': Portfolio database is busy"));
    EXPECT_FALSE(log.has("attempt=5"));
    EXPECT_TRUE(log.has("file_io: compact done path='" + db.string() + "' size_before="));
    EXPECT_EQ(read_notes(db), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CompactionTest, RefusedSixTimesAnswersTheRefusalUnchanged) {
    const fs::path db = tmp.path() / "portfolio.db";
    make_db(db, {});
    auto open_claim = db_store::PortfolioAccess::acquire(db, false);
    po::set_compaction_pause_for_testing([](std::uint64_t) {});
    auto sizes = po::compact_working_copy(db);
    ASSERT_FALSE(sizes);
    EXPECT_EQ(sizes.error(),
              "Portfolio database is busy; retry after the current operation finishes");
    EXPECT_TRUE(log.has("file_io: compact failed path='"));
}

TEST_F(CompactionTest, MissingFileFailsBeforeAnyClaim) {
    auto sizes = po::compact_working_copy(tmp.path() / "none.db");
    ASSERT_FALSE(sizes);
    EXPECT_TRUE(sizes.error().starts_with("failed to read portfolio size before compaction: "));
}

TEST_F(CompactionTest, SideFilesGoAndMissingOnesAreNoError) {
    const fs::path db = tmp.path() / "x.db";
    for (const char* s : {"-wal", "-shm", "-journal"}) write_bytes(db.string() + s, "x");
    ASSERT_TRUE(po::clear_sqlite_sidecars(db));
    for (const char* s : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(db.string() + s));
    EXPECT_TRUE(po::clear_sqlite_sidecars(tmp.path() / "no" / "folder" / "x.db"));
}

TEST_F(CompactionTest, BackupRefusesOneFileUnderTwoNames) {
    const fs::path db = tmp.path() / "p.db";
    make_db(db, {"a"});
    const std::string before = read_bytes(db);
    auto r = po::backup_portfolio_with_sqlite(db, tmp.path() / "." / "p.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The source and destination portfolio must be different files");
    EXPECT_EQ(read_bytes(db), before);
}

TEST_F(CompactionTest, BackupCreatesTheFolderAndLeavesNoSideFiles) {
    const fs::path src = tmp.path() / "p.db";
    make_db(src, {"a", "b"});
    const fs::path dst = tmp.path() / "new" / "folder" / "copy.db";
    ASSERT_TRUE(po::backup_portfolio_with_sqlite(src, dst));
    EXPECT_EQ(read_notes(dst), (std::vector<std::string>{"a", "b"}));
    for (const char* s : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(dst.string() + s));
    // Claims were released: both files can be claimed exclusively again.
    EXPECT_TRUE(db_store::PortfolioAccess::acquire(src, true));
    EXPECT_TRUE(db_store::PortfolioAccess::acquire(dst, true));
}

class ActivationTest : public ::testing::Test, public WorkspaceFixture {
protected:
    void SetUp() override {
        settings_file = tmp.path() / "settings.json";
        write_bytes(
            settings_file,
            R"({"lastPortfolioPath":null,"locale":"de-DE","recentPortfolios":["/old/a.mwdb"]})");
        app.last.reset();
        services = activation_without_upper_modules();
        services.settings.read = [this] {
            auto s = nlohmann::json::parse(read_bytes(settings_file));
            return s;
        };
        services.settings.write =
            [this](const nlohmann::json& s) -> std::expected<void, std::string> {
            ++writes;
            if (fail_write_after >= 0 && writes > fail_write_after) {
                return std::unexpected(std::string("disk full"));
            }
            write_bytes(settings_file, s.dump());
            app.last = s.value("lastPortfolioPath", nlohmann::json()).is_string()
                           ? std::optional<std::string>(s["lastPortfolioPath"].get<std::string>())
                           : std::nullopt;
            return {};
        };
    }
    void TearDown() override { po::set_activation_services({}); }

    fs::path settings_file;
    po::ActivationServices services;
    int writes = 0;
    int fail_write_after = -1;
};

TEST_F(ActivationTest, ActivatesAndSeedsTheWorkingCopy) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    std::string cleared;
    services.clear_quote_metrics_cache = [&](std::string_view reason) { cleared = reason; };
    po::set_activation_services(services);
    ASSERT_TRUE(po::activate_portfolio_path(app, doc.string()));
    auto s = nlohmann::json::parse(read_bytes(settings_file));
    EXPECT_EQ(s["lastPortfolioPath"], doc.string());
    EXPECT_EQ(s["recentPortfolios"], (nlohmann::json{doc.string(), "/old/a.mwdb"}));
    EXPECT_EQ(cleared, "activate_portfolio_path");
    auto entry = entry_for(doc);
    sqlite3* db = nullptr;
    sqlite3_open_v2(copy_of(entry.id).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items WHERE is_system = 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(ActivationTest, SeedingFailureRestoresTheSettingsByteForByte) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    const std::string before = read_bytes(settings_file);
    services.seed_system_items =
        [](const db_store::Connection&) -> std::expected<void, std::string> {
        return std::unexpected(
            std::string("failed to insert clearing account item: disk I/O error"));
    };
    po::set_activation_services(services);
    auto r = po::activate_portfolio_path(app, doc.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "failed to seed system items: failed to insert clearing account item: disk I/O error");
    EXPECT_EQ(read_bytes(settings_file), before);
    EXPECT_FALSE(app.last);
}

TEST_F(ActivationTest, FailedRollbackKeepsTheStepErrorAndWarns) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    fail_write_after = 1;
    services.seed_system_items =
        [](const db_store::Connection&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("boom"));
    };
    po::set_activation_services(services);
    auto r = po::activate_portfolio_path(app, doc.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to seed system items: boom");
    EXPECT_TRUE(
        log.has("activate_portfolio_path: failed to revert settings after activation error for '" +
                doc.string() + "': disk full"));
    EXPECT_EQ(app.last, doc.string());
}

// An upward step the shell did not install stops activation before anything changes, naming
// the step, instead of skipping it.
TEST_F(ActivationTest, UnsetUpwardStepFailsLoudlyAndChangesNothing) {
    const fs::path doc = docs() / "Family.mwdb";
    make_db(doc, {"x"});
    const std::string before = read_bytes(settings_file);
    const std::vector<std::pair<std::string, void (*)(po::ActivationServices&)>> cases = {
        {"prepare_drive_link", [](po::ActivationServices& s) { s.prepare_drive_link = nullptr; }},
        {"apply_server_config_snapshot",
         [](po::ActivationServices& s) { s.apply_server_config_snapshot = nullptr; }},
        {"refresh_server_config_snapshot",
         [](po::ActivationServices& s) { s.refresh_server_config_snapshot = nullptr; }},
        {"clear_quote_metrics_cache",
         [](po::ActivationServices& s) { s.clear_quote_metrics_cache = nullptr; }},
    };
    for (const auto& [name, unset] : cases) {
        auto partial = services;
        unset(partial);
        po::set_activation_services(partial);
        auto r = po::activate_portfolio_path(app, doc.string());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "activation service `" + name + "` is not installed");
    }
    po::set_activation_services({});
    auto r = po::activate_portfolio_path(app, doc.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "activation service `prepare_drive_link` is not installed");
    EXPECT_EQ(read_bytes(settings_file), before);
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(app.last);
}

TEST_F(ActivationTest, WorkingCopyFailureLeavesTheSettingsUntouched) {
    const std::string before = read_bytes(settings_file);
    po::set_activation_services(services);
    auto r = po::activate_portfolio_path(app, (docs() / "missing.mwdb").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(read_bytes(settings_file), before);
    EXPECT_EQ(writes, 0);
}

TEST(RecentList, MovesToTheFrontAndKeepsTen) {
    nlohmann::json s = {{"recentPortfolios", nlohmann::json::array()}};
    for (int i = 0; i < 12; ++i) po::track_recent_portfolio(s, "/p" + std::to_string(i));
    po::track_recent_portfolio(s, "/p5");
    po::track_recent_portfolio(s, "/P5");  // another case is another entry
    EXPECT_EQ(s["recentPortfolios"].size(), 10u);
    EXPECT_EQ(s["recentPortfolios"][0], "/P5");
    EXPECT_EQ(s["recentPortfolios"][1], "/p5");
    EXPECT_EQ(s["recentPortfolios"][2], "/p11");
    EXPECT_EQ(s["lastPortfolioPath"], "/P5");
}

}  // namespace
}  // namespace morrowdesk::test
