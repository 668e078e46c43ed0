// Unpacking the runtime's archives. libarchive reads them; the entries are written by our own
// code, so that nothing an archive names can land outside the target folder: absolute paths,
// ".." steps, NUL characters and links that leave the folder are refused with an error.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/base.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archive_text(struct archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown archive error";
}

using base::os_error_text;

// The relative path an archive names, or why it is refused. Empty: nothing to write.
std::expected<fs::path, std::string> confine(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("path holds a NUL character"));
    if (name.starts_with('/') || name.starts_with('\\'))
        return std::unexpected(std::string("absolute path"));
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::unexpected(std::string("path with a drive prefix"));
    fs::path out;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part == "..") return std::unexpected(std::string("path with a '..' step"));
        if (!part.empty() && part != ".") out /= std::string(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return out;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether `p`, with every existing link along it resolved, still lies inside `root`.
bool resolves_inside(const fs::path& p, const fs::path& root_canonical) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return !ec && is_inside(resolved, root_canonical);
}

// Modes on Linux: files are 0644 plus the archive's execute bits, read-only when the archive
// says so (tar); node and the browser would not run without the execute bits.
mode_t file_mode(mode_t perm, bool honour_read_only) {
    mode_t mode = 0644 | (perm & 0111);
    if (honour_read_only && (perm & 0200) == 0) mode &= ~mode_t{0222};
    return mode;
}

