// Download, verification and installation of an offered update. The package lands in a
// private temporary folder; it is installed only after its signature held, and the folder is
// removed whatever happens.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "updater/internal.hpp"

// Takes an offer from its rid to installed files, with download_and_install driving the steps in
// order: look up, download, read back, verify, install. install_package then has two routes.
// Without a prefix it lets run_and_wait run the system package manager as a child process; with
// one it unpacks into a staging folder, and move_into renames the files into place. PrivateFolder
// ties both temporary folders to a scope, so the early returns need no cleanup of their own.
// Errors travel upwards as text, to which the outer steps add their context.
extern char** environ;

namespace morrowdesk::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the package manager may take, a password prompt included.
constexpr std::chrono::milliseconds PACKAGE_MANAGER_TIME_LIMIT{30 * 60 * 1000};

// A constructor cannot return an error, so an empty path() marks failure and error() gives the
// reason; test it before using the folder. Copying is deleted because two owners would both remove
// the same folder.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& parent, std::string_view stem) {
        // mkdtemp overwrites the six X in place and creates the folder with access for its owner
        // only, so it needs a writable string.
        std::string tmpl = (parent / (std::string(stem) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
        else
            error_ = base::os_error_text(errno);
    }
    ~PrivateFolder() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        // remove_all deletes links themselves, not what they lead to.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    fs::path path_;
    std::string error_;
};

// The package's file name from its URL, kept to safe characters; apt wants ".deb".
std::string package_file_name(std::string_view url) {
    auto end = url.find_first_of("?#");
    // Without a query or fragment, end is npos, which as a length means the whole URL.
    auto path = url.substr(0, end);
    // Without a slash, rfind gives npos, and adding 1 wraps it to 0, so the whole text is kept.
    auto name = path.substr(path.rfind('/') + 1);
    std::string safe;
    for (char c : name) {
        // The cast is needed because isalnum is undefined for negative char values. Other
        // characters are dropped, not replaced: "app_1.2%2B3.deb" becomes "app_1.22B3.deb".
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
            c == '+')
            safe += c;
    }
    if (safe.empty() || safe.starts_with('.') || !safe.ends_with(".deb"))
        return "morrowdesk-update.deb";
    return safe;
}

