// The unattended run of the real executable on a real portfolio document: import, export and
// the write-back into the document, and the one error line of a failed run.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db_store/db_store.hpp"
#include "models/servers_codec.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::without_log_lines;

// Gives an absolute path, or an empty string when the variable is unset, which SetUp turns into a
// failure.
std::string exe() {
    const char* e = std::getenv("MORROWDESK_EXE");
    return e ? fs::absolute(e).string() : "";
}

using test::read_file;

// The first column of a query on the document itself (not a working copy), one text per row.
std::vector<std::string> document_column(const fs::path& document, const std::string& sql) {
    // A failed open or a failed query gives the same empty vector as a query without rows, so
    // callers that expect rows have to check for that.
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    // Read-only and without the create flag, SQLite refuses a missing file instead of creating it,
    // so looking at the document does not bring it into being.
    if (sqlite3_open_v2(document.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                // The text is copied at once because SQLite's pointer is valid only until the next
                // step or the finalize. A NULL column becomes the word "NULL", so the row still
                // counts.
                out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
        }
        // Finalizing comes before closing, since sqlite3_close refuses a connection with open
        // statements. After a failed prepare the statement is null, and finalizing null does
        // nothing.
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

// Quotes stored in the document itself (not in a working copy).
int document_quotes(const fs::path& document) {
    // A count query yields one row even when nothing matches, so an empty result means the query
    // failed. That is reported as -1 and cannot pass for zero quotes.
    const auto count =
        document_column(document, "SELECT count(*) FROM quote_history WHERE item_id = 3");
    return count.empty() ? -1 : std::stoi(count.front());
}

// ACME's quote days in the document itself.
std::vector<std::string> document_quote_days(const fs::path& document) {
    // SQLite's date() works in UTC: the timestamp 1706817600 comes out as "2024-02-01". The order
    // by timestamp lets tests compare the whole vector.
    return document_column(document,
                           "SELECT date(timestamp, 'unixepoch') FROM quote_history "
                           "WHERE item_id = 3 ORDER BY timestamp");
}

// Gives each test a fresh home directory and a document with the item ACME. Test and executable
// meet only through files, the environment, the exit code and the output. Runs within one test
// share the home, so a later run finds the working copy an earlier one left there; several tests
// depend on that.
class CliRunExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test tries to start
        // an empty path.
        ASSERT_FALSE(exe().empty()) << "MORROWDESK_EXE is not set";
        fs::create_directories(docs);
        // The connection is local to SetUp and goes out of scope before a test starts the
        // executable on the same file.
        auto conn = db_store::open_and_init_db_at_path(document);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(*conn));
        // The id is fixed at 3 because the helpers and the tests select ACME's rows by that
        // number.
        ASSERT_TRUE(conn->exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'Acme Corp', "
            "'stock')"));
    }
    std::vector<std::string> env(const std::string& zone = "UTC") const {
        return env_in(home.path(), zone);
    }
    // Static and given the home directory, so that a test can run the executable in a home other
    // than the fixture's, as the test over several zones does.
    static std::vector<std::string> env_in(const fs::path& home_dir, const std::string& zone) {
        const std::string h = home_dir.string();
        // Config, data, state and runtime folders all lie below the given home, which keeps the
        // run off the folders of the user who starts the tests. The paths the tests use under
        // "config" and "data" must match these.
        return {"HOME=" + h,
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_RUNTIME_DIR=" + h + "/run",
                "TZ=" + zone};
    }
    // Runs SQL on the document before any run has made a working copy of it.
    void on_document(const std::string& sql) {
        // An ASSERT in a helper returns from the helper alone; the test then goes on with the
        // failure recorded.
        auto conn = db_store::open_and_init_db_at_path(document);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->exec(sql));
    }
    // The user's quote servers: one named "local" reading {"p": number} from the fake server.
    void configure_quote_server(const test::FakeHttpServer& server) {
        models::QuoteServer local;
        local.name = "local";
        local.url = server.url("/q/{symbol}");
        local.selector_mode = models::QuoteSelectorMode::json_path;
        // Just the first path is filled in: for the body {"p": 12.5} it yields the price 12.5.
        local.json_path = models::QuoteJsonPath{"$.p", {}, {}, {}, {}};
        // This must lie below the XDG_CONFIG_HOME set in env_in and be written before the run
        // starts, or the run does not find the server "local".
        test::write_file(home.path() / "config/app.morrowdesk.desktop/morrowdesk-config.json",
                         "{\"quoteServers\": [" + models::write_record(local) + "]}");
    }
    // Another program replaces the document with its own file: ACME with one quote on
    // 2024-02-01 and an item OUT.
    void replace_document_outside() {
        // The new file is built under another name in the same directory, so the rename swaps it
        // in as one step and nobody sees a half-written document.
        const fs::path other = docs / "other.mwdb";
        {
            // The inner block ends the connection before the rename, so SQLite is done with the
            // file when it takes over the document's name.
            auto conn = db_store::open_and_init_db_at_path(other);
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(db_store::ensure_seed_system_items(*conn));
            // The timestamp is 2024-02-01 20:00 UTC, a day that no CSV in these tests uses, so a
            // quote on that day shows the content came from this file.
            ASSERT_TRUE(conn->exec(
                "INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'Acme Corp', "
                "'stock'), (4, 'OUT', 'Outside', 'stock');"
                "INSERT INTO quote_history (item_id, timestamp, price) VALUES (3, 1706817600, 9)"));
        }
        fs::rename(other, document);
    }
    // Returns the full path as a string, ready to be passed as an argument.
    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = docs / name;
        test::write_file(p, content);
        return p.string();
    }

    // The order of these members matters: docs is built from home and document from docs, and
    // members are initialized in the order of declaration.
    test::TempDir home;
    fs::path docs = home.path() / "docs";
    fs::path document = docs / "Book.mwdb";
};

