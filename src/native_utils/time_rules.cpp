// Time texts shared by every quote and transaction write: RFC 3339 input, the fixed output form,
// transaction-date rules, the machine's local day, and the decisions of the quote upsert.

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/base.hpp"
#include "native_utils/civil_time.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {
namespace {

// Converts between time texts, epoch seconds and the machine's local calendar, and decides how a
// quote upsert treats rows of the same day. Input texts pass through one strict RFC 3339 parser,
// which yields a UTC instant; quote times are then written back in a fixed UTC form with zero
// milliseconds. The local-time functions share a per-thread memo of the time zone and add or
// subtract its offset, with a null zone standing for UTC. Most failures come back as a text or an
// empty optional, and zone library exceptions are caught in the functions that apply the zone.
constexpr std::string_view FALLBACK_TIMESTAMP = "1970-01-01T00:00:00.000Z";

// The descriptions follow the usual wording of date parsers.
constexpr std::string_view TOO_SHORT = "premature end of input";
constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view TOO_LONG = "trailing input";

// Reads a text from left to right and moves only past characters it has accepted. Running out of
// text and meeting a wrong character are told apart, and that difference reaches the user in the
// error text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Reads exactly `count` ASCII digits.
    std::expected<int, std::string_view> digits(std::size_t count) {
        // An int holds up to nine digits; the parser asks for at most four.
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ >= text_.size()) return std::unexpected(TOO_SHORT);
            const char c = text_[pos_];
            if (c < '0' || c > '9') return std::unexpected(INVALID);
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }
    std::expected<char, std::string_view> one_of(std::string_view allowed) {
        if (pos_ >= text_.size()) return std::unexpected(TOO_SHORT);
        const char c = text_[pos_];
        if (allowed.find(c) == std::string_view::npos) return std::unexpected(INVALID);
        ++pos_;
        return c;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool peek_digit() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }
    // Has no bounds check, so a successful peek or peek_digit must come first.
    char take() { return text_[pos_++]; }

