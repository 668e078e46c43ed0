#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base.hpp"
#include "db_store/db_store.hpp"

namespace morrowdesk::db_store {

namespace {
// SQLite's unix locking uses the bytes from 1 GiB on (pending, reserved and shared bytes).
constexpr off_t SQLITE_LOCK_BYTES_START = 0x40000000;
}  // namespace

std::string OsError::text() const { return base::os_error_text(code); }

std::expected<void, OsError> probe_foreign_lock(const fs::path& path, LockProbe kind) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(OsError{errno});
    }
    struct flock fl {};
    fl.l_type = kind == LockProbe::Read ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = SQLITE_LOCK_BYTES_START;
    fl.l_pid = 0;
    int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        // File systems without lock support cannot be held this way.
        if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP) return {};
        return std::unexpected(OsError{err});
    }
    if (fl.l_type != F_UNLCK) return std::unexpected(OsError{EAGAIN});
    return {};
}

namespace {

// Whether any lock in [start, start + length) of the file conflicts with a write lock of ours.
std::expected<bool, OsError> range_locked(const fs::path& path, off_t start, off_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A side file's name past the system's limit: no program can have made it.
        if (errno == ENOENT || errno == ENAMETOOLONG) return false;
        return std::unexpected(OsError{errno});
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    fl.l_pid = 0;
    const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP) return false;
        return std::unexpected(OsError{err});
    }
    return fl.l_type != F_UNLCK;
}

// The pending, reserved and shared bytes.
constexpr off_t SQLITE_LOCK_BYTES = 512;

}  // namespace

std::expected<void, OsError> probe_sqlite_users(const fs::path& database) {
    MD_ASSIGN_OR_RETURN(const bool in_transaction,
                        range_locked(database, SQLITE_LOCK_BYTES_START, SQLITE_LOCK_BYTES));
    if (in_transaction) return std::unexpected(OsError{EAGAIN});
    fs::path shm = database;
    shm += "-shm";
    MD_ASSIGN_OR_RETURN(const bool open_in_wal_mode, range_locked(shm, 0, 0));
    if (open_in_wal_mode) return std::unexpected(OsError{EAGAIN});
    return {};
}

}  // namespace morrowdesk::db_store
