#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// A WAL-mode file (its header's read and write versions are 2): reading it makes side files.
bool in_wal_mode(const fs::path& database) {
    const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char versions[2] = {0, 0};
    const bool read = ::pread(fd, versions, 2, 18) == 2;
    ::close(fd);
    return read && versions[0] == 2 && versions[1] == 2;
}

// Whether a connection of ours could remove the side files that reading makes: the file and
// its folder take writes. Permission bits decide, not who we are: a read-only document stays
// untouched also for a user who could override them.
bool side_files_removable(const fs::path& database) {
    struct stat st {};
    if (::stat(database.c_str(), &st) != 0 || (st.st_mode & 0222) == 0) return false;
    if (::access(database.c_str(), W_OK) != 0) return false;
    const fs::path folder = database.has_parent_path() ? database.parent_path() : fs::path(".");
    return ::access(folder.c_str(), W_OK) == 0;
}

enum class DocumentRead {
    InPlace,  // nobody else has it and nothing is pending: read where it is
    Shared,   // another program has it open through SQLite: read alongside it, read-only
    Private,  // a copy of the file and its side files in a folder of ours: SQLite's recovery
              // (a journal rolled back, a WAL replayed) and the side files of reading happen
              // there, never in the user's file
};

DocumentRead how_to_read(const fs::path& real) {
    if (auto free = file_io::probe_sqlite_users(real); !free) {
        if (db_store::io_error_is_transient_file_lock(free.error())) return DocumentRead::Shared;
    }
    if (has_pending_side_data(real)) return DocumentRead::Private;
    if (in_wal_mode(real) && !side_files_removable(real)) return DocumentRead::Private;
    return DocumentRead::InPlace;
}

std::expected<void, std::string> copy_bytes(const fs::path& from, const fs::path& to) {
    base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("failed to read '" + from.string() +
                               "': " + base::os_error_text(errno));
    }
    base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return std::unexpected("failed to create '" + to.string() +
                               "': " + base::os_error_text(errno));
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("failed to read '" + from.string() +
                                   "': " + base::os_error_text(errno));
        }
        if (n == 0) return {};
        if (auto w = base::write_all(out.get(),
                                     std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !w) {
            return std::unexpected("failed to write '" + to.string() +
                                   "': " + base::os_error_text(w.error()));
        }
    }
}

// The private copy of a document and its side files; removed with the object.
class PrivateCopy {
public:
    static std::expected<PrivateCopy, std::string> make(const fs::path& real,
                                                        const fs::path& folder) {
        PrivateCopy copy(folder);
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
        if (ec) {
            return std::unexpected("failed to create '" + folder.string() +
                                   "': " + base::os_error_text(ec.value()));
        }
        // Nobody has the file open through SQLite (tested just before): it and its side files
        // are copied as they lie, and recovered only here.
        MD_TRY(copy_bytes(real, copy.database()));
        for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-journal")}) {
            MD_TRY(copy_bytes(real.native() + std::string(suffix),
                              copy.database().native() + std::string(suffix)));
        }
        return copy;
    }
    PrivateCopy(PrivateCopy&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    PrivateCopy& operator=(PrivateCopy&&) = delete;
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (folder_.empty()) return;
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path database() const { return folder_ / "document.db"; }

private:
    explicit PrivateCopy(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
};

// The connection a copy reads its source through. SQLite lets only a connection that can
// write remove the -wal and -shm that reading a WAL-mode file creates (the last one to close
// does), so a read-only one leaves both beside a user's document, for good. A document that
// nobody else has open and that has nothing pending is therefore read through a writable
// connection, which writes nothing to it; empty side files that an earlier read left go with its
// close. Where that connection cannot read (a folder that takes no new files), the read-only one
// is used as well. Side files are looked for where SQLite keeps them: beside the file a link
// leads to.
std::expected<sqlite_db::Connection, std::string> open_document(const fs::path& document,
                                                                const fs::path& destination,
                                                                std::optional<PrivateCopy>& copy) {
    const fs::path real = file_io::sqlite_file_of(document);
    const std::string text = real.string();
    auto failed = [&](const sqlite_db::SqliteError& e) {
        return std::unexpected("failed to open '" + document.string() +
                               "' for reading: " + e.message);
    };
    switch (how_to_read(real)) {
        case DocumentRead::Shared: {
            auto ro = sqlite_db::open_connection(text, SQLITE_OPEN_READONLY);
            if (!ro) return failed(ro.error());
            return std::move(*ro);
        }
        case DocumentRead::Private: {
            fs::path folder = destination;
            folder += "-source";
            auto made = PrivateCopy::make(real, folder);
            if (!made) {
                return std::unexpected("failed to read '" + document.string() +
                                       "' through a private copy: " + made.error());
            }
            copy.emplace(std::move(*made));
            auto rw = sqlite_db::open_connection(copy->database().string(), SQLITE_OPEN_READWRITE);
            if (!rw) return failed(rw.error());
            // Recovery runs at the first read; a failure there names what was tried.
            if (auto r = rw->exec("SELECT count(*) FROM sqlite_master"); !r) {
                return std::unexpected("failed to read '" + document.string() +
                                       "': another program left it half-written, and recovering "
                                       "it in a private copy failed: " +
                                       r.error().message + "; the file was left as it is");
            }
            return std::move(*rw);
        }
        case DocumentRead::InPlace:
            break;
    }
    auto rw = sqlite_db::open_connection(text, SQLITE_OPEN_READWRITE);
    if (rw && rw->exec("SELECT count(*) FROM sqlite_master")) return std::move(*rw);
    auto ro = sqlite_db::open_connection(text, SQLITE_OPEN_READONLY);
    if (!ro) return failed(ro.error());
    return std::move(*ro);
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

    std::optional<PrivateCopy> private_copy;
    auto src = [&]() -> std::expected<sqlite_db::Connection, std::string> {
        if (source_is_document) return open_document(source, destination, private_copy);
        auto plain = sqlite_db::open_connection(src_text, SQLITE_OPEN_READONLY);
        if (!plain) {
            return std::unexpected("failed to open '" + src_text +
                                   "' for reading: " + plain.error().message);
        }
        return std::move(*plain);
    }();
    if (!src) return std::unexpected(src.error());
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
