/*
 * Exercises apply_split_formula, which rewrites an item's quotes and bookings inside a time range
 * from a formula over the old price q. A price becomes the formula's result and the units or
 * volume grow by the inverse factor, so the value stays the same; mirrors on the Clearing Account
 * are worked out again. Quotes change only when their row id is in the payload's list, while
 * bookings are picked by item and range. One failing row leaves the whole request undone, with no
 * write-back.
 */
#include <gtest/gtest.h>

#include "models/holding.hpp"
#include "native_utils/native_utils.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
namespace models = morrowdesk::models;
using morrowdesk::test::booking;
using morrowdesk::test::TxTest;

namespace {

class Split : public TxTest {
protected:
    // Fills a request for item 3 over May 2024; tests then overwrite single fields, such as
    // start_at, for their own case.
    models::SplitApplyPayload payload(std::string formula, std::vector<std::string> quotes) {
        models::SplitApplyPayload p;
        p.item_id = "3";
        p.formula = std::move(formula);
        p.start_date = "2024-05-01";
        p.end_date = "2024-05-31";
        p.start_at = "2024-05-01T00:00:00.000Z";
        p.end_at = "2024-05-31T23:59:59.000Z";
        p.affected_quote_ids = std::move(quotes);
        return p;
    }
    // Nulls are spelt out because joining a NULL with || would turn the whole text into NULL.
    std::string quote(int row_id) {
        return one(
            "SELECT price || ' ' || IFNULL(open, 'null') || ' ' || IFNULL(min, 'null') || ' ' || "
            "IFNULL(max, 'null') || ' ' || IFNULL(volume, 'null') FROM quote_history WHERE row_id "
            "= " +
            std::to_string(row_id));
    }
    std::string tx(const std::string& id) {
        return one("SELECT IFNULL(quantity, 'null') || ' @ ' || price FROM tx WHERE id = " + id);
    }
    // Pads the day to two digits, as the timestamp needs, and gives 10:00 UTC as epoch seconds
    // ready for SQL text.
    std::string in_may(int day) {
        return std::to_string(*morrowdesk::native_utils::normalize_quote_timestamp_epoch_seconds(
            "2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z"));
    }
};

}  // namespace

TEST_F(Split, RescalesQuotesTransactionsAndMirrors) {
    exec("INSERT INTO items (id, symbol, name, category) VALUES (4, 'O', 'Other', 'stock')");
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price, open, min, max, volume) "
        "VALUES "
        "(1, 3, " +
        in_may(2) +
        ", 100, 0, NULL, 110, 1000), "
        "(2, 3, " +
        in_may(3) +
        ", 80, 80, 80, 80, NULL), "
        "(3, 3, 1000, 100, 100, 100, 100, 10), "  // outside the range
        "(4, 4, " +
        in_may(2) + ", 100, 1, 1, 1, 1)");  // another item
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("3", "buy", "2024-05-02", 10, 100, 5)));  // 1, 2
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("3", "sell", "2024-05-03", 10, 100, 5)));  // 3, 4
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("3", "buy", "2024-05-04", {}, 100, 7)));  // 5, 6
    // Without mirrors the next bookings take one id each, so 7, 8 and 9 follow directly.
    set_auto_mirror(false);
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-05-05", 4, 100)));  // 7
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-05-06", 4, 0)));    // 8
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-06-01", 4, 100)));  // 9
    log.flushes.clear();
    // Emptied so that the rows counted at the end can only come from a recalculation during the
    // split.
    exec("DELETE FROM quote_history WHERE item_id IN (1, 2)");

    // Of the three listed quotes only 1 changes: 3 is dated outside May and 4 belongs to another
    // item.
    auto r = tx_ops::apply_split_formula(app, payload("q/2", {"1", "3", "4"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->updated_quotes, 1u);
    // Bookings 1, 3, 5 and 7 count. Their mirrors do not, 8 has a price of 0, and 9 lies in June.
    EXPECT_EQ(r->updated_transactions, 4u);
    EXPECT_EQ(quote(1), "50.0 0.0 null 55.0 2000.0");
    EXPECT_EQ(quote(2), "80.0 80.0 80.0 80.0 null");  // not in the list
    EXPECT_EQ(quote(3), "100.0 100.0 100.0 100.0 10.0");
    EXPECT_EQ(quote(4), "100.0 1.0 1.0 1.0 1.0");
    EXPECT_EQ(tx("1"), "20.0 @ 50.0");
    // The factor is 100 / 50 = 2, so 20 × 50 + 5 gives the same 1005 as before.
    EXPECT_EQ(row("2"), "debit 1005.0 1 1");
    EXPECT_EQ(tx("3"), "20.0 @ 50.0");
    EXPECT_EQ(row("4"), "credit 995.0 1 3");
    EXPECT_EQ(tx("5"), "null @ 50.0");
    // With no units the price still changes, and the mirror carries just the taxes of 7.
    EXPECT_EQ(row("6"), "debit 7.0 1 5");
    EXPECT_EQ(tx("7"), "8.0 @ 50.0");
    EXPECT_EQ(tx("8"), "4.0 @ 0.0");
    EXPECT_EQ(tx("9"), "4.0 @ 100.0");
    EXPECT_EQ(log.flushes, std::vector<std::string>{"apply_split_formula"});
    // The derived series were worked out again with the rewritten bookings.
    EXPECT_NE(one("SELECT COUNT(*) FROM quote_history WHERE item_id = 1"), "0");
}

// The sell becomes 3 units at 1, and 3 less 5 in taxes is -2, stored as a debit of 2 rather than a
// negative credit.
TEST_F(Split, SellWithTaxesAboveProceedsGivesADebit) {
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "sell", "2024-05-03", 1, 3, 5)));
    auto r = tx_ops::apply_split_formula(app, payload("q/3", {}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->updated_quotes, 0u);
    EXPECT_EQ(tx("1"), "3.0 @ 1.0");
    EXPECT_EQ(row("2"), "debit 2.0 1 1");
}

