/*
 * Drives the delayed write-back of portfolio changes: a change schedules a timer known by its
 * token, a hand-moved clock makes it due, and scripted export results decide how the firing ends.
 * Timing, token counter and pending timer are reached through free functions, not through the
 * fixture, so they carry over from one step to the next. The tests therefore work out the expected
 * token before they schedule, and the fixture resets the timing afterwards. Outcomes are judged by
 * the returned error, the number of exports, the log lines and the error event sent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"

namespace morrowdesk {
namespace {

namespace po = portfolio_ops;
using namespace std::chrono_literals;

// Every wait of the write-back runs on a clock the test moves: nothing races a real timer.
class WritebackTest : public ::testing::Test {
protected:
    // Two retry pauses allow three export attempts per firing. The values are short but distinct,
    // so a log line shows which pause was used.
    void SetUp() override {
        po::set_writeback_timing_for_testing({.delay = 50ms, .retry_pauses = {1ms, 2ms}});
    }
    // The timing lives outside the fixture, so without this reset a test's values would leak into
    // whatever runs next in the process.
    void TearDown() override { po::set_writeback_timing_for_testing({}); }

    // The counter holds the last token drawn, so this must be read before scheduling; afterwards
    // it would name the timer after the expected one.
    std::uint64_t next_token() const { return po::pending_flush_timer_token().load() + 1; }
    // The 50ms and 2ms repeat the delay and the longer retry pause from SetUp and must change
    // together with them.
    std::string run_firing(test::ops::ScriptedWriteback& wb, std::uint64_t token) {
        return test::ops::run_firing(clock, wb, token, 50ms, 2ms);
    }

    // Members are built in this order and destroyed in reverse: the folder must exist before the
    // app takes its path, and must outlast it.
    test::TempDir root;
    test::FakeApp app{root.path()};
    test::LogCapture log;
    test::ops::EventRecorder events;
    test::ops::ManualClock clock;  // outlives the write-back services, which cancel on exit
    test::ops::ScriptedWriteback writeback;
};

// The second change joins the timer that is already pending: it draws no token, and the single
// firing covers both changes.
TEST_F(WritebackTest, TwoChangesStartOneTimerAndOneExport) {
    const auto token = next_token();
    po::schedule_portfolio_flush_after_change(app, "save_item");
    po::schedule_portfolio_flush_after_change(app, "save_transaction");
    EXPECT_EQ(po::pending_flush_timer_token_value(), token);

    // One millisecond short of the 50ms delay, so an export here would mean the timer fired early.
    clock.advance(49ms);
    EXPECT_EQ(writeback.exports(), 0) << "not due yet";
    EXPECT_EQ(run_firing(writeback, token), "");
    EXPECT_EQ(writeback.exports(), 1);
    // The raw counter keeps the last token after the firing, while the optional value below is
    // empty as soon as no timer is pending.
    EXPECT_EQ(po::pending_flush_timer_token().load(), token) << "no second timer was drawn";
    EXPECT_FALSE(po::pending_flush_timer_token_value().has_value());
    EXPECT_EQ(log.count("portfolio_flush_timer: scheduled token="), 1u);
    EXPECT_TRUE(log.has(
        fmt::format("portfolio_flush_timer: cleared token={} reason='timer fired'", token)));
    // The reason is that of the change which started the timer; the later 'save_transaction' does
    // not replace it.
    EXPECT_TRUE(
        log.has(fmt::format("portfolio_flush_timer: fired token={} reason='save_item'", token)));
    EXPECT_TRUE(log.has(fmt::format("portfolio_flush_timer: flush succeeded token={}", token)));
    EXPECT_TRUE(events.named(po::PORTFOLIO_ACTION_ERROR_EVENT).empty());
    // The checkpoint ran on a real database: the default one in the local data root.
    EXPECT_TRUE(std::filesystem::exists(root.path() / "portfolio.mwdb"));
}

// The clock is never advanced here, so only the scheduling line is produced and the five minutes
// cost nothing.
TEST_F(WritebackTest, ScheduledLineShowsTheConfiguredDelayInSeconds) {
    po::set_writeback_timing_for_testing({.delay = 300s, .retry_pauses = {1s, 3s}});
    const auto token = next_token();
    po::schedule_portfolio_flush_after_change(app, "save_quote");
    EXPECT_TRUE(log.has(fmt::format(
        "portfolio_flush_timer: scheduled token={} reason='save_quote' delay_secs=300", token)));
}

// One scripted firing and what it must leave behind. In log_lines the mark {t} stands for the
// token, which is known only once the case runs.
struct FiringCase {
    const char* name;
    std::vector<std::string> results;  // per export attempt; "" succeeds
    int exports;
    std::string firing_error;       // "" when the firing ends without error
    std::optional<bool> retryable;  // the event's flag, none when no event is sent
    std::vector<std::string> log_lines;
    std::vector<std::string> absent_lines;
};

// A busy file is retried until the pauses run out, a malformed database fails on the first
// attempt, and a cancelled wait counts as no error but schedules a new timer. With three busy
// results the third has no pause left, so it is logged as the failed flush and not as "attempt 3
// failed".
TEST_F(WritebackTest, FiringOutcomes) {
    const std::string locked = "PORTFOLIO_FILE_BUSY: the portfolio file '/d/a.mwdb' is in use";
    const std::string corrupt = "failed to verify copy: database disk image is malformed";
    const std::string cancelled = "FILE_OPERATION_CANCELLED: waiting for '/d/a.mwdb' was cancelled";
    const std::vector<FiringCase> cases = {
        {"three failures",
         {locked, locked, locked},
         3,
         locked,
         true,
         {"attempt 1 failed token={t} error=" + locked + ", retrying in 0.001s",
          "attempt 2 failed token={t} error=" + locked + ", retrying in 0.002s",
          "flush failed token={t} duration_ms="},
         {"attempt 3 failed"}},
        {"two failures then success",
         {locked, locked, ""},
         3,
         "",
         std::nullopt,
         {"attempt 1 failed token={t}", "attempt 2 failed token={t}", "flush succeeded token={t}"},
         {}},
        {"corruption at once",
         {corrupt},
         1,
         corrupt,
         false,
         {"flush failed token={t}"},
         {"attempt 1 failed"}},
        {"cancelled wait",
         {cancelled},
         1,
         "",
         std::nullopt,
         {"portfolio_flush_timer: save cancelled by the user token={t}",
          "reason='save cancelled by the user' delay_secs=", "flush succeeded token={t}"},
         {"attempt 1 failed"}},
    };
    // Log, events and export script are new for each case so that counts start at zero; the app
    // and the clock are shared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture case_log;
        test::ops::EventRecorder case_events;
        test::ops::ScriptedWriteback case_writeback;
        case_writeback.script(c.results);
        const auto token = next_token();
        po::schedule_portfolio_flush_after_change(app, "save_item");
        EXPECT_EQ(run_firing(case_writeback, token), c.firing_error);
        EXPECT_EQ(case_writeback.exports(), c.exports);

        const auto sent = case_events.named(po::PORTFOLIO_ACTION_ERROR_EVENT);
        // The event is sent once per failed firing, not once per attempt: three busy results still
        // give one event.
        if (c.retryable) {
            ASSERT_EQ(sent.size(), 1u);
            // The ordered type keeps insertion order, so comparing the dumps also pins the order
            // of the keys in the payload.
            nlohmann::ordered_json expected;
            expected["action"] = "flush";
            expected["message"] = c.firing_error;
            expected["retryable"] = *c.retryable;
            EXPECT_EQ(sent[0].payload.dump(), expected.dump());
        } else {
            EXPECT_TRUE(sent.empty());
        }
        auto with_token = [&](std::string line) {
            // Replaces the first {t} in the line only; the 3 is the length of that mark.
            if (auto p = line.find("{t}"); p != std::string::npos)
                line.replace(p, 3, std::to_string(token));
            return line;
        };
        for (const auto& line : c.log_lines) EXPECT_TRUE(case_log.has(with_token(line))) << line;
        // These lines are searched as written, without putting in the token, so a {t} here would
        // match nothing and the check would prove nothing.
        for (const auto& line : c.absent_lines) EXPECT_FALSE(case_log.has(line)) << line;
        // The name is a plain character pointer; wrapping it in a string compares the text and not
        // the address.
        if (std::string(c.name) == "cancelled wait") {
            // The cancel rescheduled the write-back with the next token.
            EXPECT_EQ(po::pending_flush_timer_token_value(), token + 1);
        }
        // The cancelled wait leaves a timer pending. A following case would join it instead of
        // drawing its own token.
        po::cancel_pending_portfolio_flush_timer("case end");
    }
}

TEST_F(WritebackTest, CancelAndClearOnlyTouchTheirOwnTimer) {
    po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
    const auto token = next_token();
    po::schedule_portfolio_flush_after_change(app, "save_item");

    // A token that is not the current one must neither clear the timer nor log, so a stale firing
    // cannot remove a newer timer.
    po::clear_pending_portfolio_flush_timer_if_current(token + 7, "timer fired");
    EXPECT_EQ(po::pending_flush_timer_token_value(), token);
    EXPECT_FALSE(log.has("portfolio_flush_timer: cleared"));

    po::cancel_pending_portfolio_flush_timer("saving portfolio");
    EXPECT_FALSE(po::pending_flush_timer_token_value().has_value());
    EXPECT_TRUE(log.has(
        fmt::format("portfolio_flush_timer: cancelled token={} reason='saving portfolio'", token)));
    // With nothing pending a cancel is silent, so the count of cancelled lines stays at one.
    po::cancel_pending_portfolio_flush_timer("again");
    EXPECT_EQ(log.count("portfolio_flush_timer: cancelled"), 1u);

    // The next change draws the next token.
    po::schedule_portfolio_flush_after_change(app, "delete_item");
    // Cancelling does not give the token back; the counter only moves on.
    EXPECT_EQ(po::pending_flush_timer_token_value(), token + 1);
    EXPECT_EQ(writeback.exports(), 0);
}

TEST_F(WritebackTest, AbortedTimerNeverFlushes) {
    // Cancelled timers never fire, also when the cancel comes after the wake-up was already on
    // its way; the next timer proves the write-back went on.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "late cancels" : "cancels in time");
        // The clock is shared by both rounds, so the round with cancels in time has to come first.
        if (late) clock.make_cancels_late();
        for (int i = 0; i < 20; ++i) {
            po::schedule_portfolio_flush_after_change(app, "save_item");
            po::cancel_pending_portfolio_flush_timer("saving portfolio");
        }
        // Late cancels leave their 20 wake-ups waiting on the clock; cancels in time remove them.
        EXPECT_EQ(clock.waiting(), late ? 20u : 0u);
        clock.advance(1h);
        // Log and export counts run on across the rounds, so the late round starts from the one
        // real firing of the first.
        EXPECT_EQ(log.count("portfolio_flush_timer: fired"), late ? 1u : 0u);
        EXPECT_EQ(writeback.exports(), late ? 1 : 0);
        const auto token = next_token();
        po::schedule_portfolio_flush_after_change(app, "save_item");
        EXPECT_EQ(run_firing(writeback, token), "");
        EXPECT_EQ(log.count("portfolio_flush_timer: fired"), late ? 2u : 1u);
        EXPECT_EQ(writeback.exports(), late ? 2 : 1);
    }
}

TEST_F(WritebackTest, ManualRetryCancelsThePendingTimerAndFlushesOnce) {
    po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
    // Nothing pending, clean: a checkpoint and no cancelled line.
    EXPECT_TRUE(po::retry_portfolio_flush(app).has_value());
    EXPECT_FALSE(log.has("portfolio_flush_timer: cancelled"));

    const auto token = next_token();
    po::schedule_portfolio_flush_after_change(app, "save_item");
    // A single failing result is enough because a manual retry reports its first failure and does
    // not go through the retry pauses.
    writeback.script({"disk full (os error 28)"});
    auto r = po::retry_portfolio_flush(app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "disk full (os error 28)");
    EXPECT_TRUE(log.has(fmt::format(
        "portfolio_flush_timer: cancelled token={} reason='manual retry after flush failure'",
        token)));
    // One export from the clean retry at the top and one from the failing retry.
    EXPECT_EQ(writeback.exports(), 2);
    // The caller already gets the error as the return value, so no event is sent as well.
    EXPECT_TRUE(events.named(po::PORTFOLIO_ACTION_ERROR_EVENT).empty());
    EXPECT_FALSE(po::pending_flush_timer_token_value().has_value()) << "no new timer";
}

}  // namespace
}  // namespace morrowdesk
