// Portfolio records: reading from JSON values and from JSON text, and their written forms.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/holding_codec.hpp"
#include "models/item_codec.hpp"
#include "models/payloads_codec.hpp"
#include "models/quote_codec.hpp"
#include "models/retrieval_codec.hpp"
#include "models/sidecar_codec.hpp"
#include "models/statistics_codec.hpp"
#include "models/transaction_codec.hpp"
#include "read_cases.hpp"

namespace m = morrowdesk::models;

namespace {

using namespace morrowdesk::models::test;

// Enough fields for a Transaction to read, kept without braces so that a case can append more keys
// before closing the object.
const std::string TX = R"("id":"1","item_id":"2","type":"buy","date":"2024-01-02")";
const std::string ITEM =
    R"("id":"1","symbol":"S","name":"N","category":"c","currencyConversionEnabled":false,"isSystem":false)";

}  // namespace

// Field names match exactly, so ID and itemId count as unknown keys, and unknown keys are skipped
// whatever they hold. A wrong type stops the read at once, while missing fields are looked for
// only after the keys have been visited, and the first in declaration order is named. So {"id":7}
// complains about the integer and not about the absent symbol.
TEST(RecordRead, ItemsAndBookings) {
    // nlohmann::json sorts its keys, so the value path meets amount before price and reports "2",
    // while the text path follows the document and reports "1". ITEM already holds isSystem, so
    // appending it again repeats the key: parsing to a value keeps only the last one, the null,
    // whereas the text path sees both and names the duplicate. An array fills the fields by
    // position and needs all 11 places, with null for absent ones.
    run({
        {reader<m::Transaction>, "{}", "missing field `id`"},
        {reader<m::Transaction>, R"({"id":"1"})", "missing field `item_id`"},
        {reader<m::Transaction>, R"({"ID":"1","item_id":"2","type":"t","date":"d"})",
         "missing field `id`"},
        {reader<m::Transaction>, R"({"id":"1","itemId":"2","type":"t","date":"d"})",
         "missing field `item_id`"},
        {reader<m::Transaction>, "{" + TX + R"(,"extra":[1,{"x":[]}],"more":{"a":null}})", "ok"},
        {reader<m::Transaction>, "{" + TX + R"(,"quantity":"10"})",
         R"(invalid type: string "10", expected f64)"},
        {reader<m::Transaction>, "{" + TX + R"(,"price":"1","amount":"2"})",
         R"(invalid type: string "2", expected f64)", R"(invalid type: string "1", expected f64)"},
        {reader<m::Transaction>, R"(["1","2","t","d",null,null,null,null,null,null,null])", "ok"},
        {reader<m::Transaction>, R"(["1","2","t","d",null,null,null,null,null,null])",
         "invalid length 10, expected struct Transaction with 11 elements"},
        {reader<m::Transaction>, R"(["1","2","t","d",null,null,null,null,null,null,null,null])",
         "invalid length 12, expected fewer elements in array", "trailing characters"},
        {reader<m::Transaction>, R"("x")",
         R"(invalid type: string "x", expected struct Transaction)"},
        {reader<m::InvestmentItem>,
         R"({"id":"1","symbol":"S","name":"N","category":"c","currencyConversionEnabled":true})",
         "missing field `isSystem`"},
        {reader<m::InvestmentItem>, "{" + ITEM + R"(,"isSystem":null})",
         "invalid type: null, expected a boolean", "duplicate field `isSystem`"},
        {reader<m::InvestmentItem>, R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {reader<m::InvestmentItem>, "null", "invalid type: null, expected struct InvestmentItem"},
        {reader<m::RecurringTransaction>, R"({"id":"1","item_id":"2","start_date":"d"})",
         "missing field `type`"},
        {reader<m::RecurringTransaction>,
         R"({"amount":"x","frequency":"f","id":"1","item_id":"2","type":"t"})",
         R"(invalid type: string "x", expected f64)"},
    });
}

// A whole number is accepted for price, but a quoted number or null isn't; null is fine for open.
// An object may leave out the optional fields, yet an array has to spell them out: four elements
// fail where eight with trailing nulls pass.
TEST(RecordRead, QuotesAndSplits) {
    const std::string row = R"("id":"","item_id":"3","timestamp":"2024-01-01T00:00:00.000Z")";
    // With price written before id, sorting brings id first on the value path, so the integer 7 is
    // reported there and the string price on the text path. A failure inside a list surfaces with
    // the element's own message and no index, as for the 5 in third place. When startAt and endAt
    // are both absent, the earlier field is named.
    run({
        {reader<m::QuoteHistoryRowIn>, "{" + row + R"(,"price":12})", "ok"},
        {reader<m::QuoteHistoryRowIn>, "{" + row + R"(,"price":1,"min":1,"max":2,"open":null})",
         "ok"},
        {reader<m::QuoteHistoryRowIn>, "{}", "missing field `id`"},
        {reader<m::QuoteHistoryRowIn>, R"({"id":"","item_id":"3"})", "missing field `timestamp`"},
        {reader<m::QuoteHistoryRowIn>, "{" + row + R"(,"price":null})",
         "invalid type: null, expected f64"},
        {reader<m::QuoteHistoryRowIn>, "{" + row + R"(,"price":"12.5"})",
         R"(invalid type: string "12.5", expected f64)"},
        {reader<m::QuoteHistoryRowIn>, R"({"price":"1","id":7})",
         "invalid type: integer `7`, expected a string",
         R"(invalid type: string "1", expected f64)"},
        {reader<m::QuoteHistoryRowIn>, R"({"id":"","price":"1"})",
         R"(invalid type: string "1", expected f64)"},
        {reader<m::QuoteHistoryRowIn>, R"(["","3","t",1.5,null,null,null,null])", "ok"},
        {reader<m::QuoteHistoryRowIn>, R"(["","3","t",1.5])",
         "invalid length 4, expected struct QuoteHistoryRowIn with 8 elements"},
        {reader<m::QuoteHistoryRowIn>, R"(["","3","t",1.5,null,null,null,null,null])",
         "invalid length 9, expected fewer elements in array", "trailing characters"},
        {reader<std::vector<m::QuoteHistoryRowIn>>, "[]", "ok"},
        {reader<std::vector<m::QuoteHistoryRowIn>>,
         R"([["","3","t",1,null,null,null,null],["","3","t",2,null,null,null,null],5])",
         "invalid type: integer `5`, expected struct QuoteHistoryRowIn"},
        {reader<std::vector<m::QuoteHistoryRowIn>>, "{}", "invalid type: map, expected a sequence"},
        {reader<m::SplitApplyPayload>,
         R"({"itemId":"1","formula":"q/2","startDate":"a","endDate":"b","startAt":"c","endAt":"d","affectedQuoteIds":[]})",
         "ok"},
        {reader<m::SplitApplyPayload>, R"({"affectedQuoteIds":["1",2]})",
         "invalid type: integer `2`, expected a string"},
        {reader<m::SplitApplyPayload>,
         R"({"itemId":"1","formula":"q","startDate":"a","endDate":"b","affectedQuoteIds":[]})",
         "missing field `startAt`"},
        {reader<m::SplitApplyPayload>, R"({"formula":null})",
         "invalid type: null, expected a string"},
        {reader<m::SplitApplyPayload>, R"({"affectedQuoteIds":{}})",
         "invalid type: map, expected a sequence"},
        {reader<m::SplitApplyPayload>, R"(["1","q","a","b","c","d"])",
         "invalid length 6, expected struct SplitApplyPayload with 7 elements"},
    });
}

// A key is read from its exact, case-sensitive name, or from an object with that name as its
// single key and null as its value. For other shapes, such as 5 or an object with two keys, the
// text path gives a bare "expected value" where the value path describes what it found.
TEST(RecordRead, StatisticsKeysAndInputs) {
    // An unknown name is answered with this full list, in this order and quoting, so a change to
    // the accepted keys has to be repeated here.
    const std::string nine =
        "`marketCap`, `trailingPE`, `forwardPE`, `priceToSales`, `priceToBook`, "
        "`beta`, `dividendYield`, `exDividendDate`, `expenseRatio`";
    // For ItemStatisticInput an absent isPercent becomes false, but an explicit null is refused.
    // In an array, key and value need their places while the last two may be left off:
    // ["beta",1.1] reads, and ["beta"] fails with length 1 even though {"key":"beta"} is enough as
    // an object. The message still counts all 4 fields.
    run({
        {reader<m::StatisticKey>, R"("beta")", "ok"},
        {reader<m::StatisticKey>, R"("TrailingPE")",
         "unknown variant `TrailingPE`, expected one of " + nine},
        {reader<m::StatisticKey>, R"({"beta":null})", "ok"},
        {reader<m::StatisticKey>, R"({"beta":1})", "invalid type: integer `1`, expected unit"},
        {reader<m::StatisticKey>, R"({"Beta":null})",
         "unknown variant `Beta`, expected one of " + nine},
        {reader<m::StatisticKey>, "{}", "invalid value: map, expected map with a single key",
         "expected value"},
        {reader<m::StatisticKey>, R"({"beta":null,"marketCap":null})",
         "invalid value: map, expected map with a single key", "expected value"},
        {reader<m::StatisticKey>, "5", "invalid type: integer `5`, expected string or map",
         "expected value"},
        {reader<m::StatisticKey>, "null", "invalid type: null, expected string or map",
         "expected value"},
        {reader<m::ItemStatisticInput>, R"({"key":"beta"})", "ok"},
        {reader<m::ItemStatisticInput>, R"({"key":"beta","isPercent":null})",
         "invalid type: null, expected a boolean"},
        {reader<m::ItemStatisticInput>, R"({"value":1})", "missing field `key`"},
        {reader<m::ItemStatisticInput>, R"({"key":"beta","value":"1.2"})",
         R"(invalid type: string "1.2", expected f64)"},
        {reader<m::ItemStatisticInput>, R"({"key":"beta","raw":5})",
         "invalid type: integer `5`, expected a string"},
        {reader<m::ItemStatisticInput>, R"(["beta",1.1])", "ok"},
        {reader<m::ItemStatisticInput>, R"(["beta"])",
         "invalid length 1, expected struct ItemStatisticInput with 4 elements"},
        {reader<m::ItemStatisticInput>, "[]",
         "invalid length 0, expected struct ItemStatisticInput with 4 elements"},
        {reader<m::ItemStatisticInput>, R"(["beta",1,"1",true,null])",
         "invalid length 5, expected fewer elements in array", "trailing characters"},
        {reader<m::ItemStatisticInput>, "true",
         "invalid type: boolean `true`, expected struct ItemStatisticInput"},
    });
    auto in = m::read_record<m::ItemStatisticInput>(nlohmann::json::parse(R"(["beta",1.1])"));
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, (m::ItemStatisticInput{m::StatisticKey::beta, 1.1, std::nullopt, false}));
}

