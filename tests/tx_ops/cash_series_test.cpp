#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "native_utils/native_utils.hpp"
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
    void SetUp() override {
        TxTest::SetUp();
        item_ops::install_services(
            {.refresh_derived_snapshots = [](const db_store::Connection& c,
                                             const item_ops::OpsSettings& s,
                                             const nu::CashSeriesChange& change) {
                nu::refresh_derived_snapshots(c, s.disable_intraday_quote_storage, change);
            }});
    }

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
            EXPECT_TRUE(nu::rebuild_cash_quote_history(
                conn->db(), log.settings.disable_intraday_quote_storage));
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
    // A change made behind the commands' back, followed by a refresh that compares everything.
    void exec_and_refresh(const std::string& sql) {
        exec(sql);
        auto conn = db_store::open_portfolio_db(app);
        nu::refresh_derived_snapshots(conn->db(), log.settings.disable_intraday_quote_storage);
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
        log.settings.disable_intraday_quote_storage = one_per_day;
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

// The rows before the change are neither read nor rewritten: a stored balance there (here one
// set by hand) is the one the rows after it continue from.
TEST_F(CashSeriesAfterBookings, ATrackedChangeReadsOnlyFromItsDateOn) {
    ScopedTz tz("UTC");
    log.settings.disable_intraday_quote_storage = false;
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

}  // namespace
