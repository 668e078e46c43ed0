/*
 * Fingerprints documents by size, modification time and SHA-256, and carries that record to and
 * from JSON. stamp_file first asks document_content whether the -wal holds commits, then hashes
 * either the combined content or the plain file, and reads the time last. Both hashing paths go
 * through check_not_held before reading, so a conflicting lock ends the stamp with an error that
 * the retry helpers recognise. The JSON functions hand over to the shared codec, which takes the
 * fields from the table in stamp_fields.hpp.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/base.hpp"
#include "file_io/file_io.hpp"
#include "file_io/stamp_fields.hpp"

namespace morrowdesk::file_io {

namespace {

constexpr std::size_t HASH_BUFFER_BYTES = 65536;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Writes the high half of each byte first: 0x1f gives 1 and 15, hence "1f". Empty input gives an
// empty string.
std::string encode_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::expected<std::string, OsError> sha256_file(const fs::path& path) {
    // Non-blocking open and a type check: a FIFO or device under a document's name must not
    // block the command thread waiting for a writer.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::unexpected(OsError{errno});
    // Asks the open descriptor rather than the path, so the check holds for the very file that is
    // read below, even if the name is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(OsError{errno});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OsError{S_ISDIR(st.st_mode) ? EISDIR : EINVAL});
    // Another program's write lock stands for a file it holds open without sharing.
    MD_TRY(check_not_held(path, LockProbe::Read));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(OsError{ENOMEM});
    }
    std::vector<unsigned char> buffer(HASH_BUFFER_BYTES);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal cut the call short before it read anything; the digest is unaffected and
            // the read is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(OsError{errno});
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return encode_hex(std::span(digest.data(), len));
}

// Links are followed: one that leads to a regular file passes, and a dangling one counts as
// missing.
std::expected<void, std::string> require_regular_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // a missing file is the caller's case
    if (S_ISREG(st.st_mode)) return {};
    return std::unexpected("'" + path.string() + "' is not a regular file");
}

std::optional<std::uint64_t> modified_millis(std::int64_t seconds, std::int64_t nanoseconds) {
    // The unsigned result has no room for times before 1970. Otherwise 1 second and 1,999,999
    // nanoseconds give 1000 + 1 = 1001.
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) * 1000u +
           static_cast<std::uint64_t>(nanoseconds) / 1'000'000u;
}

std::expected<FileStamp, OsError> stamp_file(const fs::path& path) {
    MD_ASSIGN_OR_RETURN(const auto content, document_content(path));
    MD_ASSIGN_OR_RETURN(auto digest,
                        content.wal ? content_sha256(path, content) : sha256_file(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError{errno});
    // With committed frames the size is that of the combined content, while the time remains the
    // file's own. A commit that sits only in the -wal therefore shows in the digest, not in the
    // time.
    return FileStamp{content.wal ? content.size : static_cast<std::uint64_t>(st.st_size),
                     modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), std::move(digest)};
}

std::string short_hash(std::string_view digest) {
    // Keeps the first 12 characters; a shorter digest comes back whole.
    return std::string(digest.substr(0, std::min<std::size_t>(digest.size(), 12)));
}

std::expected<void, OsError> check_not_held(const fs::path& path, LockProbe kind) {
    return db_store::probe_foreign_lock(path, kind);
}

std::string file_stamp_to_json(const FileStamp& stamp) { return models::write_record(stamp); }

std::expected<FileStamp, std::string> file_stamp_from_json(const nlohmann::ordered_json& value) {
    return models::read_record<FileStamp>(value);
}

std::expected<FileStamp, std::string> file_stamp_from_text(std::string_view text) {
    return models::parse_record_text<FileStamp>(text);
}

}  // namespace morrowdesk::file_io
