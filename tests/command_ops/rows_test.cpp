// Every row's argument decoding: the keys are decoded in order, each required key has its
// missing-key and wrong-type texts, optional keys accept null and absence, extra keys are
// ignored, a failing key stops before the work, and a row whose module is not built is an
// unknown command. The real rows are decoded without running their work; the work itself is
// replaced only in a table of the test's own.

#include "command_ops/rows.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "models/app_settings_codec.hpp"
#include "support.hpp"

namespace co = morrowdesk::command_ops;
using morrowdesk::test::call;
using morrowdesk::test::call_in;
using nlohmann::json;

namespace {

// Runs just the decoding step of a row. On success the result is a JSON array with one entry per
// argument of the row; on failure it is the error text.
std::expected<json, std::string> decode(const co::CommandRow& row, const json& args,
                                        bool raw = false) {
    return row.decode(co::ArgReader(row.name, args, raw));
}

// Work calls of the test table, in order.
struct WorkLog {
    // Guards calls, so work that runs on another thread can add to the log while the test reads
    // it.
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> calls;
    void add(std::string name, json args) {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(name), std::move(args));
    }
    // Hands over the recorded calls and leaves the log empty, so the next check sees just what
    // happened since this one.
    std::vector<std::pair<std::string, json>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};
// Gives the lambdas in the constant table a log to write to, since they capture nothing. The log
// is created on first use and shared by all tests in the process.
WorkLog& work_log() {
    static WorkLog log;
    return log;
}

using namespace co::rows;
constexpr std::array TEST_TABLE{
    cmd<[](const co::Text& from, const co::Text& to) {
        work_log().add("range", json::array({from, to}));
    },
        Req<"from", co::Text>, Req<"to", co::Text>>("test_range"),
    cmd<[](const co::TextList& ids) -> co::Status {
        // Logged before the check for "1", so a call that ends in failure is recorded as well.
        work_log().add("delete_many", json::array({ids}));
        if (ids.size() == 1 && ids[0] == "1") return std::unexpected("Cannot delete a system item");
        return {};
    },
        Req<"ids", co::TextList>>("test_delete_many"),
};

// Builds a valid value for one argument from its type, to be used both as input and as the value
// expected back from decoding.
json sample(const co::ArgSpec& a) {
    // A record type without an entry here makes at() throw, so a row that takes a new record type
    // needs a sample added.
    static const std::map<std::string_view, json> records = {
        {"InvestmentItem",
         {{"id", ""},
          {"symbol", "SYM"},
          {"name", "Item"},
          {"category", "stock"},
          {"currencyConversionEnabled", false},
          {"isSystem", false}}},
        {"Transaction",
         {{"id", ""},
          {"item_id", "5"},
          {"type", "buy"},
          {"date", "2024-01-02"},
          {"quantity", 2.0}}},
        {"RecurringTransaction",
         {{"id", ""},
          {"item_id", "5"},
          {"type", "buy"},
          {"frequency", "monthly"},
          {"start_date", "2024-01-01"}}},
        {"SplitApplyPayload",
         {{"itemId", "5"},
          {"formula", "q*2"},
          {"startDate", "2024-01-01"},
          {"endDate", "2024-02-01"},
          {"startAt", "a"},
          {"endAt", "b"},
          {"affectedQuoteIds", {"1", "2"}}}},
        {"QuoteHistoryRowIn",
         {{"id", ""}, {"item_id", "5"}, {"timestamp", "2024-01-02T00:00:00Z"}, {"price", 1.5}}},
        {"ImportServer",
         {{"name", "imp"},
          {"numberFormat", "en"},
          {"url", "http://x"},
          {"format", "csv"},
          {"interval", "1d"},
          {"timeField", "t"},
          {"priceField", "p"}}},
        {"QuoteServer",
         {{"name", "q"}, {"url", "http://x"}, {"numberFormat", "en"}, {"jsRendered", false}}},
        {"StatisticsServer", {{"name", "s"}, {"url", "http://x"}, {"numberFormat", "en"}}},
        {"ExportPayload",
         {{"title", "T"}, {"columns", {"a"}}, {"rows", {{{"a", 1}}}}, {"sheets", nullptr}}},
        {"ItemStatisticInput", {{"key", "beta"}, {"value", 1.25}}},
        {"StatisticKey", "beta"},
        {"JsRuntimeInstallRequest", {{"manifestUrl", nullptr}, {"forceReinstall", true}}},
        {"AppSettings",
         [] {
             // Starts from what the record's own writer produces, so the sample keeps all required
             // fields when the settings struct changes.
             auto s = morrowdesk::models::write_record_value(morrowdesk::models::AppSettings{});
             s["locale"] = "de-DE";
             return s;
         }()},
    };
    json one;
    // Text carries its key, so two swapped arguments are noticed: key "from" gives "v-from" and
    // key "to" gives "v-to".
    if (a.type == "text")
        one = "v-" + std::string(a.key);
    else if (a.type == "flag")
        one = true;
    else
        one = records.at(a.type);
    if (!a.list) return one;
    // A text list gets two different elements, such as ["v-ids", "second"], so a lost or reordered
    // element shows up. Other lists hold one sample.
    if (a.type == "text") return json::array({one, "second"});
    return json::array({one});
}

