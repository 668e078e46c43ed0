// The portfolio table's quote metrics: the reference rows per item, the cache on a real
// portfolio file, the uncached per-item variant and the request telemetry.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "models/quote_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/log_capture.hpp"
#include "support/portfolio_fixture.hpp"

namespace quote_ops = morrowdesk::quote_ops;
namespace models = morrowdesk::models;
namespace db_store = morrowdesk::db_store;
using morrowdesk::test::LogCapture;
using morrowdesk::test::PortfolioTest;
using morrowdesk::test::TempDir;

namespace {

constexpr std::int64_t T = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr std::int64_t DAY = 86400;

// One quote as a time in epoch seconds and a price, so that an expected row can be written as its
// latest, previous and timeframe quotes.
struct Point {
    std::int64_t ts;
    double price;
};

// Builds an expected row from plain numbers. Without a previous quote both previous fields stay
// unset. The times go through the project's own formatter, so comparing such rows cannot reveal a
// wrong format; GroupedRowsFromThePortfolio checks one timestamp against a literal for that
// reason.
models::QuoteMetricsRow metrics(std::int64_t item, std::uint64_t count, Point latest,
                                std::optional<Point> previous, Point timeframe) {
    auto text = [](std::int64_t s) {
        return morrowdesk::native_utils::epoch_seconds_to_quote_timestamp(s);
    };
    models::QuoteMetricsRow r;
    r.item_id = std::to_string(item);
    r.quote_count = count;
    r.latest_timestamp = text(latest.ts);
    r.latest_price = latest.price;
    if (previous) {
        r.previous_timestamp = text(previous->ts);
        r.previous_price = previous->price;
    }
    r.timeframe_timestamp = text(timeframe.ts);
    r.timeframe_price = timeframe.price;
    return r;
}

// Rows are compared as written records, so one comparison covers every field that write_record
// puts out and a failure prints readable text.
std::vector<std::string> as_texts(const std::vector<models::QuoteMetricsRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(models::write_record(r));
    return out;
}

// Hands the rows to the builder one at a time, the way a database cursor would. The builder does
// no sorting: the rows must come grouped by item, newest first within each.
std::vector<models::QuoteMetricsRow> metrics_of(
    const std::vector<quote_ops::QuoteMetricsSourceRow>& rows, std::optional<std::int64_t> window) {
    std::size_t i = 0;
    return quote_ops::build_quote_metrics_from_ordered_rows(
        [&](quote_ops::QuoteMetricsSourceRow& row) {
            // Returning false ends the input and leaves `row` untouched; the builder must then
            // still close the last item.
            if (i == rows.size()) return false;
            row = rows[i++];
            return true;
        },
        window);
}

TEST(QuoteMetricsRows, ReferenceRowsPerItem) {
    struct Case {
        std::string name;
        std::vector<quote_ops::QuoteMetricsSourceRow> rows;
        std::optional<std::int64_t> window;
        std::vector<models::QuoteMetricsRow> expected;
    };
    const std::optional<std::int64_t> month = 30 * DAY;
    // The cutoff is the item's own latest time less the window, not the present time less the
    // window. The timeframe row is the first one at or before the cutoff: with T and 30 days, a
    // row at T - 30 days is taken, one a second later is passed over. If none is old enough, the
    // oldest row serves. In the last case subtracting 30 days from a time 10 above the minimum
    // would overflow, so the cutoff stops at the minimum, which is exactly the second row's time.
    const std::vector<Case> cases = {
        {"one row: no previous, timeframe is the row itself",
         {{5, T, 10}},
         month,
         {metrics(5, 1, {T, 10}, std::nullopt, {T, 10})}},
        {"nothing old enough: the oldest row",
         {{5, T, 10}, {5, T - DAY, 9}, {5, T - 2 * DAY, 8}},
         month,
         {metrics(5, 3, {T, 10}, Point{T - DAY, 9}, {T - 2 * DAY, 8})}},
        {"a row exactly at the cutoff is taken, not an older one",
         {{5, T, 10}, {5, T - 10 * DAY, 9}, {5, T - 30 * DAY, 8}, {5, T - 40 * DAY, 7}},
         month,
         {metrics(5, 4, {T, 10}, Point{T - 10 * DAY, 9}, {T - 30 * DAY, 8})}},
        {"one second short of the cutoff is not old enough",
         {{5, T, 10}, {5, T - 30 * DAY + 1, 9}, {5, T - 31 * DAY, 8}},
         month,
         {metrics(5, 3, {T, 10}, Point{T - 30 * DAY + 1, 9}, {T - 31 * DAY, 8})}},
        {"the previous row can be the timeframe row",
         {{5, T, 10}, {5, T - 31 * DAY, 9}, {5, T - 60 * DAY, 8}},
         month,
         {metrics(5, 3, {T, 10}, Point{T - 31 * DAY, 9}, {T - 31 * DAY, 9})}},
        {"max without window: the oldest row",
         {{5, T, 10}, {5, T - 400 * DAY, 9}, {5, T - 800 * DAY, 8}},
         std::nullopt,
         {metrics(5, 3, {T, 10}, Point{T - 400 * DAY, 9}, {T - 800 * DAY, 8})}},
        {"each item closes at the change of id",
         {{3, T, 1}, {3, T - 40 * DAY, 2}, {7, T - DAY, 5}},
         month,
         {metrics(3, 2, {T, 1}, Point{T - 40 * DAY, 2}, {T - 40 * DAY, 2}),
          metrics(7, 1, {T - DAY, 5}, std::nullopt, {T - DAY, 5})}},
        {"the cutoff saturates instead of wrapping",
         {{5, std::numeric_limits<std::int64_t>::min() + 10, 10},
          {5, std::numeric_limits<std::int64_t>::min(), 9}},
         month,
         {metrics(5, 2, {std::numeric_limits<std::int64_t>::min() + 10, 10},
                  Point{std::numeric_limits<std::int64_t>::min(), 9},
                  {std::numeric_limits<std::int64_t>::min(), 9})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_texts(metrics_of(c.rows, c.window)), as_texts(c.expected)) << c.name;
    }
    // No input gives no rows at all, not one unfinished row.
    EXPECT_TRUE(metrics_of({}, month).empty());
}

TEST(QuoteMetricsRows, TimeframeCodes) {
    // Codes are matched exactly, case included. Whatever is not known, such as "2w", the empty
    // string, "1M" or "MAX", falls back to 365 days as for "1y". Only "max" has no limit, shown by
    // an empty optional.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1w", 7},    {"1m", 30},  {"3m", 91},  {"6m", 182}, {"1y", 365}, {"2y", 730},
        {"5y", 1826}, {"max", {}}, {"2w", 365}, {"", 365},   {"1M", 365}, {"MAX", 365}};
    for (const auto& [code, days] : cases) {
        EXPECT_EQ(quote_ops::timeframe_days(code), days) << '"' << code << '"';
        // The window is the same figure in seconds, so "1w" gives 7 * 86400 = 604800, and "max"
        // stays without a limit instead of becoming 0.
        EXPECT_EQ(quote_ops::timeframe_window_seconds(code),
                  days ? std::optional<std::int64_t>(*days * DAY) : std::nullopt)
            << code;
    }
}

// Overlapping matches count too, since the search goes on one character after each hit.
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Sets the access time along with the modification time. A failed ASSERT leaves this helper only;
// the calling test is marked as failed but runs on.
void set_mtime(const std::filesystem::path& path, timespec when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(QuoteMetricsFiles, ModificationTimeInMilliseconds) {
    TempDir dir;
    const auto file = dir.path() / "f";
    { std::ofstream(file) << "x"; }
    // The nanoseconds are cut, not rounded: 123,456,789 ns adds 123 ms to 1,600,000,000,000.
    set_mtime(file, {1'600'000'000, 123'456'789});
    EXPECT_EQ(quote_ops::file_mtime_ms(file), 1'600'000'000'123u);
    // A time before 1970 reads as 0, the same answer as for a missing file, so a caller cannot
    // tell the two apart.
    set_mtime(file, {-5, 0});
    EXPECT_EQ(quote_ops::file_mtime_ms(file), 0u);
    EXPECT_EQ(quote_ops::file_mtime_ms(dir.path() / "missing"), 0u);
}

// Gives each test a portfolio with three items, an empty metrics cache and a second connection
// that stays open. The cache is reached through free functions and can outlast a test, so it is
// cleared both before and after.
class QuoteMetrics : public PortfolioTest {
protected:
    void SetUp() override {
        PortfolioTest::SetUp();
        quote_ops::clear_quote_metrics_cache("test");
        exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (3, 'ACME', 'Acme', 'stock'), "
            "(4, 'FOUR', 'Four', 'stock'), (7, 'SEVEN', 'Seven', 'stock')");
        // 1697408000 is T - 30 days, so item 3 has a row exactly on the "1m" cutoff. Item 4 has a
        // single row, with nothing before it. Item 7 has two rows with the same time, where the
        // row id must decide which is the latest.
        exec(
            "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
            "(1, 3, 1700000000, 10), (2, 3, 1697408000, 8), (3, 4, 1700000000, 4), "
            "(4, 7, 1690000000, 70), (5, 7, 1690000000, 71)");
        // A connection held open for the whole test keeps -wal and -shm from being removed
        // when the operations close theirs, so every change shows as a file time.
        ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &holder, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        // Opening alone is not enough: SQLite puts off reading the file until the first statement,
        // and it is this query that makes the connection take up the -wal and -shm files.
        ASSERT_EQ(
            sqlite3_exec(holder, "SELECT count(*) FROM quote_history", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    // Runs even when SetUp stopped early; sqlite3_close accepts a null pointer, so `holder` needs
    // no check.
    void TearDown() override {
        sqlite3_close(holder);
        quote_ops::clear_quote_metrics_cache("test");
        PortfolioTest::TearDown();
    }

    sqlite3* holder = nullptr;
    std::string db_path() { return db_store::portfolio_db_path(app).value().string(); }

    // The three files' times, to be put back after a change behind the cache's back.
    using FileTimes = std::vector<std::pair<std::string, timespec>>;
    // Kept as timespec with the full nanoseconds, so that restore() puts back exactly the same
    // time and no rounding shows up as a change. The -wal and -shm files must exist at this point,
    // which `holder` sees to.
    FileTimes file_times() {
        const std::string path = db_path();
        FileTimes saved;
        for (const auto& p : {path, path + "-wal", path + "-shm"}) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            saved.emplace_back(p, st.st_mtim);
        }
        return saved;
    }
    void restore(const FileTimes& saved) {
        for (const auto& [p, when] : saved) set_mtime(p, when);
    }
    std::vector<std::uint64_t> times() {
        const std::string path = db_path();
        return {quote_ops::file_mtime_ms(path), quote_ops::file_mtime_ms(path + "-wal"),
                quote_ops::file_mtime_ms(path + "-shm")};
    }
    // The latest price per item id as "id=price".
    static std::vector<std::string> latest(
        const std::expected<std::vector<models::QuoteMetricsRow>, std::string>& rows) {
        std::vector<std::string> out;
        // An error is reported here and gives an empty list, so the calling test goes on to its
        // own comparison without touching a missing value.
        if (!rows) {
            ADD_FAILURE() << rows.error();
            return out;
        }
        for (const auto& r : *rows)
            out.push_back(r.item_id + "=" + quote_ops::format_plain_decimal(*r.latest_price));
        return out;
    }
    using Latest = std::vector<std::string>;
};

TEST_F(QuoteMetrics, GroupedRowsFromThePortfolio) {
    auto rows = quote_ops::get_quote_metrics_grouped(app, "1m");
    ASSERT_TRUE(rows) << rows.error();
    // Item 3's older row lies right on the 30-day cutoff and is both previous and timeframe row.
    // For item 7, row 5 beats row 4 at the same time, and row 4, as the oldest, also serves as the
    // timeframe row.
    EXPECT_EQ(as_texts(*rows),
              as_texts({metrics(3, 2, {T, 10}, Point{T - 30 * DAY, 8}, {T - 30 * DAY, 8}),
                        metrics(4, 1, {T, 4}, std::nullopt, {T, 4}),
                        // equal timestamps: the row stored last is the latest
                        metrics(7, 2, {1690000000, 71}, Point{1690000000, 70}, {1690000000, 70})}));
    // A literal on purpose: the expected rows above are made with the same formatter as the real
    // ones.
    EXPECT_EQ(*rows->front().latest_timestamp, "2023-11-14T22:13:20.000Z");
}

// The steps build on each other: each needs the entry that the request before it left in the
// cache, so adding or moving a request changes what the later ones prove.
TEST_F(QuoteMetrics, CacheHoldsWhileTheDatabaseAndItsWalKeepSizeAndTime) {
    LogCapture logs;
    const std::string shm = db_path() + "-shm";
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=10", "4=4", "7=71"}));
    EXPECT_FALSE(logs.has("cache hit"));

    // Reads touch the -shm index; that alone keeps the entry.
    set_mtime(shm, {T, 0});
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=10", "4=4", "7=71"}));
    // The prices are the same on a hit and on a miss, so the log is what shows that the entry was
    // used.
    EXPECT_TRUE(logs.has("get_quote_metrics_grouped: cache hit timeframe=max items=3 in "));

    // A write grows the -wal: the entry is stale even with both times put back.
    const auto saved = file_times();
    // Row 1 is item 3's latest quote. An entry wrongly kept would still answer 3=10 below.
    exec("UPDATE quote_history SET price = 99 WHERE row_id = 1");
    restore(saved);
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=99", "4=4", "7=71"}));
    // Another timeframe is another key.
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "1w")),
              (Latest{"3=99", "4=4", "7=71"}));

    // The database file's time moving alone makes the entry stale.
    const auto misses = [&] {
        // On a hit the words "cache hit" stand between the colon and the timeframe, so this text
        // matches just the requests that built their rows anew. The lines of the per-item variant
        // have another name before the colon and do not match either.
        return count(logs.text(), "get_quote_metrics_grouped: timeframe=max");
    };
    // Earlier steps have already logged misses for "max", hence a difference and not a fixed
    // count.
    const auto missed = misses();
    // The data does not change in this step, so the same prices are expected and one more miss is
    // the evidence.
    set_mtime(db_path(), {T, 0});
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=99", "4=4", "7=71"}));
    EXPECT_EQ(misses(), missed + 1);

    // Another portfolio file is another key.
    morrowdesk::test::PortfolioApp other;
    TempDir other_dir;
    other.root = other_dir.path();
    // Uses the timeframe already cached for `app`: if the key left out the file, this would return
    // three rows instead of none.
    auto empty = quote_ops::get_quote_metrics_grouped(other, "max");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    // A clear drops every entry; writers of ours clear it.
    ASSERT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=99", "4=4", "7=71"}));
    // The request just before made sure that there is an entry to drop; without it the miss
    // counted below would prove nothing.
    quote_ops::clear_quote_metrics_cache("save_quote");
    EXPECT_TRUE(logs.has("quote_metrics_cache: cleared (save_quote)"));
    const auto before_clear = misses();
    ASSERT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=99", "4=4", "7=71"}));
    EXPECT_EQ(misses(), before_clear + 1);
}

TEST_F(QuoteMetrics, RepeatedRefreshesWithReadsBetweenAreHitsInTheTelemetry) {
    LogCapture logs;
    // SetUp's clear has set the counters to zero, so the first request misses and the next 19
    // should hit: 19 / 20 = 95.0%. The reads through `holder` must not cost a single hit.
    for (int i = 0; i < 20; ++i) {
        // The portfolio table and other readers read the file between two refreshes.
        ASSERT_EQ(
            sqlite3_exec(holder, "SELECT max(price) FROM quote_history", nullptr, nullptr, nullptr),
            SQLITE_OK);
        ASSERT_TRUE(quote_ops::get_quote_metrics_grouped(app, "1y"));
    }
    EXPECT_TRUE(logs.has("quote_metrics_telemetry: timeframe=1y requests=20 hit_ratio=95.0% "))
        << logs.text();
}

TEST_F(QuoteMetrics, ForItemsReadsOnlyValidIdsAndBypassesTheCache) {
    LogCapture logs;
    ASSERT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=10", "4=4", "7=71"}));

    // Of these seven ids one item is left. The repeated "3" does not count twice, and entries such
    // as "x", "0" and "-4" are dropped without an error. For a single item the log line also gives
    // its name.
    auto rows = quote_ops::get_quote_metrics_grouped_for_items(
        app, "max", {"3", " 3", "x", "0", "-4", "", "3"});
    EXPECT_EQ(latest(rows), (Latest{"3=10"}));
    EXPECT_TRUE(
        logs.has("get_quote_metrics_grouped_for_items: timeframe=max item_count=1 "
                 "item_name=Acme rows=1 in "));
    // Rows come back by item id, not in the order asked for. Item 5 does not exist: it still
    // counts in item_count=3 but yields no row, hence rows=2.
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped_for_items(app, "1m", {"7", "4", "5"})),
              (Latest{"4=4", "7=71"}));
    EXPECT_TRUE(
        logs.has("get_quote_metrics_grouped_for_items: timeframe=1m item_count=3 rows=2 in "));
    EXPECT_FALSE(logs.has("cache hit")) << "the item reads never use the cache";
    // The cached entry was neither cleared nor replaced.
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")),
              (Latest{"3=10", "4=4", "7=71"}));
    // A hit with the old three items shows that the per-item requests in between left the cached
    // entry alone.
    EXPECT_TRUE(logs.has("get_quote_metrics_grouped: cache hit timeframe=max items=3"));
    // They read the file itself.
    exec("UPDATE quote_history SET price = 99 WHERE row_id = 1");
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped_for_items(app, "max", {"3"})),
              (Latest{"3=99"}));

    // Nothing valid: an empty answer without opening the portfolio (which would fail here).
    { std::ofstream(dir.path() / "plain-file") << "x"; }
    // The root now leads through a regular file, so no folder or database can be opened or created
    // below it.
    app.root = dir.path() / "plain-file" / "data";
    auto none = quote_ops::get_quote_metrics_grouped_for_items(app, "max", {"x", "0", ""});
    // The counterpart of the call before it: with one valid id the same root must fail, which
    // proves that the empty answer came without trying to open anything.
    auto failed = quote_ops::get_quote_metrics_grouped_for_items(app, "max", {"3"});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(
        "get_quote_metrics_grouped_for_items: failed to open portfolio database: "))
        << failed.error();
}

