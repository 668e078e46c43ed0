// Database paths longer than SQLite's unix file layer can name.
//
// SQLite's unix VFS allows full path names of 512 bytes, and some of its buffers (the
// database name it derives from a journal's name, the folder it syncs) are that size, so a
// portfolio or working copy deeper in the tree fails to open ("unable to open database file")
// although the system takes paths of up to PATH_MAX. The VFS registered here as the default
// is the unix one with a larger limit: names that fit the unix layer go to it unchanged; a
// longer name reaches it as /proc/self/fd/N/<file name>, N being a descriptor of the file's
// folder. Journals, WAL and shared-memory files, locks and folder syncs thus stay beside the
// real file, as the unix layer names them relative to the name it was given.

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sqlite_db/sqlite_db.hpp"

namespace morrowdesk::sqlite_db {

namespace {

// The unix layer's name is kept for it alone; ours is what the default VFS reports.
constexpr const char* VFS_NAME = "unix-long-paths";
// Room for a database path of PATH_MAX - 1 bytes and the "-journal" SQLite appends to it.
constexpr int MAX_PATHNAME = PATH_MAX + 8;

sqlite3_vfs* unix_vfs = nullptr;
sqlite3_vfs long_vfs{};

// Folder descriptors by the folder's identity, and the short names handed to the unix layer.
// Both live as long as the process: the unix layer keeps a file's name (and the name of its
// shared-memory file) for as long as any connection uses the file, and names the folder
// through the descriptor, so neither may go while a connection could still use it. The held
// descriptor also keeps the folder's inode from being reused for another folder.
struct Aliases {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, int> folders;
    std::set<std::string, std::less<>> names;
};
Aliases& aliases() {
    static auto* a = new Aliases();  // never destroyed: files may close during exit
    return *a;
}

bool fits_unix_layer(const char* name) {
    return std::strlen(name) < static_cast<std::size_t>(unix_vfs->mxPathname);
}

// The descriptor of `folder`, opened once per folder.
int folder_descriptor(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    auto& a = aliases();
    std::lock_guard lock(a.mutex);
    auto [it, added] = a.folders.emplace(std::make_pair(st.st_dev, st.st_ino), fd);
    if (!added) ::close(fd);
    return it->second;
}

// The short name for a long one, laid out as SQLite lays out file names: four zero bytes
// before it, and for a main database its URI parameters after it, which the unix layer reads.
const char* short_name(const char* name, bool with_parameters) {
    const std::string_view full(name);
    const auto slash = full.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == full.size()) return nullptr;
    const std::string folder(slash == 0 ? std::string_view("/") : full.substr(0, slash));
    const int fd = folder_descriptor(folder);
    if (fd < 0) return nullptr;

    std::string laid_out(4, '\0');
    laid_out += "/proc/self/fd/" + std::to_string(fd) + "/";
    laid_out += full.substr(slash + 1);
    laid_out += '\0';
    if (with_parameters) {
        const char* p = name + full.size() + 1;
        while (*p != '\0') {
            for (int i = 0; i < 2; ++i) {  // key, value
                const std::size_t n = std::strlen(p);
                laid_out.append(p, n + 1);
                p += n + 1;
            }
        }
    }
    laid_out.append(4, '\0');

