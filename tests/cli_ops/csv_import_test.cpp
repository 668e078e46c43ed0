// The command line's CSV import on a real portfolio: aliases, separators, date and time rules,
// line-numbered errors, and nothing stored unless every row is good.

#include <gtest/gtest.h>

#include "cli_fixture.hpp"
#include "cli_ops/cli_ops.hpp"

namespace morrowdesk {
namespace {

namespace cli = cli_ops;

// The bound is 2^53 - 1. The case figure 9007199254740993 is 2^53 + 1, which a double cannot hold
// and would round to ...992, so an error that shows ...993 must be quoting the cell's text and not
// the parsed number.
const std::string FIGURE_BOUND =
    " is out of range: a stored figure must be finite and within \u00b19007199254740991";

// Used by both the quote and the booking tests: "stored" holds lines in the format of the
// fixture's quotes() or bookings(), in time order, with "-" for NULL.
struct ImportCase {
    const char* name;
    std::string csv;
    std::vector<std::string> stored;
};

class CliQuoteImport : public test::CliPortfolioTest {};

TEST_F(CliQuoteImport, StoresRowsFoundThroughAliases) {
    // A date without a time gets 20:00:00, and 10:00 at +01:00 is stored as 09:00 UTC. An
    // unreadable optional cell, such as the volume "x", is stored as NULL and does not end the
    // import. The "cash" and "TOTAL" rows have a price of 0, which would be refused for an
    // ordinary item, so they must be skipped before the price is judged.
    const std::vector<ImportCase> cases = {
        {"semicolons with decimal commas, symbol in other case with spaces",
         "symbol;date;price\n acme ;2024-01-02;12,5\n",
         {"3|2024-01-02 20:00:00|12.5|-|-|-|-"}},
        {"Ticker, Fetched At and Close with the optional columns",
         "Ticker,Fetched At,Close,Open,Min,Max,Vol\n"
         "Acme,2024-03-01T10:00:00+01:00,100,99,98,\"1,234.5\",x\n",
         {"3|2024-03-01 09:00:00|100.0|99.0|98.0|1234.5|-"}},
        {"a time with an offset",
         "symbol,date,time,price\nACME,2024-03-01,09:30:00+01:00,5\n",
         {"3|2024-03-01 08:30:00|5.0|-|-|-|-"}},
        {"date and time win over a timestamp column",
         "symbol,fetched_at,date,time,price\nACME,2020-01-01T00:00:00Z,2024-03-01,10:00:00,5\n",
         {"3|2024-03-01 10:00:00|5.0|-|-|-|-"}},
        {"an unreadable price falls back to close",
         "symbol,date,price,close\nACME,2024-03-01,n/a,7\n",
         {"3|2024-03-01 20:00:00|7.0|-|-|-|-"}},
        {"byte-order mark, several items; the derived Clearing Account and Total are skipped",
         "\xEF\xBB\xBFsymbol,date,price\nB,2024-03-01,1\ncash,2024-03-02,0\nA,2024-03-03,3\n"
         "TOTAL,2024-03-03,0.0\n",
         {"4|2024-03-01 20:00:00|1.0|-|-|-|-", "5|2024-03-03 20:00:00|3.0|-|-|-|-"}},
        {"a header alone stores nothing and succeeds", "symbol,date,price\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one portfolio, so quotes left from the case before would show up in the
        // comparison below.
        exec("DELETE FROM quote_history");
        const auto path = write_file("quotes.csv", c.csv);
        auto r = cli::run_cli_quote_import_action(app, path);
        // The message after the assertion is evaluated only when it fails, so error() is not
        // called on a result that holds no error.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(quotes(), c.stored);
    }
}

TEST_F(CliQuoteImport, FirstBadRowEndsTheImportAndNothingIsStored) {
    const std::string head = "symbol,date,price\nACME,2024-03-01,1\n";
    struct Case {
        const char* name;
        std::string csv;
        std::string error;  // "{p}" stands for the file's path
    };
    const std::vector<Case> cases = {
        {"empty", "\n  \n", "quotes import CSV '{p}' is empty"},
        {"a time column without a date", "symbol,time,price\nACME,10:00:00,1\n",
         "quotes import CSV missing required headers (symbol, date/time or fetched_at, "
         "price/close)"},
        {"first line with more semicolons turns every line into one cell",
         "symbol,date,price;a;b;c\nACME,2024-03-01,1;x;y;z\n",
         "quotes import CSV missing required headers (symbol, date/time or fetched_at, "
         "price/close)"},
        {"no price column", "symbol,date,open\nACME,2024-03-01,1\n",
         "quotes import CSV missing required headers (symbol, date/time or fetched_at, "
         "price/close)"},
        {"blank symbol", head + " ,2024-03-02,1\n", "quotes import line 3: missing symbol"},
        {"unknown symbol names the upper-cased key", head + "zz,2024-03-02,1\n",
         "quotes import line 3: unknown symbol 'ZZ'"},
        {"blank rows are not counted",
         "symbol,date,price\n\nACME,2024-03-01,1\n\n,,\nzz,2024-03-02,1\n",
         "quotes import line 3: unknown symbol 'ZZ'"},
        {"short row has no timestamp", head + "ACME\n",
         "quotes import line 3: missing timestamp value"},
        {"time part without seconds", head + "ACME,2024-03-02T10:00,1\n",
         "quotes import line 3: missing time value"},
        {"no usable price", head + "ACME,2024-03-02,abc\n", "quotes import line 3: invalid price"},
        {"a price of zero", head + "ACME,2024-03-02,0\n", "quotes import line 3: invalid price"},
        {"a negative close", "symbol,date,close\nACME,2024-03-01,1\nB,2024-03-01,-2\n",
         "quotes import line 3: invalid price"},
        {"a price past what may be stored", head + "ACME,2024-03-02,1e300\n",
         "quotes import line 3: price 1e300" + FIGURE_BOUND},
        {"a volume past what may be stored, as written",
         "symbol,date,price,volume\nACME,2024-03-01,1,9007199254740993\n",
         "quotes import line 2: volume 9007199254740993" + FIGURE_BOUND},
        {"a day the calendar does not have", head + "ACME,2025-02-30,1\n",
         "quotes import line 3: invalid date/time '2025-02-30T20:00:00Z': input is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write_file("bad.csv", c.csv);
        // The path is known only at run time, so the placeholder is filled in here. One
        // replacement is enough, as no expected text names the path twice.
        std::string expected = c.error;
        if (auto at = expected.find("{p}"); at != std::string::npos) expected.replace(at, 3, path);
        EXPECT_EQ(cli::run_cli_quote_import_action(app, path), std::unexpected(expected));
        // The table is not cleared between cases, so a row stored by one failed import would also
        // make the later cases fail.
        EXPECT_TRUE(quotes().empty());
    }
}

TEST_F(CliQuoteImport, UnreadableFilesNameThePath) {
    const auto missing = (dir.path() / "none.csv").string();
    auto r = cli::run_cli_quote_import_action(app, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to read quotes import CSV '" + missing +
                             "': No such file or directory (os error 2)");

    // The byte C9 opens a two-byte UTF-8 sequence, but a comma follows instead of a continuation
    // byte, so the text is not valid UTF-8. The transactions import reads this file, which covers
    // its wording of the read error too.
    const auto latin1 = write_file("latin1.csv", "symbol,date,price\nACM\xC9,2024-03-01,1\n");
    EXPECT_EQ(cli::run_cli_transactions_import_action(app, latin1),
              std::unexpected("failed to read transactions import CSV '" + latin1 +
                              "': stream did not contain valid UTF-8"));
}

TEST_F(CliQuoteImport, ARowWithTooManyColumnsIsRefusedWithItsLine) {
    // The cells of a long line of delimiters are never all held: the row ends the import.
    const std::string wide(cli::CLI_CSV_MAX_COLUMNS, ',');
    // Gives 3073 cells, far past the limit, but all of them empty.
    const std::string blank_wide(cli::CLI_CSV_MAX_COLUMNS * 3, ',');
    struct Case {
        const char* name;
        std::string csv;
        std::expected<void, std::string> quotes;
        std::expected<void, std::string> transactions;
    };
    // Each file must suit both imports, so its header carries the price column for quotes as well
    // as transaction and qty for bookings. The row at the limit has 5 filled cells and 1024 - 5 =
    // 1019 further commas, which makes exactly 1024 columns. The two refused files must stay ahead
    // of the two accepted ones, because the loop expects empty tables after a refusal and does not
    // clear them.
    const std::vector<Case> cases = {
        {"a data row",
         "symbol,date,price,transaction,qty\nACME,2024-03-01,1,buy,1\n" + wide + "x\n",
         std::unexpected(std::string("quotes import line 3: row has more than 1024 columns")),
         std::unexpected(
             std::string("transactions import line 3: row has more than 1024 columns"))},
        {"the header", wide + "symbol,date,price\n",
         std::unexpected(std::string("quotes import line 1: row has more than 1024 columns")),
         std::unexpected(
             std::string("transactions import line 1: row has more than 1024 columns"))},
        {"a row as long as the limit allows",
         "symbol,date,price,transaction,qty\nACME,2024-03-01,1,buy,1" +
             std::string(cli::CLI_CSV_MAX_COLUMNS - 5, ',') + "\n",
         {},
         {}},
        {"a blank row of delimiters is dropped as any blank row",
         "symbol,date,price,transaction,qty\n" + blank_wide + "\nACME,2024-03-02,2,buy,1\n",
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write_file("wide.csv", c.csv);
        EXPECT_EQ(cli::run_cli_quote_import_action(app, path), c.quotes);
        EXPECT_EQ(cli::run_cli_transactions_import_action(app, path), c.transactions);
        if (!c.quotes) {
            // A good ACME row comes before the wide row in the first case, so this also shows that
            // the rows already read were given up.
            EXPECT_TRUE(quotes().empty());
            EXPECT_TRUE(bookings().empty());
        }
    }
    // The two accepted files store one quote and one booking each, on different days, and the
    // refused ones add nothing, which makes two of each.
    EXPECT_EQ(quotes().size(), 2u);
    EXPECT_EQ(bookings().size(), 2u);
}

class CliTransactionImport : public test::CliPortfolioTest {};

// The amount is quantity times price without the tax: 10 at 2.5 with a fee of 1 gives 25.0. With
// just one of the two figures, that figure is the amount: the dividend's price of 3 gives 3.0 and
// the credit's quantity of 4 gives 4.0.
TEST_F(CliTransactionImport, StoresBookingsWithTheirAmounts) {
    // A booking without a time gets midnight, unlike a quote, which gets 20:00:00. An empty tax is
    // stored as 0.0, an empty note as NULL. The year 0026 must not be taken for a short form of a
    // later one. The figure at the bound reads 9.00719925474099e+15 because the query's text form
    // keeps fifteen digits.
    const std::vector<ImportCase> cases = {
        {"aliases, time column, types in any case",
         "Symbol,Type,Date,Time,Shares,Unit Price,Fees,Memo\n"
         "acme,BUY,2024-03-01,10:00:00,10,\"2,5\",1,  first lot  \n"
         "ACME,Dividend,2024-04-01,,,3,,\n"
         "B,credit,2024-05-01,12:00:00+02:00,4,,,\n",
         {"3|buy|2024-03-01 10:00:00|10.0|2.5|25.0|1.0|first lot",
          "3|dividend|2024-04-01 00:00:00|-|3.0|3.0|0.0|-",
          "4|credit|2024-05-01 10:00:00|4.0|-|4.0|0.0|-"}},
        {"date column alone, midnight by default",
         "ticker;transaction;txdate;qty;price;tax\nB;buy;2024-03-01;1;2;0,5\n",
         {"4|buy|2024-03-01 00:00:00|1.0|2.0|2.0|0.5|-"}},
        {"early and late years as written, figures at the bound",
         "symbol,transaction,date,qty,price\nACME,buy,0026-06-15,9007199254740991,1\n"
         "ACME,credit,9999-12-31,1,\n",
         {"3|buy|0026-06-15 00:00:00|9.00719925474099e+15|1.0|9.00719925474099e+15|0.0|-",
          "3|credit|9999-12-31 00:00:00|1.0|-|1.0|0.0|-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // bookings() returns what earlier cases stored as well, so the table has to start empty
        // each time.
        exec("DELETE FROM tx");
        const auto path = write_file("tx.csv", c.csv);
        auto r = cli::run_cli_transactions_import_action(app, path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(bookings(), c.stored);
    }
}

// A stored booking cancels one equal row of the file and is then used up. Of the two identical
// buys, the first is matched with the stored one and the second is stored. Six rows are read, two
// are matched and four are added, which makes six bookings with the two from before.
TEST_F(CliTransactionImport, BookingsAlreadyStoredAreSkippedOncePerStoredBooking) {
    // Stored: a buy and a dividend kept as an amount alone.
    exec(
        "INSERT INTO tx (item_id, type, date, quantity, price, amount, taxes, notes) VALUES "
        "(3, 'buy', 1709287200, 10, 2.5, 25, 1, 'lot'), "
        "(3, 'dividend', 1711929600, NULL, NULL, 3, 0, NULL)");
    const auto path =
        write_file("tx.csv",
                   "symbol,transaction,date,time,qty,price,tax,notes\n"
                   // the stored buy, written twice: the second is a booking of its own
                   "ACME,buy,2024-03-01,10:00:00,10.0,2.5,1.0,lot\n"
                   "ACME,buy,2024-03-01,10:00:00,10.0,2.5,1.0,lot\n"
                   // the dividend as units at 1, as the export writes it
                   "ACME,dividend,2024-04-01,00:00:00,3.0,1.0,0.0,\n"
                   // differs in its notes, its taxes, its time
                   "ACME,buy,2024-03-01,10:00:00,10.0,2.5,1.0,other\n"
                   "ACME,dividend,2024-04-01,00:00:00,3.0,1.0,0.5,\n"
                   "ACME,dividend,2024-04-01,00:00:01,3.0,1.0,0.0,\n");
    auto r = cli::run_cli_transactions_import_action(app, path);
    ASSERT_TRUE(r) << r.error();
    // The first dividend still has no quantity or price: a matched row leaves the stored booking
    // as it was. Its amount of 3 was enough to match 3.0 units at 1.0, and its NULL note matched
    // the empty cell.
    EXPECT_EQ(bookings(), (std::vector<std::string>{
                              "3|buy|2024-03-01 10:00:00|10.0|2.5|25.0|1.0|lot",
                              "3|buy|2024-03-01 10:00:00|10.0|2.5|25.0|1.0|lot",
                              "3|buy|2024-03-01 10:00:00|10.0|2.5|25.0|1.0|other",
                              "3|dividend|2024-04-01 00:00:00|-|-|3.0|0.0|-",
                              "3|dividend|2024-04-01 00:00:00|3.0|1.0|3.0|0.5|-",
                              "3|dividend|2024-04-01 00:00:01|3.0|1.0|3.0|0.0|-",
                          }));
}

TEST_F(CliTransactionImport, FirstBadRowEndsTheImportAndNothingIsStored) {
    const std::string head = "symbol,transaction,date,qty,price\nACME,buy,2024-03-01,1,2\n";
    // The type is trimmed and lower-cased before it is named, so " Swap " is reported as 'swap'.
    // Figures within the bound can still give an amount beyond it: 100000000 times 100000000 is
    // 1e16. When both the quantity and the price are too large, the quantity is the one reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"symbol,date,qty,price\nACME,2024-03-01,1,2\n",
         "transactions import CSV missing required headers (symbol, transaction, date/time)"},
        {head + "ACME, Swap ,2024-03-02,1,2\n",
         "transactions import line 3: invalid transaction type 'swap'"},
        {head + "ACME,buy,2024-03-02,1,\n",
         "transactions import line 3: buy/sell requires qty and price"},
        {head + "ACME,dividend,2024-03-02,,\n",
         "transactions import line 3: dividend/credit/debit requires qty or price"},
        {head + "QQ,buy,2024-03-02,1,2\n", "transactions import line 3: unknown symbol 'QQ'"},
        {head + "ACME,buy,,1,2\n", "transactions import line 3: missing timestamp value"},
        {head + "ACME,buy,2024-03-02,1e300,1e300\n",
         "transactions import line 3: quantity 1e300" + FIGURE_BOUND},
        {head + "ACME,buy,2024-03-02,9007199254740993,1\n",
         "transactions import line 3: quantity 9007199254740993" + FIGURE_BOUND},
        {head + "ACME,sell,2024-03-02,100000000,100000000\n",
         "transactions import line 3: amount 1e16" + FIGURE_BOUND},
        // Refused, never moved to 2025-03-02.
        {head + "ACME,buy,2025-02-30,1,2\n",
         "transactions import line 3: invalid date/time '2025-02-30T00:00:00Z': input is out of "
         "range"},
    };
    for (const auto& [csv, error] : cases) {
        SCOPED_TRACE(error);
        const auto path = write_file("bad.csv", csv);
        EXPECT_EQ(cli::run_cli_transactions_import_action(app, path), std::unexpected(error));
        EXPECT_TRUE(bookings().empty());
    }
}

TEST_F(CliTransactionImport, ABookingOfTheTotalIsRefusedWithItsLineAndStoresNothing) {
    const auto path = write_file(
        "total.csv",
        "symbol,transaction,date,qty,price\nACME,buy,2024-03-01,1,2\nTOTAL,buy,2024-03-02,1,2\n");
    EXPECT_EQ(cli::run_cli_transactions_import_action(app, path),
              std::unexpected(std::string(
                  "transactions import line 3: Transactions are not allowed for Total")));
    // Counts the table directly because bookings() leaves out items 1 and 2 and would not show a
    // booking stored on the Total.
    EXPECT_EQ(one("SELECT count(*) FROM tx"), "0");
}

}  // namespace
}  // namespace morrowdesk