TEST_F(QuoteMetrics, AQuoteDatedLaterIsNoFigureUntilItsTimeComes) {
    // 9999-12-31: stored, but the row's price and every change are those of the newest quote
    // not later than now, as the latest price is. An item with only a later quote has no row.
    exec(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES "
        "(6, 3, 253402214400, 52), (7, 4, 253402214400, 5), (8, 7, 253402214400, 1)");
    // Leaves item 7 with nothing but its later quote, so it must vanish from the result and not
    // appear with empty figures.
    exec("DELETE FROM quote_history WHERE item_id = 7 AND row_id <> 8");
    // The later quotes are left out of the counts as well: item 3 stays at 2 and item 4 at 1,
    // although each has one more row stored. With a window of a year nothing of item 3 is old
    // enough, so its oldest row is the timeframe row.
    const auto expected =
        as_texts({metrics(3, 2, {T, 10}, Point{T - 30 * DAY, 8}, {T - 30 * DAY, 8}),
                  metrics(4, 1, {T, 4}, std::nullopt, {T, 4})});
    auto grouped = quote_ops::get_quote_metrics_grouped(app, "1y");
    ASSERT_TRUE(grouped) << grouped.error();
    EXPECT_EQ(as_texts(*grouped), expected);
    // The per-item variant must apply the same limit, so both are held against one expected list.
    auto for_items = quote_ops::get_quote_metrics_grouped_for_items(app, "1y", {"3", "4", "7"});
    ASSERT_TRUE(for_items) << for_items.error();
    EXPECT_EQ(as_texts(*for_items), expected);

    // A cached answer ends when a quote's time comes, though no file changed.
    const std::int64_t soon = morrowdesk::native_utils::now_epoch_seconds() + 2;
    exec(fmt::format(
        "INSERT INTO quote_history (row_id, item_id, timestamp, price) VALUES (9, 4, {}, 6)",
        soon));
    // Puts an entry for "max" in the cache while the new quote is still in the future, so item 4
    // keeps its price of 4.
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")), (Latest{"3=10", "4=4"}));
    // Waits until the clock is past `soon`, not merely at it, so the quote is due whichever way
    // the comparison treats equal times.
    while (morrowdesk::native_utils::now_epoch_seconds() <= soon) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Nothing was written during the wait. A cache that looked at file sizes and times alone would
    // still answer 4=4.
    EXPECT_EQ(latest(quote_ops::get_quote_metrics_grouped(app, "max")), (Latest{"3=10", "4=6"}));
}

