#pragma once
// Helpers shared by the database tests: a log capture, an event recorder and a fake app.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "support/fake_app.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::test {

namespace db = morrowdesk::db_store;

// The observer slot is filled once per process; tests read what it received.
class EventLog {
public:
    static EventLog& instance() {
        static EventLog log;
        return log;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<db::FileAccessEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void set_hook(std::function<void(const db::FileAccessEvent&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    EventLog() {
        db::set_file_access_observer([this](const db::FileAccessEvent& e) {
            std::function<void(const db::FileAccessEvent&)> hook;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(e);
                hook = hook_;
            }
            if (hook) hook(e);
        });
    }
    std::mutex mutex_;
    std::vector<db::FileAccessEvent> events_;
    std::function<void(const db::FileAccessEvent&)> hook_;
};

}  // namespace morrowdesk::test
