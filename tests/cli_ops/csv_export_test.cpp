// The command line's CSV export on a real portfolio: columns, the date and time split, order,
// quoting, and that an export reads back through the import.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "cli_ops/cli_ops.hpp"

namespace morrowdesk {
namespace {

namespace cli = cli_ops;

// Puts CR LF between rows and none after the last, so comparing a file with this text also
// requires that the export ends without a line end.
std::string lines(const std::vector<std::string>& l) {
    std::string out;
    for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "\r\n" : "") + l[i];
    return out;
}

// 2024-03-01T00:00:00Z and the hours after it.
constexpr long long MARCH_1 = 1709251200;

class CliExport : public test::CliPortfolioTest {
protected:
    // The rows go in out of order: ACME's later quote comes before its earlier one, and item 5
    // comes before item 4. An export that kept insertion order would therefore fail the order
    // check. The placeholders take the times in sequence, so the two lists must be changed
    // together.
    void add_quotes() {
        // The comma forces the cell into quotes and the inner quotes must be doubled, so one name
        // covers both rules.
        exec("UPDATE items SET name = 'alpha, \"the first\"' WHERE id = 5");
        exec(fmt::format(
            "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) VALUES "
            "(3, {}, 100, NULL, NULL, NULL, NULL), (5, {}, 0.1, NULL, NULL, NULL, NULL), "
            "(3, {}, 1.5, 1, 0.5, 2, 1000), (4, {}, 1e21, NULL, NULL, NULL, 7), "
            "(2, {}, 42, NULL, NULL, NULL, NULL)",
            MARCH_1 + 86400 + 20 * 3600, MARCH_1 + 20 * 3600, MARCH_1 + 8 * 3600,
            MARCH_1 + 20 * 3600, MARCH_1));
    }
    // Read from the database because the fixture does not set this item's name, so the expected
    // row follows whatever is stored.
    std::string total_name() { return one("SELECT name FROM items WHERE id = 2"); }
};

// Symbols are compared with case: "TOTAL" comes before "a" because upper-case letters sort before
// lower-case ones. Ignoring case, "a" would come first, before "ACME".
TEST_F(CliExport, QuotesInSymbolThenTimeOrderWithSplitDateAndTime) {
    add_quotes();
    // The split is UTC whatever the local zone.
    test::ScopedTz tz("Asia/Tokyo");
    const auto path = (dir.path() / "q.csv").string();
    ASSERT_TRUE(cli::run_cli_quote_export_action(app, path));
    // NULL figures become empty cells, not zeros. Whole numbers keep one decimal (1000 gives
    // 1000.0), while 1e21 stays in exponent form.
    EXPECT_EQ(read_file(path),
              lines({"name,symbol,date,time,price,open,low,high,volume",
                     "Acme Corp,ACME,2024-03-01,08:00:00,1.5,1.0,0.5,2.0,1000.0",
                     "Acme Corp,ACME,2024-03-02,20:00:00,100.0,,,,",
                     "Bravo,B,2024-03-01,20:00:00,1e21,,,,7.0",
                     total_name() + ",TOTAL,2024-03-01,00:00:00,42.0,,,,",
                     "\"alpha, \"\"the first\"\"\",a,2024-03-01,20:00:00,0.1,,,,"}));
}

TEST_F(CliExport, EmptyPortfolioGivesTheHeaderAloneInNewFolders) {
    // Neither "new" nor "deeper" exists yet, so the export has to create the whole chain of
    // folders before it can write.
    const auto path = (dir.path() / "new/deeper/q.csv").string();
    ASSERT_TRUE(cli::run_cli_quote_export_action(app, path));
    EXPECT_EQ(read_file(path), "name,symbol,date,time,price,open,low,high,volume");
    const auto tx_path = (dir.path() / "other/t.csv").string();
    ASSERT_TRUE(cli::run_cli_transaction_export_action(app, tx_path));
    EXPECT_EQ(read_file(tx_path), "symbol,transaction,date,time,qty,price,tax,notes");
}

TEST_F(CliExport, QuotesReadBackThroughTheImport) {
    add_quotes();
    // A price beyond what a writer may store (1e21) is exported but not imported again; a small
    // one is written with an exponent as well.
    exec("UPDATE quote_history SET price = 1.5e-7 WHERE item_id = 4");
    // The derived series carry 0.0 quotes, which the store would refuse.
    exec(
        fmt::format("INSERT INTO quote_history (item_id, timestamp, price) VALUES (1, {0}, 0), "
                    "(2, {1}, 0)",
                    MARCH_1 + 3600, MARCH_1 + 7200));
    const auto first = (dir.path() / "first.csv").string();
    ASSERT_TRUE(cli::run_cli_quote_export_action(app, first));
    // Makes sure the Clearing Account row really is in the file; without it, the import below
    // would pass without having skipped anything.
    ASSERT_NE(read_file(first).find(",CASH,"), std::string::npos) << read_file(first);

    // Into the same portfolio: nothing changes.
    const auto before = quotes();
    auto again = cli::run_cli_quote_import_action(app, first);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(quotes(), before);

    // Into an emptied one: the ordinary items' quotes come back as they were exported.
    exec("DELETE FROM quote_history");
    // The file still holds the 0.0 rows of CASH and TOTAL. The import has to pass over them rather
    // than refuse their price, or this call would fail.
    auto imported = cli::run_cli_quote_import_action(app, first);
    ASSERT_TRUE(imported) << imported.error();
    const auto second = (dir.path() / "second.csv").string();
    ASSERT_TRUE(cli::run_cli_quote_export_action(app, second));
    // Drops the CASH and TOTAL rows, which do not come back through the import, so the two exports
    // can be compared. It cuts at every CR LF without regard to quotes, which works while no
    // exported name contains one.
    auto ordinary = [](const std::string& csv) {
        std::string out;
        std::size_t at = 0;
        while (at < csv.size()) {
            std::size_t end = csv.find("\r\n", at);
            // The last row has no CR LF, so it runs to the end of the text; elsewhere the two
            // characters stay with their row.
            end = end == std::string::npos ? csv.size() : end + 2;
            const std::string line = csv.substr(at, end - at);
            if (line.find(",CASH,") == std::string::npos &&
                line.find(",TOTAL,") == std::string::npos)
                out += line;
            at = end;
        }
        return out;
    };
    EXPECT_EQ(ordinary(read_file(second)), ordinary(read_file(first)));
}

// Items 1 and 2 have bookings here that must not appear. For B, the dividend has the lower id but
// the later time, so its place after the buy shows that time decides, not id.
TEST_F(CliExport, TransactionsOfOrdinaryItemsSortedBySymbolDateAndTime) {
    exec(fmt::format(
        "INSERT INTO tx (id, item_id, type, date, quantity, price, amount, taxes, notes) VALUES "
        "(10, 5, 'buy', {}, 1, 2, 2, 0, 'note, with \"quote\"' || char(10) || 'line'), "
        "(11, 4, 'dividend', {}, NULL, 3, 3, NULL, NULL), "  // the listing reads no taxes as 0
        "(12, 1, 'credit', {}, 5, NULL, 5, 0, 'cash is left out'), "
        "(13, 4, 'buy', {}, 2, 1.5, 3, 0.5, NULL), "
        "(14, 3, 'sell', {}, 1, 5, 5, 0, ''), "
        "(15, 2, 'buy', {}, 1, 1, 1, 0, NULL)",
        MARCH_1 + 8 * 3600, MARCH_1 + 20 * 3600, MARCH_1, MARCH_1, MARCH_1 + 86400 + 20 * 3600,
        MARCH_1));
    const auto path = (dir.path() / "t.csv").string();
    ASSERT_TRUE(cli::run_cli_transaction_export_action(app, path));
    // The line feed inside the quoted note stays a bare LF, while rows are separated by CR LF. A
    // missing quantity gives an empty cell.
    EXPECT_EQ(
        read_file(path),
        lines({"symbol,transaction,date,time,qty,price,tax,notes",
               "ACME,sell,2024-03-02,20:00:00,1.0,5.0,0.0,",
               "B,buy,2024-03-01,00:00:00,2.0,1.5,0.5,", "B,dividend,2024-03-01,20:00:00,,3.0,0.0,",
               "a,buy,2024-03-01,08:00:00,1.0,2.0,0.0,\"note, with \"\"quote\"\"\nline\""}));
}

TEST(CliExportTime, EightCharactersAfterTheFirstT) {
    // The text is cut by position and its characters are not checked, so "abcdefgh" passes. With
    // fewer than eight characters after the T, as in "20:00", or with no T at all, the answer is
    // empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024-03-01T20:00:00.000Z", "20:00:00"},
        {"2024-03-01T20:00:00", "20:00:00"},
        {"2024-03-01T20:00", ""},
        {"2024-03-01", ""},
        {"xTabcdefghTz", "abcdefgh"},
    };
    for (const auto& [text, hms] : cases) EXPECT_EQ(cli::export_time_hms(text), hms) << text;
}

}  // namespace
}  // namespace morrowdesk
