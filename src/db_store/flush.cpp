/*
 * Moves committed data out of the write-ahead log into the database file and gets it onto the
 * device, or compacts the database. Both entry points try the same list of checkpoint modes until
 * one reports that it was not blocked. The flush then syncs the database file and the log,
 * preferring the handles SQLite already has open. It treats a lock met while syncing as a warning,
 * but fails when no checkpoint mode gets through. Compaction goes on to VACUUM even then, and
 * leaves it to that statement to succeed or fail.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::db_store {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view FLUSH_TARGET = "app_lib::db_store";
// Ordered from the most thorough to the least demanding: TRUNCATE also empties the log, FULL
// copies the whole log, and PASSIVE copies what it can without waiting for readers or writers.
constexpr std::array<std::string_view, 3> CHECKPOINT_MODES = {"TRUNCATE", "FULL", "PASSIVE"};
// The busy timeout of the portfolio connections, and the shorter one the checkpoint waits.
constexpr int WRITER_WAIT_MS = 5000;  // as connection.cpp sets it
constexpr int CHECKPOINT_WAIT_MS = 1000;

struct CheckpointRow {
    std::int64_t busy = 0;
    std::int64_t log = 0;
    std::int64_t checkpointed = 0;
};

// Runs one checkpoint and reads the three columns SQLite answers with. A blocked checkpoint can
// come back in two ways, as a row with busy above 0 or as an error, so callers have to look at
// both. No row at all leaves the zeros in place and counts as not busy.
std::expected<CheckpointRow, SqliteError> checkpoint(const Connection& conn,
                                                     std::string_view mode) {
    auto stmt = conn.prepare(fmt::format("PRAGMA wal_checkpoint({});", mode));
    if (!stmt) return std::unexpected(stmt.error());
    MD_ASSIGN_OR_RETURN(auto row, stmt->step());
    CheckpointRow out;
    if (row) {
        out.busy = stmt->column_int(0).value_or(0);
        out.log = stmt->column_int(1).value_or(0);
        out.checkpointed = stmt->column_int(2).value_or(0);
    }
    return out;
}

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Locked and failed outcomes are kept apart because the flush skips a target that is locked but
// gives up on one that failed; open and sync are told apart for the messages.
enum class SyncOutcome { Synced, OpenLocked, SyncLocked, OpenFailed, SyncFailed };

struct SyncResult {
    SyncOutcome outcome = SyncOutcome::Synced;
    std::string error;
};

// Forces a file's data to the device through SQLite's own handle: a second descriptor on a
// database file, once closed, would drop every POSIX lock this process holds on it.
// Answers none when the connection has no handle on that file.
std::optional<SyncResult> sync_through_sqlite(const Connection& conn, int op) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(conn.get(), "main", op, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        return std::nullopt;
    }
    const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY);
    // SQLite's result code does not say whether a lock was the cause, so the system error number
    // decides. When that is 0, the text for the result code is used instead.
    if (rc == SQLITE_OK) return SyncResult{};
    const int err = sqlite3_system_errno(conn.get());
    if (err != 0 && io_error_is_transient_file_lock(OsError{err})) {
        return SyncResult{SyncOutcome::SyncLocked, OsError{err}.text()};
    }
    return SyncResult{SyncOutcome::SyncFailed,
                      err != 0 ? OsError{err}.text() : std::string(sqlite3_errstr(rc))};
}

// The log file carries no SQLite locks, so a descriptor of our own is harmless there.
SyncResult sync_by_descriptor(const std::string& target) {
    int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    // Syncing needs no write access to the descriptor, so if a lock stops the read-write open, a
    // read-only one is tried. Other errors are not retried. The check after this looks at errno
    // from whichever open came last.
    if (fd < 0 && io_error_is_transient_file_lock(OsError{errno})) {
        fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        const OsError e{errno};
        return {
            io_error_is_transient_file_lock(e) ? SyncOutcome::OpenLocked : SyncOutcome::OpenFailed,
            e.text()};
    }
    SyncResult result;
    if (::fdatasync(fd) != 0) {
        const OsError e{errno};
        result = {
            io_error_is_transient_file_lock(e) ? SyncOutcome::SyncLocked : SyncOutcome::SyncFailed,
            e.text()};
    }
    ::close(fd);
    return result;
}

}  // namespace

// The order matters: the checkpoint writes into the database file, so the syncs have to come after
// it to cover those pages. A failure on the way returns at once, and the text goes to the caller
// as well as to the log.
std::expected<void, std::string> flush_portfolio_db(const Connection& conn, const fs::path& path) {
    const auto start = Clock::now();
    const std::string p = path.string();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    auto failed = [&](const std::string& error) {
        logging::info(FLUSH_TARGET, "flush_portfolio_db: failed path={} duration_ms={} error={}", p,
                      elapsed(), error);
        return std::unexpected("failed to flush SQLite state to portfolio DB: " + error);
    };
    logging::log(logging::Level::Trace, FLUSH_TARGET, "flush_portfolio_db: start path={}", p);

    // Set before the checkpoint because SQLite's own syncs during it follow this setting. It
    // belongs to the connection and is not put back when the flush returns.
    if (auto r = conn.exec("PRAGMA synchronous=FULL;"); !r) return failed(r.error().message);

    // A TRUNCATE or FULL checkpoint holds the write lock while it waits for readers. It waits
    // less than every writer does (the connections' busy timeout), then gives way to the next
    // mode: a save that meets it waits, but never long enough to be refused.
    sqlite3_busy_timeout(conn.get(), CHECKPOINT_WAIT_MS);
    // The destructor puts the longer timeout back on every way out of the function, including the
    // early error returns. The later statements and syncs still run under the short one.
    struct RestoreWait {
        const Connection& conn;
        ~RestoreWait() { sqlite3_busy_timeout(conn.get(), WRITER_WAIT_MS); }
    } restore_wait{conn};
    bool done = false;
    for (const auto mode : CHECKPOINT_MODES) {
        auto row = checkpoint(conn, mode);
        // Done means not blocked, which is not the same as an empty log: a PASSIVE run can give
        // busy=0, log=10, checkpointed=6 while a reader still needs older pages. That is one
        // reason why the log is synced below as well.
        if (row && row->busy <= 0) {
            done = true;
            break;
        }
        if (row) {
            logging::warn(FLUSH_TARGET,
                          "flush_portfolio_db: wal checkpoint mode={} incomplete: busy={} log={} "
                          "checkpointed={} path={}",
                          mode, row->busy, row->log, row->checkpointed, p);
        } else if (sqlite_error_is_busy_or_locked(row.error())) {
            logging::warn(FLUSH_TARGET,
                          "flush_portfolio_db: wal checkpoint mode={} busy/locked path={} error={}",
                          mode, p, row.error().message);
        } else {
            // An error other than busy or locked would not be cured by a gentler mode, so the
            // remaining modes are not tried.
            return failed(row.error().message);
        }
    }
    if (!done) {
        logging::info(FLUSH_TARGET,
                      "flush_portfolio_db: failed path={} duration_ms={} error=all checkpoint "
                      "modes busy/locked",
                      p, elapsed());
        return std::unexpected(
            "failed to flush SQLite state to portfolio DB: all checkpoint modes were busy/locked");
    }

    // Optimizing just refreshes the query planner's statistics; the data does not depend on it, so
    // a failure here is logged and the flush goes on.
    if (auto r = conn.exec("PRAGMA optimize;"); !r) {
        logging::warn(FLUSH_TARGET, "flush_portfolio_db: optimize failed path={} error={}", p,
                      r.error().message);
    }

    // The database file and its log are synced; the "-shm" index is never opened here: it
    // holds no data (SQLite rebuilds it from the log) and carries SQLite's locks.
    const std::string targets[] = {p, p + "-wal"};
    for (const auto& target : targets) {
        if (!exists(target)) continue;
        const int op = target == p ? SQLITE_FCNTL_FILE_POINTER : SQLITE_FCNTL_JOURNAL_POINTER;
        std::optional<SyncResult> r = sync_through_sqlite(conn, op);
        // The descriptor fallback is for the log alone. Using it for the main file would drop this
        // process's locks on it, so a main file without a handle is reported as a failed open
        // instead.
        if (!r && target != p) r = sync_by_descriptor(target);
        if (!r) r = SyncResult{SyncOutcome::OpenFailed, "the file is not open on this connection"};
        switch (r->outcome) {
            case SyncOutcome::Synced:
                break;
            case SyncOutcome::OpenLocked:
                logging::warn(FLUSH_TARGET,
                              "flush_portfolio_db: skipping sync open for sharing-locked "
                              "target={} error={}",
                              target, r->error);
                break;
            case SyncOutcome::SyncLocked:
                logging::warn(FLUSH_TARGET,
                              "flush_portfolio_db: skipping sync for sharing-locked target={} "
                              "error={}",
                              target, r->error);
                break;
            case SyncOutcome::OpenFailed:
                logging::warn(FLUSH_TARGET,
                              "flush_portfolio_db: failed opening sync target={} duration_ms={} "
                              "error={}",
                              target, elapsed(), r->error);
                return std::unexpected(
                    fmt::format("failed to open {} for sync: {}", target, r->error));
            case SyncOutcome::SyncFailed:
                logging::warn(
                    FLUSH_TARGET,
                    "flush_portfolio_db: failed syncing target={} duration_ms={} error={}", target,
                    elapsed(), r->error);
                return std::unexpected(fmt::format("failed to sync {}: {}", target, r->error));
        }
    }

    logging::info(FLUSH_TARGET, "flush_portfolio_db: complete path={} duration_ms={}", p,
                  elapsed());
    return {};
}

// Checkpoints first so that the log is folded in where possible, then rewrites the database. The
// busy timeout is left as the connection has it. If all three modes are busy the loop simply ends,
// unlike in the flush, and VACUUM is still tried; another kind of checkpoint error stops before
// it.
std::expected<void, std::string> compact_portfolio_db(const Connection& conn) {
    for (const auto mode : CHECKPOINT_MODES) {
        auto row = checkpoint(conn, mode);
        if (row && row->busy <= 0) break;
        if (row) {
            logging::warn(FLUSH_TARGET,
                          "compact_portfolio_db: wal checkpoint mode={} incomplete: busy={} log={} "
                          "checkpointed={}",
                          mode, row->busy, row->log, row->checkpointed);
        } else if (sqlite_error_is_busy_or_locked(row.error())) {
            logging::warn(FLUSH_TARGET,
                          "compact_portfolio_db: wal checkpoint mode={} busy/locked: {}", mode,
                          row.error().message);
        } else {
            return std::unexpected("failed to checkpoint WAL before VACUUM: " +
                                   row.error().message);
        }
    }
    if (auto r = conn.exec("VACUUM;"); !r) {
        return std::unexpected("failed to VACUUM portfolio database: " + r.error().message);
    }
    // Here a failed optimize is returned as an error, although the VACUUM before it has already
    // taken effect.
    if (auto r = conn.exec("PRAGMA optimize;"); !r) {
        return std::unexpected("failed to optimize portfolio database after VACUUM: " +
                               r.error().message);
    }
    return {};
}

}  // namespace morrowdesk::db_store
