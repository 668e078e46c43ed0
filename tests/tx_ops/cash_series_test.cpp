#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "native_utils/native_utils.hpp"
#include "support/write_steps.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
namespace nu = morrowdesk::native_utils;
namespace item_ops = morrowdesk::item_ops;
namespace db_store = morrowdesk::db_store;
using morrowdesk::test::booking;
using morrowdesk::test::ScopedTz;
using morrowdesk::test::TxTest;

namespace {

using Row = std::tuple<std::int64_t, double, std::optional<double>>;

// Saves and deletes through the commands, with the real refresh behind them: the refresh is told
// where the bookings changed and reads only from there.
class CashSeriesAfterBookings : public TxTest {
protected:
    std::vector<Row> cash_rows() {
        auto conn = db_store::open_portfolio_db(app);
        EXPECT_TRUE(conn);
        std::vector<Row> out;
        auto stmt = conn->db().prepare(
            "SELECT timestamp, price, open FROM quote_history WHERE item_id = 1 "
            "ORDER BY timestamp, row_id");
        while (stmt->step().value_or(false)) {
            out.emplace_back(*stmt->column_int(0), *stmt->column_real(1),
                             *stmt->column_opt_real(2));
        }
        return out;
    }
    // What a rebuild from scratch stores for the bookings as they are now.
    std::vector<Row> rebuilt() {
        const auto kept = cash_rows();
        {
            auto conn = db_store::open_portfolio_db(app);
            EXPECT_TRUE(conn->db().exec("DELETE FROM quote_history WHERE item_id = 1"));
            EXPECT_TRUE(nu::rebuild_cash_quote_history(conn->db(), one_quote_per_day()));
        }
        auto out = cash_rows();
        auto conn = db_store::open_portfolio_db(app);
        EXPECT_TRUE(conn->db().exec("DELETE FROM quote_history WHERE item_id = 1"));
        auto put = conn->db().prepare(
            "INSERT INTO quote_history (item_id, timestamp, price, open) VALUES (1, ?1, ?2, ?3)");
        for (const auto& [t, price, open] : kept) {
            put->reset();
            EXPECT_TRUE(put->bind_all({t, price, open ? db_store::SqlValue(*open) : nullptr}));
            EXPECT_TRUE(put->run());
        }
        return out;
    }
    // The newest stored Total.
    double stored_total() {
        auto conn = db_store::open_portfolio_db(app);
        auto stmt = conn->db().prepare(
            "SELECT price FROM quote_history WHERE item_id = 2 "
            "ORDER BY timestamp DESC, row_id DESC LIMIT 1");
        EXPECT_TRUE(stmt->step().value_or(false));
        return stmt->column_real(0).value_or(NAN);
    }
    // The Total of every user item and the cash, worked out from each item's own FIFO walk.
    double recomputed_total() {
        auto conn = db_store::open_portfolio_db(app);
        const std::int64_t now = nu::now_epoch_seconds();
        const auto latest = [&](std::int64_t id) -> std::optional<nu::LatestQuote> {
            auto stmt = conn->db().prepare(
                "SELECT price, timestamp FROM quote_history WHERE item_id = ?1 AND "
                "timestamp <= ?2 ORDER BY timestamp DESC LIMIT 1");
            if (!stmt->bind_all({id, now}) || !stmt->step().value_or(false)) return std::nullopt;
            return nu::LatestQuote{*stmt->column_real(0), *stmt->column_int(1)};
        };
        std::vector<nu::HeldItemValue> held;
        std::vector<std::int64_t> ids;
        auto items = conn->db().prepare("SELECT id FROM items WHERE is_system = 0");
        while (items->step().value_or(false)) ids.push_back(*items->column_int(0));
        for (const std::int64_t id : ids) {
            const double quantity = nu::compute_qty_from_conn_by_row_id_at(conn->db(), id, now);
            if (quantity > 0.0 && latest(id)) held.push_back({latest(id), quantity});
        }
        return nu::compute_total_snapshot(held, latest(1)).total;
    }
    // A change made behind the commands' back, followed by a refresh that compares everything.
    void exec_and_refresh(const std::string& sql) {
        exec(sql);
        auto conn = db_store::open_portfolio_db(app);
        nu::refresh_derived_snapshots(conn->db(), one_quote_per_day());
    }
    std::string cash(const char* type, const char* date, double amount, std::string id = "") {
        EXPECT_TRUE(tx_ops::save_transaction(
            app, booking("1", type, date, std::nullopt, std::nullopt, 0.0, amount, id)));
        return one("SELECT MAX(id) FROM tx");
    }
};

TEST_F(CashSeriesAfterBookings, EveryChangeLeavesWhatARebuildStores) {
    ScopedTz tz("America/New_York");  // daylight saving starts on 2024-03-10
    for (const bool one_per_day : {true, false}) {
        SCOPED_TRACE(one_per_day ? "one quote per day" : "every quote");
        exec("DELETE FROM tx; DELETE FROM quote_history;");
        set_one_quote_per_day(one_per_day);
        std::string first, middle, buy, late;
        const std::function<void()> changes[] = {
            [&] { first = cash("credit", "2024-03-05T15:00:00Z", 1000); },  // empty account
            [&] { cash("credit", "2024-03-08T15:00:00Z", 20); },
            [&] {  // a buy at the end, its mirror a debit
                ASSERT_TRUE(tx_ops::save_transaction(
                    app, booking("3", "buy", "2024-03-12T15:00:00Z", 2, 10.5, 1.25)));
                buy = one("SELECT id FROM tx WHERE item_id = 3");
            },
            [&] { middle = cash("debit", "2024-03-09T03:30:00Z", 7.25); },  // late on a local day
            [&] { cash("credit", "2024-03-09T03:30:00Z", 3); },             // same time as one
            [&] { cash("credit", "2024-03-01T12:00:00Z", 0.1); },  // before the first booking
            [&] { cash("credit", "2024-03-05T15:00:00Z", 999.9, first); },  // edit at the start
            [&] {  // the buy moved before everything, its mirror with it
                ASSERT_TRUE(tx_ops::save_transaction(
                    app, booking("3", "buy", "2024-02-20T15:00:00Z", 3, 10.5, 0.0, {}, buy)));
            },
            [&] { late = cash("credit", "2024-03-10T12:00:00Z", 4, middle); },  // moved later
            [&] { cash("debit", "2024-03-06T12:00:00Z", 5, late); },            // moved earlier
            [&] {  // not a Clearing Account booking and no mirror: the series stays
                ASSERT_TRUE(tx_ops::save_transaction(
                    app, booking("3", "credit", "2024-03-07T12:00:00Z", {}, {}, 0.0, 9)));
            },
            [&] { ASSERT_TRUE(tx_ops::delete_transaction(app, first)); },  // in the middle
            [&] { ASSERT_TRUE(tx_ops::delete_transaction(app, buy)); },    // and its mirror
            [&] {  // a transfer inside the account: one half counts, deleting it frees the other
                exec_and_refresh(
                    "INSERT INTO tx (id, item_id, type, date, amount, mirror_tx_id) VALUES "
                    "(40, 1, 'debit', 1709294400, 30, 41), (41, 1, 'credit', 1710300000, 30, 40)");
                ASSERT_TRUE(tx_ops::delete_transaction(app, "41"));
            },
            [&] {  // a transfer mirrored to an id no booking has yet; the id then joins the account
                exec_and_refresh(
                    "INSERT INTO tx (id, item_id, type, date, amount, mirror_tx_id) VALUES "
                    "(50, 1, 'debit', 1708000000, 11, 60)");
                cash("credit", "2024-03-25T12:00:00Z", 2, "60");
            },
            [&] { ASSERT_TRUE(tx_ops::delete_transaction(app, "60")); },  // and leaves it
            [&] {
                ASSERT_TRUE(tx_ops::delete_bulk_transactions(
                    app, {one("SELECT MIN(id) FROM tx WHERE item_id = 1 AND id < 40"), "50"}));
            },
        };
        for (std::size_t i = 0; i < std::size(changes); ++i) {
            SCOPED_TRACE("change " + std::to_string(i));
            changes[i]();
            const auto in_place = cash_rows();
            ASSERT_FALSE(in_place.empty());
            EXPECT_EQ(in_place, rebuilt());
        }
    }
}

// Each kind of single booking leaves both series as a full recompute from the stored bookings
// gives them: the Clearing Account from a rebuild, the Total from every item's own walk and
// latest quote. Item 3 has two quotes at one time (the newer row counts), item 4 none, item 5
// one dated ahead of now (not counted yet).
TEST_F(CashSeriesAfterBookings, EachKindOfBookingLeavesBothSeriesAsAFullRecompute) {
    ScopedTz tz("Europe/Berlin");
    set_one_quote_per_day(true);
    const std::int64_t ahead = nu::now_epoch_seconds() + 10 * 86400;
    exec(
        "INSERT INTO items (id, symbol, name, category) VALUES (4, 'NOQ', 'NOQ', 'stock'), "
        "(5, 'FUT', 'FUT', 'stock');"
        "INSERT INTO quote_history (item_id, timestamp, price) VALUES "
        "(3, 1709294400, 10.0), (3, 1709553600, 11.0), (3, 1709553600, 12.5), "
        "(5, 1705320000, 7.25), (5, " +
        std::to_string(ahead) + ", 99.0)");
    std::string backdated, sell;
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"first purchase",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("3", "buy", "2024-03-05T10:00:00Z", 10, 5.0, 0.5)));
         }},
        {"item with no quotes",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("4", "buy", "2024-03-06T10:00:00Z", 3, 20.0)));
         }},
        {"same day",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("3", "buy", "2024-03-05T16:30:00Z", 2, 5.5)));
         }},
        {"back-dated",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("5", "buy", "2024-02-01T09:00:00Z", 4, 7.0, 0.25)));
             backdated = one("SELECT MAX(id) FROM tx WHERE item_id = 5");
         }},
        {"sell",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("3", "sell", "2024-03-07T10:00:00Z", 4, 12.0, 1.0)));
             sell = one("SELECT MAX(id) FROM tx WHERE item_id = 3");
         }},
        {"dividend",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("3", "dividend", "2024-03-08T10:00:00Z", {}, {}, 1.5, 12.0)));
         }},
        {"edit moving a date",
         [&] {
             ASSERT_TRUE(tx_ops::save_transaction(
                 app, booking("5", "buy", "2024-03-09T09:00:00Z", 4, 7.0, 0.25, {}, backdated)));
         }},
        {"delete", [&] { ASSERT_TRUE(tx_ops::delete_transaction(app, sell)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(cash_rows(), rebuilt());
        EXPECT_EQ(stored_total(), recomputed_total());
    }
    // Item 3: 12 held at the newer of its two quotes; item 4: no quote; item 5: 4 held at its
    // quote before now.
    EXPECT_DOUBLE_EQ(stored_total() - std::get<1>(cash_rows().back()), 12 * 12.5 + 4 * 7.25);
}

// A Total the user typed for today stands for the day (one quote per day, the default): a later
// booking, however unrelated, neither writes over it nor adds a second row for the day.
TEST_F(CashSeriesAfterBookings, ATotalTypedForTodayOutlivesAnUnrelatedBooking) {
    ScopedTz tz(morrowdesk::test::midday_zone().c_str());
    set_one_quote_per_day(true);
    set_auto_mirror(false);
    const std::int64_t now = nu::now_epoch_seconds();
    const auto at = [](std::int64_t t) { return nu::epoch_seconds_to_quote_timestamp(t); };
    const auto today = nu::get_local_day_bounds_epoch_seconds(at(now)).value();
    const auto totals_of_today = [&] {
        return column(morrowdesk::test::totals_since_query(now, today.start));
    };
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("3", "buy", at(now - 10 * 86400), 100, 90.0)));
    {
        // A quote of the held item half an hour ago, and the snapshot it brings.
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(nu::upsert_quote_history_with_intraday_rule(conn->db(), "", "3", at(now - 1800),
                                                                {.price = 101.0}, true));
        ASSERT_TRUE(nu::upsert_total_investment_snapshot(conn->db(), true));
    }
    ASSERT_EQ(column("SELECT price FROM quote_history WHERE item_id = 2 AND timestamp >= " +
                     std::to_string(today.start)),
              std::vector<std::string>{"10100.0"});
    {
        // The user types today's Total as it stood an hour ago: it takes the day's row.
        auto conn = db_store::open_portfolio_db(app);
        ASSERT_TRUE(nu::upsert_quote_history_with_intraday_rule(conn->db(), "", "2", at(now - 3600),
                                                                {.price = 4242.0}, true));
    }
    ASSERT_EQ(totals_of_today(), std::vector<std::string>{"-3600 4242.0"});

    cash("credit", at(now - 20 * 86400).c_str(), 40);
    EXPECT_EQ(totals_of_today(), std::vector<std::string>{"-3600 4242.0"});
}

