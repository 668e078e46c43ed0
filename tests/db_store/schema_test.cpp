#include <gtest/gtest.h>

#include "db_test_support.hpp"

namespace db = morrowdesk::db_store;
using morrowdesk::test::TempDir;

namespace {

// Moves the connection out of the result, so the caller owns it and its scope decides when the
// connection ends. The check is an EXPECT because gtest's ASSERT macros work only in functions
// that return void.
db::Connection open_db(const std::filesystem::path& p) {
    auto c = db::open_connection_with_pragmas(p);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// Collects one column, counted from zero, of the rows the query yields. An error while stepping
// ends the loop just as the last row does, and an absent value becomes an empty string, so queries
// that must tell NULL apart wrap it in ifnull.
std::vector<std::string> strings(const db::Connection& c, const std::string& sql, int col = 0) {
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message;
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_opt_text(col)->value_or(""));
    return out;
}

// Flattens the whole schema into one string for comparison. Indexes that SQLite makes for its own
// constraints have a NULL sql, and without ifnull that NULL would swallow the type and name too.
// Sorting by name keeps the order of creation out of the result.
std::string catalogue(const db::Connection& c) {
    std::string out;
    for (const auto& s : strings(c,
                                 "SELECT type || ':' || name || ':' || ifnull(sql,'') FROM "
                                 "sqlite_master ORDER BY name")) {
        out += s + "\n";
    }
    return out;
}

}  // namespace

// A file written before the mirror index gets it when opened; its rows stay as they were.
TEST(Schema, OlderFileGetsTheMirrorIndex) {
    TempDir dir;
    const auto path = dir.path() / "old.mwdb";
    {
        // The inner block ends this connection before the same path is opened again, so the second
        // half works on the file as stored.
        auto c = open_db(path);
        ASSERT_TRUE(db::ensure_portfolio_schema(c));
        // Dropping the index from a current schema gives the older state. Item 3 goes in before
        // the tx row that refers to it. The row names mirror 2 although tx holds no row 2, so the
        // insert relies on mirror_tx_id not being an enforced foreign key.
        ASSERT_TRUE(
            c.exec("DROP INDEX idx_tx_mirror_tx_id; INSERT INTO items (id, symbol, name, "
                   "category) VALUES (3, 'A', 'A', 'stock'); INSERT INTO tx (id, item_id, "
                   "type, date, mirror_tx_id) VALUES (1, 3, 'buy', 5, 2)"));
    }
    auto c = open_db(path);
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    // SQLite keeps the text of the CREATE statement from the index name onwards, so even a change
    // of spacing in the column part of that statement would fail this comparison.
    EXPECT_EQ(strings(c, "SELECT sql FROM sqlite_master WHERE name = 'idx_tx_mirror_tx_id'"),
              std::vector<std::string>{"CREATE INDEX idx_tx_mirror_tx_id ON tx(mirror_tx_id)"});
    EXPECT_EQ(strings(c, "SELECT id || ':' || mirror_tx_id FROM tx"),
              std::vector<std::string>{"1:2"});
}

TEST(Schema, NewFileGetsTablesIndexesAndColumnsInOrder) {
    TempDir dir;
    auto c = open_db(dir.path() / "p.mwdb");
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    // An AUTOINCREMENT column anywhere in the schema would add SQLite's own sqlite_sequence table
    // to this list.
    EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"item_statistics", "items", "quote_history", "recurring_tx",
                                        "server_config", "total_snapshots", "tx"}));
    // The filter on sql leaves out the indexes SQLite creates by itself for PRIMARY KEY and UNIQUE
    // constraints.
    EXPECT_EQ(strings(c,
                      "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                      "ORDER BY name"),
              (std::vector<std::string>{"idx_quote_history_item_timestamp_id_desc",
                                        "idx_recurring_tx_item", "idx_recurring_tx_start_date",
                                        "idx_tx_item_date", "idx_tx_item_type_date_id",
                                        "idx_tx_mirror_tx_id"}));
    // Field 1 of a table_info row is the column name, and rows come in the order of definition, so
    // moving a column fails the test as well as renaming one.
    EXPECT_EQ(
        strings(c, "PRAGMA table_info(items)", 1),
        (std::vector<std::string>{"id", "symbol", "name", "category", "color", "note", "server_id",
                                  "import_server_id", "import_symbol",
                                  "currency_conversion_enabled", "currency_conversion_item_id",
                                  "is_system", "statistics_server_id", "statistics_symbol"}));
    EXPECT_EQ(strings(c, "PRAGMA table_info(quote_history)", 1),
              (std::vector<std::string>{"row_id", "item_id", "timestamp", "price", "open", "min",
                                        "max", "volume"}));
    // Field 2 of an index_info row is the column name. With price as the last column, a lookup of
    // an item's prices by time can be answered from the index without reading the table.
    EXPECT_EQ(strings(c, "PRAGMA index_info(idx_quote_history_item_timestamp_id_desc)", 2),
              (std::vector<std::string>{"item_id", "timestamp", "row_id", "price"}));

    // Running the schema step on a finished file must leave the same objects with the same
    // definitions, since it is called again on files that already have them.
    const std::string before = catalogue(c);
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    EXPECT_EQ(catalogue(c), before);
}