TEST(QuoteMetricsTelemetry, SummaryEveryTwentyRequestsOfATimeframe) {
    quote_ops::clear_quote_metrics_cache("test");
    LogCapture logs;
    // Counts over the whole captured log, so the figure only grows and each check below states a
    // running total.
    auto summaries = [&] {
        const std::string text = logs.text();
        std::size_t n = 0;
        for (auto at = text.find("quote_metrics_telemetry:"); at != std::string::npos;
             at = text.find("quote_metrics_telemetry:", at + 1))
            ++n;
        return n;
    };
    // For "1w" the requests 4, 8, 12 and 16 are hits of 2 ms and the other 15 are misses of 10 ms.
    // "1m" is recorded alongside, so 38 requests have been made by the end of the loop and still
    // no summary is due: each timeframe has its own count.
    for (int i = 1; i <= 19; ++i) {
        quote_ops::record_quote_metrics_telemetry("1w", i % 4 == 0, i % 4 == 0 ? 2 : 10, i);
        quote_ops::record_quote_metrics_telemetry("1m", false, 1, 1);
    }
    EXPECT_EQ(summaries(), 0u);
    // The 20th request of "1w" is a fifth hit, so the ratio is 5 / 20 = 25.0%. The averages are
    // kept apart for hits and misses, and last_items is the count given with this request.
    quote_ops::record_quote_metrics_telemetry("1w", true, 2, 20);
    EXPECT_EQ(summaries(), 1u);
    EXPECT_TRUE(
        logs.has("quote_metrics_telemetry: timeframe=1w requests=20 hit_ratio=25.0% "
                 "avg_hit_ms=2.00 avg_miss_ms=10.00 last_items=20\n"))
        << logs.text();
    for (int i = 21; i <= 39; ++i) quote_ops::record_quote_metrics_telemetry("1w", false, 3, i);
    EXPECT_EQ(summaries(), 1u);
    // The figures run on from the first request and do not restart after a summary: 5 hits in 40
    // give 12.5%, and the 35 misses average (15 * 10 + 20 * 3) / 35 = 6.00 ms.
    quote_ops::record_quote_metrics_telemetry("1w", false, 3, 40);
    EXPECT_EQ(summaries(), 2u);
    EXPECT_TRUE(
        logs.has("requests=40 hit_ratio=12.5% avg_hit_ms=2.00 avg_miss_ms=6.00 "
                 "last_items=40\n"));

    // A clear starts the counting again.
    quote_ops::clear_quote_metrics_cache("test");
    // "1m" stood at 19 requests before the clear. Had its count survived, this would be the 20th
    // and would log a third summary.
    quote_ops::record_quote_metrics_telemetry("1m", false, 1, 1);
    EXPECT_EQ(summaries(), 2u);
}

}  // namespace
