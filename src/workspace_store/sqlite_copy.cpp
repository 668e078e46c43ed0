#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "sqlite_db/sqlite_db.hpp"
#include "workspace_store/detail.hpp"

namespace morrowdesk::workspace_store {

namespace {

struct Seams {
    std::mutex mutex;
    file_io::PauseFn pause;
    std::optional<int> busy_timeout_ms;
    std::function<void(std::string_view)> place_hook;
};
Seams& seams() {
    static Seams s;
    return s;
}

// A busy source is waited for by the busy timeout of each step; after this many busy steps in a
// row the copy gives up, so the blocked-file wait (with its events and cancel) takes over.
constexpr int MAX_BUSY_STEPS = 4;

}  // namespace

void set_retry_pause_for_testing(file_io::PauseFn pause) {
    std::lock_guard lock(seams().mutex);
    seams().pause = std::move(pause);
}
void set_backup_busy_timeout_for_testing(std::optional<int> ms) {
    std::lock_guard lock(seams().mutex);
    seams().busy_timeout_ms = ms;
}
void set_place_hook_for_testing(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(seams().mutex);
    seams().place_hook = std::move(hook);
}

int backup_busy_timeout_ms() {
    std::lock_guard lock(seams().mutex);
    return seams().busy_timeout_ms.value_or(5000);
}

namespace detail {
file_io::PauseFn retry_pause() {
    std::lock_guard lock(seams().mutex);
    return seams().pause;
}
void place_hook(std::string_view stage) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(seams().mutex);
        hook = seams().place_hook;
    }
    if (hook) hook(stage);
}
}  // namespace detail

std::expected<void, std::string> clear_sqlite_sidecars(const fs::path& path) {
    if (auto removed = base::remove_sqlite_side_files(path); !removed) {
        return std::unexpected("failed to remove sqlite sidecar " + removed.error().path.string() +
                               ": " + base::os_error_text(removed.error().error.value()));
    }
    return {};
}

std::expected<void, std::string> run_sqlite_backup(sqlite3* destination, sqlite3* source) {
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (backup == nullptr) {
        return std::unexpected("failed to start SQLite backup: " +
                               std::string(sqlite3_errmsg(destination)));
    }
    int busy_steps = 0;
    std::string failure;
    for (;;) {
        int rc = sqlite3_backup_step(backup, 128);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK) {
            // Between steps the source's lock is released; a writer that wants in makes the
            // next step report busy, and only then is there a reason to pause.
            busy_steps = 0;
            continue;
        }
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            failure = "failed to complete SQLite backup: " + std::string(sqlite3_errstr(rc));
            break;
        }
        if (++busy_steps >= MAX_BUSY_STEPS) {
            failure = "failed to complete SQLite backup: " + std::string(sqlite3_errstr(rc));
            break;
        }
        // Another connection holds or waits for the file: give it the chance to finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    int finish = sqlite3_backup_finish(backup);
    if (failure.empty() && finish != SQLITE_OK) {
        failure = "failed to complete SQLite backup: " + std::string(sqlite3_errstr(finish));
    }
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

