// The sidecar call: node runs scraper-sidecar/index.mjs for one page, the request goes in on
// standard input and one JSON response comes back on standard output.
//
// The child gets its own process group because node starts Chromium and its helpers; a
// time-out, a cancel or a leader that left members behind kills the whole group. Both outputs
// are drained while the child runs (a rendered page is far larger than a pipe holds), and the
// child is always reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/servers.hpp"
#include "models/sidecar_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

// Runs one node process per quote request and turns its output into a response or an error text.
// run_js_sidecar finds the script and the node command, spawns the child, lets drive_child move
// the data, then kills the group, reaps the child and judges the result. SidecarChild owns the
// process and the parent's pipe ends, and its flags decide which calls still act. The kill has to
// come before the reap, because a reaped pid may be given to another process. The time limit is
// the one piece of state that calls share.
extern char** environ;

namespace morrowdesk::sidecar_runtime {

std::string_view js_sidecar_dev_script_path();  // build setting (build_settings.cpp)

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SIDECAR_LOG_TARGET = "sidecar_runtime";

std::atomic<std::int64_t> TIME_LIMIT_MS{JS_SIDECAR_TIME_LIMIT.count()};

bool present(const fs::path& p) {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as present; a failed lookup counts as
    // absent.
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::string path_text(const fs::path& p) { return models::to_valid_utf8(p.string()); }

std::string errno_text(int err) { return base::os_error_text(err); }

std::string trim_ws(std::string_view s) { return std::string(base::trim_ascii_whitespace(s)); }

// The folder of a node command: its text up to the last `\` or `/` (empty for a bare name).
std::string command_folder(std::string_view command) {
    // Both separators count on every platform: "/opt/rt/node" gives "/opt/rt" and "node" gives an
    // empty folder.
    const auto cut = command.find_last_of("\\/");
    return cut == std::string_view::npos ? std::string() : std::string(command.substr(0, cut));
}

// "<folder>/<name>" when such an entry lies beside the node executable.
std::optional<std::string> beside_node(const std::optional<fs::path>& node, std::string_view name) {
    // The bare "node" fallback has no known folder, so nothing can be looked for beside it.
    if (!node) return std::nullopt;
    const std::string folder = command_folder(path_text(*node));
    const fs::path candidate = folder.empty() ? fs::path(name) : fs::path(folder) / name;
    if (!present(candidate)) return std::nullopt;
    return path_text(candidate);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close harmless and tells drive_child that this end is finished.
    fd = -1;
}

// The started child: pid, the parent's pipe ends, and a handle that polls ready when it ends.
class SidecarChild {
public:
    SidecarChild() = default;
    // A copy would kill, reap and close the same process and descriptors twice.
    SidecarChild(const SidecarChild&) = delete;
    SidecarChild& operator=(const SidecarChild&) = delete;
    ~SidecarChild() {
        // Reached with an unreaped child only when the caller left before its own reap. The kill
        // comes first, since reap blocks until the child has ended.
        if (pid > 0 && !reaped) {
            kill_group();
            reap();
        }
        close_fd(in);
        close_fd(out);
        close_fd(err);
        close_fd(pidfd);
    }

    void kill_group() const {
        // spawn_child makes the child the leader of its own group, so -pid names the group. The
        // guard keeps the initial -1 from turning into process 1, and keeps a reaped pid, which
        // the system may hand out again, from being signalled.
        if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
    }
    // True once the child has ended (not yet reaped, so its group id stays reserved).
    bool ended() {
        if (has_ended) return true;
        // waitid also returns 0 when nothing has ended yet and then leaves si_pid at 0, hence the
        // zeroed struct and the pid comparison. WNOWAIT leaves the child for reap.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            has_ended = true;
        return has_ended;
    }
    void reap() {
        if (reaped) return;
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        status = st;
        reaped = true;
    }

    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    // Stays -1 where the system gives no process handle; drive_child then looks on a timer.
    int pidfd = -1;
    // Ended but not reaped is a state of its own: the pid is still held and the group can still be
    // signalled.
    bool has_ended = false;
    bool reaped = false;
    int status = 0;
};

std::vector<std::string> child_environment(const std::optional<std::string>& browsers,
                                           const std::optional<std::string>& node_path) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        // An inherited value is dropped only when a new one replaces it, so the child does not get
        // an old and a new entry of the same name. Without a replacement the inherited value goes
        // through.
        if ((browsers && name == "PLAYWRIGHT_BROWSERS_PATH") || (node_path && name == "NODE_PATH"))
            continue;
        env.emplace_back(entry);
    }
    if (browsers) env.push_back("PLAYWRIGHT_BROWSERS_PATH=" + *browsers);
    if (node_path) env.push_back("NODE_PATH=" + *node_path);
    return env;
}

