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
#include "settings_store/settings_store.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;
namespace pf = platform;
using namespace std::chrono_literals;

// The active document is lastPortfolioPath of in-memory settings while its file exists; its
// working copy is a real SQLite file under the local data root.
class SettingsApp final : public db_store::AppHandle {
public:
    SettingsApp(fs::path root, models::AppSettings& settings)
        : root_(std::move(root)), settings_(settings) {}
    std::optional<std::string> last_portfolio_path() override {
        return settings_.last_portfolio_path;
    }
    void forget_last_portfolio_path(const std::string&, bool) override {
        settings_.last_portfolio_path.reset();
    }
    std::expected<fs::path, std::string> working_copy_for_document(const fs::path& doc) override {
        return root_ / "portfolios" / (doc.stem().string() + ".db");
    }
    std::expected<fs::path, std::string> local_data_root() override { return root_; }

private:
    fs::path root_;
    models::AppSettings& settings_;
};

class DocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        po::set_writeback_timing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
        fs::create_directories(root.path() / "docs");
    }
    void TearDown() override {
        pf::set_dialogs(nullptr);
        po::set_writeback_timing({});
    }

    void answer(const nlohmann::json& answers) {
        const auto file = root.path() / "dialog-script.json";
        std::ofstream(file) << answers.dump();
        pf::set_dialogs(pf::make_scripted_dialogs(file));
    }

    std::string doc(const std::string& name, const std::string& content = "x") {
        const fs::path p = root.path() / "docs" / name;
        std::ofstream(p) << content;
        return p.string();
    }

    po::DocumentServices services() {
        po::DocumentServices s;
        s.base.read_settings = [this] { return settings; };
        s.base.write_settings = [this](const models::AppSettings& v) -> po::DocResult {
            settings = v;
            return {};
        };
        s.base.activate = [this](const std::string& path) -> po::DocResult {
            calls.push_back("activate " + path);
            if (auto it = activation_errors.find(path); it != activation_errors.end())
                return std::unexpected(it->second);
            settings_store::track_recent_portfolio(settings, path);
            return {};
        };
        s.base.refresh_menu = [this]() -> po::DocResult {
            calls.push_back("menu");
            return {};
        };
        s.active_document_path = [this]() -> std::optional<std::string> {
            if (settings.last_portfolio_path && fs::exists(*settings.last_portfolio_path))
                return settings.last_portfolio_path;
            return std::nullopt;
        };
        s.is_dirty = [this] { return dirty; };
        s.clear_quote_metrics_cache = [](std::string_view) {};
        s.export_active_strict = [this]() -> po::DocResult {
            calls.push_back("export strict");
            if (!strict_error.empty()) return std::unexpected(strict_error);
            return {};
        };
        s.export_active_forced = [this]() -> po::DocResult {
            calls.push_back("export forced");
            return {};
        };
        s.export_active_as = [this](const fs::path& t) -> po::DocResult {
            calls.push_back("export as " + t.string());
            return {};
        };
        s.export_unlinked_as = [this](const fs::path&, const fs::path& t) -> po::DocResult {
            calls.push_back("export unlinked " + t.string());
            return {};
        };
        s.discard_working_copy = [this](const fs::path& d) -> po::DocResult {
            calls.push_back("discard " + d.string());
            return {};
        };
        s.prepare_for_activation = [this](const fs::path& d) -> po::DocResult {
            calls.push_back("prepare " + d.string());
            return {};
        };
        s.compact_working_copy = [this](const fs::path&) -> po::DocResult {
            calls.push_back("compact");
            return {};
        };
        return s;
    }

    test::TempDir root;
    test::ops::LogCapture log;
    test::ops::EventRecorder events;
    test::ops::ScriptedWriteback writeback;
    models::AppSettings settings;
    SettingsApp app{root.path(), settings};
    std::map<std::string, std::string> activation_errors;
    std::vector<std::string> calls;
    std::string strict_error;
    bool dirty = false;
};

int count_rows(const fs::path& db, const char* sql) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

TEST_F(DocumentsTest, NewReplacesAnExistingFileSeedsTheWorkingCopyAndWritesTheDocument) {
    const std::string path = doc("new.mwdb", "an older portfolio");
    answer({path});
    auto r = po::new_portfolio(app, services());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, path);
    EXPECT_EQ(fs::file_size(path), 0u) << "the old file was replaced by an empty one";
    EXPECT_EQ(settings.last_portfolio_path, path);
    EXPECT_EQ(calls, (std::vector<std::string>{"discard " + path, "prepare " + path,
                                               "export forced", "menu"}));
    const fs::path working_copy = root.path() / "portfolios" / "new.db";
    EXPECT_EQ(count_rows(working_copy, "SELECT COUNT(*) FROM items WHERE id IN (1, 2)"), 2);
    EXPECT_TRUE(po::pending_flush_timer_token_value().has_value());
    EXPECT_TRUE(log.has("reason='reset_system_items_for_new_portfolio'"));
    EXPECT_EQ(events.named(po::PORTFOLIO_CHANGED_EVENT).size(), 1u);
    EXPECT_TRUE(log.has("new_portfolio: created at " + path));
}