TEST_F(CliRunExecutable, ImportsExportsAndWritesTheDocumentBack) {
    // The row uses semicolons, a lower-case symbol and a decimal comma; the export below must show
    // it as ACME and 12.5.
    const auto quotes = write("in.csv", "symbol;date;price\nacme;2024-03-01;12,5\n");
    // The directory "out" does not exist yet, so the export has to create it.
    const fs::path out = docs / "out/q.csv";
    ChildProcess p(exe(),
                   {"--file", document.string(), "--import-quotes-csv", quotes,
                    "--export-quotes-csv", out.string()},
                   env());
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.finish(), 0) << p.out() << p.err();
    EXPECT_EQ(without_log_lines(p.err()), "");
    EXPECT_EQ(p.out(), "") << "log lines go to standard error";
    // The Clearing Account's balance series starts with the first listing of the items.
    const std::string exported = read_file(out);
    // The CSV gave no time, and the exported row carries 20:00:00. Only the start is compared,
    // since the rows after it belong to a series this test does not pin down.
    EXPECT_TRUE(
        exported.starts_with("name,symbol,date,time,price,open,low,high,volume\r\n"
                             "Acme Corp,ACME,2024-03-01,20:00:00,12.5,,,,\r\n"
                             "Clearing Account,CASH,"))
        << exported;
    // The log line shows that the run reached its save on exit; the count read from the document
    // itself then shows that the row arrived there.
    EXPECT_NE(p.err().find("[app_lib::cli_ops][INFO] file_io: cli exit save start"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(document_quotes(document), 1);

    // A failing import ends the run with one error line; the export does not run and the
    // document keeps what it had.
    const auto bad = write("bad.csv", "symbol,date,price\nzzz,2024-03-02,1\n");
    const fs::path out2 = docs / "q2.csv";
    // This run uses the same home and document as the first, so the one quote that must remain is
    // the one imported above.
    ChildProcess failing(exe(),
                         {"--file", document.string(), "--import-quotes-csv", bad,
                          "--export-quotes-csv", out2.string()},
                         env());
    EXPECT_EQ(failing.finish(), 1) << failing.out() << failing.err();
    EXPECT_EQ(without_log_lines(failing.err()),
              "Morrowdesk CLI error: quotes import line 2: unknown symbol 'ZZZ'\n");
    EXPECT_FALSE(fs::exists(out2));
    EXPECT_EQ(document_quotes(document), 1);
}

TEST_F(CliRunExecutable, UpdateStoresQuotesAndAsksOnlyForItemsWithAServer) {
    test::FakeHttpServer server([](const test::FakeRequest& req) {
        if (req.target == "/q/ACME") return test::FakeResponse{.body = R"({"p": 12.5})"};
        return test::FakeResponse{.status = 404};
    });
    // The configuration has to be in place before the process starts, and it needs the running
    // server because the URL comes from it.
    configure_quote_server(server);
    // ACME gets the server while item 4 keeps no server_id; the request count below tells the two
    // apart.
    on_document(
        "UPDATE items SET server_id = 'local' WHERE id = 3;"
        "INSERT INTO items (id, symbol, name, category) VALUES (4, 'IDLE', 'No server', 'stock')");
    // The option takes no path: the name is derived from the document, so Book.mwdb gives
    // Book.quotes.csv beside it.
    const fs::path beside = docs / "Book.quotes.csv";

    ChildProcess p(exe(),
                   {"--file", document.string(), "--update", "--export-quotes-csv-next-to-file"},
                   env());
    EXPECT_EQ(p.finish(), 0) << p.out() << p.err();
    EXPECT_EQ(without_log_lines(p.err()), "");
    EXPECT_EQ(p.out(), "") << "log lines go to standard error";
    EXPECT_NE(p.err().find("CLI --update completed successfully"), std::string::npos) << p.err();
    // The item without a server was never asked for.
    ASSERT_EQ(server.requests().size(), 1u);
    // Index 0 exists because the assertion above ends the test on any other count.
    EXPECT_EQ(server.requests()[0].target, "/q/ACME");
    EXPECT_EQ(document_quotes(document), 1);
    EXPECT_NE(read_file(beside).find(",ACME,"), std::string::npos) << read_file(beside);
    EXPECT_NE(read_file(beside).find(",12.5,"), std::string::npos) << read_file(beside);
}

TEST_F(CliRunExecutable, AnItemWithoutAPriceFailsTheUpdateButKeepsTheOthersQuotes) {
    // The symbol goes into the URL, so item 4 asks for /q/NOPE and gets the 404, while ACME gets
    // its price in the same run.
    test::FakeHttpServer server([](const test::FakeRequest& req) {
        if (req.target == "/q/ACME") return test::FakeResponse{.body = R"({"p": 12.5})"};
        return test::FakeResponse{.status = 404};
    });
    configure_quote_server(server);
    on_document(
        "UPDATE items SET server_id = 'local' WHERE id = 3;"
        "INSERT INTO items (id, symbol, name, category, server_id) VALUES "
        "(4, 'NOPE', 'Missing page', 'stock', 'local')");
    const fs::path beside = docs / "Book.quotes.csv";

    ChildProcess p(exe(),
                   {"--file", document.string(), "--update", "--export-quotes-csv-next-to-file"},
                   env());
    EXPECT_EQ(p.finish(), 1) << p.out() << p.err();
    // The message counts failed items, not requests: of two items one has no price, so it says 1.
    EXPECT_EQ(without_log_lines(p.err()),
              "Morrowdesk CLI error: quote update completed with 1 failed items\n");
    // One request per item: the failure did not keep the other item from being asked for, and a
    // second try of the 404 would make it three.
    EXPECT_EQ(server.requests().size(), 2u);
    // The stored quote is written back; the export after the update does not run.
    EXPECT_EQ(document_quotes(document), 1);
    // Exporting is a later step than updating, so the failed update ends the run before this file
    // is created.
    EXPECT_FALSE(fs::exists(beside));
}

// A quote page of 100,000 nested elements took the parser 35 s of work for one item; it is
// refused at once, and the run fails naming the limit.
TEST_F(CliRunExecutable, AnUpdateOnAPageNestedTooDeepFailsNamingTheLimit) {
    // The elements are left open, so each one nests in the one before and the price sits at the
    // very bottom, 100,000 levels down.
    std::string page;
    for (int i = 0; i < 100000; ++i) page += "<div>";
    page += "<span class=p>12.5</span>";
    // The handler refers to the page instead of copying it, so the page must be declared before
    // the server and outlive it.
    test::FakeHttpServer server([&page](const test::FakeRequest&) {
        return test::FakeResponse{.headers = {{"Content-Type", "text/html"}}, .body = page};
    });
    models::QuoteServer deep;
    deep.name = "local";
    deep.url = server.url("/q/{symbol}");
    deep.selector_mode = models::QuoteSelectorMode::html;
    // The rule would match the span on the page, so the failure comes from the depth and not from
    // a missing price.
    deep.html_rules = {models::HtmlFieldRule{"price", ".p", std::nullopt}};
    test::write_file(home.path() / "config/app.morrowdesk.desktop/morrowdesk-config.json",
                     "{\"quoteServers\": [" + models::write_record(deep) + "]}");
    on_document("UPDATE items SET server_id = 'local' WHERE id = 3");

    ChildProcess p(exe(), {"--file", document.string(), "--update"}, env());
    // The time limit is part of the check: a run that parsed the page for 35 s would not end
    // within 20 s.
    EXPECT_EQ(p.finish(std::chrono::seconds(20)), 1) << p.out() << p.err();
    EXPECT_NE(p.err().find("HTML page nests elements deeper than 512 levels"), std::string::npos)
        << p.err();
}

TEST_F(CliRunExecutable, MistypedDocumentFailsWithoutTouchingTheDefaultPortfolio) {
    const fs::path out = docs / "q.csv";
    // The directory exists and only the file name is wrong, as with a typing error.
    const fs::path mistyped = docs / "Bok.mwdb";
    ChildProcess p(exe(), {"--file", mistyped.string(), "--export-quotes-csv", out.string()},
                   env());
    EXPECT_EQ(p.finish(), 1) << p.out() << p.err();
    EXPECT_EQ(without_log_lines(p.err()),
              "Morrowdesk CLI error: portfolio file does not exist: " + mistyped.string() + "\n");
    EXPECT_FALSE(fs::exists(out));
    // Opening a database can create the file, so the test makes sure that the wrong name did not
    // leave an empty document behind.
    EXPECT_FALSE(fs::exists(mistyped));
    // This is the default portfolio's place below the XDG_DATA_HOME of env_in; falling back to it
    // would have created it here.
    EXPECT_FALSE(fs::exists(home.path() / "data/app.morrowdesk.desktop/portfolio.mwdb"));
}

TEST_F(CliRunExecutable, ACsvPathThatIsNotARegularFileIsRefused) {
    // Nobody opens the FIFO for writing, so a plain open for reading would wait without end.
    const fs::path fifo = docs / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The word goes into both the option and the expected message: "quotes" gives
    // --import-quotes-csv and "quotes import CSV".
    for (const std::string kind : {"quotes", "transactions"}) {
        for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
            SCOPED_TRACE(kind + " from " + path);
            ChildProcess p(exe(), {"--file", document.string(), "--import-" + kind + "-csv", path},
                           env());
            // Read as a file, a FIFO blocks the run until a writer comes and /dev/zero never ends.
            EXPECT_EQ(p.finish(std::chrono::seconds(20)), 1) << p.err();
            EXPECT_EQ(without_log_lines(p.err()), "Morrowdesk CLI error: failed to read " + kind +
                                                      " import CSV '" + path +
                                                      "': not a regular file\n");
        }
    }
}

