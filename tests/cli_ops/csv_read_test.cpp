// Reading the command line's CSV files: rows, headers, numbers and date-times.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cli_ops/cli_ops.hpp"

namespace cli = morrowdesk::cli_ops;

namespace {

using Rows = cli::CsvRows;

// The first line decides the delimiter: "x;y;z,w" has two semicolons against one comma, so the
// comma in "1,2;3" is part of a cell. Rows are not filled up to the header's width; that second
// row keeps two cells under three headers.
TEST(CliCsvRows, DelimiterQuotesAndLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {"comma, last line without a line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"more semicolons than commas",
         "symbol;date;price\nA;2024-01-02;12,5\n",
         {{"symbol", "date", "price"}, {"A", "2024-01-02", "12,5"}}},
        {"a tie reads commas", "a;b,c\n", {{"a;b", "c"}}},
        {"CR LF and lone CR end rows", "a\r\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
        {"blank rows are dropped", "a,b\n , \n\n1,2\n", {{"a", "b"}, {"1", "2"}}},
        {"quoted delimiter, line feed and doubled quote",
         "n,v\n\"x,y\",\"say \"\"hi\"\"\nthere\"\n",
         {{"n", "v"}, {"x,y", "say \"hi\"\nthere"}}},
        {"quotes flip anywhere in a cell", "ab\"c,d\"e\n", {{"abc,de"}}},
        {"trailing delimiter gives an empty last cell", "a,b,\n", {{"a", "b", ""}}},
        {"cells are not trimmed", " a , b\n", {{" a ", " b"}}},
        {"commas in the first line decide for the whole file",
         "x;y;z,w\n1,2;3\n",
         {{"x", "y", "z,w"}, {"1,2", "3"}}},
        {"empty text", "", {}},
        {"a doubled quote and CR LF split apart when fed in pieces",
         "a,\"\"\"q\"\"\"\r\nb\r\n",
         {{"a", "\"q\""}, {"b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::parse_cli_csv_rows(c.text), c.expected) << c.name;
        // A large file is fed in chunks: any cut, even inside "" or CR LF, reads the same.
        cli::CsvRowParser parser(cli::CsvRowParser::detect_delimiter(c.text));
        Rows rows;
        // With one byte at a time, the parser must remember across calls whether a quote was just
        // seen, since the next byte decides between a doubled quote and the end of the quoted
        // part.
        for (char ch : c.text) parser.feed(std::string_view(&ch, 1), rows);
        // Hands over a last row that has no line end, such as "1,2" in the first case; without
        // this call it would be missing.
        parser.finish(rows);
        EXPECT_EQ(rows, c.expected) << c.name << " (fed byte by byte)";
    }
}

// Going over a limit does not settle the matter at once. In ",,,,,,x" the fourth cell is already
// too many, but the row could still turn out blank, so the overflow stands only once the "x"
// arrives.
TEST(CliCsvRows, ARowOverTheLimitsEndsTheParseUnlessItIsBlank) {
    struct Case {
        const char* name;
        std::string text;
        Rows kept;  // the rows before the one over a limit
        std::optional<cli::CsvRowOverflow> overflow;
    };
    // Small limits keep the cases readable. The delimiter counts towards the bytes and the line
    // end does not: "123456,7" is 6 + 1 + 1 = 8 bytes and just fits.
    const cli::CsvRowLimits limits{.max_columns = 3, .max_row_bytes = 8};
    // The overflow's number is the count of kept rows plus one, so the dropped blank line before
    // "1,2,3,4" leaves it at 2. Nothing after the overflow is read, which is why "never" is absent
    // from the kept rows.
    const std::vector<Case> cases = {
        {"three columns and eight bytes fit",
         "a,b,c\n123456,7\n",
         {{"a", "b", "c"}, {"123456", "7"}},
         {}},
        {"a fourth column, numbered among the kept rows",
         "a,b,c\n\n1,2,3,4\nnever\n",
         {{"a", "b", "c"}},
         cli::CsvRowOverflow{2, "row has more than 3 columns"}},
        {"a long cell, quoted across lines",
         "a\n\"12345\n6789\"\n",
         {{"a"}},
         cli::CsvRowOverflow{2, "row is longer than 8 bytes"}},
        {"the header itself",
         "a,b,c,d,e\n1\n",
         {},
         cli::CsvRowOverflow{1, "row has more than 3 columns"}},
        {"content after the limit counts",
         "h\n,,,,,,x\n",
         {{"h"}},
         cli::CsvRowOverflow{2, "row has more than 3 columns"}},
        {"a blank row is dropped however long",
         "h\n,,,,,,,  ,\t,\n          \n1\n",
         {{"h"}, {"1"}},
         {}},
        {"the last line without a line end",
         "h\n1,2,3,4",
         {{"h"}},
         cli::CsvRowOverflow{2, "row has more than 3 columns"}},
    };
    for (const auto& c : cases) {
        // Feeding the text whole and byte by byte must agree, so neither the limits nor the row
        // number may depend on where the input is cut.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (fed byte by byte)" : ""));
            cli::CsvRowParser parser(',', limits);
            Rows rows;
            if (bytewise) {
                for (char ch : c.text) parser.feed(std::string_view(&ch, 1), rows);
            } else {
                parser.feed(c.text, rows);
            }
            // In the last case the row that is too wide has no line end, so it is complete only
            // after this call and overflow() must be read afterwards.
            parser.finish(rows);
            // The rows before the overflow stay in the output and look like a normal result, so a
            // caller has to ask overflow() to learn that the parse stopped early.
            EXPECT_EQ(rows, c.kept);
            EXPECT_EQ(parser.overflow(), c.overflow);
        }
    }
}

TEST(CliCsvHeaders, NormalisedAndFoundByAliasOrder) {
    // Spaces, punctuation and signs such as the euro are removed, but the underscore stays.
    // "Fetched At" and "fetched_at" therefore give two different keys, and an alias list needs
    // both to accept both.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Fetched At", "fetchedat"},
        {"fetched_at", "fetched_at"},
        {"\xEF\xBB\xBFSymbol", "symbol"},
        {"Prix (\xE2\x82\xAC)", "prix"},
        {"\xC4\xB0TEM", "item"},  // İ lower-cases to i + combining dot
        {"Vol.", "vol"},
    };
    for (const auto& [raw, normalised] : names)
        EXPECT_EQ(cli::normalize_cli_header(raw), normalised) << raw;

    // No header is called "symbol", so the search goes on to "ticker", found at 1 and 3. "code" at
    // 0 is not reached, as it is the last alias.
    const std::vector<std::string> headers = {"code", "ticker", "x", "ticker"};
    const std::array<std::string_view, 3> aliases = {"symbol", "ticker", "code"};
    // The earlier alias wins over the earlier header; the leftmost header of that alias.
    EXPECT_EQ(cli::find_cli_column_index(headers, aliases), 1u);
    const std::array<std::string_view, 1> missing = {"price"};
    EXPECT_EQ(cli::find_cli_column_index(headers, missing), std::nullopt);
}

TEST(CliCsvNumbers, GroupingAndDecimalSeparators) {
    // With both separators present, the later one is the decimal: "1.234,56" and "1,234.56" both
    // give 1234.56. A lone comma is a decimal too, so "1,234" is 1.234 and not 1234. Repeated dots
    // are not taken as grouping, and words for infinity or a figure that overflows, such as 1e999,
    // give no number.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"12,5", 12.5},
        {"1 234,56", 1234.56},
        {"1.234,56", 1234.56},
        {"1,234.56", 1234.56},
        {"1,234", 1.234},
        {"  -3.5e2 ", -350.0},
        {"+7", 7.0},
        {".5", 0.5},
        {"1.234.567", std::nullopt},
        {"1\xC2\xA0"
         "234",
         std::nullopt},  // no-break space inside
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"+-1", std::nullopt},
        {"inf", std::nullopt},
        {"NaN", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(cli::parse_cli_number(text), expected) << "'" << text << "'";
    }
}

TEST(CliCsvTimes, DateAndTimeJoinedIntoUtc) {
    struct Case {
        std::string date;
        std::optional<std::string> time;
        std::optional<std::string> default_time;
        std::expected<std::string, std::string> expected;
    };
    // An offset can move the day: 23:30 at -02:00 is 01:30 UTC on the next. A blank time counts as
    // absent and takes the default, or fails if there is none. Fractions of a second are cut, not
    // rounded, so .987 becomes .000.
    const std::vector<Case> cases = {
        {"2024-03-01", std::nullopt, "20:00:00", "2024-03-01T20:00:00.000Z"},
        {" 2024-03-01 ", " ", "20:00:00", "2024-03-01T20:00:00.000Z"},
        {"2024-03-01", "09:30:00+01:00", "20:00:00", "2024-03-01T08:30:00.000Z"},
        {"2024-03-01", "23:30:00-02:00", std::nullopt, "2024-03-02T01:30:00.000Z"},
        {"2024-03-01", "10:00:00.987Z", std::nullopt, "2024-03-01T10:00:00.000Z"},
        {"2024-03-01", "10:00:00", std::nullopt, "2024-03-01T10:00:00.000Z"},
        {"", "10:00:00", "20:00:00", std::unexpected("missing date value")},
        {"2024-03-01", std::nullopt, std::nullopt, std::unexpected("missing time value")},
        {"2024-03-01", "", std::nullopt, std::unexpected("missing time value")},
    };
    for (const auto& c : cases) {
        // The views point into the strings of the case, which outlive the call. An unset one stays
        // unset, so an absent time column is tested apart from an empty cell.
        std::optional<std::string_view> time, def;
        if (c.time) time = *c.time;
        if (c.default_time) def = *c.default_time;
        EXPECT_EQ(cli::normalize_cli_date_and_time(c.date, time, def), c.expected)
            << c.date << " / " << c.time.value_or("<none>");
    }
    // The joined text is named in the error; the parser's fault follows it.
    auto bad = cli::normalize_cli_date_and_time("01.03.2024", "10:00", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid date/time '01.03.2024T10:00Z': ")) << bad.error();
    // Requires that some reason follows the prefix without fixing its wording, which belongs to
    // the date parser.
    EXPECT_GT(bad.error().size(), std::string("invalid date/time '01.03.2024T10:00Z': ").size());
}

TEST(CliCsvTimes, SingleTimestampCell) {
    // The default applies just to a cell that is a date alone. Once a time part is there, it must
    // be complete: "T10:00" fails although a default is given.
    const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
        {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00.000Z"},
        {"2024-03-01", "2024-03-01T20:00:00.000Z"},
        {"  2024-03-01  ", "2024-03-01T20:00:00.000Z"},
        // A time part without seconds never gets the default time.
        {"2024-03-01T10:00", std::unexpected("missing time value")},
        {"", std::unexpected("missing timestamp value")},
        {" \t", std::unexpected("missing timestamp value")},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(cli::normalize_cli_timestamp_value(text, "20:00:00"), expected) << text;
    }
    // Without a default, a plain date is refused rather than read as midnight.
    auto no_default = cli::normalize_cli_timestamp_value("2024-03-01", std::nullopt);
    EXPECT_EQ(no_default, std::unexpected(std::string("missing time value")));
}

}  // namespace
