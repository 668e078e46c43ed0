/*
 * Exercises the claims that guard a portfolio file: shared ones may overlap, an exclusive one must
 * be alone. An exclusive claim is refused at once when the file is in use, while a shared claim
 * waits for the exclusive holder up to a limit. Waiting tests run the claim on a second thread,
 * wait until it is counted as a waiter and only then move a hand-driven clock, so the logged
 * durations are exact. The last test covers how different spellings of a path lead to the same
 * file and the same generation counter.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "db_test_support.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::LogCapture;
using morrowdesk::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    FakeClock() {
        db::set_portfolio_access_clock_for_testing([this] { return now.load(); });
    }
    // The installed function captures this object, so it has to be taken out before the object is
    // gone.
    ~FakeClock() { db::set_portfolio_access_clock_for_testing({}); }
    // Load and store are two separate steps, so only one thread may move the clock at a time.
    void advance(std::chrono::milliseconds d) { now.store(now.load() + d); }
    // Atomic so that the clock can be read on a waiter's thread while the test thread moves it.
    std::atomic<Clock::time_point> now{Clock::time_point{} + std::chrono::hours(1)};
};

// Returns once exactly n claims are waiting. Moving the clock before that could let a claim start
// at the later time and log a shorter wait.
void wait_for_waiters(std::uint64_t n) {
    while (db::portfolio_access_waiters_for_testing() != n) std::this_thread::yield();
}

}  // namespace

TEST(Access, SharedClaimsCoexistAndExclusiveIsRefusedAtOnce) {
    // The logged wait comes from this clock: on a loaded machine (or under a sanitizer) the real
    // one can pass a millisecond between the claim and its refusal.
    FakeClock clock;
    TempDir dir;
    LogCapture log;
    const auto path = dir.path() / "p.mwdb";
    auto a = db::PortfolioAccess::acquire(path, false);
    auto b = db::PortfolioAccess::acquire(path, false);
    ASSERT_TRUE(a && b);
    auto x = db::exclusive_portfolio_access(path);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error(), "Portfolio database is busy; retry after the current operation finishes");
    EXPECT_TRUE(log.has("[app_lib::db_store][WARN] portfolio_access: exclusive access to '" +
                        db::portfolio_access_path(path).string() +
                        "' rejected after 0 ms (exclusive_held=false, open_connections=2)"));
    { auto drop = std::move(*a); }
    { auto drop = std::move(*b); }
    // With both shared claims moved into scopes that have ended, nothing holds the file and the
    // same request succeeds.
    auto y = db::exclusive_portfolio_access(path);
    ASSERT_TRUE(y);
    EXPECT_TRUE(y->exclusive());
    // An exclusive holder refuses a second exclusive claim too.
    EXPECT_FALSE(db::exclusive_portfolio_access(path));
}

TEST(Access, SharedClaimWaitsForExclusiveHolder) {
    TempDir dir;
    LogCapture log;
    FakeClock clock;
    const auto path = dir.path() / "p.mwdb";
    auto x = db::exclusive_portfolio_access(path);
    ASSERT_TRUE(x);
    auto waiter =
        std::async(std::launch::async, [&] { return db::PortfolioAccess::acquire(path, false); });
    wait_for_waiters(1);
    // The clock moves before the release, so the wait of the shared claim and the holding time of
    // the exclusive one both come out as 2000 ms.
    clock.advance(std::chrono::milliseconds(2000));
    { auto release = std::move(*x); }
    auto granted = waiter.get();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(log.has("[INFO] portfolio_access: waited 2000 ms for exclusive operation on '" +
                        granted->path().string() + "'"));
    EXPECT_TRUE(log.has("portfolio_access: exclusive access to '" + granted->path().string() +
                        "' held for 2000 ms"));
}

TEST(Access, SharedClaimIsRefusedAfterThirtySeconds) {
    TempDir dir;
    LogCapture log;
    FakeClock clock;
    const auto path = dir.path() / "p.mwdb";
    // Held until the end of the test, so the waiter can only end by reaching its limit, and the
    // log shows exclusive_held=true.
    auto x = db::exclusive_portfolio_access(path);
    auto waiter =
        std::async(std::launch::async, [&] { return db::PortfolioAccess::acquire(path, false); });
    wait_for_waiters(1);
    // Exactly the limit, which shows that 30000 ms already counts as expired.
    clock.advance(std::chrono::milliseconds(30000));
    // Moving the fake clock notifies nobody, so the waiter is woken to look at the time again.
    db::wake_portfolio_access_waiters_for_testing();
    auto refused = waiter.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(log.has("portfolio_access: shared access to '" +
                        db::portfolio_access_path(path).string() +
                        "' rejected after 30000 ms (exclusive_held=true, open_connections=0)"));
}

TEST(Access, ExclusiveHoldingTimeIsLoggedFromOneSecond) {
    TempDir dir;
    LogCapture log;
    FakeClock clock;
    // The two values sit on either side of the threshold: 999 ms must leave no line in the log and
    // 1000 ms must leave one.
    for (int ms : {999, 1000}) {
        const auto path = dir.path() / ("h" + std::to_string(ms));
        {
            // The inner scope ends the claim after the clock has moved, and the release is what
            // logs the holding time.
            auto x = db::exclusive_portfolio_access(path);
            clock.advance(std::chrono::milliseconds(ms));
        }
        EXPECT_EQ(log.has("held for " + std::to_string(ms) + " ms"), ms >= 1000);
    }
}

TEST(Access, AccessPathsAndGenerations) {
    TempDir dir;
    const auto file = dir.path() / "Doc.mwdb";
    { std::ofstream(file) << "x"; }
    std::filesystem::create_symlink(file, dir.path() / "link.mwdb");
    const auto canonical = db::portfolio_access_path(file);
    EXPECT_EQ(db::portfolio_access_path(dir.path() / "." / "Doc.mwdb"), canonical);
    EXPECT_EQ(db::portfolio_access_path(dir.path().string() + "//Doc.mwdb"), canonical);
    EXPECT_EQ(db::portfolio_access_path(dir.path() / "link.mwdb"), canonical);
    // Not yet created: the nearest existing folder plus the names as written; case matters.
    EXPECT_EQ(db::portfolio_access_path(dir.path() / "." / "new" / "x.mwdb"),
              std::filesystem::canonical(dir.path()) / "new" / "x.mwdb");
    // Neither file exists, so the names are compared as written and differ by case.
    EXPECT_FALSE(db::portfolio_paths_match(dir.path() / "a.mwdb", dir.path() / "A.mwdb"));
    EXPECT_TRUE(db::portfolio_paths_match(dir.path() / "link.mwdb", file));

    EXPECT_EQ(db::portfolio_generation(file), 0u);
    // Invalidating through the link must count for the file it points to: three calls take its
    // generation from 0 to 3.
    for (int i = 0; i < 3; ++i) db::invalidate_portfolio_generation(dir.path() / "link.mwdb");
    EXPECT_EQ(db::portfolio_generation(file), 3u);
}
