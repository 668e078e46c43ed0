// Compacting the working copy (waiting for its claim between attempts) and copying a portfolio
// through SQLite's backup, each under exclusive claims on the files.

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "sqlite_db/sqlite_db.hpp"

namespace morrowdesk::portfolio_ops {

namespace {

// Pauses between attempts to claim the working copy, doubling each time. Five entries allow six
// attempts in all, so a claim that never comes free costs 100 + 200 + 400 + 800 + 1600 = 3100 ms
// of pauses before compaction gives up. The loop takes its limit from the array's size, so adding
// an entry adds an attempt.
constexpr std::uint64_t COMPACT_WAITS_MS[] = {100, 200, 400, 800, 1600};

// Guards the function held by pause_fn(). Both are function-local statics, so they are built on
// first use and do not depend on the initialization order of other files.
std::mutex& pause_mutex() {
    static std::mutex m;
    return m;
}
// The replacement for the real sleep; empty means none is set. Read or assign it only while
// holding pause_mutex().
std::function<void(std::uint64_t)>& pause_fn() {
    static std::function<void(std::uint64_t)> f;
    return f;
}

// Copies the replacement under the lock and calls it after the lock is gone. A long pause
// therefore does not block the setter, and a replacement that calls the setter itself does not
// deadlock on the non-recursive mutex.
void compaction_pause(std::uint64_t ms) {
    std::function<void(std::uint64_t)> f;
    {
        std::lock_guard lock(pause_mutex());
        f = pause_fn();
    }
    if (f) {
        f(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned is sound even if the system time is changed meanwhile.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

}  // namespace

// Passing an empty function brings the real sleep back, because compaction_pause tests the stored
// function before calling it.
void set_compaction_pause_for_testing(std::function<void(std::uint64_t)> pause) {
    std::lock_guard lock(pause_mutex());
    pause_fn() = std::move(pause);
}

std::expected<CompactionSizes, std::string> compact_working_copy(const fs::path& path) {
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = path.string();
    std::error_code ec;
    // Reading the size first also rejects a missing file. The connection below opens with
    // SQLITE_OPEN_CREATE and could otherwise create an empty database at a wrong path.
    const auto before = fs::file_size(path, ec);
    if (ec)
        return std::unexpected("failed to read portfolio size before compaction: " +
                               base::os_error_text(ec));

    auto access = db_store::PortfolioAccess::acquire(path, true);
    // n counts failed attempts from 1, so the pause after failure n is entry n - 1: the first
    // failure waits 100 ms and the fifth 1600 ms. After the fifth pause one last attempt is made,
    // and its result is judged below the loop.
    for (std::size_t n = 1; !access && n <= std::size(COMPACT_WAITS_MS); ++n) {
        logging::info(LOG_TARGET, "file_io: compact waiting attempt={} path='{}': {}", n, shown,
                      access.error());
        compaction_pause(COMPACT_WAITS_MS[n - 1]);
        access = db_store::PortfolioAccess::acquire(path, true);
    }
    if (!access) {
        logging::warn(LOG_TARGET, "file_io: compact failed path='{}': {}", shown, access.error());
        return std::unexpected(access.error());
    }
    {
        // The inner scope closes the connection before the claim is given up, on the error returns
        // as well. SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so it
        // must not be used by two threads at once.
        auto conn = sqlite_db::open_connection(shown, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                          SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!conn)
            return std::unexpected("failed to open active portfolio for compaction: " +
                                   conn.error().message);
        if (auto r = db_store::compact_portfolio_db(*conn); !r) {
            std::string message = "failed to compact active portfolio: " + r.error();
            logging::error(LOG_TARGET, "file_io: compact failed path='{}': {}", shown, message);
            return std::unexpected(message);
        }
    }
    access = std::unexpected(std::string());  // release the claim after the connection closed
    const auto after = fs::file_size(path, ec);
    if (ec)
        return std::unexpected("failed to read portfolio size after compaction: " +
                               base::os_error_text(ec));
    // The duration runs from entry, so it includes the pauses spent waiting for the claim as well
    // as the compaction itself.
    logging::info(LOG_TARGET,
                  "file_io: compact done path='{}' size_before={} size_after={} duration_ms={}",
                  shown, before, after, elapsed_ms(start));
    return CompactionSizes{before, after};
}

std::expected<void, std::string> backup_portfolio_with_sqlite(const fs::path& source,
                                                              const fs::path& destination) {
    // Checked before claiming anything: with one file on both sides, the second exclusive claim
    // would compete with the first, and the backup would have the same database as source and
    // destination.
    if (db_store::portfolio_paths_match(source, destination)) {
        return std::unexpected(
            std::string("The source and destination portfolio must be different files"));
    }
    MD_ASSIGN_OR_RETURN(auto source_claim, db_store::PortfolioAccess::acquire(source, true));
    // Kept as the expected so that it can be released before the source claim at the end.
    auto destination_claim = db_store::PortfolioAccess::acquire(destination, true);
    // Unlike compaction, a refused claim is not retried here. The source claim is released by its
    // destructor on this return.
    if (!destination_claim) return std::unexpected(destination_claim.error());

    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) {
            return std::unexpected("failed to create destination portfolio directory: " +
                                   base::os_error_text(ec));
        }
    }
    const int busy_ms = workspace_store::backup_busy_timeout_ms();
    {
        // Read-only without the create flag, so a missing source is an error instead of a new
        // empty database.
        auto src = sqlite_db::open_connection(source.string(), SQLITE_OPEN_READONLY);
        if (!src) {
            return std::unexpected("failed to open source portfolio for backup: " +
                                   src.error().message);
        }
        // With a busy timeout SQLite keeps retrying a locked database for up to busy_ms before it
        // reports SQLITE_BUSY. Both connections get the same limit.
        if (sqlite3_busy_timeout(src->get(), busy_ms) != SQLITE_OK) {
            return std::unexpected("failed to configure source portfolio busy timeout: " +
                                   src->last_error().message);
        }
        auto dst = sqlite_db::open_connection(
            destination.string(),
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!dst) {
            return std::unexpected("failed to open destination portfolio for backup: " +
                                   dst.error().message);
        }
        if (sqlite3_busy_timeout(dst->get(), busy_ms) != SQLITE_OK) {
            return std::unexpected("failed to configure destination portfolio busy timeout: " +
                                   dst->last_error().message);
        }
        // In exclusive locking mode SQLite keeps its file locks after a transaction ends. The
        // empty BEGIN EXCLUSIVE and COMMIT thus take the lock now and hold it until the connection
        // closes, so another SQLite user shows up here and not halfway through the copy. The
        // DELETE journal mode does without a write-ahead log.
        if (sqlite3_exec(dst->get(),
                         "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; BEGIN "
                         "EXCLUSIVE; COMMIT;",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            return std::unexpected("failed to exclusively prepare destination portfolio: " +
                                   dst->last_error().message);
        }
        if (auto r = workspace_store::run_sqlite_backup(dst->get(), src->get()); !r) return r;
        // Done as soon as the content has been replaced, so that a failure in the steps after it
        // cannot skip the invalidation.
        db_store::invalidate_portfolio_generation(destination);
        // The copy is already complete at this point, so a failed optimize is only logged.
        if (sqlite3_exec(dst->get(), "PRAGMA optimize;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            logging::warn(LOG_TARGET, "save_portfolio_as: optimize failed for {}: {}",
                          destination.string(), dst->last_error().message);
        }
        src->close();
        // Closed explicitly because a destructor could not report the failure, and a destination
        // that did not close properly must not count as a finished backup.
        if (auto closed = dst->close_now(); !closed) {
            std::string err = closed.error().message;
            return std::unexpected("failed to close destination portfolio after backup: " + err);
        }
    }
    // Runs after both connections are closed and while the claims are still held. Deleting the
    // journal files of an open SQLite database can damage it.
    if (auto r = clear_sqlite_sidecars(destination); !r) return r;
    // Claims are released destination first, then source.
    destination_claim = std::unexpected(std::string());
    return {};
}

}  // namespace morrowdesk::portfolio_ops
