#pragma once
// The portfolio database: one SQLite file per portfolio, opened under the process-wide claim
// registry, upgraded, waited on while another program holds it, and flushed into one file.
//
//   auto conn = db_store::open_portfolio_db(app);
//   if (!conn) return std::unexpected(conn.error());
//   auto stmt = conn->db().prepare("SELECT name FROM items WHERE id = ?1");

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "models/fwd.hpp"
#include "sqlite_db/sqlite_db.hpp"

namespace morrowdesk::db_store {

namespace fs = std::filesystem;

// The SQLite wrapper lives one layer down (sqlite_db); its names are offered here too, so code
// above the database layer needs only this header.
using sqlite_db::Connection;
using sqlite_db::nullable_value;
using sqlite_db::query_first_row;
using sqlite_db::SqliteError;
using sqlite_db::SqlValue;
using sqlite_db::Statement;
using sqlite_db::Transaction;

// ============================================================================================
// Operating-system errors and the blocked-file probe.
// ============================================================================================

struct OsError {
    int code = 0;  // errno
    // "<system message> (os error N)"
    std::string text() const;
};

// Fails with EAGAIN when another program holds an open-file-description lock on the file that
// conflicts with the access we want (a write lock for reading; any lock for writing). Ranges
// SQLite uses for its own locking (from 1 GiB on) are not looked at, so SQLite users of the
// same file never count as holders. A missing file is not held. Opens and closes its own
// descriptor: never call it on a file that a connection of this process has open.
enum class LockProbe { Read, Write };
std::expected<void, OsError> probe_foreign_lock(const fs::path& path, LockProbe kind);
// Fails with EAGAIN while a SQLite connection of another process may be writing the database:
// a lock in SQLite's own range of the file (a transaction under way) or any lock on the shared-
// memory index beside it (every WAL-mode connection holds one for as long as it is open). The
// side files it guards are theirs then. The same caveat as above: never on a file this process
// has open through SQLite.
std::expected<void, OsError> probe_sqlite_users(const fs::path& database);

// ============================================================================================
// Connection settings and error classes.
// ============================================================================================

// Read-write (created when missing): busy timeout 5 s, WAL, synchronous NORMAL, foreign keys.
std::expected<Connection, std::string> open_connection_with_pragmas(const fs::path& path);
// Read-only, never creates the file: busy timeout 5 s only.
std::expected<Connection, std::string> open_read_only_connection(const fs::path& path);

bool db_error_is_transient(std::string_view message);
bool db_error_is_corruption(std::string_view message);
bool db_error_is_portfolio_busy(std::string_view message);
bool sqlite_error_is_busy_or_locked(const SqliteError& error);
// Lock-type failures only (EAGAIN, EBUSY, ETXTBSY); EIO and permission errors never count.
bool io_error_is_transient_file_lock(const OsError& error);

std::string portfolio_file_busy_error(const fs::path& path, std::string_view detail);

// ============================================================================================
// Access registry and generations.
// ============================================================================================

inline constexpr std::string_view PORTFOLIO_BUSY_MESSAGE =
    "Portfolio database is busy; retry after the current operation finishes";

// One held claim on a portfolio file, released when destroyed.
class PortfolioAccess {
public:
    static std::expected<PortfolioAccess, std::string> acquire(const fs::path& path,
                                                               bool exclusive);
    PortfolioAccess(PortfolioAccess&& other) noexcept;
    PortfolioAccess& operator=(PortfolioAccess&& other) noexcept;
    PortfolioAccess(const PortfolioAccess&) = delete;
    PortfolioAccess& operator=(const PortfolioAccess&) = delete;
    ~PortfolioAccess();

    const fs::path& path() const { return path_; }
    std::chrono::steady_clock::time_point acquired_at() const { return acquired_at_; }
    bool exclusive() const { return exclusive_; }

private:
    PortfolioAccess(fs::path path, std::chrono::steady_clock::time_point at, bool exclusive)
        : path_(std::move(path)), acquired_at_(at), exclusive_(exclusive), held_(true) {}
    void release();

