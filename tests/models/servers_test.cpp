// Server definitions, extraction rules and the server-list file.

#include <gtest/gtest.h>

#include <string>

#include "models/servers_codec.hpp"
#include "read_cases.hpp"

namespace m = morrowdesk::models;
using namespace morrowdesk::models::test;

namespace {

// This is the body of a quote server object without its braces, so that a case can append members
// before closing it, as in "{" + QS + R"(,"regex":null})". It holds the four members a quote
// server object cannot do without; dropping jsRendered, for example, fails with a missing field
// error.
const std::string QS = R"("name":"q","url":"u","numberFormat":"en-US","jsRendered":false)";
// These are the seven members an import server object must have, again without braces. The
// optional members are left to the cases that need them.
const std::string IS =
    R"("name":"i","numberFormat":"en-US","url":"u","format":"json","interval":"1d","timeField":"t","priceField":"p")";
// Unlike QS this has no jsRendered: a statistics server reads it as false when it is absent, while
// a quote server refuses the object.
const std::string SS = R"("name":"s","url":"u","numberFormat":"en-US")";
// The unknown variant message lists the accepted texts in the fixed key order, so adding or
// reordering a key changes this string as well as the joined text in
// KeysKeepTheirFixedOrderAndTexts.
const std::string NINE =
    "`marketCap`, `trailingPE`, `forwardPE`, `priceToSales`, `priceToBook`, "
    "`beta`, `dividendYield`, `exDividendDate`, `expenseRatio`";

// The first n elements of a quote server's array form (a 14th element is surplus).
std::string list(int n) {
    // The positions follow the order in which write_record writes a quote server: index 4 is
    // selectorMode, 7 numberFormat, 11 jsRendered and 12 updatedAt. Each element is valid for its
    // position, so a failing case can only be caused by the length.
    const char* elements[] = {R"("n")",     R"("u")", "null", "null", R"("html")", "null", "[]",
                              R"("en-US")", R"("")",  "null", "[]",   "false",     "null", "null"};
    std::string out = "[";
    // The comma goes before every element but the first, so n = 0 gives "[]" and n = 2 gives
    // ["n","u"]. There is no bound check: n must not exceed the 14 entries of the array.
    for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::string(elements[k]);
    return out + "]";
}

// The first n elements of a statistics server's array form.
std::string stats_list(int n) {
    // Statistics servers have 14 positions, one more than quote servers, so the 15th entry is the
    // surplus one. Index 7, the "x", is the last position that has to be present: stats_list(8)
    // reads and stats_list(7) does not.
    const char* elements[] = {R"("n")", R"("u")", "null",   "null",  R"("html")",
                              "null",   "[]",     R"("x")", R"("")", "null",
                              "[]",     "[]",     "false",  "null",  "null"};
    std::string out = "[";
    for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::string(elements[k]);
    return out + "]";
}

}  // namespace

