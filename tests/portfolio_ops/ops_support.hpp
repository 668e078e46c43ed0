#pragma once
// Shared pieces of the portfolio_ops tests: a log capture, an event recorder that can be waited
// on, a fake application handle over a temporary local data root, and scripted export results.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test::ops {

using morrowdesk::test::FakeApp;  // no document recorded: the database is <root>/portfolio.mwdb

using morrowdesk::test::LogCapture;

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

// The export step of the flush: answers scripted results in order (success once they run out),
// counts calls and lets a test wait for the end of timer firings.
class ScriptedWriteback {
public:
    ScriptedWriteback() {
        portfolio_ops::WritebackServices s;
        s.mark_dirty = [this](db_store::AppHandle&) {
            std::lock_guard lock(mutex_);
            ++dirty_marks_;
        };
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
        portfolio_ops::set_writeback_services(std::move(s));
    }
    ~ScriptedWriteback() {
        portfolio_ops::cancel_pending_portfolio_flush_timer("test end");
        portfolio_ops::set_writeback_services({});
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
    int dirty_marks() const {
        std::lock_guard lock(mutex_);
        return dirty_marks_;
    }
    // Waits until the firing of `token` has ended; answers its error text ("" for success).
    std::string wait_for_firing(std::uint64_t token) {
        std::unique_lock lock(mutex_);
        std::string out;
        cv_.wait(lock, [&] {
            for (auto& [t, e] : finished_) {
                if (t == token) {
                    out = e;
                    return true;
                }
            }
            return false;
        });
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> results_;
    std::vector<std::pair<std::uint64_t, std::string>> finished_;
    int exports_ = 0;
    int dirty_marks_ = 0;
};

}  // namespace morrowdesk::test::ops
