#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "models/quote_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/log_capture.hpp"
#include "support/portfolio_fixture.hpp"

namespace quote_ops = morrowdesk::quote_ops;
namespace models = morrowdesk::models;
namespace item_ops = morrowdesk::item_ops;
using morrowdesk::test::PortfolioTest;
using morrowdesk::test::ScopedTz;

namespace {

models::QuoteHistoryRowIn quote(std::string item, std::string ts, double price,
                                std::string id = "") {
    models::QuoteHistoryRowIn q;
    q.id = std::move(id);
    q.item_id = std::move(item);
    q.timestamp = std::move(ts);
    q.price = price;
    return q;
}

class Quotes : public PortfolioTest {
protected:
    void SetUp() override {
        PortfolioTest::SetUp();
        exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'ACME', 'stock'), "
            "(5, 'FIVE', 'Five', 'stock')");
    }
    std::vector<std::string> prices(const std::string& item) {
        return column("SELECT price FROM quote_history WHERE item_id = " + item +
                      " ORDER BY timestamp, row_id");
    }
    // Each refresh of the Total leaves one trace line.
    std::size_t total_refreshes() const {
        return trace.count("upsert_total_investment_snapshot: took");
    }
    std::size_t cache_marks(std::string_view reason) const {
        return trace.count("quote_metrics_cache: cleared (" + std::string(reason) + ")");
    }
    morrowdesk::test::LogCapture trace;
};

}  // namespace

TEST_F(Quotes, PriceIsCheckedBeforeThePortfolioIsOpened) {
    // The data root lies below a regular file: any open fails with another text, also for
    // root, whom permission bits would not stop.
    { std::ofstream(dir.path() / "plain") << "x"; }
    app.root = dir.path() / "plain" / "data";
    auto opened = quote_ops::save_quote(app, quote("3", "2024-03-01T10:00:00Z", 1, "9"));
    ASSERT_FALSE(opened) << "a good price reaches the open, which must fail here";
    EXPECT_FALSE(opened.error().starts_with("invalid quote price")) << opened.error();
    struct Case {
        double price;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {0, "invalid quote price for id 9: 0 (item id 3)"},
             {-2.5, "invalid quote price for id 9: -2.5 (item id 3)"},
             {1e21 * -1, "invalid quote price for id 9: -1000000000000000000000 (item id 3)"}}) {
        auto r = quote_ops::save_quote(app, quote("3", "2024-03-01T10:00:00Z", c.price, "9"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto bulk = quote_ops::save_bulk_quotes(
        app, {quote("3", "2024-03-01T10:00:00Z", 1), quote("3", "2024-03-02T10:00:00Z", 2),
              quote("3", "2024-03-03T10:00:00Z", 0, "r3")});
    ASSERT_FALSE(bulk);
    EXPECT_EQ(bulk.error(), "invalid quote price for id r3: 0 (item id 3)");
}

// The Clearing Account and the Total are balances that go below zero (a purchase without a
// deposit); only a user item's price must be above zero, and a refusal names the item, since a
// new row has no id to tell it by.
TEST_F(Quotes, SystemSeriesTakeZeroAndNegativeValues) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string item;
        double price;
        std::string error;  // empty: stored
    };
    const std::vector<Case> cases = {
        {"1", -1005, ""},
        {"2", 0, ""},
        {"2", -87.5, ""},
        {"3", 0, "invalid quote price for a new quote: 0 (item 'ACME')"},
        {"5", -1, "invalid quote price for a new quote: -1 (item 'Five')"},
        {"2", nan, "invalid quote price for a new quote: nan (item 'Total')"},
    };
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item + " " + std::to_string(c.price));
        const std::string ts = "2024-03-0" + std::to_string(day++) + "T10:00:00Z";
        const auto row = quote(c.item, ts, c.price);
        const std::vector<std::pair<std::string, std::expected<void, std::string>>> paths = {
            {"single", quote_ops::save_quote(app, row)},
            {"bulk", quote_ops::save_bulk_quotes(app, {quote("5", ts, 4), row})},
            {"replace", quote_ops::replace_quotes(app, {}, {row})},
        };
        for (const auto& [path, r] : paths) {
            SCOPED_TRACE(path);
            if (c.error.empty()) {
                EXPECT_TRUE(r) << r.error();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), c.error);
            }
        }
        const auto stored =
            column("SELECT price FROM quote_history WHERE item_id = " + c.item +
                   " AND timestamp = " + std::to_string(1709287200 + (day - 2) * 86400));
        EXPECT_EQ(stored.size(), c.error.empty() ? 1u : 0u);
    }
}

