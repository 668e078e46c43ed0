// The close is the last write: the page's commands and its multi-step actions (a paste), menu
// choices, a later launch's hand-over and the update's restart are counted, the close's
// write-back waits for them (bounded), and what comes after is refused instead of reaching the
// working copy alone. Once the close has begun no dialog opens either.
#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::lib {
namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { Open, Settling, Closed };

struct Gate {
    std::mutex mutex;
    std::condition_variable settled;
    Phase phase = Phase::Open;
    int running = 0;
    // Open actions and the page each belongs to.
    std::map<std::uint64_t, std::string> actions;
    std::uint64_t next_action = 1;
    bool refusal_logged = false;
    bool cut_short = false;
    // The latest step of an open action while the close waits: the quiet limit counts from it.
    Clock::time_point last_step{};
};

Gate& gate() {
    static Gate g;
    return g;
}

void log_first_refusal(Gate& g, std::string_view what) {
    if (g.refusal_logged) return;
    g.refusal_logged = true;
    logging::info(TARGET, "closing: refusing page commands from now on (first: {})", what);
}

bool has_action_of(const Gate& g, std::string_view page) {
    for (const auto& [id, owner] : g.actions)
        if (owner == page) return true;
    return false;
}

// The waits run on threads of their own; each run joins them before it tears anything down.
struct CloseWaits {
    std::mutex mutex;
    std::vector<std::thread> threads;
};
CloseWaits& close_waits() {
    static CloseWaits w;
    return w;
}

}  // namespace

std::string closing_refusal(std::string_view what) {
    return fmt::format("Morrowdesk is closing: {} was refused and changed nothing", what);
}

bool admit_page_command(std::string_view name, std::string_view page) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.phase == Phase::Open) {
        ++g.running;
        return true;
    }
    // While the close waits, the steps of an action already under way still run, and only
    // those: the action ends whole, not cut half-way, and nothing else slips in beside it.
    if (g.phase == Phase::Settling && has_action_of(g, page)) {
        ++g.running;
        g.last_step = Clock::now();
        return true;
    }
    log_first_refusal(g, name);
    return false;
}

bool admit_host_work(std::string_view what) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.phase == Phase::Open) {
        ++g.running;
        return true;
    }
    log_first_refusal(g, what);
    return false;
}

bool close_has_begun() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    return g.phase != Phase::Open;
}

void page_command_done() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        --g.running;
        if (g.phase == Phase::Settling) g.last_step = Clock::now();
    }
    g.settled.notify_all();
}

std::expected<std::uint64_t, std::string> begin_page_action(std::string_view name,
                                                            std::string_view page) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.phase != Phase::Open) {
        log_first_refusal(g, name);
        return std::unexpected(closing_refusal(fmt::format("the {}", name)));
    }
    const std::uint64_t id = g.next_action++;
    g.actions.emplace(id, std::string(page));
    return id;
}

void end_page_action(std::uint64_t id) {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.actions.erase(id);
    }
    g.settled.notify_all();
}

void end_page_actions_of(std::string_view page) {
    Gate& g = gate();
    std::size_t ended = 0;
    {
        std::lock_guard lock(g.mutex);
        ended = std::erase_if(g.actions, [page](const auto& a) { return a.second == page; });
    }
    if (ended == 0) return;
    logging::info(TARGET, "page '{}' went away: its {} open page action(s) ended", page, ended);
    g.settled.notify_all();
}

bool settle_before_close(SettleLimits limits) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    if (g.phase == Phase::Open) {
        g.phase = Phase::Settling;
        g.refusal_logged = false;
        platform::close_dialogs();
    }
    const auto start = Clock::now();
    g.last_step = start;
    const auto overall_end = start + limits.overall;
    auto finished = [&g] {
        return g.phase == Phase::Closed || g.cut_short || (g.running == 0 && g.actions.empty());
    };
    bool timed_out = false;
    while (!finished()) {
        const auto now = Clock::now();
        // A step of an open action that is still running holds the quiet limit; the overall
        // one holds whatever runs.
        const bool step_running = g.running > 0 && !g.actions.empty();
        const auto quiet_end = g.last_step + limits.quiet;
        if (now >= overall_end || (!step_running && now >= quiet_end)) {
            timed_out = true;
            break;
        }
        g.settled.wait_until(lock, step_running ? overall_end : std::min(overall_end, quiet_end));
    }
    const bool done = !timed_out && !g.cut_short;
    if (g.cut_short && !(g.running == 0 && g.actions.empty()) && g.phase != Phase::Closed) {
        logging::warn(TARGET,
                      "closing: the wait was cut short with {} page commands and {} page actions "
                      "still running; writing back without them",
                      g.running, g.actions.size());
    } else if (timed_out) {
        logging::warn(
            TARGET,
            "closing: {} page commands and {} page actions still running after {} ms; "
            "writing back without them",
            g.running, g.actions.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    g.phase = Phase::Closed;
    return done || (g.running == 0 && g.actions.empty());
}

void cut_close_wait_short() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.cut_short = true;
    }
    g.settled.notify_all();
}

void reopen_after_cancelled_close() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.phase = Phase::Open;
    g.cut_short = false;
    platform::reopen_dialogs();
}

void settle_then(std::function<void()> after) {
    auto& w = close_waits();
    std::lock_guard lock(w.mutex);
    w.threads.emplace_back([after = std::move(after)]() mutable {
        (void)settle_before_close();
        platform::post_to_command_thread(std::move(after));
    });
}

void join_close_waits() {
    cut_close_wait_short();
    std::vector<std::thread> threads;
    {
        auto& w = close_waits();
        std::lock_guard lock(w.mutex);
        threads.swap(w.threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace morrowdesk::lib