TEST_F(CliRunExecutable, ADocumentChangedOutsideIsImportedAgainBeforeTheSteps) {
    const auto first = write("a.csv", "symbol,date,price\nACME,2024-03-01,12.5\n");
    // This run leaves its working copy in the fixture's home; without it the second run would have
    // nothing to compare the replaced file with.
    ChildProcess p(exe(), {"--file", document.string(), "--import-quotes-csv", first}, env());
    ASSERT_EQ(p.finish(), 0) << p.err();
    ASSERT_EQ(document_quote_days(document), std::vector<std::string>{"2024-03-01"});

    // The working copy is clean; another program replaces the file.
    replace_document_outside();
    // Three separate days tell the sources apart: 2024-02-01 is from the outside file, 2024-03-05
    // from this import, and 2024-03-01 from the version that was replaced.
    const auto second = write("b.csv", "symbol,date,price\nACME,2024-03-05,13\n");
    const fs::path out = docs / "q.csv";
    ChildProcess again(exe(),
                       {"--file", document.string(), "--import-quotes-csv", second,
                        "--export-quotes-csv", out.string()},
                       env());
    EXPECT_EQ(again.finish(), 0) << again.err();
    // The change is reported in the log and the run still succeeds, because the clean working copy
    // had nothing to lose.
    EXPECT_NE(again.err().find("document changed outside Morrowdesk"), std::string::npos);
    // The run worked on the file's content and wrote its row into the file.
    EXPECT_EQ(document_quote_days(document),
              (std::vector<std::string>{"2024-02-01", "2024-03-05"}));
    // Item 4 exists in the replacing file alone, so finding it shows that the write-back kept the
    // outside content.
    EXPECT_EQ(document_column(document, "SELECT symbol FROM items WHERE id = 4"),
              std::vector<std::string>{"OUT"});
    const std::string exported = read_file(out);
    EXPECT_NE(exported.find("ACME,2024-02-01,"), std::string::npos) << exported;
    EXPECT_NE(exported.find("ACME,2024-03-05,"), std::string::npos) << exported;
    // The old day must be gone: the working copy is replaced by the file's content and not merged
    // with it.
    EXPECT_EQ(exported.find("ACME,2024-03-01,"), std::string::npos) << exported;
}