// Each case names a reader, a JSON input and the outcome. The optional fourth string is the
// wording used where reading from text differs from reading a parsed value: a surplus array
// element is "trailing characters" in text, and a selector mode that is neither a string nor an
// object is "expected value". The positioned cases in ServerListText show the same text wordings.
TEST(ServerRead, ExtractionRules) {
    // A bad value is reported as soon as it is met, before absent members are looked for, so
    // {"columnIndex":-1} complains about the number and not about the missing `field`. columnIndex
    // takes integers from 0 to 4294967295; 2.0 is refused although it is whole. Array forms may
    // leave out only trailing elements that have a default: a table row rule reads with 3 of its 4
    // elements, but a quote JSON path needs all 5, even though its object form needs only price. A
    // selector mode is either a bare string or an object with one key whose value is null.
    run({
        {reader<m::HtmlFieldRule>, R"({"field":"price","selector":".p"})", "ok"},
        {reader<m::HtmlFieldRule>, R"(["price",".p"])", "ok"},
        {reader<m::HtmlFieldRule>, R"(["price"])",
         "invalid length 1, expected struct HtmlFieldRule with 3 elements"},
        {reader<m::HtmlFieldRule>, R"({"selector":".p"})", "missing field `field`"},
        {reader<m::HtmlFieldRule>, R"({"field":"f","selector":1})",
         "invalid type: integer `1`, expected a string"},
        {reader<m::TableRowRule>, "{}", "missing field `field`"},
        {reader<m::TableRowRule>, R"({"field":"f","rowLabel":"r"})", "missing field `columnIndex`"},
        {reader<m::TableRowRule>, R"({"columnIndex":4294967295,"field":"f","rowLabel":"r"})", "ok"},
        {reader<m::TableRowRule>, R"({"columnIndex":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {reader<m::TableRowRule>, R"({"columnIndex":-1})",
         "invalid value: integer `-1`, expected u32"},
        {reader<m::TableRowRule>, R"({"columnIndex":1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {reader<m::TableRowRule>, R"({"columnIndex":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {reader<m::TableRowRule>, R"({"columnIndex":"2"})",
         R"(invalid type: string "2", expected u32)"},
        {reader<m::TableRowRule>, R"({"columnIndex":null})", "invalid type: null, expected u32"},
        {reader<m::TableRowRule>, R"(["f","r",0])", "ok"},
        {reader<m::TableRowRule>, R"(["f","r"])",
         "invalid length 2, expected struct TableRowRule with 4 elements"},
        {reader<m::TableRowRule>, R"(["f","r",0,null,null])",
         "invalid length 5, expected fewer elements in array", "trailing characters"},
        {reader<m::TableRowRule>, "5", "invalid type: integer `5`, expected struct TableRowRule"},
        {reader<m::QuoteJsonPath>, R"(["$.p",null,null,null,null])", "ok"},
        {reader<m::QuoteJsonPath>, R"(["$.p",null,null,null])",
         "invalid length 4, expected struct QuoteJsonPath with 5 elements"},
        {reader<m::QuoteJsonPath>, R"({"open":"a","low":"b","high":"c","volume":"d"})",
         "missing field `price`"},
        {reader<m::QuoteJsonPath>, R"({"price":"p","timestamp":"t"})", "ok"},
        {reader<m::StatisticsJsonPath>, "{}", "ok"},
        {reader<m::StatisticsJsonPath>, "[]", "ok"},
        {reader<m::StatisticsJsonPath>, "[null,null,null,null,null,null,null,null,null,null]",
         "invalid length 10, expected fewer elements in array", "trailing characters"},
        {reader<m::StatisticsJsonPath>, "true",
         "invalid type: boolean `true`, expected struct StatisticsJsonPath"},
        {reader<m::QuoteSelectorMode>, R"("jsonPath")", "ok"},
        {reader<m::QuoteSelectorMode>, R"({"table":null})", "ok"},
        {reader<m::QuoteSelectorMode>, R"("HTML")",
         "unknown variant `HTML`, expected one of `html`, `jsonPath`, `table`"},
        {reader<m::QuoteSelectorMode>, R"(" html")",
         "unknown variant ` html`, expected one of `html`, `jsonPath`, `table`"},
        {reader<m::QuoteSelectorMode>, R"({"table":1})",
         "invalid type: integer `1`, expected unit"},
        {reader<m::QuoteSelectorMode>, "0", "invalid type: integer `0`, expected string or map",
         "expected value"},
        {reader<m::QuoteSelectorMode>, "[]", "invalid type: sequence, expected string or map",
         "expected value"},
        {reader<m::QuoteSelectorMode>, "{}", "invalid value: map, expected map with a single key",
         "expected value"},
    });
}

// Member names match exactly, so "Name" counts as an unknown member and `name` is then reported
// missing. When several are absent, the first in declared order is named. updatedAt and updated_at
// fill the same member, which makes giving both a duplicate, reported as `updatedAt` whichever
// came first. Members with a default, such as regex or htmlRules, may be absent but not null,
// while optional ones such as symbolSearchUrl accept null.
TEST(ServerRead, ServerDefinitions) {
    // The length in an array error is the index of the first absent element that has no default,
    // not always the number given. list(10) lacks index 10, tableRules, which is defaulted, and
    // then stops at index 11, jsRendered, so it reports 11; list(8) skips regex and reports 9.
    // stats_list(2) likewise runs through the defaulted indexes 2 to 6 and reports 7. An import
    // server's array has no default even for its last element, so 13 of 14 fail. In the server
    // file, unknown members of any shape are skipped.
    run({
        {reader<m::QuoteServer>, "{" + QS + "}", "ok"},
        {reader<m::QuoteServer>, R"({"name":"q","url":"u","numberFormat":"x"})",
         "missing field `jsRendered`"},
        {reader<m::QuoteServer>, R"({"numberFormat":"x","jsRendered":true})",
         "missing field `name`"},
        {reader<m::QuoteServer>, R"({"Name":"q","url":"u","numberFormat":"x","jsRendered":true})",
         "missing field `name`"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"updatedAt":"a","updated_at":"b"})",
         "duplicate field `updatedAt`"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"regex":null})",
         "invalid type: null, expected a string"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"htmlRules":null})",
         "invalid type: null, expected a sequence"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"tableRules":null})",
         "invalid type: null, expected a sequence"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"selectorMode":null})",
         "invalid type: null, expected string or map", "expected value"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"selectorMode":"HTML"})",
         "unknown variant `HTML`, expected one of `html`, `jsonPath`, `table`"},
        {reader<m::QuoteServer>, R"({"name":"q","url":"u","numberFormat":"x","jsRendered":null})",
         "invalid type: null, expected a boolean"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"jsonPath":{}})", "missing field `price`"},
        {reader<m::QuoteServer>, "{" + QS + R"(,"jsonPath":"x"})",
         R"(invalid type: string "x", expected struct QuoteJsonPath)"},
        {reader<m::QuoteServer>,
         "{" + QS +
             R"(,"htmlRules":[{"field":"f","selector":"s","regex":null}],"symbolSearchUrl":null})",
         "ok"},
        {reader<m::QuoteServer>, list(12), "ok"},
        {reader<m::QuoteServer>, list(13), "ok"},
        {reader<m::QuoteServer>, list(11),
         "invalid length 11, expected struct QuoteServer with 13 elements"},
        {reader<m::QuoteServer>, list(10),
         "invalid length 11, expected struct QuoteServer with 13 elements"},
        {reader<m::QuoteServer>, list(8),
         "invalid length 9, expected struct QuoteServer with 13 elements"},
        {reader<m::QuoteServer>, list(6),
         "invalid length 7, expected struct QuoteServer with 13 elements"},
        {reader<m::QuoteServer>, list(4),
         "invalid length 5, expected struct QuoteServer with 13 elements"},
        {reader<m::QuoteServer>, list(14), "invalid length 14, expected fewer elements in array",
         "trailing characters"},
        {reader<m::QuoteServer>, R"("q")",
         R"(invalid type: string "q", expected struct QuoteServer)"},
        {reader<m::StatisticsServer>, "{" + SS + "}", "ok"},
        {reader<m::StatisticsServer>,
         "{" + SS + R"(,"jsonPath":{},"disabledKeys":["beta","beta"]})", "ok"},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"disabledKeys":["MarketCap"]})",
         "unknown variant `MarketCap`, expected one of " + NINE},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"disabledKeys":[" beta"]})",
         "unknown variant ` beta`, expected one of " + NINE},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"disabledKeys":null})",
         "invalid type: null, expected a sequence"},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"jsRendered":null})",
         "invalid type: null, expected a boolean"},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"jsonPath":5})",
         "invalid type: integer `5`, expected struct StatisticsJsonPath"},
        {reader<m::StatisticsServer>, R"({"numberFormat":"x"})", "missing field `name`"},
        {reader<m::StatisticsServer>, "{" + SS + R"(,"updated_at":"a","updatedAt":"b"})",
         "duplicate field `updatedAt`"},
        {reader<m::StatisticsServer>, stats_list(8), "ok"},
        {reader<m::StatisticsServer>, stats_list(7),
         "invalid length 7, expected struct StatisticsServer with 14 elements"},
        {reader<m::StatisticsServer>, stats_list(2),
         "invalid length 7, expected struct StatisticsServer with 14 elements"},
        {reader<m::StatisticsServer>, stats_list(1),
         "invalid length 1, expected struct StatisticsServer with 14 elements"},
        {reader<m::StatisticsServer>, "[]",
         "invalid length 0, expected struct StatisticsServer with 14 elements"},
        {reader<m::StatisticsServer>, stats_list(15),
         "invalid length 15, expected fewer elements in array", "trailing characters"},
        {reader<m::ImportServer>, "{" + IS + "}", "ok"},
        {reader<m::ImportServer>, "{}", "missing field `name`"},
        {reader<m::ImportServer>, R"({"name":"i"})", "missing field `numberFormat`"},
        {reader<m::ImportServer>,
         R"({"name":"i","format":"f","interval":"1d","timeField":"t","priceField":"p"})",
         "missing field `numberFormat`"},
        {reader<m::ImportServer>,
         R"({"name":"i","numberFormat":"n","url":"u","format":"f","interval":"1d","timeField":"t"})",
         "missing field `priceField`"},
        {reader<m::ImportServer>, "{" + IS + R"(,"updatedAt":"a","updated_at":"b"})",
         "duplicate field `updatedAt`"},
        {reader<m::ImportServer>, R"({"url":null})", "invalid type: null, expected a string"},
        {reader<m::ImportServer>, R"({"interval":1})",
         "invalid type: integer `1`, expected a string"},
        {reader<m::ImportServer>, "{" + IS + R"(,"openField":null,"selectorMode":"html"})", "ok"},
        {reader<m::ImportServer>, R"(["","","","","","","","","",null,null,null,null,null])", "ok"},
        {reader<m::ImportServer>, R"(["","","","","","","","","",null,null,null,null])",
         "invalid length 13, expected struct ImportServer with 14 elements"},
        {reader<m::ImportServer>, R"("i")",
         R"(invalid type: string "i", expected struct ImportServer)"},
        {reader<m::ServerConfigFile>,
         R"({"settings":{"x":[1,{"y":null}]},"quoteServers":[],"recent":"r"})", "ok"},
        {reader<m::ServerConfigFile>, R"({"quoteServers":null})",
         "invalid type: null, expected a sequence"},
        {reader<m::ServerConfigFile>, R"({"importServers":[{"name":"i"}]})",
         "missing field `numberFormat`"},
        {reader<m::ServerConfigFile>, "[[],[],[]]", "ok"},
        {reader<m::ServerConfigFile>, "[[],[],[],[]]",
         "invalid length 4, expected fewer elements in array", "trailing characters"},
        {reader<m::ServerConfigFile>, "null",
         "invalid type: null, expected struct ServerConfigFile"},
    });
}