private:
    // Only a view: the text must outlive the cursor.
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Keeps the field-by-field reader flat: the first failure is the description returned.
#define MD_TRY_ASSIGN(var, expr)                                                  \
    auto var##_result = (expr);                                                   \
    if (!var##_result) return std::unexpected(std::string(var##_result.error())); \
    auto var = *var##_result
// For steps whose value is not needed, such as separators. The result lives inside the if, so the
// macro can be repeated in one scope.
#define MD_TRY_TEXT(expr)                      \
    if (auto try_result = (expr); !try_result) \
    return std::unexpected(std::string(try_result.error()))

// The tz database zone used as local time: TZ when set (as the C library reads it), otherwise
// the system's configured zone. A TZ value the database does not know means UTC (nullptr), as
// it does for the C library.
const date::time_zone* find_local_zone() noexcept {
    try {
        if (const char* tz = std::getenv("TZ"); tz != nullptr) {
            // The forms the C library accepts are cut down to a database name:
            // ":/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin". The colon has to go
            // first, or the path prefix would not match.
            std::string_view name = tz;
            if (name.starts_with(':')) name.remove_prefix(1);
            constexpr std::string_view zoneinfo = "/usr/share/zoneinfo/";
            if (name.starts_with(zoneinfo)) name.remove_prefix(zoneinfo.size());
            // A TZ that is set but empty means UTC, unlike an unset TZ, which goes on to the
            // system zone.
            if (name.empty()) return nullptr;
            try {
                return date::locate_zone(name);
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        return date::current_zone();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The zone is looked up again only when TZ changes: finding the system's zone reads
// /etc/localtime, which is too slow to do for every stored quote.
const date::time_zone* local_zone() noexcept {
    struct Memo {
        // Needed because a null zone is a valid remembered answer and cannot mark an unfilled
        // memo.
        bool filled = false;
        // Kept apart from the text, since unset and empty TZ both store "" but lead to different
        // zones.
        bool tz_set = false;
        std::string tz;
        const date::time_zone* zone = nullptr;
    };
    // One memo per thread, so no lock is needed around it.
    thread_local Memo memo;
    const char* tz = std::getenv("TZ");
    const bool tz_set = tz != nullptr;
    if (!memo.filled || memo.tz_set != tz_set || (tz_set && memo.tz != tz)) {
        memo.zone = find_local_zone();
        memo.tz_set = tz_set;
        memo.tz = tz_set ? tz : "";
        memo.filled = true;
    }
    return memo.zone;
}

// Seconds to add to UTC to get local time, positive east of Greenwich: 3600 for +01:00. The zone
// lookup may throw, and callers catch it.
std::int64_t utc_offset_at(const date::time_zone* zone, std::int64_t instant) {
    if (zone == nullptr) return 0;
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{instant}});
    return info.offset.count();
}

// The one instant at which local midnight of `day` happens, or none in a gap or an overlap.
std::optional<std::int64_t> resolve_local_midnight(const date::time_zone* zone,
                                                   const CalendarDate& day) {
    const std::int64_t local = civil::days_from_civil(day) * civil::SECONDS_PER_DAY;
    if (zone == nullptr) return local;
    const auto info = zone->get_info(date::local_seconds{std::chrono::seconds{local}});
    // A clock change can skip midnight or make it happen twice; neither gives one answer, so none
    // is returned.
    if (info.result != date::local_info::unique) return std::nullopt;
    // For 2 January 1970 in a +01:00 zone, local is 86400 and the instant is 86400 - 3600 = 82800.
    return local - info.first.offset.count();
}

}  // namespace

// Accepts one date-time with a mandatory zone and nothing around it. Fields are read in text order
// first and their ranges checked afterwards, so a malformed text reports its shape before any
// impossible value.
std::expected<ParsedInstant, std::string> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    MD_TRY_ASSIGN(year, in.digits(4));
    MD_TRY_TEXT(in.one_of("-"));
    MD_TRY_ASSIGN(month, in.digits(2));
    MD_TRY_TEXT(in.one_of("-"));
    MD_TRY_ASSIGN(day, in.digits(2));
    MD_TRY_TEXT(in.one_of("Tt "));
    MD_TRY_ASSIGN(hour, in.digits(2));
    MD_TRY_TEXT(in.one_of(":"));
    MD_TRY_ASSIGN(minute, in.digits(2));
    MD_TRY_TEXT(in.one_of(":"));
    MD_TRY_ASSIGN(second, in.digits(2));

    std::uint32_t nanos = 0;
    if (in.peek('.')) {
        in.take();
        if (!in.peek_digit())
            return std::unexpected(std::string(in.at_end() ? TOO_SHORT : INVALID));
        // Each digit is worth a tenth of the one before: ".25" gives 200'000'000 + 50'000'000.
        // After nine digits the scale reaches 0, so further digits are still consumed but add
        // nothing.
        std::uint32_t scale = 100'000'000;
        while (in.peek_digit()) {
            const auto digit = static_cast<std::uint32_t>(in.take() - '0');
            nanos += digit * scale;  // digits past the ninth are dropped
            scale /= 10;
        }
    }

    std::int64_t offset = 0;
    MD_TRY_ASSIGN(zone, in.one_of("Zz+-"));
    if (zone == '+' || zone == '-') {
        MD_TRY_ASSIGN(off_hour, in.digits(2));
        MD_TRY_TEXT(in.one_of(":"));
        MD_TRY_ASSIGN(off_minute, in.digits(2));
        if (off_hour > 23 || off_minute > 59) return std::unexpected(std::string(OUT_OF_RANGE));
        // The sign covers hours and minutes together: "+05:30" is 19800 and "-08:00" is -28800.
        offset = (off_hour * 3600 + off_minute * 60) * (zone == '-' ? -1 : 1);
    }
    if (!in.at_end()) return std::unexpected(std::string(TOO_LONG));

    const CalendarDate date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
    if (!civil::valid(date) || hour > 23 || minute > 59 || second > 60) {
        return std::unexpected(std::string(OUT_OF_RANGE));
    }
    // A leap second counts as the last ordinary second of its minute.
    const int whole_second = second == 60 ? 59 : second;
    const std::int64_t local = civil::days_from_civil(date) * civil::SECONDS_PER_DAY + hour * 3600 +
                               minute * 60 + whole_second;
    // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00:00+05:30
    // becomes 04:30:00 UTC.
    return ParsedInstant{local - offset, nanos};
}

std::int64_t now_epoch_seconds() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::string now_utc_timestamp_millis_zero() {
    return epoch_seconds_to_quote_timestamp(now_epoch_seconds());
}

// Writes the fixed quote form, always UTC and with zero milliseconds. Second 0 gives
// 1970-01-01T00:00:00.000Z.
std::string epoch_seconds_to_quote_timestamp(std::int64_t seconds) {
    const std::int64_t days = civil::floor_div(seconds, civil::SECONDS_PER_DAY);
    const std::int64_t second_of_day = seconds - days * civil::SECONDS_PER_DAY;
    const CalendarDate date = civil::civil_from_days(days);
    // A year outside the supported calendar yields the epoch text instead of an error, since this
    // function has no way to fail.
    if (!civil::in_range(date.year)) return std::string(FALLBACK_TIMESTAMP);
    if (date.year >= 0 && date.year <= 9999) {
        // Written by hand: an import normalises every row's time through here.
        std::string out = "0000-00-00T00:00:00.000Z";
        // Fills a field from its last digit backwards, overwriting the zeros of the template:
        // put(5, 7, 2) leaves "07" at positions 5 and 6. Digits beyond the width would be lost,
        // which is why the year is limited to 0 to 9999 above.
        auto put = [&out](std::size_t at, std::int64_t value, int digits) {
            for (int i = digits - 1; i >= 0; --i, value /= 10) {
                out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            }
        };
        put(0, date.year, 4);
        put(5, date.month, 2);
        put(8, date.day, 2);
        put(11, second_of_day / 3600, 2);
        put(14, second_of_day / 60 % 60, 2);
        put(17, second_of_day % 60, 2);
        return out;
    }
    // Only years that do not fit four plain digits come here, where format_year writes them.
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", civil::format_year(date.year),
                       date.month, date.day, second_of_day / 3600, second_of_day / 60 % 60,
                       second_of_day % 60);
}

