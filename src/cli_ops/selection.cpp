/*
 * Works out which portfolio file a launch names and hands it over through one process-wide slot. A
 * selection is made absolute, offered to the recent-file callback and then stored, and whoever
 * opens the portfolio takes it out again. A mutex guards the slot, so storing and taking may
 * happen on different threads.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"

namespace morrowdesk::cli_ops {

namespace {

struct PendingPortfolioOpenPath {
    std::mutex mutex;
    std::optional<std::string> path;
};

PendingPortfolioOpenPath& PENDING_PORTFOLIO_OPEN_PATH() {
    static PendingPortfolioOpenPath pending;
    return pending;
}

std::expected<std::filesystem::path, std::string> current_working_directory() {
    std::string buffer(256, '\0');
    // The buffer doubles on ERANGE, from 256 to 512 to 1024 bytes, until the path and its
    // terminator fit; another error ends the loop.
    while (true) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            // Without this cut the unused NUL bytes would become part of the path.
            buffer.resize(std::strlen(buffer.c_str()));
            return std::filesystem::path(buffer);
        }
        const int err = errno;
        if (err != ERANGE) {
            return std::unexpected("failed to resolve current working directory: " +
                                   base::os_error_text(err));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

bool has_action(const CliOptions& options) {
    return options.update || options.export_quotes_csv_next_to_file || options.import_quotes_csv ||
           options.import_transactions_csv || options.export_quotes_csv ||
           options.export_transactions_csv;
}

bool is_headless(const CliOptions& options) { return options.help || has_action(options); }

// A failed parse counts as not headless.
bool is_headless_launch(const std::expected<CliOptions, std::string>& early_parse) {
    return early_parse && is_headless(*early_parse);
}

std::expected<std::optional<SecondLaunchSelection>, std::string> second_launch_selection(
    std::span<const std::string> args, std::string_view working_dir) {
    MD_ASSIGN_OR_RETURN(auto options, parse_cli_options_from_iter(args));
    // No file on the command line is a success without a selection, not an error.
    if (!options.file) return std::nullopt;
    SecondLaunchSelection selection{.file = std::move(*options.file), .base_dir = std::nullopt};
    const std::string_view base = morrowdesk::base::trim_unicode_whitespace(working_dir);
    if (!base.empty()) selection.base_dir = std::filesystem::path(base);
    return selection;
}

std::expected<std::filesystem::path, std::string> resolve_cli_file_path(
    std::string_view file, const std::optional<std::filesystem::path>& base_dir) {
    const std::filesystem::path path(file);
    if (path.is_absolute()) return path;
    // "a.mwdb" with base "/data" gives "/data/a.mwdb"; ".." components are kept as written.
    if (base_dir) return *base_dir / path;
    MD_ASSIGN_OR_RETURN(auto cwd, current_working_directory());
    return cwd / path;
}

std::expected<std::filesystem::path, std::string> apply_cli_file_selection_with_base_dir(
    std::string_view file, const std::optional<std::filesystem::path>& base_dir,
    const RecordRecentPortfolio& record_recent) {
    auto path = resolve_cli_file_path(file, base_dir);
    if (!path) return path;
    const std::string text = path->string();
    // Recording comes first, so when it fails the pending path keeps its earlier value.
    if (record_recent) {
        MD_TRY(record_recent(text));
    }
    set_pending_portfolio_open_path(text);
    return path;
}

void set_pending_portfolio_open_path(std::string path) {
    auto& pending = PENDING_PORTFOLIO_OPEN_PATH();
    std::lock_guard lock(pending.mutex);
    pending.path = std::move(path);
}

std::optional<std::string> take_pending_portfolio_open_path() {
    auto& pending = PENDING_PORTFOLIO_OPEN_PATH();
    std::lock_guard lock(pending.mutex);
    // A plain move would leave the optional engaged; the exchange empties it, so a path is handed
    // out once.
    return std::exchange(pending.path, std::nullopt);
}

}  // namespace morrowdesk::cli_ops
