#pragma once
// A portfolio with a few ordinary items and helpers to write input files and read what the
// command line stored.

#include <string>

#include "support/portfolio_fixture.hpp"

namespace morrowdesk::test {

class CliPortfolioTest : public PortfolioTest {
protected:
    void SetUp() override {
        PortfolioTest::SetUp();
        // The Clearing Account series and the Total snapshot are native_utils' own tests; here
        // only the rows the command line stored are read back.
        item_ops::install_services({
            .ensure_cash_quote_history_initialized =
                [](const db_store::Connection&,
                   const item_ops::OpsSettings&) -> std::expected<void, std::string> { return {}; },
            .upsert_total_investment_snapshot =
                [](const db_store::Connection&,
                   const item_ops::OpsSettings&) -> std::expected<void, std::string> { return {}; },
        });
        exec(
            "INSERT INTO items (id, symbol, name, category) VALUES "
            "(3, 'ACME', 'Acme Corp', 'stock'), (4, 'B', 'Bravo', 'stock'), "
            "(5, 'a', 'alpha', 'etf')");
    }

    // Writes a file into the test's folder and answers its path.
    std::string write_file(const std::string& name, const std::string& content) {
        const auto path = dir.path() / name;
        test::write_file(path, content);
        return path.string();
    }
    static std::string read_file(const std::string& path) { return test::read_file(path); }

    // item|UTC time|price|open|min|max|volume, in time order.
    std::vector<std::string> quotes() {
        return column(
            "SELECT item_id || '|' || datetime(timestamp, 'unixepoch') || '|' || price || '|' || "
            "coalesce(open, '-') || '|' || coalesce(min, '-') || '|' || coalesce(max, '-') || "
            "'|' || coalesce(volume, '-') FROM quote_history ORDER BY timestamp, row_id");
    }
    // item|type|UTC time|quantity|price|amount|taxes|notes of the ordinary items' bookings.
    std::vector<std::string> bookings() {
        return column(
            "SELECT item_id || '|' || type || '|' || datetime(date, 'unixepoch') || '|' || "
            "coalesce(quantity, '-') || '|' || coalesce(price, '-') || '|' || "
            "coalesce(amount, '-') || '|' || coalesce(taxes, '-') || '|' || coalesce(notes, '-') "
            "FROM tx WHERE item_id > 2 ORDER BY date, id");
    }
};

}  // namespace morrowdesk::test
