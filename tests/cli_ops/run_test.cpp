// The unattended run on a real portfolio and the real stored quote servers, with a fake quote
// run and a recorded write-back in place of the downloads and the file: the fixed order, the
// first-failure rule, the write-back that always runs, and the update count.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli_fixture.hpp"
#include "cli_ops/cli_ops.hpp"
#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"
#include "support/log_capture.hpp"

namespace morrowdesk {
namespace {

namespace cli = cli_ops;
namespace fs = std::filesystem;
using models::QuoteResultOut;

// A result that counts as success: a price and no error.
QuoteResultOut priced(std::string symbol) {
    QuoteResultOut r;
    r.symbol = std::move(symbol);
    r.price = 10.0;
    r.timestamp = "2024-03-05T20:00:00.000Z";
    return r;
}
// Leaves the price unset and gives the reason in error, as for an item whose download did not
// work.
QuoteResultOut failed(std::string symbol, std::string error) {
    QuoteResultOut r;
    r.symbol = std::move(symbol);
    r.timestamp = "2024-03-05T20:00:00.000Z";
    r.error = std::move(error);
    return r;
}

// Shared set-up for the run tests. The two hooks write into the fields below, and the tests read
// those fields after the run to see which steps ran, in what order and with what input. Each test
// gets its own fixture object, so the fields start out fresh.
class CliRun : public test::CliPortfolioTest {
protected:
    void SetUp() override {
        CliPortfolioTest::SetUp();
        // ACME names a server, B an empty one, a none.
        exec("UPDATE items SET server_id = 'srv' WHERE id = 3");
        // An empty server id and a missing one are different cases: B with '' is still handed to
        // the update, while an item whose server_id is NULL is left out.
        exec("UPDATE items SET server_id = '' WHERE id = 4");
        document = write_file("Book.mwdb", "");
        models::QuoteServer srv;
        srv.name = "srv";
        // The run reads its servers from this store, which is why the fake later sees a count of
        // 1.
        ASSERT_TRUE(server_config_store::write_servers({srv}));
        install_hooks();
    }
    void TearDown() override {
        // The hooks hold a pointer to this fixture. They must be removed before it is destroyed,
        // or a later run would call into a dead object.
        cli::set_cli_run_hooks_for_testing({});
        CliPortfolioTest::TearDown();
    }

    // A quote run that notes what it was given and what the portfolio held at that moment,
    // stores one quote for ACME and answers `answer` (or one priced result per item).
    void install_hooks() {
        cli::CliRunHooksForTesting h;
        h.fetch_and_store_quotes = [this](db_store::AppHandle&,
                                          const std::vector<models::InvestmentItem>& items,
                                          const std::vector<models::QuoteServer>& servers) {
            events.push_back("update");
            for (const auto& i : items) updated_symbols.push_back(i.symbol);
            server_count = servers.size();
            // Counted before the insert below, so the number covers only what earlier steps stored
            // and not the fake's own quote.
            quotes_seen_by_update = quotes().size();
            // Item 3 is ACME, and 1709668800 is 2024-03-05 20:00:00 UTC, the time the export is
            // expected to show for this row.
            exec(
                "INSERT INTO quote_history (item_id, timestamp, price) VALUES (3, 1709668800, 10)");
            // A test that sets answer decides the results itself. Otherwise each item given gets a
            // priced result, which makes the update succeed.
            if (answer) return *answer;
            std::vector<QuoteResultOut> out;
            for (const auto& i : items) out.push_back(priced(i.symbol));
            return out;
        };
        h.write_back = [this](db_store::AppHandle&) -> std::expected<void, std::string> {
            events.push_back("write_back");
            return write_back_result;
        };
        cli::set_cli_run_hooks_for_testing(std::move(h));
    }