    fs::path path_;
    std::chrono::steady_clock::time_point acquired_at_{};
    bool exclusive_ = false;
    bool held_ = false;
};

std::expected<PortfolioAccess, std::string> exclusive_portfolio_access(const fs::path& path);
std::uint64_t portfolio_generation(const fs::path& path);
void invalidate_portfolio_generation(const fs::path& path);
bool portfolio_paths_match(const fs::path& a, const fs::path& b);
fs::path portfolio_access_path(const fs::path& path);

// Runs `fn` under the registry lock when no claim other than the caller's `own_claims` is held
// on the file (so no other connection of this process can have it open, nor open it
// meanwhile); answers whether it ran. Used for the few raw opens of database files: closing a
// descriptor drops every POSIX lock the process holds on the file, SQLite's included.
bool run_while_file_unshared(const fs::path& path, std::uint64_t own_claims,
                             const std::function<void()>& fn);

// Test seams: the clock the registry reads, and a way to wake waiting shared claims so they
// re-check that clock.
void set_portfolio_access_clock_for_testing(
    std::function<std::chrono::steady_clock::time_point()> now);
void wake_portfolio_access_waiters_for_testing();
std::uint64_t portfolio_access_waiters_for_testing();

// ============================================================================================
// Schema and upgrade.
// ============================================================================================

__extension__ using FileTimeNanos = unsigned __int128;

struct SchemaStamp {
    fs::path path;  // access path
    std::uint64_t generation = 0;
    std::optional<FileTimeNanos> modified;  // ns since 1970; 0 before 1970
    bool operator==(const SchemaStamp&) const = default;
};

std::expected<void, std::string> ensure_portfolio_schema(const Connection& conn);
std::expected<void, std::string> ensure_supported_portfolio_schema(const Connection& conn);
std::expected<void, std::string> ensure_seed_system_items(const Connection& conn);
// Marks the zero a new portfolio's Total starts with as the Total snapshot's own, in a file
// written before the snapshot marked its rows: the Total then holds nothing but that zero.
std::expected<void, std::string> mark_creation_zero_as_snapshot(const Connection& conn);
SchemaStamp schema_stamp(const fs::path& path);
bool schema_is_ready(const fs::path& path);
// Records that the schema of the file was ensured under this stamp (replaces an earlier one).
void record_schema_ready(const SchemaStamp& stamp);

// ============================================================================================
// Blocked-file waits: the cancel counter, the observer of blocked/cleared reports and the
// interruptible pause. They sit here because opening a portfolio reports its waits; the
// module file_io offers them under its own names and builds its retry on them.
// ============================================================================================

struct FileAccessBlocked {
    std::string operation;
    std::string path;
    std::uint64_t attempt = 0;
    std::uint64_t max_attempts = 0;
    std::uint64_t next_retry_ms = 0;
    bool operator==(const FileAccessBlocked&) const = default;
};
struct FileAccessCleared {
    std::string operation;
    std::string path;
    bool operator==(const FileAccessCleared&) const = default;
};
using FileAccessEvent = std::variant<FileAccessBlocked, FileAccessCleared>;
using FileAccessObserver = std::function<void(const FileAccessEvent&)>;

// Raised by one for every cancel; a wait notes it when it starts.
extern std::atomic<std::uint64_t> CANCEL_GENERATION;

// Fills the observer slot once; a later call leaves the first observer in place.
void set_file_access_observer(FileAccessObserver observer);
void notify_file_access(const FileAccessEvent& event);
void report_blocked(std::string_view operation, const fs::path& path, std::uint64_t attempt,
                    std::uint64_t max_attempts, std::uint64_t next_retry_ms);
void report_cleared(std::string_view operation, const fs::path& path);
// Sleeps in slices of at most 50 ms; true as soon as the counter differs from `seen`.
bool sleep_unless_cancelled(const std::atomic<std::uint64_t>& counter, std::uint64_t ms,
                            std::uint64_t seen);
std::uint64_t cancel_generation();
// Raises the counter; logs the user's cancel only when a wait for a blocked file was running.
void cancel_blocked_waits();
// Marks a wait for a blocked file as running while it lives.
class BlockedWaitScope {
public:
    BlockedWaitScope();
    ~BlockedWaitScope();
    BlockedWaitScope(const BlockedWaitScope&) = delete;
    BlockedWaitScope& operator=(const BlockedWaitScope&) = delete;
};

// ============================================================================================
// Opening portfolio connections.
// ============================================================================================

// The application services the database layer reaches (settings, workspace, storage location).
// The shell implements it; tests use fakes.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // lastPortfolioPath of the settings (never fails; absent when unset).
    virtual std::optional<std::string> last_portfolio_path() = 0;
    // Sets lastPortfolioPath to none; with `drop_from_recent`, also removes every entry of
    // recentPortfolios equal to `path`. Writes the settings; a failed write is ignored.
    virtual void forget_last_portfolio_path(const std::string& path, bool drop_from_recent) = 0;
    // The working copy on which connections for this document are opened.
    virtual std::expected<fs::path, std::string> working_copy_for_document(
        const fs::path& document) = 0;
    // The working copy that still holds a document whose file vanished while it was open
    // (folder deleted or renamed); none when there is nothing to keep working on.
    virtual std::optional<fs::path> working_copy_of_missing_document(const fs::path& document) {
        (void)document;
        return std::nullopt;
    }
    // The local, never cloud-synchronised data folder.
    virtual std::expected<fs::path, std::string> local_data_root() = 0;
    // disableIntradayQuoteStorage of the settings, for the derived series a salvage copy
    // rebuilds (the setting's default when the handle cannot tell).
    virtual bool one_quote_per_day() { return true; }
};

