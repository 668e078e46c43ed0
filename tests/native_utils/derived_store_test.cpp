#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "models/app_settings.hpp"
#include "portfolio_fixture.hpp"
#include "support/log_capture.hpp"

namespace nu = morrowdesk::native_utils;
using morrowdesk::test::epoch;
using morrowdesk::test::LogCapture;
using morrowdesk::test::PinnedTz;
using morrowdesk::test::Portfolio;
using morrowdesk::test::StoredQuote;
using Tx = Portfolio::Tx;

namespace {

constexpr std::int64_t CASH = 1;
constexpr std::int64_t TOTAL = 2;

std::vector<std::pair<std::int64_t, double>> series(const Portfolio& p, std::int64_t item) {
    std::vector<std::pair<std::int64_t, double>> out;
    for (const StoredQuote& q : p.quotes(item)) out.emplace_back(q.timestamp, q.price);
    return out;
}

TEST(CashSeries, RebuiltFromTheClearingAccountRows) {
    PinnedTz tz("Europe/Berlin");
    Portfolio p;
    p.item(7);
    const auto d1 = epoch("2024-03-01T10:00:00Z");
    const auto d2 = epoch("2024-03-02T10:00:00Z");
    const auto d3 = epoch("2024-03-03T10:00:00Z");
    const auto d4 = epoch("2024-03-04T10:00:00Z");
    const auto d5 = epoch("2024-03-05T10:00:00Z");
    p.tx({1, CASH, "credit", d1, {}, {}, 1000, {}, {}});
    p.tx({2, CASH, "buy", d2, {}, {}, 200, {}, {}});
    p.tx({3, CASH, "sell", d3, 2, 50, {}, 1, {}});
    p.tx({4, CASH, "dividend", d4, {}, {}, 30, 5, {}});
    // A transfer inside the account: the half whose mirror is also a Clearing Account row is
    // left out; the debit mirrored from a stock purchase counts.
    p.tx({5, CASH, "debit", d5, {}, {}, 40, {}, 6});
    p.tx({6, CASH, "credit", d5, {}, {}, 40, {}, 5});
    p.tx({8, 7, "buy", d5, 1, 26, {}, {}, {}});
    p.tx({9, CASH, "debit", d5, {}, {}, 26, {}, 8});
    // A stale series from before is replaced as a whole.
    p.quote(CASH, epoch("2023-01-01T00:00:00Z"), 55);

    nu::refresh_derived_snapshots(p.db(), false);
    EXPECT_EQ(series(p, CASH), (std::vector<std::pair<std::int64_t, double>>{
                                   {d1, 1000}, {d2, 1200}, {d3, 1101}, {d4, 1126}, {d5, 1100}}));

    // With one quote per day, the day of the transfer keeps the balance after its last row.
    p.tx({10, CASH, "credit", d5 + 60, {}, {}, 1, {}, {}});
    morrowdesk::models::AppSettings settings;
    settings.disable_intraday_quote_storage = true;
    nu::refresh_derived_snapshots(p.db(), settings);
    const auto cash = series(p, CASH);
    ASSERT_EQ(cash.size(), 5u);
    EXPECT_EQ(cash.back(), (std::pair<std::int64_t, double>{d5 + 60, 1101}));
}

// Another connection holds the write lock longer than this one waits, so the refresh after a
// booking cannot run. It is owed, never dropped: the next refresh of the file (whatever its own
// change) or the write-back's redo brings the whole series up to date.
TEST(CashSeries, ARefreshThatCannotRunIsRedoneInFull) {
    for (const bool by_write_back : {false, true}) {
        SCOPED_TRACE(by_write_back ? "redone by the write-back" : "redone by the next refresh");
        Portfolio p;
        const auto d1 = epoch("2024-03-01T10:00:00Z");
        const auto d2 = epoch("2024-03-02T10:00:00Z");
        p.tx({1, CASH, "credit", d1, {}, {}, 100, {}, {}});
        nu::refresh_derived_snapshots(p.db(), false);
        p.tx({2, CASH, "credit", d2, {}, {}, 50, {}, {}});
        sqlite3_busy_timeout(p.db().get(), 0);
        {
            auto other = morrowdesk::db_store::open_and_init_db_at_path(p.dir() / "portfolio.mwdb");
            ASSERT_TRUE(other);
            ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
            nu::CashSeriesChange change = nu::CashSeriesChange::none();
            change.note(d2);
            nu::refresh_derived_snapshots(p.db(), false, change);
            ASSERT_TRUE(other->exec("ROLLBACK"));
        }
        ASSERT_EQ(series(p, CASH), (std::vector<std::pair<std::int64_t, double>>{{d1, 100}}));
        if (by_write_back) {
            ASSERT_TRUE(nu::redo_owed_derived_refresh(p.db()));
        } else {
            nu::refresh_derived_snapshots(p.db(), false, nu::CashSeriesChange::none());
        }
        EXPECT_EQ(series(p, CASH),
                  (std::vector<std::pair<std::int64_t, double>>{{d1, 100}, {d2, 150}}));
        // Nothing is owed any more.
        EXPECT_TRUE(nu::redo_owed_derived_refresh(p.db()));
    }
}

// The rows are read in the order of their date texts. Integer dates come straight from the
// index in that order; a text date (an old file) sorts apart from integers in the index, so the
// rows must still come in text order then.
TEST(CashSeries, RowsComeInDateTextOrderWhateverTheDatesAreStoredAs) {
    using Series = std::vector<std::pair<std::int64_t, double>>;
    const auto d1 = epoch("2024-03-01T10:00:00Z");
    const auto d2 = epoch("2024-03-02T10:00:00Z");
    const auto d3 = epoch("2024-03-03T10:00:00Z");
    struct Case {
        const char* name;
        const char* text_date;  // stored in place of booking 2's integer date
        Series expected;
    };
    const Case cases[] = {
        {"all integers", nullptr, {{d1, 1}, {d2, -29}, {d3, 71}}},
        {"one text date", "2024-03-02T10:00:00.000Z", {{d1, 1}, {d2, -29}, {d3, 71}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Portfolio p;
        p.tx({1, CASH, "credit", d3, {}, {}, 100, {}, {}});
        p.tx({2, CASH, "debit", d2, {}, {}, 30, {}, {}});
        p.tx({3, CASH, "credit", d1, {}, {}, 1, {}, {}});
        if (c.text_date != nullptr) {
            p.exec("UPDATE tx SET date = ?1 WHERE id = 2", {std::string(c.text_date)});
        }
        nu::refresh_derived_snapshots(p.db(), false);
        EXPECT_EQ(series(p, CASH), c.expected);
    }
}

// The refresh rewrites only the rows from the first balance that changed. After every kind of
// change, what it leaves must equal what a rebuild from scratch (clear, then one upsert per
// point) stores: the same times, balances and empty columns, in the same order.
TEST(CashSeries, RefreshInPlaceStoresWhatARebuildFromScratchStores) {
    PinnedTz tz("America/New_York");  // a zone with a DST change inside the fixture's dates
    using Row = std::tuple<std::int64_t, double, std::optional<double>>;
    auto rows_of = [](const Portfolio& p) {
        std::vector<Row> out;
        for (const StoredQuote& q : p.quotes(CASH)) out.emplace_back(q.timestamp, q.price, q.open);
        return out;
    };
    for (const bool one_per_day : {false, true}) {
        SCOPED_TRACE(one_per_day ? "one quote per day" : "every quote");
        Portfolio p;
        p.item(7);
        const auto day = [](int n, int hour) {
            return epoch("2024-03-01T00:00:00Z") + std::int64_t{n} * 86400 + hour * 3600;
        };
        std::int64_t next = 1;
        auto add = [&](std::int64_t item, const char* type, std::int64_t when, double amount,
                       std::optional<std::int64_t> mirror = {}) {
            p.tx({next, item, type, when, {}, {}, amount, {}, mirror});
            return next++;
        };
        for (int n = 0; n < 20; ++n) add(CASH, n % 3 ? "credit" : "debit", day(n, n % 24), 10 + n);
        add(CASH, "credit", day(4, 23), 5);  // a second row late on a day, past UTC midnight
        const std::int64_t transfer = add(CASH, "debit", day(6, 2), 7, next + 1);
        add(CASH, "credit", day(6, 2), 7, transfer);
        // A hand-edited row with an open price is not one the rebuild writes.
        p.exec("INSERT INTO quote_history (item_id, timestamp, price, open) VALUES (1, ?1, 3, 2)",
               {day(15, 1)});

        const std::function<void()> changes[] = {
            [] {},
            [&] { add(CASH, "credit", day(10, 12), 100); },             // in the middle
            [&] { add(CASH, "debit", day(-5, 12), 1); },                // before everything
            [&] { add(CASH, "credit", day(30, 12), 2); },               // after everything
            [&] { p.exec("UPDATE tx SET amount = 50 WHERE id = 3"); },  // an early amount
            [&] { p.exec("UPDATE tx SET date = ?1 WHERE id = 18", {day(1, 1)}); },  // moved
            [&] { p.exec("DELETE FROM tx WHERE id = 5"); },
            [&] { add(7, "buy", day(12, 9), 0); },         // not a cash row
            [&] { add(CASH, "credit", day(10, 12), 1); },  // same time as one
            [&] { p.exec("DELETE FROM quote_history WHERE item_id = 1 AND rowid % 2 = 0"); },
        };
        for (std::size_t i = 0; i < std::size(changes); ++i) {
            SCOPED_TRACE("change " + std::to_string(i));
            changes[i]();
            nu::refresh_derived_snapshots(p.db(), one_per_day);
            const auto in_place = rows_of(p);
            p.exec("DELETE FROM quote_history WHERE item_id = 1");
            ASSERT_TRUE(nu::rebuild_cash_quote_history(p.db(), one_per_day));
            EXPECT_EQ(in_place, rows_of(p));
            ASSERT_FALSE(in_place.empty());
        }
    }
}

// A first series written in one go must be the one the rebuild point by point stores.
TEST(CashSeries, FirstInitialisationStoresWhatARebuildStores) {
    PinnedTz tz("America/New_York");
    for (const bool one_per_day : {false, true}) {
        SCOPED_TRACE(one_per_day ? "one quote per day" : "every quote");
        Portfolio p;
        const auto day = [](int n, int hour) {
            return epoch("2024-03-08T00:00:00Z") + std::int64_t{n} * 86400 + hour * 3600;
        };
        p.tx({1, CASH, "credit", day(0, 12), {}, {}, 100, {}, {}});
        p.tx({2, CASH, "debit", day(1, 3), {}, {}, 7, {}, 3});
        p.tx({3, CASH, "credit", day(1, 3), {}, {}, 7, {}, 2});
        p.tx({4, CASH, "debit", day(2, 23), {}, {}, 5, {}, {}});  // past UTC midnight
        p.tx({5, CASH, "credit", day(2, 9), {}, {}, 1, {}, {}});
        ASSERT_TRUE(nu::ensure_cash_quote_history_initialized(p.db(), one_per_day));
        const auto first = p.quotes(CASH);
        p.exec("DELETE FROM quote_history WHERE item_id = 1");
        ASSERT_TRUE(nu::rebuild_cash_quote_history(p.db(), one_per_day));
        const auto rebuilt = p.quotes(CASH);
        ASSERT_EQ(first.size(), rebuilt.size());
        ASSERT_FALSE(first.empty());
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(first[i].timestamp, rebuilt[i].timestamp);
            EXPECT_EQ(first[i].price, rebuilt[i].price);
            EXPECT_EQ(first[i].open, rebuilt[i].open);
        }
    }
}

TEST(CashSeries, EmptyAccountGetsOneZeroQuoteStampedNow) {
    Portfolio p;
    const auto before = nu::now_epoch_seconds();
    ASSERT_TRUE(nu::ensure_cash_quote_history_initialized(p.db(), true));
    const auto after = nu::now_epoch_seconds();
    const auto cash = p.quotes(CASH);
    ASSERT_EQ(cash.size(), 1u);
    EXPECT_EQ(cash[0].price, 0.0);
    EXPECT_GE(cash[0].timestamp, before);
    EXPECT_LE(cash[0].timestamp, after);

    // Already initialised: nothing is written, even though rows exist now.
    p.tx({1, CASH, "credit", epoch("2024-03-01T10:00:00Z"), {}, {}, 10, {}, {}});
    ASSERT_TRUE(nu::ensure_cash_quote_history_initialized(p.db(), true));
    EXPECT_EQ(p.quotes(CASH), cash);
}

TEST(CashSeries, UnreadableRowsWriteNothing) {
    Portfolio p;
    p.tx({1, CASH, "credit", epoch("2024-03-01T10:00:00Z"), {}, {}, 10, {}, {}});
    p.exec("UPDATE tx SET amount = 'ten' WHERE id = 1");
    auto r = nu::rebuild_cash_quote_history(p.db(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cash quote init: collect tx rows: ")) << r.error();
    EXPECT_TRUE(p.quotes(CASH).empty());
    p.exec("DROP TABLE tx");
    r = nu::rebuild_cash_quote_history(p.db(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cash quote init: prepare tx query: no such table: tx");
}

TEST(HeldQuantity, ReadFromTheTransactions) {
    struct Case {
        const char* name;
        std::vector<Tx> rows;
        double held;
    };
    const auto t = epoch("2024-03-10T12:00:00Z");
    const Case cases[] = {
        {"oversold then bought",
         {{1, 7, "buy", t - 30, 10}, {2, 7, "sell", t - 20, 15}, {3, 7, "buy", t - 10, 5}},
         5},
        {"partial sale", {{1, 7, "buy", t - 30, 10}, {2, 7, "sell", t - 20, 4}}, 6},
        {"rows after the instant are ignored",
         {{1, 7, "buy", t, 10}, {2, 7, "sell", t + 1, 4}},
         10},
        {"other types and items are ignored",
         {{1, 7, "buy", t - 5, 2}, {2, 7, "dividend", t - 4, 9}, {3, 8, "buy", t - 3, 9}},
         2},
        {"sale without quantity", {{1, 7, "buy", t - 5, 3}, {2, 7, "sell", t - 4, {}}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Portfolio p;
        p.item(7);
        p.item(8);
        for (const Tx& row : c.rows) p.tx(row);
        EXPECT_EQ(nu::compute_qty_from_conn_by_row_id_at(p.db(), 7, t), c.held);
    }
    Portfolio broken;
    broken.exec("DROP TABLE tx");
    EXPECT_EQ(nu::compute_qty_from_conn_by_row_id_at(broken.db(), 7, t), 0.0);
}

TEST(TotalSnapshot, HeldItemsAtTheirLatestQuotesPlusCash) {
    LogCapture log;
    Portfolio p;
    const auto now = nu::now_epoch_seconds();
    const auto yesterday = now - 86400;
    const auto earlier = now - 3600;
    for (std::int64_t id : {7, 8, 9}) p.item(id);
    p.tx({1, 7, "buy", yesterday - 100, 10});
    p.tx({2, 9, "buy", yesterday - 100, 3});
    p.quote(7, yesterday, 5.0);
    p.quote(7, now + 86400, 500.0);  // dated tomorrow: never used
    p.quote(8, yesterday, 7.0);      // not held
    p.quote(CASH, earlier, 100.0);   // item 9 is held but has no quote

    ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), true));
    EXPECT_EQ(series(p, TOTAL), (std::vector<std::pair<std::int64_t, double>>{{earlier, 150.0}}));
    EXPECT_TRUE(
        log.has("[app_lib::native_utils][DEBUG] upsert_total_investment_snapshot: total=150.00, "
                "cash=100.00 (" +
                nu::epoch_seconds_to_quote_timestamp(earlier) + ") took "));
    EXPECT_TRUE(log.has("[app_lib::native_utils][TRACE] upsert_total_investment_snapshot: took "));
}

// The held quantities come from one read of every item's bookings; the order within a day is
// the booking ids', as the read item by item has it (a sale before a buy on one day sells
// nothing), bookings entered out of date order are walked by date, and a date that is not an
// integer (a real) falls back to that read.
TEST(TotalSnapshot, HeldQuantitiesMatchTheReadItemByItem) {
    const auto now = nu::now_epoch_seconds();
    const auto day = now - 86400;
    struct Case {
        const char* name;
        std::vector<Tx> rows;
        bool real_date;  // booking 1's date stored as a real
        double total;
    };
    const Case cases[] = {
        {"sale first within the day", {{1, 7, "sell", day, 15}, {2, 7, "buy", day, 10}}, false, 20},
        {"buy first within the day", {{1, 7, "buy", day, 10}, {2, 7, "sell", day, 15}}, false, 0},
        {"two items, one future buy",
         {{1, 7, "buy", day, 4}, {2, 8, "buy", day, 1}, {3, 8, "buy", now + 3600, 50}},
         false,
         11},
        {"a real date", {{1, 7, "buy", day, 10}, {2, 8, "buy", day, 1}}, true, 23},
        {"an earlier sale booked later, between another item's",
         {{1, 7, "buy", day, 10}, {2, 8, "buy", day, 1}, {3, 7, "sell", day - 86400, 15}},
         false,
         23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Portfolio p;
        p.item(7);
        p.item(8);
        for (const Tx& row : c.rows) p.tx(row);
        if (c.real_date) p.exec("UPDATE tx SET date = date - 0.5 WHERE id = 1");
        p.quote(7, day, 2.0);
        p.quote(8, day, 3.0);
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), false));
        const double by_item = 2.0 * nu::compute_qty_from_conn_by_row_id_at(p.db(), 7, now) +
                               3.0 * nu::compute_qty_from_conn_by_row_id_at(p.db(), 8, now);
        ASSERT_EQ(p.quotes(TOTAL).size(), 1u);
        EXPECT_EQ(p.quotes(TOTAL)[0].price, c.total);
        EXPECT_EQ(p.quotes(TOTAL)[0].price, by_item);
    }
}

TEST(TotalSnapshot, NothingHeldGivesZeroStampedNow) {
    Portfolio p;
    p.item(7);
    p.quote(7, epoch("2024-01-01T00:00:00Z"), 5.0);
    const auto before = nu::now_epoch_seconds();
    ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), false));
    const auto total = p.quotes(TOTAL);
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0].price, 0.0);
    EXPECT_GE(total[0].timestamp, before);
}

