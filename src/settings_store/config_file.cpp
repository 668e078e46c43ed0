/*
 * Loads and stores the JSON configuration file. Updates run under one process-wide lock as a full
 * cycle: read the file, let the caller change the root object, write it back. Writing goes to a
 * uniquely named temporary file that is synced and then renamed over the real one, so a reader
 * sees either the old content or the new. The plain read and write functions take no lock
 * themselves, so a change based on existing content belongs in the update functions.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "models/json_text.hpp"
#include "platform/platform.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::settings_store {
namespace fs = std::filesystem;

namespace {

// Serialises every read-change-write of the file within the process. A writer that leaves
// by an exception marks it broken, and every later writer refuses to touch the file.
struct ConfigStoreLock {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
};
ConfigStoreLock CONFIG_STORE_LOCK;

// Atomic because write_config_json can be called without the lock; two writers must still get
// different numbers.
std::atomic<std::uint64_t> CONFIG_WRITE_ID{0};

;

// Reads the whole file; nullopt with errno-style code in `err` on failure.
std::optional<std::string> read_all(const fs::path& path, int& err) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            err = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// So the rename itself survives a power cut, not only the file's bytes.
void sync_folder(const fs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok() || ::fsync(fd.get()) != 0) {
        // Only a warning: the rename has already happened, so returning an error would report a
        // saved change as failed.
        logging::warn(LOG_TARGET, "Could not sync configuration folder '{}': {}", folder.string(),
                      base::os_error_text(errno));
    }
}

// "[json.exception.type_error.316] invalid UTF-8 …" → "invalid UTF-8 …".
std::string without_exception_id(std::string_view what) {
    if (what.starts_with('[')) {
        if (const auto close = what.find("] "); close != std::string_view::npos)
            what.remove_prefix(close + 2);
    }
    return std::string(what);
}

template <class Change>
std::expected<void, std::string> locked_read_change_write(const fs::path& path, Change&& change) {
    // Held until the function returns, through both read and write. The mutex is not recursive, so
    // `change` must not start another update.
    std::unique_lock lock(CONFIG_STORE_LOCK.mutex);
    if (CONFIG_STORE_LOCK.poisoned)
        return std::unexpected(std::string("configuration lock poisoned"));
    try {
        // An unreadable file ends the update here. Going on with an empty root, as
        // load_config_json would supply, would overwrite the user's settings.
        MD_ASSIGN_OR_RETURN(auto root, read_config_json(path));
        if (!root.is_object()) {
            return std::unexpected(std::string(
                "Configuration root must be an object; existing file was not modified"));
        }
        // An error returned by `change` skips the write and leaves the lock usable; only an
        // exception marks it broken.
        if (auto changed = change(root); !changed) return changed;
        return write_config_json(path, root);
    } catch (const std::exception& e) {
        // The lock is declared outside the try block, so it is still held here. Nothing resets the
        // flag, so updates stay refused until the process ends.
        CONFIG_STORE_LOCK.poisoned = true;
        return std::unexpected(std::string("configuration update failed: ") + e.what());
    } catch (...) {
        CONFIG_STORE_LOCK.poisoned = true;
        return std::unexpected(std::string("configuration update failed"));
    }
}

}  // namespace

std::expected<fs::path, std::string> config_store_path() {
    const auto folders = platform::resolve_folders();
    // Without this check the join below would give a bare file name, relative to the working
    // directory.
    if (folders.config_dir.empty()) {
        return std::unexpected(
            std::string("failed to resolve app config dir: no configuration folder"));
    }
    return folders.config_dir / CONFIG_FILE_NAME;
}

std::expected<nlohmann::json, std::string> read_config_json(const fs::path& path) {
    int err = 0;
    auto text = read_all(path, err);
    if (!text) {
        // No file yet counts as an empty configuration, which lets the first update create it.
        // Other errors, such as denied access, must stay errors so that an existing file is not
        // replaced.
        if (err == ENOENT || err == ENOTDIR) return nlohmann::json::object();
        return std::unexpected("failed to read configuration: " + base::os_error_text(err));
    }
    if (!models::is_valid_utf8(*text)) {
        return std::unexpected(
            std::string("failed to read configuration: the file is not valid UTF-8 text"));
    }
    // Our own reader: it refuses a byte-order mark and names the line and column.
    auto parsed = models::parse_json_text(*text);
    if (!parsed) return std::unexpected("invalid configuration JSON: " + parsed.error().display());
    return nlohmann::json(*parsed);
}

// For readers that can live with defaults. The result does not show whether the file was missing
// or broken, so it must not be written back.
nlohmann::json load_config_json(const fs::path& path) {
    auto root = read_config_json(path);
    if (root) return std::move(*root);
    logging::error(LOG_TARGET, "Cannot load configuration '{}': {}; leaving the file untouched",
                   path.string(), root.error());
    return nlohmann::json::object();
}

// Stays in the target's folder, because rename cannot cross file systems. For config.json, process
// 1234 and n = 0 the name is config.json.1234.0.tmp.
fs::path staged_config_path(const fs::path& path, std::uint64_t n) {
    fs::path staged = path;
    staged.replace_extension(fmt::format("json.{}.{}.tmp", ::getpid(), n));
    return staged;
}

// The number the next write will take, provided no other write gets in between.
std::uint64_t peek_config_write_id() { return CONFIG_WRITE_ID.load(); }

std::expected<void, std::string> write_config_json(const fs::path& path,
                                                   const nlohmann::json& root) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return std::unexpected("failed to create config dir: " +
                                   base::os_error_text(ec.value()));
    }

    std::string text;
    try {
        // Strict mode throws on a string that is not valid UTF-8. Catching that here turns it into
        // an ordinary error, so it does not reach the update's handler and break the lock.
        text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("failed to serialize config store: ") +
                               without_exception_id(e.what()));
    }

    const std::uint64_t n = CONFIG_WRITE_ID.fetch_add(1);
    const fs::path staged = staged_config_path(path, n);

    // Owner-only: the file can hold proxy credentials.
    base::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // O_EXCL makes an already existing file of this name a failure instead of overwriting it.
    if (!fd.ok())
        return std::unexpected("failed to create staged config: " + base::os_error_text(errno));

    int err = 0;
    const auto written = base::write_all(fd.get(), text);
    bool ok = written.has_value();
    if (!ok) err = written.error();
    // Must come before the rename; otherwise a power cut could leave the new name pointing at
    // incomplete content.
    if (ok && ::fsync(fd.get()) != 0) {
        err = errno;
        ok = false;
    }
    // Close can still report a write error, so its result counts before the old file is given up.
    if (ok && fd.close() != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        fd.close();
        ::unlink(staged.c_str());
        return std::unexpected("failed to sync staged config: " + base::os_error_text(err));
    }

    // Replaces the old file in one step; on failure it remains as it was and only the staged copy
    // is removed.
    if (::rename(staged.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(staged.c_str());
        return std::unexpected("failed to replace config store: " + base::os_error_text(err));
    }
    // A bare file name has an empty parent path, which cannot be opened, so "." stands for the
    // current folder.
    sync_folder(folder.empty() ? fs::path(".") : folder);
    return {};
}

std::expected<void, std::string> set_config_value(const fs::path& path, std::string_view key,
                                                  nlohmann::json value) {
    return locked_read_change_write(path,
                                    [&](nlohmann::json& root) -> std::expected<void, std::string> {
                                        // Adds the key or replaces its whole value; nested objects
                                        // are not merged.
                                        root[std::string(key)] = std::move(value);
                                        return {};
                                    });
}

// `change` runs at most once, on the content just read, and its own error reaches the caller
// unchanged.
std::expected<void, std::string> update_config_json(const fs::path& path,
                                                    const ConfigChange& change) {
    return locked_read_change_write(path, [&](nlohmann::json& root) { return change(root); });
}

}  // namespace morrowdesk::settings_store