TEST_F(CliRunExecutable, AWriteBackThatDidNotReachTheFileFailsTheRun) {
    // The file is replaced while the quote run downloads: the stored quote cannot go back.
    test::FakeHttpServer server([this](const test::FakeRequest&) {
        // The replacement happens inside the handler, before the answer is sent. The run therefore
        // cannot have its price, let alone write it back, before the file has changed.
        replace_document_outside();
        return test::FakeResponse{.body = R"({"p": 12.5})"};
    });
    configure_quote_server(server);
    on_document("UPDATE items SET server_id = 'local' WHERE id = 3");
    // Both messages begin with this text and differ in the end: the first run failed while writing
    // back, the second refuses to start its steps.
    const std::string changed = "Morrowdesk CLI error: PORTFOLIO_DOCUMENT_CHANGED: the file '" +
                                document.string() + "' was changed outside Morrowdesk";

    ChildProcess p(exe(), {"--file", document.string(), "--update"}, env());
    EXPECT_EQ(p.finish(), 1) << p.err();
    EXPECT_EQ(without_log_lines(p.err()),
              changed + "; the changes of this run were not written to it\n");
    // Just the outside quote is there, so the run did not overwrite the other program's file with
    // its own copy.
    EXPECT_EQ(document_quote_days(document), std::vector<std::string>{"2024-02-01"});

    // Now both sides have changes: the next run touches neither and says why.
    const auto rows = write("a.csv", "symbol,date,price\nACME,2024-03-01,12.5\n");
    const fs::path out = docs / "q.csv";
    // The home is the same, so this run meets a working copy that still holds the unsaved quote
    // and a file that has changed as well.
    ChildProcess next(exe(),
                      {"--file", document.string(), "--import-quotes-csv", rows,
                       "--export-quotes-csv", out.string()},
                      env());
    EXPECT_EQ(next.finish(), 1) << next.err();
    EXPECT_EQ(without_log_lines(next.err()),
              changed +
                  " while its working copy has unsaved changes; open it in Morrowdesk to choose "
                  "which version to keep\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(document_quote_days(document), std::vector<std::string>{"2024-02-01"});
}

// The shipped sample's mirrors are what the program would store for its bookings, to the last
// bit: a copy of the rule that rounds to cents would already differ on its second buy.
TEST_F(CliRunExecutable, TheSamplesMirrorsAreThoseTheProgramStores) {
    // The sample is looked up relative to the executable, so the resources must lie beside it.
    const fs::path sample =
        fs::path(exe()).parent_path() / "resources/portfolios/Sample-Portfolio.mwdb";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(sample.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The join pairs each booking with the row its mirror_tx_id names. Leaving out item 1 keeps
    // bookings of that item from being taken as sources. Columns 0 to 4 describe the source and 5
    // and 6 the mirror, and the indices below rely on that order.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT s.type, s.quantity, s.price, s.amount, s.taxes, m.type, "
                                 "m.amount FROM tx s JOIN tx m ON m.id = s.mirror_tx_id "
                                 "WHERE s.item_id <> 1 ORDER BY s.id",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // sqlite3_column_double turns NULL into 0.0, so the type is asked first. That way a missing
    // price reaches mirror_amount as missing and not as zero.
    auto figure = [&](int column) -> std::optional<double> {
        if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(stmt, column);
    };
    int mirrors = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        models::Transaction source;
        source.type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        source.quantity = figure(1);
        source.price = figure(2);
        source.amount = figure(3);
        source.taxes = figure(4);
        // The expected value comes from the program's own function, so the test holds no second
        // rule that could drift from it.
        const auto expected = native_utils::mirror_amount(source.type, source);
        SCOPED_TRACE(source.type + " #" + std::to_string(mirrors));
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 5)), expected.type);
        // The comparison is exact on purpose; one that allows for rounding would hide a difference
        // in the last bits.
        EXPECT_EQ(sqlite3_column_double(stmt, 6), expected.amount);
        ++mirrors;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Without this count the test would pass on a query that matches nothing, since the loop would
    // check no row.
    EXPECT_EQ(mirrors, 7);
}

