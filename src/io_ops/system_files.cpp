/*
 * Hands the log file, web URLs and preview files to the default program, and reads the log as
 * text. The log functions ask the settings store for the path on every call. A preview goes
 * through the folder checks, the removal of older previews and the creation of a new file, and is
 * opened only once that file is written and closed.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "io_ops/io_ops.hpp"
#include "io_ops/read_file.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::io_ops {
namespace {

namespace fs = std::filesystem;

// Creates `folder` when missing and makes sure it is a folder of ours that nobody else can
// enter, so a name inside it cannot be planted or redirected by another user.
std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
    // Not looked at: if the parent is still missing, mkdir below fails and reports it.
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(base::os_error_text(errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name fails the S_ISDIR test even
    // when it points to a folder.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(base::os_error_text(EPERM));
    // Applies to a folder that existed with wider rights: 0755 & 077 is 055, so it is set to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(base::os_error_text(errno));
    return {};
}

// Earlier previews of one extension; a preview is looked at once, so only the newest stays.
void remove_previews(const fs::path& folder, std::string_view extension) {
    // Errors are ignored: a folder that cannot be opened gives an empty loop, and a file that
    // cannot be removed stays.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("morrowdesk-preview-") && entry.path().extension() == extension)
            fs::remove(entry.path(), ec);
    }
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string handed out by curl_url_get, which has to be released with curl_free; null is
// allowed there.
struct CurlText {
    char* p = nullptr;
    ~CurlText() { curl_free(p); }
};

}  // namespace

std::expected<std::string, std::string> get_log_path() {
    MD_ASSIGN_OR_RETURN(auto path, server_config_store::resolve_active_log_file_path());
    return path_text(path);
}

std::expected<std::string, std::string> read_log_content() {
    MD_ASSIGN_OR_RETURN(auto path, server_config_store::resolve_active_log_file_path());
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // A log that does not exist yet reads as empty, not as an error.
        if (bytes.error().code == ENOENT) return std::string();
        return std::unexpected("failed to read log file: " + bytes.error().text);
    }
    // Unlike the CSV picker, nothing is repaired: one invalid sequence fails the whole read.
    if (!base::is_valid_utf8(*bytes))
        return std::unexpected(
            std::string("failed to read log file: stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

std::expected<void, std::string> show_log_file() {
    MD_ASSIGN_OR_RETURN(auto path, server_config_store::resolve_active_log_file_path());
    if (auto opened = platform::open_with_default_program(path.string()); !opened)
        return std::unexpected("failed to open log file: " + opened.error());
    return {};
}

std::expected<void, std::string> open_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::unexpected(std::string("failed to open URL: out of memory"));
    // No default scheme: a bare host or path is not an absolute URL.
    if (CURLUcode rc =
            curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return std::unexpected("failed to open URL: " + std::string(curl_url_strerror(rc)));
    CurlText scheme;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p)
        return std::unexpected(std::string("failed to open URL: missing scheme"));
    const std::string s = scheme.p;  // curl answers the scheme in lower case
    if (s != "http" && s != "https")
        return std::unexpected("failed to open URL: unsupported URL scheme '" + s + "'");
    // The handler gets curl's normalised form: one checked absolute URL, never an option.
    CurlText normalised;
    if (curl_url_get(handle.get(), CURLUPART_URL, &normalised.p, 0) != CURLUE_OK || !normalised.p)
        return std::unexpected(std::string("failed to open URL: malformed URL"));
    if (auto opened = platform::open_with_default_program(normalised.p); !opened)
        return std::unexpected("failed to open URL: " + opened.error());
    return {};
}

std::expected<fs::path, std::string> preview_folder() {
    const auto folders = platform::resolve_folders();
    const fs::path app = platform::single_instance_folder(folders);
    // The outer folder comes first: the inner one is created inside it, and its own check means
    // little if others can change the parent.
    MD_TRY(ensure_private_folder(app));
    const fs::path folder = app / "previews";
    MD_TRY(ensure_private_folder(folder));
    return folder;
}

std::expected<void, std::string> open_body(const std::string& body, const std::string& mime_hint) {
    const std::string extension = mime_hint == "json" ? ".json" : ".html";
    auto folder = preview_folder();
    if (!folder) return std::unexpected("failed to write preview file: " + folder.error());
    // Has to run before the new file exists, which would match the same prefix and extension.
    remove_previews(*folder, extension);

    // mkstemps: a fresh name, created exclusively, owner-only (0600).
    std::string name = (*folder / ("morrowdesk-preview-XXXXXX" + extension)).string();
    // Overwrites the six X in place, so name is the real path from here on; the suffix length, 5
    // for both extensions, keeps the extension out of that.
    const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        return std::unexpected("failed to write preview file: " + base::os_error_text(errno));
    const auto write = base::write_all(fd, body);
    const bool written = write.has_value();
    const int code = written ? 0 : write.error();
    // close is the first operand so that it also runs after a failed write; its own failure counts
    // as a failed write, since it can report a delayed error.
    if (::close(fd) != 0 || !written) {
        ::unlink(name.c_str());
        return std::unexpected("failed to write preview file: " +
                               base::os_error_text(written ? errno : code));
    }
    logging::debug(TARGET, "open_body: preview written to '{}'", name);
    if (auto opened = platform::open_with_default_program(name); !opened)
        return std::unexpected("failed to open preview file: " + opened.error());
    return {};
}

}  // namespace morrowdesk::io_ops