TEST_F(Split, AFailingRowLeavesNothingChanged) {
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
        "(1, 3, " +
        in_may(2) + ", 100), (2, 3, " + in_may(3) + ", 40)");
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-05-02", 10, 100)));
    log.flushes.clear();
    struct Case {
        std::string formula;
        std::vector<std::string> quotes;
        std::string start_at;
        std::string error;
    };
    // In the first case quote 1 would get a valid 50 while quote 2 fails at 40 - 50 = -10, so a
    // partial change would show. In the last one the price 100 falls to 1e-13, a factor of 1e15,
    // which takes 10 units to 1e16.
    const std::vector<Case> cases = {
        {"q-50",
         {"1", "2"},
         "2024-05-01T00:00:00.000Z",
         "split formula result must be a positive number"},
        {"q/0",
         {"1"},
         "2024-05-01T00:00:00.000Z",
         "split formula result must be a positive number"},
        {"x/2", {"1"}, "2024-05-01T00:00:00.000Z", "invalid formula: "},
        {"q/2", {"1"}, "2024-05-01", "invalid split start_at '2024-05-01': "},
        {"q/2",
         {"1"},
         "2024-02-30T00:00:00.000Z",
         "invalid split start_at '2024-02-30T00:00:00.000Z': invalid quote timestamp "
         "'2024-02-30T00:00:00.000Z': input is out of range"},
        // A result past what may be stored: the quote's price, the booking's units.
        {"q*100000000000000",
         {"1", "2"},
         "2024-05-01T00:00:00.000Z",
         "split result for quote 1 refused: price 1e16 is out of range: "},
        {"q/1000000000000000",
         {},
         "2024-05-01T00:00:00.000Z",
         "split result for transaction 1 refused: quantity "},
    };
    for (const auto& c : cases) {
        auto p = payload(c.formula, c.quotes);
        p.start_at = c.start_at;
        auto r = tx_ops::apply_split_formula(app, p);
        ASSERT_FALSE(r) << c.formula;
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(quote(1), "100.0 null null null null");
        EXPECT_EQ(tx("1"), "10.0 @ 100.0");
    }
    auto p = payload("q/2", {});
    p.item_id = "abc";
    EXPECT_EQ(tx_ops::apply_split_formula(app, p).error(), "invalid split item_id: abc");
    EXPECT_TRUE(log.flushes.empty());
}

// Read as text, 01:00Z sorts before 02:00+02:00 and the booking would be left out; as instants it
// is an hour after the start.
TEST_F(Split, BoundsWithAnOffsetAreComparedAsInstants) {
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-05-01T01:00:00Z", 1, 10)));
    auto p = payload("q/2", {});
    p.start_at = "2024-05-01T02:00:00+02:00";  // 00:00 UTC
    auto r = tx_ops::apply_split_formula(app, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->updated_transactions, 1u);
}
