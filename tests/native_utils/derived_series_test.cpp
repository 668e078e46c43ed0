/*
 * Checks the figures derived from stored transaction and quote rows: the quantity still held after
 * buys and sells, the running cash balance, and the total value of all holdings plus cash. The
 * functions under test take plain rows and quotes, so each test builds its input in memory. Rows
 * that cannot be used are skipped without an error, and the result carries on as if they were
 * absent. The same holds for figures that would overflow a double, so that one bad row cannot make
 * every later balance or the total infinite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "native_utils/native_utils.hpp"

namespace db = morrowdesk::native_utils;

namespace {

TEST(HeldQuantity, FifoLotsNeverGoNegative) {
    using Rows = std::vector<db::HeldQuantityRow>;
    struct Case {
        const char* name;
        Rows rows;
        double held;
    };
    // A sale takes from the open lots and stops at zero; the excess is not carried forward. After
    // buying 10 and selling 15 nothing is held, so a later buy of 5 gives 5, where a plain sum
    // would give 0. Types match exactly, so "Buy" is ignored like "dividend".
    const Case cases[] = {
        {"no rows", {}, 0},
        {"partial sale", {{"buy", 10}, {"sell", 4}}, 6},
        {"oversold, then bought", {{"buy", 10}, {"sell", 15}, {"buy", 5}}, 5},
        {"sale across lots", {{"buy", 3}, {"buy", 4}, {"sell", 5}, {"buy", 1}}, 3},
        {"exact sale empties", {{"buy", 3}, {"buy", 4}, {"sell", 7}}, 0},
        {"sale without quantity", {{"buy", 10}, {"sell", std::nullopt}}, 10},
        {"zero and negative quantities are skipped", {{"buy", 10}, {"sell", -4}, {"buy", 0}}, 10},
        {"sale before any buy", {{"sell", 5}, {"buy", 2}}, 2},
        {"other types ignored", {{"buy", 2}, {"dividend", 7}, {"Buy", 9}}, 2},
        {"fractions", {{"buy", 0.5}, {"buy", 0.25}, {"sell", 0.6}}, 0.15},
    };
    for (const auto& c : cases) {
        // The tolerance is for the fractions case: 0.75 - 0.6 is not exactly 0.15 in binary.
        EXPECT_NEAR(db::compute_fifo_held_quantity(c.rows), c.held, 1e-12) << c.name;
    }
}

// Leaves the mirror id out by default, because only a few cases test rows that point to another
// booking.
db::CashTxRow row(const char* id, const char* date, const char* type,
                  std::optional<double> quantity, std::optional<double> price,
                  std::optional<double> amount, std::optional<double> taxes,
                  std::optional<std::string> mirror = std::nullopt) {
    return {id, date, type, quantity, price, amount, taxes, std::move(mirror)};
}

TEST(CashSeries, RunningBalanceOfCountedRows) {
    using Rows = std::vector<db::CashTxRow>;
    using Points = std::vector<db::CashBalancePoint>;
    const std::optional<double> none;
    struct Case {
        const char* name;
        Rows rows;
        Points points;
    };
    // Buys and credits raise the balance, sells and debits lower it. A finite amount is used as it
    // is; without one, buys and sells fall back to quantity times price, with a missing price
    // taken as 1 and taxes added to a buy but taken off a sale. So 3 units with taxes of 0.5 give
    // 3.5, and selling 2 at 50 with taxes of 1 takes 99 off 1200, leaving 1101. Dividends always
    // lose their taxes. A debit is dropped when its mirror id belongs to a row in the same input:
    // "10" does, "77" does not.
    const Case cases[] = {
        {"four kinds on four days",
         {row("1", "2024-03-01T12:00:00.000Z", "credit", none, none, 1000, none),
          row("2", "2024-03-02T12:00:00.000Z", "buy", none, none, 200, none),
          row("3", "2024-03-03T12:00:00.000Z", "sell", 2, 50, none, 1),
          row("4", "2024-03-04T12:00:00.000Z", "dividend", none, none, 30, 5)},
         {{"2024-03-01T12:00:00.000Z", 1000},
          {"2024-03-02T12:00:00.000Z", 1200},
          {"2024-03-03T12:00:00.000Z", 1101},
          {"2024-03-04T12:00:00.000Z", 1126}}},
        {"buy without amount or price adds its taxes",
         {row("1", "d1", "buy", 3, none, none, 0.5)},
         {{"d1", 3.5}}},
        {"taxes only reduce dividends when an amount is given",
         {row("1", "d1", "buy", 1, 1, 100, 7), row("2", "d2", "debit", none, none, 40, 3)},
         {{"d1", 100}, {"d2", 60}}},
        {"mirrored half of an internal transfer is left out",
         {row("10", "d1", "credit", none, none, 500, none),
          row("11", "d1", "debit", none, none, 500, none, "10")},
         {{"d1", 500}}},
        {"mirror of another item's booking counts",
         {row("10", "d1", "credit", none, none, 500, none),
          row("11", "d2", "debit", none, none, 120, none, "77")},
         {{"d1", 500}, {"d2", 380}}},
        {"a mirrored dividend is not a transfer",
         {row("10", "d1", "dividend", none, none, 20, none, "10")},
         {{"d1", 20}}},
        {"non-finite amount falls back to quantity and price",
         {row("1", "d1", "sell", 2, 10, std::nan(""), 1),
          row("2", "d2", "buy", 1, 5, HUGE_VAL, none)},
         {{"d1", -19}, {"d2", -14}}},
        {"rows that do not count",
         {row("1", "d1", "credit", 5, 5, none, none), row("2", "d2", "fee", none, none, 10, none),
          row("3", "d3", "buy", none, 10, none, none),
          row("4", "d4", "sell", 1, HUGE_VAL, none, none)},
         {}},
        {"no rows", {}, {}},
        // Only a file written without the writers' bound holds such figures.
        {"a row that would take the balance past the double's range does not count",
         {row("1", "d1", "credit", none, none, 100, none),
          row("2", "d2", "buy", 1e300, 1e300, none, none),
          row("3", "d3", "credit", none, none, 1.7e308, none),
          row("4", "d4", "credit", none, none, 1.7e308, none),
          row("5", "d5", "dividend", none, none, 50, HUGE_VAL),
          row("6", "d6", "debit", none, none, 50, none)},
         {{"d1", 100}, {"d3", 1.7e308 + 100}, {"d6", 1.7e308 + 100 - 50}}},
    };
    for (const auto& c : cases) {
        // A row that does not count adds no point at all, instead of repeating the previous
        // balance, so the lists must match in length as well as in value.
        EXPECT_EQ(db::compute_cash_balance_series(c.rows), c.points) << c.name;
    }
}

TEST(TotalSnapshot, SumsHeldValuesAndCashStampedWithNewestQuote) {
    const std::int64_t yesterday_18 = 1710007200;  // 2024-03-09T18:00:00Z
    const std::int64_t today_09 = 1710061200;      // 2024-03-10T09:00:00Z
    // Only A adds value: 10 units at 5 make 50, and with 100 in cash the total is 150. B's quote
    // is the newest of all, so using it for the stamp would show up as a wrong timestamp.
    const std::vector<db::HeldItemValue> items = {
        {db::LatestQuote{5.0, yesterday_18}, 10},   // A
        {db::LatestQuote{99.0, today_09 + 60}, 0},  // B: not held, its newer quote is ignored
        {std::nullopt, 3},                          // C: held, no quote
    };
    const auto snapshot = db::compute_total_snapshot(items, db::LatestQuote{100.0, today_09});
    EXPECT_DOUBLE_EQ(snapshot.total, 150.0);
    EXPECT_DOUBLE_EQ(snapshot.cash, 100.0);
    EXPECT_EQ(snapshot.latest_timestamp, today_09);
    EXPECT_EQ(db::total_snapshot_timestamp(snapshot), "2024-03-10T09:00:00.000Z");
    // The message prints amounts with two decimals and takes the timestamp and the duration in
    // milliseconds from the caller.
    EXPECT_EQ(db::total_snapshot_log_message(snapshot, "2024-03-10T09:00:00.000Z", 3),
              "upsert_total_investment_snapshot: total=150.00, cash=100.00 "
              "(2024-03-10T09:00:00.000Z) took 3 ms");

    // Without cash the newest held quote stamps the Total.
    const auto no_cash = db::compute_total_snapshot(items, std::nullopt);
    EXPECT_DOUBLE_EQ(no_cash.total, 50.0);
    EXPECT_EQ(no_cash.latest_timestamp, yesterday_18);
}

TEST(TotalSnapshot, AValueBeyondTheDoublesRangeIsLeftOutRatherThanTurningTheTotalInfinite) {
    // The first product, 1e300 times 1e300, overflows and is dropped. The next two items are
    // added, and the last would push the sum past the largest double, about 1.8e308, so it is
    // dropped while the sum so far is kept.
    const std::vector<db::HeldItemValue> items = {
        {db::LatestQuote{1e300, 1710007200}, 1e300},  // stored before the writers' bound
        {db::LatestQuote{5.0, 1710007200}, 10},
        {db::LatestQuote{1.7e308, 1710007200}, 1},
        {db::LatestQuote{1.7e308, 1710007200}, 1},
    };
    // Infinite cash counts as 0 and its timestamp, although newer, does not stamp the total.
    const auto snapshot = db::compute_total_snapshot(items, db::LatestQuote{HUGE_VAL, 1710061200});
    EXPECT_DOUBLE_EQ(snapshot.total, 1.7e308 + 50);
    EXPECT_DOUBLE_EQ(snapshot.cash, 0.0);
    EXPECT_EQ(snapshot.latest_timestamp, 1710007200);
}

TEST(TotalSnapshot, NothingToValueIsZeroStampedNow) {
    // An item with a quote but a quantity of 0 supplies neither value nor time, so the snapshot
    // has no timestamp and the formatter has to use the current time.
    const std::vector<db::HeldItemValue> items = {{db::LatestQuote{5.0, 1710007200}, 0}};
    const auto snapshot = db::compute_total_snapshot(items, std::nullopt);
    EXPECT_DOUBLE_EQ(snapshot.total, 0.0);
    EXPECT_FALSE(snapshot.latest_timestamp);
    // The clock is read on both sides of the call because the exact stamp cannot be known
    // beforehand; parsed back to whole seconds, it must lie between the two readings, ends
    // included.
    const std::int64_t before = db::now_epoch_seconds();
    const std::string stamp = db::total_snapshot_timestamp(snapshot);
    const std::int64_t after = db::now_epoch_seconds();
    const auto parsed = db::normalize_quote_timestamp_epoch_seconds(stamp);
    ASSERT_TRUE(parsed) << stamp;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

}  // namespace