TEST(ServerRead, DefaultsAliasesAndTheRecordsRead) {
    // The input uses the alias updated_at and an hour with a single digit. Both matter below: the
    // alias must be written back as updatedAt, and the timestamp text must come through unchanged.
    auto q = m::read_record<m::QuoteServer>(
        nlohmann::json::parse("{" + QS + R"(,"updated_at":"2026-08-13T6:00:00Z"})"));
    ASSERT_TRUE(q) << q.error();
    // Positional initialisation ties this to the declared order of the fields. It also spells out
    // the defaults for absent members: selector mode html, empty rule lists, an empty regex and no
    // JSON path.
    m::QuoteServer expected_q{"q", "u", {}, {},    m::QuoteSelectorMode::html, {}, {}, "en-US",
                              "",  {},  {}, false, "2026-08-13T6:00:00Z"};
    EXPECT_EQ(*q, expected_q);
    // Text output keeps the declared order and writes every member, with null for an empty
    // optional and [] for an empty list, so a reader sees the full shape of the record.
    EXPECT_EQ(
        m::write_record(*q),
        R"({"name":"q","url":"u","symbolSearchUrl":null,"info":null,"selectorMode":"html","htmlSelector":null,)"
        R"("htmlRules":[],"numberFormat":"en-US","regex":"","jsonPath":null,"tableRules":[],"jsRendered":false,)"
        R"("updatedAt":"2026-08-13T6:00:00Z"})");
    // The same record as a JSON value comes out with its keys sorted, because nlohmann::json keeps
    // object members in key order by default. Compare values, not dumped text, when the two routes
    // are mixed.
    EXPECT_EQ(
        m::write_record_value(*q).dump(),
        R"({"htmlRules":[],"htmlSelector":null,"info":null,"jsRendered":false,"jsonPath":null,"name":"q",)"
        R"("numberFormat":"en-US","regex":"","selectorMode":"html","symbolSearchUrl":null,"tableRules":[],)"
        R"("updatedAt":"2026-08-13T6:00:00Z","url":"u"})");

    // An empty jsonPath object and a repeated disabled key are both legal input. Neither is
    // simplified on reading: the path object stays present and the list keeps both entries.
    auto s = m::parse_record_text<m::StatisticsServer>(
        "{" + SS + R"(,"jsonPath":{},"disabledKeys":["beta","beta"]})");
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->js_rendered);
    ASSERT_TRUE(s->json_path.has_value());
    EXPECT_EQ(s->disabled_keys.size(), 2u);
    // A path object that is present but empty is written with a null for each key, not as null
    // itself.
    EXPECT_TRUE(m::write_record(*s).find(R"("jsonPath":{"marketCap":null,"trailingPE":null,)") !=
                std::string::npos);
    // Having no path object differs from having an empty one, so equality must tell the two apart.
    // Otherwise a change from one to the other would look like no change.
    m::StatisticsServer without_path = *s;
    without_path.json_path.reset();
    EXPECT_NE(*s, without_path);
    // A key counts as enabled unless it is listed in disabled_keys, so a default server with an
    // empty list has beta enabled.
    EXPECT_FALSE(m::is_key_enabled(*s, m::StatisticKey::beta));
    EXPECT_TRUE(m::is_key_enabled(*s, m::StatisticKey::market_cap));
    EXPECT_TRUE(m::is_key_enabled(m::StatisticsServer{}, m::StatisticKey::beta));

    // Timestamps are compared as text. Both strings stand for six o'clock UTC on the same day, yet
    // the records are unequal.
    m::QuoteServer stamped = *q;
    stamped.updated_at = "2026-08-13T06:00:00.000Z";
    EXPECT_NE(stamped, *q);

    // Twelve elements stop just before updatedAt, the one trailing position that may be left out,
    // so it ends up empty while the rest is taken by position.
    auto array12 = m::read_record<m::QuoteServer>(nlohmann::json::parse(list(12)));
    ASSERT_TRUE(array12);
    EXPECT_EQ(array12->number_format, "en-US");
    EXPECT_EQ(array12->selector_mode, m::QuoteSelectorMode::html);
    EXPECT_FALSE(array12->updated_at);

    // The absent regex is written as null and reads back as an empty optional, so the trip through
    // a JSON value loses nothing.
    m::TableRowRule rule{"price", "Close", 3, std::nullopt};
    nlohmann::json v = m::write_record_value(rule);
    EXPECT_EQ(v.dump(), R"({"columnIndex":3,"field":"price","regex":null,"rowLabel":"Close"})");
    EXPECT_EQ(m::read_record<m::TableRowRule>(v), rule);

    auto escaped_key =
        m::parse_record_text<m::HtmlFieldRule>(R"({"\u0066ield":"f","selector":"s"})");
    ASSERT_TRUE(escaped_key) << escaped_key.error();
    EXPECT_EQ(escaped_key->field, "f");
}

