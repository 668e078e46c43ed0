// Dates of recurring templates: reading template dates, the weekly/monthly/yearly step with
// month-end clamping, and which occurrences are due.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/base.hpp"
#include "native_utils/civil_time.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {

// Turns the date texts of a recurring template into the list of occurrences due by a given day.
// Planning starts from the last generated date, or from the start date when there is none, and
// steps forward by the frequency until the candidate passes today or the end date. The arithmetic
// runs on UTC seconds, split into a day number and a time of day wherever the calendar matters.
// Occurrences are written as RFC 3339 text, the form the reader tries first, so a stored
// occurrence can serve as the next starting point.
std::expected<CalendarDate, std::string_view> parse_year_month_day(std::string_view text) {
    constexpr std::string_view too_short = "premature end of input";
    constexpr std::string_view invalid = "input contains invalid characters";
    std::size_t pos = 0;
    // Both lambdas move the shared pos, so they must be called in the order of the text. Exactly
    // count digits are required: in "2024-1-05" the month takes the 1, then meets the dash and
    // reports invalid characters.
    auto number = [&](std::size_t count) -> std::expected<unsigned, std::string_view> {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i, ++pos) {
            if (pos >= text.size()) return std::unexpected(too_short);
            if (text[pos] < '0' || text[pos] > '9') return std::unexpected(invalid);
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        }
        return value;
    };
    auto dash = [&]() -> std::expected<void, std::string_view> {
        if (pos >= text.size()) return std::unexpected(too_short);
        if (text[pos++] != '-') return std::unexpected(invalid);
        return {};
    };
    MD_ASSIGN_OR_RETURN(const auto year, number(4));
    MD_TRY(dash());
    MD_ASSIGN_OR_RETURN(const auto month, number(2));
    MD_TRY(dash());
    MD_ASSIGN_OR_RETURN(const auto day, number(2));
    // The whole text must be used up, so "2024-01-05x" is refused here, before the calendar check.
    if (pos != text.size()) return std::unexpected(std::string_view("trailing input"));
    const CalendarDate date{year, month, day};
    if (!civil::valid(date)) return std::unexpected(std::string_view("input is out of range"));
    return date;
}

namespace {

// Rounding down keeps instants before 1970 on the right day: second -1 belongs to day -1, 31
// December 1969, while truncating division would give day 0.
CalendarDate utc_date_of(const ParsedInstant& instant) {
    return civil::civil_from_days(civil::floor_div(instant.seconds, civil::SECONDS_PER_DAY));
}

// Nanos only settle a tie of whole seconds. They count forward from the second even before 1970,
// so the larger value is the later one there too.
bool later_than(const ParsedInstant& a, const ParsedInstant& b) {
    return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
}

}  // namespace

std::expected<ParsedInstant, std::string> read_recurring_date(std::string_view text) {
    auto instant = parse_rfc3339(text);
    if (instant) return *instant;
    // A date followed by the time separator is a date-time, and its own fault is the one told:
    // a day the calendar lacks is "out of range", not "trailing input" after the date.
    if (text.size() > 10 && (text[10] == 'T' || text[10] == 't' || text[10] == ' ')) {
        return std::unexpected(
            fmt::format("invalid recurring timestamp '{}': {}", text, instant.error()));
    }
    // Whatever is not shaped like a date-time is judged as a bare date, so the error told is the
    // date parser's. A valid date means midnight UTC.
    const auto date = parse_year_month_day(text);
    if (!date) {
        return std::unexpected(
            fmt::format("invalid recurring timestamp '{}': {}", text, date.error()));
    }
    return ParsedInstant{civil::days_from_civil(*date) * civil::SECONDS_PER_DAY, 0};
}

// Moves only the day number and adds the time of day back at the end, so a step keeps the UTC
// clock time. Frequencies are matched exactly, in lower case.
std::expected<ParsedInstant, std::string> add_recurring_interval(const ParsedInstant& occurrence,
                                                                 std::string_view frequency) {
    const std::int64_t days = civil::floor_div(occurrence.seconds, civil::SECONDS_PER_DAY);
    const std::int64_t time_of_day = occurrence.seconds - days * civil::SECONDS_PER_DAY;
    const CalendarDate date = civil::civil_from_days(days);

    std::int64_t next_days = 0;
    if (frequency == "weekly") {
        next_days = days + 7;
        // The day number itself could go on growing; the check is on the calendar year it lands
        // in.
        if (!civil::in_range(civil::civil_from_days(next_days).year)) {
            return std::unexpected(std::string("failed to advance weekly recurring date"));
        }
    } else if (frequency == "monthly" || frequency == "yearly") {
        const bool monthly = frequency == "monthly";
        // Months are counted from year 0 so that the turn of the year needs no special case.
        // Monthly from December 2023 gives 2023 * 12 + 11 + 1 = 24288, which splits into year 2024
        // and month 1.
        const std::int64_t month_index = date.year * 12 + (date.month - 1) + (monthly ? 1 : 12);
        const std::int64_t year = civil::floor_div(month_index, 12);
        if (!civil::in_range(year)) {
            return std::unexpected(fmt::format("failed to advance {} recurring date", frequency));
        }
        const auto month = static_cast<unsigned>(month_index - year * 12 + 1);
        // A day the new month lacks becomes its last day (31 Jan -> 29 Feb in a leap year).
        const unsigned day = std::min(date.day, civil::days_in_month(year, month));
        next_days = civil::days_from_civil({year, month, day});
    } else {
        return std::unexpected(fmt::format("unsupported recurring frequency: {}", frequency));
    }
    // The result falls on a whole second: a start at 10:00:00.5 is followed by an occurrence at
    // 10:00:00.
    return ParsedInstant{next_days * civil::SECONDS_PER_DAY + time_of_day, 0};
}