// Writes the entry's data into a new file at `dest`; a file or link already there is
// replaced, never followed.
std::expected<void, std::string> write_data(struct archive* a, const fs::path& dest, mode_t mode,
                                            std::string_view first_block = {}) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec)) ||
        fs::is_regular_file(fs::symlink_status(dest, ec)))
        fs::remove(dest, ec);
    const int fd =
        ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected("cannot create '" + dest.string() + "': " + os_error_text(errno));
    auto close_fd = std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    auto put = [&](const char* p, std::size_t n) -> std::expected<void, std::string> {
        if (auto w = base::write_all(fd, std::string_view(p, n)); !w)
            return std::unexpected(os_error_text(w.error()));
        return {};
    };
    if (auto ok = put(first_block.data(), first_block.size()); !ok) return ok;
    char buf[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) return std::unexpected(archive_text(a));
        if (auto ok = put(buf, static_cast<std::size_t>(n)); !ok) return ok;
    }
    if (::fchmod(fd, mode) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

void apply_mtime(const fs::path& p, struct archive_entry* e) {
    if (!archive_entry_mtime_is_set(e)) return;
    struct timespec times[2];
    times[0].tv_sec = archive_entry_mtime(e);
    times[0].tv_nsec = archive_entry_mtime_nsec(e);
    times[1] = times[0];
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// One tar entry under `root` at the relative path `rel`; the failure is the reason text.
// `parent_failed` receives the parent's path when creating it failed.
std::expected<void, std::string> write_tar_entry(struct archive* a, struct archive_entry* e,
                                                 const fs::path& root,
                                                 const fs::path& root_canonical,
                                                 const fs::path& rel,
                                                 std::optional<fs::path>& parent_failed) {
    const fs::path dest = root / rel;
    const fs::path parent = dest.parent_path();
    if (!resolves_inside(parent, root_canonical))
        return std::unexpected("'" + rel.string() + "' lies outside of destination");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        parent_failed = parent;
        return std::unexpected(os_error_text(ec));
    }
    if (!resolves_inside(parent, root_canonical))
        return std::unexpected("'" + rel.string() + "' lies outside of destination");

    const mode_t type = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e);
    if (type == AE_IFDIR) {
        if (fs::is_symlink(fs::symlink_status(dest, ec)))
            return std::unexpected("'" + rel.string() + "' lies outside of destination");
        fs::create_directories(dest, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        ::chmod(dest.c_str(), 0755);
        apply_mtime(dest, e);
        return {};
    }
    if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
        auto target_rel = confine(hard);
        if (!target_rel) return std::unexpected("hard link target refused: " + target_rel.error());
        const fs::path source = root / *target_rel;
        if (target_rel->empty() || !resolves_inside(source, root_canonical))
            return std::unexpected("hard link target lies outside of destination");
        fs::remove(dest, ec);
        fs::create_hard_link(source, dest, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    }
    if (type == AE_IFLNK) {
        const char* link = archive_entry_symlink(e);
        const std::string text = link != nullptr ? link : "";
        if (text.empty() || text.starts_with('/'))
            return std::unexpected("symbolic link '" + rel.string() + "' leaves the destination");
        // Resolved lexically from the link's folder, the target must stay inside the root.
        const fs::path resolved =
            (fs::path(root_canonical) / rel.parent_path() / text).lexically_normal();
        if (!is_inside(resolved, root_canonical))
            return std::unexpected("symbolic link '" + rel.string() + "' leaves the destination");
        if (fs::exists(fs::symlink_status(dest, ec)) &&
            !fs::is_directory(fs::symlink_status(dest, ec)))
            fs::remove(dest, ec);
        fs::create_symlink(text, dest, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return {};
    }
    if (fs::is_directory(fs::symlink_status(dest, ec)))
        return std::unexpected("'" + rel.string() + "' is a folder");
    if (auto ok = write_data(a, dest, file_mode(perm, true)); !ok) return ok;
    apply_mtime(dest, e);
    return {};
}

// A NUL inside a stored ZIP name would be cut off by the reader; look at the raw central
// directory first and refuse such an archive outright.
std::expected<void, std::string> refuse_zip_names_with_nul(const fs::path& archive) {
    std::ifstream in(archive, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const auto size = static_cast<std::uint64_t>(in.tellg());
    const std::uint64_t tail = std::min<std::uint64_t>(size, 65'557);
    std::string buf(tail, '\0');
    in.seekg(static_cast<std::streamoff>(size - tail));
    in.read(buf.data(), static_cast<std::streamsize>(tail));
    const auto eocd = buf.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos || eocd + 22 > buf.size()) return {};
    const auto u16 = [](const std::string& s, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
    };
    const auto u32 = [&](const std::string& s, std::size_t at) {
        return u16(s, at) | u16(s, at + 2) << 16;
    };
    const std::uint32_t cd_size = u32(buf, eocd + 12);
    const std::uint32_t cd_offset = u32(buf, eocd + 16);
    if (static_cast<std::uint64_t>(cd_offset) + cd_size > size || cd_size > (64u << 20)) return {};
    std::string cd(cd_size, '\0');
    in.seekg(cd_offset);
    in.read(cd.data(), cd_size);
    std::size_t at = 0;
    for (std::size_t i = 0; at + 46 <= cd.size() && cd.compare(at, 4, "PK\x01\x02", 4) == 0; ++i) {
        const std::uint32_t n = u16(cd, at + 28), m = u16(cd, at + 30), k = u16(cd, at + 32);
        if (at + 46 + n > cd.size()) break;
        if (cd.find('\0', at + 46) < at + 46 + n)
            return std::unexpected("failed to read zip entry #" + std::to_string(i) +
                                   ": refusing a name that holds a NUL character");
        at += 46 + n + m + k;
    }
    return {};
}

struct TarTexts {
    std::string open_failed;   // + reader text
    std::string entry_failed;  // + reader text
};

}  // namespace

std::expected<void, std::string> extract_zip_bytes(const fs::path& archive,
                                                   const fs::path& target) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected("failed to open runtime archive as zip: " + archive_text(a.get()));
    if (auto ok = refuse_zip_names_with_nul(archive); !ok) return ok;
    std::error_code ec;
    fs::create_directories(target, ec);
    const fs::path root_canonical = fs::weakly_canonical(target, ec);
    for (std::size_t i = 0;; ++i) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        const std::string index = std::to_string(i);
        if (r < ARCHIVE_WARN)
            return std::unexpected("failed to read zip entry #" + index + ": " +
                                   archive_text(a.get()));
        if (archive_entry_is_encrypted(e))
            return std::unexpected("failed to read zip entry #" + index +
                                   ": encrypted entries are not supported");
        const char* raw = archive_entry_pathname(e);
        const std::string name = raw != nullptr ? raw : "";
        // A name with NUL in it reaches us cut short; the stored size tells.
        auto rel = confine(name);
        if (!rel)
            return std::unexpected("failed to read zip entry #" + index + ": refusing '" + name +
                                   "': " + rel.error());
        if (rel->empty()) continue;
        const fs::path dest = target / *rel;
        if (name.ends_with('/') || archive_entry_filetype(e) == AE_IFDIR) {
            if (!resolves_inside(dest, root_canonical))
                return std::unexpected("failed to create directory from zip '" + dest.string() +
                                       "': outside of destination");
            fs::create_directories(dest, ec);
            if (ec)
                return std::unexpected("failed to create directory from zip '" + dest.string() +
                                       "': " + os_error_text(ec));
            continue;
        }
        // Read before creating anything, so an entry the reader cannot decode (unsupported
        // method, damaged header) fails as the entry, not as a half-written file.
        char first[64 * 1024];
        std::string_view first_block;
        std::string link_text;
        if (archive_entry_filetype(e) == AE_IFLNK) {
            const char* link = archive_entry_symlink(e);
            link_text = link != nullptr ? link : "";
            first_block = link_text;
        } else {
            const la_ssize_t n = archive_read_data(a.get(), first, sizeof first);
            if (n < 0)
                return std::unexpected("failed to read zip entry #" + index + ": " +
                                       archive_text(a.get()));
            first_block = std::string_view(first, static_cast<std::size_t>(n));
        }
        const fs::path parent = dest.parent_path();
        if (!resolves_inside(parent, root_canonical))
            return std::unexpected("failed to create parent dir '" + parent.string() +
                                   "': outside of destination");
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected("failed to create parent dir '" + parent.string() +
                                   "': " + os_error_text(ec));
        if (fs::is_directory(fs::symlink_status(dest, ec)))
            return std::unexpected("failed to create extracted file '" + dest.string() +
                                   "': it is a folder");
        const mode_t mode = file_mode(archive_entry_perm(e), false);
        if (auto ok = write_data(a.get(), dest, mode, first_block); !ok) {
            if (ok.error().starts_with("cannot create "))
                return std::unexpected("failed to create extracted file '" + dest.string() +
                                       "': " + ok.error().substr(ok.error().find("': ") + 3));
            return std::unexpected("failed to extract file '" + dest.string() + "': " + ok.error());
        }
    }
    return {};
}

