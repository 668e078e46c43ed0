#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/private_home.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;
using namespace std::chrono_literals;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int scalar(const fs::path& db, const char* sql) {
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

// The real settings store, workspace store and activation, with HOME and XDG_* in a temporary
// folder: what the shell wires together.
class DocumentsWiringTest : public ::testing::Test {
protected:
    morrowdesk::test::ScopedEnv env_;
    void SetUp() override {
        env_.set("HOME", tmp.path().c_str());
        env_.set("XDG_CONFIG_HOME", (tmp.path() / "config").c_str());
        env_.set("XDG_DATA_HOME", (tmp.path() / "data").c_str());
        {
            auto& cache = settings_store::settings_cache();
            std::unique_lock lock(cache.mutex);
            cache.value.reset();
        }
        workspace_store::reset_state_for_testing();
        po::set_activation_services({});
        po::set_writeback_services(po::workspace_writeback_services());
        po::set_writeback_timing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
        app = po::make_documents_app_handle();
    }
    void TearDown() override {
        po::cancel_pending_portfolio_flush_timer("test end");
        po::set_writeback_services({});
        po::set_writeback_timing({});
        platform::set_dialogs(nullptr);
        workspace_store::reset_state_for_testing();
    }
    void answer(const nlohmann::json& answers) {
        const auto file = tmp.path() / "dialog-script.json";
        std::ofstream(file) << answers.dump();
        platform::set_dialogs(platform::make_scripted_dialogs(file));
    }

    test::TempDir tmp;
    test::ops::LogCapture log;
    std::unique_ptr<workspace_store::DocumentsAppHandle> app;
};

TEST_F(DocumentsWiringTest, NewWritesTheSeededDocumentAndSaveRefusesAnOutsideChange) {
    const fs::path doc = tmp.path() / "Portfolios" / "mine.mwdb";
    answer({doc.string()});
    auto s = po::workspace_document_services(*app);
    auto created = po::new_portfolio(*app, s);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(*created, doc.string());
    EXPECT_EQ(scalar(doc, "SELECT COUNT(*) FROM items WHERE id IN (1, 2)"), 2)
        << "the first export wrote the seeded working copy";
    EXPECT_EQ(po::save_portfolio_command(*app, s), "unchanged");

    // A change, then another program rewrites the document: Save refuses and writes nothing.
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    {
        std::ofstream out(doc, std::ios::binary | std::ios::app);
        out << "changed elsewhere";
    }
    const std::string before = bytes_of(doc);
    auto saved = po::save_portfolio_command(*app, s);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().rfind("PORTFOLIO_DOCUMENT_CHANGED", 0), 0u) << saved.error();
    EXPECT_EQ(bytes_of(doc), before);
}

TEST_F(DocumentsWiringTest, TimedWriteBackReachesTheDocument) {
    const fs::path doc = tmp.path() / "Portfolios" / "timed.mwdb";
    answer({doc.string()});
    auto s = po::workspace_document_services(*app);
    ASSERT_TRUE(po::new_portfolio(*app, s).has_value());
    po::cancel_pending_portfolio_flush_timer("test");

    // A change in the working copy, then the shortened timer writes it back.
    {
        auto conn = db_store::open_portfolio_db(*app);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(conn->db()
                        .exec("INSERT INTO items (id, symbol, name, category, is_system) "
                              "VALUES (3, 'ABC', 'Timed', 'stock', 0)")
                        .has_value());
    }
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::uint64_t> done;
    auto services = po::workspace_writeback_services();
    services.on_firing_done = [&](std::uint64_t token, const std::expected<void, std::string>&) {
        std::lock_guard lock(m);
        done = token;
        cv.notify_all();
    };
    po::set_writeback_services(services);
    po::set_writeback_timing({.delay = 20ms, .retry_pauses = {1ms, 1ms}});
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done.has_value(); });
    EXPECT_EQ(scalar(doc, "SELECT COUNT(*) FROM items WHERE symbol = 'ABC'"), 1);
}

}  // namespace
}  // namespace morrowdesk