TEST_F(CliRunExecutable, TheSamplesExportsReadBackUnchangedInEveryZone) {
    const fs::path sample =
        fs::path(exe()).parent_path() / "resources/portfolios/Sample-Portfolio.mwdb";
    // Checked first because fs::copy_file throws when the source is missing.
    ASSERT_TRUE(fs::exists(sample)) << sample;
    // Everything but the derived series, which an import rebuilds.
    const std::string quotes_sql =
        "SELECT item_id || '|' || timestamp || '|' || price || '|' || coalesce(open, '-') || "
        "'|' || coalesce(min, '-') || '|' || coalesce(max, '-') || '|' || coalesce(volume, '-') "
        "FROM quote_history WHERE item_id > 2 ORDER BY item_id, timestamp";
    // In SQL, joining text with NULL gives NULL, so one empty column would blank out the whole
    // row; coalesce puts "-" in its place. The ids and mirror_tx_id are included, so an import
    // that stored the bookings again under new ids would show up.
    const std::string bookings_sql =
        "SELECT id || '|' || item_id || '|' || type || '|' || date || '|' || "
        "coalesce(quantity, '-') || '|' || coalesce(price, '-') || '|' || coalesce(amount, '-') "
        "|| '|' || coalesce(taxes, '-') || '|' || coalesce(notes, '-') || '|' || "
        "coalesce(mirror_tx_id, '-') FROM tx ORDER BY id";
    for (const std::string zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(zone);
        // Every zone gets its own home and its own copy of the sample, so no working copy carries
        // over and the shipped file stays as it is.
        test::TempDir run_home;
        const fs::path doc = run_home.path() / "Sample.mwdb";
        fs::copy_file(sample, doc);
        const fs::path quotes = run_home.path() / "q.csv";
        const fs::path bookings = run_home.path() / "t.csv";

        ChildProcess exported(exe(),
                              {"--file", doc.string(), "--export-quotes-csv", quotes.string(),
                               "--export-transactions-csv", bookings.string()},
                              env_in(run_home.path(), zone));
        ASSERT_EQ(exported.finish(), 0) << exported.err();
        // The state is read after the export run, so that anything that run changes in the
        // document is not blamed on the import.
        const auto quotes_before = document_column(doc, quotes_sql);
        const auto bookings_before = document_column(doc, bookings_sql);
        // document_column returns an empty vector on errors too, and two empty vectors are equal,
        // so without these checks the comparison could pass with nothing compared.
        ASSERT_FALSE(quotes_before.empty());
        ASSERT_FALSE(bookings_before.empty());

        // The import runs in the same zone as the export, so the times in the CSV are read in the
        // zone they were written in.
        ChildProcess imported(exe(),
                              {"--file", doc.string(), "--import-quotes-csv", quotes.string(),
                               "--import-transactions-csv", bookings.string()},
                              env_in(run_home.path(), zone));
        EXPECT_EQ(imported.finish(), 0) << imported.err();
        EXPECT_EQ(without_log_lines(imported.err()), "");
        // Every booking of the file was found stored.
        const std::string csv = read_file(bookings);
        // The number is taken from the exported file instead of being fixed for the sample.
        const auto rows = std::ranges::count(csv, '\n');
        EXPECT_NE(imported.err().find("CLI transactions import skipped " + std::to_string(rows) +
                                      " rows already stored"),
                  std::string::npos)
            << imported.err();
        // Timestamps are part of the compared text, so a shift by a single second or by the zone's
        // offset fails here.
        EXPECT_EQ(document_column(doc, quotes_sql), quotes_before);
        EXPECT_EQ(document_column(doc, bookings_sql), bookings_before);
    }
}

