/*
 * Checks that duplicating an item carries its settings, quotes and bookings over to a new item,
 * and that a refused or failed copy leaves the stored rows as they were. Source rows are set up
 * with raw SQL and the normal save command, then the duplicate command runs and the tables are
 * read back. Expected ids such as 4 rely on the fixture starting with items 1 to 3, so setup that
 * adds an item earlier shifts them.
 */
#include <gtest/gtest.h>

#include "models/item.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
using morrowdesk::test::booking;
using morrowdesk::test::TxTest;

namespace {
class Copy : public TxTest {};
}  // namespace

TEST_F(Copy, NamesQuotesBookingsAndForcedMirrors) {
    exec(
        "UPDATE items SET name = 'Apple', color = '#123456', currency_conversion_enabled = 1, "
        "currency_conversion_item_id = '1' WHERE id = 3");
    // Inserted out of time order on purpose: the copy's rows, read by row_id, must come out as 1,
    // 2, 3, so the copy is written by timestamp.
    exec(
        "INSERT INTO quote_history (item_id, timestamp, price, volume) VALUES (3, 300, 3, NULL), "
        "(3, 100, 1, 10), (3, 200, 2, NULL)");
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 10, 100, 5)));
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "credit", "2024-03-02", {}, {}, {}, 7)));
    exec("UPDATE tx SET recurring_id = 9 WHERE id = 1");
    set_auto_mirror(false);
    // The flush check below compares the whole list, so entries left by the setup would break it.
    log.flushes.clear();

    auto first = tx_ops::duplicate_item_with_transactions(app, "3");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->id, "4");
    EXPECT_EQ(first->name, "Apple Copy");
    EXPECT_EQ(first->color, "#123456");
    EXPECT_TRUE(first->currency_conversion_enabled);
    EXPECT_FALSE(first->is_system);
    EXPECT_EQ(log.flushes, std::vector<std::string>{"duplicate_item_with_transactions"});

    EXPECT_EQ(column("SELECT price FROM quote_history WHERE item_id = 4 ORDER BY row_id"),
              (std::vector<std::string>{"1.0", "2.0", "3.0"}));
    EXPECT_EQ(column("SELECT type || ' ' || IFNULL(recurring_id, 'null') FROM tx WHERE item_id = 4 "
                     "ORDER BY date"),
              (std::vector<std::string>{"buy null", "credit null"}));
    // A mirror of its own, although the setting is off.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1 AND notes = 'Buy Apple Copy'"), "1");

    auto second = tx_ops::duplicate_item_with_transactions(app, "3");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "Apple Copy (1)");
    // Takes the name a copy of "Apple Copy" would get first, which pushes that copy to the suffix
    // (1).
    exec(
        "INSERT INTO items (id, symbol, name, category) VALUES (20, 'X', 'Apple Copy Copy', "
        "'stock')");
    auto of_copy = tx_ops::duplicate_item_with_transactions(app, "4");
    ASSERT_TRUE(of_copy);
    EXPECT_EQ(of_copy->name, "Apple Copy Copy (1)");
    EXPECT_EQ(tx_ops::duplicate_item_with_transactions(app, "3")->name, "Apple Copy (2)");
}

TEST_F(Copy, RefusalsAndAllOrNothing) {
    for (const char* id : {"1", "2"}) {
        auto r = tx_ops::duplicate_item_with_transactions(app, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Cannot copy a system item");
    }
    // An id must match exactly: "03" and " 3" would reach item 3 if they were read leniently as
    // numbers.
    for (const char* id : {"99", "03", " 3"}) {
        auto r = tx_ops::duplicate_item_with_transactions(app, id);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("failed to load source item for copy: ")) << r.error();
    }
    exec("INSERT INTO quote_history (item_id, timestamp, price) VALUES (3, 100, 1)");
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 1, 1)));
    // The new item would get id 4, so its first booking aborts after the source has been loaded.
    exec(
        "CREATE TRIGGER no_copy BEFORE INSERT ON tx WHEN NEW.item_id = 4 BEGIN SELECT RAISE(ABORT, "
        "'nope'); END");
    auto r = tx_ops::duplicate_item_with_transactions(app, "3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to save source transaction: nope");
    EXPECT_EQ(one("SELECT COUNT(*) FROM items"), "3");
    // Items 1 and 2 hold the derived cash and Total series; above them only the source's own quote
    // may remain.
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id > 2"), "1");
}