// What a booking reads does not grow with the number of held items: it runs as many
// statements with thirty held items as with three.
int statements_run = 0;
int count_statement(unsigned, void*, void*, void*) {
    ++statements_run;
    return 0;
}
int trace_statements(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_statement, nullptr);
    return SQLITE_OK;
}

TEST_F(CashSeriesAfterBookings, ABookingRunsAsManyStatementsWithManyHeldItemsAsWithFew) {
    ScopedTz tz("UTC");
    const auto statements_for_one_booking = [&](int held_items) {
        exec("DELETE FROM tx; DELETE FROM quote_history; DELETE FROM items WHERE id > 3;");
        std::string sql;
        for (int i = 0; i < held_items; ++i) {
            const std::string id = std::to_string(10 + i);
            sql += "INSERT INTO items (id, symbol, name, category) VALUES (" + id + ", 'S" + id +
                   "', 'S" + id + "', 'stock');";
            sql += "INSERT INTO quote_history (item_id, timestamp, price) VALUES (" + id +
                   ", 1704110400, 3.5);";
            sql += "INSERT INTO tx (item_id, type, date, quantity, price) VALUES (" + id +
                   ", 'buy', 1704196800, 2, 3.5);";
        }
        exec_and_refresh(sql);
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_statements));
        statements_run = 0;
        EXPECT_TRUE(
            tx_ops::save_transaction(app, booking("10", "buy", "2024-03-05T10:00:00Z", 1, 4.0)));
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_statements));
        EXPECT_EQ(stored_total(), recomputed_total());
        return statements_run;
    };
    const int few = statements_for_one_booking(3);
    EXPECT_GT(few, 0);
    EXPECT_EQ(statements_for_one_booking(30), few);
}

