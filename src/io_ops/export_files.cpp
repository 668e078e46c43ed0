/*
 * Writes exports so that the target holds either its old content or the complete new one.
 * create_sibling opens a fresh file in the target's folder, the caller's bytes or callback fill
 * it, and commit_sibling syncs it and renames it over the target. replace_file_contents and
 * replace_file_with differ only in who does the filling. The CSV export uses the former, and a
 * failure before the rename removes the temporary file.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "io_ops/io_ops.hpp"
#include "models/payloads.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::io_ops {

namespace fs = std::filesystem;

namespace {

// A name no other writer picks: exports may run side by side on the same folder.
std::string temporary_name(const fs::path& target) {
    // The counter tells calls within this process apart, while the seed and the process id tell
    // processes apart. The first name for report.csv has the form ".report.csv.SEED-PID-0.tmp",
    // the next one ends in "-1.tmp".
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return fmt::format(".{}.{:x}-{:x}-{}.tmp", target.filename().string(), seed,
                       static_cast<unsigned>(::getpid()), counter.fetch_add(1));
}

// Creates a new, uniquely named sibling of `path` for writing (0666 so the umask decides the
// permissions, as for any newly created file).
std::expected<std::pair<fs::path, int>, std::string> create_sibling(const fs::path& path) {
    if (path.filename().empty()) return std::unexpected(base::os_error_text(EISDIR));
    // The sibling must share the target's folder because rename cannot cross file systems. A bare
    // "report.csv" has an empty parent and means the current folder.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // O_EXCL refuses a name that already exists, and only that case is worth another try, as the
    // counter then yields a new name. Any other error would recur and ends the loop.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp = folder / temporary_name(path);
        const int fd =
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return std::pair{std::move(tmp), fd};
        if (errno != EEXIST) break;
    }
    return std::unexpected(base::os_error_text(errno));
}

// Syncs and closes `fd`, renames `tmp` over `path` and syncs the folder. Removes `tmp` on
// failure.
std::expected<void, std::string> commit_sibling(const fs::path& tmp, int fd, const fs::path& path) {
    // Sees `fd` by reference: once it is set to -1 after the close, a later failure does not close
    // the same number again, which another thread may have been given by then.
    auto fail = [&](int code) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(base::os_error_text(code));
    };
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);

    // The rename is durable once the folder is; a failure here loses nothing already written.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const fs::path& path,
                                                       std::string_view bytes) {
    MD_ASSIGN_OR_RETURN(auto created, create_sibling(path));
    auto [tmp, fd] = std::move(created);
    if (auto written = base::write_all(fd, bytes); !written) {
        const int code = written.error();
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(base::os_error_text(code));
    }
    return commit_sibling(tmp, fd, path);
}

std::expected<void, std::string> replace_file_with(const fs::path& path,
                                                   const SiblingWriter& fill) {
    MD_ASSIGN_OR_RETURN(auto created, create_sibling(path));
    auto [tmp, fd] = std::move(created);
    // `fill` gets the name and opens the file itself. It must write into that file and not put
    // another in its place, because the descriptor kept here is the one commit_sibling syncs.
    if (auto filled = fill(tmp); !filled) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(filled.error());
    }
    return commit_sibling(tmp, fd, path);
}

std::expected<void, std::string> write_csv_to_path(const models::ExportPayload& payload,
                                                   const std::string& path) {
    const fs::path target(path);
    // Missing parent folders are created, and existing ones are no error. A bare file name has no
    // parent and skips the step.
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected("failed to create export directory: " +
                                   base::os_error_text(ec.value()));
    }
    const std::string content = native_utils::build_csv_content(payload);
    if (auto written = replace_file_contents(target, content); !written) {
        return std::unexpected("failed to write CSV export: " + written.error());
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> export_csv(
    const models::ExportPayload& payload, const std::string& suggested_name) {
    const auto path = native_utils::select_save_path("Export CSV", suggested_name, "csv");
    // No path chosen ends the export without writing, as a success that holds no path.
    if (!path) return std::nullopt;
    const std::string text = path_text(*path);
    MD_TRY(write_csv_to_path(payload, path->string()));
    return text;
}

}  // namespace morrowdesk::io_ops
