/*
 * Turns the program's arguments into a CliOptions. Arguments stored by set_process_arguments are
 * used when there are any; otherwise they are read from /proc/self/cmdline. The parser drops the
 * program name and walks the rest once, matching flags, then options with a value, then a bare
 * portfolio path. The stored arguments are shared by the whole process and guarded by a mutex, so
 * storing must come before parsing to have an effect.
 */
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"

namespace morrowdesk::cli_ops {

namespace {

using ValueField = std::optional<std::string> CliOptions::*;

struct ValueOption {
    std::string_view name;
    ValueField field;
};

// Both spellings, "--option value" and "--option=value", are looked up in this table, so one new
// entry supports both. The array size must grow with it.
constexpr std::array<ValueOption, 5> VALUE_OPTIONS{{
    {"--file", &CliOptions::file},
    {"--import-quotes-csv", &CliOptions::import_quotes_csv},
    {"--import-transactions-csv", &CliOptions::import_transactions_csv},
    {"--export-quotes-csv", &CliOptions::export_quotes_csv},
    {"--export-transactions-csv", &CliOptions::export_transactions_csv},
}};

// Sets `field` from "--option=value"; true when `arg` has that form.
bool apply_inline_value(CliOptions& options, std::string_view arg) {
    for (const auto& option : VALUE_OPTIONS) {
        // The size test keeps the index below in range, and the '=' test stops an option from
        // matching a longer name that begins with it.
        if (arg.size() > option.name.size() && arg.starts_with(option.name) &&
            arg[option.name.size()] == '=') {
            // "--file=" stores an empty string, which counts as set and so still keeps a
            // positional path from being used.
            options.*option.field = std::string(arg.substr(option.name.size() + 1));
            return true;
        }
    }
    return false;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The extension of the last path component, as the file name's text after its last dot; a
// name whose only dot is its first character (".mwdb") has none.
std::optional<std::string_view> last_component_extension(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The name is empty for "/" itself, since the loop above leaves the last slash in place.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// An unset args means nothing was stored, which differs from a stored empty list: only the former
// leads to reading /proc.
struct ProcessArguments {
    std::mutex mutex;
    std::optional<std::vector<std::string>> args;
};

// A function-local static is built on first use, and thread-safely, so this works even during the
// start-up of other statics.
ProcessArguments& stored_arguments() {
    static ProcessArguments stored;
    return stored;
}

// The arguments lie end to end, each closed by a NUL: "app\0--update\0" gives two entries. Empty
// arguments are kept, and a file that cannot be opened gives an empty list.
std::vector<std::string> read_proc_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

std::optional<std::string> normalize_positional_portfolio_arg(std::string_view arg) {
    const std::string_view trimmed = base::trim_unicode_whitespace(arg);
    // A leading '-' marks an option, so "-x.mwdb" is not taken as a path.
    if (trimmed.empty() || trimmed.front() == '-') return std::nullopt;
    const auto extension = last_component_extension(trimmed);
    if (!extension || !equals_ascii_ignoring_case(*extension, "mwdb")) return std::nullopt;
    return std::string(trimmed);
}

// A repeated option overwrites its earlier value, and arguments that match nothing are skipped
// without an error. The sole failure is a value option at the very end.
std::expected<CliOptions, std::string> parse_cli_options_from_iter(
    std::span<const std::string> args) {
    CliOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--update") {
            options.update = true;
            continue;
        }
        if (arg == "--export-quotes-csv-next-to-file") {
            options.export_quotes_csv_next_to_file = true;
            continue;
        }
        bool consumed = false;
        for (const auto& option : VALUE_OPTIONS) {
            if (arg != option.name) continue;
            // The next argument is the value whatever it looks like ("--file --update").
            if (i + 1 >= args.size()) {
                return std::unexpected("missing value for " + std::string(option.name));
            }
            // Advancing i consumes the value, so it is not parsed again as an argument.
            options.*option.field = args[++i];
            consumed = true;
            break;
        }
        if (consumed || apply_inline_value(options, arg)) continue;
        // The first matching path wins over later ones, but an explicit "--file" replaces it
        // wherever it stands.
        if (!options.file) {
            if (auto portfolio = normalize_positional_portfolio_arg(arg)) {
                options.file = std::move(portfolio);
            }
        }
    }
    return options;
}

void set_process_arguments(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string, so the later arguments keep their positions.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    auto& stored = stored_arguments();
    std::lock_guard lock(stored.mutex);
    stored.args = std::move(args);
}

std::vector<std::string> process_arguments() {
    {
        auto& stored = stored_arguments();
        std::lock_guard lock(stored.mutex);
        // Returns a copy made under the lock, so callers may use it while another thread stores
        // new arguments.
        if (stored.args) return *stored.args;
    }
    return read_proc_cmdline();
}

std::expected<CliOptions, std::string> parse_cli_options_from_env() {
    const auto args = process_arguments();
    // subspan(1) on an empty span is undefined behaviour, so an empty list must return first.
    if (args.empty()) return CliOptions{};
    return parse_cli_options_from_iter(std::span(args).subspan(1));
}

}  // namespace morrowdesk::cli_ops
