/*
 * Checks that New, Save and the timed write-back agree on one document on disk, and that bytes
 * written there by another program survive. Each test creates the document through a scripted
 * dialog, reports a change and then either calls Save or lets the timer fire. For the timer, a
 * ManualClock replaces the waiting and FiringWatch reports how the firing with a given token
 * ended. The token is worked out before the change is scheduled, and the timer is cancelled before
 * the clock is destroyed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/activation.hpp"
#include "support/private_home.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
namespace po = portfolio_ops;
using test::ops::bytes_of;
using namespace std::chrono_literals;

// Any failure gives -1, which matches none of the counts the tests expect.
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
        // The folders are redirected before the stores are reset and the handle is made, so that
        // nothing set up below works on the user's own files.
        env_.set("HOME", tmp.path().c_str());
        env_.set("XDG_CONFIG_HOME", (tmp.path() / "config").c_str());
        env_.set("XDG_DATA_HOME", (tmp.path() / "data").c_str());
        {
            // The settings cache outlives a single test. A value left by the previous one would
            // describe a folder that is gone, so it is dropped, under the exclusive lock that
            // guards it.
            auto& cache = settings_store::settings_cache();
            std::unique_lock lock(cache.mutex);
            cache.value.reset();
        }
        workspace_store::reset_state_for_testing();
        // Hooks with nothing set leave the real write-back services in place.
        po::set_writeback_hooks_for_testing({});
        po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
        app = po::make_documents_app_handle();
    }
    void TearDown() override {
        po::cancel_pending_portfolio_flush_timer("test end");
        // The hook set by FiringWatch refers to a local object of the test body, so it must not
        // stay installed for the next test.
        po::set_writeback_hooks_for_testing({});
        po::set_writeback_timing_for_testing({});
        platform::set_dialogs(nullptr);
        workspace_store::reset_state_for_testing();
    }
    void answer(const nlohmann::json& answers) {
        const auto file = tmp.path() / "dialog-script.json";
        // The temporary stream closes the script at the end of this statement, before the dialogs
        // are given the file.
        std::ofstream(file) << answers.dump();
        platform::set_dialogs(platform::make_scripted_dialogs(file));
    }

    test::TempDir tmp;
    test::LogCapture log;
    // Declared last, so the handle is destroyed before the temporary folder it works in.
    std::unique_ptr<workspace_store::DocumentsAppHandle> app;
};

TEST_F(DocumentsWiringTest, NewWritesTheSeededDocumentAndSaveRefusesAnOutsideChange) {
    const fs::path doc = tmp.path() / "Portfolios" / "mine.mwdb";
    answer({doc.string()});
    const auto edges = morrowdesk::test::edges_without_upper_modules();
    auto created = po::new_portfolio(*app, edges);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(*created, doc.string());
    EXPECT_EQ(scalar(doc, "SELECT COUNT(*) FROM items WHERE id IN (1, 2)"), 2)
        << "the first export wrote the seeded working copy";
    // The seeded rows reached the document with the first export, so an immediate Save has nothing
    // left to write.
    EXPECT_EQ(po::save_portfolio_command(*app), "unchanged");

    // A change, then another program rewrites the document: Save refuses and writes nothing.
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    // No row was inserted here; the schedule call alone marks the document as having unsaved
    // changes.
    EXPECT_TRUE(workspace_store::is_dirty(*app)) << "the change marked the document";
    {
        std::ofstream out(doc, std::ios::binary | std::ios::app);
        out << "changed elsewhere";
    }
    // Taken after the outside write, so the check below covers only what Save does.
    const std::string before = bytes_of(doc);
    auto saved = po::save_portfolio_command(*app);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().rfind("PORTFOLIO_DOCUMENT_CHANGED", 0), 0u) << saved.error();
    EXPECT_EQ(bytes_of(doc), before);
}

// The real write-back services, told when a firing ends; the timer runs on a manual clock.
class FiringWatch {
public:
    FiringWatch() {
        po::WritebackHooksForTesting services;
        // Only this hook is set. It captures this, so the watch has to outlive the firings it is
        // told about.
        services.on_firing_done = [this](std::uint64_t token,
                                         const std::expected<void, std::string>& r) {
            std::lock_guard lock(mutex_);
            done_.emplace_back(token, r ? std::string() : r.error());
            cv_.notify_all();
        };
        po::set_writeback_hooks_for_testing(services);
    }
    // Moves the clock past the delay and waits (at most 20 s) for the firing to end; its error
    // text, "" for success.
    std::string fire(test::ops::ManualClock& clock, std::uint64_t token) {
        // The clock moves before the mutex is taken, because the callback needs the same mutex to
        // record the end of the firing.
        clock.advance(po::writeback_timing().delay);
        std::unique_lock lock(mutex_);
        // Returned when the 20 s run out, so a firing that never ended cannot be mistaken for the
        // empty text of a success.
        std::string out = "<no end>";
        // The condition is tested before the first wait, so a firing that ended before the lock
        // was taken is still found in done_.
        cv_.wait_for(lock, 20s, [&] {
            for (const auto& [t, e] : done_)
                if (t == token) {
                    out = e;
                    return true;
                }
            return false;
        });
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Entries are added and not removed, so asking again for an old token gives its old result at
    // once.
    std::vector<std::pair<std::uint64_t, std::string>> done_;
};

TEST_F(DocumentsWiringTest, TimedWriteBackReachesTheDocument) {
    const fs::path doc = tmp.path() / "Portfolios" / "timed.mwdb";
    answer({doc.string()});
    const auto edges = morrowdesk::test::edges_without_upper_modules();
    ASSERT_TRUE(po::new_portfolio(*app, edges).has_value());
    // New leaves its own write-back pending; without this cancel it could mix with the one
    // scheduled below.
    po::cancel_pending_portfolio_flush_timer("test");

    // A change in the working copy, then the timer writes it back.
    {
        // The block closes this connection before the write-back is started.
        auto conn = db_store::open_portfolio_db(*app);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(conn->db()
                        .exec("INSERT INTO items (id, symbol, name, category, is_system) "
                              "VALUES (3, 'ABC', 'Timed', 'stock', 0)")
                        .has_value());
    }
    test::ops::ManualClock clock;
    FiringWatch watch;
    // Scheduling takes the next number, so the token is read first: with the counter at 4, the
    // firing to wait for is 5.
    const auto token = po::pending_flush_timer_token().load() + 1;
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    EXPECT_EQ(watch.fire(clock, token), "");
    // The row was inserted only into the working copy, so finding it in the document proves that
    // the timer carried it over.
    EXPECT_EQ(scalar(doc, "SELECT COUNT(*) FROM items WHERE symbol = 'ABC'"), 1);
    po::cancel_pending_portfolio_flush_timer("test end");  // before the clock goes
}

TEST_F(DocumentsWiringTest, TimedWriteBackStopsAtAnOutsideChangeAndKeepsTheDocument) {
    const fs::path doc = tmp.path() / "Portfolios" / "shared.mwdb";
    answer({doc.string()});
    const auto edges = morrowdesk::test::edges_without_upper_modules();
    ASSERT_TRUE(po::new_portfolio(*app, edges).has_value());
    po::cancel_pending_portfolio_flush_timer("test");
    test::ops::EventRecorder events;
    test::ops::ManualClock clock;
    FiringWatch watch;

    {
        auto conn = db_store::open_portfolio_db(*app);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        ASSERT_TRUE(conn->db()
                        .exec("INSERT INTO items (id, symbol, name, category, is_system) "
                              "VALUES (3, 'MINE', 'Mine', 'stock', 0)")
                        .has_value());
    }
    auto token = po::pending_flush_timer_token().load() + 1;
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    // Another program (a sync tool) rewrites the document before the timer fires.
    {
        std::ofstream out(doc, std::ios::binary | std::ios::app);
        out << "changed elsewhere";
    }
    // Already contains the appended text, so equality afterwards means that neither a full export
    // nor a partial write touched the file.
    const std::string theirs = bytes_of(doc);

    // The firing is no failure, but it writes nothing and tells the front end.
    EXPECT_EQ(watch.fire(clock, token), "");
    EXPECT_EQ(bytes_of(doc), theirs);
    EXPECT_TRUE(log.has("reason='document changed outside Morrowdesk'")) << log.text();
    const auto changed = events.named(workspace_store::DOCUMENT_CHANGED_EVENT);
    // The assertion also guards the index in the next check.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload["path"], doc.string());

    // Later changes stay in the working copy: the write-back is paused for this document.
    token = po::pending_flush_timer_token().load() + 1;
    po::schedule_portfolio_flush_after_change(*app, "save_item");
    EXPECT_EQ(watch.fire(clock, token), "");
    EXPECT_EQ(bytes_of(doc), theirs);
    EXPECT_TRUE(log.has("file_io: auto-save paused id=")) << log.text();
    // The count is still 1 over both firings: the paused write-back logs its state but does not
    // send the event a second time.
    EXPECT_EQ(events.named(workspace_store::DOCUMENT_CHANGED_EVENT).size(), 1u);
    po::cancel_pending_portfolio_flush_timer("test end");  // before the clock goes
}

}  // namespace
}  // namespace morrowdesk
