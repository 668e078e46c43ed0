// The unattended run of the real executable on a real portfolio document: import, export and
// the write-back into the document, and the one error line of a failed run.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_store/db_store.hpp"
#include "models/servers_codec.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::without_log_lines;

std::string exe() {
    const char* e = std::getenv("MORROWDESK_EXE");
    return e ? fs::absolute(e).string() : "";
}

using test::read_file;

// Quotes stored in the document itself (not in a working copy).
int document_quotes(const fs::path& document) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(document.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM quote_history WHERE item_id = 3", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            count = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

class CliRunExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(exe().empty()) << "MORROWDESK_EXE is not set";
        fs::create_directories(docs);
        auto conn = db_store::open_and_init_db_at_path(document);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(*conn));
        ASSERT_TRUE(conn->exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'Acme Corp', "
            "'stock')"));
    }
    std::vector<std::string> env() const {
        const std::string h = home.path().string();
        return {"HOME=" + h,
                "XDG_CONFIG_HOME=" + h + "/config",
                "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state",
                "XDG_RUNTIME_DIR=" + h + "/run",
                "TZ=UTC"};
    }
    // Runs SQL on the document before any run has made a working copy of it.
    void on_document(const std::string& sql) {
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
        local.json_path = models::QuoteJsonPath{"$.p", {}, {}, {}, {}};
        test::write_file(home.path() / "config/app.morrowdesk.desktop/morrowdesk-config.json",
                         "{\"quoteServers\": [" + models::write_record(local) + "]}");
    }
    std::string write(const std::string& name, const std::string& content) {
        const fs::path p = docs / name;
        test::write_file(p, content);
        return p.string();
    }

    test::TempDir home;
    fs::path docs = home.path() / "docs";
    fs::path document = docs / "Book.mwdb";
};

TEST_F(CliRunExecutable, ImportsExportsAndWritesTheDocumentBack) {
    const auto quotes = write("in.csv", "symbol;date;price\nacme;2024-03-01;12,5\n");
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
    EXPECT_TRUE(
        exported.starts_with("name,symbol,date,time,price,open,low,high,volume\r\n"
                             "Acme Corp,ACME,2024-03-01,20:00:00,12.5,,,,\r\n"
                             "Clearing Account,CASH,"))
        << exported;
    EXPECT_NE(p.err().find("[app_lib::cli_ops][INFO] file_io: cli exit save start"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(document_quotes(document), 1);

    // A failing import ends the run with one error line; the export does not run and the
    // document keeps what it had.
    const auto bad = write("bad.csv", "symbol,date,price\nzzz,2024-03-02,1\n");
    const fs::path out2 = docs / "q2.csv";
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
    configure_quote_server(server);
    on_document(
        "UPDATE items SET server_id = 'local' WHERE id = 3;"
        "INSERT INTO items (id, symbol, name, category) VALUES (4, 'IDLE', 'No server', 'stock')");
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
    EXPECT_EQ(server.requests()[0].target, "/q/ACME");
    EXPECT_EQ(document_quotes(document), 1);
    EXPECT_NE(read_file(beside).find(",ACME,"), std::string::npos) << read_file(beside);
    EXPECT_NE(read_file(beside).find(",12.5,"), std::string::npos) << read_file(beside);
}

TEST_F(CliRunExecutable, AnItemWithoutAPriceFailsTheUpdateButKeepsTheOthersQuotes) {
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
    EXPECT_EQ(without_log_lines(p.err()),
              "Morrowdesk CLI error: quote update completed with 1 failed items\n");
    EXPECT_EQ(server.requests().size(), 2u);
    // The stored quote is written back; the export after the update does not run.
    EXPECT_EQ(document_quotes(document), 1);
    EXPECT_FALSE(fs::exists(beside));
}

TEST_F(CliRunExecutable, MistypedDocumentFailsWithoutTouchingTheDefaultPortfolio) {
    const fs::path out = docs / "q.csv";
    const fs::path mistyped = docs / "Bok.mwdb";
    ChildProcess p(exe(), {"--file", mistyped.string(), "--export-quotes-csv", out.string()},
                   env());
    EXPECT_EQ(p.finish(), 1) << p.out() << p.err();
    EXPECT_EQ(without_log_lines(p.err()),
              "Morrowdesk CLI error: portfolio file does not exist: " + mistyped.string() + "\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(mistyped));
    EXPECT_FALSE(fs::exists(home.path() / "data/app.morrowdesk.desktop/portfolio.mwdb"));
}

}  // namespace
}  // namespace morrowdesk