// Gives the wording that the readers use for the type they wanted.
std::string expected_kind(const co::ArgSpec& a) {
    // Has to come first: for a list, a.type names the element, yet a plain integer in its place is
    // refused as not being a sequence.
    if (a.list) return "a sequence";
    if (a.type == "text") return "a string";
    if (a.type == "flag") return "a boolean";
    if (a.type == "object") return "a map";
    if (a.type == "StatisticKey") return "string or map";
    return "struct " + std::string(a.type);
}

// Fills in the optional arguments too, so a test can spoil or remove a single key and know that
// the others are valid.
json full_args(const co::CommandRow& row) {
    json args = json::object();
    for (const auto& a : row.args) args[std::string(a.key)] = sample(a);
    return args;
}

// Every member of `part` is in `whole` with the same value (records come back with all their
// fields written).
bool contains(const json& whole, const json& part) {
    // Objects may have additional members in whole, so {"a":1} is contained in {"a":1,"b":null}
    // but not the other way round. The rule applies at each depth through the recursion.
    if (part.is_object()) {
        if (!whole.is_object()) return false;
        for (auto it = part.begin(); it != part.end(); ++it) {
            if (!whole.contains(it.key()) || !contains(whole[it.key()], it.value())) return false;
        }
        return true;
    }
    if (part.is_array()) {
        // Arrays get no such leeway: the length must agree and elements are compared position by
        // position.
        if (!whole.is_array() || whole.size() != part.size()) return false;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (!contains(whole[i], part[i])) return false;
        }
        return true;
    }
    return whole == part;
}

// Builds the common frame of argument errors: key "id", command "delete_item" and failure "x" give
// "invalid args `id` for command `delete_item`: x".
std::string wrapped(std::string_view key, std::string_view command, std::string_view failure) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(failure);
}

}  // namespace

TEST(Rows, EveryRowDecodesItsKeysInOrderAndIgnoresExtraKeys) {
    for (const auto& row : co::command_table()) {
        json args = full_args(row);
        args["unrelatedExtraKey"] = {{"anything", 1}};
        auto decoded = decode(row, args);
        ASSERT_TRUE(decoded) << row.name << ": " << decoded.error();
        // Besides showing that the extra key added nothing, this has to stop the test on a
        // mismatch, because the loop below indexes both sides.
        ASSERT_EQ(decoded->size(), row.args.size()) << row.name;
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            // Entry i must belong to argument i, which checks the order. Containment is used
            // instead of equality because a decoded record may have more fields than its sample.
            EXPECT_TRUE(contains((*decoded)[i], sample(row.args[i])))
                << row.name << " key " << row.args[i].key << ": " << (*decoded)[i].dump();
        }
    }
}

