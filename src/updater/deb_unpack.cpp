// Reads a Debian package (an ar archive holding data.tar.*) with libarchive and writes the
// files under its `usr/` folder into a target folder, confined to it.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/base.hpp"
#include "updater/internal.hpp"

namespace morrowdesk::updater {
namespace {

namespace fs = std::filesystem;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// The path relative to the target, or nullopt when it would leave the target.
std::optional<fs::path> confined(const fs::path& rel) {
    if (rel.is_absolute()) return std::nullopt;
    auto normal = rel.lexically_normal();
    if (normal.empty() || *normal.begin() == "..") return std::nullopt;
    return normal;
}

std::expected<void, std::string> write_entry_file(archive* a, const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          (mode & 0755) | 0600);
    if (fd < 0)
        return std::unexpected("cannot create '" + path.string() +
                               "': " + base::os_error_text(errno));
    char buffer[64 * 1024];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
        if (auto written =
                base::write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
            !written) {
            ::close(fd);
            return std::unexpected("cannot write '" + path.string() +
                                   "': " + base::os_error_text(written.error()));
        }
    }
    if (n < 0) {
        ::close(fd);
        return std::unexpected("cannot read '" + path.string() +
                               "' from the package: " + archive_error(a));
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        return std::unexpected("cannot write '" + path.string() +
                               "': " + base::os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> unpack_data_tar(const std::string& data, const fs::path& target) {
    Archive tar(archive_read_new());
    archive_read_support_filter_all(tar.get());
    archive_read_support_format_tar(tar.get());
    if (archive_read_open_memory(tar.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return std::unexpected("cannot read the package's files: " + archive_error(tar.get()));
    }
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(tar.get(), &entry)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.starts_with("./")) name.erase(0, 2);
        if (name != "usr" && name != "usr/" && !name.starts_with("usr/")) continue;
        const std::string inner = name.size() > 4 ? name.substr(4) : std::string();
        if (inner.empty() || inner == "/") continue;
        auto rel = confined(inner);
        if (!rel)
            return std::unexpected("the package holds a path outside its folder: '" + name + "'");
        const fs::path out = target / *rel;
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        if (ec)
            return std::unexpected("cannot create '" + out.parent_path().string() +
                                   "': " + ec.message());
        if (archive_entry_hardlink(entry) != nullptr) {
            return std::unexpected(
                "the package holds a hard link, which updates do not install: '" + name + "'");
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                fs::create_directories(out, ec);
                if (ec)
                    return std::unexpected("cannot create '" + out.string() + "': " + ec.message());
                break;
            case AE_IFREG:
                if (auto w = write_entry_file(tar.get(), out, archive_entry_perm(entry)); !w)
                    return w;
                break;
            case AE_IFLNK: {
                const fs::path link =
                    archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
                if (link.empty() || link.is_absolute() || !confined(rel->parent_path() / link)) {
                    return std::unexpected("the package holds a link that leaves its folder: '" +
                                           name + "'");
                }
                fs::create_symlink(link, out, ec);
                if (ec)
                    return std::unexpected("cannot create '" + out.string() + "': " + ec.message());
                break;
            }
            default:
                return std::unexpected("the package holds a special file: '" + name + "'");
        }
    }
    if (r != ARCHIVE_EOF)
        return std::unexpected("cannot read the package's files: " + archive_error(tar.get()));
    return {};
}

}  // namespace

std::expected<void, std::string> unpack_deb_usr_tree(const fs::path& package,
                                                     const fs::path& target) {
    Archive ar(archive_read_new());
    archive_read_support_format_ar(ar.get());
    if (archive_read_open_filename(ar.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected("cannot read the package '" + package.string() +
                               "': " + archive_error(ar.get()));
    }
    archive_entry* entry = nullptr;
    while (archive_read_next_header(ar.get(), &entry) == ARCHIVE_OK) {
        const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (!name.starts_with("data.tar")) continue;
        std::string data;
        char buffer[64 * 1024];
        la_ssize_t n = 0;
        while ((n = archive_read_data(ar.get(), buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<std::size_t>(n));
        if (n < 0)
            return std::unexpected("cannot read the package's " + name + ": " +
                                   archive_error(ar.get()));
        return unpack_data_tar(data, target);
    }
    return std::unexpected("'" + package.string() +
                           "' is not a Debian package: it holds no data.tar");
}

}  // namespace morrowdesk::updater