// Trimming happens only when a path is looked up. The record keeps what was typed, so writing it
// back does not alter the user's text.
TEST(ServerRead, PathForTrimsWithoutChangingTheStoredText) {
    m::StatisticsJsonPath paths;
    // The bytes around the path are a space and a no-break space in front, and a tab and an em
    // space behind. Trimming only ASCII white space would leave part of them in the result.
    paths.beta = " \xC2\xA0$.beta\t\xE2\x80\x83";
    // A path of nothing but blanks yields no path, the same answer as for expense_ratio, which was
    // never set. Callers need not test for an empty string.
    paths.market_cap = "   ";
    EXPECT_EQ(m::path_for(paths, m::StatisticKey::beta), "$.beta");
    EXPECT_EQ(m::path_for(paths, m::StatisticKey::market_cap), std::nullopt);
    EXPECT_EQ(m::path_for(paths, m::StatisticKey::expense_ratio), std::nullopt);
    EXPECT_EQ(*paths.beta, " \xC2\xA0$.beta\t\xE2\x80\x83");
    // Equality looks at the stored text, not at the trimmed path, so two records that path_for
    // treats alike for beta still differ.
    m::StatisticsJsonPath other = paths;
    other.beta = "$.beta";
    EXPECT_NE(other, paths);
}

