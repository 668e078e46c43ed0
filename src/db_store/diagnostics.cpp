/*
 * Logs what can be observed about a database file after an access to it failed: where it is
 * stored, the metadata of the file and its three side files, and whether the main file can be read
 * at this moment. The steps run in that order and have little in common but the path. Findings go
 * to the log and are not returned, so the caller's own error stays the one that counts.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "storage_location/storage_location.hpp"

namespace morrowdesk::db_store {

namespace {

constexpr std::string_view DIAGNOSTICS_TARGET = "app_lib::db_store";

}  // namespace

void log_file_access_diagnostics(std::string_view op, const fs::path& path) {
    const std::string shown = path.string();
    // A synced or network folder explains many failed accesses; plain local storage says nothing.
    if (const auto kind = storage_location::LocationContext::from_environment().classify(path);
        !kind.is_local()) {
        logging::warn(DIAGNOSTICS_TARGET, "{}: file_diag '{}' is inside {}", op, shown,
                      kind.describe());
    }

    struct Target {
        std::string_view label;
        std::string_view suffix;
    };
    constexpr Target targets[] = {
        {"main", ""}, {"-wal", "-wal"}, {"-shm", "-shm"}, {"-journal", "-journal"}};
    const auto now = std::chrono::system_clock::now();
    for (const auto& t : targets) {
        // The suffix goes after the whole file name: for "a.db" the loop looks at "a.db",
        // "a.db-wal", "a.db-shm" and "a.db-journal".
        const std::string file = shown + std::string(t.suffix);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            const OsError e{errno};
            // Side files may be absent in normal use, so a missing one is passed over and just a
            // missing main file is logged. Other errors are logged for whichever of the four files
            // they hit.
            if (e.code == ENOENT) {
                if (t.label == "main") {
                    logging::warn(DIAGNOSTICS_TARGET, "{}: file_diag main file not found at '{}'",
                                  op, file);
                }
            } else {
                logging::warn(DIAGNOSTICS_TARGET, "{}: file_diag {} metadata failed: {}", op,
                              t.label, e.text());
            }
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A modification time ahead of the clock would give a negative age, so it is shown as
        // "unknown"; a file changed 2.5 seconds ago gives "2500".
        const std::string age =
            modified > now ? std::string("unknown")
                           : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                now - modified)
                                                .count());
        // The readonly flag means that no write bit is set for owner, group or others: mode 0444
        // gives true, 0644 gives false.
        logging::warn(DIAGNOSTICS_TARGET, "{}: file_diag {} size={} modified_ms_ago={} readonly={}",
                      op, t.label, st.st_size, age, (st.st_mode & 0222) == 0);
    }

    // The read test opens a descriptor of its own, which is only harmless while no other
    // connection of this process has the file open (the caller's claim holds none).
    std::optional<OsError> failure;
    const bool ran = run_while_file_unshared(path, 1, [&] {
        const int fd = ::open(shown.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            failure = OsError{errno};
            return;
        }
        ::close(fd);
        // Opening can succeed while another process holds a lock, so the lock is probed as well
        // and its error lands in the same variable.
        if (auto held = probe_foreign_lock(path, LockProbe::Read); !held) failure = held.error();
    });
    // This case has to be tested first: when the check did not run, failure is empty too and would
    // read as success.
    if (!ran) {
        logging::warn(DIAGNOSTICS_TARGET,
                      "{}: file_diag main file open check skipped while other connections are open",
                      op);
    } else if (!failure) {
        logging::warn(DIAGNOSTICS_TARGET, "{}: file_diag main file can be opened for reading", op);
    } else {
        logging::warn(DIAGNOSTICS_TARGET,
                      "{}: file_diag main file cannot be opened for reading (os_error=Some({}), "
                      "sharing_violation={}): {}",
                      op, failure->code, io_error_is_transient_file_lock(*failure),
                      failure->text());
    }
}

}  // namespace morrowdesk::db_store