// Starts `command script` with three pipes in a new process group. The error is the system's
// message.
std::expected<void, std::string> spawn_child(SidecarChild& child, const std::string& command,
                                             const std::string& script,
                                             const std::vector<std::string>& env) {
    Pipe in, out, err;
    int fds[2];
    for (Pipe* p : {&in, &out, &err}) {
        // Close-on-exec keeps these ends out of other programs this process starts; a stray copy
        // of a write end would hold back end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            // Saved before the closes, which may change errno. Pipes not made yet hold -1 and are
            // skipped.
            const int e = errno;
            for (Pipe* q : {&in, &out, &err}) {
                close_fd(q->read);
                close_fd(q->write);
            }
            return std::unexpected(errno_text(e));
        }
        p->read = fds[0];
        p->write = fds[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0, 1 and 2 do not carry close-on-exec, so they are the only ends of these
    // pipes the child keeps.
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The signal mask and ignored signals survive exec; the child starts with nothing blocked and
    // SIGPIPE at its default, whatever this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which kill_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The call wants writable char pointers, so the strings are copied here. Pointers are taken
    // once the vector is complete, because growth would move the strings, and both must live until
    // the spawn returns.
    std::vector<std::string> argv_store{command, script};
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env;
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A bare command name is looked up on the search path; a path is used as it is.
    const int rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent has to drop the child's ends: its own copy of a write end would keep the output
    // from ever reaching end of file.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        return std::unexpected(errno_text(rc));
    }
    // From here the child object owns the process and the three ends. Only the input is made
    // non-blocking, so that a request larger than the pipe holds cannot stall the loop; the
    // outputs are read after poll reports them.
    child.pid = pid;
    child.in = in.write;
    child.out = out.read;
    child.err = err.read;
    ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return {};
}

// Writes without letting a child that closed its input raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // A write to a closed pipe raises SIGPIPE in the writing thread, so blocking it in this thread
    // is enough.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            const timespec zero{0, 0};
            // The signal left pending must be taken away before the old mask returns, or it could
            // be delivered then. The zero timeout keeps this from waiting.
            sigtimedwait(&pipe_only, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The caller reads errno, which the calls above may have changed.
    errno = saved;
    return n;
}

enum class RunEnd : std::uint8_t { Done, TimedOut, Cancelled, WriteFailed, ReadFailed };

struct RunOutcome {
    RunEnd end = RunEnd::Done;
    std::string cause;
    std::string out;
    std::string err;
};

