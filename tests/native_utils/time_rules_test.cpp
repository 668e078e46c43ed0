/*
 * Checks the time functions and the two quote rules, mostly by walking tables of inputs and exact
 * expected results, messages included. Timestamp parsing comes first, then the texts made from
 * epoch seconds, then the local-day bounds that depend on the process's time zone. TzGuard must be
 * alive before a zone-dependent call, because TZ is process-wide state that the library reads. The
 * helper at() turns readable timestamps into epoch seconds, so it relies on the same quote
 * timestamp parser that is tested here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "native_utils/native_utils.hpp"

namespace db = morrowdesk::native_utils;

namespace {

// Pins TZ for one test and puts the previous value back.
class TzGuard {
public:
    explicit TzGuard(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the environment changes.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
    }
    ~TzGuard() {
        // An unset TZ and an empty TZ mean different things to the C library, so a variable that
        // was absent is removed again rather than set to empty text.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
    }
    // A copy would put the old zone back a second time, possibly in the middle of another guard's
    // life.
    TzGuard(const TzGuard&) = delete;
    TzGuard& operator=(const TzGuard&) = delete;

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> old_;
};

// A refused text is recorded as a non-fatal failure and yields 0, so the calling test carries on
// and its own comparison usually fails as well.
std::int64_t at(const char* rfc3339) {
    auto seconds = db::normalize_quote_timestamp_epoch_seconds(rfc3339);
    EXPECT_TRUE(seconds) << rfc3339;
    return seconds.value_or(0);
}

TEST(Rfc3339, AcceptsStandardFormsAndVariants) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    };
    // Offsets are subtracted to reach UTC: 08:30+02:00 is 06:30Z, which is 19800 seconds before
    // noon, hence 1710052200. Nanoseconds always count forward, so a quarter second past 23:59:59
    // in 1969 is second -1 plus 250 million. The leap second 23:59:60 is given the same second as
    // 23:59:59, and a fraction longer than nine digits keeps nine.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2024-03-10T12:00:00Z", 1710072000, 0},
        {"2024-03-10T08:30:00+02:00", 1710052200, 0},
        {"2024-03-10T08:30:00-05:30", 1710072000 + 2 * 3600, 0},
        {"2024-03-10t12:00:00z", 1710072000, 0},
        {"2024-03-10 12:00:00Z", 1710072000, 0},
        {"2024-03-10T12:00:00.5Z", 1710072000, 500'000'000},
        {"2024-03-10T12:00:00.123456789123Z", 1710072000, 123'456'789},
        {"1969-12-31T23:59:59.250Z", -1, 250'000'000},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"2016-12-31T23:59:60Z", 1483228799, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = db::parse_rfc3339(c.text);
        // A refused row ends the test here, since the lines below dereference the result.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
        EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    }
}

TEST(Rfc3339, RefusesWithADescription) {
    struct Case {
        const char* text;
        const char* description;
    };
    // The message depends on where reading stops. "12:00Z" has a Z where the seconds' colon
    // belongs, so it counts as an invalid character, while a text that simply ends is premature. A
    // blank in front is an invalid character, but one at the end is trailing input. 29 February
    // 2023 has the right shape and fails on its range.
    const Case cases[] = {
        {"2024-03-10", "premature end of input"},
        {"2024-03-10T12:00:00", "premature end of input"},
        {"2024-03-10T12:00Z", "input contains invalid characters"},
        {"2024/03/10T12:00:00Z", "input contains invalid characters"},
        {"2024-03-10T12:00:00.Z", "input contains invalid characters"},
        {"2024-03-10T12:00:00Z ", "trailing input"},
        {" 2024-03-10T12:00:00Z", "input contains invalid characters"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-03-10T24:00:00Z", "input is out of range"},
        {"2024-03-10T12:00:00+24:00", "input is out of range"},
        {"", "premature end of input"},
    };
    for (const auto& c : cases) {
        const auto parsed = db::parse_rfc3339(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // The wording is compared in full, so rewording a parser message means changing this table
        // too.
        EXPECT_EQ(parsed.error(), c.description) << c.text;
    }
}

TEST(TimeTexts, EpochSecondsToOutputForm) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Years outside 0000 to 9999 get a sign: one second past the end of 9999 gives +10000, and the
    // day before year 0000 gives -0001. Seconds too far away for the calendar, such as 8.5e15
    // (about 269 million years), turn into the epoch text instead of an error.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.000Z"},
        {1700000000, "2023-11-14T22:13:20.000Z"},
        {-86401, "1969-12-30T23:59:59.000Z"},
        {253402300799, "9999-12-31T23:59:59.000Z"},
        {253402300800, "+10000-01-01T00:00:00.000Z"},
        {-62167219200, "0000-01-01T00:00:00.000Z"},
        {-62167219200 - 86400, "-0001-12-31T00:00:00.000Z"},
        {INT64_MAX, "1970-01-01T00:00:00.000Z"},
        {INT64_MIN, "1970-01-01T00:00:00.000Z"},
        {8'500'000'000'000'000, "1970-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::epoch_seconds_to_quote_timestamp(c.seconds), c.text) << c.seconds;
    }
}

TEST(TimeTexts, NormalizeAndOutputTransactionDates) {
    // The fraction is dropped and not rounded: 30.999 stays at second 30, and the +01:00 offset
    // moves 10:20 to 09:20.
    EXPECT_EQ(db::normalize_timestamp_if_rfc3339("2024-01-15T10:20:30.999+01:00"),
              "2024-01-15T09:20:30.000Z");
    // A plain date yields no value, which lets a caller tell it from a full timestamp.
    EXPECT_EQ(db::normalize_timestamp_if_rfc3339("2024-01-15"), std::nullopt);

    struct Case {
        const char* text;
        const char* output;
    };
    // Epoch seconds are read with blanks around them, and a full timestamp is moved to UTC.
    // Everything else comes back as it was given, including "0", which is not treated as the
    // epoch.
    const Case cases[] = {
        {"1700000000", "2023-11-14T22:13:20.000Z"},
        {" 1700000000 ", "2023-11-14T22:13:20.000Z"},
        {"2024-01-15", "2024-01-15"},
        {"2024-01-15T10:20:30+01:00", "2024-01-15T09:20:30.000Z"},
        {"0", "0"},
        {"whatever", "whatever"},
    };
    for (const auto& c : cases) EXPECT_EQ(db::tx_date_value_to_output(c.text), c.output) << c.text;
}

TEST(TimeTexts, TransactionDateEpochSeconds) {
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // A plain date stands for noon UTC, so 2024-03-10 gives 1710072000, the same second as
    // 2024-03-10T12:00:00Z. Fractions are cut off, not rounded.
    const Case ok[] = {
        {"2024-03-10", 1710072000},
        {"1700000000", 1700000000},
        {" 42 ", 42},
        {"2024-03-10T08:30:00+02:00", 1710052200},
        {"2024-03-10T12:00:00.999Z", 1710072000},
    };
    for (const auto& c : ok) {
        const auto seconds = db::normalize_tx_date_epoch_seconds(c.text);
        ASSERT_TRUE(seconds) << c.text << ": " << seconds.error();
        EXPECT_EQ(*seconds, c.seconds) << c.text;
    }
    // The message quotes the text as received, never the noon-extended form.
    const char* bad[] = {"0", "-5", "abcdefghij", "2024-02-30", " 2024-03-10", ""};
    // Blanks are accepted around epoch seconds but not in front of a date. Zero and negative
    // seconds are refused, and 30 February fails although its shape is right.
    for (const char* text : bad) {
        const auto seconds = db::normalize_tx_date_epoch_seconds(text);
        ASSERT_FALSE(seconds) << text;
        const std::string prefix = std::string("invalid transaction date '") + text + "': ";
        EXPECT_TRUE(seconds.error().starts_with(prefix)) << seconds.error();
        // Some reason has to follow the prefix, but its wording is left open.
        EXPECT_GT(seconds.error().size(), prefix.size()) << seconds.error();
    }
}

TEST(TimeTexts, QuoteTimestampsAreRfc3339Only) {
    EXPECT_EQ(db::normalize_quote_timestamp_epoch_seconds("2023-11-14T22:13:20Z"), 1700000000);
    // Both texts are valid transaction dates, yet a quote timestamp must carry a time and an
    // offset.
    for (const char* text : {"1700000000", "2024-03-10"}) {
        const auto seconds = db::normalize_quote_timestamp_epoch_seconds(text);
        ASSERT_FALSE(seconds);
        EXPECT_TRUE(
            seconds.error().starts_with(std::string("invalid quote timestamp '") + text + "': "))
            << seconds.error();
    }
}

TEST(TimeTexts, NowIsWholeSecondsInOutputForm) {
    // Reading the clock before and after brackets the tested call, so the check still holds when a
    // second ticks over in between.
    const std::int64_t before = db::now_epoch_seconds();
    const std::string now = db::now_utc_timestamp_millis_zero();
    const std::int64_t after = db::now_epoch_seconds();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")))
        << now;
    // Parsing the text back also proves that the output form is accepted as a quote timestamp.
    const std::int64_t parsed = at(now.c_str());
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
}

TEST(LocalDay, BoundsAcrossDaylightSavingChanges) {
    // The end is the next local midnight, found on its own and not as start plus 86400 seconds.
    // Expected times are written in UTC, so they do not depend on the zone being tested.
    struct Case {
        const char* zone;
        const char* instant;
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        {"UTC", "2024-01-15T10:00:00Z", "2024-01-15T00:00:00Z", "2024-01-16T00:00:00Z"},
        // 00:30 local on the 16th belongs to the 16th.
        {"Europe/Berlin", "2024-01-15T23:30:00Z", "2024-01-15T23:00:00Z", "2024-01-16T23:00:00Z"},
        {"Europe/Berlin", "2024-01-16T00:30:00+01:00", "2024-01-15T23:00:00Z",
         "2024-01-16T23:00:00Z"},
        // 23 hours in spring, 25 in autumn.
        {"Europe/Berlin", "2024-03-31T12:00:00Z", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z"},
        {"Europe/Berlin", "2024-10-27T12:00:00Z", "2024-10-26T22:00:00Z", "2024-10-27T23:00:00Z"},
        {":Europe/Berlin", "2024-07-01T12:00:00Z", "2024-06-30T22:00:00Z", "2024-07-01T22:00:00Z"},
        {"America/Havana", "2024-03-11T12:00:00Z", "2024-03-11T04:00:00Z", "2024-03-12T04:00:00Z"},
        // A zone the database does not know is read as UTC, as the C library does.
        {"Nowhere/Atlantis", "2024-01-15T10:00:00Z", "2024-01-15T00:00:00Z",
         "2024-01-16T00:00:00Z"},
    };
    for (const auto& c : cases) {
        // The guard lives for one pass of the loop, so every row gets its own zone and the earlier
        // one is back before the next row starts.
        TzGuard tz(c.zone);
        const auto bounds = db::get_local_day_bounds_epoch_seconds(c.instant);
        ASSERT_TRUE(bounds) << c.zone << " " << c.instant << ": " << bounds.error();
        EXPECT_EQ(bounds->start, at(c.start)) << c.zone << " " << c.instant;
        EXPECT_EQ(bounds->end, at(c.end)) << c.zone << " " << c.instant;
    }
}

TEST(LocalDay, MidnightThatDoesNotExistOrRepeats) {
    TzGuard tz("America/Havana");
    struct Case {
        const char* instant;
        std::string message;
    };
    // A local midnight must exist exactly once, or the call fails instead of choosing one. 9 March
    // starts normally, but its end would be the missing midnight of the 10th, so the message
    // speaks of the next day's start.
    const Case cases[] = {
        // 2024-03-10: clocks jump from 00:00 to 01:00.
        {"2024-03-10T12:00:00Z", "failed to resolve local day start for '2024-03-10T12:00:00Z'"},
        {"2024-03-09T12:00:00Z",
         "failed to resolve next local day start for '2024-03-09T12:00:00Z'"},
        // 2024-11-03: 00:00 to 00:59 happens twice.
        {"2024-11-03T12:00:00Z", "failed to resolve local day start for '2024-11-03T12:00:00Z'"},
        {"not a time", "invalid quote timestamp 'not a time': input contains invalid characters"},
    };
    for (const auto& c : cases) {
        const auto bounds = db::get_local_day_bounds_epoch_seconds(c.instant);
        ASSERT_FALSE(bounds) << c.instant;
        EXPECT_EQ(bounds.error(), c.message);
    }
}

TEST(LocalDay, ZoneNameFollowsTz) {
    TzGuard tz("Europe/Berlin");
    // The name comes back as written in TZ, not as an abbreviation or an offset.
    EXPECT_EQ(db::local_time_zone_name(), "Europe/Berlin");
}

TEST(QuoteRules, TotalQuotesMayNotLieInTheFuture) {
    const std::int64_t now = 1710072000;
    struct Case {
        const char* item;
        std::int64_t timestamp;
        bool ok;
    };
    // The rule applies to the exact item text "2"; " 2" and "02" do not match it and may lie
    // ahead. A timestamp equal to now is still allowed, and one second later is refused.
    const Case cases[] = {
        {"2", now + 1, false}, {"2", now, true},      {"2", now - 3600, true},
        {"3", now + 1, true},  {" 2", now + 1, true}, {"02", now + 1, true},
    };
    for (const auto& c : cases) {
        const auto checked = db::check_total_quote_not_future(c.item, "TEXT", c.timestamp, now);
        EXPECT_EQ(checked.has_value(), c.ok) << c.item << " " << c.timestamp;
        if (!checked) {
            EXPECT_EQ(checked.error(), "future-dated quotes are not allowed for TOTAL: TEXT");
        }
    }
}

TEST(QuoteRules, UpsertPlanCoversEveryBranch) {
    using DayDelete = db::QuoteUpsertPlan::DayDelete;
    struct Case {
        bool per_day;
        // row_id is the row the caller wants to write, and same_day is a row already stored for
        // that day.
        std::optional<std::int64_t> row_id, same_day;
        DayDelete day_delete;
        std::optional<std::int64_t> update;
        std::string_view update_error, insert_error;
    };
    const std::optional<std::int64_t> none;
    // With the per-day rule, the day is cleared in full when there is no row to update, and
    // otherwise apart from the row being updated. The insert message is filled in even when an
    // update is planned.
    const Case cases[] = {
        {false, none, none, DayDelete::None, none, "", "failed to insert quote row: "},
        // The same-day row plays no part without the rule.
        {false, none, 9, DayDelete::None, none, "", "failed to insert quote row: "},
        {false, 5, none, DayDelete::None, 5,
         "failed to update quote row: ", "failed to insert quote row: "},
        {true, none, none, DayDelete::All, none, "", "failed to insert same-day quote row: "},
        {true, 5, none, DayDelete::AllExceptTarget, 5,
         "failed to update same-day quote row: ", "failed to insert same-day quote row: "},
        {true, none, 9, DayDelete::AllExceptTarget, 9,
         "failed to update same-day quote row: ", "failed to insert same-day quote row: "},
        // A row already stored on that day wins over the caller's row id.
        {true, 5, 9, DayDelete::AllExceptTarget, 9,
         "failed to update same-day quote row: ", "failed to insert same-day quote row: "},
    };
    // The index is printed on failure because the rows carry no name of their own.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto plan = db::plan_quote_upsert(c.per_day, c.row_id, c.same_day);
        EXPECT_EQ(plan.day_delete, c.day_delete) << i;
        EXPECT_EQ(plan.update_row_id, c.update) << i;
        EXPECT_EQ(plan.update_error, c.update_error) << i;
        EXPECT_EQ(plan.insert_error, c.insert_error) << i;
        // The delete message follows the per-day flag alone, so it stays empty whenever no day is
        // cleared.
        EXPECT_EQ(plan.delete_error,
                  c.per_day ? "failed to remove duplicate same-day quotes: " : "")
            << i;
    }
}

}  // namespace
