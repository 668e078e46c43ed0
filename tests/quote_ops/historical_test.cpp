// Historical rows: the date range, URL placeholders, timestamp texts with the 20:00 rule, the
// CSV and JSON readers, and sorting with de-duplication.

#include <gtest/gtest.h>

#include <algorithm>

#include "models/retrieval_codec.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/log_capture.hpp"
#include "support/portfolio_fixture.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;
using morrowdesk::test::ScopedTz;

namespace {

// One hour east of UTC all year round.
constexpr const char* PLUS_ONE = "Etc/GMT-1";

// Base settings for the CSV tests. The low and high fields stay unset, which is why both are null
// in the expected rows.
m::ImportServer csv_server() {
    m::ImportServer s;
    s.name = "csv";
    s.number_format = "en-US";
    s.url = "http://127.0.0.1/h";
    s.format = "csv";
    s.interval = "1d";
    s.time_field = "Date";
    s.price_field = "Close";
    s.open_field = "Open";
    s.volume_field = "Volume";
    return s;
}

// Takes JSON paths in place of column names. The open and volume fields are dropped because they
// would still hold the CSV headers; a test that wants optional series sets them itself.
m::ImportServer history_json_server(std::string time, std::string price) {
    m::ImportServer s = csv_server();
    s.format = "json";
    s.time_field = std::move(time);
    s.price_field = std::move(price);
    s.open_field.reset();
    s.volume_field.reset();
    return s;
}

// The rows as the commands answer them, or the failure text.
std::string parsed(std::string_view body, const m::ImportServer& server) {
    // Successes and failures become one kind of string, so a table can hold both. The prefix keeps
    // a failure text from being mistaken for rows.
    auto rows = q::parse_historical_rows(body, server);
    return rows ? m::write_record(*rows) : "error: " + rows.error();
}

TEST(HistoricalDates, RangeBoundsAndDateFailures) {
    ScopedTz tz(PLUS_ONE);
    // The same day twice is a valid range and covers the whole local day: the end is the last
    // second of toDate, 86399 seconds after the start.
    auto range = q::parse_local_date_range_to_epoch_seconds("2024-03-01", "2024-03-01");
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(range->first, 1709247600);   // 2024-02-29T23:00:00Z
    EXPECT_EQ(range->second, 1709333999);  // 2024-03-01T22:59:59Z

    // Each pair must fail, and the message must match in full.
    struct Case {
        const char* from;
        const char* to;
        const char* error;
    };
    // The message quotes the text as given, including a leading space, since dates are not trimmed
    // here. It also names the side that failed. The reversed range is reported without a date
    // because both texts are valid by themselves.
    const Case cases[] = {
        {"2024/03/01", "2024-03-02",
         "Invalid fromDate '2024/03/01': input contains invalid characters"},
        {"2024-03", "2024-03-02", "Invalid fromDate '2024-03': premature end of input"},
        {"", "2024-03-02", "Invalid fromDate '': premature end of input"},
        {" 2024-03-01", "2024-03-02",
         "Invalid fromDate ' 2024-03-01': input contains invalid characters"},
        {"2024-13-01", "2024-03-02", "Invalid fromDate '2024-13-01': input is out of range"},
        {"2024-03-01", "2024-03-01T00:00", "Invalid toDate '2024-03-01T00:00': trailing input"},
        {"2024-03-01", "2023-02-29", "Invalid toDate '2023-02-29': input is out of range"},
        {"2024-03-02", "2024-03-01", "toDate must be on or after fromDate"},
    };
    for (const auto& c : cases) {
        auto r = q::parse_local_date_range_to_epoch_seconds(c.from, c.to);
        ASSERT_FALSE(r) << c.from << " " << c.to;
        EXPECT_EQ(r.error(), c.error);
    }

    // Local midnight did not exist in São Paulo on 2018-11-04 (clocks went from 00:00 to 01:00).
    ScopedTz sao_paulo("America/Sao_Paulo");
    // The range needs the local midnight of its first day, so a day without one fails instead of
    // being moved to 01:00.
    auto gap = q::parse_local_date_range_to_epoch_seconds("2018-11-04", "2018-11-05");
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error(), "Failed to resolve start local date-time");
}

