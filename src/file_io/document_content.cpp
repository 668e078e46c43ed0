// A SQLite document's content with the committed frames of its -wal counted in. Another
// program that keeps the document open in WAL mode commits into the -wal alone, often for a long
// time; the file's own bytes then say nothing of that commit.

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/base.hpp"
#include "file_io/file_io.hpp"

namespace morrowdesk::file_io {

namespace {

// Owns one descriptor, so the early returns in read_wal_commits and content_sha256 close what they
// opened. A failed open leaves a negative value, which the destructor passes over.
struct ContentFd {
    int fd = -1;
    ~ContentFd() {
        if (fd >= 0) ::close(fd);
    }
};

struct ContentDigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::uint32_t WAL_MAGIC = 0x377f0682;  // the low bit tells the checksums' byte order
constexpr std::uint32_t WAL_VERSION = 3007000;
constexpr std::size_t WAL_HEADER = 32;
constexpr std::size_t FRAME_HEADER = 24;

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint32_t little_endian(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// SQLite's running checksum over pairs of 32-bit words.
struct Checksum {
    // The pair is carried on from the -wal header through the frames in file order, so a frame
    // matches only when everything before it matched too.
    std::uint32_t s1 = 0;
    std::uint32_t s2 = 0;
    void add(const unsigned char* data, std::size_t n, bool big) {
        // Takes eight bytes a step and ignores a shorter rest. The callers pass 24, 8 or a page
        // size, which are all multiples of eight.
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            const std::uint32_t x0 = big ? big_endian(data + i) : little_endian(data + i);
            const std::uint32_t x1 = big ? big_endian(data + i + 4) : little_endian(data + i + 4);
            // The order matters: s2 takes in the s1 just updated. From zero, the words 1 and 2
            // give s1 = 1 + 0 = 1, then s2 = 0 + 2 + 1 = 3. The sums wrap at 32 bits by design of
            // the format.
            s1 += x0 + s2;
            s2 += x1 + s1;
        }
    }
};

// Reads exactly n bytes at offset; false at the end of the file.
std::expected<bool, OsError> read_at(int fd, unsigned char* out, std::size_t n, std::uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError{errno});
        }
        // Bytes read before the end stay in `out`, and content_sha256 counts on that for a page
        // the file holds only in part.
        if (r == 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

fs::path sqlite_file_of(const fs::path& path) {
    // With a null buffer realpath allocates the result, hence the free below. Resolving matters
    // because SQLite puts the -wal beside the real file, not beside a link to it.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    fs::path out(real);
    std::free(real);
    return out;
}

std::expected<std::optional<WalCommits>, OsError> read_wal_commits(const fs::path& database) {
    fs::path wal_path = sqlite_file_of(database);
    wal_path += "-wal";
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name; the type check below then
    // turns it away.
    ContentFd wal{::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (wal.fd < 0) {
        // A document whose name leaves no room for the suffix cannot have a -wal either.
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return std::nullopt;
        return std::unexpected(OsError{errno});
    }
    struct stat st {};
    if (::fstat(wal.fd, &st) != 0) return std::unexpected(OsError{errno});
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::array<unsigned char, WAL_HEADER> header{};
    MD_ASSIGN_OR_RETURN(const bool whole, read_at(wal.fd, header.data(), header.size(), 0));
    if (!whole) return std::nullopt;
    const std::uint32_t magic = big_endian(&header[0]);
    // Masking the low bit accepts 0x377f0682 and 0x377f0683 alike.
    if ((magic & ~1u) != WAL_MAGIC || big_endian(&header[4]) != WAL_VERSION) return std::nullopt;
    // The bit governs only how the checksum reads its input words. Header fields and stored sums
    // are big-endian either way.
    const bool big = (magic & 1u) != 0;
    const std::uint32_t page_size = big_endian(&header[8]);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000 & 4999
    // is not.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return std::nullopt;
    }
    Checksum sum;
    // The sum covers the first 24 bytes, and the last 8 hold the expected result. `sum` then
    // serves as the starting value for the first frame.
    sum.add(header.data(), 24, big);
    if (sum.s1 != big_endian(&header[24]) || sum.s2 != big_endian(&header[28])) {
        return std::nullopt;
    }
    // SQLite changes the salts when it starts the -wal over, so frames left from an earlier round
    // stop the scan below.
    const std::uint32_t salt1 = big_endian(&header[16]);
    const std::uint32_t salt2 = big_endian(&header[20]);

    // Frames after the last commit frame belong to a transaction still under way (or one that
    // never finished): no reader sees them.
    std::unordered_map<std::uint32_t, std::uint64_t> committed;
    // Maps a page to the offset of its newest bytes since the last commit; a later frame of the
    // same page replaces the earlier one.
    std::unordered_map<std::uint32_t, std::uint64_t> pending;
    std::uint32_t pages = 0;
    std::vector<unsigned char> frame(FRAME_HEADER + page_size);
    // With 4096-byte pages a frame takes 4120 bytes: the first starts at 32 with its page at 56,
    // the second at 4152 with its page at 4176.
    for (std::uint64_t at = WAL_HEADER;; at += frame.size()) {
        MD_ASSIGN_OR_RETURN(const bool read, read_at(wal.fd, frame.data(), frame.size(), at));
        if (!read) break;
        const std::uint32_t page = big_endian(&frame[0]);
        // Nonzero only in the frame that ends a transaction, where it gives the database's size in
        // pages.
        const std::uint32_t commit = big_endian(&frame[4]);
        if (page == 0 || big_endian(&frame[8]) != salt1 || big_endian(&frame[12]) != salt2) break;
        // Works on a copy, so `sum` moves on only past a valid frame. The salts and the stored
        // sums in the frame header are left out of the calculation.
        Checksum next = sum;
        next.add(frame.data(), 8, big);
        next.add(frame.data() + FRAME_HEADER, page_size, big);
        if (next.s1 != big_endian(&frame[16]) || next.s2 != big_endian(&frame[20])) break;
        sum = next;
        pending[page] = at + FRAME_HEADER;
        if (commit != 0) {
            // Say the frames are page 3, page 5 with a commit, then page 3 again without one:
            // pages 3 and 5 move over here, and the second page 3 stays pending and is dropped.
            for (const auto& [p, offset] : pending) committed[p] = offset;
            pending.clear();
            pages = commit;
        }
    }
    if (pages == 0) return std::nullopt;
    WalCommits out{.page_size = page_size, .pages = pages, .frames = {}};
    out.frames.assign(committed.begin(), committed.end());
    // content_sha256 walks the frames once alongside rising page numbers and needs this order.
    std::sort(out.frames.begin(), out.frames.end());
    return out;
}

std::expected<DocumentContent, OsError> document_content(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError{errno});
    DocumentContent out{.size = static_cast<std::uint64_t>(st.st_size), .wal = std::nullopt};
    if (!S_ISREG(st.st_mode)) return out;
    MD_ASSIGN_OR_RETURN(out.wal, read_wal_commits(path));
    // Widened before multiplying: 2,000,000 pages of 4096 bytes make 8,192,000,000, more than 32
    // bits hold.
    if (out.wal) out.size = std::uint64_t{out.wal->pages} * out.wal->page_size;
    return out;
}

// `content` must come from document_content for the same path, since its offsets point into that
// document's -wal. Pages are hashed in order as a full checkpoint would lay them out, so moving
// commits into the file leaves the digest unchanged.
std::expected<std::string, OsError> content_sha256(const fs::path& path,
                                                   const DocumentContent& content) {
    if (!content.wal) return sha256_file(path);
    const WalCommits& wal = *content.wal;
    ContentFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::unexpected(OsError{errno});
    MD_TRY(check_not_held(path, LockProbe::Read));
    fs::path wal_path = sqlite_file_of(path);
    wal_path += "-wal";
    ContentFd wal_file{::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (wal_file.fd < 0) return std::unexpected(OsError{errno});

    std::unique_ptr<EVP_MD_CTX, ContentDigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(OsError{ENOMEM});
    }
    std::vector<unsigned char> page(wal.page_size);
    auto frame = wal.frames.begin();
    // Page numbers start at 1, so page 1 is at offset 0 of the file. Frames for pages beyond the
    // committed size are not hashed.
    for (std::uint32_t number = 1; number <= wal.pages; ++number) {
        while (frame != wal.frames.end() && frame->first < number) ++frame;
        // Cleared for each page, because a read that meets the file's end would otherwise leave
        // bytes of the previous page in the hash.
        std::fill(page.begin(), page.end(), 0);
        if (frame != wal.frames.end() && frame->first == number) {
            MD_ASSIGN_OR_RETURN(const bool whole,
                                read_at(wal_file.fd, page.data(), page.size(), frame->second));
            if (!whole) return std::unexpected(OsError{EIO});  // the -wal shrank meanwhile
        } else {
            // A page the -wal does not hold is the file's; past the file's end it reads as
            // zeros, as SQLite reads it.
            MD_TRY(read_at(file.fd, page.data(), page.size(),
                           std::uint64_t{number - 1} * wal.page_size));
        }
        EVP_DigestUpdate(ctx.get(), page.data(), page.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return encode_hex(std::span(digest.data(), len));
}

}  // namespace morrowdesk::file_io
