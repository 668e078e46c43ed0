// Reading historical rows out of a CSV or JSON body: columns and series paths, the timestamp
// texts services send, and the order and de-duplication of the rows.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/base.hpp"
#include "models/json_error.hpp"
#include "models/json_text.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

using Json = nlohmann::ordered_json;
using Rows = std::vector<models::HistoricalQuoteRowOut>;

// Reads a downloaded body into rows of time, price and optional open, low, high and volume.
// parse_historical_rows picks the CSV or JSON reader by the server's format; both bring text times
// to one form through parse_timestamp_string. A row whose time or price cannot be read stays in
// the list with an error, whereas a price that reads as zero, negative or not finite fails the
// whole body. Rows come back in body order, so callers run sort_and_dedup_historical_rows
// afterwards. The JSON path functions return pointers into the parsed document, which must outlive
// them.
constexpr std::int64_t MARKET_CLOSE_SECOND_OF_DAY = 20 * 3600;
constexpr std::string_view PRICE_NOT_POSITIVE =
    "Historical quote download/extraction error: price must be greater than 0";

std::string_view trim(std::string_view text) { return models::trim_unicode_whitespace(text); }

// The finite check is needed beside the comparison because positive infinity is greater than 0;
// NaN fails as well.
bool usable_price(double price) { return std::isfinite(price) && price > 0; }

constexpr std::string_view INVALID_TIME = "Invalid date/time";
constexpr std::string_view INVALID_PRICE = "Invalid price";

// A row the import cannot take: kept with its time (as read, or the text as sent), so that the
// preview counts and lists it as invalid instead of the row vanishing before anyone sees it.
models::HistoricalQuoteRowOut unreadable_row(std::string time_text, std::string_view why) {
    // A set error is what marks the row as unreadable: sort_and_dedup_historical_rows tests it to
    // exempt the row from de-duplication.
    models::HistoricalQuoteRowOut row;
    row.timestamp = std::move(time_text);
    row.error = std::string(why);
    return row;
}

std::optional<std::string> utc_text(std::int64_t seconds, std::uint32_t nanos = 0) {
    return native_utils::utc_rfc3339_text({seconds, nanos});
}

// ---- CSV ----------------------------------------------------------------------------------------

std::optional<std::size_t> find_column(const std::vector<std::string>& header,
                                       std::string_view name) {
    // When a header repeats a name, the leftmost column wins.
    for (std::size_t i = 0; i < header.size(); ++i)
        if (base::ascii_iequals(header[i], name)) return i;
    return std::nullopt;
}

// A field that is not configured and one the header lacks give the same answer, so optional
// columns never fail the import; parse_csv_rows turns the same miss into an error for time and
// price.
std::optional<std::size_t> find_optional_column(const std::vector<std::string>& header,
                                                const std::optional<std::string>& name) {
    return name ? find_column(header, *name) : std::nullopt;
}

std::expected<Rows, std::string> parse_csv_rows(std::string_view body,
                                                const models::ImportServer& server) {
    std::vector<std::string_view> lines;
    // The bound is <= so that the step to end + 1 ends the loop: without a closing newline, end is
    // body.size() and start passes it. A body that does end in a newline yields one more empty
    // line, which is dropped below.
    for (std::size_t start = 0; start <= body.size();) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (end < body.size() && line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    Rows rows;
    // An empty or blank body is a result with no rows, not a missing-field error.
    if (lines.empty()) return rows;

    // The header line alone decides the delimiter for the whole body. With Date;Close it is the
    // semicolon, so a later cell such as 1,25 stays in one piece; without a semicolon the comma is
    // used.
    const char delimiter = lines.front().find(';') != std::string_view::npos ? ';' : ',';
    const auto header = parse_csv_record(lines.front(), delimiter);
    const auto time_col = find_column(header, server.time_field);
    if (!time_col) return std::unexpected("Historical CSV missing field: " + server.time_field);
    const auto price_col = find_column(header, server.price_field);
    if (!price_col) return std::unexpected("Historical CSV missing field: " + server.price_field);
    const auto open_col = find_optional_column(header, server.open_field);
    const auto low_col = find_optional_column(header, server.low_field);
    const auto high_col = find_optional_column(header, server.high_field);
    const auto volume_col = find_optional_column(header, server.volume_field);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = parse_csv_record(lines[i], delimiter);
        // A row with fewer cells than the header reads as empty text in the missing columns,
        // instead of indexing past the end.
        auto cell = [&](std::size_t index) -> std::string_view {
            return index < cells.size() ? std::string_view(cells[index]) : std::string_view();
        };
        auto optional_value = [&](std::optional<std::size_t> index) -> std::optional<double> {
            if (!index) return std::nullopt;
            return native_utils::parse_number(cell(*index), server.number_format);
        };
        auto timestamp = parse_timestamp_string(cell(*time_col));
        const auto price = native_utils::parse_number(cell(*price_col), server.number_format);
        // When neither time nor price can be read, the time's error is reported along with the
        // cell's text. When only the price is bad, the row keeps its converted time.
        if (!timestamp || !price) {
            rows.push_back(timestamp
                               ? unreadable_row(std::move(*timestamp), INVALID_PRICE)
                               : unreadable_row(std::string(trim(cell(*time_col))), INVALID_TIME));
            continue;
        }
        // Unlike an unreadable price, one that reads as 0 or less ends the parse, and the rows
        // gathered so far are discarded.
        if (!usable_price(*price)) return std::unexpected(std::string(PRICE_NOT_POSITIVE));
        // The values are matched to the row's fields by position, with low before high. Both are
        // optional numbers, so swapping them would still compile.
        rows.push_back({std::move(*timestamp), *price, optional_value(open_col),
                        optional_value(low_col), optional_value(high_col),
                        optional_value(volume_col)});
    }
    return rows;
}

