/*
 * Ties each document to a workspace id through a registry kept in memory per data root, behind one
 * mutex, and mirrored in a file under that root. A lookup turns the document path into a canonical
 * key, takes the lock, gets the root's registry (read from disk on first use) and compares keys.
 * Creating an entry adds a save through a temporary file and a rename, done before the lock is
 * released. The functions about the active document start from the last portfolio path and reach
 * the registry through that same lookup.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base.hpp"
#include "file_io/stamp_fields.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "storage_location/storage_location.hpp"
#include "workspace_store/workspace_store.hpp"

// The registry file's field tables.
namespace morrowdesk::models {
template <>
struct RecordDesc<workspace_store::WorkspaceEntry> {
    using R = workspace_store::WorkspaceEntry;
    static constexpr std::string_view name = "WorkspaceEntry";
    static constexpr std::string_view doc = "One document and its private working copy.";
    // The quoted strings are the names used in the file and each pointer is the member it fills,
    // so a renamed string no longer matches registries already on disk.
    static constexpr auto fields = std::make_tuple(
        req("id", &R::id), req("documentPath", &R::document_path),
        req("documentKey", &R::document_key), opt("synced", &R::synced), dft("dirty", &R::dirty));
};
template <>
struct RecordDesc<workspace_store::Registry> {
    using R = workspace_store::Registry;
    static constexpr std::string_view name = "WorkspaceRegistry";
    static constexpr std::string_view doc = "The workspace registry file.";
    static constexpr auto fields =
        std::make_tuple(dft("version", &R::version), dft("workspaces", &R::workspaces));
};
}  // namespace morrowdesk::models

namespace morrowdesk::workspace_store {

namespace {

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}
// Reached only through lock_state(), which pairs the reference with the held mutex.
StoreState& state() {
    static StoreState s;
    return s;
}

std::string os_text(int code) { return db_store::OsError{code}.text(); }

}  // namespace

Registry new_registry() { return Registry{.version = 1, .workspaces = {}}; }

// The mutex is not recursive: find_existing() and find_or_create() lock it themselves, so a thread
// that still holds a LockedState must not call them.
LockedState lock_state() {
    // std::mutex cannot be poisoned: a thread that fails while holding it unwinds and unlocks.
    return LockedState{std::unique_lock<std::mutex>(state_mutex()), state()};
}

// Taking a LockedState makes the caller hold the lock, and the returned reference may be used only
// as long as it does. The file is read once per root; later edits to it by another program are not
// noticed while the entry is cached.
Registry& cached_registry(LockedState& locked, const fs::path& root) {
    auto it = locked.state.registries.find(root);
    if (it == locked.state.registries.end()) {
        it = locked.state.registries.emplace(root, load_registry(root)).first;
    }
    return it->second;
}

// Dropping the cached registries also makes the next lookup read the file again.
void reset_state_for_testing() {
    auto locked = lock_state();
    locked.state = StoreState{};
}

std::string path_text(const fs::path& path) { return models::to_valid_utf8(path.native()); }

std::string registry_to_text(const Registry& registry) {
    return models::write_record_indented(registry);
}

std::expected<Registry, std::string> registry_from_text(std::string_view text) {
    return models::parse_record_text<Registry>(text);
}

// Never fails towards the caller: whatever goes wrong, the result is an empty version 1 registry,
// and the log tells the cases apart.
Registry load_registry(const fs::path& root) {
    const fs::path path = root / REGISTRY_FILE;
    const std::string shown = path.string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because the exists() check below may overwrite errno.
        int err = errno;
        std::error_code ec;
        // A missing file is the normal first start and is not logged. If exists() itself reports
        // an error, absence is not proven and the read failure is logged.
        if (!fs::exists(path, ec) && !ec) return new_registry();
        logging::error(LOG_TARGET, "file_io: registry read failed path='{}' error={}", shown,
                       os_text(err));
        return new_registry();
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (in.bad()) {
        logging::error(LOG_TARGET, "file_io: registry read failed path='{}' error={}", shown,
                       os_text(EIO));
        return new_registry();
    }
    if (!models::is_valid_utf8(text)) {
        logging::error(LOG_TARGET, "file_io: registry read failed path='{}' error={}", shown,
                       "stream did not contain valid UTF-8");
        return new_registry();
    }
    auto parsed = registry_from_text(text);
    if (!parsed) {
        // The caller goes on with an empty registry, and the next save replaces this file, so its
        // content is set aside first. For workspaces.json the extension ".json" is swapped, giving
        // workspaces.json.unreadable; an earlier copy is overwritten.
        fs::path copy = path;
        copy.replace_extension(".json.unreadable");
        logging::error(LOG_TARGET,
                       "file_io: registry unreadable path='{}' error={}; keeping a copy at '{}'",
                       shown, parsed.error(), copy.string());
        std::error_code ec;
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
        return new_registry();
    }
    logging::info(LOG_TARGET, "file_io: registry loaded path='{}' workspaces={}", shown,
                  parsed->workspaces.size());
    return std::move(*parsed);
}

std::expected<void, db_store::OsError> sync_folder(const fs::path& folder) {
    // The parent of a bare file name is an empty path, which stands for the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(db_store::OsError{errno});
    int rc = ::fsync(fd);
    // close() may change errno, so the fsync result is kept before it.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(db_store::OsError{err});
    return {};
}

// The temporary path must be on the same file system as the target, since rename() cannot cross
// from one to another. Callers sharing a temporary path must not run at the same time, as each
// truncates it.
std::expected<void, std::string> write_file_durably(const fs::path& target, const fs::path& tmp,
                                                    std::string_view bytes) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected("failed to write '" + tmp.string() + "': " + os_text(errno));
    // Any failure removes the partial file: a full disk must not stay full because of it.
    auto fail = [&](int err) -> std::expected<void, std::string> {
        // The descriptor is captured by reference: once it is set to -1 below, a late failure does
        // not close it twice.
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected("failed to write '" + tmp.string() + "': " + os_text(err));
    };
    std::size_t done = 0;
    // write() may take fewer bytes than asked: with 100 bytes and a first result of 60, the next
    // call starts at offset 60 with 40 left. An interrupted call is repeated from the same offset.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes reach the disk before the name does, so a crash leaves the old or the new file.
    if (::fsync(fd) != 0) return fail(errno);
    // close() can still report a write error, so its result is checked before the target is
    // replaced.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected("failed to replace '" + target.string() + "': " + os_text(err));
    }
    (void)sync_folder(target.parent_path());
    // The new file is already in place, so a folder that could not be synced does not count as a
    // failure.
    return {};
}

// Takes no lock itself. find_or_create() calls it with the store lock held, which keeps two of its
// saves from using the one temporary name together.
std::expected<void, std::string> save_registry(const fs::path& root, const Registry& registry) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        return std::unexpected("failed to create '" + root.string() + "': " + os_text(ec.value()));
    }
    const fs::path path = root / REGISTRY_FILE;
    const fs::path tmp = root / (std::string(REGISTRY_FILE) + ".tmp");
    auto written = write_file_durably(path, tmp, registry_to_text(registry));
    if (!written) return written;
    logging::debug(LOG_TARGET, "file_io: registry saved path='{}' workspaces={}", path.string(),
                   registry.workspaces.size());
    return {};
}

std::string document_key(const fs::path& document) {
    // Paths are case-sensitive here: two names that differ in case are two documents.
    return path_text(storage_location::canonicalize_existing_prefix(document));
}

// Drops at most one trailing slash from each side: "/a/b.db/" matches "/a/b.db", while the size
// check leaves "/" whole.
bool keys_match(std::string_view a, std::string_view b) {
    auto trim = [](std::string_view k) {
        return k.size() > 1 && k.back() == '/' ? k.substr(0, k.size() - 1) : k;
    };
    return trim(a) == trim(b);
}

std::string new_workspace_id() {
    // Two hex digits per byte: 12 bytes give the 24 digits of an id.
    std::array<unsigned char, 12> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::ifstream urandom("/dev/urandom", std::ios::binary);
        urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    }
    return file_io::encode_hex(bytes);
}

fs::path working_copy_path(const fs::path& root, std::string_view id) {
    return root / "portfolios" / std::string(id) / "portfolio.db";
}

// Never creates an entry; an unavailable data root gives the same empty answer as an unknown
// document. The entry is returned as a copy, so it outlives the lock but does not follow later
// changes.
std::optional<WorkspaceEntry> find_existing(AppContext& app, const fs::path& document) {
    auto root = app.local_data_root();
    if (!root) return std::nullopt;
    const std::string key = document_key(document);
    auto locked = lock_state();
    const auto& registry = cached_registry(locked, *root);
    for (const auto& e : registry.workspaces) {
        if (keys_match(e.document_key, key)) return e;
    }
    return std::nullopt;
}

std::expected<WorkspaceEntry, std::string> find_or_create(AppContext& app,
                                                          const fs::path& document) {
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    const std::string key = document_key(document);
    // Made before locking, and simply dropped when the document already has an entry.
    const std::string id = new_workspace_id();
    auto locked = lock_state();
    auto& registry = cached_registry(locked, root);
    // Search and insertion share one lock, so two threads asking for the same new document get one
    // workspace.
    for (const auto& e : registry.workspaces) {
        if (keys_match(e.document_key, key)) return e;
    }
    WorkspaceEntry entry{.id = id,
                         .document_path = path_text(document),
                         .document_key = key,
                         .synced = std::nullopt,
                         .dirty = false};
    logging::info(LOG_TARGET, "file_io: workspace created id={} document='{}'", entry.id,
                  entry.document_path);
    registry.workspaces.push_back(entry);
    MD_TRY(save_registry(root, registry));
    return entry;
}

std::optional<WorkspaceEntry> active_entry(AppContext& app) {
    auto last = app.last_portfolio_path();
    if (!last) return std::nullopt;
    return find_existing(app, fs::path(*last));
}

std::optional<fs::path> working_copy_of_missing_document(AppContext& app,
                                                         const fs::path& document) {
    std::error_code ec;
    // symlink_status() looks at the link itself, so a link whose target is gone still counts as
    // present and gets no working copy here.
    if (document.empty() || fs::exists(fs::symlink_status(document, ec))) return std::nullopt;
    auto entry = find_existing(app, document);
    if (!entry) return std::nullopt;
    auto root = app.local_data_root();
    if (!root) return std::nullopt;
    fs::path copy = working_copy_path(*root, entry->id);
    struct stat st {};
    // A registry entry alone is not enough, because the copy it points to may not be on disk.
    if (::stat(copy.c_str(), &st) != 0) return std::nullopt;
    logging::debug(LOG_TARGET,
                   "file_io: document missing id={} document='{}'; using its working copy",
                   entry->id, path_text(document));
    return copy;
}

std::optional<fs::path> active_document_path(AppContext& app) {
    auto last = app.last_portfolio_path();
    if (!last) return std::nullopt;
    std::error_code ec;
    auto st = fs::status(*last, ec);
    // Unlike the check for a missing document, this one follows links.
    if (!ec && fs::exists(st)) return fs::path(*last);
    // A document that vanished while open stays the active one as long as its working copy
    // holds it; the next write-back puts the file back.
    if (working_copy_of_missing_document(app, fs::path(*last))) return fs::path(*last);
    return std::nullopt;
}

// Falls back to the path from db_store when no document is active; an empty path means that failed
// too.
fs::path active_portfolio_file(AppContext& app) {
    if (auto doc = active_document_path(app)) return *doc;
    auto path = db_store::portfolio_db_path(app);
    return path ? *path : fs::path{};
}

// Without an active entry the answer is false.
bool is_dirty(AppContext& app) {
    auto entry = active_entry(app);
    return entry && entry->dirty;
}

}  // namespace morrowdesk::workspace_store
