// Verified snapshots of a portfolio file: compacted source, online backup, no write-ahead log
// left, integrity "ok", not empty, with size and SHA-256.

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "sqlite_db/sqlite_db.hpp"

namespace morrowdesk::drive_sync {

namespace fs = std::filesystem;

namespace {

// Passed to sqlite3_busy_timeout, so compaction waits up to 5 seconds for another connection's
// lock before SQLite reports the database as busy.
constexpr int COMPACTION_BUSY_TIMEOUT_MS = 5000;
// The file is hashed in 64 KiB pieces, so memory use stays the same however large the portfolio
// is.
constexpr std::size_t SNAPSHOT_HASH_BUFFER_BYTES = 65'536;

// Guards SLEEPER, which one thread may replace while another is about to sleep.
std::mutex SLEEPER_MUTEX;
DriveSleeper SLEEPER;

}  // namespace

// Passing an empty function brings back the real sleep, because drive_sleep tests the stored
// function before calling it.
void set_drive_sleeper_for_testing(DriveSleeper sleeper) {
    std::lock_guard lock(SLEEPER_MUTEX);
    SLEEPER = std::move(sleeper);
}

void drive_sleep(std::chrono::milliseconds delay) {
    // The function is copied under the lock and called after the lock is released. A long delay
    // therefore blocks no other thread, and a sleeper may itself call
    // set_drive_sleeper_for_testing without deadlocking.
    DriveSleeper sleeper;
    {
        std::lock_guard lock(SLEEPER_MUTEX);
        sleeper = SLEEPER;
    }
    if (sleeper)
        sleeper(delay);
    else
        std::this_thread::sleep_for(delay);
}

// Feeds the file to the digest piece by piece. A file of 150,000 bytes takes three reads of
// 65,536, 65,536 and 18,928 bytes, and the short third one sets eof and ends the loop. An empty
// file gives the digest of no data, not an error.
std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(SNAPSHOT_HASH_BUFFER_BYTES);
    for (;;) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
        // A read error must leave the function here; otherwise the loop would end with a plausible
        // digest of only part of the file.
        if (in.bad()) return std::unexpected(os_error_text(errno));
        // A file whose length is an exact multiple of the buffer fills the last read without
        // setting eof, so one more read returns zero bytes and ends the loop.
        if (n == 0 || in.eof()) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return encode_hex(std::span<const unsigned char>(digest, len));
}

// The order matters: compact the source, back it up, check the copy, and only then measure and
// hash it, so that the size and digest describe the file that passed the checks. An error after
// the backup does not remove the destination here.
std::expected<DriveSnapshot, std::string> create_snapshot(const fs::path& source,
                                                          const fs::path& destination) {
    // Must come first, since the backup would otherwise write onto the file it reads from.
    if (db_store::portfolio_paths_match(source, destination))
        return std::unexpected(
            std::string("The source and destination portfolio must be different files"));
    {
        // Access lasts only for this block, so both it and the compaction connection are gone
        // before the backup starts on the source.
        MD_ASSIGN_OR_RETURN(auto access, db_store::PortfolioAccess::acquire(source, true));
        auto conn = sqlite_db::open_connection(source.string(), SQLITE_OPEN_READWRITE);
        if (!conn)
            return std::unexpected("failed to open source portfolio for snapshot compaction: " +
                                   conn.error().message);
        if (sqlite3_busy_timeout(conn->get(), COMPACTION_BUSY_TIMEOUT_MS) != SQLITE_OK)
            return std::unexpected("failed to configure snapshot compaction busy timeout: " +
                                   conn->last_error().message);
        if (auto compacted = db_store::compact_portfolio_db(*conn); !compacted)
            return std::unexpected("failed to compact source portfolio before snapshot: " +
                                   compacted.error());
        // sqlite3_close_v2 only fails for a bad handle; every statement is finalised by now.
        conn->close();
    }
    MD_TRY(portfolio_ops::backup_portfolio_with_sqlite(source, destination));

    std::error_code ec;
    fs::path wal = destination;
    wal += "-wal";
    // A missing log sets ec and counts as success, and so does an empty one. Content in the log
    // would mean that the main file, the only one hashed, lacks committed pages.
    if (auto wal_size = fs::file_size(wal, ec); !ec && wal_size > 0)
        return std::unexpected(std::string("SQLite snapshot still has uncheckpointed WAL data"));
    {
        // Opened read-only because the check must not change the file, and closed at the end of
        // this block, before the size and digest are taken.
        auto check = sqlite_db::open_connection(destination.string(), SQLITE_OPEN_READONLY);
        if (!check)
            return std::unexpected("failed to open SQLite snapshot for validation: " +
                                   check.error().message);
        // The lambda gives the macros a function of their own to return from, so each SqliteError
        // ends up in one place where it gets the same message prefix.
        auto answer = [&]() -> std::expected<std::string, sqlite_db::SqliteError> {
            // The argument 1 stops the check at the first problem. A healthy database answers with
            // the single row "ok", and any other text is the problem itself.
            MD_ASSIGN_OR_RETURN(auto stmt, check->prepare("PRAGMA integrity_check(1)"));
            MD_ASSIGN_OR_RETURN(const bool row, stmt.step());
            if (!row) return std::unexpected(check->last_error());
            return stmt.column_text(0);
        }();
        if (!answer)
            return std::unexpected("failed to validate SQLite snapshot integrity: " +
                                   answer.error().message);
        if (*answer != "ok")
            return std::unexpected("SQLite snapshot failed integrity_check: " + *answer);
    }
    std::ifstream probe(destination, std::ios::binary);
    if (!probe) return std::unexpected("failed to read SQLite snapshot: " + os_error_text(errno));
    // On success this call clears ec, so the error left by a missing write-ahead log does not
    // reach the test below.
    const auto size = fs::file_size(destination, ec);
    if (ec) return std::unexpected("failed to inspect SQLite snapshot: " + ec.message());
    if (size == 0) return std::unexpected(std::string("SQLite snapshot is empty"));
    auto digest = sha256_file_hex(destination);
    if (!digest) return std::unexpected("failed to hash SQLite snapshot: " + digest.error());
    return DriveSnapshot{.path = destination, .size = size, .sha256 = *digest};
}

}  // namespace morrowdesk::drive_sync