TEST(Rows, EveryRequiredKeyHasItsMissingAndWrongTypeText) {
    int checked = 0;
    for (const auto& row : co::command_table()) {
        for (const auto& a : row.args) {
            const std::string key(a.key);
            json args = full_args(row);
            // An integer is wrong for all argument types in the table, so one value serves for
            // each key. The rest of the arguments stay valid, so the error can come from this key
            // alone.
            args[key] = 7;
            auto r = decode(row, args);
            ASSERT_FALSE(r) << row.name << " " << key;
            EXPECT_EQ(r.error(),
                      wrapped(a.key, row.name,
                              "invalid type: integer `7`, expected " + expected_kind(a)));
            // Absence and null are errors just for required keys; the next test covers the
            // optional ones.
            if (!a.optional) {
                args.erase(key);
                r = decode(row, args);
                ASSERT_FALSE(r) << row.name << " " << key;
                EXPECT_EQ(r.error(), wrapped(a.key, row.name,
                                             "command " + std::string(row.name) +
                                                 " missing required key " + key));
                // Null takes a different path from absence: the key is found, so the text speaks
                // of an invalid type and not of a missing key.
                args[key] = nullptr;
                r = decode(row, args);
                ASSERT_FALSE(r) << row.name << " " << key;
                // Compared up to "expected " because the wording after it is not fixed here for
                // null.
                EXPECT_EQ(
                    r.error().rfind(wrapped(a.key, row.name, "invalid type: null, expected "), 0),
                    0u)
                    << r.error();
            }
            ++checked;
        }
    }
    // Has to be updated by hand when a row gains or loses an argument. It also keeps the test from
    // passing when the loops visit nothing.
    EXPECT_EQ(checked, 89);  // every argument of the index
}

TEST(Rows, OptionalKeysAcceptNullAndAbsence) {
    for (const auto& row : co::command_table()) {
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            const auto& a = row.args[i];
            if (!a.optional) continue;
            // Both forms must decode to the same thing, so the work cannot tell a key that was
            // left out from one that was null.
            for (bool absent : {true, false}) {
                json args = full_args(row);
                if (absent)
                    args.erase(std::string(a.key));
                else
                    args[std::string(a.key)] = nullptr;
                auto r = decode(row, args);
                ASSERT_TRUE(r) << row.name << " " << a.key << ": " << r.error();
                // An absent argument still takes up its place as null, so the arguments after it
                // keep their positions.
                EXPECT_TRUE((*r)[i].is_null()) << row.name << " " << a.key;
            }
        }
    }
}