// ---- JSON ---------------------------------------------------------------------------------------

using Series = std::vector<const Json*>;

// The unsigned test must come first, since nlohmann's is_number_integer is also true for unsigned
// values and a conversion above the signed maximum would not keep the value. Fractional numbers
// give nothing.
std::optional<std::int64_t> json_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::string> json_timestamp(const Json& value) {
    if (const auto seconds = json_integer(value)) return utc_text(*seconds);
    if (value.is_string()) return parse_timestamp_string(value.get_ref<const std::string&>());
    return std::nullopt;
}

// The server's number format matters for strings only; a JSON number is taken as it is.
std::optional<double> json_number(const Json& value, std::string_view number_format) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        return native_utils::parse_number(trim(value.get_ref<const std::string&>()), number_format);
    return std::nullopt;
}

std::optional<Series> optional_series(const Json& root, const std::optional<std::string>& path) {
    return path ? resolve_json_series(root, *path) : std::nullopt;
}

std::expected<Rows, std::string> parse_json_rows(std::string_view body,
                                                 const models::ImportServer& server) {
    const auto root = models::parse_json_text(body);
    if (!root) return std::unexpected("Historical JSON parse failed: " + root.error().display());
    const auto times = resolve_json_series(*root, server.time_field);
    if (!times) return std::unexpected("Historical JSON field not found: " + server.time_field);
    const auto prices = resolve_json_series(*root, server.price_field);
    if (!prices) return std::unexpected("Historical JSON field not found: " + server.price_field);
    const auto opens = optional_series(*root, server.open_field);
    const auto lows = optional_series(*root, server.low_field);
    const auto highs = optional_series(*root, server.high_field);
    const auto volumes = optional_series(*root, server.volume_field);

    Rows rows;
    // Times and prices pair up by position, so what the longer series has beyond the shorter is
    // left out: 5 times and 4 prices give 4 rows.
    const std::size_t count = std::min(times->size(), prices->size());
    for (std::size_t k = 0; k < count; ++k) {
        auto optional_value = [&](const std::optional<Series>& series) -> std::optional<double> {
            // An optional series may be shorter than the required ones; the rows past its end go
            // without that value.
            if (!series || k >= series->size()) return std::nullopt;
            return json_number(*(*series)[k], server.number_format);
        };
        const Json& time_value = *(*times)[k];
        auto timestamp = json_timestamp(time_value);
        const auto price = json_number(*(*prices)[k], server.number_format);
        if (timestamp && !price) {
            rows.push_back(unreadable_row(std::move(*timestamp), INVALID_PRICE));
            continue;
        }
        if (!timestamp) {
            // The time as sent, so that the preview shows which row it was.
            std::string text = time_value.is_string() ? time_value.get<std::string>()
                               : time_value.is_null() ? std::string()
                                                      : time_value.dump();
            rows.push_back(unreadable_row(std::move(text), INVALID_TIME));
            continue;
        }
        if (!usable_price(*price)) return std::unexpected(std::string(PRICE_NOT_POSITIVE));
        rows.push_back({std::move(*timestamp), *price, optional_value(opens), optional_value(lows),
                        optional_value(highs), optional_value(volumes)});
    }
    return rows;
}