std::optional<std::string> normalize_timestamp_if_rfc3339(std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    // The fraction is dropped, not rounded: a time ending in 00.9 comes out as 00.000.
    return epoch_seconds_to_quote_timestamp(parsed->seconds);
}

// Never fails: a number is taken as epoch seconds, an RFC 3339 text is normalised, and anything
// else is passed through unchanged.
std::string tx_date_value_to_output(std::string_view text) {
    if (const auto seconds = parse_numeric_row_id(text)) {
        return epoch_seconds_to_quote_timestamp(*seconds);
    }
    if (auto normalized = normalize_timestamp_if_rfc3339(text)) return std::move(*normalized);
    return std::string(text);
}

std::expected<std::int64_t, std::string> normalize_tx_date_epoch_seconds(std::string_view text) {
    // Numbers must be tried before the length rule, because an epoch value such as 1704067200 has
    // ten characters, just like a date.
    if (const auto seconds = parse_numeric_row_id(text)) return *seconds;
    // A date-only text means noon UTC of that day; the length is counted in bytes, untrimmed.
    const auto parsed = text.size() == 10 ? parse_rfc3339(std::string(text) + "T12:00:00.000Z")
                                          : parse_rfc3339(text);
    if (!parsed)
        return std::unexpected(
            fmt::format("invalid transaction date '{}': {}", text, parsed.error()));
    return parsed->seconds;
}

std::expected<std::int64_t, std::string> normalize_quote_timestamp_epoch_seconds(
    std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed)
        return std::unexpected(
            fmt::format("invalid quote timestamp '{}': {}", text, parsed.error()));
    return parsed->seconds;
}

// Parses the text and leaves the work to the overload below. Callers that already hold the instant
// can use that one directly and avoid a second parse.
std::expected<LocalDayBounds, std::string> get_local_day_bounds_epoch_seconds(
    std::string_view timestamp) {
    MD_ASSIGN_OR_RETURN(const auto instant, normalize_quote_timestamp_epoch_seconds(timestamp));
    return get_local_day_bounds_epoch_seconds(timestamp, instant);
}

// Returns the instants of local midnight on that day and on the next. The timestamp text serves
// only the error messages; the day comes from instant.
std::expected<LocalDayBounds, std::string> get_local_day_bounds_epoch_seconds(
    std::string_view timestamp, std::int64_t instant) {
    try {
        const date::time_zone* zone = local_zone();
        // Local time is held as seconds since 1970 as if it were UTC, so ordinary day division
        // gives the local day.
        const std::int64_t local = instant + utc_offset_at(zone, instant);
        const std::int64_t day_number = civil::floor_div(local, civil::SECONDS_PER_DAY);
        const auto start = resolve_local_midnight(zone, civil::civil_from_days(day_number));
        if (!start) {
            return std::unexpected(
                fmt::format("failed to resolve local day start for '{}'", timestamp));
        }
        // The end is resolved from the calendar day, not by adding 86400 to the start: a day with
        // a clock change may last 23 or 25 hours.
        const CalendarDate next = civil::civil_from_days(day_number + 1);
        if (!civil::in_range(next.year)) {
            return std::unexpected(
                fmt::format("failed to build next local day for '{}'", timestamp));
        }
        const auto end = resolve_local_midnight(zone, next);
        if (!end) {
            return std::unexpected(
                fmt::format("failed to resolve next local day start for '{}'", timestamp));
        }
        return LocalDayBounds{*start, *end};
    } catch (const std::exception&) {
        // The zone rules could not be applied to this instant.
        return std::unexpected(
            fmt::format("failed to resolve local day start for '{}'", timestamp));
    }
}

