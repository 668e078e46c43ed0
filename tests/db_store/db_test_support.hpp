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

class FakeApp : public db::AppHandle {
public:
    std::optional<std::string> last;
    std::vector<std::string> recent;
    std::filesystem::path data_root;
    std::filesystem::path working_copy;
    int forget_calls = 0;

    std::optional<std::string> last_portfolio_path() override { return last; }
    void forget_last_portfolio_path(const std::string& path, bool drop_from_recent) override {
        ++forget_calls;
        last.reset();
        if (drop_from_recent) std::erase(recent, path);
    }
    std::expected<std::filesystem::path, std::string> working_copy_for_document(
        const std::filesystem::path&) override {
        return working_copy;
    }
    std::expected<std::filesystem::path, std::string> local_data_root() override {
        return data_root;
    }
};

// A second process that holds an open-file-description write lock on a file until told to
// let go: the Linux form of "another program holds the file".
class ForeignLockHolder {
public:
    explicit ForeignLockHolder(const std::filesystem::path& path) {
        int to_child[2];
        int to_parent[2];
        if (pipe(to_child) != 0 || pipe(to_parent) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(to_parent[0]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            char ok = (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0) ? 'L' : 'E';
            (void)!write(to_parent[1], &ok, 1);
            char c;
            (void)!read(to_child[0], &c, 1);
            _exit(0);
        }
        close(to_child[0]);
        close(to_parent[1]);
        release_fd_ = to_child[1];
        char c = 0;
        (void)!read(to_parent[0], &c, 1);
        close(to_parent[0]);
        locked_ = c == 'L';
    }
    ~ForeignLockHolder() { release(); }
    bool locked() const { return locked_; }
    // Lets go of the lock and waits until the process has ended (so has the lock).
    void release() {
        if (pid_ <= 0) return;
        char c = 'x';
        (void)!write(release_fd_, &c, 1);
        close(release_fd_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

}  // namespace morrowdesk::test