// A row no writer may store ends the run with its line and leaves the document as it was: no
// booking, no Clearing Account mirror, no infinite amount to list as null.
TEST_F(CliRunExecutable, ATransactionsRowThatCannotBeStoredEndsTheRunAndStoresNothing) {
    // The limit is 2^53 - 1; up to there a double holds every whole number exactly.
    const std::string bound =
        " is out of range: a stored figure must be finite and within \u00b19007199254740991";
    const std::string head = "symbol,transaction,date,qty,price\nACME,buy,2024-03-01,1,2\n";
    // In the first case the product of quantity and price would overflow to infinity. In the
    // second the number is 2^53 + 1, which a double rounds to 9007199254740992, yet the message
    // must show the digits as written. In the third the date does not exist.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ACME,buy,2024-03-02,1e300,1e300", "quantity 1e300" + bound},
        {"ACME,buy,2024-03-02,9007199254740993,1", "quantity 9007199254740993" + bound},
        {"ACME,buy,2025-02-30,1,2",
         "invalid date/time '2025-02-30T00:00:00Z': input is out of range"},
    };
    for (const auto& [row, error] : cases) {
        SCOPED_TRACE(row);
        // All cases use the same document, so rows left behind by one case would also fail the
        // next.
        const auto csv = write("tx.csv", head + row + "\n");
        ChildProcess p(exe(), {"--file", document.string(), "--import-transactions-csv", csv},
                       env());
        EXPECT_EQ(p.finish(), 1) << p.out() << p.err();
        EXPECT_EQ(without_log_lines(p.err()),
                  "Morrowdesk CLI error: transactions import line 3: " + error + "\n");
        // The count covers the whole table, mirrors included.
        EXPECT_EQ(document_column(document, "SELECT count(*) FROM tx"),
                  std::vector<std::string>{"0"});
    }

    // Early and late years and a figure at the bound are stored as written.
    const auto csv = write("tx.csv",
                           "symbol,transaction,date,time,qty,price\n"
                           "ACME,buy,0026-06-15,10:30:00,9007199254740991,1\n"
                           "ACME,sell,9999-12-31,23:59:59,1,1\n");
    ChildProcess p(exe(), {"--file", document.string(), "--import-transactions-csv", csv}, env());
    EXPECT_EQ(p.finish(), 0) << p.err();
    // strftime works in UTC, which is also the zone of the run, so the times must read as in the
    // CSV. printf keeps all sixteen digits, where SQLite's usual text form of a double may round
    // them. Year 26 has a negative timestamp and therefore sorts first.
    EXPECT_EQ(document_column(document,
                              "SELECT strftime('%Y-%m-%dT%H:%M:%S', date, 'unixepoch') || ' ' || "
                              "printf('%d', quantity) FROM tx WHERE item_id = 3 ORDER BY date"),
              (std::vector<std::string>{"0026-06-15T10:30:00 9007199254740991",
                                        "9999-12-31T23:59:59 1"}));
    // The Clearing Account series the bookings feed is finite throughout.
    EXPECT_EQ(document_column(document,
                              "SELECT count(*) FROM quote_history WHERE item_id IN (1, 2) AND "
                              "(price IS NULL OR abs(price) > 1e300)"),
              std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace morrowdesk
