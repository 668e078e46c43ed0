/*
 * Checks the helpers that turn text into numbers and values into text: row ids, localized numbers,
 * CSV cells, quote URLs, split formulas and the limits for stored figures. Most tests walk a table
 * and compare the whole result, so layouts and messages are fixed to the character. The later
 * parts build on the earlier rules: CSV cells follow the JSON number layout, and the figure tests
 * share one helper that spells out the refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"

namespace db = morrowdesk::native_utils;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

TEST(RowIds, TrimmedPositiveSigned64BitDecimals) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    // INT64_MAX is the largest id, and one more gives no id instead of wrapping round. Blanks at
    // the ends are trimmed, the no-break and ideographic spaces included, but a blank between
    // digits is refused. One plus sign and leading zeros are fine, zero is not, and digits outside
    // ASCII do not count.
    const Case cases[] = {
        {"42", 42},
        {" 42 ", 42},
        {"\t42\n", 42},
        {"\u00A042\u3000", 42},
        {"007", 7},
        {"+7", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"0", std::nullopt},
        {"+0", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"7.0", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"4 2", std::nullopt},
        {"abc", std::nullopt},
        {"++7", std::nullopt},
        {"\u0662", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(db::parse_numeric_row_id(c.text), c.id) << c.text;
}

TEST(Numbers, ReadPerNumberFormat) {
    struct Case {
        const char* text;
        const char* format;
        std::optional<double> value;
    };
    // German formats drop the dots and read the comma as the decimal point, so "1.234,56" is
    // 1234.56. The others drop the commas, so "1,5" becomes 15 and "1.234,5" becomes 1.2345. The
    // language is matched without regard to case. Blanks are not trimmed, and a number too large
    // for a double becomes infinity instead of being refused.
    const Case cases[] = {
        {"1.234,56", "de-DE", 1234.56},
        {"1,5", "de-DE", 1.5},
        {"1.234,5", "DE-ch", 1234.5},
        {"1.234,5", "de", 1234.5},
        // Only a format beginning with "de" reads the comma as decimal separator.
        {"1.234,5", "d", 1.2345},
        {"1.234,5", "it-IT", 1.2345},
        {"1.234,5", "fr-FR", 1.2345},
        {"1,234.56", "en-US", 1234.56},
        {"1.5", "en-US", 1.5},
        {"1,5", "en-US", 15.0},
        {"1,5", "", 15.0},
        {"-2.5e3", "en-US", -2500.0},
        {"+.5", "en-US", 0.5},
        {"5.", "en-US", 5.0},
        {"1E-2", "ja-JP", 0.01},
        {"1e400", "en-US", HUGE_VAL},
        {"-Infinity", "en-US", -HUGE_VAL},
        {"INF", "en-US", HUGE_VAL},
        {" 1.5", "en-US", std::nullopt},
        {"1.5 ", "en-US", std::nullopt},
        {"1 000", "en-US", std::nullopt},
        {".", "en-US", std::nullopt},
        {"", "en-US", std::nullopt},
        {"1e", "en-US", std::nullopt},
        {"e5", "en-US", std::nullopt},
        {"0x10", "en-US", std::nullopt},
        {"1.2.3", "en-US", std::nullopt},
        {"12%", "en-US", std::nullopt},
        {"$5", "en-US", std::nullopt},
        {"--5", "en-US", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::parse_number(c.text, c.format), c.value) << c.text << " " << c.format;
    }
    // NaN is unequal to itself, so it cannot sit in the table, where rows are compared with ==.
    const auto nan = db::parse_number("NaN", "en-US");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Numbers, ScaledPercentAndUnicodeBlanks) {
    struct Case {
        const char* text;
        const char* format;
        // Holds the value, if there is one, and whether the text ended in a percent sign.
        db::ScaledNumber expected;
    };
    // A percent sign sets the flag without dividing, so "12%" stays 12. It is taken off before the
    // scale letter: "1,2 M%" loses the sign, then M, and 12 times a million is left. "5%k" has the
    // sign in the wrong place and is refused without the flag. Unlike the plain parser, this one
    // refuses infinity, whether written as "inf" or reached by overflow as in "1e308K". The flag
    // survives a refusal, as "nan%" shows.
    const Case cases[] = {
        {"1.5K", "en-US", {1500.0, false}},
        {"12%", "en-US", {12.0, true}},
        {"2,5M", "de-DE", {2500000.0, false}},
        {"\u22123", "en-US", {-3.0, false}},
        {"%", "en-US", {std::nullopt, true}},
        {"5%k", "en-US", {std::nullopt, false}},
        {"1,2 M%", "en-US", {12000000.0, true}},
        {" 1.5", "en-US", {1.5, false}},
        {"1\u00A0234\u202F567", "en-US", {1234567.0, false}},
        {"+3.5b", "en-US", {3.5e9, false}},
        {"2t", "en-US", {2e12, false}},
        {"-0.5 %", "en-US", {-0.5, true}},
        {"K", "en-US", {std::nullopt, false}},
        {"abc", "en-US", {std::nullopt, false}},
        {"1e308K", "en-US", {std::nullopt, false}},
        {"inf", "en-US", {std::nullopt, false}},
        {"nan%", "en-US", {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::parse_scaled_number(c.text, c.format), c.expected) << c.text;
    }
}

TEST(NumberText, ShortestRoundTripLayouts) {
    struct Case {
        double value;
        const char* json;
        const char* debug;
    };
    // Whole numbers keep ".0", and the exponent form starts at 1e16. The two layouts part at
    // 0.00001, which JSON writes in full and the debug form writes as 1e-5; at 1e-6 both use an
    // exponent.
    const Case cases[] = {
        {100.0, "100.0", "100.0"},
        {0.1, "0.1", "0.1"},
        {1e21, "1e21", "1e21"},
        {1e16, "1e16", "1e16"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        {0.00001, "0.00001", "1e-5"},
        {0.0001, "0.0001", "0.0001"},
        {1e-6, "1e-6", "1e-6"},
        {-2.5, "-2.5", "-2.5"},
        {0.0, "0.0", "0.0"},
        {123456.789, "123456.789", "123456.789"},
        {1.2345678901234567e20, "1.2345678901234567e20", "1.2345678901234567e20"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::format_json_number(c.value), c.json);
        EXPECT_EQ(db::format_debug_number(c.value), c.debug);
    }
    EXPECT_EQ(db::format_debug_number(std::nan("")), "NaN");
    // JSON has no way to write infinity, so null takes its place.
    EXPECT_EQ(db::format_json_number(HUGE_VAL), "null");
    EXPECT_EQ(db::format_optional_number(2.0), "Some(2.0)");
    EXPECT_EQ(db::format_optional_number(std::nullopt), "None");
}

TEST(Csv, CellPerValueKind) {
    struct Case {
        json value;
        const char* cell;
    };
    // A comma, semicolon, quote or line feed makes a cell quoted, with inner quotes doubled; a
    // lone carriage return does not. Arrays and objects become JSON text first and then follow the
    // same rule, so [1,2.0] is quoted for its comma while [] is not. Plain json objects list their
    // keys in sorted order. NaN gives an empty cell, like null.
    const Case cases[] = {
        {json(nullptr), ""},
        {json(true), "true"},
        {json(false), "false"},
        {json(42), "42"},
        {json(-3), "-3"},
        {json(18446744073709551615ULL), "18446744073709551615"},
        {json(1.5), "1.5"},
        {json(100.0), "100.0"},
        {json(1e21), "1e21"},
        {json(std::nan("")), ""},
        {json("plain"), "plain"},
        {json("a;b"), "\"a;b\""},
        {json("a,b"), "\"a,b\""},
        {json("a\nb"), "\"a\nb\""},
        {json("a\"b"), "\"a\"\"b\""},
        {json("\r"), "\r"},
        {json(""), ""},
        {json::array({1, 2.0}), "\"[1,2.0]\""},
        {json::array(), "[]"},
        {json::object({{"b", 1}, {"a", "x"}}), "\"{\"\"a\"\":\"\"x\"\",\"\"b\"\":1}\""},
        {json::array({json::object({{"k", 1e21}})}), "\"[{\"\"k\"\":1e21}]\""},
    };
    for (const auto& c : cases) EXPECT_EQ(db::to_csv_value(c.value), c.cell) << c.value.dump();

    // Insertion order is kept for ordered values; control characters are escaped as JSON does.
    ordered_json ordered = {{"b", 1}, {"a", "t\tx"}};
    // The tab is written as a backslash and a t, so the cell holds no raw tab.
    EXPECT_EQ(db::to_csv_value(ordered), "\"{\"\"b\"\":1,\"\"a\"\":\"\"t\\tx\"\"}\"");
}

TEST(Csv, DocumentWithCrLfAndNoFinalBreak) {
    const std::vector<std::string> columns = {"a", "b"};
    struct Case {
        std::vector<json> rows;
        const char* text;
    };
    // The column list decides what is written: a missing key or null leaves an empty cell, and a
    // key outside the list is ignored. A row that is not an object still gives a line, with every
    // cell empty. Without rows, the header stands alone and no line break follows it.
    const Case cases[] = {
        {{json::object({{"b", 1.5}})}, "a,b\r\n,1.5"},
        {{}, "a,b"},
        {{json::object({{"a", "x"}, {"b", nullptr}, {"extra", 1}}), json::object({{"a", 2}})},
         "a,b\r\nx,\r\n2,"},
        {{json::object({{"a", "1;2"}, {"b", "line\r\nbreak"}})},
         "a,b\r\n\"1;2\",\"line\r\nbreak\""},
        {{json::array({1, 2})}, "a,b\r\n,"},
    };
    for (const auto& c : cases) EXPECT_EQ(db::build_csv_content(columns, c.rows), c.text);

    const std::vector<std::string> awkward = {"date,time", "say \"hi\""};
    const std::vector<ordered_json> rows = {ordered_json::object({{"date,time", 1}})};
    // Header names are escaped like cells, but rows are looked up by the raw name "date,time". The
    // second column has no value, so the row ends in its comma.
    EXPECT_EQ(db::build_csv_content(awkward, rows), "\"date,time\",\"say \"\"hi\"\"\"\r\n1,");
    EXPECT_EQ(db::build_csv_content(std::vector<std::string>{}, std::vector<json>{}), "");
}

TEST(QuoteUrl, FillsSymbolAndLocalTimePlaceholders) {
    // Single-digit parts show the padding to two places: day 5 must come out as 05.
    const db::LocalDateTime now{{2024, 3, 5}, 7, 9};
    struct Case {
        const char* url;
        const char* symbol;
        const char* expected;
    };
    // The symbol is percent-encoded byte by byte, so a two-byte letter gives two escapes, while
    // letters, digits and -._~ stay. The rest of the URL is not encoded, which is why "b c" keeps
    // its blank. An inserted symbol is not searched again: "{day}" as a symbol ends up encoded,
    // not as a date.
    const Case cases[] = {
        {"https://q.example/{symbol}.DE", "BMW&Co", "https://q.example/BMW%26Co.DE"},
        {"https://q.example/x?d={day}", "", "https://q.example/x?d=05"},
        {"/{year}-{month}-{day}T{hour}:{minute}/{symbol}/{symbol}", "A B",
         "/2024-03-05T07:09/A%20B/A%20B"},
        {"/{symbol}", "\xC3\xA4-._~/?#", "/%C3%A4-._~%2F%3F%23"},
        // Placeholders of other callers and text inside the symbol stay as they are.
        {"/{from}/{to}/{Symbol}?a=b c", "{day}", "/{from}/{to}/{Symbol}?a=b c"},
        {"/{symbol}", "{day}", "/%7Bday%7D"},
        {"no placeholders", "X", "no placeholders"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::build_quote_url_at(c.url, c.symbol, now), c.expected) << c.url;
    }
    // An empty symbol that is a view into longer text encodes to nothing, and a NUL byte
    // inside a symbol is encoded rather than ending it.
    const std::string backing = "ABC";
    // The view has length zero but points at "ABC", so code that ignored the length and read up to
    // the NUL would insert ABC.
    EXPECT_EQ(db::build_quote_url_at("/{symbol}/", std::string_view(backing).substr(0, 0), now),
              "//");
    // The length is given because a view made from the bare literal would stop at the NUL and hold
    // just "A".
    EXPECT_EQ(db::build_quote_url_at("/{symbol}", std::string_view("A\0B", 3), now), "/A%00B");
    const db::LocalDateTime late{{2024, 12, 31}, 23, 59};
    EXPECT_EQ(db::build_quote_url_at("{day}.{month}.{year} {hour}:{minute}", "", late),
              "31.12.2024 23:59");
}

TEST(QuoteUrl, UsesTheCurrentLocalDate) {
    // Midnight may pass between the calls, so the URL may match the date read before or the one
    // read after.
    const db::LocalDateTime before = db::local_now();
    const std::string url = db::build_quote_url("{year}-{month}-{day}", "S");
    const db::LocalDateTime after = db::local_now();
    const db::LocalDateTime* match = nullptr;
    for (const auto* candidate : {&before, &after}) {
        if (db::build_quote_url_at("{year}-{month}-{day}", "S", *candidate) == url)
            match = candidate;
    }
    EXPECT_NE(match, nullptr) << url;
}

TEST(SplitFormula, EvaluatesTheDialogGrammar) {
    struct Case {
        const char* formula;
        double q;
        double value;
    };
    // Products bind tighter than sums: q+2*3 with q = 10 is 16. Equal operators group from the
    // left, so q/2/5 with q = 100 is 50/5 = 10; grouping from the right would give 250. A minus
    // sign may follow another operator, as in -q*-2.
    const Case cases[] = {
        {"q/2", 10, 5},      {"q/3", 9, 3},       {"q/4", 8, 2},
        {"q/5", 10, 2},      {"q/10", 50, 5},     {"1/q", 10, 0.1},
        {"q*2", 10, 20},     {"(q+2)*3", 10, 36}, {"q+2*3", 10, 16},
        {"q-2-3", 10, 5},    {"q/2/5", 100, 10},  {"-q*-2", 10, 20},
        {".5*q", 10, 5},     {"q*1.5", 4, 6},     {" ( q ) / 4 ", 10, 2.5},
        {"-(q-20)", 10, 10}, {"007*q", 1, 7},     {"q", 3, 3},
    };
    for (const auto& c : cases) {
        const auto value = db::eval_split_formula(c.formula, c.q);
        ASSERT_TRUE(value) << c.formula << ": " << value.error();
        // Results such as 1/q are binary fractions, so a few units in the last place are
        // tolerated.
        EXPECT_DOUBLE_EQ(*value, c.value) << c.formula;
    }
}

TEST(SplitFormula, RefusesOtherGrammarAndNonPositiveResults) {
    // These formulas are well formed but useless as a ratio at q = 10: q-10 is zero, q/0 is
    // infinite, and (q-10)/0 is not a number. One message covers them all.
    for (const char* formula : {"q-10", "q/0", "-q", "0*q", "q-q", "(q-10)/0"}) {
        const auto value = db::eval_split_formula(formula, 10);
        ASSERT_FALSE(value) << formula;
        EXPECT_EQ(value.error(), "split formula result must be a positive number") << formula;
    }
    // Everything the evaluator could read beyond the listed grammar is refused too.
    for (const char* formula :
         {"q*(2", "",    "2^3", "q?1:2", "q,2", "sin(q)", "_pi", "1e3",        "x",    "Q",
          "q>1",  "q=2", "+q",  "q q",   "2q",  "1..5",   "q%2", "q*\xC3\xA4", "q&&1", "(q))"}) {
        // Unary plus, exponents, an implied product such as 2q and an uppercase Q all count as
        // syntax errors, so they never reach the check for a positive result.
        const auto value = db::eval_split_formula(formula, 10);
        ASSERT_FALSE(value) << formula;
        EXPECT_TRUE(value.error().starts_with("invalid formula: "))
            << formula << ": " << value.error();
        EXPECT_GT(value.error().size(), std::string_view("invalid formula: ").size()) << formula;
    }
}

}  // namespace

namespace {

// The value is passed as text, so each row also fixes how the refused number is printed.
std::string figure_refusal(std::string_view what, std::string_view value) {
    return std::string(what) + " " + std::string(value) +
           " is out of range: a stored figure must be finite and within \u00b19007199254740991";
}

TEST(StoredFigures, FiniteAndWithinTwoToTheFiftyThreeMinusOne) {
    const double nan = std::nan("");
    struct Case {
        double value;
        std::optional<std::string> problem;
    };
    // The bound is 2^53 - 1, beyond which a double can no longer tell neighbouring whole numbers
    // apart. Both limits are accepted, and 2^53 is the first value refused. Infinities and NaN get
    // the same message as finite values that are too large.
    const Case cases[] = {
        {0.0, std::nullopt},
        {9007199254740991.0, std::nullopt},
        {-9007199254740991.0, std::nullopt},
        {0.0001, std::nullopt},
        {9007199254740992.0, figure_refusal("units", "9007199254740992")},
        // What a reader makes of 9007199254740993: the next double, refused rather than stored.
        {static_cast<double>(9007199254740993ULL), figure_refusal("units", "9007199254740992")},
        {-1e16, figure_refusal("units", "-1e16")},
        {1e300, figure_refusal("units", "1e300")},
        {HUGE_VAL, figure_refusal("units", "inf")},
        {-HUGE_VAL, figure_refusal("units", "-inf")},
        {nan, figure_refusal("units", "NaN")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::stored_figure_problem("units", c.value), c.problem) << c.value;
    }
    // The text a figure was read from is shown as written.
    EXPECT_EQ(db::stored_figure_problem("quantity", 9007199254740992.0, "9007199254740993"),
              figure_refusal("quantity", "9007199254740993"));
    // An absent figure passes, as there is nothing to store.
    EXPECT_TRUE(db::check_stored_figure("taxes", std::optional<double>()));
}

TEST(StoredFigures, ABookingsProductsAndMirrorAreHeldToTheSameBound) {
    struct Case {
        const char* name;
        morrowdesk::models::Transaction tx;
        std::expected<void, std::string> result;
    };
    auto tx = [](std::string type, std::optional<double> quantity, std::optional<double> price,
                 std::optional<double> amount, std::optional<double> taxes) {
        morrowdesk::models::Transaction t;
        t.type = std::move(type);
        t.quantity = quantity;
        t.price = price;
        t.amount = amount;
        t.taxes = taxes;
        return t;
    };
    const std::optional<double> none;
    // The entered figures are checked first, with quantity before price: when both are 1e300,
    // quantity is named. Then come the derived amounts, which can be too large although each input
    // fits: 3e15 × 3 is 9e15 and still allowed, but fees of 9e15 bring the mirror to 1.8e16. For
    // the dividend, an amount of -9e15 with taxes of 9e15 reaches the same total. The credit has
    // equally large figures and passes.
    const Case cases[] = {
        {"figures at the bound", tx("buy", 9007199254740991.0, 1, none, 0), {}},
        {"units first", tx("buy", 1e300, 1e300, none, 0),
         std::unexpected(figure_refusal("quantity", "1e300"))},
        {"fees", tx("sell", 1, 1, none, -HUGE_VAL),
         std::unexpected(figure_refusal("taxes", "-inf"))},
        {"units \u00d7 price beyond the bound", tx("sell", 1e8, 1e8, none, 0),
         std::unexpected(figure_refusal("units \u00d7 price", "1e16"))},
        {"a buy's mirror pays units \u00d7 price and the fees", tx("buy", 3e15, 3, none, 9e15),
         std::unexpected(figure_refusal("the Clearing Account amount", "1.8e16"))},
        {"a dividend's mirror", tx("dividend", none, none, -9e15, 9e15),
         std::unexpected(figure_refusal("the Clearing Account amount", "1.8e16"))},
        {"a transfer has no mirror", tx("credit", none, none, 9e15, 9e15), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::check_transaction_figures(c.tx), c.result) << c.name;
    }
}

TEST(StoredFigures, QuoteFiguresAndBalances) {
    const std::optional<double> none;
    // All five figures lie within the bound, the volume of 9e15 just below 9007199254740991.
    EXPECT_TRUE(db::check_quote_figures(1e15, 1, 2, 3, 9e15));
    EXPECT_EQ(db::check_quote_figures(1, none, none, 1e20, none),
              std::unexpected(figure_refusal("high", "1e20")));
    EXPECT_EQ(db::check_quote_figures(1, none, none, none, HUGE_VAL),
              std::unexpected(figure_refusal("volume", "inf")));
    // A balance sums many figures: beyond the bound is fine, infinite is not.
    EXPECT_TRUE(db::check_quote_figures(-1e20, none, none, none, none, true));
    // In the balance mode set by the last argument, the message speaks of a finite number and
    // names no bound.
    EXPECT_EQ(db::check_quote_figures(HUGE_VAL, none, none, none, none, true),
              std::unexpected(std::string("price inf is not a finite number")));
}

}  // namespace
