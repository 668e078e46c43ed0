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

    // item|UTC time|price|open|min|max|volume of the ordinary items' quotes, in time order
    // (the Clearing Account series and the Total are native_utils' own tests).
    std::vector<std::string> quotes() {
        return column(
            "SELECT item_id || '|' || datetime(timestamp, 'unixepoch') || '|' || price || '|' || "
            "coalesce(open, '-') || '|' || coalesce(min, '-') || '|' || coalesce(max, '-') || "
            "'|' || coalesce(volume, '-') FROM quote_history WHERE item_id > 2 "
            "ORDER BY timestamp, row_id");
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
