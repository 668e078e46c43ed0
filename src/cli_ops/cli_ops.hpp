#pragma once
// The command line: parsing into CliOptions, the run's mode, the portfolio a second launch
// names, the pending portfolio that the start-up plan takes, and the unattended run (CSV
// import, quote update, CSV export, write-back).
//
//   auto options = cli_ops::parse_cli_options_from_env();
//   if (!options) fail(app_info_ops::cli_parse_error_text(options.error()));
//   if (cli_ops::has_action(*options)) exit_code = cli_ops::run_cli_actions(app, *options) ? 0 : 1;

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"

namespace morrowdesk::portfolio_ops {
struct DocumentEdges;
}  // namespace morrowdesk::portfolio_ops

namespace morrowdesk::cli_ops {

inline constexpr std::string_view TARGET = "app_lib::cli_ops";

struct CliOptions {
    std::optional<std::string> file;
    std::optional<std::string> import_quotes_csv;
    std::optional<std::string> import_transactions_csv;
    std::optional<std::string> export_quotes_csv;
    std::optional<std::string> export_transactions_csv;
    bool update = false;
    bool export_quotes_csv_next_to_file = false;
    bool help = false;

    friend bool operator==(const CliOptions&, const CliOptions&) = default;
};

// ---- parsing ---------------------------------------------------------------------------------

// Parses a list of arguments, starting with its first element. Unknown arguments are ignored;
// the only error is "missing value for " + option.
std::expected<CliOptions, std::string> parse_cli_options_from_iter(
    std::span<const std::string> args);

// Keeps the process's arguments (program path first) for parse_cli_options_from_env. Without
// this call the arguments are read from /proc/self/cmdline.
void set_process_arguments(int argc, const char* const* argv);
std::vector<std::string> process_arguments();

// Parses the process's arguments, leaving out the program path.
std::expected<CliOptions, std::string> parse_cli_options_from_env();

// The argument trimmed of Unicode white space, when it names a portfolio document (extension
// "mwdb" in any ASCII case, not starting with "-").
std::optional<std::string> normalize_positional_portfolio_arg(std::string_view arg);

// ---- the run's mode --------------------------------------------------------------------------

// --update, --export-quotes-csv-next-to-file or any of the four CSV paths; --file alone is none.
bool has_action(const CliOptions& options);
// Help or an action: no window, and never a hand-over to a running instance.
bool is_headless(const CliOptions& options);
// The decision of the early parse: arguments that don't parse count as interactive (the setup
// hook parses again and reports the error).
bool is_headless_launch(const std::expected<CliOptions, std::string>& early_parse);

// ---- second launch ---------------------------------------------------------------------------

struct SecondLaunchSelection {
    std::string file;                               // as given, not yet resolved
    std::optional<std::filesystem::path> base_dir;  // the sender's working directory, if any
};

// What a running instance does with a second launch's arguments (program path first) and
// working directory: only the portfolio counts (--file or a bare portfolio argument); every
// other option is ignored. No portfolio → nullopt. A parse error is returned as the parser's
// text; the caller logs "failed to parse single-instance launch arguments: " + it.
std::expected<std::optional<SecondLaunchSelection>, std::string> second_launch_selection(
    std::span<const std::string> args, std::string_view working_dir);

// ---- the named portfolio ---------------------------------------------------------------------

// An absolute path unchanged; anything else joined to `base_dir`, else to the current working
// directory. Not normalised; neither existence nor extension is tested.
// Error: "failed to resolve current working directory: " + the system's error.
std::expected<std::filesystem::path, std::string> resolve_cli_file_path(
    std::string_view file, const std::optional<std::filesystem::path>& base_dir);

// Records the chosen portfolio in the settings (recent list and last portfolio) and writes them;
// an error text is returned unchanged (record_recent_portfolio below).
using RecordRecentPortfolio =
    std::function<std::expected<void, std::string>(const std::string& path)>;

// Resolves `file` (see resolve_cli_file_path), records it through `record_recent`, and only
// then makes it the pending portfolio. Returns the absolute path. On a recording error the
// pending portfolio is left as it was.
std::expected<std::filesystem::path, std::string> apply_cli_file_selection_with_base_dir(
    std::string_view file, const std::optional<std::filesystem::path>& base_dir,
    const RecordRecentPortfolio& record_recent);

// ---- opening a portfolio in the running application ------------------------------------------

// Puts `path` first in the recent portfolios and makes it the last portfolio, then writes the
// settings; the store's error text is returned unchanged.
std::expected<void, std::string> record_recent_portfolio(const std::string& path);

// Records `path` (absolute) like the command line does, activates it on `app` with `edges`,
// rebuilds the menu (a failure is logged), emits "menu:portfolio-changed" without payload and
// brings the windows to the front. On an error nothing after the failing step happens.
std::expected<void, std::string> handle_runtime_portfolio_open_request(
    db_store::AppHandle& app, const portfolio_ops::DocumentEdges& edges, const std::string& path);

// PENDING_PORTFOLIO_OPEN_PATH: the portfolio the command line or a second launch chose last.
void set_pending_portfolio_open_path(std::string path);
// Takes the pending portfolio and leaves none behind.
std::optional<std::string> take_pending_portfolio_open_path();

// ---- the unattended run ----------------------------------------------------------------------

// The whole run: the steps (run_cli_actions_inner), then always the write-back of the active
// working copy when it has unsaved changes (workspace_store::export_active in the automatic
// mode, under the flush execution lock; a write-back stopped by an outside change is an error).
// The first step's error wins over the write-back's.
std::expected<void, std::string> run_cli_actions(db_store::AppHandle& app,
                                                 const CliOptions& options);

// The active document brought up to date first, as the interactive start does (a document
// changed by another program is imported again when the copy has no unsaved changes; with
// unsaved changes on both sides the run fails with "PORTFOLIO_DOCUMENT_CHANGED: …"), then the
// requested steps in their fixed order (quotes import, transactions import, update, quotes
// export, transactions export, quotes export beside the document); the first error ends it.
// `options.file`, when present, is the absolute document path, and it must exist: the database
// layer would otherwise fall back to the default portfolio.
std::expected<void, std::string> run_cli_actions_inner(db_store::AppHandle& app,
                                                       const CliOptions& options);

// --update: every item naming a quote server (even an empty name), all stored quote servers,
// one run of quote_ops::fetch_and_store_quotes; any result without a price or with an error
// fails the step with "quote update completed with N failed items".
std::expected<void, std::string> run_cli_update_action(db_store::AppHandle& app);

// Tests put these in place of the quote run (downloads) and the write-back; empty members are
// the real ones again.
struct CliRunHooksForTesting {
    std::function<std::vector<models::QuoteResultOut>(db_store::AppHandle&,
                                                      const std::vector<models::InvestmentItem>&,
                                                      const std::vector<models::QuoteServer>&)>
        fetch_and_store_quotes;
    std::function<std::expected<void, std::string>(db_store::AppHandle&)> write_back;
};
void set_cli_run_hooks_for_testing(CliRunHooksForTesting hooks);

// "<folder>/<stem>.quotes.csv" beside the document.
std::expected<std::string, std::string> derive_quotes_export_path_from_portfolio(
    const std::string& document);

// ---- command-line CSV import (all or nothing) ------------------------------------------------
// Quote rows of the Clearing Account and the Total, and bookings equal to stored ones, are
// skipped, so that the command line's own exports read back without changing anything.

std::expected<void, std::string> run_cli_quote_import_action(db_store::AppHandle& app,
                                                             const std::string& path);
std::expected<void, std::string> run_cli_transactions_import_action(db_store::AppHandle& app,
                                                                    const std::string& path);

// Rows of cells (untrimmed); the delimiter is ";" when the first line has more semicolons
// than commas, else ","; rows whose cells are all blank are dropped.
using CsvRows = std::vector<std::vector<std::string>>;
CsvRows parse_cli_csv_rows(std::string_view text);
// What the imports allow one row: a line of ten million commas must not become ten million
// cells in memory.
inline constexpr std::size_t CLI_CSV_MAX_COLUMNS = 1024;
inline constexpr std::size_t CLI_CSV_MAX_ROW_BYTES = std::size_t{1} << 20;
struct CsvRowLimits {
    std::size_t max_columns = static_cast<std::size_t>(-1);
    std::size_t max_row_bytes = static_cast<std::size_t>(-1);
};
// A row that went over a limit: its number among the kept rows (the header being 1) and the
// fault ("row has more than 1024 columns", "row is longer than 1048576 bytes").
struct CsvRowOverflow {
    std::size_t row = 0;
    std::string fault;
    friend bool operator==(const CsvRowOverflow&, const CsvRowOverflow&) = default;
};
// The same parse fed piece by piece (a large file read in chunks): rows are appended to `out`
// as they complete; finish() ends the last one. The delimiter comes from the file's first line.
// A row over the limits is not kept in memory beyond them: when it holds anything but blanks
// the parse stops there and overflow() names it; a blank one is dropped like any blank row.
class CsvRowParser {
public:
    explicit CsvRowParser(char delimiter, CsvRowLimits limits = {})
        : delimiter_(delimiter), limits_(limits) {}
    void feed(std::string_view text, CsvRows& out);
    void finish(CsvRows& out);
    const std::optional<CsvRowOverflow>& overflow() const { return overflow_; }
    // "," or ";" by the first line of the text (its first line must be complete, or all of it).
    static char detect_delimiter(std::string_view text);

private:
    void go_over(std::string fault);
    void end_cell();
    void end_row(CsvRows& out);
    void add(char c);
    char delimiter_;
    CsvRowLimits limits_;
    std::vector<std::string> row_;
    std::string cell_;
    std::size_t row_bytes_ = 0;
    std::size_t kept_rows_ = 0;
    bool over_ = false;          // the row went over a limit: its cells are no longer kept
    bool over_content_ = false;  // ... and something that is not a blank was dropped
    std::string over_fault_;
    std::optional<CsvRowOverflow> overflow_;
    bool in_quotes_ = false;
    bool quote_pending_ = false;  // a quote inside quotes: closes them unless another follows
    bool cr_pending_ = false;     // a line ended by CR: a LF right after belongs to it
};
// The delimiter of a text seen piece by piece: counts the first line's semicolons and commas.
class CsvDelimiterProbe {
public:
    void feed(std::string_view text);
    char delimiter() const { return semicolons_ > commas_ ? ';' : ','; }

private:
    std::size_t semicolons_ = 0;
    std::size_t commas_ = 0;
    bool done_ = false;
};
// Lower-cased, keeping only ASCII letters, digits and "_" ("Fetched At" -> "fetchedat").
std::string normalize_cli_header(std::string_view text);
// The first alias (in order) that equals a header; the leftmost such header.
std::optional<std::size_t> find_cli_column_index(std::span<const std::string> headers,
                                                 std::span<const std::string_view> aliases);
// Date and time joined into RFC 3339 (UTC when the time names no zone), as
// "%Y-%m-%dT%H:%M:%S.000Z". Errors: "missing date value", "missing time value",
// "invalid date/time '<joined>': <fault>".
std::expected<std::string, std::string> normalize_cli_date_and_time(
    std::string_view date, std::optional<std::string_view> time,
    std::optional<std::string_view> default_time);
// One cell holding a date-time, or a date that gets the default time.
// Errors as above plus "missing timestamp value".
std::expected<std::string, std::string> normalize_cli_timestamp_value(
    std::string_view text, std::optional<std::string_view> default_time);
// "1 234,56", "1.234,56" and "1,234.56" read 1234.56; "1,234" reads 1.234; only finite numbers.
std::optional<double> parse_cli_number(std::string_view text);

// ---- command-line CSV export -----------------------------------------------------------------

std::expected<void, std::string> run_cli_quote_export_action(db_store::AppHandle& app,
                                                             const std::string& path);
std::expected<void, std::string> run_cli_transaction_export_action(db_store::AppHandle& app,
                                                                   const std::string& path);
// The eight characters after the first "T"; empty without a "T" or with fewer after it.
std::string export_time_hms(std::string_view timestamp);

}  // namespace morrowdesk::cli_ops
