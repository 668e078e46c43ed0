// Reading the command line's CSV files: rows, headers, numbers and date-times.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::cli_ops {

namespace {

bool is_blank(std::string_view cell) { return base::trim_unicode_whitespace(cell).empty(); }

}  // namespace

// Counts both marks over the first line only and picks the semicolon just when it is the more
// frequent, so a tie or a line with neither gives a comma. Marks inside quotes count too.
// "a;b;c,d" has two semicolons against one comma and gives ';'.
char CsvRowParser::detect_delimiter(std::string_view text) {
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    std::size_t semicolons = 0;
    std::size_t commas = 0;
    for (char c : first) {
        if (c == ';') ++semicolons;
        if (c == ',') ++commas;
    }
    return semicolons > commas ? ';' : ',';
}

namespace {

// Bytes dropped from a row over the limits: only ASCII white space counts as blank there.
bool is_blank_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Does the same count on text that arrives in pieces. The counters last between calls, so a first
// line may be split anywhere, and once a '\n' is seen later pieces change nothing.
void CsvDelimiterProbe::feed(std::string_view text) {
    if (done_) return;
    for (char c : text) {
        if (c == '\n') {
            done_ = true;
            return;
        }
        if (c == ';') ++semicolons_;
        if (c == ',') ++commas_;
    }
}

// Switches the current row to discard mode. Whether it held anything but blanks must be worked out
// before the kept cells are released, because end_row needs that answer to choose between dropping
// the row and ending the parse.
void CsvRowParser::go_over(std::string fault) {
    over_ = true;
    over_fault_ = std::move(fault);
    over_content_ = !is_blank(cell_) ||
                    std::ranges::any_of(row_, [](const std::string& c) { return !is_blank(c); });
    // What was kept of the row goes now: the rest of it may be as long as the file.
    row_ = {};
    cell_ = {};
}

// Counts the byte before storing it, so a row of exactly max_row_bytes still fits. The byte that
// crosses the limit falls through to the second test and is itself checked for content.
void CsvRowParser::add(char c) {
    if (!over_ && ++row_bytes_ > limits_.max_row_bytes) {
        go_over("row is longer than " + std::to_string(limits_.max_row_bytes) + " bytes");
    }
    if (over_) {
        if (!is_blank_byte(c)) over_content_ = true;
        return;
    }
    cell_ += c;
}

void CsvRowParser::end_cell() {
    // row_ holds the finished cells. This delimiter finishes one more and opens another, hence the
    // 2. With a limit of 3, the third delimiter finds two cells stored, and 2 + 2 > 3 puts the row
    // over.
    if (!over_ && row_.size() + 2 > limits_.max_columns) {
        go_over("row has more than " + std::to_string(limits_.max_columns) + " columns");
    }
    // Delimiters use up the byte limit as well, so a row of nothing but empty cells cannot grow
    // without bound. The !over_ test keeps the column fault from being replaced by this one.
    if (!over_ && ++row_bytes_ > limits_.max_row_bytes) {
        go_over("row is longer than " + std::to_string(limits_.max_row_bytes) + " bytes");
    }
    if (over_) return;
    row_.push_back(std::move(cell_));
    cell_.clear();
}

void CsvRowParser::end_row(CsvRows& out) {
    if (over_) {
        // A row of nothing but blanks is dropped, however long; any other ends the parse.
        if (over_content_) overflow_ = CsvRowOverflow{kept_rows_ + 1, std::move(over_fault_)};
        over_ = false;
        over_content_ = false;
        over_fault_.clear();
        row_bytes_ = 0;
        return;
    }
    row_.push_back(std::move(cell_));
    cell_.clear();
    row_bytes_ = 0;
    if (std::ranges::any_of(row_, [](const std::string& c) { return !is_blank(c); })) {
        out.push_back(std::move(row_));
        ++kept_rows_;
    }
    // A moved-from vector has no promised contents, so it is cleared before the next row uses it.
    row_.clear();
}

// A state machine that takes one byte at a time. Its pending flags are members, so a "\r\n" or a
// doubled quote split between two calls reads the same as in one piece. Once overflow_ is set, the
// remaining input is ignored.
void CsvRowParser::feed(std::string_view text, CsvRows& out) {
    // Delimiters, quotes and line ends are ASCII, so walking bytes never splits a character.
    for (const char c : text) {
        if (overflow_) return;
        // The '\r' has already ended the row, so a '\n' right after it is swallowed and does not
        // end a second one.
        if (cr_pending_) {
            cr_pending_ = false;
            if (c == '\n') continue;
        }
        // A quote inside quotes may close them or be the first half of a doubled quote, and only
        // the next byte tells. "a""b" in quotes yields a"b; any other byte closes the quotes and
        // is then handled below as ordinary text.
        if (quote_pending_) {
            quote_pending_ = false;
            if (c == '"') {
                add('"');
                continue;
            }
            in_quotes_ = false;
        }
        if (c == '"') {
            if (in_quotes_) {
                quote_pending_ = true;
            } else {
                // Quotes open anywhere in a cell, not just at its start, so ab"c,d" is the single
                // cell abc,d.
                in_quotes_ = true;
            }
        } else if (in_quotes_) {
            // Delimiters and line ends are plain content here, which lets a quoted cell span
            // several lines.
            add(c);
        } else if (c == delimiter_) {
            end_cell();
        } else if (c == '\n') {
            end_row(out);
        } else if (c == '\r') {
            end_row(out);
            cr_pending_ = true;
        } else {
            add(c);
        }
    }
}

void CsvRowParser::finish(CsvRows& out) {
    if (overflow_) return;
    quote_pending_ = false;
    in_quotes_ = false;
    cr_pending_ = false;
    // Flushes a last row that has no line end. After "a," the cell is empty but row_ is not, so
    // the row still gets its empty second cell. After a final line end both are empty and nothing
    // is added.
    if (!cell_.empty() || !row_.empty() || over_) end_row(out);
}

CsvRows parse_cli_csv_rows(std::string_view text) {
    CsvRowParser parser(CsvRowParser::detect_delimiter(text));
    CsvRows rows;
    parser.feed(text, rows);
    parser.finish(rows);
    return rows;
}

// Lowercases first, then keeps ASCII letters, digits and underscores, so "Trade Date" becomes
// "tradedate". A header with none of these becomes empty.
std::string normalize_cli_header(std::string_view text) {
    std::string out;
    for (char c : base::to_lower_unicode(text)) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) out += c;
    }
    return out;
}

