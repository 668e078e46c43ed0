/*
 * Finds the portfolio file and opens it, waiting when it is blocked and repairing it when it is
 * damaged. An opener takes a shared claim on the path, then runs the retry loop, whose attempts
 * probe for foreign locks, connect and check the schema. A full open hands a corruption error that
 * outlasts the retries to the recovery ladder, which may swap the shared claim for an exclusive
 * one to rebuild the file. On success the connection and its claim are returned as one object, so
 * the claim lasts as long as the connection. Read-only opens skip the loop and fall back to the
 * full open on failure.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <system_error>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::db_store {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view OPEN_TARGET = "app_lib::db_store";
constexpr std::string_view IO_TARGET = "app_lib::file_io";
constexpr std::string_view OPEN_OPERATION = "open portfolio file";
// Waits for a file that does not change between attempts. They add up to 6000 ms, so quick
// attempts fit within the budget, and five waits make the six attempts that are reported as the
// maximum.
constexpr std::array<std::uint64_t, 5> RETRY_DELAYS_MS = {200, 400, 800, 1600, 3000};
constexpr std::uint64_t CHANGING_DELAY_MS = 200;
constexpr std::uint64_t REPORTED_MAX_ATTEMPTS = 6;
constexpr auto RETRY_BUDGET = std::chrono::seconds(10);

// Replacement functions for tests, guarded by the mutex. An empty function stands for the real
// one; users copy the set under the lock and call it after unlocking, so a slow hook does not hold
// the mutex.
struct Hooks {
    std::mutex mutex;
    OpenRetryHooks retry;
    RecoveryHooks recovery;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

// An empty string counts as blank. The unsigned char parameter matters because isspace is
// undefined for negative values, which bytes above 127 can become.
bool is_blank(std::string_view s) {
    return std::ranges::all_of(s, [](unsigned char c) { return std::isspace(c) != 0; });
}

// One attempt of the retry loop: the blocked-file probe, the connection and the schema.
std::expected<Connection, std::string> default_attempt(const fs::path& path) {
    // The probe opens its own descriptor; only safe while no other connection of this
    // process has the file open (the caller's own claim has no connection yet).
    std::expected<void, OsError> probe;
    // If the file is shared the probe does not run, and its result keeps the initial success, so
    // the attempt goes on to SQLite.
    run_while_file_unshared(path, 1, [&] { probe = probe_foreign_lock(path, LockProbe::Write); });
    if (!probe) return std::unexpected("failed to open portfolio DB: " + probe.error().text());

    // The short path for a file whose schema was already confirmed. It still looks for the items
    // table, because a file without it needs the schema built again before use.
    if (schema_is_ready(path)) {
        auto conn = open_connection_with_pragmas(path);
        if (!conn) return conn;
        auto stmt = conn->prepare(
            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = "
            "'items')");
        if (!stmt)
            return std::unexpected("failed to inspect portfolio DB: " + stmt.error().message);
        auto row = stmt->step();
        if (!row) return std::unexpected("failed to inspect portfolio DB: " + row.error().message);
        const bool has_items = *row && stmt->column_int(0).value_or(0) != 0;
        // Lets go of the stepped query before the schema may be changed on the same connection.
        stmt = Statement();
        if (!has_items) {
            MD_TRY(ensure_portfolio_schema(*conn));
        }
        return conn;
    }
    auto conn = open_and_init_db_at_path(path);
    if (!conn) return conn;
    // The stamp is taken after initialisation, so it describes the file as the schema work left
    // it.
    record_schema_ready(schema_stamp(path));
    return conn;
}

// A cheap fingerprint of the database and its log, used to tell a file that is still being written
// from one that is merely blocked. A missing file is an empty entry, so a log that appears or
// vanishes counts as a change just as a new size or time does.
struct FileState {
    struct Entry {
        std::int64_t size;
        std::int64_t mtime_sec;
        long mtime_nsec;
        bool operator==(const Entry&) const = default;
    };
    std::optional<Entry> main;
    std::optional<Entry> wal;
    bool operator==(const FileState&) const = default;
};

std::optional<FileState::Entry> entry_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileState::Entry{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FileState file_state(const fs::path& path) {
    return FileState{entry_of(path), entry_of(fs::path(path.string() + "-wal"))};
}

// A log that is missing or cannot be examined gives 0, the same as an empty one.
std::uint64_t wal_size(const fs::path& path) {
    struct stat st {};
    if (::stat((path.string() + "-wal").c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> create_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare file name has no parent part, so there is nothing to create.
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("failed to create db dir: {}", OsError{ec.value()}.text()));
    }
    return {};
}

enum class Unrecoverable { UncommittedData, RecoveryFailed };

// Rebuilds the damaged file under an exclusive claim: replacing it while another connection
// of this process has it open would leave that connection writing into the unlinked old file,
// and its commits would be lost. The opener's shared claim is given up for the rebuild and
// taken again afterwards; while anything else holds the file, the rebuild is not attempted.
enum class Rebuild { Rebuilt, Failed, Busy };
// Busy has two sources: the exclusive claim was refused and nothing was touched, or the rebuild
// has run and the shared claim could not be taken again. The caller therefore must not read it as
// proof that the file is unchanged. In both cases access no longer holds a claim; with the other
// two results it holds a fresh one.
Rebuild rebuild_exclusively(const fs::path& path, PortfolioAccess& access,
                            const std::function<bool(const fs::path&)>& rebuild) {
    { auto released = std::move(access); }
    auto exclusive = exclusive_portfolio_access(path);
    if (!exclusive) return Rebuild::Busy;
    const bool rebuilt = rebuild(path);
    // Work that noted the old content's generation must not go on with the new file.
    if (rebuilt) invalidate_portfolio_generation(path);
    { auto released = std::move(*exclusive); }
    auto shared = PortfolioAccess::acquire(path, false);
    if (!shared) return Rebuild::Busy;
    access = std::move(*shared);
    return rebuilt ? Rebuild::Rebuilt : Rebuild::Failed;
}

// Steps from the mildest remedy to the strongest: a plain second open, then a rebuild from the
// readable rows, each followed by a return if the file opens. The remembered path is cleared once
// these are exhausted or ruled out.
std::expected<Connection, std::string> recovery_ladder(AppHandle& app, const fs::path& path,
                                                       const std::string& first_error,
                                                       PortfolioAccess& access) {
    const std::string shown = path.string();
    logging::warn(OPEN_TARGET, "open_portfolio_db: corruption on first open at '{}': {}", shown,
                  first_error);
    RecoveryHooks recovery;
    {
        std::lock_guard lock(hooks().mutex);
        recovery = hooks().recovery;
    }
    if (!recovery.try_recover_via_internal_copy) {
        recovery.try_recover_via_internal_copy =
            [one_per_day = app.one_quote_per_day()](const fs::path& damaged) {
                return try_recover_portfolio_db_via_internal_copy(damaged, one_per_day);
            };
    }
    if (!recovery.log_corruption_diagnostics) {
        recovery.log_corruption_diagnostics = log_corruption_diagnostics;
    }
    Unrecoverable reason = Unrecoverable::RecoveryFailed;
    // Bytes in the log may be commits that are not yet in the main file, and a rebuild that
    // replaces the file could lose them. So even one byte rules out both the retry and the
    // rebuild, and the user is pointed to a backup.
    if (const auto size = wal_size(path); size > 0) {
        logging::warn(OPEN_TARGET,
                      "open_portfolio_db: WAL contains {} bytes of uncommitted data at '{}', "
                      "skipping automatic recovery",
                      size, shown);
        reason = Unrecoverable::UncommittedData;
    } else {
        auto retry = open_and_init_db_at_path(path);
        if (retry) {
            logging::info(OPEN_TARGET, "open_portfolio_db: recovery succeeded for '{}'", shown);
            return retry;
        }
        logging::warn(OPEN_TARGET, "open_portfolio_db: recovery retry failed at '{}': {}", shown,
                      retry.error());
        const Rebuild outcome =
            rebuild_exclusively(path, access, recovery.try_recover_via_internal_copy);
        // Returns before the settings are touched, so the portfolio stays selected and a later
        // open can try again.
        if (outcome == Rebuild::Busy) {
            logging::warn(OPEN_TARGET,
                          "open_portfolio_db: internal recovery postponed at '{}': the file is "
                          "in use by another operation",
                          shown);
            return std::unexpected(std::string(PORTFOLIO_BUSY_MESSAGE));
        }
        // A rebuild that reports success still has to prove itself by opening; if it does not, the
        // code falls through to the unrecoverable case.
        if (outcome == Rebuild::Rebuilt) {
            auto rebuilt = open_and_init_db_at_path(path);
            if (rebuilt) {
                logging::info(OPEN_TARGET,
                              "open_portfolio_db: internal recovery succeeded for '{}'", shown);
                return rebuilt;
            }
            logging::warn(OPEN_TARGET,
                          "open_portfolio_db: internal recovery retry failed at '{}': {}", shown,
                          rebuilt.error());
        }
    }
    if (auto last = app.last_portfolio_path()) app.forget_last_portfolio_path(*last, false);
    recovery.log_corruption_diagnostics(path);
    logging::warn(OPEN_TARGET,
                  "open_portfolio_db: unrecoverable corruption at '{}', cleared from settings",
                  shown);
    const std::string_view sentence =
        reason == Unrecoverable::UncommittedData
            ? "The portfolio file contains uncommitted data that cannot be safely recovered. "
              "Please restore from a backup if available."
            : "The app attempted automatic internal recovery by copying all readable portfolio "
              "rows into a clean database, but the file remains unreadable. Your data may be "
              "irrecoverably damaged. Please restore from a backup if available.";
    return std::unexpected(fmt::format("portfolio database is corrupted at '{}': {}\n\n{}", shown,
                                       first_error, sentence));
}

}  // namespace

void set_open_retry_hooks_for_testing(OpenRetryHooks h) {
    std::lock_guard lock(hooks().mutex);
    hooks().retry = std::move(h);
}

void set_recovery_hooks_for_testing(RecoveryHooks h) {
    std::lock_guard lock(hooks().mutex);
    hooks().recovery = std::move(h);
}

// The old connection is closed before its claim is replaced, so it is not left open without one.
// Assigning an object to itself must skip this, or it would close its own connection.
PortfolioConnection& PortfolioConnection::operator=(PortfolioConnection&& other) noexcept {
    if (this != &other) {
        conn_.close();
        conn_ = std::move(other.conn_);
        access_ = std::move(other.access_);
    }
    return *this;
}

std::expected<fs::path, std::string> portfolio_db_path(AppHandle& app) {
    if (auto last = app.last_portfolio_path(); last && !is_blank(*last)) {
        std::error_code ec;
        // The first test looks at the link itself, so a symbolic link whose target is gone still
        // counts as an existing document. The error code overloads keep an unreadable path from
        // throwing.
        if (fs::exists(fs::symlink_status(*last, ec)) || fs::exists(*last, ec)) {
            return app.working_copy_for_document(*last);
        }
        // Edits keep going to the portfolio the user has open; the write-back recreates it.
        if (auto kept = app.working_copy_of_missing_document(*last)) return *kept;
        app.forget_last_portfolio_path(*last, true);
    }
    // Reached when no usable document is remembered: the setting is missing or blank, or the
    // document is gone and has no working copy.
    MD_ASSIGN_OR_RETURN(auto root, app.local_data_root());
    return root / "portfolio.mwdb";
}

std::expected<Connection, std::string> open_and_init_db_at_path(const fs::path& path) {
    auto conn = open_connection_with_pragmas(path);
    if (!conn) return conn;
    MD_TRY(ensure_portfolio_schema(*conn));
    return conn;
}

// Repeats the open while the error may pass: busy, corrupt or "not a database", since a file that
// is half written can look damaged. Other errors return at once. After the last attempt the
// original error is returned unchanged, so the caller can still tell a busy file from a corrupt
// one.
std::expected<Connection, std::string> open_and_init_db_with_retries(const fs::path& path) {
    OpenRetryHooks h;
    {
        std::lock_guard lock(hooks().mutex);
        h = hooks().retry;
    }
    if (!h.attempt) h.attempt = default_attempt;
    if (!h.now) h.now = [] { return Clock::now(); };
    if (!h.sleep) h.sleep = sleep_unless_cancelled;

    const std::string shown = path.string();
    // SQLite answers such a path with "unable to open database file", which reads as busy.
    if (auto too_long = base::path_too_long(path)) {
        logging::warn(IO_TARGET, "file_io: failed op='{}' path='{}' attempt=1 error={}",
                      OPEN_OPERATION, shown, *too_long);
        return std::unexpected(
            fmt::format("failed to {} '{}': {}", OPEN_OPERATION, shown, *too_long));
    }
    const auto start = h.now();
    // Noted once before the first attempt, so a cancellation that arrives while an attempt is
    // running is noticed as soon as the next sleep begins.
    const std::uint64_t seen = CANCEL_GENERATION.load();
    FileState previous = file_state(path);
    std::uint64_t retries = 0;
    std::size_t slot = 0;
    // Filled at the first wait and kept until the function returns, so an open that succeeds at
    // once is not counted as a blocked wait.
    std::optional<BlockedWaitScope> waiting;
    for (;;) {
        auto result = h.attempt(path);
        if (result) {
            if (retries > 0) {
                logging::info(IO_TARGET, "file_io: access restored op='{}' path='{}' retries={}",
                              OPEN_OPERATION, shown, retries);
                report_cleared(OPEN_OPERATION, path);
            }
            return result;
        }
        const std::string& error = result.error();
        const bool retryable =
            db_error_is_transient(error) || db_error_is_corruption(error) ||
            base::ascii_lower(error).find("file is not a database") != std::string::npos;
        if (!retryable) return result;

        FileState current = file_state(path);
        const bool changing = current != previous;
        previous = std::move(current);
        std::optional<std::uint64_t> delay;
        // A changing file gets a short wait and uses up no slot of the delay list, so there can be
        // more than six attempts. With instant attempts on a file that keeps changing, 200 ms
        // waits allow about 50 retries before the budget ends them.
        if (changing) {
            delay = CHANGING_DELAY_MS;
        } else if (slot < RETRY_DELAYS_MS.size()) {
            delay = RETRY_DELAYS_MS[slot++];
        }
        if (retries == 0) log_file_access_diagnostics("open_portfolio_db", path);

        const auto elapsed = h.now() - start;
        // The wait has to fit as a whole: after 7 s a delay of 3000 ms is still taken, after 8 s
        // it is not and the loop gives up at once. An attempt itself is not cut short by the
        // budget.
        if (delay && elapsed + std::chrono::milliseconds(*delay) <= RETRY_BUDGET) {
            ++retries;
            if (!waiting) waiting.emplace();
            report_blocked(OPEN_OPERATION, path, retries, REPORTED_MAX_ATTEMPTS, *delay);
            logging::warn(IO_TARGET,
                          "file_io: blocked op='{}' (retry {} in {} ms) path='{}' "
                          "file_changing={} error={}",
                          OPEN_OPERATION, retries, *delay, shown, changing, error);
            // A cancelled wait is returned as a busy error in place of the last attempt's error,
            // so a suspected corruption does not lead a full open into recovery. The blocked
            // report is cleared first.
            if (h.sleep(CANCEL_GENERATION, *delay, seen)) {
                logging::info(IO_TARGET, "file_io: cancelled op='{}' path='{}'", OPEN_OPERATION,
                              shown);
                report_cleared(OPEN_OPERATION, path);
                return std::unexpected(
                    portfolio_file_busy_error(path, "waiting for the file was cancelled"));
            }
            continue;
        }
        logging::warn(
            IO_TARGET, "file_io: giving up op='{}' path='{}' retries={} waited_ms={} error={}",
            OPEN_OPERATION, shown, retries,
            std::chrono::duration_cast<std::chrono::milliseconds>(h.now() - start).count(), error);
        // Cleared just when a blocked report went out, so an observer does not get an end without
        // a beginning.
        if (retries > 0) report_cleared(OPEN_OPERATION, path);
        return result;
    }
}

std::expected<PortfolioConnection, std::string> open_portfolio_db(AppHandle& app,
                                                                  std::source_location caller) {
    MD_ASSIGN_OR_RETURN(auto path, portfolio_db_path(app));
    const std::string shown = path.string();
    auto fail = [&](std::string error) -> std::expected<PortfolioConnection, std::string> {
        logging::warn(OPEN_TARGET, "open_portfolio_db: failed for '{}' (caller {}:{}): {}", shown,
                      caller.file_name(), caller.line(), error);
        return std::unexpected(std::move(error));
    };

    if (auto too_long = base::path_too_long(path)) {
        return fail(fmt::format("failed to {} '{}': {}", OPEN_OPERATION, shown, *too_long));
    }
    // The claim comes before the directory is created and the file opened, and moves into the
    // result with the connection. On an error return it ends with this function.
    auto access = PortfolioAccess::acquire(path, false);
    if (!access) return fail(access.error());
    if (auto r = create_parent(path); !r) return fail(r.error());

    auto conn = open_and_init_db_with_retries(path);
    if (conn) return PortfolioConnection(std::move(*conn), std::move(*access));

    const std::string& error = conn.error();
    // Busy is tested before corruption, so an error that matches both is answered with a message
    // and the file is left alone.
    if (db_error_is_transient(error)) {
        logging::warn(OPEN_TARGET, "open_portfolio_db: portfolio file busy at '{}': {}", shown,
                      error);
        log_file_access_diagnostics("open_portfolio_db", path);
        return fail(portfolio_file_busy_error(path, error));
    }
    if (db_error_is_corruption(error)) {
        auto recovered = recovery_ladder(app, path, error, *access);
        if (recovered) return PortfolioConnection(std::move(*recovered), std::move(*access));
        return fail(recovered.error());
    }
    return fail(error);
}

std::expected<PortfolioConnection, std::string> open_portfolio_db_read(
    AppHandle& app, std::source_location caller) {
    MD_ASSIGN_OR_RETURN(auto path, portfolio_db_path(app));
    // A read-only connection cannot create or update the schema, so a file not yet known to be
    // ready goes through the full open.
    if (!schema_is_ready(path)) return open_portfolio_db(app, caller);
    MD_ASSIGN_OR_RETURN(auto access, PortfolioAccess::acquire(path, false));
    auto conn = open_read_only_connection(path);
    if (conn) return PortfolioConnection(std::move(*conn), std::move(access));
    // The full open takes a claim of its own and may need an exclusive one for a rebuild, which a
    // shared claim kept here would block; hence the release before the call.
    logging::debug(OPEN_TARGET, "open_portfolio_db_read: falling back to a full open: {}",
                   conn.error());
    { auto release = std::move(access); }
    return open_portfolio_db(app, caller);
}

std::expected<PortfolioConnection, std::string> open_portfolio_db_for_path(
    AppHandle& app, const fs::path& path, std::uint64_t generation) {
    // The claim is taken before the comparison, because a rebuild needs an exclusive one: the
    // generation cannot change through a rebuild between the check and the open.
    MD_ASSIGN_OR_RETURN(auto access, PortfolioAccess::acquire(path, false));
    MD_ASSIGN_OR_RETURN(auto current, portfolio_db_path(app));
    // Both tests are needed. The path shows that the user has switched portfolios; the generation
    // shows that the content was replaced under the same path.
    if (!portfolio_paths_match(current, path) || portfolio_generation(path) != generation) {
        return std::unexpected(std::string(PORTFOLIO_CHANGED_MESSAGE));
    }
    auto conn = open_and_init_db_with_retries(path);
    if (conn) return PortfolioConnection(std::move(*conn), std::move(access));
    const std::string& error = conn.error();
    logging::warn(OPEN_TARGET, "open_portfolio_db_for_path: failed for '{}': {}", path.string(),
                  error);
    log_file_access_diagnostics("open_portfolio_db_for_path", path);
    if (db_error_is_transient(error))
        return std::unexpected(portfolio_file_busy_error(path, error));
    // Corruption is returned as it is, without recovery, so work tied to one generation does not
    // itself replace the file.
    return std::unexpected(error);
}

}  // namespace morrowdesk::db_store
