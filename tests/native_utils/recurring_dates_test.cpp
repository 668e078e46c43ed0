/*
 * Checks the date arithmetic behind recurring transactions, from reading a date, through stepping
 * it by a frequency and printing it, to listing the occurrences due by a given day. The tests
 * follow that order, and the later ones use the earlier functions to build their input and
 * expected text. Most are tables of cases that compare exact strings, error messages included, so
 * a change of wording shows up here. Dates are instants in UTC, held as whole seconds plus
 * nanoseconds, and no test depends on the local zone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "native_utils/native_utils.hpp"

namespace db = morrowdesk::native_utils;

namespace {

// Reads a date that the test expects to be valid. A fatal assertion cannot be used in a function
// that returns a value, so a bad text is recorded as a failure and an empty instant is returned to
// let the test go on.
db::ParsedInstant date(const char* text) {
    const auto parsed = db::read_recurring_date(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(db::ParsedInstant{});
}

TEST(RecurringDates, ReadsDateOnlyAndRfc3339) {
    // A bare date means midnight UTC.
    EXPECT_EQ(date("2024-03-10"), (db::ParsedInstant{1710028800, 0}));
    // The offset is taken off: 09:30 at +01:00 is 08:30 UTC, 30600 seconds after the midnight
    // above.
    EXPECT_EQ(date("2024-03-10T09:30:00+01:00"), (db::ParsedInstant{1710059400, 0}));
    // The fraction is kept apart from the seconds, as nanoseconds.
    EXPECT_EQ(date("2024-03-10T00:00:00.25Z"), (db::ParsedInstant{1710028800, 250'000'000}));

    struct Case {
        const char* text;
        const char* message;
    };
    // The message quotes the input and then names the kind of fault. A well-formed date that does
    // not exist, such as 29 February 2023, is out of range, while a missing digit is a premature
    // end.
    const Case cases[] = {
        {"2024-13-01", "invalid recurring timestamp '2024-13-01': input is out of range"},
        {"2023-02-29", "invalid recurring timestamp '2023-02-29': input is out of range"},
        {"2024-03-1", "invalid recurring timestamp '2024-03-1': premature end of input"},
        {"2024/03/10",
         "invalid recurring timestamp '2024/03/10': input contains invalid characters"},
        {"2024-03-10x", "invalid recurring timestamp '2024-03-10x': trailing input"},
        // A date-time is told its own fault, not "trailing input" after its date.
        {"2023-02-29T09:00:00Z",
         "invalid recurring timestamp '2023-02-29T09:00:00Z': input is out of range"},
        {"2024-03-10T09:30",
         "invalid recurring timestamp '2024-03-10T09:30': premature end of "
         "input"},
    };
    for (const auto& c : cases) {
        const auto parsed = db::read_recurring_date(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.message);
    }
}

// A step that lands on a day the target month lacks falls back to its last day. It starts from the
// date given and keeps no memory of an earlier day: 31 January goes to 29 February, and 29
// February goes on to 29 March, not to the 31st.
TEST(RecurringDates, IntervalStepsClampToMonthEnd) {
    struct Case {
        const char* from;
        const char* frequency;
        const char* next;
    };
    const Case cases[] = {
        {"2024-01-31", "monthly", "2024-02-29T00:00:00+00:00"},
        {"2024-02-29", "monthly", "2024-03-29T00:00:00+00:00"},
        {"2023-01-31", "monthly", "2023-02-28T00:00:00+00:00"},
        {"2024-03-31", "monthly", "2024-04-30T00:00:00+00:00"},
        {"2024-12-15", "monthly", "2025-01-15T00:00:00+00:00"},
        {"2024-02-29", "yearly", "2025-02-28T00:00:00+00:00"},
        {"2023-03-31", "yearly", "2024-03-31T00:00:00+00:00"},
        {"2024-12-28", "weekly", "2025-01-04T00:00:00+00:00"},
        {"2024-02-26", "weekly", "2024-03-04T00:00:00+00:00"},
        // The time of day stays; the fraction of a second goes.
        {"2024-01-31T17:45:12.5Z", "monthly", "2024-02-29T17:45:12+00:00"},
        {"1969-12-25T06:00:00Z", "weekly", "1970-01-01T06:00:00+00:00"},
    };
    for (const auto& c : cases) {
        const auto next = db::add_recurring_interval(date(c.from), c.frequency);
        // The error is read only when the assertion fails, which matters because a successful
        // result has none to read.
        ASSERT_TRUE(next) << c.from << " " << c.frequency << ": " << next.error();
        EXPECT_EQ(db::recurring_date_text(*next), c.next) << c.from << " " << c.frequency;
    }
}

// Two kinds of failure are kept apart: a frequency that is not known, matched with its exact case,
// and a known one whose next date would leave the calendar.
TEST(RecurringDates, IntervalFailures) {
    struct Case {
        db::ParsedInstant from;
        const char* frequency;
        const char* message;
    };
    // Any known frequency could step from this date, so the first three cases can only fail on the
    // frequency.
    const db::ParsedInstant ordinary = date("2024-01-31");
    // 262143-12-28, in the last week the calendar holds.
    const db::ParsedInstant last_month{8210298067200, 0};
    // Ties the bare number above to its date. Seven days after the 28th is already in the next
    // year, so even the shortest step fails.
    ASSERT_EQ(db::epoch_seconds_to_quote_timestamp(last_month.seconds),
              "+262143-12-28T00:00:00.000Z");
    const Case cases[] = {
        {ordinary, "daily", "unsupported recurring frequency: daily"},
        {ordinary, "Monthly", "unsupported recurring frequency: Monthly"},
        {ordinary, "", "unsupported recurring frequency: "},
        {last_month, "monthly", "failed to advance monthly recurring date"},
        {last_month, "yearly", "failed to advance yearly recurring date"},
        {last_month, "weekly", "failed to advance weekly recurring date"},
    };
    for (const auto& c : cases) {
        const auto next = db::add_recurring_interval(c.from, c.frequency);
        ASSERT_FALSE(next) << c.frequency;
        EXPECT_EQ(next.error(), c.message);
    }
}

// The fraction is printed with three, six or nine digits, whichever is the shortest that loses
// nothing: half a second gives .500, and a single nanosecond needs all nine. A zero fraction
// leaves no point behind.
TEST(RecurringDates, DateTextShowsOnlyANonZeroFraction) {
    const std::int64_t base = 1710072000;
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2024-03-10T12:00:00+00:00"},
        {500'000'000, "2024-03-10T12:00:00.500+00:00"},
        {123'456'000, "2024-03-10T12:00:00.123456+00:00"},
        {1, "2024-03-10T12:00:00.000000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::recurring_date_text({base, c.nanos}), c.text);
    }
}

// A run starts at the start date, or one step after the last generated date if there is one, and
// goes on while the occurrence is neither after today nor after the end. From 31 January with
// today at 15 May it gives four dates and stops at 29 May. With 29 April stored as the last one,
// the same day gives none.
TEST(RecurringDates, DueOccurrences) {
    using Dates = std::vector<std::string>;
    struct Case {
        const char* name;
        // The four values are the frequency, the start, the optional end and the optional last
        // generated date, in that order.
        db::RecurringSchedule schedule;
        db::CalendarDate today;
        Dates dates;
        // An error does not empty the list. With the frequency "daily" the first date is already
        // planned when the step after it fails, so both are expected together.
        std::optional<std::string> error;
    };
    // The end date is read only once something is due, which is why the same bad text gives an
    // error in one case and none in another. An end without a time means midnight, so an
    // occurrence at noon on that day is already past it.
    const Case cases[] = {
        {"monthly from the 31st",
         {"monthly", "2024-01-31", std::nullopt, std::nullopt},
         {2024, 5, 15},
         {"2024-01-31T00:00:00+00:00", "2024-02-29T00:00:00+00:00", "2024-03-29T00:00:00+00:00",
          "2024-04-29T00:00:00+00:00"},
         std::nullopt},
        {"second run the same day",
         {"monthly", "2024-01-31", std::nullopt, "2024-04-29T00:00:00+00:00"},
         {2024, 5, 15},
         {},
         std::nullopt},
        {"continues after the last one",
         {"monthly", "2024-01-31", std::nullopt, "2024-04-29T00:00:00+00:00"},
         {2024, 6, 1},
         {"2024-05-29T00:00:00+00:00"},
         std::nullopt},
        {"weekly with an inclusive end",
         {"weekly", "2024-03-01", "2024-03-15", std::nullopt},
         {2024, 4, 1},
         {"2024-03-01T00:00:00+00:00", "2024-03-08T00:00:00+00:00", "2024-03-15T00:00:00+00:00"},
         std::nullopt},
        {"end at midnight excludes a later time that day",
         {"weekly", "2024-03-01T12:00:00Z", "2024-03-15", std::nullopt},
         {2024, 4, 1},
         {"2024-03-01T12:00:00+00:00", "2024-03-08T12:00:00+00:00"},
         std::nullopt},
        {"start with an offset",
         {"monthly", "2024-03-10T09:30:00+01:00", std::nullopt, std::nullopt},
         {2024, 3, 10},
         {"2024-03-10T08:30:00+00:00"},
         std::nullopt},
        {"first fraction kept, later dropped",
         {"weekly", "2024-03-10T09:30:00.5Z", std::nullopt, std::nullopt},
         {2024, 3, 17},
         {"2024-03-10T09:30:00.500+00:00", "2024-03-17T09:30:00+00:00"},
         std::nullopt},
        {"yearly from the 29th of February",
         {"yearly", "2024-02-29", std::nullopt, std::nullopt},
         {2026, 3, 1},
         {"2024-02-29T00:00:00+00:00", "2025-02-28T00:00:00+00:00", "2026-02-28T00:00:00+00:00"},
         std::nullopt},
        {"due today",
         {"weekly", "2024-03-10", std::nullopt, std::nullopt},
         {2024, 3, 10},
         {"2024-03-10T00:00:00+00:00"},
         std::nullopt},
        {"not before its day",
         {"weekly", "2024-03-11", std::nullopt, std::nullopt},
         {2024, 3, 10},
         {},
         std::nullopt},
        {"unsupported frequency after the first occurrence",
         {"daily", "2024-03-01", std::nullopt, std::nullopt},
         {2024, 3, 10},
         {"2024-03-01T00:00:00+00:00"},
         "unsupported recurring frequency: daily"},
        {"unsupported frequency when advancing the last one",
         {"Monthly", "2024-03-01", std::nullopt, "2024-03-01T00:00:00+00:00"},
         {2024, 3, 10},
         {},
         "unsupported recurring frequency: Monthly"},
        {"bad start",
         {"monthly", "2024-13-01", std::nullopt, std::nullopt},
         {2024, 3, 10},
         {},
         "invalid recurring start_date '2024-13-01': invalid recurring timestamp '2024-13-01': "
         "input is out of range"},
        {"bad last generated date",
         {"monthly", "2024-01-01", std::nullopt, "yesterday"},
         {2024, 3, 10},
         {},
         "invalid recurring timestamp 'yesterday': input contains invalid characters"},
        {"bad end with something due",
         {"monthly", "2024-01-01", "soon", std::nullopt},
         {2024, 3, 10},
         {},
         "invalid recurring end_date 'soon': invalid recurring timestamp 'soon': input contains "
         "invalid characters"},
        {"bad end with nothing due yet",
         {"monthly", "2024-04-01", "soon", std::nullopt},
         {2024, 3, 10},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto due = db::plan_due_occurrences(c.schedule, c.today);
        // Dates and error are both compared in every case, so a stray error beside correct dates
        // fails as well.
        EXPECT_EQ(due.dates, c.dates) << c.name;
        EXPECT_EQ(due.error, c.error) << c.name;
    }
}

// A long gap is filled in full and not cut short. The last date equals today, which also shows
// that today itself counts.
TEST(RecurringDates, FarPastStartProducesEveryMissedOccurrence) {
    const auto due = db::plan_due_occurrences({"weekly", "1990-01-01", std::nullopt, std::nullopt},
                                              {2024, 1, 1});
    EXPECT_FALSE(due.error);
    ASSERT_EQ(due.dates.size(), 1775u);  // 12418 days / 7, plus the first
    EXPECT_EQ(due.dates.back(), "2024-01-01T00:00:00+00:00");
}

TEST(RecurringDates, ProvisionalIdAndLogLine) {
    const std::string id = db::make_provisional_tx_id();
    // The whole id has to match, so exactly 19 digits follow the prefix.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(tx-\d{19})"))) << id;

    // The values are given by position. The last four are quantity, price, amount and taxes: a
    // missing amount prints as None, while taxes of zero are a real value and print as Some(0.0).
    const db::RecurringInstanceLog fields{
        "tx-1710072000123456789",    "4", "7",  "ACME",       "buy",
        "2024-03-10T00:00:00+00:00", 2.0, 10.5, std::nullopt, 0.0};
    EXPECT_EQ(db::recurring_instance_log_message(fields),
              "recurring instance created: tx_id=tx-1710072000123456789, recurring_id=4, "
              "item_id=7, item_name=ACME, type=buy, date=2024-03-10T00:00:00+00:00, "
              "quantity=Some(2.0), price=Some(10.5), amount=None, taxes=Some(0.0)");
}

}  // namespace