std::optional<std::size_t> find_cli_column_index(std::span<const std::string> headers,
                                                 std::span<const std::string_view> aliases) {
    // The alias order decides, not the column order: with headers "date", "time" and aliases
    // "time", "date" the result is 1. Among equal headers the leftmost wins. The match is exact,
    // so both sides must be normalized alike.
    for (std::string_view alias : aliases) {
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (headers[i] == alias) return i;
        }
    }
    return std::nullopt;
}

std::optional<double> parse_cli_number(std::string_view text) {
    std::string s;
    // Spaces inside the number go too, so "1 234" reads as 1234.
    for (char c : base::trim_unicode_whitespace(text)) {
        if (c != ' ') s += c;
    }
    if (s.empty()) return std::nullopt;

    const auto last_comma = s.rfind(',');
    const auto last_dot = s.rfind('.');
    const bool commas = last_comma != std::string::npos;
    const bool dots = last_dot != std::string::npos;
    // When both marks occur, the one further right is the decimal mark and the other is removed as
    // a separator.
    if (commas && dots && last_comma < last_dot) {
        std::erase(s, ',');  // "1,234.56": thousands separators
    } else if (commas && dots) {
        std::erase(s, '.');  // "1.234,56"
        std::ranges::replace(s, ',', '.');
    } else if (commas) {
        // Commas alone are decimal marks: "1,5" is 1.5 and "1,234" is 1.234. With two of them, as
        // in "1,234,567", parsing stops at the second dot and the end check below rejects the
        // text.
        std::ranges::replace(s, ',', '.');
    }

    // from_chars takes a "-" but no "+"; one "+" is allowed, never "+-".
    std::string_view digits = s;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return std::nullopt;
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                           std::chars_format::general);
    // from_chars stops quietly at the first byte it cannot use, so the end must be compared to
    // refuse "12abc". It also accepts "inf" and "nan", which isfinite turns away.
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::expected<std::string, std::string> normalize_cli_date_and_time(
    std::string_view date, std::optional<std::string_view> time,
    std::optional<std::string_view> default_time) {
    const std::string_view d = base::trim_unicode_whitespace(date);
    if (d.empty()) return std::unexpected(std::string("missing date value"));
    // A blank time cell is treated like an absent one, so both fall back to the default time.
    std::string_view t = time ? base::trim_unicode_whitespace(*time) : std::string_view{};
    if (t.empty()) {
        if (!default_time) return std::unexpected(std::string("missing time value"));
        t = *default_time;
    }
    // A time without a zone of its own is UTC.
    const std::string_view tail = t.substr(t.size() > 6 ? t.size() - 6 : 0);
    const bool zoned = t.ends_with('Z') || tail.find_first_of("+-") != std::string_view::npos;
    // "2024-03-01" and "10:30:00" join to "2024-03-01T10:30:00Z".
    std::string joined = std::string(d) + "T" + std::string(t) + (zoned ? "" : "Z");

    auto parsed = native_utils::parse_rfc3339(joined);
    if (!parsed) return std::unexpected("invalid date/time '" + joined + "': " + parsed.error());
    return native_utils::epoch_seconds_to_quote_timestamp(parsed->seconds);
}

std::expected<std::string, std::string> normalize_cli_timestamp_value(
    std::string_view text, std::optional<std::string_view> default_time) {
    const std::string_view t = base::trim_unicode_whitespace(text);
    if (t.empty()) return std::unexpected(std::string("missing timestamp value"));
    // A complete timestamp is tried first and keeps its own time; the default is used just for
    // text that fails here and has no 'T'.
    if (auto parsed = native_utils::parse_rfc3339(t)) {
        return native_utils::epoch_seconds_to_quote_timestamp(parsed->seconds);
    }
    // A text that already holds a time part never gets the default time added.
    if (t.find('T') != std::string_view::npos) {
        return std::unexpected(std::string("missing time value"));
    }
    return normalize_cli_date_and_time(t, std::nullopt, default_time);
}

}  // namespace morrowdesk::cli_ops
