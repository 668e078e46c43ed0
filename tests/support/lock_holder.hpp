#pragma once
// A second process that takes a lock and keeps it until released: the Linux form of "another
// program holds the file". The child runs `take` (true: locked) and waits; release() ends it.
//
//   morrowdesk::test::LockHoldingChild holder([&] { return lock_somehow(path); });
//   ASSERT_TRUE(holder.locked());

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace morrowdesk::test {

class LockHoldingChild {
public:
    explicit LockHoldingChild(const std::function<bool()>& take) {
        int to_child[2];
        int to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            const char ok = take() ? 'L' : 'E';
            (void)!::write(to_parent[1], &ok, 1);
            char c;
            (void)!::read(to_child[0], &c, 1);  // until released (or the parent is gone)
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        release_fd_ = to_child[1];
        char c = 0;
        (void)!::read(to_parent[0], &c, 1);
        ::close(to_parent[0]);
        locked_ = c == 'L';
    }
    ~LockHoldingChild() { release(); }
    LockHoldingChild(const LockHoldingChild&) = delete;
    LockHoldingChild& operator=(const LockHoldingChild&) = delete;

    bool locked() const { return locked_; }
    // Lets go of the lock and waits until the process has ended (so has the lock).
    void release() {
        if (pid_ <= 0) return;
        char c = 'x';
        (void)!::write(release_fd_, &c, 1);
        ::close(release_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

// Holds an open-file-description write lock on the whole file (created when missing).
class ForeignLockHolder : public LockHoldingChild {
public:
    explicit ForeignLockHolder(const std::filesystem::path& path)
        : LockHoldingChild([&path] {
              const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
              struct flock fl {};
              fl.l_type = F_WRLCK;
              fl.l_whence = SEEK_SET;
              return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
          }) {}
};

}  // namespace morrowdesk::test
