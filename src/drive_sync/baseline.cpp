// The baseline test: is a file still byte for byte what a recorded size and SHA-256 describe?
// Busy or locked counts as changed (the caller then uploads instead of skipping); only a file
// that cannot be inspected or read is an error.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::drive_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::array<int, 5> LOCKED_RETRY_DELAYS_MS = {200, 400, 800, 1600, 3000};
constexpr std::size_t HASH_BUFFER_BYTES = 65'536;

// "Held by another program" on Linux: a conflicting lock of another process, or the kernel's
// busy answers.
bool is_lock_error(int error) { return error == EAGAIN || error == EBUSY || error == ETXTBSY; }

struct HashFailure {
    int error = 0;
};

std::expected<std::string, HashFailure> hash_unless_locked(const fs::path& path) {
    if (auto probe = db_store::probe_foreign_lock(path, db_store::LockProbe::Read); !probe)
        return std::unexpected(HashFailure{probe.error().code});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(HashFailure{errno});
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(HASH_BUFFER_BYTES);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(HashFailure{err});
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return encode_hex(std::span<const unsigned char>(digest, len));
}

}  // namespace

std::expected<bool, std::string> local_portfolio_matches_baseline(
    const fs::path& path, std::uint64_t baseline_size, std::string_view baseline_sha256) {
    // No connection of ours may write the file while it is hashed.
    auto access = db_store::PortfolioAccess::acquire(path, true);
    if (!access) {
        logging::info(LOG_TARGET,
                      "drive_sync: baseline check skipped for '{}' because the portfolio is in "
                      "use; treating it as changed",
                      path.string());
        return false;
    }
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("failed to inspect linked local portfolio: " + ec.message());
    if (size != baseline_size || size > DRIVE_TRANSFER_LIMIT_BYTES) {
        logging::info(LOG_TARGET,
                      "drive_sync: baseline size mismatch for '{}' (local={} baseline={})",
                      path.string(), size, baseline_size);
        return false;
    }
    fs::path wal = path;
    wal += "-wal";
    const auto wal_size = fs::file_size(wal, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("failed to inspect linked portfolio WAL: " + ec.message());
    if (!ec && wal_size > 0) {
        logging::info(LOG_TARGET,
                      "drive_sync: baseline check for '{}' found pending WAL data; treating it as "
                      "changed",
                      path.string());
        return false;
    }
    for (std::size_t retry = 0;; ++retry) {
        auto digest = hash_unless_locked(path);
        if (digest) {
            if (*digest == baseline_sha256) return true;
            logging::info(LOG_TARGET, "drive_sync: baseline hash mismatch for '{}'", path.string());
            return false;
        }
        const std::string cause = os_error_text(digest.error().error);
        if (!is_lock_error(digest.error().error))
            return std::unexpected("failed to fingerprint linked local portfolio: " + cause);
        if (retry == LOCKED_RETRY_DELAYS_MS.size()) {
            logging::warn(LOG_TARGET,
                          "drive_sync: linked portfolio '{}' stayed locked by another program, "
                          "treating it as changed: {}",
                          path.string(), cause);
            return false;
        }
        const int delay = LOCKED_RETRY_DELAYS_MS[retry];
        logging::warn(LOG_TARGET,
                      "drive_sync: linked portfolio '{}' is locked by another program (retry {} in "
                      "{} ms): {}",
                      path.string(), retry + 1, delay, cause);
        drive_sleep(std::chrono::milliseconds(delay));
    }
}

}  // namespace morrowdesk::drive_sync
