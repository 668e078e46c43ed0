// Repairing a damaged portfolio into a new file beside it, under a "-recovered" name.

#include <sys/stat.h>

#include <charconv>

#include "base/base.hpp"
#include "db_store/db_store.hpp"

namespace morrowdesk::db_store {

namespace {

constexpr std::string_view SUFFIX = "-recovered";
constexpr std::string_view NUMBERED = "-recovered-";
constexpr int MAX_CANDIDATE = 9999;

// lstat looks at the entry itself and does not follow a symbolic link, so a dangling link still
// counts as a name in use.
bool metadata_readable(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// "7" or "+7": an unsigned decimal that fits 64 bits.
std::optional<std::uint64_t> repair_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "7b" leaves end short of the
    // text and is refused. A value too large for 64 bits is refused through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The stem without an earlier repair suffix, so repairs do not pile suffixes up.
std::string_view base_of(std::string_view stem) {
    if (stem.ends_with(SUFFIX)) return stem.substr(0, stem.size() - SUFFIX.size());
    const auto at = stem.rfind(NUMBERED);
    if (at != std::string_view::npos) {
        const auto number = repair_number(stem.substr(at + NUMBERED.size()));
        // The numbered names start at 2, so "fund-recovered-3" gives "fund", while
        // "fund-recovered-1" is taken as a name of the user's own and kept whole.
        if (number && *number >= 2) return stem.substr(0, at);
    }
    return stem;
}

}  // namespace

// Tries the plain suffix first, then the numbers 2 to 9999, and returns the first name with no
// entry in the folder. For "fund-recovered.db" the base is "fund"; that file exists, so
// "fund-recovered-2.db" is next.
std::expected<fs::path, std::string> next_repaired_portfolio_path(const fs::path& path) {
    const std::string stem = path.stem().string();
    if (stem.empty() || !base::is_valid_utf8(stem)) {
        return std::unexpected("failed to derive portfolio file stem from " + path.string());
    }
    const std::string base(base_of(stem));
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);  // the dot
    // An extension that is not valid UTF-8 is dropped, whereas such a stem is an error.
    const bool keep_extension = !extension.empty() && base::is_valid_utf8(extension);
    for (int n = 1; n <= MAX_CANDIDATE; ++n) {
        std::string name =
            base + (n == 1 ? std::string(SUFFIX) : std::string(NUMBERED) + std::to_string(n));
        if (keep_extension) name += "." + extension;
        const fs::path candidate =
            path.has_parent_path() ? path.parent_path() / name : fs::path(name);
        if (!metadata_readable(candidate)) return candidate;
    }
    return std::unexpected("failed to find an available repaired portfolio file name for " +
                           path.string());
}

std::expected<fs::path, std::string> repair_portfolio_to_new_file(const fs::path& path) {
    // A path the system cannot name is no missing file: the message says which it is.
    if (auto too_long = base::path_too_long(path)) {
        return std::unexpected("failed to open portfolio file " + path.string() + ": " + *too_long);
    }
    if (!metadata_readable(path))
        return std::unexpected("portfolio file does not exist: " + path.string());
    auto target = next_repaired_portfolio_path(path);
    if (!target) return target;
    if (auto copied = recover_portfolio_db_via_internal_copy(path, *target); !copied) {
        // A failed copy can leave files beside the target, so they are cleared before the error
        // from the copy is passed on.
        cleanup_database_sidecars(*target);
        return std::unexpected(copied.error());
    }
    return target;
}

}  // namespace morrowdesk::db_store