// A Total quote newer than what the snapshot rests on was computed from bookings or quotes
// that no longer stand; left in place it stays the series' newest value (a new portfolio's
// zero once a purchase dated before it was booked). Quotes after now are not the snapshot's.
TEST(TotalSnapshot, ReplacesTotalQuotesNewerThanItsBasis) {
    const auto now = nu::now_epoch_seconds();
    const auto yesterday = now - 86400;
    const auto two_months = now - 61 * 86400;
    for (bool one_per_day : {true, false}) {
        SCOPED_TRACE(one_per_day);
        // An empty portfolio: the Clearing Account and the Total start at zero, stamped now.
        Portfolio p;
        ASSERT_TRUE(nu::ensure_cash_quote_history_initialized(p.db(), one_per_day));
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));
        ASSERT_EQ(series(p, TOTAL).size(), 1u);
        EXPECT_EQ(series(p, TOTAL)[0].second, 0.0);

        // Two purchases dated before that, each with its Clearing Account debit.
        p.item(7);
        p.tx({1, 7, "buy", two_months, 10, 100.5, {}, 0, 2});
        p.tx({2, CASH, "debit", two_months, {}, {}, 1005, 0, 1});
        nu::refresh_derived_snapshots(p.db(), one_per_day);
        p.tx({3, 7, "buy", yesterday, 2, 100, {}, 0, 4});
        p.tx({4, CASH, "debit", yesterday, {}, {}, 200, 0, 3});
        p.quote(TOTAL, now + 86400, 99.0);  // not the snapshot's to judge
        nu::refresh_derived_snapshots(p.db(), one_per_day);
        EXPECT_EQ(series(p, TOTAL),
                  (std::vector<std::pair<std::int64_t, double>>{
                      {two_months, -1005.0}, {yesterday, -1205.0}, {now + 86400, 99.0}}));

        // A quote of the held item that is deleted again takes its Total with it.
        p.quote(7, now - 60, 120.0);
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));
        EXPECT_EQ(series(p, TOTAL).back(), (std::pair<std::int64_t, double>{now + 86400, 99.0}));
        EXPECT_EQ(series(p, TOTAL)[2],
                  (std::pair<std::int64_t, double>{now - 60, 12 * 120.0 - 1205}));
        p.exec("DELETE FROM quote_history WHERE item_id = 7");
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));
        const auto total = series(p, TOTAL);
        ASSERT_GE(total.size(), 2u);
        EXPECT_EQ(total[total.size() - 2], (std::pair<std::int64_t, double>{yesterday, -1205.0}));
        EXPECT_EQ(total.back(), (std::pair<std::int64_t, double>{now + 86400, 99.0}));
    }
}