// Every quote writer holds the same bound as the bookings, for every figure of the row, and
// refuses before anything is stored; a balance series only has to be finite.
TEST_F(Quotes, FiguresNoWriterMayStoreAreRefusedBeforeAnythingIsWritten) {
    const std::string bound =
        " is out of range: a stored figure must be finite and within \u00b19007199254740991";
    auto with = [](double price, auto change) {
        auto q = quote("3", "2024-03-01T10:00:00Z", price);
        change(q);
        return q;
    };
    struct Case {
        const char* name;
        models::QuoteHistoryRowIn row;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a price of 1e300", with(1e300, [](auto&) {}),
         "invalid quote for a new quote (item 'ACME'): price 1e300" + bound},
        {"a whole number past 2^53 - 1",
         with(static_cast<double>(9007199254740993ULL), [](auto& q) { q.id = "7"; }),
         "invalid quote for id 7 (item 'ACME'): price 9007199254740992" + bound},
        {"a high beyond the bound", with(2, [](auto& q) { q.high = 1e20; }),
         "invalid quote for a new quote (item 'ACME'): high 1e20" + bound},
        {"an infinite volume", with(2, [](auto& q) { q.volume = HUGE_VAL; }),
         "invalid quote for a new quote (item 'ACME'): volume inf" + bound},
        {"a Clearing Account figure",
         with(2,
              [](auto& q) {
                  q.item_id = "1";
                  q.price = -1e16;
              }),
         "invalid quote for a new quote (item 'Clearing Account'): price -1e16" + bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::pair<std::string, std::expected<void, std::string>>> paths = {
            {"single", quote_ops::save_quote(app, c.row)},
            {"bulk",
             quote_ops::save_bulk_quotes(app, {quote("5", "2024-03-01T10:00:00Z", 4), c.row})},
            {"replace", quote_ops::replace_quotes(app, {}, {c.row})},
        };
        for (const auto& [path, r] : paths) {
            SCOPED_TRACE(path);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history"), "0");
    }
    // The store itself, which the quote update run writes through, refuses them too; a balance
    // only has to be finite.
    auto conn = morrowdesk::db_store::open_portfolio_db(app);
    ASSERT_TRUE(conn) << conn.error();
    namespace nu = morrowdesk::native_utils;
    EXPECT_EQ(nu::upsert_quote_history_with_intraday_rule(
                  conn->db(), "", "3", "2024-03-01T10:00:00Z", {.price = 1e300}, false),
              std::unexpected("invalid quote: price 1e300" + bound));
    EXPECT_EQ(nu::upsert_quote_history_with_intraday_rule(
                  conn->db(), "", "2", "2024-03-01T10:00:00Z", {.price = HUGE_VAL}, true),
              std::unexpected(std::string("invalid quote: price inf is not a finite number")));
    EXPECT_TRUE(nu::upsert_quote_history_with_intraday_rule(
        conn->db(), "", "2", "2024-03-01T10:00:00Z", {.price = 1e20}, false));
    EXPECT_EQ(prices("3"), std::vector<std::string>{});
}

TEST_F(Quotes, SaveRulesWithTheSettingOff) {
    set_one_quote_per_day(false);
    auto r = quote_ops::save_quote(app, quote("abc", "2024-03-01T10:00:00Z", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid quote item id: abc");
    for (const char* bad : {"2024-03-01", "2024-03-01T10:00:00"}) {
        r = quote_ops::save_quote(app, quote("3", bad, 1));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(std::string("invalid quote timestamp '") + bad + "': "))
            << r.error();
    }
    r = quote_ops::save_quote(app, quote("2", "2999-01-01T00:00:00Z", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "future-dated quotes are not allowed for TOTAL: 2999-01-01T00:00:00Z");

    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-03-01T10:00:00Z", 1)));
    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-03-01T11:00:00Z", 2)));
    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-03-01T12:00:00Z", 3, "1")));  // update
    ASSERT_TRUE(
        quote_ops::save_quote(app, quote("3", "2024-03-01T13:00:00Z", 4, "77")));  // new row
    EXPECT_EQ(prices("3"), (std::vector<std::string>{"2.0", "3.0", "4.0"}));
    EXPECT_EQ(log.flushes.back(), "save_quote");
    EXPECT_EQ(cache_marks("save_quote"), 4u);
    // Nobody holds item 3: the Total quote is left alone; a delete always refreshes it.
    EXPECT_EQ(total_refreshes(), 0u);
    exec("INSERT INTO tx (id, item_id, type, date, quantity, price) VALUES (1, 3, 'buy', 0, 1, 1)");
    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-03-02T13:00:00Z", 4)));
    EXPECT_EQ(total_refreshes(), 1u);
    ASSERT_TRUE(quote_ops::delete_quote(app, "999"));
    EXPECT_EQ(total_refreshes(), 2u);
    EXPECT_EQ(log.flushes.back(), "delete_quote");
    EXPECT_EQ(quote_ops::delete_quote(app, "x").error(), "invalid quote row id: x");
}

TEST_F(Quotes, OneQuotePerLocalDayAcrossADaylightSavingChange) {
    ScopedTz tz("Europe/Berlin");
    // 31 March 2024 has 23 hours in Berlin: 2024-03-30T23:00Z .. 2024-03-31T22:00Z.
    struct Step {
        std::string ts;
        double price;
        std::vector<std::string> after;
    };
    const std::vector<Step> steps = {
        {"2024-03-30T23:30:00Z", 1, {"1.0"}},
        {"2024-03-31T21:30:00Z", 2, {"2.0"}},                // same local day: replaces
        {"2024-03-30T22:30:00Z", 3, {"3.0", "2.0"}},         // 23:30 on the 30th
        {"2024-03-31T22:30:00Z", 4, {"3.0", "2.0", "4.0"}},  // 00:30 on 1 April
        {"2024-03-31T12:00:00+02:00", 5, {"3.0", "5.0", "4.0"}},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(quote_ops::save_quote(app, quote("3", s.ts, s.price, "999")));
        EXPECT_EQ(prices("3"), s.after) << s.ts;
    }
    // Several rows of one day (written with the rule off) collapse into the latest one.
    set_one_quote_per_day(false);
    ASSERT_TRUE(quote_ops::save_quote(app, quote("5", "2024-03-31T08:00:00Z", 1)));
    ASSERT_TRUE(quote_ops::save_quote(app, quote("5", "2024-03-31T09:00:00Z", 2)));
    set_one_quote_per_day(true);
    ASSERT_TRUE(quote_ops::save_quote(app, quote("5", "2024-03-31T07:00:00Z", 3)));
    EXPECT_EQ(column("SELECT row_id || ':' || price FROM quote_history WHERE item_id = 5"),
              std::vector<std::string>{
                  one("SELECT MAX(row_id) FROM quote_history WHERE item_id = 5") + ":3.0"});
}

TEST_F(Quotes, BulkWritesAreAllOrNothing) {
    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-01-01T10:00:00Z", 9)));
    log.flushes.clear();
    auto r = quote_ops::save_bulk_quotes(
        app, {quote("3", "2024-03-01T10:00:00Z", 1), quote("3", "2024-03-02T10:00:00Z", 2),
              quote("x", "2024-03-03T10:00:00Z", 3)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid quote item id in bulk save: x");
    EXPECT_EQ(prices("3"), std::vector<std::string>{"9.0"});
    EXPECT_TRUE(log.flushes.empty());

    ASSERT_TRUE(quote_ops::save_bulk_quotes(
        app, {quote("3", "2024-03-01T10:00:00Z", 1), quote("5", "2024-03-02T10:00:00Z", 2)}));
    EXPECT_EQ(prices("3").size(), 2u);
    EXPECT_EQ(log.flushes, std::vector<std::string>{"save_bulk_quotes"});

    const std::string first = one("SELECT MIN(row_id) FROM quote_history WHERE item_id > 2");
    r = quote_ops::delete_bulk_quotes(app, {first, "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid quote row id in bulk delete: x");
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id > 2"), "3");
    ASSERT_TRUE(quote_ops::delete_bulk_quotes(app, {first}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id > 2"), "2");
    log.flushes.clear();
    EXPECT_TRUE(quote_ops::delete_bulk_quotes(app, {}));
    EXPECT_TRUE(quote_ops::save_bulk_quotes(app, {}));
    EXPECT_TRUE(log.flushes.empty());
}

// Rows are stored a batch at a time, yet the failure told is the first in row order, and a
// caller's row id still moves its row as a single save would.
TEST_F(Quotes, BulkSaveKeepsRowOrderSemantics) {
    auto r = quote_ops::save_bulk_quotes(
        app, {quote("3", "2024-03-01T10:00:00Z", 1), quote("99", "2024-03-02T10:00:00Z", 2),
              quote("3", "soon", 3)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to insert same-day quote row: FOREIGN KEY constraint failed");
    r = quote_ops::save_bulk_quotes(
        app, {quote("3", "soon", 1), quote("99", "2024-03-02T10:00:00Z", 2)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid quote timestamp 'soon': ")) << r.error();
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history"), "0");

    ASSERT_TRUE(quote_ops::save_quote(app, quote("3", "2024-01-01T10:00:00Z", 9)));
    const std::string id = one("SELECT row_id FROM quote_history");
    ASSERT_TRUE(quote_ops::save_bulk_quotes(
        app, {quote("3", "2024-02-01T10:00:00Z", 5, id), quote("3", "2024-02-01T12:00:00Z", 6)}));
    EXPECT_EQ(column("SELECT row_id || ':' || price FROM quote_history"),
              std::vector<std::string>{id + ":6.0"});
}

TEST_F(Quotes, ReplaceDeletesAndSavesInOneStep) {
    // Old Total history: two January days and one February day.
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
        "(11, 2, 1704103200, 100), (12, 2, 1704189600, 110), (13, 2, 1706868000, 120)");
    const auto total = [this] {
        return column(
            "SELECT row_id || ':' || price FROM quote_history WHERE item_id = 2 ORDER BY "
            "timestamp, row_id");
    };
    const std::vector<std::string> before = total();
    log.flushes.clear();

    // A refused row (a negative total) or a bad id changes nothing: the old history stays.
    struct Refused {
        std::vector<std::string> ids;
        std::vector<models::QuoteHistoryRowIn> rows;
        std::string error;
    };
    for (const auto& c : std::vector<Refused>{
             {{"11", "12"},
              {quote("2", "2024-01-01T20:00:00Z", 105), quote("3", "2024-01-02T20:00:00Z", -3)},
              "invalid quote price for a new quote: -3 (item 'ACME')"},
             {{"11", "x"},
              {quote("2", "2024-01-01T20:00:00Z", 105)},
              "invalid quote row id in replace: x"},
             {{"11"},
              {quote("y", "2024-01-01T20:00:00Z", 105)},
              "invalid quote item id in replace: y"},
             // A failure inside the SQLite transaction (here a bad timestamp after the delete)
             // rolls the delete back.
             {{"11", "12"}, {quote("2", "2024-01-01T20:00:00Z", 105), quote("2", "bad", 1)}, ""},
         }) {
        auto r = quote_ops::replace_quotes(app, c.ids, c.rows);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(total(), before) << r.error();
    }
    EXPECT_TRUE(log.flushes.empty());

    ASSERT_TRUE(quote_ops::replace_quotes(
        app, {"11", "12"},
        {quote("2", "2024-01-01T20:00:00Z", 105), quote("2", "2024-01-03T20:00:00Z", 107)}));
    EXPECT_EQ(
        column("SELECT timestamp || ':' || price FROM quote_history WHERE item_id = 2 "
               "AND timestamp < 1735689600 ORDER BY timestamp"),  // before today's own Total
        (std::vector<std::string>{"1704139200:105.0", "1704312000:107.0", "1706868000:120.0"}));
    EXPECT_EQ(log.flushes, std::vector<std::string>{"replace_quotes"});
    EXPECT_EQ(cache_marks("replace_quotes"), 1u);
    EXPECT_EQ(total_refreshes(), 1u);
    log.flushes.clear();
    EXPECT_TRUE(quote_ops::replace_quotes(app, {}, {}));
    EXPECT_TRUE(log.flushes.empty());
}

// A recalculation stores today's Total stamped with the day's newest quote, where the snapshot
// stamps its own. Neither the snapshot at the end of the replace nor a later one writes over it
// or hides it behind a second row at that time. With one quote per day it stands for the day;
// otherwise a snapshot from a newer quote adds its own row after it.
TEST_F(Quotes, ARecalculatedTotalOfTodayStandsAgainstLaterSnapshots) {
    ScopedTz tz(morrowdesk::test::midday_zone().c_str());
    namespace nu = morrowdesk::native_utils;
    const std::int64_t now = nu::now_epoch_seconds();
    const auto at = [](std::int64_t t) { return nu::epoch_seconds_to_quote_timestamp(t); };
    const auto today = nu::get_local_day_bounds_epoch_seconds(at(now)).value();
    const auto totals_of_today = [&] {
        return column(morrowdesk::test::totals_since_query(now, today.start));
    };
    struct Case {
        bool one_per_day;
        std::vector<std::string> after_later_quote;
    };
    for (const Case& c :
         {Case{true, {"-1800 9999.0"}}, Case{false, {"-1800 9999.0", "-1200 10200.0"}}}) {
        SCOPED_TRACE(c.one_per_day);
        exec("DELETE FROM tx; DELETE FROM quote_history; DELETE FROM total_snapshots;");
        set_one_quote_per_day(c.one_per_day);
        exec("INSERT INTO tx (id, item_id, type, date, quantity, price) VALUES (1, 3, 'buy', " +
             std::to_string(now - 10 * 86400) + ", 100, 90)");
        ASSERT_TRUE(quote_ops::save_quote(app, quote("3", at(now - 1800), 101)));
        ASSERT_EQ(totals_of_today(), std::vector<std::string>{"-1800 10100.0"});

        ASSERT_TRUE(quote_ops::replace_quotes(
            app, column("SELECT row_id FROM quote_history WHERE item_id = 2"),
            {quote("2", at(now - 1800), 9999)}));
        EXPECT_EQ(totals_of_today(), std::vector<std::string>{"-1800 9999.0"});

        ASSERT_TRUE(quote_ops::save_quote(app, quote("3", at(now - 1200), 102)));
        EXPECT_EQ(totals_of_today(), c.after_later_quote);
    }
}

TEST_F(Quotes, ListingsAndLatestPrices) {
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
        "(1, 3, 1000, 1), (2, 3, 2000, 2), (3, 3, 2000, 3), (4, 3, 4102444800, 99), "
        "(5, 5, 4102444800, 50), (6, 1, 500, 7)");
    auto all = quote_ops::list_all_quotes(app, "3");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "4");
    EXPECT_EQ(all[1].id, "3");  // same second: higher row id first
    EXPECT_EQ(all[3].timestamp, "1970-01-01T00:16:40.000Z");
    EXPECT_TRUE(quote_ops::list_all_quotes(app, "0").empty());
    EXPECT_TRUE(quote_ops::list_all_quotes(app, "-3").empty());

    auto window =
        quote_ops::get_quote_history(app, "3", "1970-01-01T00:16:40Z", "1970-01-01T00:33:20+00:00");
    ASSERT_EQ(window.size(), 3u);  // both bounds included, oldest first
    EXPECT_EQ(window[0].id, "1");
    EXPECT_TRUE(
        quote_ops::get_quote_history(app, "3", "1970-01-01T00:33:20Z", "1970-01-01T00:16:40Z")
            .empty());
    EXPECT_TRUE(
        quote_ops::get_quote_history(app, "3", "2024-01-01", "2030-01-01T00:00:00Z").empty());

    auto grouped = quote_ops::list_all_quotes_grouped(app);
    EXPECT_EQ(grouped.size(), 3u);
    EXPECT_EQ(grouped["3"].front().id, "4");

    auto latest = quote_ops::get_latest_prices(app);
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->size(), 2u);  // item 5 has only a future quote
    EXPECT_EQ((*latest)[0].item_id, "1");
    EXPECT_EQ((*latest)[1].item_id, "3");
    EXPECT_EQ((*latest)[1].price, 3.0);

    auto some = quote_ops::get_latest_prices_for_items(app, {" 3", "3", "5", "x"});
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].price, 3.0);
    app.root = dir.path() / "nowhere";  // proves the portfolio is not opened
    auto none = quote_ops::get_latest_prices_for_items(app, {"a", ""});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// One answer per item in item order: its newest readable row not in the future, the higher row
// id on a tie; an unreadable newest row gives way to the next one.
TEST_F(Quotes, LatestPricesTakeEachItemsNewestReadableRow) {
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
        "(1, 5, 1000, 1), (2, 5, 3000, 'bad'), (3, 5, 2500, 4.5), (4, 5, 4102444800, 9), "
        "(5, 3, 2000, 2), (6, 3, 2000, 3), (7, 1, 10, 7)");
    auto latest = quote_ops::get_latest_prices(app);
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->size(), 3u);
    EXPECT_EQ((*latest)[0].item_id, "1");
    EXPECT_EQ((*latest)[1].item_id, "3");
    EXPECT_EQ((*latest)[1].price, 3.0);
    EXPECT_EQ((*latest)[2].item_id, "5");
    EXPECT_EQ((*latest)[2].price, 4.5);
    EXPECT_EQ((*latest)[2].timestamp, "1970-01-01T00:41:40.000Z");
}

// The whole history written straight to text is the answer the bridge used to send after
// writing the records, parsing them back and dumping the value: the same bytes, keys in text
// order (10 before 3), numbers in the dumped form (5e-05, 1e+20), null for missing values,
// and an item whose rows all fail to map has no key.
TEST_F(Quotes, GroupedHistoryWrittenAsTextIsTheOldAnswerByteForByte) {
    exec(
        "INSERT INTO items (id, symbol, name, category) VALUES (10, 'TEN', 'Ten', 'stock'), "
        "(7, 'SEVEN', 'Seven', 'stock')");
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price, open, min, max, volume) "
        "VALUES (1, 3, 1000, 1.5, NULL, 0.1, 1e20, 5e-05), (2, 3, 2000, 123.456, 1e16, 1e15, "
        "1.7976931348623157e308, 0), (3, 3, 2000, -0.0, NULL, NULL, NULL, 12345678), "
        "(4, 10, 86400, 0.000012345, 99.99, 1e-7, 2, 3), (5, 5, 4102444800, 50, NULL, NULL, NULL, "
        "NULL), (6, 7, 100, 'not a number', NULL, NULL, NULL, NULL)");
    const std::string old_answer =
        nlohmann::ordered_json::parse(models::write_record(quote_ops::list_all_quotes_grouped(app)))
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string text = quote_ops::list_all_quotes_grouped_json(app);
    EXPECT_EQ(text, old_answer);
    auto value = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "3", "5"}));
    EXPECT_EQ(value["3"].size(), 3u);
    EXPECT_EQ(value["3"][0]["id"], "3");  // newest first, the higher row id on a tie

    exec("DELETE FROM quote_history");
    EXPECT_EQ(quote_ops::list_all_quotes_grouped_json(app), "{}");
    app.root = dir.path() / "nowhere";  // no portfolio: the empty answer, as before
    EXPECT_EQ(quote_ops::list_all_quotes_grouped_json(app), "{}");
}
