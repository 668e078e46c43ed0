// Whole-file replacement of the Drive metadata files (link store, journals, staged manifests,
// device id): a reader sees the old file or the complete new one, and a crash leaves the old.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::drive_sync::link_store {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> DRIVE_LINK_STORE_WRITE_ID{0};

namespace {

// The rename is only durable once the folder's entry is on disk too.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        logging::warn(LOG_TARGET, "failed to sync Drive metadata directory '{}': {}",
                      folder.string(), os_error_text(errno));
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

fs::path staged_metadata_path(const fs::path& target, std::uint64_t n) {
    std::string name = target.filename().string();
    const std::string ext = target.extension().string();  // ".json"
    if (ext == ".json")
        name.resize(name.size() - 4);  // keep the dot, "json." follows
    else
        name += ".";
    name += "json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    return target.parent_path() / name;
}

std::expected<void, std::string> write_drive_metadata_text(const fs::path& target,
                                                           std::string_view content) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected("failed to create Drive metadata directory: " + ec.message());
    }
    const fs::path staged = staged_metadata_path(target, DRIVE_LINK_STORE_WRITE_ID.fetch_add(1));
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("failed to create staged Drive metadata: " + os_error_text(errno));
    if (const auto written = base::write_all(fd, content); !written || ::fsync(fd) != 0) {
        const int err = written ? errno : written.error();
        ::close(fd);
        std::error_code ignored;
        fs::remove(staged, ignored);
        return std::unexpected("failed to sync staged Drive metadata: " + os_error_text(err));
    }
    ::close(fd);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const int err = errno;
        std::error_code ignored;
        fs::remove(staged, ignored);
        return std::unexpected("failed to replace Drive link metadata: " + os_error_text(err));
    }
    sync_folder(parent);
    return {};
}

}  // namespace morrowdesk::drive_sync::link_store
