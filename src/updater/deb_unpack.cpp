// Reads a Debian package (an ar archive holding data.tar.*) with libarchive and writes the
// files under its `usr/` folder into a target folder, confined to it.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/base.hpp"
#include "updater/internal.hpp"

namespace morrowdesk::updater {
namespace {

namespace fs = std::filesystem;

// Unpacks in two stages: unpack_deb_usr_tree finds data.tar in the outer archive and loads it
// whole into memory, then unpack_data_tar walks its entries and writes them out. Entries are
// created relative to a folder descriptor from open_folder_beneath, which refuses links on the
// way, so a link made by an earlier entry cannot redirect a later one. Links are judged twice, by
// their text when created and by the kernel once the tree is complete, since a link may be stored
// before its destination. A failure leaves what was already written in the target, and clearing
// that up falls to the caller.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_error(archive* a) {
    // libarchive returns null when it has no text for the error, and a std::string must not be
    // built from null.
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// The path relative to the target, or nullopt when it would leave the target.
std::optional<fs::path> confined(const fs::path& rel) {
    if (rel.is_absolute()) return std::nullopt;
    // Works on the text alone, without touching the disk: "a/../b" becomes "b" and passes, while
    // "a/../../b" becomes "../b" and is refused. Looking at the first part is enough, because a
    // normalised relative path keeps ".." only at its front.
    auto normal = rel.lexically_normal();
    if (normal.empty() || *normal.begin() == "..") return std::nullopt;
    return normal;
}

std::expected<void, std::string> write_entry_file(archive* a, int folder, const fs::path& leaf,
                                                  const std::string& name, mode_t mode) {
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first or
    // writing through a link. The mode loses the set-id bits and write access for group and
    // others, and the owner can always read and write: before the umask, 04777 becomes 0755 and
    // 0444 becomes 0644.
    base::UniqueFd fd(::openat(folder, leaf.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               (mode & 0755) | 0600));
    if (!fd.ok())
        return std::unexpected("cannot create '" + name + "': " + base::os_error_text(errno));
    char buffer[64 * 1024];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) {
        if (auto written =
                base::write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
            !written) {
            return std::unexpected("cannot write '" + name +
                                   "': " + base::os_error_text(written.error()));
        }
    }
    if (n < 0)
        return std::unexpected("cannot read '" + name + "' from the package: " + archive_error(a));
    // Flushed and closed with both results checked, so that a late write error fails the unpacking
    // before the file is moved into place.
    if (::fsync(fd.get()) != 0 || fd.close() != 0)
        return std::unexpected("cannot write '" + name + "': " + base::os_error_text(errno));
    return {};
}

// Every link of the unpacked tree must lead to something the tree holds, resolved the way the
// kernel will resolve it after the install (links through links included), never above it.
std::expected<void, std::string> check_links(const fs::path& target) {
    base::UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok())
        return std::unexpected("cannot open '" + target.string() +
                               "': " + base::os_error_text(errno));
    std::error_code ec;
    // The iterator does not descend into links to folders by default, so links that form a circle
    // cannot make the walk endless.
    for (auto it = fs::recursive_directory_iterator(target, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const std::string rel = it->path().lexically_relative(target).string();
        open_how how{};
        // O_PATH resolves the name without opening the file for reading, so its permissions do not
        // matter here.
        how.flags = O_PATH | O_CLOEXEC;
        // With RESOLVE_BENEATH the kernel fails with EXDEV when any step of the resolution would
        // climb above root, be it through ".." or an absolute link.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, root.get(), rel.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            continue;
        }
        // Saved at once, because building the messages below may change errno.
        const int err = errno;
        if (err == ELOOP)
            return std::unexpected("the package holds a link that leads in a circle: 'usr/" + rel +
                                   "'");
        if (err == EXDEV)
            return std::unexpected("the package holds a link that leaves its folder: 'usr/" + rel +
                                   "'");
        if (err == ENOENT || err == ENOTDIR)
            return std::unexpected("the package holds a link to nothing it holds: 'usr/" + rel +
                                   "'");
        return std::unexpected("cannot check the link 'usr/" + rel +
                               "': " + base::os_error_text(err));
    }
    if (ec) return std::unexpected("cannot read the unpacked package: " + ec.message());
    return {};
}

