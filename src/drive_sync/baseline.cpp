// The baseline test: is the local document still byte for byte the snapshot it was linked to?

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"

namespace morrowdesk::drive_sync {

namespace fs = std::filesystem;

// Runs the cheap tests first and hashes the file only when they all pass. False means changed or
// not provably unchanged; an error means the file could not be inspected or read.
std::expected<bool, std::string> local_portfolio_matches_baseline(
    const fs::path& path, std::uint64_t baseline_size, std::string_view baseline_sha256) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("failed to inspect local Drive portfolio: " + ec.message());
    if (size > DRIVE_TRANSFER_LIMIT_BYTES || size != baseline_size) return false;
    fs::path wal = path;
    wal += "-wal";
    // A missing -wal file sets the error code, which is ignored here. One with content means the
    // document has changes that the main file's bytes do not show.
    if (auto wal_size = fs::file_size(wal, ec); !ec && wal_size > 0) return false;
    // A connection of ours to the document may hold changes not yet in the file.
    auto access = db_store::PortfolioAccess::acquire(path, true);
    if (!access) return false;

    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("failed to read local Drive portfolio: " + os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    // The last, short read ends the stream but still delivers bytes, so gcount decides what is
    // hashed: 100,000 bytes arrive as 65,536 and then 34,464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n > 0) {
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
            total += static_cast<std::uint64_t>(n);
        }
    }
    if (in.bad())
        return std::unexpected("failed to read local Drive portfolio: " + os_error_text(errno));
    // The file may have grown or shrunk since its size was taken above.
    if (total != baseline_size) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    // The comparison is exact, so the baseline must use the letter case of encode_hex.
    return encode_hex(std::span<const unsigned char>(digest, len)) == baseline_sha256;
}

}  // namespace morrowdesk::drive_sync