// Bulk saves keep both derived series as a full recompute leaves them: the Total from every
// item's FIFO walk read item by item, the Clearing Account from a rebuild. Batches run forward,
// sell more than is held, land before everything (more mirrored rows than are looked up one by
// one) and in the future (not held yet).
TEST_F(CashSeriesAfterBookings, BulkBatchesStoreWhatAFullRecomputeStores) {
    ScopedTz tz("UTC");
    set_one_quote_per_day(false);
    exec(
        "INSERT INTO items (id, symbol, name, category) VALUES (4, 'BETA', 'BETA', 'stock');"
        "INSERT INTO quote_history (item_id, timestamp, price) VALUES "
        "(3, 1577880000, 10.37), (4, 1577880000, 3.1), (3, 1609502400, 11.13)");
    const auto batch = [](int count, int first_day, const char* type, double base) {
        std::vector<morrowdesk::models::Transaction> txs;
        for (int i = 0; i < count; ++i) {
            const std::int64_t day = 1262347200 + static_cast<std::int64_t>(first_day + i) * 86400;
            txs.push_back(booking(i % 2 == 0 ? "3" : "4", type,
                                  nu::epoch_seconds_to_quote_timestamp(day), base + (i % 7) * 0.37,
                                  1.0 + (i % 13) * 0.1, (i % 3) * 0.05));
        }
        return txs;
    };
    const std::vector<morrowdesk::models::Transaction> batches[] = {
        batch(750, 2000, "buy", 0.1),    batch(300, 2750, "sell", 0.3),
        batch(40, 3050, "sell", 9.0),     // more than is left
        batch(750, 0, "buy", 0.7),        // before everything else
        batch(20, 3650 * 4, "buy", 1.0),  // years ahead
        batch(750, 3100, "buy", 0.2),
    };
    for (std::size_t i = 0; i < std::size(batches); ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        ASSERT_TRUE(tx_ops::save_bulk_transactions(app, batches[i]));
        const double total = stored_total();
        EXPECT_EQ(total, recomputed_total());
        EXPECT_TRUE(std::isfinite(total));
        EXPECT_EQ(cash_rows(), rebuilt());
    }
}

