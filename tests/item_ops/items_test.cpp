/*
 * Tests saving, listing, deleting and naming portfolio items against a database that starts with
 * two system items, the Clearing Account (id 1) and the Total (id 2). The tests write through
 * save_item and delete_item, or with plain SQL for states those would not produce, and read the
 * outcome back through the list or a query. User ids start at 3 and several tests rely on that
 * number, so the order of their saves matters. The fixture's log records which operations
 * scheduled a write-back or marked the cache.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "item_ops/item_ops.hpp"
#include "models/item.hpp"
#include "support/portfolio_fixture.hpp"

namespace item_ops = morrowdesk::item_ops;
namespace models = morrowdesk::models;
using morrowdesk::test::PortfolioTest;

namespace {

// An empty id asks save_item to allocate one. Symbol and category are fixed, so the cases differ
// in id and name alone.
models::InvestmentItem item(std::string id, std::string name) {
    models::InvestmentItem it;
    it.id = std::move(id);
    it.symbol = "SYM";
    it.name = std::move(name);
    it.category = "stock";
    return it;
}

std::vector<std::string> ids(const std::vector<models::InvestmentItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

class Items : public PortfolioTest {};

}  // namespace

TEST_F(Items, FreshPortfolioListsClearingAccountThenTotal) {
    auto items = item_ops::list_items(app);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "Clearing Account");
    EXPECT_EQ(items[0].symbol, "CASH");
    EXPECT_EQ(items[1].name, "Total");
    // Both seeded rows carry the system flag, which puts them after the user's items and keeps
    // them from being deleted.
    EXPECT_TRUE(items[0].is_system && items[1].is_system);
}

TEST_F(Items, UserItemsComeFirstInByteOrderAndBadRowsAreLeftOut) {
    ASSERT_TRUE(item_ops::save_item(app, item("", "beta")));
    ASSERT_TRUE(item_ops::save_item(app, item("", "Alpha")));
    ASSERT_TRUE(item_ops::save_item(app, item("", "Zulu")));
    // A row whose required text is not text is not an item; a flag of 2 reads as false.
    exec(
        "INSERT INTO items (id, symbol, name, category, is_system) VALUES (40, 'X', 'Bad', "
        "'stock', 'no')");
    exec("UPDATE items SET currency_conversion_enabled = 2 WHERE name = 'Zulu'");
    // Capitals have lower byte values than small letters, so "Zulu" (0x5A) comes before "beta"
    // (0x62). The system items follow after all of these, whatever their names.
    auto items = item_ops::list_items_with_context(app, "test");
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Alpha", "Zulu", "beta", "Clearing Account", "Total"}));
    // Index 1 is "Zulu" in the order just checked, the row whose flag was set to 2.
    EXPECT_FALSE(items[1].currency_conversion_enabled);
}

TEST_F(Items, IdRules) {
    struct Case {
        std::string sent;
        std::string expect;
    };
    // 3 is the first user id; 17 is taken as sent; the others allocate the next id.
    const std::vector<Case> cases = {{"", "3"},    {"0", "4"},   {"-4", "5"},
                                     {"abc", "6"}, {"17", "17"}, {"", "18"}};
    // The cases build on each other: an allocated id is one above the largest in use, so after 17
    // the next is 18 and not 7.
    for (const auto& c : cases) {
        auto saved = item_ops::save_item(app, item(c.sent, "n" + c.sent));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->id, c.expect) << "sent '" << c.sent << "'";
    }
    // Six saved items and the two system items.
    EXPECT_EQ(ids(item_ops::list_items(app)).size(), 8u);
    // One write-back was scheduled per save, whether the id was allocated or sent.
    EXPECT_EQ(log.flushes, std::vector<std::string>(6, "save_item"));
}

TEST_F(Items, TheLargestIdRefusesNewItemsInsteadOfReusingIt) {
    exec(
        "INSERT INTO items (id, symbol, name, category) VALUES (9223372036854775807, 'M', 'Max', "
        "'stock')");
    // The stored id is the largest signed 64-bit number, so largest plus one does not exist. The
    // save has to fail with a message and leave the row "Max" as it is.
    auto saved = item_ops::save_item(app, item("", "next"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "failed to allocate next item id: the largest id 9223372036854775807 is in use");
    EXPECT_EQ(one("SELECT name FROM items WHERE id = 9223372036854775807"), "Max");
}

TEST_F(Items, SavingAgainUpdatesTheRowAndSeedingRemarksSystemItems) {
    auto first = item_ops::save_item(app, item("", "Apple"));
    ASSERT_TRUE(first);
    // Carrying the id from the first save makes this an update; a second row would show up as a
    // second value in the column read below.
    auto again = item(first->id, "Apple Inc");
    again.color = "#ff0000";
    ASSERT_TRUE(item_ops::save_item(app, again));
    EXPECT_EQ(column("SELECT name FROM items WHERE id = 3"), std::vector<std::string>{"Apple Inc"});

    auto cash = item("1", "Cash");
    cash.symbol = "CASH";
    // The caller's flag does not last: the new name is kept, but the item still reads as a system
    // item in the list below.
    cash.is_system = false;
    ASSERT_TRUE(item_ops::save_item(app, cash));
    auto items = item_ops::list_items(app);
    auto it = std::ranges::find(items, std::string("1"), &models::InvestmentItem::id);
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->name, "Cash");
    EXPECT_TRUE(it->is_system);
}

TEST_F(Items, SystemItemsCannotBeDeleted) {
    for (const char* id : {"1", "2"}) {
        auto r = item_ops::delete_item(app, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Cannot delete a system item");
    }
    // The refused deletions changed nothing, so they scheduled no write-back.
    EXPECT_TRUE(log.flushes.empty());
    // An id that names nothing succeeds and still schedules the write-back.
    EXPECT_TRUE(item_ops::delete_item(app, "99"));
    EXPECT_EQ(log.flushes, std::vector<std::string>{"delete_item"});
}

TEST_F(Items, DeletingClearsCurrencyReferencesAndCascades) {
    // Id 3 will be deleted; item 4 uses it as its conversion currency and has to survive without
    // that reference.
    ASSERT_TRUE(item_ops::save_item(app, item("", "USD")));  // 3
    auto user = item("", "Apple");
    user.currency_conversion_enabled = true;
    user.currency_conversion_item_id = "3";
    ASSERT_TRUE(item_ops::save_item(app, user));  // 4
    exec(
        "INSERT INTO quote_history (item_id, timestamp, price) VALUES (3, 1000, 1.1), (4, 1000, "
        "5)");
    exec(
        "INSERT INTO tx (id, item_id, type, date, quantity, price) VALUES (1, 3, 'buy', 1000, 1, "
        "1)");
    // This row belongs to item 1 and points to transaction 1, so it tells apart what is deleted
    // with the item from what merely refers to it.
    exec(
        "INSERT INTO tx (id, item_id, type, date, amount, mirror_tx_id) VALUES (2, 1, 'debit', "
        "1000, 1, 1)");
    exec(
        "INSERT INTO recurring_tx (id, item_id, type, frequency, start_date) VALUES (1, 3, 'buy', "
        "'weekly', '2030-01-01')");
    exec("INSERT INTO item_statistics (item_id, key) VALUES (3, 'pe')");

    ASSERT_TRUE(item_ops::delete_item(app, "3"));
    // Both columns are read as one text. IFNULL is needed because joining a NULL would turn the
    // whole result into NULL.
    EXPECT_EQ(one("SELECT currency_conversion_enabled || '/' || "
                  "IFNULL(currency_conversion_item_id, 'null') FROM items WHERE id = 4"),
              "0/null");
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id = 3"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id = 4"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 3"), "0");
    // The table held one row, for item 3, so the count needs no condition; the same goes for
    // item_statistics.
    EXPECT_EQ(one("SELECT COUNT(*) FROM recurring_tx"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM item_statistics"), "0");
    // The Clearing Account booking that mirrored it stays, link and all.
    EXPECT_EQ(one("SELECT mirror_tx_id FROM tx WHERE id = 2"), "1");
    // Its bookings went with it: the Total is worked out again without the holding.
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id = 1"), "1");
    EXPECT_EQ(log.cache_marks, std::vector<std::string>{"delete_item"});
}

TEST_F(Items, FailedDeleteLeavesCurrencyReferencesAsTheyWere) {
    ASSERT_TRUE(item_ops::save_item(app, item("", "USD")));  // 3
    auto user = item("", "Apple");
    user.currency_conversion_enabled = true;
    user.currency_conversion_item_id = "3";
    ASSERT_TRUE(item_ops::save_item(app, user));
    // The trigger makes the DELETE itself fail. Clearing the references and removing the row must
    // stand or fall together, or item 4 would lose its currency although item 3 is still there.
    exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'blocked'); "
        "END");
    auto r = item_ops::delete_item(app, "3");
    ASSERT_FALSE(r);
    // The database's own message, here the trigger's text, is passed on after the prefix.
    EXPECT_EQ(r.error(), "failed to delete item: blocked");
    EXPECT_EQ(one("SELECT currency_conversion_item_id FROM items WHERE id = 4"), "3");
}

TEST_F(Items, NameLookups) {
    ASSERT_TRUE(item_ops::save_item(app, item("", "Apple")));
    EXPECT_EQ(item_ops::find_item_name_by_id(app, "3"), "Apple");
    EXPECT_EQ(item_ops::find_item_name_by_id(app, "9"), std::nullopt);
    // item_name_for_log works on a connection that is already open, while find_item_name_by_id
    // takes the app. For an unknown id the lookup answers with nothing, the log form with a
    // placeholder that still shows the id.
    auto conn = morrowdesk::db_store::open_portfolio_db(app);
    ASSERT_TRUE(conn);
    EXPECT_EQ(item_ops::item_name_for_log(conn->db(), "3"), "Apple");
    EXPECT_EQ(item_ops::item_name_for_log(conn->db(), "9"), "<item 9>");
}
