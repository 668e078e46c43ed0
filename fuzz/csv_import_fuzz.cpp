// The command-line CSV import's readers: rows and delimiter choice, headers, numbers and
// date-times, as the import applies them to every cell.

#include <array>

#include "cli_ops/cli_ops.hpp"
#include "fuzz_input.hpp"

namespace cli_ops = morrowdesk::cli_ops;

// Splits the input into rows, normalizes the first as headers to locate the date and time columns,
// then runs the cell readers over the later rows. Results are discarded, so an input counts only
// by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rows = cli_ops::parse_cli_csv_rows(text);
    if (rows.empty()) return 0;
    std::vector<std::string> headers;
    for (const auto& h : rows.front()) headers.push_back(cli_ops::normalize_cli_header(h));
    static constexpr std::array<std::string_view, 3> date_aliases = {"date", "day", "datetime"};
    static constexpr std::array<std::string_view, 2> time_aliases = {"time", "fetchedat"};
    const auto date_col = cli_ops::find_cli_column_index(headers, date_aliases);
    const auto time_col = cli_ops::find_cli_column_index(headers, time_aliases);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // Every cell goes to both readers whatever its column, so the number reader also meets
        // dates.
        for (const auto& cell : row) {
            (void)cli_ops::parse_cli_number(cell);
            (void)cli_ops::normalize_cli_timestamp_value(cell, std::string_view("12:00:00"));
        }
        if (date_col && *date_col < row.size()) {
            std::optional<std::string_view> time;
            // A row can be shorter than the header: under "date,time" the row "2024-01-02" has one
            // cell, so index 1 is skipped and time stays empty.
            if (time_col && *time_col < row.size()) time = row[*time_col];
            (void)cli_ops::normalize_cli_date_and_time(row[*date_col], time, std::nullopt);
        }
    }
    return 0;
}
