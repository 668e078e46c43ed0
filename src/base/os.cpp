// Operating-system error texts, file descriptors and SQLite side files.

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/base.hpp"

namespace morrowdesk::base {

// For code 9 the result on Linux is "Bad file descriptor (os error 9)".
std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r answers the message, which may or may not live in buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// The message comes from the code's own category, so no errno lookup is needed.
std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::optional<std::string> path_too_long(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // PATH_MAX counts the terminating null byte, hence `>=` here and the minus one in the text.
    // NAME_MAX does not count it, hence the plain `>` below.
    if (text.size() >= PATH_MAX) {
        return "the path is too long for this system (" + std::to_string(text.size()) +
               " bytes; at most " + std::to_string(PATH_MAX - 1) + " are allowed)";
    }
    std::size_t start = 0;
    // Each round measures one name between slashes. "/a/bc" gives lengths 0, 1 and 2, after which
    // start is 6, past the size of 5, and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > NAME_MAX) {
            return "the path is too long for this system (a name of " +
                   std::to_string(end - start) + " bytes; at most " + std::to_string(NAME_MAX) +
                   " are allowed)";
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // The interrupted call wrote nothing, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // If 4 of 10 bytes were accepted, the next round offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when ::close fails: the number may already belong to another file, and the
    // destructor must not close it a second time.
    fd_ = -1;
    return rc;
}

std::expected<void, SideFileFailure> remove_sqlite_side_files(const std::filesystem::path& database,
                                                              int attempts, int pause_ms) {
    for (std::string_view suffix : SQLITE_SIDE_SUFFIXES) {
        std::filesystem::path side = database;
        // `+=` extends the file name itself, "a.db" becoming "a.db-wal"; `/=` would add a path
        // component.
        side += suffix;
        for (int attempt = 1;; ++attempt) {
            std::error_code ec;
            std::filesystem::remove(side, ec);
            // A name too long for the suffix: no such side file can exist.
            if (!ec || ec == std::errc::no_such_file_or_directory ||
                ec == std::errc::not_a_directory || ec == std::errc::filename_too_long) {
                break;
            }
            // The limit holds per file: with the defaults, six tries and five pauses, about half a
            // second. Giving up skips the remaining suffixes, while files already removed stay
            // removed.
            if (attempt >= attempts) return std::unexpected(SideFileFailure{side, ec});
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
    }
    return {};
}

}  // namespace morrowdesk::base
