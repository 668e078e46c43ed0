/*
 * Checks how server lists and recurring templates are stored in a portfolio database and read
 * back. Server lists go in together as one JSON text per type in server_config; the tests look at
 * the raw text as well as the decoded lists, and damage rows with SQL to see what a read or a
 * failed write leaves behind. Templates are upserted by id and listed again, with absent fields
 * and a row of the wrong type among the cases. The tests start from a database that is initialised
 * and seeded, so items 1 and 2 exist.
 */
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "models/servers_codec.hpp"
#include "models/transaction.hpp"

namespace db = morrowdesk::db_store;
namespace models = morrowdesk::models;
using morrowdesk::test::TempDir;

namespace {

db::Connection open_seeded(const std::filesystem::path& p) {
    auto c = db::open_and_init_db_at_path(p);
    EXPECT_TRUE(c) << c.error();
    EXPECT_TRUE(db::ensure_seed_system_items(*c));
    return std::move(*c);
}

// Returns the raw stored text, with markers for a missing row and for a value that cannot be read
// as text. Neither marker can be mistaken for a JSON list.
std::string row(const db::Connection& c, const std::string& type) {
    auto s = c.prepare("SELECT data FROM server_config WHERE type = ?1");
    EXPECT_TRUE(s->bind_all({type}));
    if (!s->step().value_or(false)) return "<none>";
    return s->column_text(0).value_or("<not text>");
}

// None of the values set here holds a space or line break, so a search for them in the stored row
// tests the JSON layout and not the data.
models::QuoteServer quote_server(const std::string& name) {
    models::QuoteServer s;
    s.name = name;
    s.url = "https://q.example/{symbol}";
    s.number_format = "en";
    s.regex = "([0-9.]+)";
    return s;
}

}  // namespace

TEST(ServerSnapshot, WritesCompactRowsAndReplacesThem) {
    TempDir dir;
    auto c = open_seeded(dir.path() / "p.mwdb");
    // Empty lists are still written, as "[]", so a row exists for each of the three types.
    ASSERT_TRUE(db::write_server_config_snapshot(c, {}, {}, {}));
    EXPECT_EQ(row(c, "quoteServers"), "[]");
    EXPECT_EQ(row(c, "importServers"), "[]");
    EXPECT_EQ(row(c, "statisticsServers"), "[]");

    const auto a = quote_server("A");
    const auto b = quote_server("B");
    ASSERT_TRUE(db::write_server_config_snapshot(c, {a, b}, {}, {}));
    const std::string text = row(c, "quoteServers");
    EXPECT_EQ(text, "[" + models::write_record(a) + "," + models::write_record(b) + "]");
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Still three rows after the second write, so the lists were replaced and not added beside the
    // old ones.
    auto s = c.prepare("SELECT count(*) FROM server_config");
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->column_int(0).value(), 3);

    auto back = db::read_server_config_snapshot(c);
    EXPECT_EQ(back.quote_servers, (std::vector<models::QuoteServer>{a, b}));
}

TEST(ServerSnapshot, FailedStatisticsRowLeavesEarlierRowsUnchanged) {
    TempDir dir;
    auto c = open_seeded(dir.path() / "p.mwdb");
    ASSERT_TRUE(db::write_server_config_snapshot(c, {}, {}, {}));
    // The trigger refuses only the statistics row. RAISE(ABORT) undoes just the failing statement,
    // so the quote list goes back to "[]" only if the writes share a transaction that is rolled
    // back. The trigger fires on INSERT, so a write done by plain UPDATE would slip past it.
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER no_stats BEFORE INSERT ON server_config "
               "WHEN NEW.type = 'statisticsServers' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = db::write_server_config_snapshot(c, {quote_server("A")}, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to write statistics servers snapshot: refused");
    EXPECT_EQ(row(c, "quoteServers"), "[]");
}

TEST(ServerSnapshot, TolerantReadDropsOnlyTheBadList) {
    TempDir dir;
    auto c = open_seeded(dir.path() / "p.mwdb");
    // Reading before anything was written gives three empty lists, not a failure.
    auto empty = db::read_server_config_snapshot(c);
    EXPECT_TRUE(empty.quote_servers.empty() && empty.import_servers.empty() &&
                empty.statistics_servers.empty());
    const auto a = quote_server("A");
    ASSERT_TRUE(db::write_server_config_snapshot(c, {a}, {}, {}));
    // The earlier write is needed first, because an UPDATE that matches no row succeeds silently
    // and would test nothing. One value is broken JSON; the other, 42, is no list whether it is
    // read as a number or as text.
    ASSERT_TRUE(
        c.exec("UPDATE server_config SET data = '[{not json' WHERE type = 'importServers';"
               "UPDATE server_config SET data = 42 WHERE type = 'statisticsServers'"));
    auto back = db::read_server_config_snapshot(c);
    EXPECT_EQ(back.quote_servers, std::vector<models::QuoteServer>{a});
    EXPECT_TRUE(back.import_servers.empty());
    EXPECT_TRUE(back.statistics_servers.empty());
}

TEST(RecurringTemplates, UpsertAndList) {
    TempDir dir;
    auto c = open_seeded(dir.path() / "p.mwdb");
    models::RecurringTransaction monthly{"7",          "1",          "deposit",    "monthly",
                                         "2024-02-01", "2025-01-01", std::nullopt, std::nullopt,
                                         100.0,        1.5,          "rent",       "2024-03-01"};
    models::RecurringTransaction weekly{"8",          "1",          "withdrawal", "weekly",
                                        "2023-05-01", std::nullopt, 1.0,          2.0,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(db::upsert_recurring_templates(c, {}));
    ASSERT_TRUE(db::upsert_recurring_templates(c, {monthly, weekly}));
    // The order follows the start date, not the id: template 8 starts in 2023 and comes before
    // template 7, which starts in 2024. After the change below, 7 starts in 2022 and moves to the
    // front.
    EXPECT_EQ(db::list_all_recurring_templates(c).value(),
              (std::vector<models::RecurringTransaction>{weekly, monthly}));

    // An existing id changes every column, absent fields included.
    models::RecurringTransaction changed{"7",          "2",          "buy",        "yearly",
                                         "2022-01-01", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(db::upsert_recurring_templates(c, {changed}));
    EXPECT_EQ(db::list_all_recurring_templates(c).value(),
              (std::vector<models::RecurringTransaction>{changed, weekly}));

    auto bad = models::RecurringTransaction{weekly};
    // Ids are strings in the model but an integer key in the table. SQLite converts "7" to 7,
    // while "x1" has no integer form and yields the datatype mismatch.
    bad.id = "x1";
    auto r = db::upsert_recurring_templates(c, {bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to upsert recurring template: datatype mismatch");

    // A row whose leading columns are not text is left out.
    ASSERT_TRUE(
        c.exec("INSERT INTO recurring_tx (id,item_id,type,frequency,start_date) "
               "VALUES (9,1,'buy',X'01','2000-01-01')"));
    // The blob in frequency keeps its type in an ordinary table, whereas a number could be turned
    // into text by the column. The listing still succeeds and returns the two valid templates.
    EXPECT_EQ(db::list_all_recurring_templates(c)->size(), 2u);
}
