/*
 * Writes the working copy back to the document a while after a change, and at once for callers
 * that need it. Scheduling marks the document dirty and puts one timer task into a process-wide
 * slot; when it wakes, it empties the slot and starts a chain of up to three attempts. Each
 * attempt blocks on the blocking pool, while its result is judged on the io_context, which ends
 * the chain or starts a pause. Three locks are involved: one for the configuration, one for the
 * timer slot, and the execution lock that keeps flushes from overlapping. The AppHandle is held by
 * reference throughout, so it must outlive waiting timers and running attempts.
 */
#include "portfolio_ops/writeback.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base.hpp"
#include "file_io/file_io.hpp"
#include "logging/logging.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;
using Result = std::expected<void, std::string>;

namespace {

// The mutex guards all the other fields. Hooks, clock and scheduler are copied out under it and
// called after it is released, so they may call the setters without a deadlock.
struct Config {
    std::mutex mutex;
    std::optional<WritebackTiming> timing;
    WritebackHooksForTesting hooks;
    WritebackClock clock;
    FlushScheduler scheduler;
};
Config& config() {
    static Config c;
    return c;
}

// None for absent, empty, non-numeric or negative text, which leaves the caller's default in
// place. Reading stops at the first character that is no digit, so "250ms" gives 250.
std::optional<long long> env_millis(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || v < 0) return std::nullopt;
    return v;
}

WritebackTiming timing_from_environment() {
    WritebackTiming t;
    if (auto d = env_millis(std::getenv("MORROWDESK_FLUSH_DELAY_MS"))) t.delay = Millis(*d);
    // One number serves both pauses: "500" gives 500 and 500, while "200,1000" gives 200 and 1000.
    // If either part is unusable, as in "200,", both defaults stay.
    if (const char* p = std::getenv("MORROWDESK_FLUSH_RETRY_PAUSES_MS"); p && *p) {
        const std::string text(p);
        const auto comma = text.find(',');
        auto first = env_millis(text.substr(0, comma).c_str());
        auto second =
            comma == std::string::npos ? first : env_millis(text.substr(comma + 1).c_str());
        if (first && second) t.retry_pauses = {Millis(*first), Millis(*second)};
    }
    return t;
}

WritebackHooksForTesting hooks() {
    std::lock_guard lock(config().mutex);
    return config().hooks;
}

