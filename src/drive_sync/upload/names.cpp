// The naming rules of managed portfolios on Drive, the choice among same-named entries, the
// account check of a running publication and the source stamps of a publication.

#include <date/date.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "quote_ops/quote_ops.hpp"

// Decides which names a portfolio may have, which names count as the same portfolio, and which of
// several same-named Drive entries is the newest. Validation and matching both start from the
// trimmed name without its extension, and matching then ignores case. Selection and consolidation
// gather entries by that match name and hand each set to one function that compares times. The
// rest serves a running publication: a check that the account has not changed, and the computer
// and system names to record with it.
extern char** environ;

namespace morrowdesk::drive_sync::upload {

namespace {

// Counted in UTF-8 bytes after trimming and cutting the extension, so 90 two-byte letters just
// fit.
constexpr std::size_t SAVE_NAME_MAX_BYTES = 180;
constexpr std::size_t COMPUTER_NAME_MAX_BYTES = 255;
// The limit covers the whole reading of the output, not each wait.
constexpr int HOSTNAME_TIME_LIMIT_MS = 5000;

// Guards the test runner below and is also held while the runner or `hostname` runs, so a runner
// must not call back into the functions that take this lock.
std::mutex HOSTNAME_MUTEX;
std::function<std::optional<std::string>()> HOSTNAME_RUNNER;

// Characters are decoded rather than bytes tested, because the bytes 0x80 to 0x9f also occur
// inside ordinary letters: "É" is C3 89 in UTF-8 and must pass.
bool name_has_control_character(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        const char32_t c = base::decode_utf8(s, i, len);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

// Trimmed, with one ".mwdb" (any ASCII case) cut off.
std::string_view strip_name(std::string_view name) {
    // " Plan.MWDB " gives "Plan", "a.mwdb.mwdb" gives "a.mwdb", and "q1.2024" stays whole because
    // its last part is another word. The result is a view, so the caller's text must outlive it.
    std::string_view s = base::trim_unicode_whitespace(name);
    if (auto dot = s.rfind('.'); dot != std::string_view::npos) {
        if (base::ascii_iequals(s.substr(dot + 1), "mwdb")) s = s.substr(0, dot);
    }
    return s;
}

// Trimming comes before the control character test, since the output of `hostname` ends in a line
// break that would otherwise get every name refused.
std::optional<std::string> accepted_computer_name(std::string_view raw) {
    const std::string valid = models::to_valid_utf8(raw);
    const std::string text(base::trim_unicode_whitespace(valid));
    if (text.empty() || text.size() > COMPUTER_NAME_MAX_BYTES || name_has_control_character(text))
        return std::nullopt;
    return text;
}

// Runs `hostname` with a time limit; none when it cannot start, fails or overruns.
std::optional<std::string> run_hostname() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made on standard output is not, so the child
    // keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "hostname";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
    // The parent's write end is closed next. While it stayed open, the read loop would see no end
    // of output and would run into the time limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(HOSTNAME_TIME_LIMIT_MS);
    bool overran = false;
    for (;;) {
        // The remaining time is worked out anew on each turn, so a child that trickles out bytes
        // cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overran = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            overran = true;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // At most 4096 bytes are held before a read of up to 512, so the text stays within 4608
        // bytes.
        if (text.size() > 4096) break;
    }
    ::close(out[0]);
    // The kill has to come before the wait, or a hanging child would hold up this thread. The wait
    // is still needed afterwards so that no zombie process remains.
    if (overran) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (overran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(
    const std::string& text) {
    // The first pattern takes a numeric offset and converts to UTC: "03:04:05.5+02:00" becomes
    // 01:04:05.5. The second takes a literal Z. Width 12 makes room for two digits, the point and
    // nine decimals.
    for (const char* fmt : {"%Y-%m-%dT%H:%M:%12S%Ez", "%Y-%m-%dT%H:%M:%12SZ"}) {
        std::istringstream in(text);
        date::sys_time<std::chrono::nanoseconds> t;
        in >> date::parse(fmt, t);
        // Failure is tested first because peek also reports the end on a failed stream. The peek
        // then refuses text left over after a good time.
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return t;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> validate_save_name(std::string_view name) {
    const std::string_view rest = strip_name(name);
    if (rest.empty() || rest.size() > SAVE_NAME_MAX_BYTES || rest == "." || rest == ".." ||
        rest.find_first_of("/\\") != std::string_view::npos || name_has_control_character(rest))
        return std::unexpected(std::string(SAVE_NAME_ERROR));
    return std::string(rest);
}

std::expected<std::string, std::string> portfolio_folder_name(std::string_view name) {
    return validate_save_name(name);
}

// "Plan.mwdb" and " plan" both become "plan". Nothing is refused here, so names that
// validate_save_name would reject can still be matched.
std::string normalize_portfolio_match_name(std::string_view name) {
    return base::to_lower_unicode(strip_name(name));
}

bool is_portfolio_snapshot_name(std::string_view name) {
    return name.size() >= 5 && base::ascii_iequals(name.substr(name.size() - 5), ".mwdb");
}

std::expected<void, std::string> ensure_save_account(std::string_view subject,
                                                     std::uint64_t generation) {
    const std::string changed(ACCOUNT_CHANGED_ERROR);
    // A changed generation stops the publication even when the same account is active again. The
    // stored subject is compared after that, and having none counts as a change.
    if (DRIVE_SESSION_GENERATION.load() != generation) return std::unexpected(changed);
    MD_ASSIGN_OR_RETURN(auto active, load_active_subject());
    if (!active || *active != subject) return std::unexpected(changed);
    return {};
}

std::expected<std::string, std::string> portfolio_upload_filename(
    const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || models::to_valid_utf8(name) != name)
        return std::unexpected(std::string("Portfolio filename is not valid UTF-8"));
    return name;
}

void set_hostname_runner_for_testing(std::function<std::optional<std::string>()> runner) {
    std::lock_guard lock(HOSTNAME_MUTEX);
    HOSTNAME_RUNNER = std::move(runner);
}

std::optional<std::string> current_source_computer_name() {
    std::optional<std::string> out;
    {
        std::lock_guard lock(HOSTNAME_MUTEX);
        out = HOSTNAME_RUNNER ? HOSTNAME_RUNNER() : run_hostname();
    }
    if (out) {
        if (auto name = accepted_computer_name(*out)) return name;
    }
    // Reached when the command gave nothing acceptable. Unlike its output, a variable that is not
    // valid UTF-8 is skipped rather than converted.
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(var);
        if (!value || models::to_valid_utf8(value) != value) continue;
        if (auto name = accepted_computer_name(value)) return name;
    }
    return std::nullopt;
}

// Manifests say which system published them; this build runs on Linux.
std::string current_source_operating_system() { return "Linux"; }

std::expected<std::optional<DriveFile>, std::string> newest_drive_portfolio(
    std::vector<DriveFile> entries) {
    if (entries.empty()) return std::optional<DriveFile>{};
    // A single entry needs no comparison, so a missing or unreadable time does no harm here.
    if (entries.size() == 1) return std::optional<DriveFile>(std::move(entries.front()));
    const std::string unknown = "Could not determine the newest same-named Google Drive portfolio";
    std::optional<std::size_t> best;
    std::chrono::sys_time<std::chrono::nanoseconds> best_time{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        std::optional<std::string> time = e.uploaded_at;
        // The creation time stands in for a missing upload time except on manifests. One entry
        // without a usable time fails the whole choice, since it might be the newest.
        if (!time && !is_drive_manifest_name(e.name)) time = e.created_time;
        if (!time) return std::unexpected(unknown);
        auto instant = parse_rfc3339(*time);
        if (!instant) return std::unexpected(unknown);
        // On equal times the greater id wins, so "b" beats "a" in whichever order Drive lists
        // them.
        if (!best || *instant > best_time || (*instant == best_time && e.id >= entries[*best].id)) {
            best = i;
            best_time = *instant;
        }
    }
    return std::optional<DriveFile>(std::move(entries[*best]));
}

std::expected<std::optional<DriveFile>, std::string> select_latest_matching_managed_portfolio(
    const std::vector<DriveFile>& entries, std::string_view name) {
    const std::string key = normalize_portfolio_match_name(name);
    std::vector<DriveFile> matches;
    for (const auto& e : entries) {
        if (is_drive_manifest_name(e.name) && e.original_filename &&
            normalize_portfolio_match_name(*e.original_filename) == key)
            matches.push_back(e);
    }
    return newest_drive_portfolio(std::move(matches));
}

std::expected<std::vector<DriveFile>, std::string> consolidate_drive_portfolio_entries(
    std::vector<DriveFile> entries) {
    std::map<std::string, std::vector<DriveFile>> groups;
    for (auto& e : entries) {
        const std::string key =
            normalize_portfolio_match_name(e.original_filename.value_or(e.name));
        groups[key].push_back(std::move(e));
    }
    std::vector<DriveFile> out;
    for (auto& [key, group] : groups) {
        // Where a name has a manifest, entries that are not manifests are dropped before times are
        // compared, so a later plain file cannot displace the managed portfolio. A group without
        // manifests keeps all its entries.
        if (std::any_of(group.begin(), group.end(),
                        [](const DriveFile& f) { return is_drive_manifest_name(f.name); }))
            std::erase_if(group,
                          [](const DriveFile& f) { return !is_drive_manifest_name(f.name); });
        MD_ASSIGN_OR_RETURN(auto newest, newest_drive_portfolio(std::move(group)));
        if (!newest) return std::unexpected(std::string("Google Drive portfolio entry is missing"));
        out.push_back(std::move(*newest));
    }
    // The result follows the order of the match names, not that of the input, because the groups
    // sit in a sorted map.
    return out;
}

}  // namespace morrowdesk::drive_sync::upload