namespace {

// A journal to roll back or a WAL holding frames: the document's content is more than its own
// bytes, and the last connection with write access would fold it into the file.
bool has_pending_side_data(const fs::path& database) {
    for (std::string_view suffix : {std::string_view("-journal"), std::string_view("-wal")}) {
        struct stat st {};
        if (::stat((database.native() + std::string(suffix)).c_str(), &st) == 0 && st.st_size > 0) {
            return true;
        }
    }
    return false;
}

// The connection a copy reads its source through. SQLite lets only a connection that can
// write remove the -wal and -shm that reading a WAL-mode file creates (the last one to close
// does), so a read-only one leaves both beside a user's document, for good. A document is
// therefore read through a writable connection, which writes nothing to it as long as there
// is no journal to roll back and no WAL data to fold in; with those (another program has it
// open, or crashed) it is read read-only and left exactly as found. Empty side files that an
// earlier read left go with the writable connection's close. Where that connection cannot
// read (a folder that takes no new files), the read-only one is used as well.
std::expected<sqlite_db::Connection, sqlite_db::SqliteError> open_source(const std::string& path,
                                                                         bool document) {
    if (document && !has_pending_side_data(path)) {
        auto rw = sqlite_db::open_connection(path, SQLITE_OPEN_READWRITE);
        if (rw && rw->exec("SELECT count(*) FROM sqlite_master")) return rw;
    }
    return sqlite_db::open_connection(path, SQLITE_OPEN_READONLY);
}

std::expected<void, std::string> backup_copy(const fs::path& source, const fs::path& destination,
                                             bool sync_destination, bool source_is_document) {
    const std::string src_text = source.string();
    const std::string dst_text = destination.string();
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) {
            return std::unexpected("failed to create directory '" +
                                   destination.parent_path().string() +
                                   "': " + detail::os_error_text(ec.value()));
        }
    }
    if (auto r = clear_sqlite_sidecars(destination); !r) return r;
    {
        std::error_code ec;
        fs::remove(destination, ec);
    }

    auto src = open_source(src_text, source_is_document);
    if (!src) {
        return std::unexpected("failed to open '" + src_text +
                               "' for reading: " + src.error().message);
    }
    if (sqlite3_busy_timeout(src->get(), backup_busy_timeout_ms()) != SQLITE_OK) {
        return std::unexpected("failed to configure busy timeout: " + src->last_error().message);
    }
    auto dst = sqlite_db::open_connection(dst_text, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dst) {
        return std::unexpected("failed to create '" + dst_text + "': " + dst.error().message);
    }
    if (sqlite3_exec(dst->get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return std::unexpected("failed to prepare '" + dst_text +
                               "': " + dst->last_error().message);
    }
    if (!sync_destination && sqlite3_exec(dst->get(), "PRAGMA synchronous=OFF;", nullptr, nullptr,
                                          nullptr) != SQLITE_OK) {
        return std::unexpected("failed to prepare '" + dst_text +
                               "': " + dst->last_error().message);
    }
    if (auto r = run_sqlite_backup(dst->get(), src->get()); !r) return r;
    if (sqlite3_exec(dst->get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return std::unexpected("failed to finalize '" + dst_text +
                               "': " + dst->last_error().message);
    }
    src->close();
    if (auto closed = dst->close_now(); !closed) {
        std::string err = closed.error().message;
        return std::unexpected("failed to close '" + dst_text + "': " + err);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> copy_database_via_backup(const fs::path& source,
                                                          const fs::path& destination) {
    return backup_copy(source, destination, true, false);
}

namespace detail {
std::expected<void, std::string> copy_database_unsynced(const fs::path& source,
                                                        const fs::path& staging) {
    return backup_copy(source, staging, false, false);
}

std::expected<void, std::string> copy_document_unsynced(const fs::path& document,
                                                        const fs::path& staging) {
    return backup_copy(document, staging, false, true);
}

std::expected<void, std::string> sync_copy(const fs::path& copy) {
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (::fdatasync(fd) != 0) err = errno;
        ::close(fd);
    }
    if (err != 0) {
        return std::unexpected("failed to complete SQLite backup: " + os_error_text(err));
    }
    return {};
}
}  // namespace detail

std::expected<void, std::string> verify_database(const fs::path& path) {
    const std::string text = path.string();
    auto db = sqlite_db::open_connection(text, SQLITE_OPEN_READONLY);
    if (!db) {
        return std::unexpected("failed to open '" + text +
                               "' for verification: " + db.error().message);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db->get(), "PRAGMA quick_check(1)", -1, &stmt, nullptr) != SQLITE_OK) {
        return std::unexpected("failed to verify '" + text + "': " + db->last_error().message);
    }
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        std::string err =
            rc == SQLITE_DONE ? std::string("Query returned no rows") : db->last_error().message;
        sqlite3_finalize(stmt);
        return std::unexpected("failed to verify '" + text + "': " + err);
    }
    const unsigned char* value = sqlite3_column_text(stmt, 0);
    std::string result = value ? reinterpret_cast<const char*>(value) : "";
    sqlite3_finalize(stmt);
    if (result != "ok") {
        return std::unexpected("database disk image is malformed: integrity check of '" + text +
                               "' reported: " + result);
    }
    return {};
}

}  // namespace morrowdesk::workspace_store
