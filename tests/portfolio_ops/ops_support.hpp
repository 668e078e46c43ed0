#pragma once
// Shared pieces of the portfolio_ops tests: an event recorder that can be waited on, scripted
// export results, a clock the test moves, and the real stack (settings store, workspace store,
// application handle) in a private home.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::test::ops {

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class EventRecorder {
public:
    EventRecorder() {
        platform::set_event_sink([this](std::string_view n, const nlohmann::ordered_json& p) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(n), p});
            cv_.notify_all();
        });
    }
    ~EventRecorder() { platform::set_event_sink(nullptr); }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RecordedEvent> named(std::string_view name) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

// HOME and XDG_* in a temporary folder, a fresh settings cache and workspace store, and the
// application handle the shell uses: what the document commands and activation call directly.
class PrivateStack {
public:
    PrivateStack() {
        forget_cached_settings();
        workspace_store::reset_state_for_testing();
        app = portfolio_ops::make_documents_app_handle();
    }
    ~PrivateStack() {
        workspace_store::reset_state_for_testing();
        forget_cached_settings();
    }
    PrivateStack(const PrivateStack&) = delete;
    PrivateStack& operator=(const PrivateStack&) = delete;

    const std::filesystem::path& root() const { return home.root(); }
    // The configuration file the settings store writes.
    std::filesystem::path config_file() const { return *settings_store::config_store_path(); }
    models::AppSettings settings() const { return settings_store::read_settings(); }
    void write_settings(const models::AppSettings& s) const {
        if (auto r = settings_store::write_settings(s); !r) throw std::runtime_error(r.error());
    }

    test::PrivateHome home;
    std::unique_ptr<workspace_store::DocumentsAppHandle> app;

private:
    static void forget_cached_settings() {
        auto& cache = settings_store::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
        cache.poisoned = false;
    }
};

// The whole file as bytes (empty when it cannot be read).
inline std::string bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A portfolio file with the full schema (and `sql` run on it), as the application writes one.
inline void make_portfolio(const std::filesystem::path& path, const std::string& sql = {}) {
    std::filesystem::create_directories(path.parent_path());
    auto conn = db_store::open_and_init_db_at_path(path);
    if (!conn) throw std::runtime_error(conn.error());
    if (!sql.empty()) {
        if (auto r = conn->exec(sql); !r) throw std::runtime_error(r.error().message);
    }
}

// The export step of the flush: answers scripted results in order (success once they run out),
// counts calls and lets a test wait for the end of timer firings.
class ScriptedWriteback {
public:
    ScriptedWriteback() {
        portfolio_ops::WritebackHooksForTesting s;
        s.export_active_auto = [this](db_store::AppHandle&) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            ++exports_;
            if (results_.empty()) return {};
            auto r = results_.front();
            results_.pop_front();
            if (r.empty()) return {};
            return std::unexpected(r);
        };
        s.on_firing_done = [this](std::uint64_t token, const std::expected<void, std::string>& r) {
            std::lock_guard lock(mutex_);
            finished_.push_back({token, r ? std::string() : r.error()});
            cv_.notify_all();
        };
        portfolio_ops::set_writeback_hooks_for_testing(std::move(s));
    }
    ~ScriptedWriteback() {
        portfolio_ops::cancel_pending_portfolio_flush_timer("test end");
        portfolio_ops::set_writeback_hooks_for_testing({});
    }
    // An empty text is a success.
    void script(std::vector<std::string> results) {
        std::lock_guard lock(mutex_);
        results_.assign(results.begin(), results.end());
    }
    int exports() const {
        std::lock_guard lock(mutex_);
        return exports_;
    }
    // The error text of the firing of `token` ("" for success) once it has ended.
    std::optional<std::string> finished(std::uint64_t token) const {
        std::lock_guard lock(mutex_);
        for (auto& [t, e] : finished_)
            if (t == token) return e;
        return std::nullopt;
    }
    // Waits at most `limit` for the next firing to end; false when none ended.
    bool wait_for_change(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const std::size_t seen = finished_.size();
        return cv_.wait_for(lock, limit, [&] { return finished_.size() != seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> results_;
    std::vector<std::pair<std::uint64_t, std::string>> finished_;
    int exports_ = 0;
};

// The write-back's clock, moved by the test: waits fire only when advance() passes their
// deadline, on the test's thread, so no test races a real timer.
class ManualClock {
public:
    using Millis = std::chrono::milliseconds;
    ManualClock() {
        portfolio_ops::set_writeback_clock_for_testing(
            {.start_wait = [this](Millis delay, std::function<void()> fire) {
                std::lock_guard lock(mutex_);
                const std::uint64_t id = next_id_++;
                waits_.push_back({id, now_ + delay, std::move(fire)});
                cv_.notify_all();
                return std::function<void()>([this, id] {
                    std::lock_guard l(mutex_);
                    if (late_cancels_) return;
                    std::erase_if(waits_, [&](const Wait& w) { return w.id == id; });
                });
            }});
    }
    ~ManualClock() { portfolio_ops::set_writeback_clock_for_testing({}); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    // Moves the clock on and fires every wait that is due, in deadline order.
    void advance(Millis by) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            now_ += by;
            std::stable_sort(waits_.begin(), waits_.end(),
                             [](const Wait& a, const Wait& b) { return a.at < b.at; });
            while (!waits_.empty() && waits_.front().at <= now_) {
                due.push_back(std::move(waits_.front().fire));
                waits_.erase(waits_.begin());
            }
        }
        for (auto& f : due) f();
    }
    // Waits at most `limit` for a wait due within `max_step` to be started; then moves the
    // clock to its deadline and fires it. False when none was started in time.
    bool advance_to_next(Millis limit, Millis max_step) {
        Millis by{0};
        {
            std::unique_lock lock(mutex_);
            auto soonest = [&] {
                return std::min_element(waits_.begin(), waits_.end(),
                                        [](const Wait& a, const Wait& b) { return a.at < b.at; });
            };
            const bool found = cv_.wait_for(
                lock, limit, [&] { return !waits_.empty() && soonest()->at - now_ <= max_step; });
            if (!found) return false;
            by = soonest()->at - now_;
        }
        advance(by);
        return true;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waits_.size();
    }
    // Cancels that come too late: the wake-up is already on its way and still fires.
    void make_cancels_late() {
        std::lock_guard lock(mutex_);
        late_cancels_ = true;
    }

private:
    struct Wait {
        std::uint64_t id;
        Millis at;
        std::function<void()> fire;
    };
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Millis now_{0};
    bool late_cancels_ = false;
    std::uint64_t next_id_ = 0;
    std::vector<Wait> waits_;
};

// Moves the clock past the write-back delay, then through the pauses between attempts (never
// further than `longest_pause` at a time, so a timer scheduled anew is left alone) until the
// firing of `token` has ended. Answers its error text ("" for success); "<no end>" after
// `limit`.
inline std::string run_firing(ManualClock& clock, ScriptedWriteback& writeback, std::uint64_t token,
                              std::chrono::milliseconds delay,
                              std::chrono::milliseconds longest_pause,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using std::chrono::milliseconds;
    clock.advance(delay);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto done = writeback.finished(token)) return *done;
        // A pause is started by an attempt on the blocking pool: look again shortly.
        if (!clock.advance_to_next(milliseconds(20), longest_pause))
            writeback.wait_for_change(milliseconds(20));
    }
    return "<no end>";
}

}  // namespace morrowdesk::test::ops
