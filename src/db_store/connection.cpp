#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::db_store {

namespace {

constexpr std::string_view CONNECTION_TARGET = "app_lib::db_store";
constexpr int BUSY_TIMEOUT_MS = 5000;
// NOMUTEX leaves out SQLite's per-connection lock, so two threads must not use one connection at
// the same time. With the URI flag, a name starting with "file:" is read as a URI.
constexpr int READ_WRITE_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int READ_ONLY_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
static_assert(READ_WRITE_FLAGS == 0x8046 && READ_ONLY_FLAGS == 0x8001);

// The Linux forms of "another program holds the file": EBUSY (16), ETXTBSY (26) and EAGAIN
// (11, what a conflicting lock gives). OS error 5 is EIO on Linux and never counts.
constexpr std::array<std::string_view, 13> TRANSIENT = {"database is locked",
                                                        "database table is locked",
                                                        "sqlite_busy",
                                                        "sqlite_locked",
                                                        "unable to open database file",
                                                        "disk i/o error",
                                                        "being used by another process",
                                                        "locked a portion of the file",
                                                        "(os error 11)",
                                                        "(os error 16)",
                                                        "(os error 26)",
                                                        "resource busy",
                                                        "text file busy"};

std::expected<Connection, std::string> open_raw(const fs::path& path, int flags,
                                                std::string_view context) {
    sqlite_db::use_long_path_vfs();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Wrapped before the result is checked, because SQLite can return a handle even when the open
    // fails, and that handle still has to be closed.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        // The handle is null when SQLite could not allocate it; the text then comes from the code
        // alone. The string copy keeps the message after the handle is gone.
        const std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return std::unexpected(fmt::format("{}: {}", context, msg));
    }
    if (sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS) != SQLITE_OK) {
        return std::unexpected(fmt::format("failed to set busy timeout: {}", sqlite3_errmsg(raw)));
    }
    return conn;
}

}  // namespace

std::expected<Connection, std::string> open_connection_with_pragmas(const fs::path& path) {
    auto conn = open_raw(path, READ_WRITE_FLAGS, "failed to open portfolio DB");
    if (!conn) return conn;
    if (auto r = conn->exec("PRAGMA journal_mode=WAL;"); !r) {
        logging::warn(CONNECTION_TARGET,
                      "open_and_init_db_at_path: failed to set WAL mode (likely mobile file "
                      "system issue): {}",
                      r.error().message);
    }
    if (auto r = conn->exec("PRAGMA synchronous=NORMAL;"); !r) {
        return std::unexpected("failed to set synchronous pragma: " + r.error().message);
    }
    // SQLite keeps this setting per connection and not in the file, so it has to be set on each
    // open.
    if (auto r = conn->exec("PRAGMA foreign_keys=ON;"); !r) {
        return std::unexpected("failed to set foreign_keys pragma: " + r.error().message);
    }
    return conn;
}

std::expected<Connection, std::string> open_read_only_connection(const fs::path& path) {
    return open_raw(path, READ_ONLY_FLAGS, "failed to open portfolio DB for reading");
}

bool db_error_is_transient(std::string_view message) {
    const std::string lower = base::ascii_lower(message);
    // The phrases are lower case to match the lowered message, and may stand anywhere in it, so a
    // prefix such as "failed to open portfolio DB: " does no harm. The closing bracket in "(os
    // error 11)" keeps error 110 from matching.
    return std::ranges::any_of(TRANSIENT, [&](std::string_view needle) {
        return lower.find(needle) != std::string::npos;
    });
}

bool db_error_is_corruption(std::string_view message) {
    const std::string lower = base::ascii_lower(message);
    return lower.find("malformed") != std::string::npos ||
           lower.find("database disk image") != std::string::npos;
}

// Looks for the marker that portfolio_file_busy_error writes, in exactly that case; the two must
// change together. PORTFOLIO_BUSY_MESSAGE from the claim registry does not contain it.
bool db_error_is_portfolio_busy(std::string_view message) {
    return message.find("PORTFOLIO_FILE_BUSY") != std::string_view::npos;
}

bool sqlite_error_is_busy_or_locked(const SqliteError& error) {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff gives 5, SQLITE_BUSY.
    const int primary = error.code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
    const std::string lower = base::ascii_lower(error.message);
    // Uses only the four lock phrases at the head of TRANSIENT, so the order of that table
    // matters: an entry inserted among them changes this answer.
    return std::ranges::any_of(std::span(TRANSIENT).first(4), [&](std::string_view needle) {
        return lower.find(needle) != std::string::npos;
    });
}

bool io_error_is_transient_file_lock(const OsError& error) {
    return error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == EBUSY ||
           error.code == ETXTBSY;
}

// The detail is copied in unchanged, so with "database is locked" as detail the result also counts
// as transient in db_error_is_transient.
std::string portfolio_file_busy_error(const fs::path& path, std::string_view detail) {
    return fmt::format(
        "PORTFOLIO_FILE_BUSY: the portfolio file '{}' is temporarily in use by another program "
        "(for example a backup or sync tool) and could not be opened. Your data has not been "
        "changed. Details: {}",
        path.string(), detail);
}

}  // namespace morrowdesk::db_store