    auto& a = aliases();
    std::lock_guard lock(a.mutex);
    auto it = a.names.insert(std::move(laid_out)).first;
    return it->data() + 4;
}

// SQLite asks a database file whether it was moved (renamed, or its folder renamed) before it
// writes, and answers SQLITE_READONLY_DBMOVED instead of writing a journal elsewhere. The unix
// layer checks the name it was given, which for a long path is the alias through the folder's
// descriptor: that follows the folder wherever it goes and never reports a move. A main database
// opened by alias is therefore also checked by its own long name.
struct AliasedFile {
    std::string name;  // the long name the database was opened by
    dev_t device = 0;
    ino_t inode = 0;
    const sqlite3_io_methods* unix_methods = nullptr;
};
struct AliasedFiles {
    std::mutex mutex;
    std::map<const sqlite3_file*, AliasedFile> files;
    std::map<const sqlite3_io_methods*, sqlite3_io_methods*> methods;  // the unix one -> ours
};
AliasedFiles& aliased_files() {
    static auto* a = new AliasedFiles();  // never destroyed: files may close during exit
    return *a;
}

std::optional<AliasedFile> aliased(const sqlite3_file* file) {
    auto& a = aliased_files();
    std::lock_guard lock(a.mutex);
    auto it = a.files.find(file);
    if (it == a.files.end()) return std::nullopt;
    return it->second;
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    const auto known = aliased(file);
    if (!known) return SQLITE_NOTFOUND;
    const int rc = known->unix_methods->xFileControl(file, op, arg);
    if (op == SQLITE_FCNTL_HAS_MOVED && rc == SQLITE_OK && *static_cast<int*>(arg) == 0) {
        struct stat st {};
        if (::stat(known->name.c_str(), &st) != 0 || st.st_dev != known->device ||
            st.st_ino != known->inode) {
            *static_cast<int*>(arg) = 1;
        }
    }
    return rc;
}

int x_close(sqlite3_file* file) {
    const sqlite3_io_methods* unix_methods = nullptr;
    {
        auto& a = aliased_files();
        std::lock_guard lock(a.mutex);
        auto it = a.files.find(file);
        if (it != a.files.end()) {
            unix_methods = it->second.unix_methods;
            a.files.erase(it);
        }
    }
    return unix_methods ? unix_methods->xClose(file) : SQLITE_OK;
}

// Puts our file control in front of the unix layer's for a main database opened by alias.
void watch_for_moves(const char* name, const char* alias, sqlite3_file* file) {
    struct stat st {};
    if (file->pMethods == nullptr || ::stat(alias, &st) != 0) return;
    auto& a = aliased_files();
    std::lock_guard lock(a.mutex);
    const sqlite3_io_methods* unix_methods = file->pMethods;
    auto& ours = a.methods[unix_methods];
    if (ours == nullptr) {
        ours = new sqlite3_io_methods(*unix_methods);  // lives as long as the process
        ours->xFileControl = x_file_control;
        ours->xClose = x_close;
    }
    a.files[file] = AliasedFile{name, st.st_dev, st.st_ino, unix_methods};
    file->pMethods = ours;
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if (name == nullptr || fits_unix_layer(name)) {
        return unix_vfs->xOpen(unix_vfs, name, file, flags, out_flags);
    }
    const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const char* alias = short_name(name, main_db);
    if (alias == nullptr) {
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    const int rc = unix_vfs->xOpen(unix_vfs, alias, file, flags, out_flags);
    if (rc == SQLITE_OK && main_db) watch_for_moves(name, alias, file);
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_folder) {
    if (fits_unix_layer(name)) return unix_vfs->xDelete(unix_vfs, name, sync_folder);
    const char* alias = short_name(name, false);
    if (alias == nullptr) return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    return unix_vfs->xDelete(unix_vfs, alias, sync_folder);
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    if (fits_unix_layer(name)) return unix_vfs->xAccess(unix_vfs, name, flags, result);
    const char* alias = short_name(name, false);
    if (alias == nullptr) {
        *result = 0;
        return SQLITE_OK;
    }
    return unix_vfs->xAccess(unix_vfs, alias, flags, result);
}

// The unix layer's own resolution (links followed, so side files sit beside the real file)
// works with the larger buffer as long as the working folder and link targets stay short; for
// the rest the system resolves the folder.
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const int rc = unix_vfs->xFullPathname(unix_vfs, name, size, out);
    if (rc == SQLITE_OK || rc == SQLITE_OK_SYMLINK) return rc;
    std::string path(name);
    if (path.empty()) return rc;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return rc;
        path = std::string(cwd) + "/" + path;
    }
    std::string resolved;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    } else {
        // Not there yet (a database about to be created): its folder resolved, its name kept.
        const auto slash = path.rfind('/');
        const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
        char* real_folder = ::realpath(folder.c_str(), nullptr);
        if (real_folder == nullptr) return rc;
        resolved = real_folder;
        std::free(real_folder);
        if (resolved != "/") resolved += '/';
        resolved += path.substr(slash + 1);
    }
    if (resolved.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, resolved.c_str(), resolved.size() + 1);
    return SQLITE_OK;
}

void register_long_path_vfs() {
    unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 1) return;
    long_vfs = *unix_vfs;
    long_vfs.pNext = nullptr;
    long_vfs.zName = VFS_NAME;
    long_vfs.mxPathname = MAX_PATHNAME;
    long_vfs.xOpen = x_open;
    long_vfs.xDelete = x_delete;
    long_vfs.xAccess = x_access;
    long_vfs.xFullPathname = x_full_pathname;
    sqlite3_vfs_register(&long_vfs, 1);
}

}  // namespace

void use_long_path_vfs() {
    static std::once_flag once;
    std::call_once(once, register_long_path_vfs);
}

}  // namespace morrowdesk::sqlite_db
