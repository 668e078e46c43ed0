// The positioned JSON text reader and the text writer's number and string forms.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "models/quote_codec.hpp"

namespace m = morrowdesk::models;
namespace fs = std::filesystem;

namespace {

std::string parse_error(std::string_view text) {
    auto r = m::parse_json_text(text);
    return r ? "ok" : r.error().display();
}

}  // namespace

// Lines count from 1. A column is the number of bytes read on the line, the offending one
// included: in [1,] the bracket is the fourth byte, so column 4. At the end of input there is no
// such byte, hence column 0 for empty text and 3 for three blanks.
TEST(JsonTextReader, SyntaxFailuresCarryTheirTextAndPosition) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Some positions are less obvious: a bad UTF-8 byte at column 3 is reported at the closing
    // quote, column 4, and an overflowing number at its last digit. Of 128 open brackets it is the
    // last that is refused, so 127 levels are still entered.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"a\":1}}", "trailing characters at line 1 column 8"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

// 18446744073709551616 is one past the largest 64-bit unsigned integer and becomes a float instead
// of failing. 1e-400 underflows to zero, while the table above refuses 1e400. -0 has to be a
// float, as an integer would lose the sign. The second a replaces -2 with 3.
TEST(JsonTextReader, ValuesKeepKindsOrderAndLastRepeatedKey) {
    auto v = m::parse_json_text(
        R"({"z":1,"a":-2,"f":2.0,"big":18446744073709551616,"tiny":1e-400,"neg0":-0,
            "s":"\u00e9\ud83d\ude00/","a":3})");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->begin().key(), "z");
    EXPECT_TRUE((*v)["z"].is_number_unsigned());
    EXPECT_EQ((*v)["a"], 3);
    EXPECT_TRUE((*v)["f"].is_number_float());
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
    EXPECT_TRUE((*v)["neg0"].is_number_float());
    EXPECT_TRUE(std::signbit((*v)["neg0"].get<double>()));
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

// File names carry the verdict: y_ must parse and n_ must fail. Files with other prefixes are
// parsed too, but their result isn't checked.
TEST(JsonTextReader, JsonTestSuiteAcceptsAndRejectsLikeRfc8259) {
    const char* override_dir = std::getenv("MORROWDESK_TESTDATA_DIR");
    const char* source_dir = std::getenv("MORROWDESK_SOURCE_DIR");
    // The override wins over the source tree. With neither variable set the root stays empty,
    // which is tested on its own below because the joined path would then be relative to the
    // working directory.
    fs::path root = override_dir ? fs::path(override_dir)
                    : source_dir ? fs::path(source_dir) / ".." / "shared" / "testdata"
                                 : fs::path();
    fs::path dir = root / "json-test-suite" / "test_parsing";
    if (root.empty() || !fs::is_directory(dir)) {
        // CI must run the suite; elsewhere the skip shows in ctest's output.
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true")
            FAIL() << "JSONTestSuite not found at " << dir << " (CI=true: the suite must run)";
        GTEST_SKIP() << "JSONTestSuite not found at " << dir
                     << " (set MORROWDESK_TESTDATA_DIR to the shared testdata folder)";
    }
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        auto r = m::parse_json_text(ss.str());
        if (name.starts_with("y_")) {
            // The streamed message is evaluated only when the expectation fails, so error() isn't
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << name << ": " << r.error().display();
            ++checked;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(r.has_value()) << name;
            ++checked;
        }
    }
    // Keeps an empty or half-filled folder from passing with hardly anything checked.
    EXPECT_GT(checked, 200);
}

// Plain notation covers 0.00001 and 1e15, while 1e-6 and 1e16 switch to an exponent. Whole values
// in plain notation get .0 so that they read back as floats.
TEST(JsonTextWriter, FloatsAreShortestWithIntegralFractionAndNonFiniteAsNull) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {10.0, "10.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {123456.789, "123456.789"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(m::write_record(c.value), c.expected) << c.value;
}