// A steady timer on its own strand, so a cancel from any thread is serialised with the wake-up.
std::function<void()> runtime_wait(Millis delay, std::function<void()> fire) {
    auto strand = asio::make_strand(platform::io_context());
    // The handler below holds the timer, so the timer lives until its wait ends or is cancelled,
    // even if the caller drops the returned function.
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    timer->async_wait(asio::bind_executor(
        strand, [timer, fire = std::move(fire)](const boost::system::error_code& ec) {
            // A cancelled wait arrives here with an error code. A wait that had already ended when
            // the cancel came still arrives without one, which is why FlushTimerTask keeps its own
            // abort flag.
            if (!ec) fire();
        }));
    // Only posts the cancel, so it returns at once and can be called with the pending-timer lock
    // held.
    return [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
}

std::function<void()> start_wait(Millis delay, std::function<void()> fire) {
    WritebackClock clock;
    {
        std::lock_guard lock(config().mutex);
        clock = config().clock;
    }
    if (clock.start_wait) return clock.start_wait(delay, std::move(fire));
    return runtime_wait(delay, std::move(fire));
}

// Seconds as the log shows them: "1" for 1000 ms, "0.25" for 250 ms.
std::string seconds_text(Millis ms) {
    return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- configuration -------------------------------------------------------------------------

WritebackTiming writeback_timing() {
    std::lock_guard lock(config().mutex);
    // The environment is read once, at first use; later changes to the variables have no effect.
    // Timing set by a test beforehand keeps it from being read at all.
    if (!config().timing) config().timing = timing_from_environment();
    return *config().timing;
}

void set_writeback_timing_for_testing(WritebackTiming timing) {
    std::lock_guard lock(config().mutex);
    config().timing = timing;
}

void set_writeback_hooks_for_testing(WritebackHooksForTesting h) {
    std::lock_guard lock(config().mutex);
    config().hooks = std::move(h);
}

void set_flush_scheduler_for_testing(FlushScheduler scheduler) {
    std::lock_guard lock(config().mutex);
    config().scheduler = std::move(scheduler);
}

void set_writeback_clock_for_testing(WritebackClock clock) {
    std::lock_guard lock(config().mutex);
    config().clock = std::move(clock);
}

// ---- process-wide state --------------------------------------------------------------------

PendingFlushTimerState& pending_flush_timer_state() {
    static PendingFlushTimerState state;
    return state;
}

std::atomic<std::uint64_t>& pending_flush_timer_token() {
    static std::atomic<std::uint64_t> token{0};
    return token;
}

std::mutex& portfolio_flush_execution_lock() { return workspace_store::flush_execution_lock(); }

// None once the timer has fired or was cancelled, even while the flush it started is still running
// or pausing between attempts.
std::optional<std::uint64_t> pending_flush_timer_token_value() {
    auto& state = pending_flush_timer_state();
    std::lock_guard lock(state.mutex);
    if (!state.timer) return std::nullopt;
    return state.timer->token;
}

// ---- the timer task ------------------------------------------------------------------------

// The abort flag is set and read under the pending-timer lock, so a task that was taken out of
// the slot by a cancel never fires, even when its wait ended at the same moment.
class FlushTimerTask : public std::enable_shared_from_this<FlushTimerTask> {
public:
    FlushTimerTask(db_store::AppHandle& app, std::string reason, std::uint64_t token)
        : app_(app), reason_(std::move(reason)), token_(token) {}

    // Called with the pending-timer lock held.
    void start(Millis delay) {
        // The wait must not call back from within start_wait: on_wake takes the pending-timer
        // lock, which is already held here. start_wait also takes the configuration lock, so code
        // holding that one must not ask for the timer lock. The captured self keeps the task alive
        // after it has left the slot.
        cancel_wait_ = start_wait(delay, [self = shared_from_this()] { self->on_wake(); });
    }

    // Called with the pending-timer lock held.
    void abort_locked() {
        // Set before the wait is cancelled, because the cancel may come too late to stop a wake-up
        // that is already queued.
        aborted_ = true;
        if (cancel_wait_) cancel_wait_();
    }

private:
    void on_wake() {
        {
            auto& state = pending_flush_timer_state();
            std::lock_guard lock(state.mutex);
            if (aborted_) return;
        }
        // Empties the slot before the flush begins, so a change made while it runs can schedule a
        // timer of its own instead of being taken as covered by this one.
        clear_pending_portfolio_flush_timer_if_current(token_, "timer fired");
        const auto start = std::chrono::steady_clock::now();
        logging::info(LOG_TARGET, "portfolio_flush_timer: fired token={} reason='{}'", token_,
                      reason_);
        // Copied so that the callback does not capture this: the task may be destroyed before the
        // last attempt ends.
        const std::uint64_t token = token_;
        flush_active_portfolio_with_retries(app_, token, [start, token](Result r) {
            const auto ms = millis_since(start);
            if (r) {
                logging::info(LOG_TARGET,
                              "portfolio_flush_timer: flush succeeded token={} duration_ms={}",
                              token, ms);
            } else {
                logging::warn(LOG_TARGET,
                              "portfolio_flush_timer: flush failed token={} duration_ms={} "
                              "error={}",
                              token, ms, r.error());
                // Corruption is reported as not retryable, since a further attempt would meet the
                // same damage.
                emit_portfolio_flush_action_error(r.error(),
                                                  !db_store::db_error_is_corruption(r.error()));
            }
            // Runs last, after the error event has gone out, and once for each firing rather than
            // for each attempt.
            if (auto h = hooks(); h.on_firing_done) h.on_firing_done(token, r);
        });
    }

    db_store::AppHandle& app_;
    std::string reason_;
    std::uint64_t token_;
    std::function<void()> cancel_wait_;  // guarded by the pending-timer lock
    bool aborted_ = false;               // guarded by the pending-timer lock
};

// ---- scheduling ----------------------------------------------------------------------------

void schedule_portfolio_flush_after_change(db_store::AppHandle& app, std::string_view reason) {
    // An installed recorder replaces the whole step: the document is not marked dirty and no timer
    // starts.
    FlushScheduler recorder;
    {
        std::lock_guard lock(config().mutex);
        recorder = config().scheduler;
    }
    if (recorder) {
        recorder(app, reason);
        return;
    }
    // Marking dirty takes the workspace store's lock; never together with the timer lock.
    workspace_store::mark_dirty(app);

    const Millis delay = writeback_timing().delay;
    auto& state = pending_flush_timer_state();
    std::lock_guard lock(state.mutex);
    // A waiting timer is not pushed back. With a delay of 1000 ms, changes at 0, 400 and 900 ms
    // share the one wake-up at 1000 ms, so steady editing cannot put the flush off for ever.
    if (state.timer) return;
    // fetch_add gives the old value, so the first token is 1 and each new timer gets a higher one.
    const std::uint64_t token = pending_flush_timer_token().fetch_add(1) + 1;
    auto task = std::make_shared<FlushTimerTask>(app, std::string(reason), token);
    // Started before it is in the slot, which works because the lock is still held: even with a
    // delay of 0, on_wake waits at its first lock until the slot is filled.
    task->start(delay);
    state.timer = PendingFlushTimer{std::move(task), token};
    logging::info(LOG_TARGET, "portfolio_flush_timer: scheduled token={} reason='{}' delay_secs={}",
                  token, reason, seconds_text(delay));
}

void cancel_pending_portfolio_flush_timer(std::string_view reason) {
    auto& state = pending_flush_timer_state();
    std::lock_guard lock(state.mutex);
    if (!state.timer) return;
    // Moved to a local so that the task stays alive for abort_locked after the slot is emptied.
    PendingFlushTimer timer = std::move(*state.timer);
    state.timer.reset();
    timer.task->abort_locked();
    logging::info(LOG_TARGET, "portfolio_flush_timer: cancelled token={} reason='{}'", timer.token,
                  reason);
}

void clear_pending_portfolio_flush_timer_if_current(std::uint64_t token, std::string_view reason) {
    auto& state = pending_flush_timer_state();
    std::lock_guard lock(state.mutex);
    // The token protects a newer timer. If timer 4 wakes, and a cancel and a new change put timer
    // 5 into the slot before this call, timer 5 stays.
    if (!state.timer || state.timer->token != token) return;
    state.timer.reset();
    logging::info(LOG_TARGET, "portfolio_flush_timer: cleared token={} reason='{}'", token, reason);
}

// ---- the flush -----------------------------------------------------------------------------

Result flush_working_copy_locked(db_store::AppHandle& app) {
    MD_ASSIGN_OR_RETURN(const auto path, db_store::portfolio_db_path(app));
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    // The document never gets derived series that a refresh failed to bring up to date.
    MD_TRY(native_utils::redo_owed_derived_refresh(conn.db()));
    return db_store::flush_portfolio_db(conn.db(), path);
}

Result flush_active_portfolio_to_disk(db_store::AppHandle& app) {
    // Held over both the flush and the export, so no other write-back comes between them. The
    // mutex is not recursive: an export hook that flushes again would block.
    std::lock_guard lock(portfolio_flush_execution_lock());
    MD_TRY(flush_working_copy_locked(app));
    if (auto h = hooks(); h.export_active_auto) return h.export_active_auto(app);
    MD_TRY(workspace_store::export_active(app, workspace_store::ExportMode::Automatic));
    return {};
}

Result retry_portfolio_flush_now(db_store::AppHandle& app) {
    // The flush below writes the same changes, so the waiting timer has nothing left to do.
    cancel_pending_portfolio_flush_timer("manual retry after flush failure");
    return flush_active_portfolio_to_disk(app);
}

Result retry_portfolio_flush(db_store::AppHandle& app) { return retry_portfolio_flush_now(app); }

void emit_portfolio_flush_action_error(std::string_view message, bool retryable) {
    nlohmann::ordered_json payload;
    payload["action"] = "flush";
    payload["message"] = std::string(message);
    payload["retryable"] = retryable;
    // A failed emit is logged and not passed on, so the timer's completion callback still reaches
    // its own hook.
    try {
        platform::emit_event(PORTFOLIO_ACTION_ERROR_EVENT, payload);
    } catch (const std::exception& e) {
        logging::error(LOG_TARGET,
                       "portfolio_flush_timer: failed to emit flush action error event: {}",
                       e.what());
    }
}

namespace {

using Done = std::shared_ptr<std::function<void(Result)>>;

void run_attempt(db_store::AppHandle& app, std::uint64_t token, int index, Done done);

// Runs on the io_context and either ends the chain by calling done once or starts the next wait.
// The token serves only the log lines.
void after_attempt(db_store::AppHandle& app, std::uint64_t token, int index, Done done, Result r,
                   bool join_failed) {
    // An exception out of the flush is final: it is reported without a retry.
    if (r || join_failed) return (*done)(std::move(r));
    const std::string& error = r.error();
    if (db_store::db_error_is_corruption(error)) return (*done)(std::move(r));
    if (file_io::error_is_cancelled(error)) {
        logging::info(LOG_TARGET, "portfolio_flush_timer: save cancelled by the user token={}",
                      token);
        // The changes are still unsaved, so they are marked dirty again and get a new timer after
        // the normal delay. The chain itself ends as a success, so no error event is sent.
        schedule_portfolio_flush_after_change(app, "save cancelled by the user");
        return (*done)(Result{});
    }
    // Index counts from 0, so this is the third failure. With pauses of 200 and 1000 ms, the
    // second attempt starts 200 ms after the first fails and the third 1000 ms after the second
    // fails.
    if (index >= 2) return (*done)(std::move(r));
    // Only 0 or 1 gets this far, matching the two pauses. This wait is not kept in the timer slot,
    // so a new change can schedule its own timer meanwhile.
    const Millis pause = writeback_timing().retry_pauses[static_cast<std::size_t>(index)];
    logging::warn(LOG_TARGET,
                  "portfolio_flush_timer: attempt {} failed token={} error={}, retrying in {}s",
                  index + 1, token, error, seconds_text(pause));
    (void)start_wait(pause,
                     [&app, token, index, done] { run_attempt(app, token, index + 1, done); });
}

void run_attempt(db_store::AppHandle& app, std::uint64_t token, int index, Done done) {
    // The flush blocks on the checkpoint, the copy and file waits: never on a runtime thread.
    asio::post(platform::blocking_pool(), [&app, token, index, done] {
        Result r;
        bool join_failed = false;
        // An exception must not leave the pool's handler, or done would not be called; it becomes
        // an error result instead.
        try {
            r = flush_active_portfolio_to_disk(app);
        } catch (const std::exception& e) {
            r = std::unexpected(std::string("flush task join error: ") + e.what());
            join_failed = true;
        } catch (...) {
            r = std::unexpected(std::string("flush task join error: unknown failure"));
            join_failed = true;
        }
        // Goes back to the io_context, so the decision and the done callback do not occupy a
        // blocking thread.
        asio::post(platform::io_context(),
                   [&app, token, index, done, r = std::move(r), join_failed]() mutable {
                       after_attempt(app, token, index, done, std::move(r), join_failed);
                   });
    });
}

}  // namespace

void flush_active_portfolio_with_retries(db_store::AppHandle& app, std::uint64_t token,
                                         std::function<void(Result)> done) {
    // Shared because each step of the chain copies it into its own handler, while the callback
    // itself exists once.
    run_attempt(app, token, 0, std::make_shared<std::function<void(Result)>>(std::move(done)));
}

}  // namespace morrowdesk::portfolio_ops