// Feeds the request, drains both outputs and waits for the end, all within the time limit.
RunOutcome drive_child(SidecarChild& child, std::string_view request,
                       std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps a change of the system time from moving the deadline.
    const auto deadline = Clock::now() + limit;
    RunOutcome r;
    std::size_t written = 0;
    if (request.empty()) close_fd(child.in);
    char buffer[65536];
    while (true) {
        // Done needs both outputs at end of file as well as the end of the process, so late output
        // is not lost. This test precedes the cancel and time checks: a finished run counts as
        // done even if the limit has just passed.
        if (child.out < 0 && child.err < 0 && child.ended()) return r;
        if (cancelled && cancelled()) {
            r.end = RunEnd::Cancelled;
            return r;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Less than 1 ms left is cut to 0 and counts as timed out, so poll below is never given 0
        // or a negative, endless wait.
        if (left.count() <= 0) {
            r.end = RunEnd::TimedOut;
            return r;
        }
        // A leader that ended while members of its group still hold the pipes open: those
        // members are strays, and only killing them ends the output.
        if (child.ended() && (child.out >= 0 || child.err >= 0)) child.kill_group();

        pollfd fds[4];
        nfds_t n = 0;
        // A slot is the index in fds, or -1 when that descriptor is not polled in this round.
        int in_slot = -1, out_slot = -1, err_slot = -1, pid_slot = -1;
        if (child.in >= 0) {
            in_slot = static_cast<int>(n);
            fds[n++] = {child.in, POLLOUT, 0};
        }
        if (child.out >= 0) {
            out_slot = static_cast<int>(n);
            fds[n++] = {child.out, POLLIN, 0};
        }
        if (child.err >= 0) {
            err_slot = static_cast<int>(n);
            fds[n++] = {child.err, POLLIN, 0};
        }
        // An ended process keeps its handle readable, so polling it further would make poll return
        // at once in each round.
        if (child.pidfd >= 0 && !child.has_ended) {
            pid_slot = static_cast<int>(n);
            fds[n++] = {child.pidfd, POLLIN, 0};
        }
        // Without a process handle the end is found by looking again now and then; a cancel
        // request is looked at as often.
        auto wait = left;
        if ((pid_slot < 0 && !child.has_ended) || cancelled)
            wait = std::min(wait, std::chrono::milliseconds(50));
        const int ready = ::poll(fds, n, static_cast<int>(wait.count()));
        if (ready < 0) {
            // An interrupted poll starts a new round, where the remaining time is computed afresh.
            if (errno == EINTR) continue;
            r.end = RunEnd::ReadFailed;
            r.cause = errno_text(errno);
            return r;
        }
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) child.ended();
        // Any event counts, including an error: if the child closed its input, the write then
        // fails and ends the run as WriteFailed.
        if (in_slot >= 0 && fds[in_slot].revents != 0) {
            const ssize_t w =
                write_no_sigpipe(child.in, request.data() + written, request.size() - written);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                r.end = RunEnd::WriteFailed;
                r.cause = errno_text(errno);
                return r;
            }
            // A pipe may take only part: of 100000 bytes a first write may take 65536, and the
            // next starts there with 34464 left.
            if (w > 0) written += static_cast<std::size_t>(w);
            // Closing the input gives the child its end of file.
            if (written == request.size()) close_fd(child.in);
        }
        for (auto [slot, fd, into] :
             {std::tuple{out_slot, &child.out, &r.out}, std::tuple{err_slot, &child.err, &r.err}}) {
            if (slot < 0 || fds[slot].revents == 0) continue;
            // One read per output and round; poll has reported it, so the read does not block, and
            // whatever is left shows up in the next round.
            const ssize_t got = ::read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                into->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (got < 0) {
                    r.end = RunEnd::ReadFailed;
                    r.cause = errno_text(errno);
                    return r;
                }
                // got is 0 here, which is end of file. Closing sets the descriptor in child to -1
                // and takes it out of the loop.
                close_fd(*fd);
            }
        }
    }
}

std::string exit_code_text(int status) {
    if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
    return "unknown";
}

}  // namespace

void set_js_sidecar_time_limit_for_testing(std::chrono::milliseconds limit) {
    TIME_LIMIT_MS = limit.count();
}

