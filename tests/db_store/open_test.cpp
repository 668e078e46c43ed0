/*
 * Checks how a portfolio file is opened: how long a failing open is retried, which file the
 * settings lead to, and what happens once the file was replaced or is damaged. A test sets up
 * FakeApp and often a RetryHarness, calls one of the open functions, then compares the returned
 * error with the recorded pauses, events and log lines. The retry hooks and the EventLog are
 * shared by the whole process, so a harness must live as long as the opens it steers. Its clock
 * moves without real waiting.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_test_support.hpp"
#include "support/private_home.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::EventLog;
using morrowdesk::test::FakeApp;
using morrowdesk::test::ForeignLockHolder;
using morrowdesk::test::LogCapture;
using morrowdesk::test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Recorded {
    std::vector<db::FileAccessEvent> events;
    std::vector<std::uint64_t> sleeps;
};

// Installs a fake clock that the pauses advance, plus the given attempt and pause behaviour.
class RetryHarness {
public:
    // Clears events left by an earlier test, since the EventLog is a single shared instance. The
    // empty attempt hook leaves the real open in place, which the test with a foreign lock relies
    // on.
    RetryHarness() {
        EventLog::instance().clear();
        db::set_open_retry_hooks_for_testing({
            .attempt = {},
            .now = [this] { return now; },
            .sleep =
                [this](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
                    // The pause is recorded before the cancel answer is asked for, so a cancelled
                    // pause still shows up in `sleeps` and the first pause has number 1.
                    sleeps.push_back(ms);
                    now += milliseconds(ms);
                    return on_sleep ? on_sleep(sleeps.size()) : false;
                },
        });
    }
    // The installed lambdas hold `this`, so they must be replaced before the harness is gone.
    ~RetryHarness() { db::set_open_retry_hooks_for_testing({}); }

    // The setter takes the whole set of hooks, so clock and pause are handed over again along with
    // the new attempt; leaving them out would bring back real waiting.
    void attempt(
        std::function<std::expected<db::Connection, std::string>(const std::filesystem::path&)> f) {
        db::set_open_retry_hooks_for_testing({
            .attempt = std::move(f),
            .now = [this] { return now; },
            .sleep =
                [this](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
                    sleeps.push_back(ms);
                    now += milliseconds(ms);
                    return on_sleep ? on_sleep(sleeps.size()) : false;
                },
        });
    }
    std::vector<db::FileAccessEvent> events() const { return EventLog::instance().events(); }

    Clock::time_point now{};
    std::vector<std::uint64_t> sleeps;
    std::function<bool(std::size_t)> on_sleep;  // answers "cancelled" for the n-th pause
};

// Builds the event expected before a pause: `attempt` counts from 1 and `ms` is the pause that
// follows. The value 6 stays the same even in the case with 50 pauses.
db::FileAccessEvent blocked(const std::filesystem::path& p, std::uint64_t attempt,
                            std::uint64_t ms) {
    return db::FileAccessBlocked{"open portfolio file", p.string(), attempt, 6, ms};
}
db::FileAccessEvent cleared(const std::filesystem::path& p) {
    return db::FileAccessCleared{"open portfolio file", p.string()};
}

}  // namespace

// Five pauses lie between six attempts. The attempts cost no time on the fake clock, so waited_ms
// is just the sum 200 + 400 + 800 + 1600 + 3000 = 6000. A cleared event ends the series even
// though the open failed.
TEST(OpenRetries, FailingFileIsRetriedOnTheScheduleThenReportedBusy) {
    TempDir dir;
    LogCapture log;
    RetryHarness h;
    FakeApp app;
    app.root = dir.path();
    const auto path = dir.path() / "portfolio.mwdb";
    h.attempt([](const std::filesystem::path&) -> std::expected<db::Connection, std::string> {
        return std::unexpected("database is locked");
    });
    auto r = db::open_portfolio_db(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), db::portfolio_file_busy_error(path, "database is locked"));
    EXPECT_EQ(h.sleeps, (std::vector<std::uint64_t>{200, 400, 800, 1600, 3000}));
    EXPECT_EQ(h.events(), (std::vector<db::FileAccessEvent>{
                              blocked(path, 1, 200), blocked(path, 2, 400), blocked(path, 3, 800),
                              blocked(path, 4, 1600), blocked(path, 5, 3000), cleared(path)}));
    EXPECT_TRUE(
        log.has("[WARN] file_io: blocked op='open portfolio file' (retry 1 in 200 ms) path='" +
                path.string() + "' file_changing=false error=database is locked"));
    EXPECT_TRUE(log.has("[WARN] file_io: giving up op='open portfolio file' path='" +
                        path.string() + "' retries=5 waited_ms=6000 error=database is locked"));
    EXPECT_TRUE(log.has("open_portfolio_db: file_diag main file not found at '" + path.string()));
    EXPECT_TRUE(log.has("open_portfolio_db: portfolio file busy at '" + path.string()));
    // The claim was released: an exclusive operation can start now.
    EXPECT_TRUE(db::exclusive_portfolio_access(path));
}

TEST(OpenRetries, OutcomesOfTheWaitLoop) {
    struct Case {
        const char* name;
        int failures;  // attempts that fail before one succeeds (-1: never)
        const char* error;
        int attempt_cost_ms;    // time one attempt takes
        bool touch_file;        // the file changes between attempts
        std::size_t cancel_at;  // pause number that reports a cancel (0: none)
        std::vector<std::uint64_t> sleeps;
        bool succeeds;
        const char* result;  // expected error text ("" when it succeeds); "BUSY:<detail>"
    };
    // Two cases run into the time limit, and both fit 10,000 ms. Slow attempts: the first ends at
    // 5000, the pause leads to 5200, the second ends at 10,200 and no pause follows. Changing
    // file: 50 pauses of 200 ms reach exactly 10,000, where the steady schedule would have ended
    // after five. An error that is neither a lock nor damage gets no pause at all.
    const Case cases[] = {
        {"success after two waits", 2, "database is locked", 0, false, 0, {200, 400}, true, ""},
        {"corruption is waited on",
         1,
         "database disk image is malformed",
         0,
         false,
         0,
         {200},
         true,
         ""},
        {"not a database is waited on", 1, "file is not a database", 0, false, 0, {200}, true, ""},
        {"other errors end at once",
         -1,
         "failed to initialize portfolio DB schema: boom",
         0,
         false,
         0,
         {},
         false,
         "failed to initialize portfolio DB schema: boom"},
        {"cancel during the second pause",
         -1,
         "database is locked",
         0,
         false,
         2,
         {200, 400},
         false,
         "BUSY:waiting for the file was cancelled"},
        {"slow attempts hit the deadline",
         -1,
         "database is locked",
         5000,
         false,
         0,
         {200},
         false,
         "database is locked"},
        {"a changing file retries every 200 ms", -1, "database is locked", 0, true, 0,
         std::vector<std::uint64_t>(50, 200), false, "database is locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RetryHarness h;
        const auto path = dir.path() / "p.mwdb";
        int calls = 0;
        h.attempt(
            [&](const std::filesystem::path& p) -> std::expected<db::Connection, std::string> {
                h.now += milliseconds(c.attempt_cost_ms);
                // Each attempt makes the file one byte longer. The temporary stream closes at the
                // end of the statement, so the change is on disk before the attempt reports its
                // failure.
                if (c.touch_file) std::ofstream(p, std::ios::app) << "x";
                // With failures = 2 the calls numbered 0 and 1 fail and the third opens the file
                // for real. A value of -1 fails the first test, so such a case never succeeds.
                if (c.failures >= 0 && calls++ >= c.failures)
                    return db::open_connection_with_pragmas(p);
                return std::unexpected(c.error);
            });
        // Pauses count from 1, so a cancel_at of 0 matches none of them.
        h.on_sleep = [&](std::size_t n) { return n == c.cancel_at; };
        auto r = db::open_and_init_db_with_retries(path);
        EXPECT_EQ(h.sleeps, c.sleeps);
        EXPECT_EQ(r.has_value(), c.succeeds);
        if (!r) {
            // A cancelled wait comes back already worded as a busy error, while running out of
            // time returns the last attempt's own text. In the open_portfolio_db test above, that
            // text arrives wrapped as busy.
            std::string expected = c.result;
            if (expected.starts_with("BUSY:")) {
                expected = db::portfolio_file_busy_error(path, expected.substr(5));
            }
            EXPECT_EQ(r.error(), expected);
        }
        const auto events = h.events();
        // One event per pause plus the closing cleared event; an open that never paused reports
        // nothing. The size must be right before the loop indexes into the list.
        ASSERT_EQ(events.size(), c.sleeps.empty() ? 0 : c.sleeps.size() + 1);
        for (std::size_t i = 0; i < c.sleeps.size(); ++i) {
            EXPECT_EQ(events[i], blocked(path, i + 1, c.sleeps[i]));
        }
        if (!c.sleeps.empty()) {
            EXPECT_EQ(events.back(), cleared(path));
        }
    }
}

TEST(OpenRetries, AnotherProcessHoldingTheFileDelaysTheOpenUntilItLetsGo) {
    TempDir dir;
    LogCapture log;
    RetryHarness h;
    FakeApp app;
    app.root = dir.path();
    const auto path = dir.path() / "portfolio.mwdb";
    {
        // The inner scope closes this connection before the other holder locks the file, so the
        // schema is complete and no handle of the test is in the way.
        auto seed = db::open_and_init_db_at_path(path);
        ASSERT_TRUE(seed);
    }
    ForeignLockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    // The lock goes away during the first pause, so the second attempt must succeed: one pause,
    // one retry.
    h.on_sleep = [&](std::size_t) {
        holder.release();
        return false;
    };
    auto conn = db::open_portfolio_db(app);
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(h.sleeps, std::vector<std::uint64_t>{200});
    EXPECT_EQ(h.events(), (std::vector<db::FileAccessEvent>{blocked(path, 1, 200), cleared(path)}));
    EXPECT_TRUE(log.has(
        "error=failed to open portfolio DB: Resource temporarily unavailable (os error 11)"));
    EXPECT_TRUE(log.has(
        "main file cannot be opened for reading (os_error=Some(11), sharing_violation=true)"));
    EXPECT_TRUE(log.has("[INFO] file_io: access restored op='open portfolio file' path='" +
                        path.string() + "' retries=1"));
    EXPECT_TRUE(db::schema_is_ready(path));
}

TEST(OpenPortfolio, CurrentFileFollowsTheSettings) {
    TempDir dir;
    FakeApp app;
    app.root = dir.path() / "data";
    app.working_copy = dir.path() / "work" / "copy.mwdb";

    // A blank setting counts as no document and is not forgotten, unlike the path of a file that
    // no longer exists.
    app.last = "   ";
    EXPECT_EQ(db::portfolio_db_path(app).value(), dir.path() / "data" / "portfolio.mwdb");
    EXPECT_EQ(app.forget_calls, 0);

    const std::string gone = (dir.path() / "gone.mwdb").string();
    app.last = gone;
    // The vanished path is listed twice to show that both entries are dropped while the other one
    // stays.
    app.recent = {gone, "/other.mwdb", gone};
    EXPECT_EQ(db::portfolio_db_path(app).value(), dir.path() / "data" / "portfolio.mwdb");
    EXPECT_EQ(app.last, std::nullopt);
    EXPECT_EQ(app.recent, std::vector<std::string>{"/other.mwdb"});

    const auto doc = dir.path() / "doc.mwdb";
    { std::ofstream(doc) << ""; }
    app.last = doc.string();
    // An existing document leads to the working copy's path, not to the document itself.
    EXPECT_EQ(db::portfolio_db_path(app).value(), app.working_copy);

    // The default file and its folder are created with the schema on first open.
    app.last.reset();
    auto conn = db::open_portfolio_db(app);
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = conn->db().prepare("SELECT count(*) FROM items");
    ASSERT_TRUE(stmt && stmt->step().value());
}

TEST(OpenPortfolio, ReadOpenUsesReadOnlyConnectionOnceSchemaIsReady) {
    TempDir dir;
    FakeApp app;
    app.root = dir.path();
    {
        auto first = db::open_portfolio_db_read(app);  // not ready yet: full open
        ASSERT_TRUE(first);
        EXPECT_EQ(sqlite3_db_readonly(first->db().get(), "main"), 0);
    }
    // Closing the first connection checkpointed the new schema into the file, which moved
    // its modification time; the next full open records the stamp of the settled file.
    ASSERT_TRUE(db::open_portfolio_db(app));
    auto second = db::open_portfolio_db_read(app);
    ASSERT_TRUE(second);
    EXPECT_EQ(sqlite3_db_readonly(second->db().get(), "main"), 1);
    // Its shared claim is held: no exclusive operation meanwhile.
    EXPECT_FALSE(db::exclusive_portfolio_access(dir.path() / "portfolio.mwdb"));
}

TEST(OpenPortfolio, RecordedPathIsRefusedAfterReplacementOrSwitch) {
    TempDir dir;
    FakeApp app;
    app.root = dir.path();
    const auto path = dir.path() / "portfolio.mwdb";
    const auto gen = db::portfolio_generation(path);
    {
        auto ok = db::open_portfolio_db_for_path(app, path, gen);
        ASSERT_TRUE(ok) << ok.error();
    }
    // Raising the generation makes the number taken earlier stale, although the path is still the
    // current one.
    db::invalidate_portfolio_generation(path);
    auto stale = db::open_portfolio_db_for_path(app, path, gen);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Portfolio changed while downloading; results were discarded");
    // Here the path differs from the current file. It must be refused before anything is opened,
    // or an empty database would appear under that name.
    auto other = db::open_portfolio_db_for_path(app, dir.path() / "other.mwdb", 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Portfolio changed while downloading; results were discarded");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.mwdb"));
}

TEST(OpenPortfolio, CorruptionLadder) {
    TempDir dir;
    LogCapture log;
    RetryHarness h;
    FakeApp app;
    app.root = dir.path();
    const auto path = dir.path() / "portfolio.mwdb";
    // This hook replaces just the attempts of the retry loop. The recovery open that follows does
    // not pass through it and can therefore read the healthy file.
    h.attempt([](const std::filesystem::path&) -> std::expected<db::Connection, std::string> {
        return std::unexpected("database disk image is malformed");
    });

    // The plain second open reads the file: the connection is returned, settings untouched.
    app.last.reset();
    auto recovered = db::open_portfolio_db(app);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_TRUE(log.has("open_portfolio_db: recovery succeeded for '" + path.string() + "'"));
    EXPECT_EQ(app.forget_calls, 0);
    // Assigning an error destroys the connection, so SQLite has let go of the file before a
    // foreign log is written next to it.
    recovered = std::unexpected("dropped");

    // A non-empty log file: no repair, the recorded document is forgotten.
    { std::ofstream(path.string() + "-wal") << "pending frames"; }
    app.last = (dir.path() / "missing-doc.mwdb").string();
    app.recent.clear();
    auto forget_before = app.forget_calls;
    auto broken = db::open_portfolio_db(app);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "portfolio database is corrupted at '" + path.string() +
                                  "': database disk image is malformed\n\nThe portfolio file "
                                  "contains uncommitted data that cannot be safely recovered. "
                                  "Please restore from a backup if available.");
    EXPECT_GT(app.forget_calls, forget_before);
    // "pending frames" is 14 characters long.
    EXPECT_TRUE(log.has("WAL contains 14 bytes of uncommitted data"));
}

// A failed access names the synced folder the file lies in; a plain local file gets no such line.
TEST(FileDiagnostics, NameTheSyncedFolderAFileLiesIn) {
    morrowdesk::test::PrivateHome home;
    LogCapture log;
    // Read after PrivateHome is set up, so that HOME names the test's own folder.
    const auto home_dir = std::filesystem::path(std::getenv("HOME"));
    const auto synced = home_dir / "Dropbox" / "a.mwdb";
    db::log_file_access_diagnostics("open", synced);
    EXPECT_TRUE(log.has("open: file_diag '" + synced.string() + "' is inside a Dropbox folder"));
    db::log_file_access_diagnostics("open", home_dir / "plain" / "b.mwdb");
    // The log covers both calls, so a count of 1 shows that the plain folder added no line.
    EXPECT_EQ(log.count("is inside"), 1u);
}
