/*
 * Reads a file from start to end into a string through plain POSIX calls, reporting a failure as
 * its errno with the matching text.
 */
#include "io_ops/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "db_store/db_store.hpp"

namespace morrowdesk::io_ops {

std::expected<std::string, ReadError> read_whole_file(const std::filesystem::path& path) {
    const auto fail = [](int code) {
        return std::unexpected(ReadError{code, db_store::OsError{code}.text()});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte came; try again.
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            const int code = errno;
            ::close(fd);
            return fail(code);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace morrowdesk::io_ops