std::expected<void, std::string> unpack_data_tar(const std::string& data, const fs::path& target) {
    Archive tar(archive_read_new());
    // The compression is recognised from the bytes, so the suffix after data.tar plays no part.
    archive_read_support_filter_all(tar.get());
    archive_read_support_format_tar(tar.get());
    // libarchive reads from data in place and makes no copy, so data must stay alive and unchanged
    // as long as tar is in use.
    if (archive_read_open_memory(tar.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return std::unexpected("cannot read the package's files: " + archive_error(tar.get()));
    }
    base::UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok())
        return std::unexpected("cannot open '" + target.string() +
                               "': " + base::os_error_text(errno));
    archive_entry* entry = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(tar.get(), &entry)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.starts_with("./")) name.erase(0, 2);
        // Entries outside usr/, such as those under etc/, are passed over without an error. The
        // slash in the last test keeps a name like "usrlocal" from matching.
        if (name != "usr" && name != "usr/" && !name.starts_with("usr/")) continue;
        // Cuts off the 4 characters of "usr/": "usr/bin/x" gives "bin/x", while "usr" and "usr/"
        // give nothing, as they stand for the target itself.
        const std::string inner = name.size() > 4 ? name.substr(4) : std::string();
        if (inner.empty() || inner == "/") continue;
        // A doubled slash leaves an absolute path here, "usr//etc/x" giving "/etc/x", and confined
        // refuses that too.
        auto rel = confined(inner);
        if (!rel)
            return std::unexpected("the package holds a path outside its folder: '" + name + "'");
        if (archive_entry_hardlink(entry) != nullptr) {
            return std::unexpected(
                "the package holds a hard link, which updates do not install: '" + name + "'");
        }
        const auto type = archive_entry_filetype(entry);
        // A folder entry opens (and so creates) itself; any other entry its parent.
        MD_ASSIGN_OR_RETURN(
            auto folder,
            open_folder_beneath(root.get(), type == AE_IFDIR ? *rel : rel->parent_path(), name));
        const fs::path leaf = rel->filename();
        switch (type) {
            case AE_IFDIR:
                break;
            case AE_IFREG:
                // The data comes from the same reader as the header, so it has to be read before
                // the next header is asked for.
                if (auto w = write_entry_file(tar.get(), folder.get(), leaf, name,
                                              archive_entry_perm(entry));
                    !w)
                    return w;
                break;
            case AE_IFLNK: {
                const fs::path link =
                    archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
                // The link is judged from the folder it sits in: within "bin", "../lib/x" comes to
                // "lib/x" and passes, while "../../x" comes to "../x" and is refused. Other links
                // on the way are not considered until check_links.
                if (link.empty() || link.is_absolute() || !confined(rel->parent_path() / link)) {
                    return std::unexpected("the package holds a link that leaves its folder: '" +
                                           name + "'");
                }
                // Fails when the name is already taken, so a repeated entry is an error for links
                // as it is for files.
                if (::symlinkat(link.c_str(), folder.get(), leaf.c_str()) != 0)
                    return std::unexpected("cannot create '" + name +
                                           "': " + base::os_error_text(errno));
                break;
            }
            // Devices, FIFOs and sockets end the whole unpacking instead of being skipped.
            default:
                return std::unexpected("the package holds a special file: '" + name + "'");
        }
    }
    // The loop stops at anything but ARCHIVE_OK, warnings included. Only the end of the archive
    // counts as success, so a tar that breaks off is refused.
    if (r != ARCHIVE_EOF)
        return std::unexpected("cannot read the package's files: " + archive_error(tar.get()));
    return check_links(target);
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
        // Matches data.tar with any compression suffix. The control archive is passed over, so the
        // package's own install scripts do not run on this route.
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

// Creates and opens rel one part at a time below root and returns a descriptor of the last folder,
// owned by the caller. Folders that exist are accepted, and an empty rel gives root itself. rel
// must not contain "..", which the walk would follow upwards; name serves only the error messages.
std::expected<base::UniqueFd, std::string> open_folder_beneath(int root, const fs::path& rel,
                                                               const std::string& name) {
    // A descriptor of its own for root, so that replacing dir during the walk does not close the
    // caller's.
    base::UniqueFd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::unexpected("cannot open the target: " + base::os_error_text(errno));
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        // EEXIST is also reported when the name belongs to a file or a link; the openat that
        // follows tells these from a folder.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected("cannot create the folder of '" + name +
                                   "': " + base::os_error_text(errno));
        // O_NOFOLLOW guards only the last part of a path, which is why each part is opened alone,
        // from its parent's descriptor.
        base::UniqueFd next(
            ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.ok()) {
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected("the path of '" + name +
                                       "' passes through a link or a file");
            return std::unexpected("cannot open the folder of '" + name +
                                   "': " + base::os_error_text(errno));
        }
        dir = std::move(next);
    }
    return dir;
}

}  // namespace morrowdesk::updater
