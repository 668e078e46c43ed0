#pragma once
// Proleptic Gregorian arithmetic on 64-bit day counts, wide enough for every year the output
// form allows. Internal to native_utils.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils::civil {

// The calendar range the time texts can express; dates outside it are "not representable".
inline constexpr std::int64_t MIN_YEAR = -262144;
inline constexpr std::int64_t MAX_YEAR = 262143;

inline constexpr std::int64_t SECONDS_PER_DAY = 86400;

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

constexpr bool in_range(std::int64_t year) { return year >= MIN_YEAR && year <= MAX_YEAR; }

constexpr bool valid(const CalendarDate& d) {
    return in_range(d.year) && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= days_in_month(d.year, d.month);
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01.
constexpr std::int64_t days_from_civil(const CalendarDate& d) {
    const std::int64_t y = d.month <= 2 ? d.year - 1 : d.year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (d.month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr CalendarDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Four digits for years 0 to 9999, otherwise a sign and at least four digits.
inline std::string format_year(std::int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    return fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

}  // namespace morrowdesk::native_utils::civil
