/*
 * Exercises the retry loop around file operations that another program may be blocking: which
 * failures are retried, how long each pause is, and what the caller, the log and the observer get
 * to see. Scripted actions and a fake pause cover single calls without real waiting, while real
 * threads show that one cancel ends the waits in progress. The shared event log and the
 * process-wide cancel counter outlive each test, so tests clear the log first and compare the
 * counter with an earlier reading.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "db_store/db_test_support.hpp"
#include "file_io/file_io.hpp"

namespace fio = morrowdesk::file_io;
using morrowdesk::test::EventLog;
using morrowdesk::test::LogCapture;

namespace {

constexpr std::string_view OP = "read portfolio file";

// The default maximum of six is the five standard pauses plus the first attempt.
fio::FileAccessEvent blocked(const std::string& p, std::uint64_t attempt, std::uint64_t ms,
                             std::uint64_t max = 6) {
    return fio::FileAccessBlocked{std::string(OP), p, attempt, max, ms};
}
fio::FileAccessEvent cleared(const std::string& p) {
    return fio::FileAccessCleared{std::string(OP), p};
}

}  // namespace

// Each case scripts the result of every attempt and states the pauses, events, message and log
// line that must follow. EAGAIN, EBUSY, ETXTBSY and the text "database is locked" count as blocked
// and are retried; ENOENT, EIO, EACCES and other texts end the call at once, even after an earlier
// blocked attempt. With n pauses there are at most n + 1 attempts, and the final message quotes
// the last error.
TEST(BlockedRetry, OutcomesOfOneCall) {
    using Step = std::variant<int, std::string>;  // errno (0 = success) or a failure text
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::uint64_t> pauses;
        std::size_t cancel_at;  // pause number that reports a cancel (0: none)
        std::vector<std::uint64_t> waited;
        const char* result;  // "" = the action's value
        const char* log_line;
    };
    const std::vector<std::uint64_t> std_pauses(fio::DEFAULT_PAUSES_MS.begin(),
                                                fio::DEFAULT_PAUSES_MS.end());
    const Case cases[] = {
        {"success at once", {0}, std_pauses, 0, {}, "", nullptr},
        {"success at the third attempt",
         {EAGAIN, EBUSY, 0},
         std_pauses,
         0,
         {200, 400},
         "",
         "[INFO] file_io: access restored op='read portfolio file' path='/d/p.mwdb' attempts=3 "
         "waited_ms="},
        {"blocked at every attempt",
         {EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, ETXTBSY},
         std_pauses,
         0,
         {200, 400, 800, 1600, 3000},
         "PORTFOLIO_FILE_BUSY: the file '/d/p.mwdb' is in use by another program (for example a "
         "backup or sync tool) and could not be read portfolio file. Your changes are kept and "
         "Morrowdesk will try again. Details: Text file busy (os error 26)",
         "[WARN] file_io: giving up op='read portfolio file' path='/d/p.mwdb' attempts=6 "
         "waited_ms="},
        {"not found at once",
         {ENOENT},
         std_pauses,
         0,
         {},
         "failed to read portfolio file '/d/p.mwdb': No such file or directory (os error 2)",
         "[WARN] file_io: failed op='read portfolio file' path='/d/p.mwdb' attempt=1 error=No such "
         "file or directory (os error 2)"},
        {"an I/O error is no lock",
         {EIO},
         std_pauses,
         0,
         {},
         "failed to read portfolio file '/d/p.mwdb': Input/output error (os error 5)",
         nullptr},
        {"permission denied is no lock",
         {EACCES},
         std_pauses,
         0,
         {},
         "failed to read portfolio file '/d/p.mwdb': Permission denied (os error 13)",
         nullptr},
        {"blocked then not found",
         {EAGAIN, ENOENT},
         std_pauses,
         0,
         {200},
         "failed to read portfolio file '/d/p.mwdb': No such file or directory (os error 2)",
         "attempt=2 error=No such file"},
        {"no pauses",
         {EAGAIN},
         {},
         0,
         {},
         "PORTFOLIO_FILE_BUSY: the file '/d/p.mwdb' is in use by another program (for example a "
         "backup or sync tool) and could not be read portfolio file. Your changes are kept and "
         "Morrowdesk will try again. Details: Resource temporarily unavailable (os error 11)",
         nullptr},
        {"cancel during the 800 ms pause",
         {EAGAIN, EAGAIN, EAGAIN},
         std_pauses,
         3,
         {200, 400, 800},
         "FILE_OPERATION_CANCELLED: stopped waiting to read portfolio file '/d/p.mwdb'",
         "[INFO] file_io: cancelled op='read portfolio file' path='/d/p.mwdb' attempt=3"},
        {"backup copy text that is transient",
         {std::string("database is locked"), 0},
         std_pauses,
         0,
         {200},
         "",
         "[WARN] file_io: blocked op='read portfolio file' path='/d/p.mwdb' attempt=1/6 "
         "retry_in_ms=200 error=database is locked"},
        {"backup copy text that is not",
         {std::string("no such table: items")},
         std_pauses,
         0,
         {},
         "failed to read portfolio file '/d/p.mwdb': no such table: items",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EventLog::instance().clear();
        std::size_t next = 0;
        std::vector<std::uint64_t> waited;
        auto action = [&]() -> std::expected<int, fio::FileActionError> {
            // at() throws if the loop asks for more attempts than were scripted, and the later
            // check on next catches too few.
            const Step& s = c.steps.at(next++);
            if (const auto* text = std::get_if<std::string>(&s)) return std::unexpected(*text);
            if (std::get<int>(s) == 0) return 42;
            return std::unexpected(fio::OsError{std::get<int>(s)});
        };
        auto pause = [&](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
            waited.push_back(ms);
            // Returning true reports a cancel. The size is at least 1 here, so a cancel_at of 0
            // never matches. With 3, the pauses of 200 and 400 ms pass and the one of 800 ms is
            // cancelled, so no fourth attempt is made.
            return waited.size() == c.cancel_at;
        };
        auto r = fio::retry_while_blocked_with<int>(fio::CANCEL_GENERATION, OP, "/d/p.mwdb",
                                                    c.pauses, action, pause);
        EXPECT_EQ(next, c.steps.size());
        EXPECT_EQ(waited, c.waited);
        if (*c.result == '\0') {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, 42);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.result);
        }
        std::vector<fio::FileAccessEvent> expected;
        // A blocked event belongs to a pause, not to a failure: six blocked attempts give five
        // events, as no retry follows the sixth.
        for (std::size_t i = 0; i < c.waited.size(); ++i) {
            expected.push_back(blocked("/d/p.mwdb", i + 1, c.waited[i], c.pauses.size() + 1));
        }
        // Once a blocked event has gone out, a cleared one must end it however the call finishes,
        // including giving up and cancelling. Otherwise a listener would go on showing the file as
        // blocked.
        if (!c.waited.empty()) expected.push_back(cleared("/d/p.mwdb"));
        EXPECT_EQ(EventLog::instance().events(), expected);
        if (c.log_line) {
            EXPECT_TRUE(log.has(c.log_line)) << log.text();
        }
        // Success at the first attempt must leave the log empty, so ordinary file access adds no
        // noise.
        if (c.waited.empty() && *c.result == '\0') {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(BlockedRetry, OneCancelEndsEveryCurrentWaitButNotLaterOnes) {
    EventLog::instance().clear();
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    // Each of the two threads reports its blocked attempt once before its long pause, so the count
    // tells the test how many have got that far.
    EventLog::instance().set_hook([&](const fio::FileAccessEvent& e) {
        if (std::holds_alternative<fio::FileAccessBlocked>(e)) {
            std::lock_guard lock(m);
            ++waiting;
            cv.notify_all();
        }
    });
    // Ten minutes is far longer than the test should take, so it finishes promptly only if the
    // cancel really ends the pause.
    const std::uint64_t long_pause[] = {600000};
    auto always_blocked = []() -> std::expected<int, fio::OsError> {
        return std::unexpected(fio::OsError{EAGAIN});
    };
    auto wait_in = [&](const char* path) {
        // The async policy is required: a deferred task would not start before get(), and the wait
        // for two blocked events would never end. The path is captured by value because the
        // parameter is gone by the time the thread uses it.
        return std::async(std::launch::async, [&, path] {
            return fio::retry_while_blocked_with<int>(fio::CANCEL_GENERATION, OP, path, long_pause,
                                                      always_blocked);
        });
    };
    auto first = wait_in("/d/a.mwdb");
    auto second = wait_in("/d/b.mwdb");
    {
        std::unique_lock lock(m);
        // The cancel must come after both threads have begun waiting. A thread that started later
        // would note the new counter value and sit out its full ten minutes.
        cv.wait(lock, [&] { return waiting == 2; });
    }
    LogCapture cancel_log;
    fio::cancel_blocked_waits();
    EXPECT_TRUE(cancel_log.has(
        "[app_lib::file_io][INFO] file_io: user cancelled waiting for a blocked file"));
    EXPECT_EQ(first.get().error(),
              "FILE_OPERATION_CANCELLED: stopped waiting to read portfolio file '/d/a.mwdb'");
    EXPECT_EQ(second.get().error(),
              "FILE_OPERATION_CANCELLED: stopped waiting to read portfolio file '/d/b.mwdb'");
    // The hook refers to local variables of this test and has to be removed before they go out of
    // scope.
    EventLog::instance().set_hook({});

    // A wait that begins after the cancel notes the new counter value and waits normally.
    int calls = 0;
    const std::uint64_t short_pause[] = {1};
    auto later =
        fio::retry_while_blocked_with<int>(fio::CANCEL_GENERATION, OP, "/d/c.mwdb", short_pause,
                                           [&]() -> std::expected<int, fio::OsError> {
                                               // The first call is blocked and the second succeeds,
                                               // so the result of 7 shows that the 1 ms pause ran
                                               // out and was not ended by the earlier cancel.
                                               if (calls++ == 0)
                                                   return std::unexpected(fio::OsError{EAGAIN});
                                               return 7;
                                           });
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, 7);
}

TEST(BlockedRetry, ErrorTextsObserverAndEventMessages) {
    // The marker is found anywhere in the text, so an error still counts as cancelled after
    // callers have put their own words in front. The match is case-sensitive.
    EXPECT_TRUE(fio::error_is_cancelled("save failed: FILE_OPERATION_CANCELLED: stopped waiting"));
    EXPECT_FALSE(fio::error_is_cancelled("file_operation_cancelled"));

    // The slot keeps its first observer (the test's event log).
    EventLog::instance().clear();
    bool second_called = false;
    fio::set_file_access_observer([&](const fio::FileAccessEvent&) { second_called = true; });
    fio::report_cleared("create folder", "/d");
    EXPECT_FALSE(second_called);
    // The single event shows that the report did reach the first observer and was not merely
    // dropped.
    EXPECT_EQ(EventLog::instance().events().size(), 1u);

    auto [name, payload] = fio::file_access_event_message(
        fio::FileAccessBlocked{"save portfolio file", "/d/p.mwdb", 2, 6, 400});
    EXPECT_EQ(name, "file-access-blocked");
    EXPECT_EQ(
        payload.dump(),
        R"({"attempt":2,"maxAttempts":6,"nextRetryMs":400,"operation":"save portfolio file","path":"/d/p.mwdb"})");
    auto [cname, cpayload] =
        fio::file_access_event_message(fio::FileAccessCleared{"create folder", "/d"});
    EXPECT_EQ(cname, "file-access-cleared");
    EXPECT_EQ(cpayload.dump(), R"({"operation":"create folder","path":"/d"})");
}

TEST(BlockedRetry, PauseEndsEarlyOnlyWhenTheCounterMoves) {
    std::atomic<std::uint64_t> counter{5};
    // The last argument is the counter value noted when the operation began. Here it equals the
    // counter, so the pause runs its full 1 ms and reports no cancel; in the next call 4 differs
    // from 5, so it returns without waiting ten minutes.
    EXPECT_FALSE(fio::sleep_unless_cancelled(counter, 1, 5));
    EXPECT_TRUE(fio::sleep_unless_cancelled(counter, 600000, 4));  // cancelled before it began
    // With no wait running (as at every exit) the counter still moves, but nobody cancelled.
    LogCapture log;
    // The counter is shared by the whole process and earlier tests may have moved it, so only the
    // step of one is checked.
    const auto before = fio::cancel_generation();
    fio::cancel_blocked_waits();
    EXPECT_EQ(fio::cancel_generation(), before + 1);
    EXPECT_FALSE(log.has("user cancelled waiting")) << log.text();
}