// The symbol is percent-encoded as UTF-8, slash included, so "A B/Ä" stays within one path
// segment. Year 0900 is written as 900, while month and day keep two digits. Placeholder names are
// matched with their case, which leaves {FROMYEAR} alone.
TEST(HistoricalUrl, PlaceholdersReplacedEverywhereOthersKept) {
    EXPECT_EQ(q::resolve_historical_url(
                  "http://h/{symbol}/{symbol}?a={fromEpochSec}&b={toEpochSec}&c={fromYear}-"
                  "{fromMonth}-{fromDay}&d={toYear}{toMonth}{toDay}&i={interval}&x={other}&y={"
                  "FROMYEAR}&z={fromYear}",
                  "A B/Ä", 1, -2, "1d", "0900-01-02", "2024-04-05"),
              "http://h/A%20B%2F%C3%84/A%20B%2F%C3%84?a=1&b=-2&c=900-01-02&d=20240405&i=1d"
              "&x={other}&y={FROMYEAR}&z=900");
    // A text that is no date leaves its placeholders in place.
    EXPECT_EQ(q::resolve_historical_url("{fromYear}{toDay}", "S", 0, 0, "", "bad", "2024-04-05"),
              "{fromYear}05");
}

// The zone is one hour ahead of UTC, so local 20:00 shows as 19:00+00:00 and local midnight is
// 23:00Z of the day before.
TEST(HistoricalTimestamps, TextsAndTheLocalMarketCloseRule) {
    ScopedTz tz(PLUS_ONE);
    // An expected value of nullopt means that the text cannot be read as a time.
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // A date-time without an offset is taken as UTC and gets a Z, and a written offset is kept.
    // "1709251200" is 01:00 local and comes out unchanged. "20240301" is read as seconds: 234 days
    // and 22701 seconds after the epoch, which is 23 August 1970, 06:18:21. A leading minus makes
    // the text unreadable, although a JSON integer of the same value is accepted by the JSON
    // reader below.
    const Case cases[] = {
        // A date is its local 20:00.
        {"2024-03-01", "2024-03-01T19:00:00+00:00"},
        {" 2024-03-01\t", "2024-03-01T19:00:00+00:00"},
        // Digits are epoch seconds and never moved; eight digits are no date.
        {"1709251200", "2024-03-01T00:00:00+00:00"},
        {"20240301", "1970-08-23T06:18:21+00:00"},
        {"99999999999999999999", std::nullopt},
        // Local midnight moves to 20:00 local, fraction or not; other instants stay as written.
        {"2024-02-29T23:00:00Z", "2024-03-01T19:00:00+00:00"},
        {"2024-02-29T23:00:00.250Z", "2024-03-01T19:00:00+00:00"},
        {"2024-03-01T15:30:00+01:00", "2024-03-01T15:30:00+01:00"},
        {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z"},
        {"2024-03-01T10:00:00.5", "2024-03-01T10:00:00.5Z"},
        {"-86400", std::nullopt},
        {"01.03.2024", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(q::parse_timestamp_string(c.text), c.expected) << c.text;

    ScopedTz sao_paulo("America/Sao_Paulo");
    // The day itself had a 20:00, yet the date is refused because its local midnight is missing.
    EXPECT_EQ(q::parse_timestamp_string("2018-11-04"), std::nullopt);
    // Summer time there is two hours behind UTC, so 20:00 local is 22:00 UTC.
    EXPECT_EQ(q::parse_timestamp_string("2018-11-05"), "2018-11-05T22:00:00+00:00");
}

// Splits one line into cells; the header and number rules belong to the row reader tested next.
TEST(HistoricalCsv, CellsSplitWithQuotesAndTrimming) {
    struct Case {
        const char* line;
        char delimiter;
        std::vector<std::string> cells;
    };
    // Quotes may open and close in the middle of a cell: ab"c,d"e gives abc,de, with the comma
    // kept. A doubled quote inside quotes stands for one quote. Trimming also removes blanks that
    // were inside the quotes, an unclosed quote runs to the end of the line, and a trailing
    // delimiter adds an empty cell. An empty line yields one empty cell, not none.
    const Case cases[] = {
        {R"(a,"1,234.50",c)", ',', {"a", "1,234.50", "c"}},
        {R"(x,"""b""")", ',', {"x", "\"b\""}},
        {R"(ab"c,d"e,f)", ',', {"abc,de", "f"}},
        {R"(" padded " , next ,)", ',', {"padded", "next", ""}},
        {R"(a;b,c;"open)", ';', {"a", "b,c", "open"}},
        {"", ',', {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(q::parse_csv_record(c.line, c.delimiter), c.cells) << c.line;
}

// Three outcomes are kept apart: blank lines vanish, rows with an unreadable date or price stay
// with a reason, and a readable price of zero or less fails the whole body.
TEST(HistoricalCsv, RowsSkipsAndFailures) {
    ScopedTz tz(PLUS_ONE);
    m::ImportServer server = csv_server();
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // The date is judged before the price: "-86400,0" is kept as a row with a bad date, while a
    // zero price beside a good date discards even the valid row before it. The delimiter comes
    // from the header, so in "1,5" under a semicolon header the comma is the en-US group sign and
    // the price is 15. Missing Open or Volume columns, short lines and optional cells such as "x"
    // or "nan" give null, but a missing time or price column is an error.
    const Case cases[] = {
        {"empty", "", "[]"},
        {"blank lines only", "\n \r\n\t\n", "[]"},
        {"header only", "Date,Close\r\n", "[]"},
        {"header matched without case, CRLF, optional columns",
         "date,OPEN,close,Volume\r\n2024-03-01,1.5,2.5,100\r\n2024-03-02T10:00:00Z,,3,x\r\n",
         R"([{"timestamp":"2024-03-01T19:00:00+00:00","price":2.5,"open":1.5,"low":null,"high":null,"volume":100.0,"error":null},)"
         R"({"timestamp":"2024-03-02T10:00:00Z","price":3.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"semicolon header rules every line", "Date;Close\n2024-03-01T10:00:00Z;1,5\n",
         R"([{"timestamp":"2024-03-01T10:00:00Z","price":15.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"quoted comma cell, short line, nan optional",
         "Date,Close,Open\n2024-03-01T10:00:00Z,\"1,234.50\",nan\n2024-03-02T10:00:00Z,2\n",
         R"([{"timestamp":"2024-03-01T10:00:00Z","price":1234.5,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"2024-03-02T10:00:00Z","price":2.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"unreadable rows kept with their reason and date text, even with a zero price",
         "Date,Close\n01.03.2024,5\n2024-03-01T10:00:00Z,n/a\n-86400,0\n,\n",
         R"([{"timestamp":"01.03.2024","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid date/time"},)"
         R"({"timestamp":"2024-03-01T10:00:00Z","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid price"},)"
         R"({"timestamp":"-86400","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid date/time"},)"
         R"({"timestamp":"","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid date/time"}])"},
        {"zero price fails", "Date,Close\n2024-03-01T10:00:00Z,1\n2024-03-02T10:00:00Z,0\n",
         "error: Historical quote download/extraction error: price must be greater than 0"},
        {"negative price fails", "Date,Close\n2024-03-01T10:00:00Z,-1\n",
         "error: Historical quote download/extraction error: price must be greater than 0"},
        {"missing time column", "Day,Close\n", "error: Historical CSV missing field: Date"},
        {"missing price column", "Date,Last\n", "error: Historical CSV missing field: Close"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.body, server), c.expected) << c.name;

    // The same digits follow the server's format: with de-DE the point groups and the comma is the
    // decimal sign, so 1.234,5 is 1234.5.
    server.number_format = "de-DE";
    EXPECT_EQ(
        parsed("Date;Close\n2024-03-01T10:00:00Z;1.234,5\n", server),
        R"([{"timestamp":"2024-03-01T10:00:00Z","price":1234.5,"open":null,"low":null,"high":null,"volume":null,"error":null}])");
    // The configured name is not trimmed, so its leading space prevents a match, and the message
    // shows that space after its own.
    server.time_field = " Date";
    EXPECT_EQ(parsed("Date,Close\n", server), "error: Historical CSV missing field:  Date");
}

// Letter case is ignored but spaces are not, so " csv" is refused. The body is a valid header,
// which leaves the format as the sole cause of each error.
TEST(HistoricalFormat, OnlyCsvOrJsonInAnyCase) {
    m::ImportServer server = csv_server();
    server.format = "CsV";
    EXPECT_EQ(parsed("Date,Close\n", server), "[]");
    for (const char* format : {" csv", "json ", "xml", ""}) {
        server.format = format;
        EXPECT_EQ(parsed("Date,Close\n", server),
                  std::string("error: Unsupported historical format: ") + format);
    }
}

// Time and price paths each select a series, and the rows pair the two by position.
TEST(HistoricalJson, SeriesPathsValuesAndFailures) {
    ScopedTz tz(PLUS_ONE);
    // Five times against five prices. The second price, 11, is lost because its time is null, and
    // the fourth row has both a fractional time and a null price but reports the date, which is
    // checked first.
    const std::string chart =
        R"({"chart":{"result":[{"timestamp":[1709251200,null,1709337600,1709424000.0,-86400],)"
        R"("indicators":{"quote":[{"close":[10.5,11,"12",null,7]}]}}]}})";
    // Mixes a number and a string as price, and a plain date and a full instant as time.
    const std::string list =
        R"([{"date":"2024-03-01","close":1.5},{"date":"2024-03-02T10:00:00Z","close":"2"}])";
    // Each case brings its own server because the two paths are what varies.
    struct Case {
        const char* name;
        std::string body;
        m::ImportServer server;
        std::string expected;
    };
    // A trailing [] on an array is optional, a leading dot and blanks around a path are accepted,
    // and an index may carry a plus but no minus. The row count is that of the shorter series:
    // five times and three prices give three rows. An element without the key fails the whole
    // series rather than being skipped, since skipping it would pair later prices with the wrong
    // times. Failure messages repeat the path untrimmed, so a blank price path shows as its two
    // spaces.
    const Case cases[] = {
        {"integers are seconds; a null or fractional time and a null price are unreadable rows",
         chart,
         history_json_server("chart.result[0].timestamp[]",
                             "chart.result[+0].indicators.quote[0].close"),
         R"([{"timestamp":"2024-03-01T00:00:00+00:00","price":10.5,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid date/time"},)"
         R"({"timestamp":"2024-03-02T00:00:00+00:00","price":12.0,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"1709424000.0","price":0.0,"open":null,"low":null,"high":null,"volume":null,"error":"Invalid date/time"},)"
         R"({"timestamp":"1969-12-31T00:00:00+00:00","price":7.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"[].key over a top-level array", list, history_json_server("[].date", ".[].close"),
         R"([{"timestamp":"2024-03-01T19:00:00+00:00","price":1.5,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"2024-03-02T10:00:00Z","price":2.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"[] alone, shorter price series sets the count", R"({"t":[1,2,3,4,5],"p":{"v":[1,2,3]}})",
         history_json_server("t", "p.v[]"),
         R"([{"timestamp":"1970-01-01T00:00:01+00:00","price":1.0,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"1970-01-01T00:00:02+00:00","price":2.0,"open":null,"low":null,"high":null,"volume":null,"error":null},)"
         R"({"timestamp":"1970-01-01T00:00:03+00:00","price":3.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"a single value is a series of one", R"({"t":"2024-03-01T10:00:00Z","p":4})",
         history_json_server(" t ", "p"),
         R"([{"timestamp":"2024-03-01T10:00:00Z","price":4.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])"},
        {"an element without the key loses the whole series",
         R"({"prices":[{"date":1,"close":1},{"close":2}]})",
         history_json_server("prices[].date", "prices[].close"),
         "error: Historical JSON field not found: prices[].date"},
        {"a second [] selects nothing", R"({"a":[[1]]})", history_json_server("a[][]", "a"),
         "error: Historical JSON field not found: a[][]"},
        {"a minus index selects nothing", R"({"a":[1,2]})", history_json_server("a", "a[-1]"),
         "error: Historical JSON field not found: a[-1]"},
        {"an index past the end selects nothing", R"({"a":[1,2]})",
         history_json_server("a[2]", "a"), "error: Historical JSON field not found: a[2]"},
        {"empty price path", R"({"a":[1]})", history_json_server("a", "  "),
         "error: Historical JSON field not found:   "},
        {"zero price fails", R"({"t":[1,2],"p":[1,0]})", history_json_server("t", "p"),
         "error: Historical quote download/extraction error: price must be greater than 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.body, c.server), c.expected) << c.name;

    // The body breaks off inside an array. Only the prefix and the position are pinned, not the
    // rest of the parser's wording.
    auto broken = q::parse_historical_rows("{\"t\": [1,", history_json_server("t", "p"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Historical JSON parse failed: ")) << broken.error();
    EXPECT_NE(broken.error().find("line 1 column"), std::string::npos) << broken.error();
}

// Unlike time and price, an optional series that selects nothing or runs short leaves null in the
// row and does not fail the body.
TEST(HistoricalJson, OptionalSeriesAndNumberFormat) {
    m::ImportServer server = history_json_server("t", "p");
    server.number_format = "de-DE";
    server.open_field = "o";       // shorter than the rows
    server.low_field = "missing";  // selects nothing
    server.high_field = "h";       // strings and other values
    server.volume_field = "v[]";
    // The number format applies to strings, trimmed first: " 1.234,5 " is 1234.5 and "-3,5" is
    // -3.5. JSON numbers are taken as they are, so 1e3 is 1000. Zero and negative values are
    // allowed outside the price, and true or "x" becomes null.
    EXPECT_EQ(
        parsed(R"({"t":[1,2],"p":[" 1.234,5 ",2],"o":[0],"h":["-3,5",true],"v":[1e3,"x"]})",
               server),
        R"([{"timestamp":"1970-01-01T00:00:01+00:00","price":1234.5,"open":0.0,"low":null,"high":-3.5,"volume":1000.0,"error":null},)"
        R"({"timestamp":"1970-01-01T00:00:02+00:00","price":2.0,"open":null,"low":null,"high":null,"volume":null,"error":null}])");
}

TEST(HistoricalRows, SortedByInstantFirstOfEachInstantKept) {
    // Rows built this way have no error set, which is what allows them to be merged below.
    auto row = [](const char* ts, double price) { return m::HistoricalQuoteRowOut{ts, price}; };
    // Prices 1, 2 and 4 share one instant, since 20:00+01:00 is 19:00 UTC.
    std::vector<m::HistoricalQuoteRowOut> rows = {
        row("2024-03-01T20:00:00+01:00", 1), row("2024-03-01T19:00:00+00:00", 2),
        row("2024-02-29T10:00:00Z", 3), row("2024-03-01T19:00:00+00:00", 4),
        row("2024-03-03T00:00:00Z", 5)};
    q::sort_and_dedup_historical_rows(rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].price, 3);
    EXPECT_EQ(rows[1].timestamp, "2024-03-01T19:00:00+00:00");
    // Price 2 survives although price 1 came earlier in the input with another offset, so input
    // order alone does not decide. Between the two identical texts the earlier row wins, 2 over 4.
    EXPECT_EQ(rows[1].price, 2);
    EXPECT_EQ(rows[2].price, 5);

    // Unreadable texts order and match by their bytes.
    std::vector<m::HistoricalQuoteRowOut> texts = {row("b", 1), row("a", 2), row("b", 3)};
    // These rows carry no error, so equal texts still merge: the first "b", price 1, stays and
    // price 3 goes.
    q::sort_and_dedup_historical_rows(texts);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].timestamp, "a");
    EXPECT_EQ(texts[1].price, 1);

    // An unreadable row is no quote of its instant: none is merged, so each one is counted.
    auto unreadable = [](const char* ts, const char* why) {
        // The error field marks the row as unreadable, whatever its timestamp looks like.
        m::HistoricalQuoteRowOut r{ts, 0};
        r.error = why;
        return r;
    };
    // The second row has a readable time equal to that of the first and still must not be merged
    // with it, nor may the two rows with empty texts be merged with each other.
    std::vector<m::HistoricalQuoteRowOut> mixed = {
        row("2024-03-01T19:00:00Z", 1), unreadable("2024-03-01T19:00:00Z", "Invalid price"),
        unreadable("", "Invalid date/time"), unreadable("", "Invalid date/time")};
    q::sort_and_dedup_historical_rows(mixed);
    ASSERT_EQ(mixed.size(), 4u);
    // The error is optional, so the lambda's result counts as true when a reason is present: three
    // rows besides the good one.
    EXPECT_EQ(std::count_if(mixed.begin(), mixed.end(), [](const auto& r) { return r.error; }), 3);
}

// Runs the download without a network: the factory hands out a getter that returns a fixed page,
// or fails before there is a getter.
TEST(HistoricalDownload, LogLinesNameTheItemAndClientFailuresPassUnchanged) {
    ScopedTz tz("UTC");
    morrowdesk::test::LogCapture log;
    std::vector<std::string> urls;
    // The factory and the getter can fail separately, hence two nested expected types; here both
    // succeed, with a header and one row as the body.
    q::PageGetterFactory client = [&]() -> std::expected<q::PageGetter, std::string> {
        return [&](const std::string& url) -> std::expected<q::HttpPageResponse, std::string> {
            urls.push_back(url);
            return q::HttpPageResponse{200, {}, "Date,Close\n2024-03-01T10:00:00Z,2\n", {}};
        };
    };
    m::ImportServer server = csv_server();
    server.url = "http://127.0.0.1/h/{symbol}";
    // The item name is blank, so the log lines fall back to the symbol, SYM.
    auto rows = q::download_historical_quotes(server, "SYM", "2024-03-01", "2024-03-01",
                                              std::string("  "), client);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_TRUE(
        log.has("historical import download starting item='SYM' server='csv' "
                "from=2024-03-01 to=2024-03-01"));
    // The finished line shows the address after the symbol was filled in, not the template from
    // the settings.
    EXPECT_TRUE(
        log.has("historical import download finished item='SYM' server='csv' rows=1 "
                "url='http://127.0.0.1/h/SYM'"));

    // Fails while the client is being made, so no page is requested at all.
    q::PageGetterFactory no_client = []() -> std::expected<q::PageGetter, std::string> {
        return std::unexpected(std::string("invalid proxy URL: nope"));
    };
    // The item name is trimmed for the log: " Acme " becomes 'Acme', and it takes precedence over
    // the symbol.
    auto failed = q::download_historical_quotes(server, "SYM", "2024-03-01", "2024-03-01",
                                                std::string(" Acme "), no_client);
    ASSERT_FALSE(failed);
    // The caller gets the bare text; item and server are added only in the log line.
    EXPECT_EQ(failed.error(), "invalid proxy URL: nope");
    EXPECT_TRUE(
        log.has("historical import download failed item='Acme' server='csv': invalid "
                "proxy URL: nope"));
}

}  // namespace