// SQLite enforces foreign keys per connection and by default leaves them off. The rows vanish only
// if the connection has enforcement on and both tables declare the cascade.
TEST(Schema, ForeignKeysCascadeOnItemDelete) {
    TempDir dir;
    auto c = open_db(dir.path() / "p.mwdb");
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    ASSERT_TRUE(db::ensure_seed_system_items(c));
    // Item 5 stays clear of ids 1 and 2, which seeding has already taken. It is inserted before
    // its transaction and quote because enforcement would refuse rows whose item does not exist
    // yet.
    ASSERT_TRUE(
        c.exec("INSERT INTO items(id,symbol,name,category) VALUES (5,'A','A','stock');"
               "INSERT INTO tx(item_id,type,date) VALUES (5,'buy',1);"
               "INSERT INTO quote_history(item_id,timestamp,price) VALUES (5,1,2.0);"
               "DELETE FROM items WHERE id=5;"));
    // Counts cannot be negative, so a sum of 0 proves both tables empty. Without the cascade it
    // would be 1 + 1 = 2.
    auto stmt =
        c.prepare("SELECT (SELECT count(*) FROM tx) + (SELECT count(*) FROM quote_history)");
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int(0).value(), 0);
}

TEST(Schema, OlderLayoutsAreUpgraded) {
    TempDir dir;
    auto c = open_db(dir.path() / "p.mwdb");
    // An old file: item columns in capitals or missing, statistics metadata in its own table,
    // a covering index without price.
    ASSERT_TRUE(c.exec(R"sql(
        CREATE TABLE items (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL, name TEXT NOT NULL,
            category TEXT NOT NULL, color TEXT, note TEXT, server_id TEXT, import_server_id TEXT,
            import_symbol TEXT, Currency_Conversion_Enabled INTEGER NOT NULL DEFAULT 0,
            is_system INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE quote_history (row_id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL,
            timestamp BIGINT NOT NULL, price REAL NOT NULL, open REAL, min REAL, max REAL, volume REAL);
        CREATE INDEX idx_quote_history_item_timestamp_id_desc ON quote_history(item_id, timestamp);
        CREATE TABLE item_statistics (item_id INTEGER NOT NULL, key TEXT NOT NULL, value REAL,
            raw TEXT, is_percent INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (item_id, key));
        CREATE TABLE item_statistics_metadata (item_id INTEGER, source TEXT, update_timestamp INTEGER);
        INSERT INTO items(id,symbol,name,category) VALUES (3,'A','A','stock'), (4,'B','B','stock');
        INSERT INTO item_statistics(item_id,key,value) VALUES (3,'marketCap',1), (3,'beta',2), (4,'beta',3);
        INSERT INTO item_statistics_metadata VALUES (3,'server',1700000000000);
    )sql"));
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    // Missing columns are appended, so currency_conversion_item_id follows is_system here but
    // precedes it in a new file; code must therefore address item columns by name, not position.
    // The capitalised column keeps its spelling and gets no lower-case twin, as SQLite compares
    // column names without regard to case.
    EXPECT_EQ(strings(c, "PRAGMA table_info(items)", 1),
              (std::vector<std::string>{
                  "id", "symbol", "name", "category", "color", "note", "server_id",
                  "import_server_id", "import_symbol", "Currency_Conversion_Enabled", "is_system",
                  "currency_conversion_item_id", "statistics_server_id", "statistics_symbol"}));
    // The single metadata row of item 3 is copied to both of its statistics, while item 4 had none
    // and keeps NULL in the two added columns.
    EXPECT_EQ(strings(c,
                      "SELECT item_id || ':' || key || ':' || ifnull(source,'NULL') || ':' || "
                      "ifnull(update_timestamp,'NULL') FROM item_statistics ORDER BY item_id, key"),
              (std::vector<std::string>{"3:beta:server:1700000000000",
                                        "3:marketCap:server:1700000000000", "4:beta:NULL:NULL"}));
    EXPECT_TRUE(
        strings(c, "SELECT name FROM sqlite_master WHERE name='item_statistics_metadata'").empty());
    // The old index had the same name but only item_id and timestamp. A plain CREATE INDEX IF NOT
    // EXISTS would have kept it, so the upgrade has to look at the columns and not just the name.
    EXPECT_EQ(strings(c, "PRAGMA index_info(idx_quote_history_item_timestamp_id_desc)", 2),
              (std::vector<std::string>{"item_id", "timestamp", "row_id", "price"}));
}

// A file from before the Total snapshot marked its rows gets the table on open, with only a
// Total that is nothing but its starting zero marked as the snapshot's; any other Total row
// may have been typed and stays unmarked, and so does every row once the table is there.
TEST(Schema, OlderFileMarksOnlyTheTotalsLoneStartingZero) {
    struct Case {
        const char* name;
        const char* totals;  // rows of item 2 as (row_id, timestamp, price, open)
        // Row ids expected in total_snapshots, as text and in ascending order to match the query
        // that reads them.
        std::vector<std::string> marked;
    };
    // What counts is a single timestamp, not a single row: rows 5 and 6 are both marked when they
    // share 1700000000, yet neither is when the second zero lies at 1700086400. A filled open
    // column also rules a row out, even at price 0.
    const Case cases[] = {
        {"lone zero", "(5, 1700000000, 0, NULL)", {"5"}},
        {"the zero stored at each opening",
         "(5, 1700000000, 0, NULL), (6, 1700000000, 0, NULL)",
         {"5", "6"}},
        {"no Total", "", {}},
        {"a value", "(5, 1700000000, 4242, NULL)", {}},
        {"zero and a value", "(5, 1700000000, 0, NULL), (6, 1700086400, 10, NULL)", {}},
        {"zeros at two times", "(5, 1700000000, 0, NULL), (6, 1700086400, 0, NULL)", {}},
        {"zero with more than a price", "(5, 1700000000, 0, 1)", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps the rows and marks of one case out of the next.
        TempDir dir;
        const auto path = dir.path() / "p.mwdb";
        {
            auto old = open_db(path);
            ASSERT_TRUE(db::ensure_portfolio_schema(old));
            // Removing the table is what makes the file look old to the next open. Item 2 is
            // inserted by hand because the schema step does not seed items; if it did, this insert
            // would clash on the id.
            ASSERT_TRUE(
                old.exec("DROP TABLE total_snapshots;"
                         "INSERT INTO items (id, symbol, name, category) VALUES "
                         "(2, 'TOTAL', 'Total', 'portfolio')"));
            // An empty list would leave VALUES with nothing after it, which is a syntax error, so
            // the case without a Total skips the insert.
            if (*c.totals != '\0') {
                // SQLite names the columns of a bare VALUES list column1, column2 and so on. The
                // select uses this to slip in the item id: (5, 1700000000, 0, NULL) is stored as
                // row 5 of item 2 at that time with price 0 and no open.
                ASSERT_TRUE(old.exec(std::string("INSERT INTO quote_history (row_id, item_id, "
                                                 "timestamp, price, open) SELECT column1, 2, "
                                                 "column2, column3, column4 FROM (VALUES ") +
                                     c.totals + ")"));
            }
        }
        const std::string marks =
            "SELECT CAST(row_id AS TEXT) FROM total_snapshots ORDER BY row_id";
        auto reopened = open_db(path);
        ASSERT_TRUE(db::ensure_portfolio_schema(reopened));
        EXPECT_EQ(strings(reopened, marks), c.marked);
        // Once the table is there, opening marks nothing more.
        ASSERT_TRUE(reopened.exec("DELETE FROM total_snapshots"));
        // The DELETE empties only the marks table, so in the lone zero case row 5 would still
        // qualify. It stays unmarked because marking depends on the table having been absent.
        ASSERT_TRUE(db::ensure_portfolio_schema(reopened));
        EXPECT_TRUE(strings(reopened, marks).empty());
    }
}

// Here item_statistics already has its source column, unlike in the upgrade test above, so the old
// metadata must not overwrite it: 'manual' survives although the leftover table says 'server' for
// the same item.
TEST(Schema, LeftoverLegacyStatisticsTableIsDroppedWithoutCopying) {
    TempDir dir;
    auto c = open_db(dir.path() / "p.mwdb");
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    ASSERT_TRUE(
        c.exec("INSERT INTO items(id,symbol,name,category) VALUES (3,'A','A','stock');"
               "INSERT INTO item_statistics(item_id,key,source) VALUES (3,'beta','manual');"
               "CREATE TABLE item_statistics_metadata (item_id INTEGER, source TEXT, "
               "update_timestamp INTEGER);"
               "INSERT INTO item_statistics_metadata VALUES (3,'server',5);"));
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    EXPECT_EQ(strings(c, "SELECT source FROM item_statistics"), std::vector<std::string>{"manual"});
    EXPECT_TRUE(
        strings(c, "SELECT name FROM sqlite_master WHERE name='item_statistics_metadata'").empty());
}

TEST(Schema, UnsupportedLegacyLayoutsAreRefused) {
    struct Case {
        const char* quote_history;
        const char* tx;
        // An empty string means the layout must be accepted.
        const char* expected;
    };
    // The refused layouts differ from a supported one in a single point, so the message can be
    // traced to it. ID in capitals shows that the column check ignores case, and the last entry
    // shows that BIGINT passes as an integer type.
    const Case cases[] = {
        {"ID INTEGER PRIMARY KEY, item_id INTEGER, timestamp INTEGER, price REAL",
         "id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, date INTEGER",
         "unsupported legacy portfolio schema: quote_history.id column is no longer supported"},
        {"row_id INTEGER PRIMARY KEY, item_id INTEGER, timestamp TEXT, price REAL",
         "id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, date INTEGER",
         "unsupported legacy portfolio schema: quote_history.timestamp must be stored as INTEGER "
         "epoch seconds"},
        {"row_id INTEGER PRIMARY KEY, item_id INTEGER, timestamp REAL, price REAL",
         "id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, date INTEGER",
         "unsupported legacy portfolio schema: quote_history.timestamp must be stored as INTEGER "
         "epoch seconds"},
        {"row_id INTEGER PRIMARY KEY, item_id INTEGER, timestamp BIGINT, price REAL",
         "id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, date TEXT",
         "unsupported legacy portfolio schema: tx.date must be stored as INTEGER epoch seconds"},
        {"row_id INTEGER PRIMARY KEY, item_id INTEGER, timestamp BIGINT, price REAL",
         "id INTEGER PRIMARY KEY, item_id INTEGER, type TEXT, date INTEGER", ""},
    };
    for (const auto& tc : cases) {
        TempDir dir;
        auto c = open_db(dir.path() / "p.mwdb");
        ASSERT_TRUE(c.exec(std::string("CREATE TABLE quote_history (") + tc.quote_history +
                           "); CREATE TABLE tx (" + tc.tx + ");"));
        // The check is called directly on a file holding just these two tables, so the accepted
        // case also shows that the absence of the others is no reason to refuse.
        auto r = db::ensure_supported_portfolio_schema(c);
        if (*tc.expected == '\0') {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r) << tc.quote_history;
            EXPECT_EQ(r.error(), tc.expected);
        }
    }
}

TEST(Schema, SeedingAddsSystemItemsAndKeepsExistingValues) {
    TempDir dir;
    auto c = open_db(dir.path() / "p.mwdb");
    ASSERT_TRUE(db::ensure_portfolio_schema(c));
    // Takes id 1 before seeding, with a name and colour of its own and is_system at 0. Seeding
    // must raise the flag to 1 and leave the name and colour alone.
    ASSERT_TRUE(
        c.exec("INSERT INTO items(id,symbol,name,category,color,is_system) "
               "VALUES (1,'CASH','My cash','currency','#ffffff',0)"));
    ASSERT_TRUE(db::ensure_seed_system_items(c));
    // The second call must neither fail on the ids already present nor add further rows.
    ASSERT_TRUE(db::ensure_seed_system_items(c));
    EXPECT_EQ(strings(c,
                      "SELECT CAST(id AS TEXT)||'|'||symbol||'|'||name||'|'||category||'|'||"
                      "color||'|'||ifnull(note,'NULL')||'|'||is_system||'|'||"
                      "currency_conversion_enabled FROM items ORDER BY id"),
              (std::vector<std::string>{"1|CASH|My cash|currency|#ffffff|NULL|1|0",
                                        "2|TOTAL|Total|portfolio|#000000|NULL|1|0"}));
}

// A file counts as ready only after its stamp has been recorded, and stops being so when its
// modification time changes or its generation is invalidated.
TEST(Schema, ReadinessFollowsModificationTimeAndGeneration) {
    TempDir dir;
    const auto path = dir.path() / "ready.mwdb";
    EXPECT_FALSE(db::schema_is_ready(path));  // no metadata
    {
        // The connection ends with this block, before the stamp is taken, so closing it cannot
        // change the file's time afterwards.
        auto c = open_db(path);
        ASSERT_TRUE(db::ensure_portfolio_schema(c));
    }
    EXPECT_FALSE(db::schema_is_ready(path));  // never recorded
    db::record_schema_ready(db::schema_stamp(path));
    EXPECT_TRUE(db::schema_is_ready(path));
    // A different spelling of the same path must find the same record.
    EXPECT_TRUE(db::schema_is_ready(dir.path() / "." / "ready.mwdb"));

    // A shift of five seconds is visible even on file systems that store times coarsely, and needs
    // no waiting.
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_FALSE(db::schema_is_ready(path));
    db::record_schema_ready(db::schema_stamp(path));
    EXPECT_TRUE(db::schema_is_ready(path));
    // Readiness is lost here without touching the file, so the modification time alone is not
    // enough to decide it.
    db::invalidate_portfolio_generation(path);
    EXPECT_FALSE(db::schema_is_ready(path));
}