// A bracketed index: decimal digits with an optional leading "+".
std::optional<std::size_t> parse_index(std::string_view text) {
    // One sign is dropped here because from_chars takes no leading plus: +2 gives 2, while ++2 is
    // refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    // The digits must fill the brackets entirely, so 1x is refused, as is an index too large for
    // the type.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return index;
}

// Follows one dot-free piece of a path: an optional key, then its indexes from left to right. For
// rows[2][0] it looks up rows, takes element 2, cuts the rest to [0] and takes element 0 of that.
// A piece that starts with a bracket indexes the current value directly. A missing key, a wrong
// kind of value or an index past the end gives null.
const Json* walk_segment(const Json* current, std::string_view segment) {
    const std::size_t bracket = segment.find('[');
    const std::string_view key = segment.substr(0, bracket);
    if (!key.empty()) {
        if (!current->is_object()) return nullptr;
        const auto it = current->find(key);
        if (it == current->end()) return nullptr;
        current = &*it;
    }
    std::string_view rest =
        bracket == std::string_view::npos ? std::string_view() : segment.substr(bracket);
    // Text between a closing bracket and the next opening one is not part of any index.
    for (std::size_t open = rest.find('['); open != std::string_view::npos; open = rest.find('[')) {
        const std::size_t close = rest.find(']', open);
        if (close == std::string_view::npos) return nullptr;
        const auto index = parse_index(rest.substr(open + 1, close - open - 1));
        if (!index || !current->is_array() || *index >= current->size()) return nullptr;
        current = &(*current)[*index];
        rest.remove_prefix(close + 1);
    }
    return current;
}

}  // namespace

// Splits one line into trimmed cells. Quotes switch the delimiter off and are not kept, and a
// doubled quote inside them stands for one: "1,5",2 gives 1,5 and 2, and "a""b" gives a"b.
// Trimming also applies to text that was quoted.
std::vector<std::string> parse_csv_record(std::string_view line, char delimiter) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cell += '"';
                    // Steps over the second quote of the pair, which would otherwise be read as
                    // the closing one.
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == delimiter) {
            cells.emplace_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last cell has no delimiter behind it, so it is added here; a line ending in a delimiter
    // thus gets a final empty cell.
    cells.emplace_back(trim(cell));
    return cells;
}

const Json* resolve_json_path(const Json& value, std::string_view path) {
    const Json* current = &value;
    while (!path.empty()) {
        const std::size_t dot = path.find('.');
        const std::string_view segment = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        // Empty pieces are skipped, so a..b and .a.b mean the same as a.b, and an empty path
        // answers the value itself.
        if (segment.empty()) continue;
        current = walk_segment(current, segment);
        if (current == nullptr) return nullptr;
    }
    return current;
}

// Without [] the path names one value: an array gives its elements, anything else a series of one.
// With [] the part before it names a list and the part after is looked up in each element, so
// data.rows[].close collects close from every row. An empty list gives an empty series, which is
// not the same as the path not being found.
std::optional<std::vector<const Json*>> resolve_json_series(const Json& root,
                                                            std::string_view path) {
    path = trim(path);
    if (path.empty()) return std::nullopt;
    // Only the first [] opens a list. A second one stays in the part after it, where it reads as
    // an empty index and makes the lookup fail.
    const std::size_t marker = path.find("[]");
    if (marker == std::string_view::npos) {
        const Json* found = resolve_json_path(root, path);
        if (found == nullptr) return std::nullopt;
        Series series;
        if (found->is_array()) {
            for (const auto& element : *found) series.push_back(&element);
        } else {
            series.push_back(found);
        }
        return series;
    }
    std::string_view before = path.substr(0, marker);
    while (before.ends_with('.')) before.remove_suffix(1);
    std::string_view after = path.substr(marker + 2);
    while (after.starts_with('.')) after.remove_prefix(1);
    // A path that starts with [] means the document itself is the list.
    const Json* list = before.empty() ? &root : resolve_json_path(root, before);
    if (list == nullptr || !list->is_array()) return std::nullopt;
    Series series;
    for (const auto& element : *list) {
        const Json* value = after.empty() ? &element : resolve_json_path(element, after);
        // One element without the value fails the whole series. Leaving it out would move the
        // later values up a place and pair prices with the wrong times.
        if (value == nullptr) return std::nullopt;
        series.push_back(value);
    }
    return series;
}