// Streams the package into target, which must not exist yet. The callbacks run during send() and
// return only a bool, so they leave their findings in status and write_error for the checks after
// it. on_event gets Started, then Progress for each chunk written, and Finished only when nothing
// failed.
std::expected<void, std::string> download(const PendingUpdate& update, const fs::path& target,
                                          const UpdateEventSink& on_event) {
    auto client = sidecar_runtime::build_http_client();
    if (!client) return std::unexpected("failed to build the update client: " + client.error());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot create '" + target.string() +
                               "': " + base::os_error_text(errno));

    // Stays 0 when no response arrives, which the check after the transfer tells apart from a
    // refusing status.
    long status = 0;
    std::string write_error;
    sidecar_runtime::HttpRequest request;
    request.url = update.url;
    request.timeout = DOWNLOAD_TIME_LIMIT;
    request.max_body_bytes = 0;
    request.on_response = [&](long code, const auto& headers) {
        status = code;
        // Returns before Started is sent, so a refused download does not look like one that began.
        if (code < 200 || code > 299) return false;
        // Begins as JSON null and stays so when the header is missing or stoull throws on it; the
        // receiver then gets a null contentLength.
        nlohmann::ordered_json length;
        for (const auto& [name, value] : headers) {
            if (base::ascii_iequals(name, "content-length")) {
                try {
                    length = std::stoull(value);
                } catch (...) {
                }
            }
        }
        on_event({{"event", "Started"}, {"data", {{"contentLength", length}}}});
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        if (auto written = base::write_all(fd, chunk); !written) {
            write_error = base::os_error_text(written.error());
            return false;
        }
        on_event({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return true;
    };
    auto response = client->send(request);
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The status and the write error are looked at before the response, because there a callback
    // gave up, and the client's own error would hide the real reason.
    if (status != 0 && (status < 200 || status > 299)) {
        return std::unexpected("failed to download the update from '" + update.url + "': status " +
                               std::to_string(status));
    }
    if (!write_error.empty())
        return std::unexpected("cannot write the update package: " + write_error);
    if (!response) {
        return std::unexpected("failed to download the update from '" + update.url +
                               "': " + response.error());
    }
    if (!synced)
        return std::unexpected("cannot write the update package: " + base::os_error_text(errno));
    on_event({{"event", "Finished"}});
    return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read the downloaded package '" + path.string() + "'");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Moves every file and link of `staged` to the same place under `prefix`.
std::expected<void, std::string> move_into(const fs::path& staged, const fs::path& prefix) {
    std::error_code ec;
    // The list is finished before the first move, since renaming files out of folders still being
    // walked could upset the iterator.
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(staged, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so the second test is what gets a link to a folder moved as
        // a link. Plain folders are not listed; those needed are created on the way, and empty
        // ones are not carried over.
        if (!it->is_directory(ec) || it->is_symlink(ec)) entries.push_back(it->path());
    }
    if (ec) return std::unexpected("cannot read the staged update: " + ec.message());
    base::UniqueFd root(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok())
        return std::unexpected("cannot open '" + prefix.string() +
                               "': " + base::os_error_text(errno));
    for (const auto& from : entries) {
        const fs::path rel = from.lexically_relative(staged);
        const fs::path to = prefix / rel;
        // For "bin/morrowdesk" this opens "bin" under the prefix, creating it if needed. It fails
        // if a folder on the way is a link.
        MD_ASSIGN_OR_RETURN(auto folder,
                            open_folder_beneath(root.get(), rel.parent_path(), to.string()));
        // rename() replaces a running executable safely: the old file lives on until it exits.
        if (::renameat(AT_FDCWD, from.c_str(), folder.get(), rel.filename().c_str()) != 0) {
            return std::unexpected("cannot install '" + to.string() +
                                   "': " + base::os_error_text(errno));
        }
    }
    return {};
}

}  // namespace

// -y is needed because the child has no input to answer questions from. The path is made absolute
// because pkexec changes the working directory, and because apt-get takes an argument without a
// slash for the name of a package in its sources.
std::vector<std::string> package_manager_command(const fs::path& package) {
    return {"pkexec", "apt-get", "install", "-y", fs::absolute(package).string()};
}

// Runs argv without a shell, so arguments need no quoting, and succeeds only on exit code 0. argv
// must not be empty; its first element is looked up in PATH. Output and errors are collected
// together and used only in the failure message.
std::expected<void, std::string> run_and_wait(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit) {
    int err_pipe[2];
    // O_CLOEXEC closes both original ends in the child; the copies made by the dup2 actions do not
    // carry the flag and stay open.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected("pipe: " + base::os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that tries to read input sees its end at once instead of waiting until the limit.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With group 0 the child leads a new process group whose id is its pid. The kill after a
    // timeout can then address its descendants too, without hitting this process.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number instead of setting errno, which is why the message below is built
    // from spawned.
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(err_pipe[0]);
        return std::unexpected("cannot start " + argv[0] + ": " + base::os_error_text(spawned));
    }

    // A pidfd becomes readable when the child ends, so one poll can watch for both output and
    // exit. The pipe alone would not do, as a surviving grandchild can hold it open. If the call
    // fails, the value is -1 and the end of the pipe is used instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::string output;
    // Fixed once on the steady clock, so neither output from the child nor a change of the system
    // time extends it.
    const auto deadline = Clock::now() + limit;
    bool open_pipe = true, timed_out = false;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Rebuilt on each round because the pipe is left out once it has ended; kept in, it would
        // report a hang-up immediately each time and turn the loop into a busy one.
        std::vector<pollfd> fds;
        if (open_pipe) fds.push_back({err_pipe[0], POLLIN, 0});
        if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
        if (fds.empty()) break;  // no pidfd: the closed pipe marks the end
        // Waits 1000 ms at most and less near the deadline: with 300 ms left, 300. After EINTR the
        // revents are still 0, so the round does nothing and the deadline is tested again.
        if (::poll(fds.data(), fds.size(),
                   static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR) {
            break;
        }
        bool ended = false;
        for (const auto& p : fds) {
            if (p.fd == err_pipe[0] && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[4096];
                auto n = ::read(err_pipe[0], buffer, sizeof buffer);
                // Past 64 KiB the output is still read but dropped, because a full pipe would
                // block the child. The size is tested before appending, so the text can end up to
                // 4095 bytes over.
                if (n > 0 && output.size() < 64 * 1024)
                    output.append(buffer, static_cast<std::size_t>(n));
                if (n <= 0) open_pipe = false;
            }
            if (p.fd == pidfd && (p.revents & POLLIN)) ended = true;
        }
        if (ended) break;
    }
    // The negative pid addresses the group set up at the spawn. This has to come before waitpid,
    // which has no time limit of its own.
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pidfd >= 0) ::close(pidfd);
    ::close(err_pipe[0]);
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back())))
        output.pop_back();
    // Only the end of the output goes into the message: of 5000 bytes, those from 3000 on.
    const std::string said =
        output.empty() ? "" : ": " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
    if (timed_out) return std::unexpected(argv[0] + " did not finish in time" + said);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A child ended by a signal is reported the way shells do it, so SIGKILL, 9, gives 137.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return std::unexpected(argv[0] + " failed with exit code " + std::to_string(code) + said);
    }
    return {};
}

