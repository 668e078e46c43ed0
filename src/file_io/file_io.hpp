#pragma once
// File stamps of portfolio documents and the wait on files that another program holds.
//
//   auto stamp = file_io::retry_while_blocked_with<file_io::FileStamp>(
//       file_io::CANCEL_GENERATION, "read portfolio file", doc, file_io::DEFAULT_PAUSES_MS,
//       [&] { return file_io::stamp_file(doc); });

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db_store/db_store.hpp"

namespace morrowdesk::file_io {

namespace fs = std::filesystem;

// The wait primitives live with the database layer (opening a portfolio reports its waits);
// this module offers them under its own names.
using db_store::BlockedWaitScope;
using db_store::cancel_blocked_waits;
using db_store::CANCEL_GENERATION;
using db_store::cancel_generation;
using db_store::FileAccessBlocked;
using db_store::FileAccessCleared;
using db_store::FileAccessEvent;
using db_store::FileAccessObserver;
using db_store::LockProbe;
using db_store::notify_file_access;
using db_store::OsError;
using db_store::probe_sqlite_users;
using db_store::report_blocked;
using db_store::report_cleared;
using db_store::set_file_access_observer;
using db_store::sleep_unless_cancelled;

// ---- file stamps ---------------------------------------------------------------------------

// What the document store remembers of a document it read or wrote. A record of the shared
// codec (field table in file_io/stamp_fields.hpp), so registries that hold it read and write it
// with models::.
struct FileStamp {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_ms;
    std::string sha256;
    bool operator==(const FileStamp&) const = default;
};

// Digest first, then metadata (following links). A file whose content another program holds
// under a write lock fails with EAGAIN. A SQLite document whose -wal holds committed frames is
// stamped as its content (see document_content): a commit that sits only in the -wal is part of
// the document, and a checkpoint that moves it into the file changes nothing.
std::expected<FileStamp, OsError> stamp_file(const fs::path& path);
// 64 lower-case hex digits; streams the file through one 64 KiB buffer.
std::expected<std::string, OsError> sha256_file(const fs::path& path);
// Refuses a path that exists but is no regular file (FIFO, device, socket, folder), before
// anything opens it: reading a FIFO would wait for a writer forever.
std::expected<void, std::string> require_regular_file(const fs::path& path);
std::string encode_hex(std::span<const unsigned char> bytes);

// ---- a SQLite document's content -----------------------------------------------------------

// The file SQLite keeps a database's side files beside: the end of the path's chain of links
// (the path itself where it cannot be resolved).
fs::path sqlite_file_of(const fs::path& path);

// The committed frames of a database's -wal as a reader would see them: the frames of valid
// checksum and salt up to the last commit frame, the latest of each page.
struct WalCommits {
    std::uint32_t page_size = 0;
    std::uint32_t pages = 0;  // the database's size at the last commit
    std::vector<std::pair<std::uint32_t, std::uint64_t>> frames;  // page, offset of its bytes
};
// None: no -wal beside the database, or one without a committed frame.
std::expected<std::optional<WalCommits>, OsError> read_wal_commits(const fs::path& database);

// A document's content is its file with the -wal's committed frames laid over it: what a full
// checkpoint would leave in the file. Without such frames it is the file's bytes.
struct DocumentContent {
    std::uint64_t size = 0;
    std::optional<WalCommits> wal;
};
std::expected<DocumentContent, OsError> document_content(const fs::path& path);
std::expected<std::string, OsError> content_sha256(const fs::path& path,
                                                   const DocumentContent& content);
// Whole milliseconds since 1970 (rounded down); none before 1970.
std::optional<std::uint64_t> modified_millis(std::int64_t seconds, std::int64_t nanoseconds);
std::string short_hash(std::string_view digest);

// JSON text {"size":…,"modifiedMs":…|null,"sha256":"…"} and the two readers (a parsed value;
// a whole text, where repeated keys fail and failures carry their position).
std::string file_stamp_to_json(const FileStamp& stamp);
std::expected<FileStamp, std::string> file_stamp_from_json(const nlohmann::ordered_json& value);
std::expected<FileStamp, std::string> file_stamp_from_text(std::string_view text);

// ---- waiting on blocked files --------------------------------------------------------------

inline constexpr std::uint64_t DEFAULT_PAUSES[] = {200, 400, 800, 1600, 3000};
inline constexpr std::span<const std::uint64_t> DEFAULT_PAUSES_MS{DEFAULT_PAUSES};

// A file action fails with an operating-system error or, for the SQLite backup copy, a text.
using FileActionError = std::variant<OsError, std::string>;
inline FileActionError os_failure(OsError e) { return e; }

// Pauses and reports whether the wait was cancelled; tests replace it.
using PauseFn =
    std::function<bool(const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t seen)>;

std::string blocked_file_error(std::string_view operation, const fs::path& path,
                               std::string_view error);
std::string cancelled_error(std::string_view operation, const fs::path& path);
bool error_is_cancelled(std::string_view error);
// Another program holds the file: EAGAIN, EBUSY, ETXTBSY; for texts, the transient classes.
bool is_blocked_failure(const FileActionError& error);
std::string describe_failure(const FileActionError& error);

// Fails with EAGAIN when another program holds a lock on the file that conflicts with the
// access (see db_store::probe_foreign_lock); file actions call it before touching a file.
std::expected<void, OsError> check_not_held(const fs::path& path, LockProbe kind);

namespace detail {
// Runs `attempt` until it succeeds (nullopt) or ends; the answer is empty on success, else the
// result text.
std::optional<std::string> retry_core(
    std::atomic<std::uint64_t>& counter, std::string_view operation, const fs::path& path,
    std::span<const std::uint64_t> pauses,
    const std::function<std::optional<FileActionError>()>& attempt, const PauseFn& pause);
}  // namespace detail

// Runs the action; while it fails because another program holds the file, waits the given
// pauses in turn (reporting each wait) and tries again. Ends with the action's value, or the
// busy, cancelled or failure text. Actions without a value answer std::monostate.
template <class T, class Action>
std::expected<T, std::string> retry_while_blocked_with(std::atomic<std::uint64_t>& counter,
                                                       std::string_view operation,
                                                       const fs::path& path,
                                                       std::span<const std::uint64_t> pauses,
                                                       Action&& action, const PauseFn& pause = {}) {
    std::optional<T> value;
    auto attempt = [&]() -> std::optional<FileActionError> {
        auto r = action();
        if (r) {
            value.emplace(std::move(*r));
            return std::nullopt;
        }
        return FileActionError(std::move(r.error()));
    };
    auto failure = detail::retry_core(counter, operation, path, pauses, attempt,
                                      pause ? pause : PauseFn(sleep_unless_cancelled));
    if (failure) return std::unexpected(std::move(*failure));
    return std::move(*value);
}

// The broadcast that the shell's observer sends for one event: "file-access-blocked" with
// operation, path, attempt, maxAttempts, nextRetryMs, or "file-access-cleared".
std::pair<std::string_view, nlohmann::json> file_access_event_message(const FileAccessEvent& e);

}  // namespace morrowdesk::file_io