std::expected<fs::path, std::string> resolve_js_sidecar_script_path() {
    std::vector<std::string> tried;
    if (const char* v = std::getenv("MORROWDESK_JS_SIDECAR_SCRIPT");
        v != nullptr && models::is_valid_utf8(v)) {
        const fs::path p(v);
        // Unlike the node override, a path that does not exist is only noted and the search goes
        // on.
        if (present(p)) return p;
        tried.push_back(base::quoted_for_log(v));
    } else {
        tried.emplace_back("MORROWDESK_JS_SIDECAR_SCRIPT (unset)");
    }
    if (const auto dir = js_runtime_resource_dir()) {
        const fs::path a = *dir / "scraper-sidecar" / "index.mjs";
        const fs::path b = *dir / "resources" / "scraper-sidecar" / "index.mjs";
        const bool has_a = present(a), has_b = present(b);
        logging::info(
            SIDECAR_LOG_TARGET,
            "resolve_js_sidecar_script_path: resource_dir={} candidates=[{}, {}] exists=[{}, {}]",
            base::quoted_for_log(path_text(*dir)), base::quoted_for_log(path_text(a)),
            base::quoted_for_log(path_text(b)), has_a, has_b);
        if (has_a) return a;
        if (has_b) return b;
        tried.push_back(base::quoted_for_log(path_text(a)));
        tried.push_back(base::quoted_for_log(path_text(b)));
    } else {
        logging::warn(SIDECAR_LOG_TARGET,
                      "resolve_js_sidecar_script_path: resource_dir() failed: {}",
                      "the executable's folder cannot be read");
        tried.emplace_back("<resource folder unavailable>");
    }
    // Development builds also look in the source tree; release builds leave this empty, and
    // no folder relative to the current one is ever searched (anyone may own that).
    if (const std::string_view dev = js_sidecar_dev_script_path(); !dev.empty()) {
        const fs::path p(dev);
        if (present(p)) return p;
        tried.push_back(base::quoted_for_log(dev));
    }
    std::string list;
    for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
    logging::warn(SIDECAR_LOG_TARGET,
                  "resolve_js_sidecar_script_path: sidecar script not found; tried [{}]", list);
    return std::unexpected(
        "jsRendered sidecar script (resources/scraper-sidecar/index.mjs) not found in the "
        "application's resource folder, the build-time source folder or the repository root "
        "(tried " +
        list + "); make sure the file exists and is packaged with the application's resources");
}

models::JsSidecarRequest build_js_sidecar_request(const models::QuoteServer& server,
                                                  std::string_view symbol) {
    models::JsSidecarRequest request;
    request.url = native_utils::build_quote_url(server.url, symbol);
    const bool json_path = server.selector_mode == models::QuoteSelectorMode::json_path;
    // The mode decides both fields: json_path sends html_selector and clears body_only, while
    // other modes set body_only and leave the selector unset.
    request.body_only = !json_path;
    if (json_path) request.html_selector = server.html_selector;
    request.regex = server.regex;
    request.number_format = server.number_format;
    return request;
}

std::expected<models::JsSidecarResponse, std::string> parse_js_sidecar_response(
    std::string_view out) {
    return models::parse_record_text<models::JsSidecarResponse>(out);
}

