#pragma once
// The timed write-back of the active working copy: one pending timer per process, started by
// the first change that finds none, flushing with up to three attempts when it fires.
//
//   portfolio_ops::schedule_portfolio_flush_after_change(app, "save_item");
//   portfolio_ops::cancel_pending_portfolio_flush_timer("saving portfolio");
//   auto r = portfolio_ops::retry_portfolio_flush_now(app);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"

namespace morrowdesk::portfolio_ops {

inline constexpr std::string_view PORTFOLIO_ACTION_ERROR_EVENT = "menu:portfolio-action-error";

// ---- configuration -------------------------------------------------------------------------

// The delays of the write-back. Defaults 300 s and 1 s / 3 s; the environment variables
// MORROWDESK_FLUSH_DELAY_MS and MORROWDESK_FLUSH_RETRY_PAUSES_MS ("1000,3000") override them
// when first read, so end-to-end runs need not wait five minutes.
struct WritebackTiming {
    std::chrono::milliseconds delay{300'000};
    std::array<std::chrono::milliseconds, 2> retry_pauses{std::chrono::milliseconds(1'000),
                                                          std::chrono::milliseconds(3'000)};
};
WritebackTiming writeback_timing();
void set_writeback_timing_for_testing(WritebackTiming timing);

// The write-back calls the workspace store directly (it lies below this module). Tests script
// the export's outcomes and wait for a firing's end; empty members: the real export, no observer.
struct WritebackHooksForTesting {
    // In place of workspace_store::export_active in the automatic mode.
    std::function<std::expected<void, std::string>(db_store::AppHandle&)> export_active_auto;
    // Told when a timer firing has ended (after its log line and event).
    std::function<void(std::uint64_t token, const std::expected<void, std::string>&)>
        on_firing_done;
};
void set_writeback_hooks_for_testing(WritebackHooksForTesting hooks);

// The clock behind the write-back's waits (the delay and the pauses between attempts), so tests
// drive them without racing real timers. `start_wait` calls `fire` once `delay` has passed, on
// any thread, and answers a function that cancels the wait. Empty: the runtime's steady timers.
struct WritebackClock {
    std::function<std::function<void()>(std::chrono::milliseconds delay,
                                        std::function<void()> fire)>
        start_wait;
};
void set_writeback_clock_for_testing(WritebackClock clock);

// Every module's write-back request is schedule_portfolio_flush_after_change, called directly;
// tests put a recorder in its place to see which writes asked (empty: the real one again).
using FlushScheduler = std::function<void(db_store::AppHandle& app, std::string_view reason)>;
void set_flush_scheduler_for_testing(FlushScheduler scheduler);

// ---- process-wide state --------------------------------------------------------------------

// The abort handle of a timer task: aborting wakes the task's wait and keeps it from firing.
class FlushTimerTask;

struct PendingFlushTimer {
    std::shared_ptr<FlushTimerTask> task;
    std::uint64_t token = 0;
};

struct PendingFlushTimerState {
    std::mutex mutex;
    std::optional<PendingFlushTimer> timer;
};

// PENDING_FLUSH_TIMER, PENDING_FLUSH_TIMER_TOKEN and PORTFOLIO_FLUSH_EXECUTION_LOCK.
PendingFlushTimerState& pending_flush_timer_state();
std::atomic<std::uint64_t>& pending_flush_timer_token();
std::mutex& portfolio_flush_execution_lock();

// The token of the pending timer, if one is pending.
std::optional<std::uint64_t> pending_flush_timer_token_value();

// ---- operations ----------------------------------------------------------------------------

// Marks the active workspace changed and starts the timer unless one is pending. Never fails.
// `app` must outlive the timer (the shell's handle lives as long as the process).
void schedule_portfolio_flush_after_change(db_store::AppHandle& app, std::string_view reason);
void cancel_pending_portfolio_flush_timer(std::string_view reason);
void clear_pending_portfolio_flush_timer_if_current(std::uint64_t token, std::string_view reason);

// Checkpoint and automatic export under the execution lock; blocks.
std::expected<void, std::string> flush_active_portfolio_to_disk(db_store::AppHandle& app);
// Checkpoint only; the caller holds the execution lock.
std::expected<void, std::string> flush_working_copy_locked(db_store::AppHandle& app);
// Cancels a pending timer ("manual retry after flush failure") and flushes once.
std::expected<void, std::string> retry_portfolio_flush_now(db_store::AppHandle& app);
// The command retry_portfolio_flush: no value, or the flush's text unchanged.
std::expected<void, std::string> retry_portfolio_flush(db_store::AppHandle& app);

// Broadcasts "menu:portfolio-action-error" {"action":"flush","message":…,"retryable":…}.
void emit_portfolio_flush_action_error(std::string_view message, bool retryable);

// Up to three flushes on the blocking pool (pauses from the timing between them); `done` gets
// success or the last error, on a thread of the runtime.
void flush_active_portfolio_with_retries(
    db_store::AppHandle& app, std::uint64_t token,
    std::function<void(std::expected<void, std::string>)> done);

}  // namespace morrowdesk::portfolio_ops
