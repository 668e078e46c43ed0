/*
 * Builds bookings in one call on top of a database that holds a single item, and reads a stored
 * row back as one string. SetUp must run the base class first, since the item is inserted into the
 * portfolio it prepares.
 */
#pragma once
// Bookings on a fresh portfolio with one user item (id 3, "ACME").

#include "models/transaction.hpp"
#include "support/portfolio_fixture.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::test {

inline models::Transaction booking(std::string item, std::string type, std::string date,
                                   std::optional<double> quantity, std::optional<double> price,
                                   std::optional<double> taxes = std::nullopt,
                                   std::optional<double> amount = std::nullopt,
                                   std::string id = "") {
    models::Transaction tx;
    tx.id = std::move(id);
    tx.item_id = std::move(item);
    tx.type = std::move(type);
    tx.date = std::move(date);
    tx.quantity = quantity;
    tx.price = price;
    tx.taxes = taxes;
    tx.amount = amount;
    return tx;
}

class TxTest : public PortfolioTest {
protected:
    void SetUp() override {
        PortfolioTest::SetUp();
        exec("INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'ACME', 'stock')");
    }
    // "type amount item mirror" of one row, for compact checks.
    std::string row(const std::string& id) {
        // Joining NULL with || makes the whole text NULL, so IFNULL spells it out as 'null'. The
        // id is pasted in as SQL, so it has to be a plain number.
        return one(
            "SELECT type || ' ' || IFNULL(amount, 'null') || ' ' || item_id || ' ' || "
            "IFNULL(mirror_tx_id, 'null') FROM tx WHERE id = " +
            id);
    }
};

}  // namespace morrowdesk::test
