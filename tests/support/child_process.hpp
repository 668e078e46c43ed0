#pragma once
// Runs a real executable with its own arguments, environment additions and working folder,
// and reads its standard output and error while it runs. Every wait has a deadline; nothing
// sleeps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace morrowdesk::test {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // `env` entries ("NAME=value") replace inherited ones of the same name; inherited variables
    // whose name starts with one of `drop_prefixes` are left out.
    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::filesystem::path& cwd = {},
                 const std::vector<std::string>& drop_prefixes = {"MORROWDESK_", "XDG_"}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool keep = true;
            for (const auto& p : drop_prefixes) keep = keep && name.rfind(p, 0) != 0;
            for (const auto& mine : env) keep = keep && mine.substr(0, mine.find('=')) != name;
            if (keep) env_store.push_back(entry);
        }
        env_store.insert(env_store.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_store{exe};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);

        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads until standard output holds `needle` (true) or the deadline passes / output ends.
    bool wait_for_output(const std::string& needle,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for(out_, needle, limit);
    }
    // The same for standard error, where the log lines go.
    bool wait_for_error(const std::string& needle,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
        return wait_for(err_, needle, limit);
    }

    // Reads to the end of both streams and returns the exit code; nullopt when the deadline
    // passed (the child is then killed) or it ended by a signal.
    std::optional<int> finish(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (pid_ <= 0) return std::nullopt;
        const auto deadline = Clock::now() + limit;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            if (!pump(deadline) && Clock::now() >= deadline) break;
        }
        if (out_fd_ >= 0 || err_fd_ >= 0) ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
        if (!WIFEXITED(st)) return std::nullopt;
        return WEXITSTATUS(st);
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

private:
    bool wait_for(const std::string& stream, const std::string& needle,
                  std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (stream.find(needle) == std::string::npos) {
            if (!pump(deadline)) return stream.find(needle) != std::string::npos;
        }
        return true;
    }

    // One poll round; false when nothing more can come before the deadline.
    bool pump(Clock::time_point deadline) {
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
        drain(fds[0], out_fd_, out_);
        drain(fds[1], err_fd_, err_);
        return true;
    }
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || p.revents == 0) return;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

// A child's standard error without its log lines ("[date][time][target][LEVEL] ..."): what the
// program writes there for the user.
inline std::string without_log_lines(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        if (!(line.starts_with("[") && line.find("][") != std::string_view::npos)) out += line;
        at = end;
    }
    return out;
}

}  // namespace morrowdesk::test