std::expected<models::JsSidecarResponse, std::string> run_js_sidecar(
    const models::QuoteServer& server, const std::string& symbol,
    const std::function<bool()>& cancelled) {
    const auto fail =
        [](std::string text) -> std::expected<models::JsSidecarResponse, std::string> {
        return std::unexpected(std::move(text));
    };
    auto script_path = resolve_js_sidecar_script_path();
    if (!script_path) {
        logging::error(SIDECAR_LOG_TARGET, "run_js_sidecar: {}", script_path.error());
        return fail(script_path.error());
    }
    if (!present(*script_path)) {
        std::string text = "jsRendered sidecar script resolved to " +
                           base::quoted_for_log(path_text(*script_path)) +
                           " but file does not exist";
        logging::error(SIDECAR_LOG_TARGET, "run_js_sidecar: {}", text);
        return fail(std::move(text));
    }
    std::string script = path_text(*script_path);
    // Removes the four characters of a Windows long-path prefix: "\\?\C:\app\index.mjs" becomes
    // "C:\app\index.mjs".
    if (script.starts_with("\\\\?\\")) script.erase(0, 4);

    const std::string request = models::write_record(build_js_sidecar_request(server, symbol));

    const std::optional<fs::path> node = resolve_js_sidecar_node_command_path();
    std::string command;
    if (node) {
        command = path_text(*node);
    } else {
        logging::info(SIDECAR_LOG_TARGET,
                      "resolve_js_sidecar_node_command: falling back to system 'node' binary");
        command = "node";
    }
    const auto browsers = beside_node(node, "chromium");
    const auto node_modules = beside_node(node, "node_modules");
    logging::info(SIDECAR_LOG_TARGET, "run_js_sidecar: PLAYWRIGHT_BROWSERS_PATH={}",
                  browsers ? base::quoted_for_log(*browsers) : std::string("<none>"));
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    logging::info(SIDECAR_LOG_TARGET, "run_js_sidecar: spawning node={} script={} cwd={}",
                  base::quoted_for_log(command), base::quoted_for_log(script),
                  ec ? "<error: " + ec.message() + ">" : base::quoted_for_log(path_text(cwd)));

    SidecarChild child;
    if (auto started =
            spawn_child(child, command, script, child_environment(browsers, node_modules));
        !started)
        return fail(
            "failed to start jsRendered sidecar with node=" + base::quoted_for_log(command) +
            " script=" + base::quoted_for_log(script) + ": " + started.error());

    // Loaded once, so the wait and the time-out message use the same limit.
    const auto limit = std::chrono::milliseconds(TIME_LIMIT_MS.load());
    RunOutcome run = drive_child(child, request, limit, cancelled);
    // Whatever ended the wait, nothing of the group outlives the call: on a normal end this
    // removes members the leader left behind.
    child.kill_group();
    // Must follow kill_group, which does nothing once the child is reaped. The status judged below
    // is set here.
    child.reap();

    const std::string who = server.name + " " + symbol;
    // The way the wait ended is judged before the exit status, which after a time-out or cancel
    // would usually just show the kill.
    switch (run.end) {
        case RunEnd::Done:
            break;
        case RunEnd::TimedOut: {
            std::string text = fmt::format(
                "jsRendered sidecar timed out after {} ms for {}; the process was killed",
                limit.count(), who);
            logging::error(SIDECAR_LOG_TARGET, "run_js_sidecar: {}", text);
            return fail(std::move(text));
        }
        case RunEnd::Cancelled:
            logging::info(SIDECAR_LOG_TARGET, "run_js_sidecar: cancelled for {}", who);
            return fail("jsRendered sidecar cancelled for " + who);
        case RunEnd::WriteFailed:
            return fail("failed to write jsRendered sidecar request: " + run.cause);
        case RunEnd::ReadFailed:
            return fail("failed while waiting for jsRendered sidecar: " + run.cause);
    }

    // A child ended by a signal fails here too, and its output is not parsed even if complete.
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        std::string text =
            "jsRendered sidecar exited with code " + exit_code_text(child.status) + " for " + who;
        const std::string err = trim_ws(models::to_valid_utf8(run.err));
        if (!err.empty()) text += " | stderr: " + err;
        return fail(std::move(text));
    }
    if (run.out.empty()) {
        logging::error(SIDECAR_LOG_TARGET, "jsRendered sidecar returned empty output for {}", who);
        return fail("jsRendered sidecar returned empty output");
    }
    auto response = parse_js_sidecar_response(run.out);
    if (!response) {
        logging::error(SIDECAR_LOG_TARGET,
                       "failed to parse jsRendered sidecar response: {}. stdout: {}",
                       response.error(), models::to_valid_utf8(run.out));
        return fail("failed to parse jsRendered sidecar response: " + response.error());
    }
    // Exit code 0 with valid JSON can still report a failed extraction, which becomes an error for
    // the caller too.
    if (response->error) {
        logging::warn(SIDECAR_LOG_TARGET, "jsRendered extraction error for {}: {}", who,
                      *response->error);
        return fail("jsRendered extraction failed: " + *response->error);
    }
    return response;
}

}  // namespace morrowdesk::sidecar_runtime