namespace {

std::expected<void, std::string> extract_tar(
    const fs::path& archive, bool gzip, const fs::path& target,
    const std::function<std::expected<void, std::string>(struct archive*, struct archive_entry*,
                                                         const fs::path&)>& each,
    const TarTexts& texts) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (gzip)
        archive_read_support_filter_gzip(a.get());
    else
        archive_read_support_filter_xz(a.get());
    if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(texts.open_failed + archive_text(a.get()));
    std::error_code ec;
    const fs::path root_canonical = fs::weakly_canonical(target, ec);
    for (;;) {
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(texts.entry_failed + archive_text(a.get()));
        if (auto ok = each(a.get(), e, root_canonical); !ok) return ok;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> extract_archive_bytes(const fs::path& archive,
                                                       std::string_view url,
                                                       const fs::path& target) {
    if (url.size() >= 4 && url.ends_with(".zip")) return extract_zip_bytes(archive, target);
    if (!(url.size() >= 7 && url.ends_with(".tar.xz")))
        return std::unexpected("unsupported archive format for URL: " + std::string(url));
    const std::string failed = "failed to extract tar.xz entry into '" + target.string() + "': ";
    return extract_tar(
        archive, false, target,
        [&](struct archive* a, struct archive_entry* e,
            const fs::path& root_canonical) -> std::expected<void, std::string> {
            const char* raw = archive_entry_pathname(e);
            if (raw == nullptr) return std::unexpected(failed + "entry path is not valid text");
            auto rel = confine(raw);
            if (!rel) return std::unexpected(failed + "refusing '" + raw + "': " + rel.error());
            if (rel->empty()) return {};
            std::optional<fs::path> parent_failed;
            if (auto ok = write_tar_entry(a, e, target, root_canonical, *rel, parent_failed); !ok)
                return std::unexpected(failed + ok.error());
            return {};
        },
        {"failed to read tar.xz archive entries: ", "failed to read tar.xz entry: "});
}

std::expected<void, std::string> extract_npm_tarball_bytes(const fs::path& archive,
                                                           std::string_view package_name,
                                                           const fs::path& node_modules) {
    const std::string name(package_name);
    auto package_rel = confine(name);
    if (!package_rel || package_rel->empty())
        return std::unexpected("failed to create npm package dir '" +
                               (node_modules / name).string() + "': refusing package name: " +
                               (package_rel ? std::string("empty name") : package_rel.error()));
    const fs::path package_dir = node_modules / *package_rel;
    std::error_code ec;
    fs::create_directories(package_dir, ec);
    if (ec)
        return std::unexpected("failed to create npm package dir '" + package_dir.string() +
                               "': " + os_error_text(ec));
    return extract_tar(
        archive, true, package_dir,
        [&](struct archive* a, struct archive_entry* e,
            const fs::path& root_canonical) -> std::expected<void, std::string> {
            const char* raw = archive_entry_pathname(e);
            if (raw == nullptr)
                return std::unexpected("invalid path in npm tarball for '" + name +
                                       "': entry path is not valid text");
            std::string_view path = raw;
            if (path == "package") return {};
            if (path.starts_with("package/")) path.remove_prefix(8);
            if (path.empty()) return {};
            const std::string rel_text(path);
            auto rel = confine(rel_text);
            if (!rel)
                return std::unexpected("failed to extract npm entry '" + rel_text + "' for '" +
                                       name + "': refusing path: " + rel.error());
            if (rel->empty()) return {};
            std::optional<fs::path> parent_failed;
            if (auto ok = write_tar_entry(a, e, package_dir, root_canonical, *rel, parent_failed);
                !ok) {
                if (parent_failed)
                    return std::unexpected("failed to create dir '" + parent_failed->string() +
                                           "': " + ok.error());
                return std::unexpected("failed to extract npm entry '" + rel_text + "' for '" +
                                       name + "': " + ok.error());
            }
            return {};
        },
        {"failed to read npm tarball for '" + name + "': ",
         "failed to read npm tarball entry for '" + name + "': "});
}

std::expected<void, std::string> copy_file_with_parents(const fs::path& source,
                                                        const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return std::unexpected("failed to create parent dir '" + target.parent_path().string() +
                                   "': " + os_error_text(ec));
    }
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return std::unexpected("failed to copy '" + source.string() + "' to '" + target.string() +
                               "': " + os_error_text(ec));
    return {};
}

}  // namespace morrowdesk::sidecar_runtime
