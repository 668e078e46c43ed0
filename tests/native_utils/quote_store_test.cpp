/*
 * Checks how quotes are stored for an item, with and without the rule that one local day holds one
 * row. The tests plant rows in a fresh Portfolio, write through the upsert functions and read the
 * rows back to compare ids, times and values. Where the local day decides the result, a PinnedTz
 * is set up first, because the day bounds depend on the zone in force. The batch upsert is
 * measured against the single one: both get the same rows and quotes and must end with equal
 * tables. Failure tests drop the table or name an item that does not exist, then match the step
 * named in the error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "portfolio_fixture.hpp"

namespace nu = morrowdesk::native_utils;
using morrowdesk::test::epoch;
using morrowdesk::test::PinnedTz;
using morrowdesk::test::Portfolio;
using morrowdesk::test::StoredQuote;

namespace {

// The default item of save() spells this same id as text, so the two have to change together.
constexpr std::int64_t ITEM = 7;

// Open is derived as price - 1, so a check can tell that the whole set of values was replaced and
// not just the price: a save at 3 must read back with open 2.
std::expected<void, std::string> save(const Portfolio& p, std::string_view row_id,
                                      std::string_view timestamp, double price, bool one_per_day,
                                      std::string_view item = "7") {
    return nu::upsert_quote_history_with_intraday_rule(
        p.db(), row_id, item, timestamp, {.price = price, .open = price - 1}, one_per_day);
}

TEST(IntradayUpsert, OneQuotePerLocalDayKeepsTheLastSaved) {
    PinnedTz tz("Europe/Berlin");
    Portfolio p;
    p.item(ITEM);
    // 23:30 UTC the day before is 00:30 in Berlin: the same local day as the saves below.
    ASSERT_TRUE(save(p, "", "2024-01-14T23:30:00Z", 1, true));
    ASSERT_TRUE(save(p, "", "2024-01-15T09:00:00+01:00", 2, true));
    ASSERT_TRUE(save(p, "", "2024-01-15T17:00:00+01:00", 3, true));
    const auto rows = p.quotes(ITEM);
    ASSERT_EQ(rows.size(), 1u);
    // The stored instant is that of the last save, not the start of the day or the time of the
    // first save.
    EXPECT_EQ(rows[0].timestamp, epoch("2024-01-15T17:00:00+01:00"));
    EXPECT_EQ(rows[0].price, 3);
    EXPECT_EQ(rows[0].open, 2);

    // A later save for an earlier hour still wins, with its own timestamp.
    ASSERT_TRUE(save(p, "", "2024-01-15T08:00:00+01:00", 4, true));
    // The row id is compared too: replacing the day's quote must reuse its row, here with price 4
    // and so open 3.
    EXPECT_EQ(
        p.quotes(ITEM),
        (std::vector<StoredQuote>{{rows[0].row_id, epoch("2024-01-15T08:00:00+01:00"), 4, 3}}));

    // Another local day, and another item on the same day, are separate.
    p.item(8);
    ASSERT_TRUE(save(p, "", "2024-01-15T23:30:00Z", 5, true));  // 00:30 on the 16th
    ASSERT_TRUE(save(p, "", "2024-01-15T12:00:00+01:00", 6, true, "8"));
    EXPECT_EQ(p.quotes(ITEM).size(), 2u);
    EXPECT_EQ(p.quotes(8).size(), 1u);
}

// Each case starts from one row on the 10th and saves a quote on the 15th. The row id picks the
// row to overwrite only if it exists and, with the flag on, only if the 15th has no row of its
// own. In the other cases the row of the 10th must stay as it was.
TEST(IntradayUpsert, RowIdBranches) {
    PinnedTz tz("Europe/Berlin");
    struct Case {
        const char* name;
        bool one_per_day;
        bool give_existing_row;   // pass the id of the row stored on the 10th
        const char* row_id;       // used when give_existing_row is false
        bool other_row_that_day;  // a second row already on the target day (the 15th)
        std::size_t rows_after;
        bool moved;  // the row of the 10th now carries the new values
    };
    const Case cases[] = {
        {"flag off, no row id: insert", false, false, "", false, 2, false},
        {"flag off, row id given: update in place", false, true, nullptr, false, 1, true},
        {"flag off, row id unknown: insert", false, false, "999", false, 2, false},
        {"flag off, row id not a number: insert", false, false, "x1", false, 2, false},
        {"flag on, row id into an empty day: moved", true, true, nullptr, false, 1, true},
        {"flag on, row id unknown into an empty day: insert", true, false, " 999 ", false, 2,
         false},
        {"flag on, the day's row wins over the row id", true, true, nullptr, true, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Portfolio p;
        p.item(ITEM);
        // The planted row has no open value, so an untouched row reads back with an empty open,
        // while a rewritten one has 8.
        const auto old_row = p.quote(ITEM, epoch("2024-01-10T12:00:00Z"), 1);
        std::optional<std::int64_t> day_row;
        // 06:00 UTC is 07:00 in Berlin and the save below is at 11:00 there, so both fall on the
        // 15th but at different instants. A match by exact timestamp would miss this row.
        if (c.other_row_that_day) day_row = p.quote(ITEM, epoch("2024-01-15T06:00:00Z"), 2);
        // The cases that pass the existing id hold a null row_id, which must not be turned into a
        // string; the condition keeps it from being read.
        const std::string row_id = c.give_existing_row ? std::to_string(old_row) : c.row_id;
        ASSERT_TRUE(save(p, row_id, "2024-01-15T10:00:00Z", 9, c.one_per_day));

        const auto rows = p.quotes(ITEM);
        EXPECT_EQ(rows.size(), c.rows_after);
        const StoredQuote moved{old_row, epoch("2024-01-15T10:00:00Z"), 9, 8};
        const StoredQuote untouched{old_row, epoch("2024-01-10T12:00:00Z"), 1, std::nullopt};
        // In the moved cases the old row is the only one left. In the others the new quote is
        // dated later, so the row of the 10th still comes first.
        EXPECT_EQ(rows.front(), c.moved ? moved : untouched);
        if (day_row) {
            EXPECT_EQ(rows.back(), (StoredQuote{*day_row, epoch("2024-01-15T10:00:00Z"), 9, 8}));
        }
    }
}

// A row id counts only together with its item. Saving item 7 with the id of a row of item 8 must
// insert a new row for 7 and leave the other row alone, even though the id exists.
TEST(IntradayUpsert, RowIdOfAnotherItemIsNotTouched) {
    Portfolio p;
    p.item(ITEM);
    p.item(8);
    const auto foreign = p.quote(8, epoch("2024-01-10T12:00:00Z"), 1);
    ASSERT_TRUE(save(p, std::to_string(foreign), "2024-01-15T10:00:00Z", 9, false));
    EXPECT_EQ(p.quotes(8),
              (std::vector<StoredQuote>{{foreign, epoch("2024-01-10T12:00:00Z"), 1, {}}}));
    EXPECT_EQ(p.quotes(ITEM).size(), 1u);
}

// The one-per-day rule needs the start of the local day, and on this date Havana has no 00:00 to
// resolve. The save is refused before anything is stored, while the same timestamp goes through
// with the flag off, which does not need the day.
TEST(IntradayUpsert, MissingLocalMidnightFailsOnlyWithTheFlag) {
    // Havana skips from 00:00 to 01:00 on 2024-03-10.
    PinnedTz tz("America/Havana");
    Portfolio p;
    p.item(ITEM);
    const std::string ts = "2024-03-10T12:00:00-04:00";
    auto refused = save(p, "", ts, 1, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "failed to resolve local day start for '" + ts + "'");
    EXPECT_TRUE(p.quotes(ITEM).empty());
    EXPECT_TRUE(save(p, "", ts, 1, false));
    EXPECT_EQ(p.quotes(ITEM).size(), 1u);
}

TEST(IntradayUpsert, TimestampAndTotalChecks) {
    Portfolio p;
    p.item(ITEM);
    // A minute ahead leaves room for the clock to move on between building the text and the check
    // inside the save.
    const std::string future = nu::epoch_seconds_to_quote_timestamp(nu::now_epoch_seconds() + 60);
    // Item 2 is the one the error calls TOTAL, and it is refused quotes later than now.
    auto total = save(p, "", future, 1, true, "2");
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), "future-dated quotes are not allowed for TOTAL: " + future);
    EXPECT_TRUE(p.quotes(2).empty());
    EXPECT_TRUE(save(p, "", future, 1, true));  // other items may lie in the future

    // Both items must report the unreadable timestamp itself, so for item 2 the parse error comes
    // ahead of the check for future dates.
    for (const char* item : {"7", "2"}) {
        auto bad = save(p, "", "yesterday", 1, true, item);
        ASSERT_FALSE(bad);
        EXPECT_TRUE(bad.error().starts_with("invalid quote timestamp 'yesterday': "))
            << bad.error();
    }
}

// The same refused foreign key is reported with different wording depending on the flag, so the
// message tells which insert failed. Once the table is gone, the flagged save fails in its
// look-up, because it reads the day before it writes.
TEST(IntradayUpsert, DatabaseFailuresCarryTheirStep) {
    Portfolio p;  // item 9 does not exist: the foreign key refuses its rows
    auto off = save(p, "", "2024-01-15T10:00:00Z", 1, false, "9");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "failed to insert quote row: FOREIGN KEY constraint failed");
    auto on = save(p, "", "2024-01-15T10:00:00Z", 1, true, "9");
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "failed to insert same-day quote row: FOREIGN KEY constraint failed");
    p.exec("DROP TABLE quote_history");
    auto lookup = save(p, "", "2024-01-15T10:00:00Z", 1, true);
    ASSERT_FALSE(lookup);
    EXPECT_TRUE(lookup.error().starts_with("failed to find existing same-day quote: no such table"))
        << lookup.error();
}

// The same-day delete is left out when the look-up saw nothing it would remove; a day that
// already holds several rows (stored with the rule off) must still end with one.
TEST(IntradayUpsert, DayWithSeveralRowsEndsWithOneWhicheverLookUp) {
    PinnedTz tz("Europe/Berlin");
    // With known set, the caller does the look-up and hands the result to the overload that takes
    // it; otherwise save() leaves the look-up to the upsert. Both ways must give the same rows.
    for (const bool known : {false, true}) {
        for (int before = 0; before <= 3; ++before) {
            SCOPED_TRACE(fmt::format("look-up done first: {}, rows before: {}", known, before));
            Portfolio p;
            p.item(ITEM);
            // The quote of the next day must survive the clean-up of the 15th. It is planted first
            // but expected second below, so the checks count on quotes coming back in time order.
            const auto neighbour = p.quote(ITEM, epoch("2024-01-16T09:00:00+01:00"), 7);
            std::optional<std::int64_t> latest;
            for (int i = 0; i < before; ++i) {
                // Rows land at 08:00, 09:00 and 10:00 with rising times, so the last one planted
                // is the latest of the day. With no rows before, latest stays empty.
                latest = p.quote(ITEM, epoch("2024-01-15T08:00:00+01:00") + i * 3600, 1 + i);
            }
            // Earlier than every planted row, so the surviving row has to take over this time
            // instead of keeping its own.
            const char* ts = "2024-01-15T07:00:00+01:00";
            if (known) {
                auto found = nu::find_same_day_quote(p.db(), "7", ts);
                ASSERT_TRUE(found);
                EXPECT_EQ(found->row_id, latest);
                // The flag says whether the day holds rows besides the one returned: false for
                // none or one, true for two or three. Were it false with three rows, the extra
                // ones would be left behind.
                EXPECT_EQ(found->more_in_day, before > 1);
                ASSERT_TRUE(nu::upsert_quote_history_with_intraday_rule(p.db(), "", "7", ts,
                                                                        {.price = 9.0}, *found));
            } else {
                ASSERT_TRUE(save(p, "", ts, 9.0, true));
            }
            const auto rows = p.quotes(ITEM);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].timestamp, epoch(ts));
            EXPECT_EQ(rows[0].price, 9.0);
            if (latest) {
                // The latest row of the day is the one overwritten; the others go.
                EXPECT_EQ(rows[0].row_id, *latest);
            }
            EXPECT_EQ(rows[1].row_id, neighbour);
        }
    }
}

// Every column of every stored quote, by row id.
std::vector<std::string> table(const Portfolio& p) {
    std::vector<std::string> out;
    // SQL quote() turns a missing value into the word NULL. Without it, one empty column would
    // make the whole joined text null, and rows with no volume could not be compared.
    auto stmt = p.db().prepare(
        "SELECT quote(row_id) || '|' || quote(item_id) || '|' || quote(timestamp) || '|' || "
        "quote(price) || '|' || quote(open) || '|' || quote(min) || '|' || quote(max) || '|' || "
        "quote(volume) FROM quote_history ORDER BY row_id");
    EXPECT_TRUE(stmt);
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value());
    return out;
}

// Builds a batch entry with its local day already worked out, so the zone has to be pinned before
// the call. Open is price + 1 here, unlike in save().
nu::DayQuote day_quote(std::int64_t item, std::int64_t instant, double price,
                       std::optional<double> volume = {}) {
    const auto day =
        nu::get_local_day_bounds_epoch_seconds(nu::epoch_seconds_to_quote_timestamp(instant));
    EXPECT_TRUE(day);
    return {item, instant, *day, {.price = price, .open = price + 1, .volume = volume}};
}

// The batch must leave the table exactly as upserting its quotes one by one does: same rows,
// same row ids. Planted days hold none, one, several and tied rows; the batch comes out of
// order, names days twice, interleaves items and jumps far ahead.
TEST(BatchUpsert, SameTableAsOneByOne) {
    PinnedTz tz("Europe/Berlin");
    // A fixed seed, so a failing round comes back the same on the next run.
    std::mt19937 rng(20240115);
    const std::int64_t base = epoch("2024-03-20T00:00:00Z");  // Berlin moves its clocks on the 31st
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Portfolio one, batch;
        for (const Portfolio* p : {&one, &batch}) {
            p->item(7);
            p->item(8);
        }
        // Picks a whole hour within span days of base. A span of 20 reaches into April and so
        // crosses the clock change.
        auto hour = [&](int span) {
            return base + std::uniform_int_distribution<std::int64_t>(0, span * 24 - 1)(rng) * 3600;
        };
        for (int i = 0; i < 14; ++i) {
            const std::int64_t item = i < 12 ? 7 + i % 2 : 7;
            // The last two rows share item 7 and one instant, noon UTC on 21 March, so the look-up
            // has to break the tie the same way in both paths. The time is drawn once, outside the
            // inner loop, so both portfolios get equal rows.
            const std::int64_t t = i < 12 ? hour(20) : base + 36 * 3600;  // two tied at the end
            for (const Portfolio* p : {&one, &batch}) p->quote(item, t, 100 + i);
        }
        std::vector<nu::DayQuote> quotes;
        for (int i = 0; i < 25; ++i) {
            const std::int64_t item = 7 + (rng() % 3 == 0 ? 1 : 0);
            // Every fourth quote falls within the first three days, which makes repeated days
            // likely. The last one lies 400 days out, far past everything planted.
            const std::int64_t t = i == 24 ? base + 400 * 86400 : hour(i % 4 == 0 ? 3 : 20);
            quotes.push_back(
                day_quote(item, t, i + 1, i % 3 ? std::optional(1.0 * i) : std::nullopt));
        }
        // The expected table comes from single saves in the same order as the batch. Order
        // matters, since the last quote for a day wins and inserts hand out row ids.
        for (const auto& q : quotes) {
            ASSERT_TRUE(nu::upsert_quote_history_with_intraday_rule(
                one.db(), "", std::to_string(q.item),
                nu::epoch_seconds_to_quote_timestamp(q.instant), q.values, true));
        }
        ASSERT_TRUE(nu::upsert_day_quotes(batch.db(), quotes));
        EXPECT_EQ(table(batch), table(one));
    }
}

TEST(BatchUpsert, FailuresCarryTheirStep) {
    Portfolio p;
    p.item(ITEM);
    const std::int64_t t = epoch("2024-01-15T10:00:00Z");
    // Item 9 does not exist: its row is refused after the rows before it were written.
    const std::vector<nu::DayQuote> quotes{day_quote(ITEM, t, 1), day_quote(9, t, 2)};
    auto refused = nu::upsert_day_quotes(p.db(), quotes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "failed to insert same-day quote row: FOREIGN KEY constraint failed");
    p.exec("DROP TABLE quote_history");
    auto lookup = nu::upsert_day_quotes(p.db(), quotes);
    ASSERT_FALSE(lookup);
    EXPECT_TRUE(lookup.error().starts_with("failed to find existing same-day quote: no such table"))
        << lookup.error();
    // An empty batch succeeds even with the table gone, so it must return without a query that
    // needs the table.
    EXPECT_TRUE(nu::upsert_day_quotes(p.db(), {}));
}

// The local day includes its first instant and excludes the next midnight: 23:59:59 on the 15th is
// found, 00:00 on the 16th is not. The item id may carry spaces around it, and a day without rows
// gives an empty result, not an error.
TEST(SameDayLookup, FindsTheLatestRowOfTheLocalDay) {
    PinnedTz tz("Europe/Berlin");
    Portfolio p;
    p.item(ITEM);
    p.quote(ITEM, epoch("2024-01-15T08:00:00+01:00"), 1);
    const auto latest = p.quote(ITEM, epoch("2024-01-15T23:59:59+01:00"), 2);
    p.quote(ITEM, epoch("2024-01-16T00:00:00+01:00"), 3);
    EXPECT_EQ(
        nu::find_existing_quote_id_for_local_day(p.db(), " 7 ", "2024-01-15T12:00:00Z").value(),
        std::optional<std::int64_t>(latest));
    EXPECT_EQ(nu::find_existing_quote_id_for_local_day(p.db(), "7", "2024-01-13T12:00:00Z").value(),
              std::optional<std::int64_t>());
    auto bad = nu::find_existing_quote_id_for_local_day(p.db(), "7", "soon");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid quote timestamp 'soon': "));

    // An item id that is not a positive integer never reaches the database: without the
    // table any query would fail.
    p.exec("DROP TABLE quote_history");
    for (const char* id : {"abc", "0", "-7", ""}) {
        EXPECT_EQ(
            nu::find_existing_quote_id_for_local_day(p.db(), id, "2024-01-15T12:00:00Z").value(),
            std::optional<std::int64_t>())
            << id;
    }
    // The same query with a usable id does fail, which proves that the ids above were turned away
    // before the database was asked.
    auto failing = nu::find_existing_quote_id_for_local_day(p.db(), "7", "2024-01-15T12:00:00Z");
    ASSERT_FALSE(failing);
    EXPECT_TRUE(failing.error().starts_with("failed to find existing same-day quote: "));
}

}  // namespace
