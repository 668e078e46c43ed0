#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace morrowdesk::platform {
namespace {

std::mutex g_opener_mutex;
DefaultOpener g_opener;

}  // namespace

namespace {

struct Spawned {
    pid_t pid = -1;
    int err = -1;  // read end of the child's standard error, when asked for
};

std::expected<Spawned, std::string> spawn_in_own_session(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         bool capture_stderr) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    if (capture_stderr && ::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(base::os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The handler has no business reading our standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: closing our terminal or our process group leaves the browser alone.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    Spawned out;
    const int rc = ::posix_spawnp(&out.pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (capture_stderr) ::close(fds[1]);
    if (rc != 0) {
        if (capture_stderr) ::close(fds[0]);
        return std::unexpected(base::os_error_text(rc));
    }
    out.err = fds[0];
    return out;
}

// Some handlers stay in the foreground as long as the program they started; reap without
// holding up the caller, and keep reading what they still write so they never block on it.
void reap_in_background(pid_t pid, int err) {
    std::thread([pid, err] {
        if (err >= 0) {
            char buf[512];
            while (::read(err, buf, sizeof buf) > 0 || errno == EINTR) {
            }
            ::close(err);
        }
        if (pid > 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

// How long xdg-open may take to say that it found no program; it answers within moments, while
// a handler that keeps it in the foreground can run for hours.
constexpr int OPENER_ANSWER_WAIT_MS = 2000;

// xdg-open reports "no method available" and a failed handler only through its exit status and
// standard error: wait briefly for that answer so the caller can show it.
std::expected<void, std::string> run_xdg_open(const std::string& target) {
    MD_ASSIGN_OR_RETURN(Spawned child, spawn_in_own_session("xdg-open", {target}, true));
    std::string said;
    bool eof = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(OPENER_ANSWER_WAIT_MS);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            // Whatever it wrote before it ended is in the pipe already; a program it started
            // may hold the pipe open, so read without waiting.
            const int flags = ::fcntl(child.err, F_GETFL);
            (void)::fcntl(child.err, F_SETFL, flags | O_NONBLOCK);
            char buf[512];
            ssize_t n;
            while (!eof && said.size() < 4096 && (n = ::read(child.err, buf, sizeof buf)) > 0)
                said.append(buf, static_cast<std::size_t>(n));
            (void)::fcntl(child.err, F_SETFL, flags);
            reap_in_background(-1, child.err);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
            std::string text(base::trim_ascii_whitespace(said));
            if (const auto nl = text.rfind('\n'); nl != std::string::npos)
                text = std::string(base::trim_ascii_whitespace(text.substr(nl + 1)));
            if (text.empty()) {
                text = WIFEXITED(status)
                           ? "xdg-open exited with code " + std::to_string(WEXITSTATUS(status))
                           : std::string("xdg-open ended abnormally");
            }
            return std::unexpected(text);
        }
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (eof) {
            ::usleep(50000);
            continue;
        }
        pollfd p{child.err, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[512];
            const ssize_t n = ::read(child.err, buf, sizeof buf);
            if (n > 0 && said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
            if (n == 0) eof = true;
        }
    }
    // Still running: the program it started is showing the file.
    reap_in_background(child.pid, child.err);
    return {};
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
    MD_ASSIGN_OR_RETURN(Spawned child, spawn_in_own_session(program, args, false));
    reap_in_background(child.pid, -1);
    return {};
}

void set_default_opener_for_testing(DefaultOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

std::expected<void, std::string> open_with_default_program(const std::string& target) {
    DefaultOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    if (opener) return opener(target);
    return run_xdg_open(target);
}

namespace {

// Marks every descriptor above standard error close-on-exec: in one call where the kernel has
// it, else one by one from the process's descriptor list.
void close_on_exec_above_stderr() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

std::string exec_replacing_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    close_on_exec_above_stderr();
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return base::os_error_text(errno);
}

}  // namespace morrowdesk::platform