TEST(ServerListText, AcceptanceRulesAndPositionedFailures) {
    struct Case {
        std::string input;
        std::string expected;  // "ok" or the display text
    };
    // The display text is the message followed by " at line L column C", so the cases below check
    // the position together with the wording.
    auto file = [](std::string_view t) {
        auto r = m::parse_server_config_json(t);
        return r ? std::string("ok") : r.error().display();
    };
    // Ten thousand nested arrays under an unknown member must be skipped without a depth error,
    // which rules out counting ignored content against a nesting limit.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Columns count from 1, and column 0 means that nothing was consumed, as for empty text. A
    // wrong type or value is placed at the last character of the token: null in
    // {"quoteServers":null} fills columns 17 to 20 and is reported at 20. A null selector mode is
    // refused at its first character instead, column 34. A duplicate is reported at the closing
    // quote of the second key, a missing field at the closing brace of its object, and a surplus
    // element where it starts. A byte order mark is not skipped.
    const Case cases[] = {
        {"{}", "ok"},
        {"[]", "ok"},
        {"{} \n\t", "ok"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"null", "invalid type: null, expected struct ServerConfigFile at line 1 column 4"},
        {R"({"quoteServers":null})", "invalid type: null, expected a sequence at line 1 column 20"},
        {R"({"quoteServers":[5]})",
         "invalid type: integer `5`, expected struct QuoteServer at line 1 column 18"},
        {R"({"importServers":[],"importServers":[]})",
         "duplicate field `importServers` at line 1 column 35"},
        {R"({"quoteServers":[{"name":"q","url":"u","numberFormat":"x"}]})",
         "missing field `jsRendered` at line 1 column 58"},
        {"{\n  \"quoteServers\": [\n    {\"name\": \"q\", \"url\": \"u\", \"numberFormat\": \"x\", "
         "\"jsRendered\": "
         "false, \"selectorMode\": \"HTML\"}\n  ]\n}",
         "unknown variant `HTML`, expected one of `html`, `jsonPath`, `table` at line 3 column 94"},
        {R"({"quoteServers":[{"selectorMode":null}]})", "expected value at line 1 column 34"},
        {R"({"quoteServers":[{"selectorMode":0}]})", "expected value at line 1 column 34"},
        {R"({"statisticsServers":[{"tableRules":[{"columnIndex":-1}]}]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 54"},
        {R"({"statisticsServers":[{"tableRules":[{"columnIndex":2.5}]}]})",
         "invalid type: floating point `2.5`, expected u32 at line 1 column 55"},
        {R"({"statisticsServers":[{"tableRules":[[]]}]})",
         "invalid length 0, expected struct TableRowRule with 4 elements at line 1 column 39"},
        {R"({"importServers":[{"name":"i","info":null,"info":"x"}]})",
         "duplicate field `info` at line 1 column 48"},
        {R"({"quoteServers":[{"updatedAt":"a","updated_at":"b"}]})",
         "duplicate field `updatedAt` at line 1 column 46"},
        {R"({"other":)" + deep + R"(,"importServers":[]})", "ok"},
        {R"({"quoteServers":[],})", "trailing comma at line 1 column 20"},
        {R"({"quoteServers":[)" + list(14) + "]}", "trailing characters at line 1 column 82"},
    };
    for (const auto& c : cases) EXPECT_EQ(file(c.input), c.expected) << c.input;

    // The single-list parsers take a bare array as the root. An object is refused before its brace
    // is consumed, which is why the column is 0.
    auto quotes = m::parse_quote_servers_json("{}");
    ASSERT_FALSE(quotes);
    EXPECT_EQ(quotes.error().display(),
              "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_TRUE(m::parse_import_servers_json(" [ ] "));
    EXPECT_EQ(m::parse_statistics_servers_json("[{" + SS + "}]")->size(), 1u);

    // In array form the first position is the quote server list. The two lists after it are absent
    // here and become empty instead of causing a length error.
    auto root_array = m::parse_server_config_json("[[{" + QS + "}]]");
    ASSERT_TRUE(root_array) << root_array.error().display();
    EXPECT_EQ(root_array->quote_servers.size(), 1u);
    EXPECT_TRUE(root_array->import_servers.empty());

    // The same rules hold when the file is read from an already parsed value: unknown members are
    // ignored whether they hold an object or null, and the updated_at alias works inside a nested
    // server.
    auto config = m::read_record<m::ServerConfigFile>(
        nlohmann::json::parse(R"({"settings":{"theme":"dark"},"importServers":[{)" + IS +
                              R"(,"updated_at":"t"}],"googleDriveCredentials":null})"));
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->import_servers.size(), 1u);
    EXPECT_EQ(config->import_servers[0].updated_at, "t");
    EXPECT_TRUE(config->quote_servers.empty());
}