// The bridge's answers are written once as text in the form a dumped value has, so they read
// byte for byte as before the text stopped being parsed back: every number, record and nested
// value as write_record -> parse -> dump gave it.
TEST(JsonTextWriter, WireNumbersMatchADumpedValue) {
    // The reference form: write, parse, then dump without indentation, keeping non-ASCII text and
    // replacing bad UTF-8. It differs from write_record in exponents, as the dump turns 1e20 into
    // 1e+20 and 5e-5 into 5e-05.
    auto old_bytes = [](const auto& v) {
        return nlohmann::ordered_json::parse(m::write_record(v))
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    std::vector<double> values = {10.0,   0.1,          -2.5,
                                  1e20,   1.5e-7,       1e15,
                                  1e16,   0.00001,      5e-5,
                                  1e-4,   0.001,        1e-6,
                                  -0.0,   0.0,          1e21,
                                  123.45, 9.99e14,      1.7976931348623157e308,
                                  5e-324, std::nan(""), -std::numeric_limits<double>::infinity()};
    std::srand(7);  // a spread of magnitudes and digit counts beyond the hand-picked ones
    for (int i = 0; i < 2000; ++i) {
        const double mantissa = static_cast<double>(std::rand()) / RAND_MAX;
        // The remainder lies between 0 and 59, so the exponents run from -30 to 29.
        values.push_back(mantissa * std::pow(10.0, (std::rand() % 60) - 30));
    }
    for (double v : values) {
        EXPECT_EQ(m::write_record_wire(v), old_bytes(v)) << v;
    }
    m::QuoteHistoryRow row{"1", "3",       "2024-01-01T00:00:00.000Z", 5e-5, std::nullopt, 1e20,
                           0.1, 12345678.0};
    EXPECT_EQ(m::write_record_wire(std::vector{row, row}), old_bytes(std::vector{row, row}));
    // Bytes that are not UTF-8 are replaced as the dump replaced them.
    EXPECT_EQ(m::write_record_wire(std::string("a\xFF\x01")), old_bytes(std::string("a\xFF\x01")));
}

// An answer written as text reaches the page as it is; a value answer is dumped; in-process
// callers read either as a value.
TEST(JsonAnswer, TextGoesOutAsWrittenAndReadsAsItsValue) {
    // Reading through the arrow must leave the stored text alone: after the lookup take_text still
    // returns the original bytes.
    auto text = m::JsonAnswer::from_text(R"({"b":[1,2.5e+20],"a":null})");
    EXPECT_TRUE(text.is_text());
    EXPECT_EQ(text->at("b").at(1), 2.5e20);  // parsed on first use
    EXPECT_EQ(std::move(text).take_text(), R"({"b":[1,2.5e+20],"a":null})");
    // The blank after the comma survives, so the text isn't parsed and dumped again on its way
    // out.
    EXPECT_EQ(std::move(m::JsonAnswer::from_text("[1, 2]")).take_text(), "[1, 2]");

    // A value answer keeps its keys in insertion order, and the stray byte FF becomes U+FFFD, the
    // three bytes EF BF BD.
    m::JsonAnswer value = nlohmann::ordered_json{{"z", "x\xFFy"}, {"a", 1}};
    EXPECT_FALSE(value.is_text());
    EXPECT_EQ(std::move(value).take_text(), "{\"z\":\"x\xEF\xBF\xBDy\",\"a\":1}");
    EXPECT_EQ(std::move(m::JsonAnswer()).take_text(), "null");
}

TEST(JsonTextWriter, StringsEscapeOnlyWhatJsonNeeds) {
    EXPECT_EQ(m::write_record(std::string("a\nb\tc\"d\\e\x01\x1f\x7f\b\f\r \xC3\xA9/")),
              "\"a\\nb\\tc\\\"d\\\\e\\u0001\\u001f\x7f\\b\\f\\r \xC3\xA9/\"");
    // Writing never fails: bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(m::write_record(std::string("a\xFF"
                                          "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // A cut-off three-byte sequence gives one U+FFFD for each of its two bytes, not one for the
    // pair.
    EXPECT_EQ(m::to_valid_utf8("\xC3\xA9\xE2\x82"), "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}