TEST_F(DocumentsTest, CancelledDialogsAnswerNull) {
    answer({nullptr, nullptr, nullptr});
    auto s = services();
    for (auto* cmd : {&po::new_portfolio, &po::open_portfolio, &po::save_portfolio_as}) {
        auto r = (*cmd)(app, s);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(writeback.exports(), 0) << "nothing is flushed before the dialog answered";
}

TEST_F(DocumentsTest, OpenOfAVanishedFileFails) {
    const std::string gone = (root.path() / "docs" / "gone.mwdb").string();
    answer({gone});
    auto r = po::open_portfolio(app, services());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "portfolio file does not exist: " + gone);
    EXPECT_EQ(writeback.exports(), 1) << "the active portfolio was flushed first";
    EXPECT_TRUE(events.named(po::PORTFOLIO_CHANGED_EVENT).empty());
}

TEST_F(DocumentsTest, OpenRecentKeepsBusyFilesAndDropsDamagedOnes) {
    struct Case {
        const char* error;
        bool stays_recent;
    };
    for (const Case& c : {Case{"PORTFOLIO_FILE_BUSY: the portfolio file is in use", true},
                          Case{"portfolio database is corrupted at 'x'", false}}) {
        SCOPED_TRACE(c.error);
        const std::string path = doc("recent.mwdb");
        const std::string other = doc("other.mwdb");
        settings.recent_portfolios = std::vector<std::string>{path, other};
        settings.last_portfolio_path = path;
        activation_errors[path] = c.error;
        auto r = po::open_recent_portfolio(app, services(), path);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "failed to open portfolio file " + path + ": " + c.error);
        const auto& recent = *settings.recent_portfolios;
        EXPECT_EQ(std::find(recent.begin(), recent.end(), path) != recent.end(), c.stays_recent);
        EXPECT_EQ(settings.last_portfolio_path, c.stays_recent ? path : other);
    }
    // A missing file leaves the list at once.
    const std::string gone = (root.path() / "docs" / "gone.mwdb").string();
    settings.recent_portfolios = std::vector<std::string>{gone};
    auto r = po::open_recent_portfolio(app, services(), gone);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "portfolio file does not exist: " + gone);
    EXPECT_TRUE(settings.recent_portfolios->empty());
}

TEST_F(DocumentsTest, SaveAnswers) {
    auto s = services();
    EXPECT_EQ(po::save_portfolio_command(app, s), "needsSaveAs");

    settings.last_portfolio_path = doc("a.mwdb");
    EXPECT_EQ(po::save_portfolio_command(app, s), "unchanged");
    EXPECT_TRUE(log.has("file_io: save skipped, the portfolio has no unsaved changes"));

    dirty = true;
    EXPECT_EQ(po::save_portfolio_command(app, s), "saved");
    EXPECT_EQ(calls, (std::vector<std::string>{"compact", "export strict"}));

    strict_error = "PORTFOLIO_DOCUMENT_CHANGED: the portfolio file was changed by another program";
    auto r = po::save_portfolio_command(app, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), strict_error);
}

// A save whose writer was never wired fails by name instead of answering "saved".
TEST_F(DocumentsTest, SaveWithoutItsWriterFailsLoudly) {
    auto s = services();
    s.export_active_strict = nullptr;
    settings.last_portfolio_path = doc("a.mwdb");
    dirty = true;
    auto r = po::save_portfolio_command(app, s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "document service `export_active_strict` is not installed");
}

TEST_F(DocumentsTest, SaveAsFollowsItsThreeRoutes) {
    const std::string active = doc("active.mwdb");
    const std::string other = (root.path() / "docs" / "copy.mwdb").string();
    struct Case {
        const char* name;
        std::optional<std::string> active;
        std::string target;
        std::string route;
    };
    const std::vector<Case> cases = {
        {"no document: the default database goes to the target", std::nullopt, other,
         "export unlinked " + other},
        {"onto the active document itself", active, active, "export forced"},
        {"to another file", active, other, "export as " + other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings = {};
        settings.last_portfolio_path = c.active;
        calls.clear();
        // The working copy in use must exist for the export routes.
        auto wc = db_store::portfolio_db_path(app);
        ASSERT_TRUE(wc.has_value());
        fs::create_directories(wc->parent_path());
        std::ofstream(*wc, std::ios::app).flush();
        answer({c.target});
        auto r = po::save_portfolio_as(app, services());
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, c.target);
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"compact", c.route, "activate " + c.target, "menu"}));
    }
}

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
    EXPECT_EQ(target("a-recovered-2.mwdb"), "a-recovered-3.mwdb");

    po::DocumentServices none;
    auto json = po::get_portfolio_repair_target(none, (dir.path() / "a.mwdb").string());
    ASSERT_TRUE(json.has_value());
    nlohmann::ordered_json expected;
    expected["path"] = (dir.path() / "a-recovered-3.mwdb").string();
    EXPECT_EQ(json->dump(), expected.dump());
}

}  // namespace
}  // namespace morrowdesk
