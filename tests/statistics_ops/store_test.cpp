// Storing and reading statistics on a real portfolio file: the user's saves replace the set,
// imports refresh source and time, deletes remove one key.

#include <gtest/gtest.h>

#include "models/retrieval.hpp"
#include "models/statistics.hpp"
#include "statistics_ops/statistics_ops.hpp"
#include "support/portfolio_fixture.hpp"

namespace morrowdesk::statistics_ops {
namespace {

using models::ItemStatisticInput;
using models::StatisticKey;
using models::StatisticSource;

// Exercises the item_statistics table through saving, importing, upserting, deleting and listing,
// and checks how its times are formatted. Tests write through these functions, or with plain SQL
// for states that a save would not leave, such as old times or unknown keys. They then compare raw
// columns through row and stamp, or the converted statistics through stored. A save replaces the
// whole set of one item and leaves unchanged rows alone, while an import touches just the keys it
// brings but renews their source and time.
class StatisticsStoreTest : public test::PortfolioTest {
protected:
    void SetUp() override {
        test::PortfolioTest::SetUp();
        exec("INSERT INTO items (id, symbol, name, category) VALUES (7, 'ACME', 'Acme', 'stock')");
    }
    std::vector<models::ItemStatistic> stored(const std::string& id = "7") {
        auto got = get_item_statistics(app, id);
        // A fatal assertion cannot be used in a function that returns a value, so a failed read is
        // recorded here and an empty list is returned.
        EXPECT_TRUE(got) << got.error();
        return got ? got->statistics : std::vector<models::ItemStatistic>{};
    }
    std::string row(const std::string& key) {
        // SQL quote() prints a missing value as NULL and puts text in quotes, so a missing text
        // and an empty one look different. A row reads like 1.2|'1.2'|0|'manual'.
        return one(
            "SELECT quote(value) || '|' || quote(raw) || '|' || is_percent || '|' || "
            "quote(source) FROM item_statistics WHERE item_id = 7 AND key = '" +
            key + "'");
    }
    std::int64_t stamp(const std::string& key) {
        // std::stoll throws when the text is not a number, so the row must exist and have a time.
        return std::stoll(
            one("SELECT update_timestamp FROM item_statistics WHERE item_id = 7 "
                "AND key = '" +
                key + "'"));
    }
};

TEST_F(StatisticsStoreTest, SaveReplacesTheSetAndKeepsUnchangedMetadata) {
    // The entries are deliberately out of key order and cover three forms: number with text,
    // number alone, and text alone.
    auto saved = save_item_statistics(
        app, "7",
        {ItemStatisticInput{StatisticKey::dividend_yield, 2.5, " 2,5 % ", true},
         ItemStatisticInput{StatisticKey::beta, 1.2, {}, false},
         ItemStatisticInput{StatisticKey::market_cap, {}, "n/a", false}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->statistics.size(), 3u);
    // Sorted by key order, not entry order.
    EXPECT_EQ(saved->statistics[0].key, StatisticKey::market_cap);
    EXPECT_EQ(saved->statistics[1].key, StatisticKey::beta);
    EXPECT_EQ(saved->statistics[2].key, StatisticKey::dividend_yield);
    // No text was entered, so it is made from the number.
    EXPECT_EQ(row("beta"), "1.2|'1.2'|0|'manual'");
    // The outer spaces are trimmed, but the user's own spelling with the comma is kept.
    EXPECT_EQ(row("dividendYield"), "2.5|'2,5 %'|1|'manual'");
    // Text without a number is a valid entry and leaves the value column NULL.
    EXPECT_EQ(row("marketCap"), "NULL|'n/a'|0|'manual'");
    EXPECT_EQ(saved->statistics[1].source, StatisticSource::manual);
    EXPECT_EQ(log.flushes, (std::vector<std::string>{"save_item_statistics"}));

    // Same beta again, the rest left out: removed; beta untouched but the write-back repeats.
    exec(
        "UPDATE item_statistics SET update_timestamp = 1000, source = 'server' WHERE key = 'beta'");
    // The text given here equals the one made from the number earlier, so the row counts as
    // unchanged and keeps the source and time set by the SQL above.
    saved =
        save_item_statistics(app, "7", {ItemStatisticInput{StatisticKey::beta, 1.2, "1.2", false}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->statistics.size(), 1u);
    EXPECT_EQ(saved->statistics[0].source, StatisticSource::server);
    // The column holds milliseconds since 1970, so 1000 is one second past the start.
    EXPECT_EQ(saved->statistics[0].update_timestamp, "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(log.flushes.size(), 2u);

    // A change marks it manual with a new time; an empty list removes everything.
    saved = save_item_statistics(app, "7", {ItemStatisticInput{StatisticKey::beta, 1.2, {}, true}});
    ASSERT_TRUE(saved);
    // Just the percent flag differs from the stored row, and that is enough to count as a change.
    EXPECT_EQ(row("beta"), "1.2|'1.2'|1|'manual'");
    EXPECT_GT(stamp("beta"), 1000);
    ASSERT_TRUE(save_item_statistics(app, "7", {}));
    EXPECT_TRUE(stored().empty());
}

TEST_F(StatisticsStoreTest, SaveRejectsBadEntriesAndWritesNothing) {
    // Gives the item one row and one write-back, the state that has to be intact after the
    // rejected saves.
    ASSERT_TRUE(
        save_item_statistics(app, "7", {ItemStatisticInput{StatisticKey::beta, 1, {}, false}}));
    struct Case {
        std::string id;
        std::vector<ItemStatisticInput> entries;
        std::string error;
    };
    // NaN is a number to the type system but must be treated as no value.
    const double nan = std::nan("");
    // An unknown item is refused even with an empty list. Blank text does not count as a value.
    // The duplicate case starts with a valid entry, so entries have to be checked before any of
    // them is written.
    const std::vector<Case> cases = {
        {"99", {}, "Item not found: 99"},
        {"7", {{StatisticKey::beta, {}, "  ", false}}, "Statistic beta has no value"},
        {"7", {{StatisticKey::forward_pe, nan, {}, false}}, "Statistic forwardPE has no value"},
        {"7",
         {{StatisticKey::beta, 1, {}, false}, {StatisticKey::beta, 2, {}, false}},
         "Duplicate statistic beta"},
        // The text check comes first.
        {"7",
         {{StatisticKey::beta, 1, {}, false}, {StatisticKey::beta, {}, {}, false}},
         "Statistic beta has no value"},
    };
    for (const auto& c : cases) {
        auto r = save_item_statistics(app, c.id, c.entries);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // The value column holds a real number and prints as 1.0, while the text made from it is '1'.
    EXPECT_EQ(row("beta"), "1.0|'1'|0|'manual'");
    // This one is from the first save; a rejected save must not trigger a write-back.
    EXPECT_EQ(log.flushes.size(), 1u);
}

TEST_F(StatisticsStoreTest, ImportStoresUsableRecordsAndRefreshesMetadata) {
    // trailingPE will get a new value and beta the same one again, so both kinds of update are
    // covered.
    ASSERT_TRUE(
        save_item_statistics(app, "7",
                             {ItemStatisticInput{StatisticKey::trailing_pe, {}, "n/a", false},
                              ItemStatisticInput{StatisticKey::beta, 0.9, {}, false}}));
    // An old time on both rows shows whether the import renews it.
    exec("UPDATE item_statistics SET update_timestamp = 5");
    // The first three and the last are usable. The others drop out for blank text without a
    // number, for an error despite the value 3, and for an unknown key. " MarketCap" must be
    // recognised in spite of the space and the capital.
    const std::vector<models::TableRuleMatchOut> matches = {
        {"trailingPE", "", {}, {}, " 25.3 ", 25.3, false, {}},
        {"beta", "", {}, {}, "0.9", 0.9, false, {}},
        {"exDividendDate", "", {}, {}, "2024-11-08", {}, false, {}},
        {"forwardPE", "", {}, {}, "  ", {}, false, {}},
        {"priceToBook", "", {}, {}, "3", 3, false, "Row not found"},
        {"peRatio", "", {}, {}, "3", 3, false, {}},
        {" MarketCap", "", {}, {}, {}, 1e9, false, {}},
    };
    auto conn = db_store::open_portfolio_db(app);
    ASSERT_TRUE(conn);
    // The time is passed in, so the stored result can be compared exactly.
    auto keys = store_extracted_statistics(conn->db(), "7", matches, 1772356502481);
    ASSERT_TRUE(keys) << keys.error();
    // Returned in the order of the records, whereas read_item_statistics below sorts by key and
    // puts market_cap first.
    EXPECT_EQ(*keys, (std::vector<StatisticKey>{StatisticKey::trailing_pe, StatisticKey::beta,
                                                StatisticKey::ex_dividend_date,
                                                StatisticKey::market_cap}));
    EXPECT_EQ(row("trailingPE"), "25.3|'25.3'|0|'server'");
    // Unchanged value, yet the import's source and time.
    EXPECT_EQ(row("beta"), "0.9|'0.9'|0|'server'");
    EXPECT_EQ(row("exDividendDate"), "NULL|'2024-11-08'|0|'server'");
    // An import leaves missing text as NULL; it does not make one from the number as a save does.
    EXPECT_EQ(row("marketCap"), "1000000000.0|NULL|0|'server'");
    auto read = read_item_statistics(conn->db(), "7");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 4u);
    EXPECT_EQ((*read)[0].key, StatisticKey::market_cap);
    // The rows that existed before carry the import's time as well, not the 5 set earlier.
    for (const auto& s : *read) EXPECT_EQ(s.update_timestamp, "2026-03-01T09:15:02.481Z");

    // Nothing usable stores nothing.
    auto none = store_extracted_statistics(conn->db(), "7", {matches[3], matches[4]}, 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(StatisticsStoreTest, UpsertReportsRealChangesOnly) {
    auto conn = db_store::open_portfolio_db(app);
    ASSERT_TRUE(conn);
    const auto& db = conn->db();
    struct Step {
        std::optional<double> value;
        std::optional<std::string> raw;
        bool percent;
        bool changed;
    };
    // All steps work on the same row, so each compares with what the one before left and their
    // order matters. The first inserts, the second repeats it and reports no change, then the
    // flag, the number and the text change in turn. The repeats with an empty number or text show
    // that two missing values count as equal.
    const std::vector<Step> steps = {
        {1.5, "1.5", false, true}, {1.5, "1.5", false, false}, {1.5, "1.5", true, true},
        {{}, "1.5", true, true},   {{}, "1.5", true, false},   {{}, {}, true, true},
        {{}, {}, true, false},     {2.0, {}, true, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        // Takes a row with neither number nor text, which save_item_statistics refuses.
        auto r = upsert_item_statistic(db, "7", StatisticKey::beta, s.value, s.raw, s.percent);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, s.changed) << "step " << i;
    }
}

TEST_F(StatisticsStoreTest, ReadsDeletesAndListsAcrossItems) {
    exec("INSERT INTO items (id, symbol, name, category) VALUES (8, 'B', 'Bee', 'stock')");
    // Plain SQL can store what readers have to cope with: an unknown key, missing source and time,
    // a source of 'import' and a time far out of range.
    exec(
        "INSERT INTO item_statistics (item_id, key, value, raw, is_percent, source, "
        "update_timestamp) VALUES "
        "(7, 'expenseRatio', 0.2, '0.2', 1, 'manual', 0), (7, 'beta', 1, '1', 0, NULL, NULL), "
        "(7, 'peRatio', 3, '3', 0, 'server', 0), (7, 'marketCap', 1, '1', 0, 'import', "
        "99999999999999999), (8, 'oddKey', 1, '1', 0, NULL, NULL)");
    auto seven = stored();
    // Item 7 has four rows; the one with the unknown key peRatio is left out.
    ASSERT_EQ(seven.size(), 3u);
    EXPECT_EQ(seven[0].key, StatisticKey::market_cap);
    EXPECT_EQ(seven[0].source, StatisticSource::server);               // any text but "manual"
    EXPECT_EQ(seven[0].update_timestamp, "1970-01-01T00:00:00.000Z");  // out of range
    EXPECT_EQ(seven[1].key, StatisticKey::beta);
    // A NULL source or time stays unset and does not turn into a default.
    EXPECT_FALSE(seven[1].source);
    EXPECT_FALSE(seven[1].update_timestamp);
    EXPECT_EQ(seven[2].key, StatisticKey::expense_ratio);
    EXPECT_TRUE(seven[2].is_percent);
    // Reading an unknown item gives an empty list and no error, while a save to one is refused.
    EXPECT_TRUE(stored("404").empty());

    auto all = list_all_item_statistics(app);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->at("7").statistics, seven);
    // Item 8 has just a row with an unknown key, yet it is listed, with no statistics.
    EXPECT_TRUE(all->at("8").statistics.empty());

    auto after = delete_item_statistic(app, "7", StatisticKey::beta);
    ASSERT_TRUE(after) << after.error();
    // Returns what is left after the delete: three readable rows less beta.
    EXPECT_EQ(after->statistics.size(), 2u);
    // Not stored, or no such item: no failure, still a write-back.
    EXPECT_TRUE(delete_item_statistic(app, "7", StatisticKey::beta));
    EXPECT_TRUE(delete_item_statistic(app, "404", StatisticKey::beta));
    // Three calls, three write-backs, although just the first one removed a row.
    EXPECT_EQ(log.flushes, (std::vector<std::string>(3, "delete_item_statistic")));

    exec("DELETE FROM item_statistics");
    all = list_all_item_statistics(app);
    ASSERT_TRUE(all);
    // Items without rows are not listed, so the map is empty even though both items still exist.
    EXPECT_TRUE(all->empty());
}

TEST(FormatStatisticTimestamp, RealMillisecondsAndRange) {
    EXPECT_EQ(format_statistic_timestamp(1772356502481), "2026-03-01T09:15:02.481Z");
    // Before 1970 the seconds must round down: -1 becomes second 59 with 999 milliseconds, not a
    // negative fraction.
    EXPECT_EQ(format_statistic_timestamp(-1), "1969-12-31T23:59:59.999Z");
    // A time that cannot be shown as a date falls back to the start of 1970.
    EXPECT_EQ(format_statistic_timestamp(INT64_MAX), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace morrowdesk::statistics_ops