TEST(ServerListText, IndentedFileIsByteExactAndReadsBack) {
    // An empty list stays on one line as [] and the three lists are always written, even when the
    // input named none of them.
    EXPECT_EQ(
        m::write_server_config_file(*m::parse_server_config_json("{}")),
        "{\n  \"quoteServers\": [],\n  \"importServers\": [],\n  \"statisticsServers\": []\n}");

    // A default import server shows the order of all its members: required texts are written as ""
    // and empty optionals as null. Moving a field in the codec changes these bytes.
    m::ServerConfigFile one;
    one.import_servers.push_back(m::ImportServer{});
    EXPECT_EQ(m::write_server_config_file(one),
              "{\n"
              "  \"quoteServers\": [],\n"
              "  \"importServers\": [\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"info\": null,\n"
              "      \"symbolSearchUrl\": null,\n"
              "      \"numberFormat\": \"\",\n"
              "      \"url\": \"\",\n"
              "      \"format\": \"\",\n"
              "      \"interval\": \"\",\n"
              "      \"timeField\": \"\",\n"
              "      \"priceField\": \"\",\n"
              "      \"openField\": null,\n"
              "      \"lowField\": null,\n"
              "      \"highField\": null,\n"
              "      \"volumeField\": null,\n"
              "      \"updatedAt\": null\n"
              "    }\n"
              "  ],\n"
              "  \"statisticsServers\": []\n"
              "}");

    // This file fills as many kinds of member as possible, so that a member lost by either the
    // writer or the reader makes the comparison with full fail.
    m::ServerConfigFile full;
    // The name mixes a two-byte UTF-8 letter with quotation marks, since only the latter need
    // escaping. Some inner paths are left empty so that null has to survive between set values.
    m::QuoteServer q{"B\xC3\xB6rse \"1\"",
                     "https://x/{symbol}",
                     "s",
                     {},
                     m::QuoteSelectorMode::table,
                     "table",
                     {{"price", ".p", "\\d+"}},
                     "de-DE",
                     "",
                     m::QuoteJsonPath{"$.p", {}, "$.l", {}, {}},
                     {{"price", "Close", 2, std::nullopt}},
                     true,
                     "2026-01-01T00:00:00.000Z"};
    // The path object is created first because json_path is an empty optional by default; only
    // then can beta be set through it.
    m::StatisticsServer s{};
    s.name = "stats";
    s.json_path = m::StatisticsJsonPath{};
    s.json_path->beta = "$.beta";
    s.disabled_keys = {m::StatisticKey::beta, m::StatisticKey::expense_ratio};
    m::ImportServer i{"imp", "info", {},  "en-US", "u", "json", "1d",
                      "t",   "p",    "o", {},      {},  "v",    {}};
    // The same server twice checks that a list keeps its order and does not merge equal entries.
    full.quote_servers = {q, q};
    full.import_servers = {i};
    full.statistics_servers = {s};
    std::string text = m::write_server_config_file(full);
    EXPECT_NE(text.find("\"name\": \"B\xC3\xB6rse \\\"1\\\"\""), std::string::npos);
    EXPECT_NE(text.find("\n      \"htmlRules\": [\n        {\n          \"field\": \"price\",\n"),
              std::string::npos);
    // Each array element gets its own line, two spaces deeper than its member, also for plain
    // strings.
    EXPECT_NE(
        text.find(
            "\n      \"disabledKeys\": [\n        \"beta\",\n        \"expenseRatio\"\n      ],\n"),
        std::string::npos);
    // The text ends at the closing brace. A caller that wants a final newline has to add it.
    EXPECT_FALSE(text.ends_with("\n"));
    auto back = m::parse_server_config_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, full);
    // The record must also survive the route through a JSON value, which has sorted keys, and the
    // route through compact text for a single list.
    EXPECT_EQ(m::read_record<m::ServerConfigFile>(m::write_record_value(full)), full);
    EXPECT_EQ(m::parse_quote_servers_json(m::write_record(full.quote_servers)), full.quote_servers);
}
