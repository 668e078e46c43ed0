/*
 * Checks saving, deleting and listing of bookings, and how ids are given out, against the
 * fixture's database. Saving a booking of a mirrored type also stores a linked row on the Clearing
 * Account, item 1, and the tests follow both rows through updates, deletes and bulk calls. Results
 * are read back with SQL through one and row, while log.flushes shows whether a call asked for a
 * write-back. Refused saves must leave the tables and the flushes untouched. New ids depend on the
 * rows already present, so many tests empty tx first to know which numbers come next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/transaction.hpp"
#include "models/transaction_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
namespace models = morrowdesk::models;
using morrowdesk::test::booking;
using morrowdesk::test::TxTest;

namespace {
class Transactions : public TxTest {};
}  // namespace

// row gives type, amount, item and the id of the linked row. The largest id is 7, so the buy takes
// 8 and its mirror 9, and the two point at each other; 10 × 100 plus 5 in taxes makes the debit of
// 1005.
TEST_F(Transactions, NewBuyGetsAMirrorOnTheClearingAccount) {
    exec("INSERT INTO tx (id, item_id, type, date, amount) VALUES (7, 1, 'credit', 0, 100)");
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 10, 100, 5)));
    EXPECT_EQ(row("8"), "buy null 3 9");
    EXPECT_EQ(row("9"), "debit 1005.0 1 8");
    // The mirror has its own note, no taxes, and the noon UTC that a date without a time gets.
    EXPECT_EQ(one("SELECT notes || '|' || taxes || '|' || date || '|' || IFNULL(quantity, 'null') "
                  "|| IFNULL(price, 'null') FROM tx WHERE id = 9"),
              "Buy ACME|0.0|1709294400|nullnull");
    // The Clearing Account series follows the bookings, credit and debit alike.
    EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history WHERE item_id = 1"), "2");
    EXPECT_EQ(log.cache_marks, std::vector<std::string>{"save_transaction"});
    EXPECT_EQ(log.flushes, std::vector<std::string>{"save_transaction"});

    // Saving again replaces the mirror with a new one under the then largest id + 1.
    auto again = booking("3", "buy", "2024-03-01", 20, 100, 5, std::nullopt, "8");
    ASSERT_TRUE(tx_ops::save_transaction(app, again));
    // The old mirror is gone first, so the largest id is 8 again.
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "3");
    EXPECT_EQ(row("8"), "buy null 3 9");
    EXPECT_EQ(row("9"), "debit 2005.0 1 8");
    // With a higher row present the new mirror moves past it.
    exec("INSERT INTO tx (id, item_id, type, date, amount) VALUES (20, 1, 'credit', 0, 1)");
    // Id 9 is dropped and 20 is now the largest, so the mirror becomes 21 and the buy's link
    // follows.
    ASSERT_TRUE(tx_ops::save_transaction(app, again));
    EXPECT_EQ(row("8"), "buy null 3 21");
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE id = 9"), "0");
}

// The cases the front end's copy of the rule reads too (core/logic/booking-lists.spec.ts): the
// rule itself and the mirror a save stores, to the last bit of the amount.
TEST_F(Transactions, MirrorAmountRule) {
    const char* source_dir = std::getenv("MORROWDESK_SOURCE_DIR");
    // Skipped rather than failed when the variable is absent, since the cases can only be found
    // through it.
    if (!source_dir) GTEST_SKIP() << "MORROWDESK_SOURCE_DIR is not set";
    std::ifstream in(std::string(source_dir) + "/tests/fixtures/clearing-account-mirrors.json");
    ASSERT_TRUE(in) << "the shared mirror cases are missing";
    const auto cases = nlohmann::json::parse(in).at("cases");
    // Guards against a cut-down file, with which the loop would pass without checking much.
    ASSERT_GE(cases.size(), 10u);
    // A missing key stays null instead of becoming 0, so the rule can be tested on absent figures
    // as well.
    auto figure = [](const nlohmann::json& c, const char* key) -> std::optional<double> {
        if (!c.contains(key)) return std::nullopt;
        return c.at(key).get<double>();
    };
    for (const auto& c : cases) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        const std::string type = c.at("type");
        const std::string expected_type = c.at("mirror").at("type");
        const double expected = c.at("mirror").at("amount");
        const models::Transaction source =
            booking("3", type, "2024-03-01", figure(c, "quantity"), figure(c, "price"),
                    figure(c, "taxes"), figure(c, "amount"));

        const auto rule = morrowdesk::native_utils::mirror_amount(type, source);
        EXPECT_EQ(rule.type, expected_type);
        EXPECT_EQ(rule.amount, expected);

        exec("DELETE FROM tx");
        ASSERT_TRUE(tx_ops::save_transaction(app, source));
        char exact[64];
        // Seventeen significant digits bring a double back exactly, and SQL does the comparing, so
        // reading the amount out as text cannot hide a difference. The query answers with the type
        // and 1 when the amounts are equal.
        std::snprintf(exact, sizeof exact, "%.17g", expected);
        EXPECT_EQ(one(std::string("SELECT type || ' ' || (amount = ") + exact +
                      ") FROM tx WHERE item_id = 1"),
                  expected_type + " 1");
    }
}

// Types are matched with their case, so Buy is stored without a mirror even with the switch on.
TEST_F(Transactions, MirrorSwitchAndExactTypes) {
    set_auto_mirror(false);
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 1, 1)));
    set_auto_mirror(true);
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "Buy", "2024-03-01", 1, 1)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1"), "0");

    // A dividend booked on the Clearing Account is mirrored there too, and deleted with it.
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("1", "dividend", "2024-03-01", {}, {}, 0, 4)));
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1"), "2");
    // Both rows are on item 1, so the dividend is found by its type; deleting it takes the mirror
    // along.
    ASSERT_TRUE(tx_ops::delete_transaction(app, one("SELECT id FROM tx WHERE type = 'dividend'")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE item_id = 1"), "0");
}

TEST_F(Transactions, ClearingAccountNormalisation) {
    struct Case {
        std::string item, type;
        double amount;
        std::string expect;
    };
    // On item 1 the type carries the direction and the amount is kept non-negative: a debit of -50
    // becomes a credit of 50, and a debit of 0 a credit of 0. Item 3 keeps what was sent.
    const std::vector<Case> cases = {{"1", "debit", -50, "credit 50.0"},
                                     {"1", "debit", 0, "credit 0.0"},
                                     {"1", "credit", -2, "debit 2.0"},
                                     {"3", "debit", -50, "debit -50.0"}};
    for (const auto& c : cases) {
        exec("DELETE FROM tx");
        ASSERT_TRUE(tx_ops::save_transaction(
            app, booking(c.item, c.type, "2024-03-01", {}, {}, {}, c.amount)));
        EXPECT_EQ(one("SELECT type || ' ' || amount FROM tx"), c.expect);
    }
}

TEST_F(Transactions, DateRule) {
    struct Case {
        std::string date;
        std::string listed;  // empty: the save fails
    };
    // A plain date means noon UTC, an offset is converted and the fraction of a second dropped
    // (15:30:00.250+01:00 is listed as 14:30:00), and bare digits are epoch seconds.
    const std::vector<Case> cases = {
        {"2024-03-01", "2024-03-01T12:00:00.000Z"},
        {"2024-03-01T15:30:00.250+01:00", "2024-03-01T14:30:00.000Z"},
        {"1709294400", "2024-03-01T12:00:00.000Z"},
        {"03/01/2024", ""},
        {"", ""},
        // A day the calendar does not have is refused, never moved to the next month.
        {"2025-02-30", ""},
        {"2023-02-29T10:00:00Z", ""},
        {"2024-02-29T10:00:00Z", "2024-02-29T10:00:00.000Z"},
        // Early and late years are kept as typed.
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
        {"0026-06-15", "0026-06-15T12:00:00.000Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM tx");
        auto r = tx_ops::save_transaction(app, booking("3", "credit", c.date, {}, {}, {}, 1));
        if (c.listed.empty()) {
            ASSERT_FALSE(r) << c.date;
            EXPECT_TRUE(r.error().starts_with("invalid transaction date '" + c.date + "': "))
                << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        auto listed = tx_ops::list_transactions(app, "3");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].date, c.listed);
        EXPECT_EQ(listed[0].taxes, 0.0);
    }
}

TEST_F(Transactions, IdRule) {
    exec("INSERT INTO tx (id, item_id, type, date, amount) VALUES (12, 3, 'credit', 0, 1)");
    struct Case {
        std::string sent;
        std::string stored;
    };
    // Existing and digits-only ids are kept; "+12" exists; "abc" and "+99" (absent) allocate.
    const std::vector<Case> cases = {{"12", "12"},  {"+12", "12"}, {"abc", "13"},
                                     {"+99", "14"}, {"50", "50"},  {" 60 ", "60"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(tx_ops::save_transaction(
            app, booking("3", "credit", "2024-03-01", {}, {}, {}, 2, c.sent)));
        EXPECT_EQ(one("SELECT MAX(id) FROM tx WHERE rowid = (SELECT MAX(rowid) FROM tx WHERE "
                      "amount = 2)"),
                  one("SELECT MAX(id) FROM tx WHERE amount = 2"));
        // Amount 2 tells a saved booking from the row inserted with amount 1, so this also shows
        // that 12 was overwritten.
        EXPECT_EQ(one("SELECT COUNT(*) FROM tx WHERE id = " + c.stored + " AND amount = 2"), "1")
            << c.sent;
    }
    // An all-digit id that does not exist yet: the mirror never takes the same id.
    exec("DELETE FROM tx");
    exec("INSERT INTO tx (id, item_id, type, date, amount) VALUES (4, 3, 'credit', 0, 1)");
    // With 4 as the largest id, 5 would be the next one; the booking claims it, so the mirror must
    // move on to 6.
    ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 1, 1, 0, {}, "5")));
    EXPECT_EQ(row("5"), "buy null 3 6");
    EXPECT_EQ(row("6"), "debit 1.0 1 5");
}

TEST_F(Transactions, TheLargestIdRefusesNewBookingsInsteadOfWrapping) {
    exec(
        "INSERT INTO tx (id, item_id, type, date, amount) VALUES (9223372036854775807, 3, "
        "'credit', 0, 1)");
    // The id is the largest signed 64-bit integer, so adding one would overflow. The second round
    // shows that the first failure left nothing behind that lets a later save through.
    for (int i = 0; i < 2; ++i) {
        auto saved =
            tx_ops::save_transaction(app, booking("3", "credit", "2024-03-01", {}, {}, {}, 2));
        ASSERT_FALSE(saved) << "save " << i << " must fail, not overwrite";
        EXPECT_EQ(saved.error(),
                  "failed to allocate next transaction id: the largest id 9223372036854775807 is "
                  "in use");
    }
    auto bulk =
        tx_ops::save_bulk_transactions(app, {booking("3", "credit", "2024-03-01", {}, {}, {}, 5)});
    EXPECT_FALSE(bulk);
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "1");
    // Recurring templates follow the same rule.
    exec(
        "INSERT INTO recurring_tx (id, item_id, type, start_date, frequency) VALUES "
        "(9223372036854775807, 3, 'credit', '2024-01-01', 'monthly')");
    auto conn = morrowdesk::db_store::open_portfolio_db(app);
    ASSERT_TRUE(conn);
    auto next = tx_ops::next_recurring_numeric_id(conn->db());
    ASSERT_FALSE(next);
    EXPECT_NE(next.error().find("the largest id 9223372036854775807 is in use"), std::string::npos);
}

TEST_F(Transactions, TotalIsRefusedAndBulkIsAllOrNothing) {
    auto r = tx_ops::save_transaction(app, booking("2", "buy", "2024-03-01", 1, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transactions are not allowed for Total");

    // The two good bookings come first, so that a bulk save which kept rows as it went would leave
    // them behind.
    std::vector<models::Transaction> bulk = {booking("3", "buy", "2024-03-01", 1, 1),
                                             booking("3", "sell", "2024-03-02", 1, 1),
                                             booking("2", "buy", "2024-03-03", 1, 1)};
    r = tx_ops::save_bulk_transactions(app, bulk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Transactions are not allowed for Total");
    bulk.back() = booking("3", "buy", "bad-date", 1, 1);
    EXPECT_FALSE(tx_ops::save_bulk_transactions(app, bulk));
    // This booking is well formed and fails only when it is stored, which the prefix of the
    // message shows.
    bulk.back() = booking("999", "credit", "2024-03-03", {}, {}, {}, 1);  // no such item
    r = tx_ops::save_bulk_transactions(app, bulk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to save transaction: ")) << r.error();
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "0");
    EXPECT_TRUE(log.flushes.empty());

    // The two good ones alone make four rows, each with its mirror, and one write-back for the
    // whole batch.
    bulk.pop_back();
    ASSERT_TRUE(tx_ops::save_bulk_transactions(app, bulk));
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "4");
    EXPECT_EQ(log.flushes, std::vector<std::string>{"save_bulk_transactions"});
    // Empty lists succeed without doing anything: the count of write-backs stays at 1.
    EXPECT_TRUE(tx_ops::save_bulk_transactions(app, {}));
    EXPECT_TRUE(tx_ops::delete_bulk_transactions(app, {}));
    EXPECT_EQ(log.flushes.size(), 1u);
}

TEST_F(Transactions, FiguresNoWriterMayStoreAreRefusedBeforeAnythingIsWritten) {
    // The bound is 2^53 - 1, up to which a double holds every whole number. The escape takes
    // exactly four hex digits, so the 9 after it belongs to the number.
    const std::string bound =
        "is out of range: a stored figure must be finite and within \u00b19007199254740991";
    struct Case {
        const char* name;
        models::Transaction tx;
        std::string error;
    };
    // 9007199254740993 has no double of its own and rounds to 9007199254740992, which is why the
    // message shows that. In the mirror case 3e15 × 3 = 9e15 still fits, but the taxes bring the
    // Clearing Account amount to 1.8e16.
    const Case cases[] = {
        {"units and price of 1e300", booking("3", "buy", "2024-03-01", 1e300, 1e300),
         "invalid transaction: quantity 1e300 " + bound},
        {"a whole number past 2^53 - 1",
         booking("3", "buy", "2024-03-01", static_cast<double>(9007199254740993ULL), 1),
         "invalid transaction: quantity 9007199254740992 " + bound},
        {"units \u00d7 price", booking("3", "sell", "2024-03-01", 1e8, 1e8),
         "invalid transaction: units \u00d7 price 1e16 " + bound},
        {"the mirror of a buy", booking("3", "buy", "2024-03-01", 3e15, 3, 9e15),
         "invalid transaction: the Clearing Account amount 1.8e16 " + bound},
        {"a transfer's amount", booking("1", "credit", "2024-03-01", {}, {}, {}, HUGE_VAL),
         "invalid transaction: amount inf " + bound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = tx_ops::save_transaction(app, c.tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // The bulk save of a good booking with it keeps neither.
        r = tx_ops::save_bulk_transactions(app, {booking("3", "buy", "2024-02-01", 1, 1), c.tx});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "0");
        EXPECT_EQ(one("SELECT COUNT(*) FROM quote_history"), "0");
    }
    EXPECT_TRUE(log.flushes.empty());

    // At the bound a figure is stored as sent, and the series it feeds stay finite.
    ASSERT_TRUE(
        tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 9007199254740991.0, 1, 0)));
    // printf gives the whole number in full, where a plain read of a floating-point value as text
    // could show a rounded form.
    EXPECT_EQ(one("SELECT printf('%d', quantity) FROM tx WHERE item_id = 3"), "9007199254740991");
    EXPECT_EQ(one("SELECT printf('%d', price) FROM quote_history WHERE item_id = 1"),
              "-9007199254740991");
}

TEST_F(Transactions, DeleteRules) {
    // Emptying tx first makes the ids predictable: the buy is 1 and its mirror 2.
    auto save_pair = [&] {
        exec("DELETE FROM tx");
        ASSERT_TRUE(tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01", 1, 1)));
    };
    save_pair();  // source 1, mirror 2
    ASSERT_TRUE(tx_ops::delete_transaction(app, "1"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "0");

    save_pair();
    // Deletes do not work the same both ways: removing the source takes the mirror along, while
    // removing the mirror only clears the source's link.
    ASSERT_TRUE(tx_ops::delete_transaction(app, "2"));
    EXPECT_EQ(row("1"), "buy null 3 null");

    // Deleting 1 takes 2 along, so naming both must succeed in either order.
    for (std::vector<std::string> order : {std::vector<std::string>{"1", "2"}, {"2", "1"}}) {
        save_pair();
        ASSERT_TRUE(tx_ops::delete_bulk_transactions(app, order));
        EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "0");
    }
    // Ids that are not positive integers or name nothing: success, and still a write-back.
    log.flushes.clear();
    EXPECT_TRUE(tx_ops::delete_transaction(app, "abc"));
    EXPECT_TRUE(tx_ops::delete_transaction(app, "77"));
    EXPECT_EQ(log.flushes, (std::vector<std::string>{"delete_transaction", "delete_transaction"}));

    // A failing delete inside a bulk leaves everything in place.
    save_pair();
    exec(
        "CREATE TRIGGER keep_mirror BEFORE DELETE ON tx WHEN OLD.item_id = 1 BEGIN SELECT "
        "RAISE(ABORT, 'kept'); END");
    // Only the source is named; the trigger stops the delete of its mirror, and the source must
    // stay too.
    auto r = tx_ops::delete_bulk_transactions(app, {"1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to delete mirror transaction: kept");
    EXPECT_EQ(one("SELECT COUNT(*) FROM tx"), "2");
}

TEST_F(Transactions, ListingsSkipBadRowsWithCappedWarnings) {
    exec("INSERT INTO items (id, symbol, name, category) VALUES (7, 'S', 'Seven', 'stock')");
    exec(
        "INSERT INTO tx (id, item_id, type, date, amount) VALUES (1, 3, 'credit', 100, 1), "
        "(2, 3, 'credit', 50, 1), (3, 7, 'credit', 10, 1)");
    // Five rows whose date cannot be read: three are reported one by one and the other two in a
    // summary line.
    for (int i = 10; i < 15; ++i) {
        exec("INSERT INTO tx (id, item_id, type, date) VALUES (" + std::to_string(i) +
             ", 3, 'credit', 'not a date')");
    }
    morrowdesk::test::TempDir logs;
    // Logging goes to a file at Trace, so that the messages searched for below are written
    // whatever level they have.
    morrowdesk::logging::init({.log_dir = logs.path(),
                               .to_stderr = false,
                               .max_level = morrowdesk::logging::Level::Trace});
    auto listed = tx_ops::list_transactions(app, "3");
    std::ifstream in(logs.path() / std::string(morrowdesk::logging::LOG_FILE_NAME));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Logging leaves the temporary directory before that is removed at the end of the test.
    morrowdesk::logging::init({.to_stderr = false});

    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "2");  // by date
    std::size_t warnings = 0;
    // Stepping one past each hit keeps find from returning the same one again.
    for (std::size_t p = 0;
         (p = text.find("list_transactions: failed to map row", p)) != std::string::npos; ++p) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u);
    EXPECT_NE(text.find("list_transactions: 2 additional row mapping errors suppressed"),
              std::string::npos);
    EXPECT_NE(text.find("list_transactions: loaded 2 transactions for item='ACME' item_id=3"),
              std::string::npos);

    for (const char* bad : {"abc", "0"}) EXPECT_TRUE(tx_ops::list_transactions(app, bad).empty());
    // Each item's bookings as its own listing has them, under its id.
    const auto grouped_as_lists = [&] {
        std::map<std::string, std::vector<models::Transaction>> out;
        // Kept in a named variable because items() refers to the object it walks and does not own
        // it.
        const auto answer = nlohmann::json::parse(tx_ops::list_all_transactions_grouped_json(app));
        for (const auto& [id, list] : answer.items()) {
            out[id] = tx_ops::list_transactions(app, id);
            EXPECT_EQ(list.size(), out[id].size()) << id;
        }
        return out;
    };
    auto grouped = grouped_as_lists();
    EXPECT_EQ(grouped.size(), 2u);
    EXPECT_TRUE(grouped.contains("3") && grouped.contains("7"));

    // The bridge's answers, written as the rows are read, are the listings' wire form: the
    // items in the text order of their ids, as a map keyed by text has them.
    exec("INSERT INTO items (id, symbol, name, category) VALUES (12, 'T', 'Twelve', 'stock')");
    // The quotes and the accented letter put the escaping of the text to the test.
    exec(
        "INSERT INTO tx (id, item_id, type, date, amount, notes) VALUES "
        "(20, 12, 'credit', 5, 2.5, 'a \"quoted\" note \u00e9')");
    const std::string json = tx_ops::list_all_transactions_grouped_json(app);
    EXPECT_EQ(json, models::write_record_wire(grouped_as_lists()));
    EXPECT_LT(json.find("\"12\":"), json.find("\"3\":"));
    EXPECT_EQ(tx_ops::list_transactions_json(app, "3"),
              models::write_record_wire(tx_ops::list_transactions(app, "3")));
    EXPECT_EQ(tx_ops::list_transactions_json(app, "abc"), "[]");
}

// The next id is the largest value read as an integer, plus one, whatever the table's layout:
// only a rowid id may be answered from the end of the table.
TEST(NextTransactionId, SameNumberForEveryTableLayout) {
    struct Case {
        const char* table;
        const char* rows;
        const char* next;
    };
    // SQLite makes id an alias of the rowid only for a single-column INTEGER PRIMARY KEY without
    // DESC in a table that has rowids. The other layouts accept text such as 'zzz', which sorts
    // after any number, so the end of the index would mislead; read as an integer it counts as 0,
    // and 4 + 1 gives 5. An empty table starts at 1.
    const Case cases[] = {
        {"CREATE TABLE tx (id INTEGER PRIMARY KEY, v)", "(5, 0), (9, 0)", "10"},
        {"CREATE TABLE tx (id INTEGER PRIMARY KEY, v)", "", "1"},
        {"CREATE TABLE tx (id TEXT PRIMARY KEY, v)", "('12', 0), ('abc', 0), ('3', 0)", "13"},
        {"CREATE TABLE tx (id INTEGER PRIMARY KEY DESC, v)", "(4, 0), ('zzz', 0)", "5"},
        {"CREATE TABLE tx (id INTEGER PRIMARY KEY, v) WITHOUT ROWID", "(4, 0), ('zzz', 0)", "5"},
        {"CREATE TABLE tx (id INTEGER, v, PRIMARY KEY (id, v))", "(4, 0), ('zzz', 1)", "5"},
        {"CREATE TABLE tx (id INT PRIMARY KEY, v)", "(4, 0), ('zzz', 0)", "5"},
    };
    for (const auto& c : cases) {
        // Declared before the connection, so the file is closed before its directory is removed.
        morrowdesk::test::TempDir dir;
        auto conn = morrowdesk::db_store::open_connection_with_pragmas(dir.path() / "t.db");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec(c.table));
        // No rows means no INSERT, as VALUES with nothing after it is not valid SQL.
        if (*c.rows) {
            ASSERT_TRUE(conn->exec(std::string("INSERT INTO tx VALUES ") + c.rows));
        }
        auto next = tx_ops::next_tx_numeric_id(*conn, 1);
        ASSERT_TRUE(next) << c.table << ": " << next.error();
        EXPECT_EQ(*next, c.next) << c.table;
    }
}

// Our own write-back holds the write lock for a moment (its checkpoint waits for readers with
// it). A save that meets it waits, as every writer does, instead of failing at its first write
// with "database is locked".
TEST_F(Transactions, ASaveWaitsForAWriteLockHeldForAMoment) {
    auto holder = morrowdesk::db_store::open_portfolio_db(app);
    ASSERT_TRUE(holder) << holder.error();
    // IMMEDIATE takes the write lock at once, without any write; a plain BEGIN would put that off
    // until the first one and leave the save unblocked.
    ASSERT_TRUE(holder->db().exec("BEGIN IMMEDIATE"));
    // Lets go of the lock after 300 ms from another thread, as the save blocks this one.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->db().exec("COMMIT");
    });
    auto saved = tx_ops::save_transaction(app, booking("3", "buy", "2024-03-01T10:00:00Z", 2, 10));
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread object
    // that is still joinable would end the process.
    release.join();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(one("SELECT count(*) FROM tx"), "2") << "the buy and its mirror";
}