std::string recurring_date_text(const ParsedInstant& occurrence) {
    const std::int64_t days = civil::floor_div(occurrence.seconds, civil::SECONDS_PER_DAY);
    const std::int64_t time_of_day = occurrence.seconds - days * civil::SECONDS_PER_DAY;
    const CalendarDate date = civil::civil_from_days(days);
    std::string fraction;
    if (occurrence.nanos != 0) {
        // Milli-, micro- or nanosecond digits, whichever shows the value exactly.
        if (occurrence.nanos % 1'000'000 == 0) {
            // The padding keeps leading zeros: 500'000'000 nanos become ".500", and 1'500'000
            // become ".001500" in the next branch.
            fraction = fmt::format(".{:03}", occurrence.nanos / 1'000'000);
        } else if (occurrence.nanos % 1'000 == 0) {
            fraction = fmt::format(".{:06}", occurrence.nanos / 1'000);
        } else {
            fraction = fmt::format(".{:09}", occurrence.nanos);
        }
    }
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", civil::format_year(date.year),
                       date.month, date.day, time_of_day / 3600, time_of_day / 60 % 60,
                       time_of_day % 60, fraction);
}

// On failure the result can hold both dates and an error: the dates found before the fault stay in
// it, and the caller has to look at both. For a weekly start on 1 January 2024 and today 15
// January, the dates are the 1st, 8th and 15th.
DueOccurrences plan_due_occurrences(const RecurringSchedule& schedule, const CalendarDate& today) {
    DueOccurrences out;
    ParsedInstant candidate;
    // With nothing generated yet, the start date is itself the first occurrence. Otherwise the
    // last date is already done and must be stepped once, or it would be planned twice.
    if (!schedule.last_generated_date) {
        const auto start = read_recurring_date(schedule.start_date);
        if (!start) {
            out.error = fmt::format("invalid recurring start_date '{}': {}", schedule.start_date,
                                    start.error());
            return out;
        }
        candidate = *start;
    } else {
        const auto last = read_recurring_date(*schedule.last_generated_date);
        if (!last) {
            out.error = last.error();
            return out;
        }
        const auto next = add_recurring_interval(*last, schedule.frequency);
        if (!next) {
            out.error = next.error();
            return out;
        }
        candidate = *next;
    }

    std::optional<ParsedInstant> end;
    // Due is decided by the UTC day alone, so an occurrence at 23:00 UTC today already counts. The
    // loop ends because each successful step moves at least a week forward.
    while (utc_date_of(candidate) <= today) {
        if (schedule.end_date) {
            // The end date is read at the first due candidate and kept for later rounds. An
            // unreadable one is therefore reported only when something is due.
            if (!end) {
                const auto parsed = read_recurring_date(*schedule.end_date);
                if (!parsed) {
                    out.error = fmt::format("invalid recurring end_date '{}': {}",
                                            *schedule.end_date, parsed.error());
                    return out;
                }
                end = *parsed;
            }
            // The end is inclusive down to the second: a date-only end is its midnight.
            if (later_than(candidate, *end)) break;
        }
        out.dates.push_back(recurring_date_text(candidate));
        // The date is already in the list when the step fails, so an unsupported frequency on a
        // new template still yields its first occurrence.
        const auto next = add_recurring_interval(candidate, schedule.frequency);
        if (!next) {
            out.error = next.error();
            return out;
        }
        candidate = *next;
    }
    return out;
}

// The number is the system clock's count of nanoseconds since its epoch.
std::string make_provisional_tx_id() {
    using namespace std::chrono;
    const auto nanos = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return fmt::format("tx-{}", nanos);
}

std::string recurring_instance_log_message(const RecurringInstanceLog& f) {
    return fmt::format(
        "recurring instance created: tx_id={}, recurring_id={}, item_id={}, item_name={}, "
        "type={}, date={}, quantity={}, price={}, amount={}, taxes={}",
        f.tx_id, f.recurring_id, f.item_id, f.item_name, f.type, f.date,
        format_optional_number(f.quantity), format_optional_number(f.price),
        format_optional_number(f.amount), format_optional_number(f.taxes));
}

}  // namespace morrowdesk::native_utils