    std::string document;
    std::vector<std::string> events;
    std::vector<std::string> updated_symbols;
    std::size_t server_count = 0;
    std::size_t quotes_seen_by_update = 0;
    // Unset and empty mean different things here: unset builds one priced result per item, while
    // an empty list answers with no results at all.
    std::optional<std::vector<QuoteResultOut>> answer;
    // A default-constructed value means success, so tests that don't touch it get a write-back
    // that works.
    std::expected<void, std::string> write_back_result;
};

TEST_F(CliRun, StepsRunInTheirFixedOrderAndSeeWhatEarlierStepsStored) {
    test::LogCapture log_lines;
    cli::CliOptions o;
    // Given in another order than they run.
    o.export_quotes_csv = (dir.path() / "out/q.csv").string();
    o.export_transactions_csv = (dir.path() / "out/t.csv").string();
    o.export_quotes_csv_next_to_file = true;
    o.update = true;
    // Buying 2 at a price of 3 without tax takes 6 out of the Clearing Account, which gives the
    // -6.0 rows in the expected quotes.
    o.import_transactions_csv =
        write_file("t.csv", "symbol,transaction,date,qty,price\nB,buy,2024-03-02,2,3\n");
    o.import_quotes_csv = write_file("q.csv", "symbol,date,price\nACME,2024-03-01,1.5\n");
    o.file = document;

    auto r = cli::run_cli_actions(app, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(events, (std::vector<std::string>{"update", "write_back"}));
    // One quote was there when the update began: the row from q.csv. A count of 0 would mean that
    // the update ran ahead of the import.
    EXPECT_EQ(quotes_seen_by_update, 1u);
    EXPECT_EQ(updated_symbols, (std::vector<std::string>{"ACME", "B"}));
    EXPECT_EQ(server_count, 1u);

    // The export holds the imported quote and the one stored by the fake update, so it must run
    // after both. The imported row named no time and comes out at 20:00:00, whereas the
    // transaction's day starts at 00:00:00.
    const std::string expected_quotes =
        "name,symbol,date,time,price,open,low,high,volume\r\n"
        "Acme Corp,ACME,2024-03-01,20:00:00,1.5,,,,\r\n"
        "Acme Corp,ACME,2024-03-05,20:00:00,10.0,,,,\r\n"
        // The imported buy moved the Clearing Account, and with it the Total.
        "Clearing Account,CASH,2024-03-02,00:00:00,-6.0,,,,\r\n"
        "Total,TOTAL,2024-03-02,00:00:00,-6.0,,,,";
    EXPECT_EQ(read_file(*o.export_quotes_csv), expected_quotes);
    // The next-to-file export takes its name from the document, Book.mwdb, and must hold the same
    // text as the export to a given path.
    EXPECT_EQ(read_file((dir.path() / "Book.quotes.csv").string()), expected_quotes);
    EXPECT_EQ(read_file(*o.export_transactions_csv),
              "symbol,transaction,date,time,qty,price,tax,notes\r\n"
              "B,buy,2024-03-02,00:00:00,2.0,3.0,0.0,");

    const std::string text = log_lines.text();
    const auto imported = text.find("CLI quotes import completed from " + *o.import_quotes_csv);
    const auto updated = text.find("CLI --update completed successfully");
    const auto saving = text.find("file_io: cli exit save start");
    EXPECT_NE(imported, std::string::npos);
    EXPECT_NE(text.find("CLI transactions import completed from " + *o.import_transactions_csv),
              std::string::npos);
    EXPECT_NE(text.find("CLI quotes export written to " + *o.export_quotes_csv), std::string::npos);
    EXPECT_NE(text.find("CLI transactions export written to " + *o.export_transactions_csv),
              std::string::npos);
    // Positions in the captured text stand for time: a smaller offset means the line was logged
    // earlier.
    EXPECT_LT(imported, updated);
    EXPECT_LT(updated, saving);
}

// Each case runs the full sequence against the same portfolio with one thing going wrong. The
// checks cover the returned error, the hooks reached, and whether the export file was written.
TEST_F(CliRun, FirstFailureEndsTheSequenceAndTheWriteBackStillRuns) {
    const auto bad_import =
        write_file("bad.csv", "symbol,date,price\nACME,2024-03-01,1\nZZ,2024-03-02,1\n");
    const auto out = (dir.path() / "q.csv").string();
    const auto mistyped = (dir.path() / "Bok.mwdb").string();
    struct Case {
        const char* name;
        cli::CliOptions options;
        std::optional<std::vector<QuoteResultOut>> answer;
        std::expected<void, std::string> write_back;
        std::string error;
        std::vector<std::string> events;
    };
    // Starts each case with an export to out, the last kind of step, so a missing file shows that
    // the sequence stopped early. The parameter is generic because every lambda passed in has its
    // own type.
    auto opts = [&](auto&& fill) {
        cli::CliOptions o;
        o.export_quotes_csv = out;
        fill(o);
        return o;
    };
    const std::vector<Case> cases = {
        {"import error: no update, no export",
         opts([&](auto& o) {
             o.import_quotes_csv = bad_import;
             o.update = true;
         }),
         std::nullopt,
         {},
         "quotes import line 3: unknown symbol 'ZZ'",
         {"write_back"}},
        {"next-to-file without a document",
         opts([](auto& o) {
             // Drops the preset export so that the next-to-file export is the only step asked for.
             // No document is named, so there is nothing to derive its path from.
             o.export_quotes_csv.reset();
             o.export_quotes_csv_next_to_file = true;
         }),
         std::nullopt,
         {},
         "--export-quotes-csv-next-to-file requires --file <path>",
         {"write_back"}},
        {"a document that does not exist is not replaced by the default portfolio",
         opts([&](auto& o) {
             o.file = mistyped;
             o.update = true;
         }),
         std::nullopt,
         {},
         "portfolio file does not exist: " + mistyped,
         {"write_back"}},
        {"a name longer than the system takes is said to be too long, not missing",
         opts([&](auto& o) {
             // 300 letters plus the 5 bytes of ".mwdb" make the 305 bytes named in the message.
             o.file = (dir.path() / (std::string(300, 'n') + ".mwdb")).string();
             o.update = true;
         }),
         std::nullopt,
         {},
         "failed to open portfolio file " +
             (dir.path() / (std::string(300, 'n') + ".mwdb")).string() +
             ": the path is too long for this system (a name of 305 bytes; at most 255 are "
             "allowed)",
         {"write_back"}},
        {"an item without a price fails the update and skips the exports",
         opts([](auto& o) { o.update = true; }),
         std::vector<QuoteResultOut>{priced("ACME"), failed("B", "Server not found")},
         {},
         "quote update completed with 1 failed items",
         {"update", "write_back"}},
        {"the write-back's error when every step succeeded",
         opts([](auto&) {}),
         std::nullopt,
         std::unexpected(std::string("disk full")),
         "disk full",
         {"write_back"}},
        {"a step's error wins over the write-back's",
         opts([&](auto& o) { o.import_quotes_csv = bad_import; }),
         std::nullopt,
         std::unexpected(std::string("disk full")),
         "quotes import line 3: unknown symbol 'ZZ'",
         {"write_back"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // The cases share one output path and one event list. A file left by the previous case
        // would look like an export from this one. Removing a file that does not exist is no error
        // here.
        fs::remove(out);
        answer = c.answer;
        write_back_result = c.write_back;
        // True for the one case where every step succeeds and just the write-back fails: the
        // exports run before it, so their file stays even though the run reports an error.
        const bool exported_ok = c.error == "disk full" && !c.options.import_quotes_csv;

        EXPECT_EQ(cli::run_cli_actions(app, c.options), std::unexpected(c.error));
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(fs::exists(out), exported_ok);
        EXPECT_EQ(fs::exists(dir.path() / "Bok.quotes.csv"), false);
        // Nothing of the failed import was stored; the fake update's own quote may be.
        EXPECT_EQ(one("SELECT count(*) FROM quote_history WHERE timestamp < 1709600000"), "0");
    }
}

TEST_F(CliRun, ANonRegularPortfolioIsRefusedBeforeAnyStep) {
    const fs::path fifo = dir.path() / "x.mwdb";
    // A FIFO has a valid path and extension, but opening one for reading normally blocks until a
    // writer appears. The type must therefore be checked before the file is opened, or the run
    // would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cli::CliOptions o;
    o.file = fifo.string();
    o.update = true;
    EXPECT_EQ(cli::run_cli_actions(app, o),
              std::unexpected("'" + fifo.string() + "' is not a regular file"));
    // An update was asked for but is missing from the events, so the refusal came before the first
    // step. The write-back still ran.
    EXPECT_EQ(events, (std::vector<std::string>{"write_back"}));
}

TEST_F(CliRun, UpdateCountsEveryResultThatStoredNoPrice) {
    // This result has both a price and an error. Counting missing prices alone would overlook it:
    // the case with unstored and a failed ACME must give 2, not 1.
    QuoteResultOut unstored = priced("B");
    unstored.error = "failed to store quote: disk I/O error";
    struct Case {
        const char* name;
        std::vector<QuoteResultOut> results;
        std::expected<void, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"every item priced", {priced("ACME"), priced("B")}, {}},
        {"a cancelled item counts",
         {priced("ACME"), failed("B", "Cancelled")},
         std::unexpected(std::string("quote update completed with 1 failed items"))},
        {"a quote that could not be stored counts",
         {unstored, failed("ACME", "Regex no match")},
         std::unexpected(std::string("quote update completed with 2 failed items"))},
        {"a run over zero items", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.results;
        // Calls the update step by itself, outside run_cli_actions, so the result is the update's
        // own.
        EXPECT_EQ(cli::run_cli_update_action(app), c.expected);
    }

    // No item names a server: the run gets no item at all and succeeds.
    exec("UPDATE items SET server_id = NULL");
    // With answer unset the fake builds its results from the items it receives, so zero items give
    // zero failures. The symbol list still holds entries from the cases above and has to be
    // emptied first.
    answer.reset();
    updated_symbols.clear();
    EXPECT_TRUE(cli::run_cli_update_action(app));
    EXPECT_TRUE(updated_symbols.empty());
}

// The path is worked out from the text alone, as the test creates none of these files. Just the
// last extension is replaced, so a.b.mwdb keeps "a.b", and a trailing slash is dropped. In ".mwdb"
// the leading dot belongs to the name, which leaves no extension to remove. A name that isn't
// valid UTF-8 is refused and not altered, since an altered name would point to a different file.
TEST(CliExportPath, BesideTheDocument) {
    const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
        {"/data/Family.mwdb", "/data/Family.quotes.csv"},
        {"/data/a.b.mwdb", "/data/a.b.quotes.csv"},
        {"/data/noext", "/data/noext.quotes.csv"},
        {"/data/.mwdb", "/data/.mwdb.quotes.csv"},
        {"/Book.mwdb", "/Book.quotes.csv"},
        {"/data/Book.mwdb/", "/data/Book.quotes.csv"},
        {"/",
         std::unexpected("failed to derive export path from portfolio: missing parent directory")},
        {"",
         std::unexpected("failed to derive export path from portfolio: missing parent directory")},
        {"/data/..",
         std::unexpected("failed to derive export path from portfolio: invalid file name")},
        {"/data/\xFF.mwdb",
         std::unexpected("failed to derive export path from portfolio: invalid file name")},
    };
    for (const auto& [document, expected] : cases) {
        EXPECT_EQ(cli::derive_quotes_export_path_from_portfolio(document), expected) << document;
    }
}

}  // namespace
}  // namespace morrowdesk