std::expected<void, std::string> install_package(const fs::path& package, const fs::path& prefix) {
    if (prefix.empty()) {
        if (auto r = run_and_wait(package_manager_command(package), PACKAGE_MANAGER_TIME_LIMIT);
            !r) {
            return std::unexpected("failed to install the update: " + r.error());
        }
        return {};
    }
    std::error_code ec;
    // A prefix that already exists is no error. It must exist by now because the staging folder is
    // created inside it.
    fs::create_directories(prefix, ec);
    if (ec)
        return std::unexpected("failed to install the update: cannot create '" + prefix.string() +
                               "': " + ec.message());
    // Staged inside the prefix so every file reaches its place with a rename on one file system.
    PrivateFolder staging(prefix, ".morrowdesk-update-");
    if (staging.path().empty()) {
        return std::unexpected("failed to install the update: cannot stage in '" + prefix.string() +
                               "': " + staging.error());
    }
    if (auto r = unpack_deb_usr_tree(package, staging.path()); !r) {
        return std::unexpected("failed to install the update: " + r.error());
    }
    // Tested before anything is moved, so a package without the program leaves the installed files
    // as they were. It is the same place below the prefix that installed_executable names.
    if (!fs::is_regular_file(staging.path() / "bin" / "morrowdesk", ec)) {
        return std::unexpected(
            std::string("failed to install the update: the package holds no bin/morrowdesk"));
    }
    if (auto r = move_into(staging.path(), prefix); !r) {
        return std::unexpected("failed to install the update: " + r.error());
    }
    return {};
}

std::expected<void, std::string> download_and_install(const UpdaterConfig& config,
                                                      std::uint64_t rid,
                                                      const UpdateEventSink& on_event) {
    // One installation at a time: two would race for the same files.
    static std::mutex running;
    // A second caller gets an error at once instead of waiting its turn.
    std::unique_lock lock(running, std::try_to_lock);
    if (!lock.owns_lock())
        return std::unexpected(std::string("an update is already being installed"));
    // Looked up with the lock held, so a repeated request that arrives after a successful
    // installation finds its rid forgotten and does not install again.
    auto update = pending_update(rid);
    if (!update) return std::unexpected("no update is pending with rid " + std::to_string(rid));
    // The address comes from the feed's content, so it has to pass the same test as the feed's own
    // address.
    if (!url_allowed(update->url)) {
        return std::unexpected("the update package must come from an https URL: '" + update->url +
                               "'");
    }
    PrivateFolder folder(fs::temp_directory_path(), "morrowdesk-update-");
    if (folder.path().empty())
        return std::unexpected("cannot create a folder for the update: " + folder.error());
    const fs::path package = folder.path() / package_file_name(update->url);

    logging::info(TARGET, "updater_download: start version='{}' url='{}'", update->version,
                  update->url);
    if (auto r = download(*update, package, on_event); !r) return r;
    // The signature is checked over the bytes read back from the file that install_package is
    // given, not over the chunks as they arrived.
    MD_ASSIGN_OR_RETURN(auto bytes, read_whole(package));
    if (auto v = verify_minisign(bytes, update->signature, config.pubkey); !v) {
        logging::error(TARGET, "updater_verify: refused version='{}' error='{}'", update->version,
                       v.error());
        return std::unexpected("the update package was refused: " + v.error());
    }
    bytes.clear();
    logging::info(TARGET, "updater_install: start version='{}' prefix='{}'", update->version,
                  config.install_prefix.string());
    if (auto r = install_package(package, config.install_prefix); !r) {
        logging::error(TARGET, "updater_install: failed error='{}'", r.error());
        return r;
    }
    // Only success gets here; after a failure the offer stays pending and the same rid can be
    // tried again.
    forget_update(rid);
    logging::info(TARGET, "updater_install: complete version='{}'", update->version);
    return {};
}

}  // namespace morrowdesk::updater
