/*
 * Checks how tx_ops::get_qty_and_cost works out the units still held and their cost from a list of
 * bookings, with the oldest buy sold first. book loads the rows of each case into tx, the result
 * is read for item 3, and both figures are compared. A last block asks with ids that are not
 * positive integers and expects zeros.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "models/holding.hpp"
#include "tx_fixture.hpp"

namespace tx_ops = morrowdesk::tx_ops;
using morrowdesk::test::TxTest;

namespace {

class Fifo : public TxTest {
protected:
    // Rows: "type,date,quantity,price,taxes" with "" for null; ids follow list order.
    void book(const std::vector<std::string>& rows) {
        exec("DELETE FROM tx");
        int id = 1;
        for (const auto& r : rows) {
            std::vector<std::string> f;
            std::stringstream ss(r);
            for (std::string part; std::getline(ss, part, ',');)
                f.push_back(part.empty() ? "NULL" : part);
            while (f.size() < 5) f.push_back("NULL");
            // Only the type is quoted, so the other fields reach SQL as numbers or as a real NULL.
            exec("INSERT INTO tx (id, item_id, type, date, quantity, price, taxes) VALUES (" +
                 std::to_string(id++) + ", 3, '" + f[0] + "', " + f[1] + ", " + f[2] + ", " + f[3] +
                 ", " + f[4] + ")");
        }
    }
};

}  // namespace

TEST_F(Fifo, Examples) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        double quantity, cost;
    };
    // Taxes of a buy count into its cost per unit: 10 at 100 plus 10 is 101 each, so the 6 left
    // cost 606, whatever the sell's own price and taxes. Units sold beyond the holding are
    // dropped, not owed by a later buy.
    const std::vector<Case> cases = {
        {"nothing", {}, 0, 0},
        {"buy with taxes", {"buy,1,10,100,10"}, 10, 1010},
        {"partial sell", {"buy,1,10,100,10", "sell,2,4,500,99"}, 6, 606},
        {"across tranches", {"buy,1,10,100", "buy,2,10,200", "sell,3,15,1"}, 5, 1000},
        {"oversold", {"buy,1,10,100", "sell,2,20,1"}, 0, 0},
        {"oversold then buy", {"buy,1,10,100", "sell,2,20,1", "buy,3,5,50"}, 5, 250},
        {"sell before buy", {"sell,1,5,1", "buy,2,5,10"}, 5, 50},
        {"ignored buys", {"buy,1,0,10,5", "buy,2,-1,10,5", "buy,3,,10,5", "buy,4,2,,4"}, 2, 4},
        {"negative price", {"buy,1,2,-10"}, 2, 0},
        {"other types", {"dividend,1,5,5", "credit,1,5,5", "Buy,1,5,5", "buy,2,1,1"}, 1, 1},
        {"same date by id", {"buy,1,1,10", "sell,5,1,1", "buy,5,1,20"}, 1, 20},
    };
    for (const auto& c : cases) {
        book(c.rows);
        auto r = tx_ops::get_qty_and_cost(app, "3");
        EXPECT_DOUBLE_EQ(r.quantity, c.quantity) << c.name;
        EXPECT_DOUBLE_EQ(r.cost_basis, c.cost) << c.name;
    }
    book({"buy,1,10,100"});
    for (const char* bad : {"abc", "0", "-3"}) {
        auto r = tx_ops::get_qty_and_cost(app, bad);
        EXPECT_EQ(r.quantity, 0.0);
        EXPECT_EQ(r.cost_basis, 0.0);
    }
}