// Both install request fields may be null or absent, but an array needs a place for each, so
// [null] fails with length 1. For bodyLength, -1 is an invalid value, the right kind of number but
// out of range, while 2.0 is an invalid type even though it is whole.
TEST(RecordRead, RuntimeAndSidecarRecords) {
    // Holds one element for each JsSidecarResponse field, in declaration order; the sixth, 1.5, is
    // price.
    const std::string eleven = R"([12,"body",null,null,null,1.5,null,null,null,null,null])";
    // min is another name for low, and max for high. Both names in one object count as a
    // duplicate, reported under the main name whichever came first. The value path finds this too,
    // because the two keys differ as strings and both survive parsing.
    run({
        {reader<m::JsRuntimeInstallRequest>, "{}", "ok"},
        {reader<m::JsRuntimeInstallRequest>, R"({"manifestUrl":null,"forceReinstall":null})", "ok"},
        {reader<m::JsRuntimeInstallRequest>, R"({"manifestUrl":1})",
         "invalid type: integer `1`, expected a string"},
        {reader<m::JsRuntimeInstallRequest>, R"({"forceReinstall":"yes"})",
         R"(invalid type: string "yes", expected a boolean)"},
        {reader<m::JsRuntimeInstallRequest>, "[null]",
         "invalid length 1, expected struct JsRuntimeInstallRequest with 2 elements"},
        {reader<m::JsRuntimeInstallRequest>, "[null,true,null]",
         "invalid length 3, expected fewer elements in array", "trailing characters"},
        {reader<m::JsRuntimeInstallRequest>, "5",
         "invalid type: integer `5`, expected struct JsRuntimeInstallRequest"},
        {reader<m::JsSidecarResponse>, "{}", "missing field `bodyLength`"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":1})", "missing field `rawBody`"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":1,"rawBody":"","low":1,"min":2})",
         "duplicate field `low`"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":1,"rawBody":"","max":1,"high":2})",
         "duplicate field `high`"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":-1})",
         "invalid value: integer `-1`, expected usize"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":1.5})",
         "invalid type: floating point `1.5`, expected usize"},
        {reader<m::JsSidecarResponse>, R"({"bodyLength":2.0})",
         "invalid type: floating point `2.0`, expected usize"},
        {reader<m::JsSidecarResponse>, eleven, "ok"},
        {reader<m::JsSidecarResponse>, R"([12,"body",null,null,null,1.5,null,null,null,null])",
         "invalid length 10, expected struct JsSidecarResponse with 11 elements"},
        {reader<m::JsSidecarResponse>, R"("x")",
         R"(invalid type: string "x", expected struct JsSidecarResponse)"},
    });
    // Blanks, tabs, carriage returns and line feeds around the record are skipped; anything else
    // after it would be trailing characters.
    auto r = m::parse_record_text<m::JsSidecarResponse>(" \r\n\t" + eleven + "\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body_length, 12u);
    EXPECT_EQ(r->raw_body, "body");
    EXPECT_EQ(r->price, 1.5);
    EXPECT_FALSE(r->error);
    auto alias = m::parse_record_text<m::JsSidecarResponse>(
        R"({"bodyLength":0,"rawBody":"","min":1,"max":2,"error":""})");
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_EQ(alias->low, 1.0);
    EXPECT_EQ(alias->high, 2.0);
    EXPECT_EQ(alias->error, "");  // an empty error still counts as present
}

// columns and rows may be absent, but null is refused for columns; title and sheets accept both.
// The array form shows the same defaults: [] and [[],[]] both fail with length 2, because the
// first two places can be filled in and the third is the first that can't.
TEST(RecordRead, ExportPayloads) {
    // A failure inside a sheet surfaces with its own message, so a sheet without columns reads
    // like a missing field of the payload. Each row has to be a map, but its cells aren't limited
    // to plain values: {"a":[1]} passes and the 2 after it fails.
    run({
        {reader<m::ExportPayload>, "{}", "ok"},
        {reader<m::ExportPayload>, R"({"title":null,"sheets":null})", "ok"},
        {reader<m::ExportPayload>, "[]",
         "invalid length 2, expected struct ExportPayload with 4 elements"},
        {reader<m::ExportPayload>, "[[],[]]",
         "invalid length 2, expected struct ExportPayload with 4 elements"},
        {reader<m::ExportPayload>, "[[],[],null]",
         "invalid length 3, expected struct ExportPayload with 4 elements"},
        {reader<m::ExportPayload>, "[[],[],null,null,1]",
         "invalid length 5, expected fewer elements in array", "trailing characters"},
        {reader<m::ExportPayload>, R"({"columns":1})",
         "invalid type: integer `1`, expected a sequence"},
        {reader<m::ExportPayload>, R"({"columns":[1]})",
         "invalid type: integer `1`, expected a string"},
        {reader<m::ExportPayload>, R"({"rows":[{"a":[1]},2]})",
         "invalid type: integer `2`, expected a map"},
        {reader<m::ExportPayload>, R"({"columns":null})",
         "invalid type: null, expected a sequence"},
        {reader<m::ExportPayload>, R"({"title":1})",
         "invalid type: integer `1`, expected a string"},
        {reader<m::ExportPayload>, R"({"sheets":1})",
         "invalid type: integer `1`, expected a sequence"},
        {reader<m::ExportPayload>, R"({"sheets":[{"title":"t"}]})", "missing field `columns`"},
        {reader<m::ExportPayload>, "false",
         "invalid type: boolean `false`, expected struct ExportPayload"},
        {reader<m::ExportSheetPayload>, R"({"title":"t"})", "missing field `columns`"},
        {reader<m::ExportSheetPayload>, "[null,[],[]]", "ok"},
        {reader<m::ExportSheetPayload>, "[null]",
         "invalid length 1, expected struct ExportSheetPayload with 3 elements"},
    });
    auto empty_sheets = m::read_record<m::ExportPayload>(nlohmann::json::parse(R"({"sheets":[]})"));
    ASSERT_TRUE(empty_sheets);
    EXPECT_TRUE(empty_sheets->sheets.has_value());  // present and empty differs from absent
}

// The tables above compare bare messages; parse_record_text adds line and column. A repeated key
// is reported at its closing quote (column 14 in the first case), a missing field at the closing
// brace (column 10), a wrong number at its last digit, and a surplus element at the element itself
// rather than at the comma before it.
TEST(RecordRead, TextFailuresCarryTheirPosition) {
    struct Case {
        std::string (*read)(std::string_view);
        std::string input;
        std::string expected;
    };
    auto tx = [](std::string_view t) {
        auto r = m::parse_record_text<m::Transaction>(t);
        return r ? std::string("ok") : r.error();
    };
    auto sidecar = [](std::string_view t) {
        auto r = m::parse_record_text<m::JsSidecarResponse>(t);
        return r ? std::string("ok") : r.error();
    };
    // Goes under an unknown key, whose value is skipped. Skipping must neither apply the depth
    // limit that stops parse_json_text at 128 levels nor run out of stack on 10000.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Skipped values still have to be valid JSON: the stray brace inside zz is refused at column
    // 10. The clash of low and min is placed at the end of the min key, column 43, but named after
    // low.
    const Case cases[] = {
        {tx, R"({"id":"1","id":"2"})", "duplicate field `id` at line 1 column 14"},
        {tx, R"({"id":"1"})", "missing field `item_id` at line 1 column 10"},
        {tx, "{\n  \"id\": 7\n}",
         "invalid type: integer `7`, expected a string at line 2 column 9"},
        {tx, "[\"1\"]",
         "invalid length 1, expected struct Transaction with 11 elements at line 1 column 5"},
        {tx, "\"x\"", "invalid type: string \"x\", expected struct Transaction at line 1 column 3"},
        {tx, "[]",
         "invalid length 0, expected struct Transaction with 11 elements at line 1 column 2"},
        {tx, "", "EOF while parsing a value at line 1 column 0"},
        {sidecar, R"({"bodyLength":1,"rawBody":"x","low":1,"min":2})",
         "duplicate field `low` at line 1 column 43"},
        {sidecar, R"({"bodyLength":-1})",
         "invalid value: integer `-1`, expected usize at line 1 column 16"},
        {sidecar, R"({"bodyLength":1.5})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 17"},
        {sidecar, R"([1,"x",null,null,null,null,null,null,null,null,null,2])",
         "trailing characters at line 1 column 53"},
        {sidecar, R"({"bodyLength":1,"rawBody":"x"} {})",
         "trailing characters at line 1 column 32"},
        {sidecar, R"({"zz":)" + deep + R"(,"bodyLength":1,"rawBody":""})", "ok"},
        {sidecar, R"({"zz":[1,}],"bodyLength":1,"rawBody":""})",
         "expected value at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(RecordWrite, EveryKeyInDeclarationOrderAbsentAsNull) {
    // ITEM sets six of the fourteen keys; the other eight have to appear as null in their declared
    // places, not at the end.
    auto item = m::read_record<m::InvestmentItem>(nlohmann::json::parse("{" + ITEM + "}"));
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(
        m::write_record(*item),
        R"({"id":"1","symbol":"S","name":"N","category":"c","color":null,"note":null,"serverId":null,)"
        R"("importServerId":null,"importSymbol":null,"statisticsServerId":null,"statisticsSymbol":null,)"
        R"("currencyConversionEnabled":false,"currencyConversionItemId":null,"isSystem":false})");

    // The five empty braces are price, open, low, high and volume. They are set by position, so
    // reordering the fields changes what this line means.
    m::QuoteResultOut cancelled{"AAPL",     {}, {}, {}, {}, {}, "2026-01-02T03:04:05.000Z",
                                "Cancelled"};
    const std::string cancelled_text =
        R"({"symbol":"AAPL","price":null,"open":null,"low":null,"high":null,"volume":null,)"
        R"("timestamp":"2026-01-02T03:04:05.000Z","error":"Cancelled"})";
    EXPECT_EQ(m::write_record(cancelled), cancelled_text);
    // A nested record is written exactly as it is on its own, which is why the text can be reused.
    EXPECT_EQ(m::write_record(m::QuoteProgressOut{std::nullopt, "7", cancelled}),
              R"({"requestId":null,"itemId":"7","result":)" + cancelled_text + "}");

    // NaN, infinity and absent fields all come out as null, since JSON has no form for the first
    // two. A reader can't tell the three apart afterwards.
    EXPECT_EQ(
        m::write_record(
            std::vector<m::HistoricalQuoteRowOut>{{"t", std::nan(""), 1.5, {}, {}, INFINITY}}),
        R"([{"timestamp":"t","price":null,"open":1.5,"low":null,"high":null,"volume":null,"error":null}])");
    EXPECT_EQ(m::write_record(std::vector<m::Transaction>{}), "[]");
    EXPECT_EQ(m::write_record(std::map<std::string, std::vector<m::Transaction>>{}), "{}");
    EXPECT_EQ(m::write_record(m::SplitApplyResult{}),
              R"({"updatedQuotes":0,"updatedTransactions":0})");
    EXPECT_EQ(
        m::write_record(
            m::GeneratedRecurringInstance{"9", "2", "Fund", "buy", "d", 1.0, {}, {}, {}}),
        R"({"transaction_id":"9","item_id":"2","item_name":"Fund","tx_type":"buy","date":"d",)"
        R"("quantity":1.0,"price":null,"amount":null,"taxes":null})");

    // A list that was never set is kept apart from one that is set but empty: null against [].
    // Without the emplace() call both records would write null.
    m::TestServerResultOut none{};
    m::TestServerResultOut empty{};
    empty.table_matches.emplace();
    EXPECT_TRUE(m::write_record(none).ends_with(R"("tableMatches":null})"));
    EXPECT_TRUE(m::write_record(empty).ends_with(R"("tableMatches":[]})"));

    // The enum goes out under its wire name exDividendDate, not under its C++ name.
    EXPECT_EQ(
        m::write_record(m::ItemStatistic{m::StatisticKey::ex_dividend_date, {}, {}, false, {}, {}}),
        R"({"key":"exDividendDate","value":null,"raw":null,"isPercent":false,"source":null,"updateTimestamp":null})");
    EXPECT_EQ(m::write_record(m::FetchItemStatisticsOut{}),
              R"({"statistics":[],"matches":[],"error":null})");
    EXPECT_EQ(m::write_record(m::JsRuntimeCancelResult{}),
              R"({"accepted":false,"operationId":null})");
    EXPECT_EQ(m::write_record(m::PortfolioActionErrorMenuPayload{"save", "disk full", false}),
              R"({"action":"save","message":"disk full","retryable":false})");
    EXPECT_EQ(m::write_record(std::optional<m::CsvFilePick>{}), "null");
    // The empty regex stays an empty string while the unset selector becomes null, so the two
    // states remain distinct in the request.
    EXPECT_EQ(
        m::write_record(m::JsSidecarRequest{"https://x/?s=A", true, std::nullopt, "", "en-US"}),
        R"({"url":"https://x/?s=A","bodyOnly":true,"htmlSelector":null,"regex":"","numberFormat":"en-US"})");
}

// nlohmann::json sorts its keys, so the dump starts with amount and not with id, the first
// declared field. Reading the value back doesn't depend on that order, as fields are found by
// name.
TEST(RecordWrite, ValueFormSortsKeysAndRoundTrips) {
    m::Transaction tx{"1", "2", "buy", "d", 3.0, std::nan(""), {}, {}, "a\x01\"b", {}, {}};
    nlohmann::json v = m::write_record_value(tx);
    EXPECT_EQ(
        v.dump(),
        R"({"amount":null,"date":"d","id":"1","item_id":"2","mirror_tx_id":null,)"
        R"("notes":"a\u0001\"b","price":null,"quantity":3.0,"recurring_id":null,"taxes":null,"type":"buy"})");
    auto back = m::read_record<m::Transaction>(v);
    ASSERT_TRUE(back) << back.error();
    tx.price.reset();  // NaN is written as null and reads back as absent
    // Without the reset this would fail twice over: an absent price isn't NaN, and NaN doesn't
    // equal even itself.
    EXPECT_EQ(*back, tx);
    // The text is written after the reset, so this round trip covers the absent price and the
    // escaped notes, not the NaN.
    auto text_back = m::parse_record_text<m::Transaction>(m::write_record(tx));
    ASSERT_TRUE(text_back) << text_back.error();
    EXPECT_EQ(*text_back, tx);
}

TEST(RecordRead, DescriptionsOfOffendingValues) {
    // Chosen once: integral floats keep ".0", control characters show as \u{hex}, quotes and
    // backslashes are escaped, other text is shown as it is.
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"quantity":"a\u0001\"\\é"})", R"(invalid type: string "a\u{1}\"\\é", expected f64)"},
        {R"({"id":2.0})", "invalid type: floating point `2.0`, expected a string"},
        {R"({"id":-3})", "invalid type: integer `-3`, expected a string"},
        {R"({"id":1e300})", "invalid type: floating point `1e300`, expected a string"},
        {R"({"id":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"id":[]})", "invalid type: sequence, expected a string"},
        {R"({"id":{}})", "invalid type: map, expected a string"},
    };
    // Each input has a single key, so the order of visiting can't make the two paths differ and
    // one expected text serves both.
    for (const auto& c : cases) {
        EXPECT_EQ(via_value<m::Transaction>(c.input), c.expected) << c.input;
        EXPECT_EQ(via_text<m::Transaction>(c.input), c.expected) << c.input;
    }
}

// ordered_json keeps price first, as in the document, yet the message is about amount: read_record
// visits the keys sorted for this type as well. The missing item_id isn't named because the wrong
// type stops the read first.
TEST(RecordRead, OrderedValuesAreVisitedInByteOrderToo) {
    auto v = nlohmann::ordered_json::parse(R"({"price":"1","amount":"2","id":"1"})");
    auto r = m::read_record<m::Transaction>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"(invalid type: string "2", expected f64)");
}