LocalDateTime local_now() {
    const std::int64_t now = now_epoch_seconds();
    std::int64_t local = now;
    try {
        // If the lookup throws, the addition has not happened and local still equals now.
        local += utc_offset_at(local_zone(), now);
    } catch (const std::exception&) {
        // Without zone rules the local time is taken as UTC.
    }
    const std::int64_t days = civil::floor_div(local, civil::SECONDS_PER_DAY);
    const std::int64_t second_of_day = local - days * civil::SECONDS_PER_DAY;
    return {civil::civil_from_days(days), static_cast<unsigned>(second_of_day / 3600),
            static_cast<unsigned>(second_of_day / 60 % 60)};
}

std::string local_time_zone_name() {
    const date::time_zone* zone = local_zone();
    return zone == nullptr ? std::string("UTC") : std::string(zone->name());
}

// Gives the local date and the second within it, 0 to 86399. resolve_local_date_time goes the
// other way, though not for times that a clock change skips or repeats.
LocalReading local_reading_at(std::int64_t instant) {
    std::int64_t local = instant;
    try {
        local += utc_offset_at(local_zone(), instant);
    } catch (const std::exception&) {
        // Without zone rules the local time is taken as UTC.
    }
    const std::int64_t days = civil::floor_div(local, civil::SECONDS_PER_DAY);
    return {civil::civil_from_days(days), local - days * civil::SECONDS_PER_DAY};
}

std::optional<std::int64_t> resolve_local_date_time(const CalendarDate& day,
                                                    std::int64_t second_of_day) {
    if (!civil::valid(day)) return std::nullopt;
    try {
        const auto midnight_local = civil::days_from_civil(day) * civil::SECONDS_PER_DAY;
        const std::int64_t local = midnight_local + second_of_day;
        const date::time_zone* zone = local_zone();
        if (zone == nullptr) return local;
        const auto info = zone->get_info(date::local_seconds{std::chrono::seconds{local}});
        // As with midnight, a local time that is skipped or happens twice gives no instant, and no
        // side of the change is picked.
        if (info.result != date::local_info::unique) return std::nullopt;
        return local - info.first.offset.count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unlike the quote form, this keeps a fraction and ends in "+00:00". The year is checked first
// because recurring_date_text itself does not check it.
std::optional<std::string> utc_rfc3339_text(const ParsedInstant& instant) {
    const std::int64_t days = civil::floor_div(instant.seconds, civil::SECONDS_PER_DAY);
    if (!civil::in_range(civil::civil_from_days(days).year)) return std::nullopt;
    return recurring_date_text(instant);
}

std::expected<void, std::string> check_total_quote_not_future(std::string_view item_id,
                                                              std::string_view timestamp_text,
                                                              std::int64_t timestamp,
                                                              std::int64_t now) {
    // The rule covers the TOTAL item alone, and a quote dated exactly now is still allowed.
    if (item_id == TOTAL_ITEM_ID && timestamp > now) {
        return std::unexpected(
            fmt::format("future-dated quotes are not allowed for TOTAL: {}", timestamp_text));
    }
    return {};
}

// Only decides and touches no storage: which same-day rows to delete, which row to update if any,
// and the error prefix for each step.
QuoteUpsertPlan plan_quote_upsert(bool one_quote_per_day, std::optional<std::int64_t> row_id,
                                  std::optional<std::int64_t> same_day_row_id) {
    using DayDelete = QuoteUpsertPlan::DayDelete;
    if (!one_quote_per_day) {
        // Without the one-per-day rule nothing is deleted and same_day_row_id is ignored. With no
        // row id there is nothing to update, so that error text stays empty.
        if (!row_id) return {DayDelete::None, std::nullopt, {}, {}, "failed to insert quote row: "};
        return {DayDelete::None,
                row_id,
                {},
                "failed to update quote row: ",
                "failed to insert quote row: "};
    }
    constexpr std::string_view remove_error = "failed to remove duplicate same-day quotes: ";
    constexpr std::string_view update_error = "failed to update same-day quote row: ";
    constexpr std::string_view insert_error = "failed to insert same-day quote row: ";
    // With no row to keep, every quote of that day may go before the insert. This return also
    // guarantees that one of the two ids is present below.
    if (!row_id && !same_day_row_id) {
        return {DayDelete::All, std::nullopt, remove_error, {}, insert_error};
    }
    // A row already stored for that day wins over the row id the caller gave.
    const std::int64_t target = same_day_row_id ? *same_day_row_id : *row_id;
    // The target is spared from the delete so that it can be updated. With row id 7 given and row
    // 3 stored for that day, row 3 is the target.
    return {DayDelete::AllExceptTarget, target, remove_error, update_error, insert_error};
}

#undef MD_TRY_TEXT
#undef MD_TRY_ASSIGN

}  // namespace morrowdesk::native_utils