// The rows before the change are neither read nor rewritten: a stored balance there (here one
// set by hand) is the one the rows after it continue from.
TEST_F(CashSeriesAfterBookings, ATrackedChangeReadsOnlyFromItsDateOn) {
    ScopedTz tz("UTC");
    set_one_quote_per_day(false);
    cash("credit", "2024-03-01T12:00:00Z", 100);
    cash("credit", "2024-03-02T12:00:00Z", 10);
    exec("UPDATE quote_history SET price = 500 WHERE item_id = 1 AND price = 100");
    cash("credit", "2024-03-03T12:00:00Z", 1);
    EXPECT_EQ(cash_rows(), (std::vector<Row>{{1709294400, 500, std::nullopt},
                                             {1709380800, 110, std::nullopt},
                                             {1709467200, 111, std::nullopt}}));
    cash("debit", "2024-03-02T18:00:00Z", 10);
    EXPECT_EQ(cash_rows(), (std::vector<Row>{{1709294400, 500, std::nullopt},
                                             {1709380800, 110, std::nullopt},
                                             {1709402400, 100, std::nullopt},
                                             {1709467200, 101, std::nullopt}}));
}

// A process killed at any write of a booking command leaves the stored Clearing Account series
// and Total as a recompute from the bookings it stored gives them: the booking is there with
// its derived series, or neither changed. Nothing at the next open repairs a gap.
TEST_F(CashSeriesAfterBookings, AKillAtAnyWriteStepLeavesTheSeriesOfTheStoredBookings) {
    ScopedTz tz("UTC");
    struct Case {
        const char* name;
        std::function<bool()> operation;
    };
    const Case cases[] = {
        {"a buy with its mirror",
         [&] {
             return tx_ops::save_transaction(app,
                                             booking("3", "buy", "2024-03-05T12:00:00Z", 2, 10))
                 .has_value();
         }},
        {"a withdrawal deleted", [&] { return tx_ops::delete_transaction(app, "2").has_value(); }},
        {"bulk buys",
         [&] {
             return tx_ops::save_bulk_transactions(
                        app, {booking("3", "buy", "2024-03-04T12:00:00Z", 1, 9),
                              booking("3", "buy", "2024-03-06T12:00:00Z", 1, 12)})
                 .has_value();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int killed = 0;
        for (int step = 1;; ++step) {
            SCOPED_TRACE("write step " + std::to_string(step));
            exec("DELETE FROM tx; DELETE FROM quote_history;");
            exec(
                "INSERT INTO quote_history (item_id, timestamp, price) VALUES (3, 1709380800, 11)");
            ASSERT_EQ(cash("credit", "2024-03-01T12:00:00Z", 1000), "1");
            ASSERT_EQ(cash("debit", "2024-03-03T12:00:00Z", 100), "2");

            const auto outcome = morrowdesk::test::run_to_write_step(
                [&] { return c.operation() ? 0 : 1; }, step, {});
            if (outcome.killed) ++killed;

            EXPECT_EQ(cash_rows(), rebuilt());
            EXPECT_EQ(stored_total(), recomputed_total());
            if (outcome.completed) {
                EXPECT_EQ(outcome.exit_code, 0);
                break;
            }
        }
        EXPECT_GT(killed, 0);
    }
}

}  // namespace
