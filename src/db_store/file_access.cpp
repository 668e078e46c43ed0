/*
 * Connects code that waits for a blocked file with the parties that watch or cancel the wait.
 * Reports pass through one process-wide observer, which can be set once. Cancelling raises a
 * shared counter: a waiter notes the value before it starts and passes it to the sleep, which ends
 * early once the counter differs. No flag has to be reset afterwards, and one increment reaches
 * every waiter that noted an earlier value.
 */
#include <mutex>
#include <thread>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::db_store {

std::atomic<std::uint64_t> CANCEL_GENERATION{0};

namespace {

// FILE_ACCESS_OBSERVER: filled once, then only read. The flag makes the read lock-free.
struct ObserverSlot {
    std::once_flag once;
    FileAccessObserver observer;
    std::atomic<bool> filled{false};
};

ObserverSlot& slot() {
    static ObserverSlot s;
    return s;
}

}  // namespace

void set_file_access_observer(FileAccessObserver observer) {
    ObserverSlot& s = slot();
    // A second registration has no effect, so the observer is not replaced while another thread is
    // calling it.
    std::call_once(s.once, [&] {
        s.observer = std::move(observer);
        s.filled.store(true, std::memory_order_release);
    });
}

void notify_file_access(const FileAccessEvent& event) {
    ObserverSlot& s = slot();
    // The acquire load pairs with the release store made after the assignment, so a thread that
    // sees the flag also sees the complete observer.
    if (!s.filled.load(std::memory_order_acquire) || !s.observer) return;
    try {
        s.observer(event);
    } catch (...) {
        // A report never fails its caller.
    }
}

void report_blocked(std::string_view operation, const fs::path& path, std::uint64_t attempt,
                    std::uint64_t max_attempts, std::uint64_t next_retry_ms) {
    notify_file_access(FileAccessBlocked{std::string(operation), path.string(), attempt,
                                         max_attempts, next_retry_ms});
}

void report_cleared(std::string_view operation, const fs::path& path) {
    notify_file_access(FileAccessCleared{std::string(operation), path.string()});
}

// Returns true if the counter has moved away from seen, even when that happened before the call.
// Sleeping in slices of at most 50 ms bounds the delay in noticing it: 200 ms takes about four
// slices. With ms at 0 the counter is still compared once.
bool sleep_unless_cancelled(const std::atomic<std::uint64_t>& counter, std::uint64_t ms,
                            std::uint64_t seen) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (counter.load() != seen) return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return counter.load() != seen;
}

std::uint64_t cancel_generation() { return CANCEL_GENERATION.load(); }

namespace {
std::atomic<int> RUNNING_BLOCKED_WAITS{0};
}  // namespace

BlockedWaitScope::BlockedWaitScope() { RUNNING_BLOCKED_WAITS.fetch_add(1); }
BlockedWaitScope::~BlockedWaitScope() { RUNNING_BLOCKED_WAITS.fetch_sub(1); }

void cancel_blocked_waits() {
    // Shutdown cancels too; only a wait that was running has been cancelled by anyone.
    if (RUNNING_BLOCKED_WAITS.load() > 0) {
        logging::info("app_lib::file_io", "file_io: user cancelled waiting for a blocked file");
    }
    // Raised even when no wait is counted, because an operation that has noted its value may not
    // have begun to sleep yet.
    CANCEL_GENERATION.fetch_add(1);
}

}  // namespace morrowdesk::db_store
