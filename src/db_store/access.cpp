/*
 * Keeps a process-wide table of claims on database files, so that either several shared claims or
 * one exclusive claim can hold a file. Each path is first reduced to a resolved key, under which
 * the table counts shared claims, flags an exclusive one and stores a generation number. A
 * successful acquire hands out an object that gives its hold back when destroyed, and the end of
 * an exclusive hold wakes the shared claims waiting for it. One mutex guards the entries.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::db_store {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view TARGET = "app_lib::db_store";
constexpr auto SHARED_WAIT_LIMIT = std::chrono::seconds(30);

struct PortfolioAccessState {
    std::uint64_t open_connections = 0;
    std::uint64_t generation = 0;
    // Not true while open_connections is above zero: an exclusive claim needs a zero count, and a
    // shared one needs this flag clear.
    bool exclusive_held = false;
};

struct Registry {
    std::mutex mutex;                  // PORTFOLIO_ACCESS
    std::condition_variable released;  // PORTFOLIO_ACCESS_RELEASED
    std::map<fs::path, PortfolioAccessState> entries;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::uint64_t waiters = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

long long ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// The caller must hold the registry mutex. An unknown path gets a fresh entry, and the reference
// stays valid because map nodes do not move and entries are not erased.
PortfolioAccessState& entry_locked(Registry& r, const fs::path& path) {
    return r.entries[portfolio_access_path(path)];
}

}  // namespace

fs::path portfolio_access_path(const fs::path& path) {
    // Walk up from the path itself until an ancestor resolves; keep the names below it as
    // written (they do not exist yet).
    std::vector<fs::path> below;
    // For "/data/new/x.db" with only "/data" present, two failed probes collect "x.db" and "new";
    // then "/data" resolves and the names are appended in reverse. A bare "x.db" ends at the empty
    // path, which is probed as the current directory.
    fs::path current = path;
    for (;;) {
        const fs::path probe = current.empty() ? fs::path(".") : current;
        std::error_code ec;
        fs::path canon = fs::canonical(probe, ec);
        if (!ec) {
            for (auto it = below.rbegin(); it != below.rend(); ++it) canon /= *it;
            return canon;
        }
        if (current.empty() || !current.has_relative_path()) break;
        below.push_back(current.filename());
        fs::path parent = current.parent_path();
        if (parent == current) break;
        current = std::move(parent);
    }
    return path;
}

bool portfolio_paths_match(const fs::path& a, const fs::path& b) {
    return portfolio_access_path(a) == portfolio_access_path(b);
}

std::expected<PortfolioAccess, std::string> PortfolioAccess::acquire(const fs::path& path,
                                                                     bool exclusive) {
    Registry& r = registry();
    const auto start = r.now();
    std::unique_lock lock(r.mutex);
    for (;;) {
        // Resolved anew on every pass, since links or folders may have changed during the wait.
        const fs::path key = portfolio_access_path(path);
        PortfolioAccessState& state = r.entries[key];
        bool granted = false;
        if (!state.exclusive_held) {
            if (!exclusive) {
                ++state.open_connections;
                granted = true;
            } else if (state.open_connections == 0) {
                state.exclusive_held = true;
                granted = true;
            }
        }
        const auto now = r.now();
        if (granted) {
            const auto waited = ms_between(start, now);
            if (waited >= 100) {
                logging::info(TARGET,
                              "portfolio_access: waited {} ms for exclusive operation on '{}'",
                              waited, key.string());
            }
            return PortfolioAccess(key, r.now(), exclusive);
        }
        const auto elapsed = now - start;
        // Only shared claims wait; an exclusive one is refused at once. The wait covers just the
        // rest of the limit, so a wake-up after 12 s that still finds the file held leaves 18 s.
        if (!exclusive && elapsed < SHARED_WAIT_LIMIT) {
            ++r.waiters;
            r.released.wait_for(lock, SHARED_WAIT_LIMIT - elapsed);
            --r.waiters;
            continue;
        }
        logging::warn(TARGET,
                      "portfolio_access: {} access to '{}' rejected after {} ms "
                      "(exclusive_held={}, open_connections={})",
                      exclusive ? "exclusive" : "shared", key.string(), ms_between(start, now),
                      state.exclusive_held, state.open_connections);
        return std::unexpected(std::string(PORTFOLIO_BUSY_MESSAGE));
    }
}

PortfolioAccess::PortfolioAccess(PortfolioAccess&& other) noexcept
    : path_(std::move(other.path_)),
      acquired_at_(other.acquired_at_),
      exclusive_(other.exclusive_),
      held_(std::exchange(other.held_, false)) {}

PortfolioAccess& PortfolioAccess::operator=(PortfolioAccess&& other) noexcept {
    if (this != &other) {
        // Must come first, because it needs the old path_ to find the entry whose claim is given
        // back.
        release();
        path_ = std::move(other.path_);
        acquired_at_ = other.acquired_at_;
        exclusive_ = other.exclusive_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

PortfolioAccess::~PortfolioAccess() { release(); }

void PortfolioAccess::release() {
    if (!held_) return;
    held_ = false;
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // The entry was created when the claim was granted and is never removed.
    PortfolioAccessState& state = r.entries[path_];
    // No wake-up is needed here: the waiting claims are all shared, and only an exclusive hold
    // blocks them.
    if (!exclusive_) {
        if (state.open_connections > 0) --state.open_connections;
        return;
    }
    state.exclusive_held = false;
    const auto held_ms = ms_between(acquired_at_, r.now());
    lock.unlock();
    r.released.notify_all();
    if (held_ms >= 1000) {
        logging::info(TARGET, "portfolio_access: exclusive access to '{}' held for {} ms",
                      path_.string(), held_ms);
    }
}

std::expected<PortfolioAccess, std::string> exclusive_portfolio_access(const fs::path& path) {
    return PortfolioAccess::acquire(path, true);
}

std::uint64_t portfolio_generation(const fs::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return entry_locked(r, path).generation;
}

void invalidate_portfolio_generation(const fs::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ++entry_locked(r, path).generation;
}

bool run_while_file_unshared(const fs::path& path, std::uint64_t own_claims,
                             const std::function<void()>& fn) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const PortfolioAccessState& state = entry_locked(r, path);
    // With own_claims 1, one open connection lets fn run and two refuse it. An exclusive hold
    // refuses even when it is the caller's own.
    if (state.exclusive_held || state.open_connections > own_claims) return false;
    // The mutex is held and not recursive, so fn must not acquire or release claims or read
    // generations.
    fn();
    return true;
}

void set_portfolio_access_clock_for_testing(std::function<Clock::time_point()> now) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.now = now ? std::move(now) : [] { return Clock::now(); };
}

void wake_portfolio_access_waiters_for_testing() { registry().released.notify_all(); }

std::uint64_t portfolio_access_waiters_for_testing() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A waiter counts itself under the mutex and gives that up only by starting to wait, so a
    // wake-up sent after seeing it here is not lost.
    return r.waiters;
}

}  // namespace morrowdesk::db_store