// Total quotes the user typed or a recalculation stored may lie after everything the snapshot
// rests on (days of items no longer held, a value typed an hour ago); a later snapshot never
// removes them.
TEST(TotalSnapshot, KeepsTotalQuotesTypedOrRecalculatedAfterItsBasis) {
    const auto now = nu::now_epoch_seconds();
    const auto day = std::int64_t{86400};
    for (bool one_per_day : {true, false}) {
        SCOPED_TRACE(one_per_day);
        Portfolio p;
        p.item(7);
        p.tx({1, 7, "buy", now - 10 * day, 10, 10, {}, 0, 2});
        p.tx({2, CASH, "debit", now - 10 * day, {}, {}, 100, 0, 1});
        p.quote(7, now - 10 * day, 10.0);
        nu::refresh_derived_snapshots(p.db(), one_per_day);
        // A quote of the held item gives a snapshot, which the user then types over.
        p.quote(7, now - 2 * day, 11.0);
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));
        p.exec("UPDATE quote_history SET price = 777 WHERE item_id = 2 AND timestamp = ?1",
               {now - 2 * day});
        p.exec("DELETE FROM quote_history WHERE item_id = 7 AND timestamp = ?1", {now - 2 * day});
        const std::vector<std::pair<std::int64_t, double>> kept = {
            {now - 5 * day, 3.0}, {now - 3 * day, -7.5}, {now - 2 * day, 777.0}, {now - 60, 0.0}};
        for (const auto& [t, price] : kept) {
            if (price != 777.0) p.quote(TOTAL, t, price);
        }

        // An unrelated booking far back, then a quote of the held item: two more snapshots.
        p.tx({3, CASH, "credit", now - 20 * day, {}, {}, 40, {}, {}});
        nu::refresh_derived_snapshots(p.db(), one_per_day);
        p.quote(7, now - 9 * day, 12.0);
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));

        const auto total = series(p, TOTAL);
        for (const auto& quote : kept) {
            EXPECT_NE(std::ranges::find(total, quote), total.end()) << quote.first;
        }
        EXPECT_NE(std::ranges::find(total, std::pair<std::int64_t, double>{now - 9 * day, 60.0}),
                  total.end());
    }
}