TEST(Rows, AFailingKeyStopsBeforeTheWorkAndTheWorkGetsTheDecodedValues) {
    // The log is shared across the process, so whatever earlier calls left in it is dropped first.
    work_log().take();
    auto r = call_in(TEST_TABLE, "test_range", {{"from", "a"}, {"to", 5}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "invalid args `to` for command `test_range`: invalid type: integer `5`, "
              "expected a string");
    // The first element is valid and the second is not. The whole list is refused, so the work
    // does not get a partial one.
    r = call_in(TEST_TABLE, "test_delete_many", {{"ids", {"1", 2}}});
    ASSERT_TRUE(r && !*r);
    // Neither failed call reached its work, although "from" had already been decoded in the first
    // one.
    EXPECT_TRUE(work_log().take().empty());

    r = call_in(TEST_TABLE, "test_range", {{"from", "a"}, {"to", "b"}, {"extra", 1}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    // An empty list reaches the work; the work's failure is the answer unchanged.
    r = call_in(TEST_TABLE, "test_delete_many", {{"ids", json::array()}});
    ASSERT_TRUE(r && *r);
    r = call_in(TEST_TABLE, "test_delete_many", {{"ids", {"1"}}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "Cannot delete a system item");
    // The call with the additional key is logged as ["a", "b"], without that key. The last entry
    // is the call that failed in its work, which shows that the work really ran.
    const std::vector<std::pair<std::string, json>> expected = {
        {"range", json::array({"a", "b"})},
        {"delete_many", json::array({json::array()})},
        {"delete_many", json::array({json::array({"1"})})},
    };
    EXPECT_EQ(work_log().take(), expected);
}

TEST(Rows, TheFirstFailingKeyIsReportedAndLaterKeysAreNotRead) {
    // "to" carries a wrong type, but the missing "from" comes first.
    auto r = call("get_quote_history", {{"itemId", "1"}, {"to", 5}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "invalid args `from` for command `get_quote_history`: command get_quote_history "
              "missing required key from");
    // An empty object is enough to get the missing-key text, since decoding fails before the work
    // is started.
    r = call("get_qty_and_cost", json::object());
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "invalid args `itemId` for command `get_qty_and_cost`: command get_qty_and_cost "
              "missing required key itemId");
    // A body that is not an object has no keys; a raw byte body fails every key.
    r = call("delete_item", json::array({"7"}));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(
        r->error(),
        "invalid args `id` for command `delete_item`: command delete_item missing required key id");
    // The last argument marks the body as raw bytes. requestId is optional and could be left out
    // of a JSON body, but with raw bytes even an optional key is an error.
    r = call("cancel_fetch_quotes", json::object(), true);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(
        r->error(),
        "invalid args `requestId` for command `cancel_fetch_quotes`: command cancel_fetch_quotes "
        "expected a value for key requestId but the IPC call used a bytes payload");
}

TEST(Rows, RecordFieldFailuresAndEnumNamesUseTheRecordReadersText) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // The frame names the command's argument, not the place inside it: an integer id within tx is
    // reported under `tx`, and a bad second list element under `ids` without its index. Enum names
    // are case-sensitive, so marketcap does not match marketCap, and the text "true" is not taken
    // as a boolean.
    const Case cases[] = {
        {"save_item",
         {{"item",
           {{"id", ""},
            {"symbol", "S"},
            {"name", "N"},
            {"isSystem", false},
            {"currencyConversionEnabled", false}}}},
         "invalid args `item` for command `save_item`: missing field `category`"},
        {"save_transaction",
         {{"tx", {{"id", 7}, {"item_id", "1"}, {"type", "buy"}, {"date", "d"}}}},
         "invalid args `tx` for command `save_transaction`: invalid type: integer `7`, expected a "
         "string"},
        {"delete_bulk_quotes",
         {{"ids", {"1", 2}}},
         "invalid args `ids` for command `delete_bulk_quotes`: invalid type: integer `2`, expected "
         "a string"},
        {"delete_item_statistic",
         {{"itemId", "1"}, {"key", "marketcap"}},
         "invalid args `key` for command `delete_item_statistic`: unknown variant `marketcap`, "
         "expected "
         "one of `marketCap`, `trailingPE`, `forwardPE`, `priceToSales`, `priceToBook`, `beta`, "
         "`dividendYield`, `exDividendDate`, `expenseRatio`"},
        {"resolve_document_conflict",
         {{"keepMine", "true"}},
         "invalid args `keepMine` for command `resolve_document_conflict`: invalid type: string "
         "\"true\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        // The command must be known and still fail, so an empty outer optional counts as a test
        // failure too.
        ASSERT_TRUE(r && !*r) << c.command;
        EXPECT_EQ(r->error(), c.error);
    }
}

TEST(Rows, EveryRowDoesItsWorkAndATableAnswersOnlyItsOwnNames) {
    // A row could decode correctly and still have no work attached, which the decoding tests above
    // would not notice.
    for (const auto& row : co::command_table()) EXPECT_NE(row.bind, nullptr) << row.name;
    // An empty result means that the name was not handled. list_items is part of the front-end
    // contract, so finding it here would mean that the lookup had gone beyond the table it was
    // given.
    EXPECT_FALSE(call_in(TEST_TABLE, "list_items", json::object()));  // only the given table
}