// An open connection together with the shared claim it was opened under. Destruction closes
// the connection first, then releases the claim.
class PortfolioConnection {
public:
    PortfolioConnection(Connection conn, PortfolioAccess access)
        : conn_(std::move(conn)), access_(std::move(access)) {}
    PortfolioConnection(PortfolioConnection&&) noexcept = default;
    PortfolioConnection& operator=(PortfolioConnection&& other) noexcept;
    ~PortfolioConnection() { conn_.close(); }

    const Connection& db() const { return conn_; }
    const fs::path& path() const { return access_.path(); }

private:
    Connection conn_;
    PortfolioAccess access_;
};

std::expected<fs::path, std::string> portfolio_db_path(AppHandle& app);
std::expected<PortfolioConnection, std::string> open_portfolio_db(
    AppHandle& app, std::source_location caller = std::source_location::current());
std::expected<PortfolioConnection, std::string> open_portfolio_db_read(
    AppHandle& app, std::source_location caller = std::source_location::current());
std::expected<PortfolioConnection, std::string> open_portfolio_db_for_path(
    AppHandle& app, const fs::path& path, std::uint64_t generation);
std::expected<Connection, std::string> open_and_init_db_at_path(const fs::path& path);
std::expected<Connection, std::string> open_and_init_db_with_retries(const fs::path& path);
void log_file_access_diagnostics(std::string_view operation, const fs::path& path);

inline constexpr std::string_view PORTFOLIO_CHANGED_MESSAGE =
    "Portfolio changed while downloading; results were discarded";

// The pieces of the wait-and-retry loop that tests replace: one open attempt, the clock and
// the pause (which answers true when cancelled).
struct OpenRetryHooks {
    std::function<std::expected<Connection, std::string>(const fs::path&)> attempt;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool(const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t seen)>
        sleep;
};
// Installs replacements for the non-empty members; an empty hooks value restores the defaults.
void set_open_retry_hooks_for_testing(OpenRetryHooks hooks);

// Replacements for the ladder's salvage and diagnostics (tests); the empty members use
// try_recover_portfolio_db_via_internal_copy and log_corruption_diagnostics.
struct RecoveryHooks {
    std::function<bool(const fs::path&)> try_recover_via_internal_copy;
    std::function<void(const fs::path&)> log_corruption_diagnostics;
};
void set_recovery_hooks_for_testing(RecoveryHooks hooks);

// ============================================================================================
// Corruption recovery and repair into a new file.
// ============================================================================================

// Rows written per table by a salvage copy (statistics rows are copied but not counted).
struct RecoveryCounts {
    std::uint64_t items = 0;
    std::uint64_t tx = 0;
    std::uint64_t quotes = 0;
    std::uint64_t recurring = 0;
    std::uint64_t server_config = 0;
    bool operator==(const RecoveryCounts&) const = default;
};
// Ids of the items written to the new file; rows of other items are dropped.
using CopiedItemSet = std::unordered_set<std::int64_t>;