// A file from before the snapshot marked its rows holds the zero its Total started with, stamped
// when the portfolio was created (without one quote per day, once per opening). Opened, or
// repaired, by this version, the zero is marked as the snapshot's: a first purchase dated before
// it replaces it instead of leaving it the newest Total.
TEST(TotalSnapshot, AnOlderFilesFirstZeroGivesWayToABackDatedFirstPurchase) {
    const auto two_months = nu::now_epoch_seconds() - 61 * 86400;
    for (const bool repaired : {false, true}) {
        for (const bool one_per_day : {true, false}) {
            SCOPED_TRACE(std::string(repaired ? "repaired" : "opened") +
                         (one_per_day ? ", one quote per day" : ", every quote"));
            Portfolio p;
            ASSERT_TRUE(nu::ensure_cash_quote_history_initialized(p.db(), one_per_day));
            for (int opening = 0; opening < 2; ++opening) {
                ASSERT_TRUE(nu::upsert_total_investment_snapshot(p.db(), one_per_day));
            }
            p.exec("DROP TABLE total_snapshots");  // as the older version wrote the file
            const auto path = p.dir() / "portfolio.mwdb";
            auto file = path;
            if (repaired) {
                file = p.dir() / "repaired.mwdb";
                auto copy = morrowdesk::db_store::recover_portfolio_db_via_internal_copy(
                    path, file, one_per_day);
                ASSERT_TRUE(copy) << copy.error();
            }
            auto conn = morrowdesk::db_store::open_and_init_db_at_path(file);
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(conn->exec(
                "INSERT INTO items (id, symbol, name, category) VALUES (7, 'A', 'A', 'stock')"));
            auto book = conn->prepare(
                "INSERT INTO tx (id, item_id, type, date, quantity, price, amount, mirror_tx_id) "
                "VALUES (1, 7, 'buy', ?1, 10, 10, NULL, 2), (2, 1, 'debit', ?1, NULL, NULL, 100, "
                "1)");
            ASSERT_TRUE(book && book->bind_all({two_months}) && book->run());
            auto quote = conn->prepare(
                "INSERT INTO quote_history (item_id, timestamp, price) VALUES (7, ?1, 12)");
            ASSERT_TRUE(quote && quote->bind_all({two_months}) && quote->run());
            nu::refresh_derived_snapshots(*conn, one_per_day);

            auto newest = conn->prepare(
                "SELECT timestamp, price FROM quote_history WHERE item_id = 2 "
                "ORDER BY timestamp DESC, row_id DESC LIMIT 1");
            ASSERT_TRUE(newest && newest->step().value_or(false));
            EXPECT_EQ(newest->column_int(0).value(), two_months);
            EXPECT_EQ(newest->column_real(1).value(), 20.0);
        }
    }
}

TEST(DerivedRefresh, FailuresAreLoggedAndNeverReachTheCaller) {
    LogCapture log;
    Portfolio p;
    p.tx({1, CASH, "credit", epoch("2024-03-01T10:00:00Z"), {}, {}, 10, {}, {}});
    p.exec("UPDATE tx SET type = x'00' WHERE id = 1");  // a BLOB where text belongs
    nu::refresh_derived_snapshots(p.db(), true);
    EXPECT_TRUE(
        log.has("[app_lib::native_utils][ERROR] failed to recompute cash quote history: "
                "cash quote init: collect tx rows: "));
    // The Total is still stored.
    EXPECT_EQ(p.quotes(TOTAL).size(), 1u);

    p.exec("DROP TABLE items");
    nu::refresh_derived_snapshots(p.db(), true);
    EXPECT_TRUE(
        log.has("[app_lib::native_utils][ERROR] failed to update total investment "
                "snapshot: total snapshot: prepare items: no such table: items"));
}

}  // namespace