// A reading of exactly 00:00:00 local time is treated as a date without a time and moved to 20:00
// on the same local date; one second later it stays as it is. Where local time is UTC, 1709251200
// becomes 1709323200, which is 72000 seconds on.
std::optional<std::int64_t> with_local_market_close_fallback(std::int64_t instant) {
    const auto local = native_utils::local_reading_at(instant);
    if (local.second_of_day != 0) return instant;
    return native_utils::resolve_local_date_time(local.date, MARKET_CLOSE_SECOND_OF_DAY);
}

// Tries three readings in turn: a plain date, epoch seconds, then an RFC 3339 date-time. The first
// that fits decides, and a failure inside it ends the search rather than passing to the next.
std::optional<std::string> parse_timestamp_string(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;

    if (const auto date = native_utils::parse_year_month_day(text)) {
        const auto midnight = native_utils::resolve_local_date_time(*date, 0);
        if (!midnight) return std::nullopt;
        // The date was resolved to local midnight just above, so this step is what places a plain
        // date at 20:00.
        const auto close = with_local_market_close_fallback(*midnight);
        if (!close) return std::nullopt;
        return utc_text(*close);
    }

    // Digits are epoch seconds and are not moved to the evening, matching the integers in
    // json_timestamp. A number too large for 64 bits gives nothing.
    if (std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return utc_text(seconds);
    }

    std::string written(text);
    auto instant = native_utils::parse_rfc3339(written);
    if (!instant) {
        // A date-time without an offset is taken as UTC.
        written += 'Z';
        instant = native_utils::parse_rfc3339(written);
        if (!instant) return std::nullopt;
    }
    const auto moved = with_local_market_close_fallback(instant->seconds);
    if (!moved) return std::nullopt;
    // An instant that was not moved keeps its text as sent, offset and fraction included, or with
    // the Z added above. A moved one is written anew in UTC.
    if (*moved == instant->seconds) return written;
    return utc_text(*moved);
}

// Sorts by instant and keeps one readable row for each. Of two texts for the same second the one
// that sorts first stays, so a time ending in +00:00 is kept over the same time ending in Z. Where
// the texts are equal too, the stable sort lets the row that came first in the body win.
void sort_and_dedup_historical_rows(std::vector<models::HistoricalQuoteRowOut>& rows) {
    struct Keyed {
        std::optional<std::int64_t> seconds;
        models::HistoricalQuoteRowOut row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) {
        const auto seconds = native_utils::normalize_quote_timestamp_epoch_seconds(row.timestamp);
        keyed.push_back({seconds ? std::optional(*seconds) : std::nullopt, std::move(row)});
    }
    std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
        if (a.seconds && b.seconds && *a.seconds != *b.seconds) return *a.seconds < *b.seconds;
        return a.row.timestamp < b.row.timestamp;
    });
    rows.clear();
    // Points into `keyed`, which no longer changes, and not into `rows`, which may reallocate as
    // it grows. Unreadable rows do not move it, so two duplicates with such a row between them are
    // still recognised.
    const Keyed* kept = nullptr;
    for (const auto& k : keyed) {
        // An unreadable row is no quote of its instant: each one stays, to be counted.
        if (k.row.error) {
            rows.push_back(k.row);
            continue;
        }
        if (kept != nullptr) {
            const bool same = kept->seconds && k.seconds ? *kept->seconds == *k.seconds
                                                         : kept->row.timestamp == k.row.timestamp;
            // Comparing with the last kept row is enough because sorting has put rows of the same
            // instant behind one another.
            if (same) continue;
        }
        rows.push_back(k.row);
        kept = &k;
    }
}

std::expected<std::vector<models::HistoricalQuoteRowOut>, std::string> parse_historical_rows(
    std::string_view body, const models::ImportServer& server) {
    // The format name matches without regard to ASCII case; one that is neither csv nor json is an
    // error, not an empty result.
    if (base::ascii_iequals(server.format, "csv")) return parse_csv_rows(body, server);
    if (base::ascii_iequals(server.format, "json")) return parse_json_rows(body, server);
    return std::unexpected("Unsupported historical format: " + server.format);
}

}  // namespace morrowdesk::quote_ops
