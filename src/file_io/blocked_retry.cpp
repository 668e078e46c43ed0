/*
 * Runs a file action repeatedly while it fails because something else holds the file, and turns
 * the outcome into either no value for success or an error text. The retry loop sorts each failure
 * into blocked or final, sleeps through a caller-supplied pause function between attempts, and
 * reports blocked and cleared states as it goes. The texts for a busy file and for a cancelled
 * wait start with fixed tokens, and the event conversion at the end gives each state a name and a
 * JSON payload.
 */
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "file_io/file_io.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::file_io {

namespace {
constexpr std::string_view TARGET = "app_lib::file_io";
}  // namespace

std::string blocked_file_error(std::string_view operation, const fs::path& path,
                               std::string_view error) {
    return fmt::format(
        "PORTFOLIO_FILE_BUSY: the file '{}' is in use by another program (for example a backup "
        "or sync tool) and could not be {}. Your changes are kept and Morrowdesk will try "
        "again. Details: {}",
        path.string(), operation, error);
}

std::string cancelled_error(std::string_view operation, const fs::path& path) {
    return fmt::format("FILE_OPERATION_CANCELLED: stopped waiting to {} '{}'", operation,
                       path.string());
}

// Searches the whole text, so a cancellation is still recognised after a caller has put its own
// words in front. The token must stay the same as the one written by cancelled_error.
bool error_is_cancelled(std::string_view error) {
    return error.find("FILE_OPERATION_CANCELLED") != std::string_view::npos;
}

// An OsError is judged by the file-lock rule; the other alternative is plain text and goes through
// the database rule.
bool is_blocked_failure(const FileActionError& error) {
    if (const auto* os = std::get_if<OsError>(&error)) {
        return db_store::io_error_is_transient_file_lock(*os);
    }
    return db_store::db_error_is_transient(std::get<std::string>(error));
}

std::string describe_failure(const FileActionError& error) {
    if (const auto* os = std::get_if<OsError>(&error)) return os->text();
    return std::get<std::string>(error);
}

namespace detail {

std::optional<std::string> retry_core(
    std::atomic<std::uint64_t>& counter, std::string_view op, const fs::path& path,
    std::span<const std::uint64_t> pauses,
    const std::function<std::optional<FileActionError>()>& attempt, const PauseFn& pause) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Taken before the first attempt and passed unchanged to every pause, so a counter change
    // during an attempt still differs from this value.
    const std::uint64_t seen = counter.load();
    const std::string shown = path.string();
    // The first attempt has no pause before it: three pauses allow four attempts, and an empty
    // span allows one.
    const std::uint64_t max_attempts = pauses.size() + 1;
    auto waited_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };

    // No wait makes a path usable that the system cannot take at all.
    if (auto too_long = base::path_too_long(path)) {
        logging::warn(TARGET, "file_io: failed op='{}' path='{}' attempt=1 error={}", op, shown,
                      *too_long);
        return fmt::format("failed to {} '{}': {}", op, shown, *too_long);
    }
    std::uint64_t attempt_no = 1;
    bool reported = false;
    // Stays empty if the first attempt settles the matter; once filled, it lives until the
    // function returns, whichever way that happens.
    std::optional<BlockedWaitScope> waiting;
    for (;;) {
        std::optional<FileActionError> failure = attempt();
        if (!failure) {
            if (reported) {
                logging::info(TARGET,
                              "file_io: access restored op='{}' path='{}' attempts={} waited_ms={}",
                              op, shown, attempt_no, waited_ms());
                report_cleared(op, path);
            }
            return std::nullopt;
        }
        const std::string error = describe_failure(*failure);
        // Waiting is reserved for blocked files, so any other failure ends the loop even when
        // pauses remain.
        if (!is_blocked_failure(*failure)) {
            logging::warn(TARGET, "file_io: failed op='{}' path='{}' attempt={} error={}", op,
                          shown, attempt_no, error);
            // A blocked report sent earlier must be matched by a cleared one on this exit too.
            if (reported) report_cleared(op, path);
            return fmt::format("failed to {} '{}': {}", op, shown, error);
        }
        // Also keeps the index below in range: with two pauses, attempts 1 and 2 read entries 0
        // and 1, and a blocked attempt 3 stops here.
        if (attempt_no > pauses.size()) {
            logging::warn(TARGET,
                          "file_io: giving up op='{}' path='{}' attempts={} waited_ms={} error={}",
                          op, shown, attempt_no, waited_ms(), error);
            if (reported) report_cleared(op, path);
            return blocked_file_error(op, path, error);
        }
        const std::uint64_t ms = pauses[attempt_no - 1];
        logging::warn(TARGET,
                      "file_io: blocked op='{}' path='{}' attempt={}/{} retry_in_ms={} error={}",
                      op, shown, attempt_no, max_attempts, ms, error);
        if (!waiting) waiting.emplace();
        report_blocked(op, path, attempt_no, max_attempts, ms);
        reported = true;
        // A true result means the wait was cancelled, so no further attempt is made.
        if (pause(counter, ms, seen)) {
            logging::info(TARGET, "file_io: cancelled op='{}' path='{}' attempt={}", op, shown,
                          attempt_no);
            report_cleared(op, path);
            return cancelled_error(op, path);
        }
        ++attempt_no;
    }
}

}  // namespace detail

// The returned name views a string literal, so it stays valid after the event is gone.
std::pair<std::string_view, nlohmann::json> file_access_event_message(const FileAccessEvent& e) {
    if (const auto* b = std::get_if<FileAccessBlocked>(&e)) {
        return {"file-access-blocked",
                {{"operation", b->operation},
                 {"path", b->path},
                 {"attempt", b->attempt},
                 {"maxAttempts", b->max_attempts},
                 {"nextRetryMs", b->next_retry_ms}}};
    }
    const auto& c = std::get<FileAccessCleared>(e);
    return {"file-access-cleared", {{"operation", c.operation}, {"path", c.path}}};
}

}  // namespace morrowdesk::file_io
