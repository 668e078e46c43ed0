#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::server_config_store {
namespace fs = std::filesystem;

namespace {

// Names a log file has had; the logging set-up writes the last one.
constexpr std::array<std::string_view, 3> CANDIDATE_NAMES = {"morrowdesk.log", "app.log",
                                                             logging::LOG_FILE_NAME};

std::expected<fs::path, std::string> log_folder() {
    const fs::path dir = platform::resolve_folders().log_dir;
    if (dir.empty())
        return std::unexpected(std::string("failed to resolve app log dir: no log folder"));
    return dir;
}

// (modification time in ns, size), or nothing when the file cannot be examined.
std::optional<std::tuple<std::int64_t, std::int64_t>> freshness(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    const std::int64_t mtime =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return std::tuple{mtime, static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

std::expected<fs::path, std::string> resolve_active_log_file_path() {
    MD_ASSIGN_OR_RETURN(auto dir, log_folder());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("failed to create log directory: " + base::os_error_text(ec));

    // The file the logging set-up writes, also when it does not exist yet.
    const fs::path fallback = dir / logging::LOG_FILE_NAME;

    std::vector<std::string> names;
    if (log_folder()) names.assign(CANDIDATE_NAMES.begin(), CANDIDATE_NAMES.end());
    std::sort(names.begin(), names.end());  // byte order: capitals first
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::optional<fs::path> best;
    std::tuple<std::int64_t, std::int64_t> best_key{};
    for (const auto& name : names) {
        const fs::path candidate = dir / name;
        const auto key = freshness(candidate);
        if (!key) continue;
        if (!best || *key > best_key) {
            best = candidate;
            best_key = *key;
        }
    }
    return best.value_or(fallback);
}

}  // namespace morrowdesk::server_config_store