// Rebuilds the damaged file at `path` in place from its readable rows; true when a verified
// copy has replaced it. The caller holds the file exclusively (no other connection may keep
// writing into the replaced file) and raises its generation afterwards.
bool try_recover_portfolio_db_via_internal_copy(const fs::path& path,
                                                bool one_quote_per_day = true);
// Builds a verified copy of `source` at `destination`; `source` is only read. Bookings that did
// not read are missing from the copy, so its Clearing Account series and Total are worked out
// again from what was copied (`one_quote_per_day`: the disableIntradayQuoteStorage setting).
std::expected<RecoveryCounts, std::string> recover_portfolio_db_via_internal_copy(
    const fs::path& source, const fs::path& destination, bool one_quote_per_day = true);
// The per-table copies, inside the destination's open copy transaction.
std::expected<std::uint64_t, std::string> copy_server_config_rows(const Connection& source,
                                                                  const Connection& destination);
std::expected<std::uint64_t, std::string> copy_tx_rows(const Connection& source,
                                                       const Connection& destination,
                                                       const CopiedItemSet& items);
std::expected<std::uint64_t, std::string> copy_quote_history_rows(const Connection& source,
                                                                  const Connection& destination,
                                                                  const CopiedItemSet& items);
std::expected<std::uint64_t, std::string> copy_recurring_rows(const Connection& source,
                                                              const Connection& destination,
                                                              const CopiedItemSet& items);
std::expected<void, std::string> copy_item_statistics_rows(const Connection& source,
                                                           const Connection& destination,
                                                           const CopiedItemSet& items);
// Supported schema and "PRAGMA integrity_check(1)" answering exactly "ok".
std::expected<void, std::string> verify_recovered_portfolio_db(const Connection& conn);
// Deletes the file and its "-wal", "-shm" and "-journal" files, ignoring every failure.
void cleanup_database_sidecars(const fs::path& path);
// Warn lines on the state of a file that stays unreadable.
void log_corruption_diagnostics(const fs::path& path);
// Test seam: the rename that puts the rebuilt file in place (empty restores the real one).
void set_recovery_rename_for_testing(
    std::function<std::expected<void, OsError>(const fs::path&, const fs::path&)> rename);

// The first free "<stem>-recovered[-N].<ext>" beside the damaged file (N from 2 to 9999).
std::expected<fs::path, std::string> next_repaired_portfolio_path(const fs::path& path);
// Salvages the damaged file into a new file beside it and returns that path; the damaged file
// is never written, and a failed repair leaves no file behind.
std::expected<fs::path, std::string> repair_portfolio_to_new_file(const fs::path& path);

// ============================================================================================
// Flush and compaction.
// ============================================================================================

std::expected<void, std::string> flush_portfolio_db(const Connection& conn, const fs::path& path);
std::expected<void, std::string> compact_portfolio_db(const Connection& conn);

}  // namespace morrowdesk::db_store

// ============================================================================================
// Server-list snapshot rows and recurring templates.
// ============================================================================================

namespace morrowdesk::db_store {

// Replaces the three rows ("quoteServers", "importServers", "statisticsServers") in one
// transaction; each holds its list as compact JSON ("[]" when empty).
std::expected<void, std::string> write_server_config_snapshot(
    const Connection& conn, const std::vector<models::QuoteServer>& quote_servers,
    const std::vector<models::ImportServer>& import_servers,
    const std::vector<models::StatisticsServer>& statistics_servers);
// Never fails: a missing or unreadable row gives an empty list, the others are read anyway.
models::ServerConfigFile read_server_config_snapshot(const Connection& conn);
// Inserts or replaces whole rules by id; opens no transaction of its own.
std::expected<void, std::string> upsert_recurring_templates(
    const Connection& conn, const std::vector<models::RecurringTransaction>& templates);
// All rules by start date; rows that do not read are left out.
std::expected<std::vector<models::RecurringTransaction>, std::string> list_all_recurring_templates(
    const Connection& conn);

}  // namespace morrowdesk::db_store
