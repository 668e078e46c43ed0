// The close is the last write: the page's commands and its multi-step actions (a paste) are
// counted, the close's write-back waits for them (bounded), and what comes after is refused
// instead of reaching the working copy alone.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "lib/host_internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::lib {
namespace {

enum class Phase { Open, Settling, Closed };

struct Gate {
    std::mutex mutex;
    std::condition_variable settled;
    Phase phase = Phase::Open;
    int running = 0;
    std::set<std::uint64_t> actions;
    std::uint64_t next_action = 1;
    bool refusal_logged = false;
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

}  // namespace

std::string closing_refusal(std::string_view what) {
    return fmt::format("Morrowdesk is closing: {} was refused and changed nothing", what);
}

bool admit_page_command(std::string_view name) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    // While the close waits, the steps of an action already under way still run: the action
    // ends whole, not cut half-way.
    if (g.phase == Phase::Open || (g.phase == Phase::Settling && !g.actions.empty())) {
        ++g.running;
        return true;
    }
    log_first_refusal(g, name);
    return false;
}

void page_command_done() {
    Gate& g = gate();
    {
        std::lock_guard lock(g.mutex);
        --g.running;
    }
    g.settled.notify_all();
}

std::expected<std::uint64_t, std::string> begin_page_action(std::string_view name) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.phase != Phase::Open) {
        log_first_refusal(g, name);
        return std::unexpected(closing_refusal(fmt::format("the {}", name)));
    }
    const std::uint64_t id = g.next_action++;
    g.actions.insert(id);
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

bool settle_before_close(std::chrono::milliseconds limit) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    if (g.phase == Phase::Open) {
        g.phase = Phase::Settling;
        g.refusal_logged = false;
    }
    const bool done = g.settled.wait_for(lock, limit, [&g] {
        return g.phase == Phase::Closed || (g.running == 0 && g.actions.empty());
    });
    if (!done) {
        logging::warn(TARGET,
                      "closing: {} page commands and {} page actions still running after {} ms; "
                      "writing back without them",
                      g.running, g.actions.size(), limit.count());
    }
    g.phase = Phase::Closed;
    return done;
}

void reopen_after_cancelled_close() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.phase = Phase::Open;
}

}  // namespace morrowdesk::lib
