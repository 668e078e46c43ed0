// Every row's argument decoding against recording fakes: the keys reach the operation in
// order, each required key has its missing-key and wrong-type texts, optional keys accept
// null and absence, extra keys are ignored, and an empty slot is an unknown command.

#include <gtest/gtest.h>

#include <set>

#include "app_info_ops/app_info_ops.hpp"
#include "support.hpp"

namespace co = morrowdesk::command_ops;
using morrowdesk::test::call;
using morrowdesk::test::Recorder;
using nlohmann::json;

namespace {

// Rows answered without any operation slot.
const std::set<std::string_view> NO_SLOT = {"health_status",
                                            "get_app_version",
                                            "get_build_number",
                                            "get_runtime_platform",
                                            "get_help_text",
                                            "get_release_notes_text",
                                            "get_oss_licenses_text",
                                            "get_installer_license_text",
                                            "open_about",
                                            "quit_app",
                                            "log_info",
                                            "log_frontend_error",
                                            "choose_drive_portfolio_destination",
                                            "get_url_content_length_head",
                                            "get_settings",
                                            "save_settings"};

// The slot a row calls last, where its name differs from the command's.
std::string slot_of(std::string_view command) {
    if (command == "get_portfolio_dirty") return "is_dirty";
    if (command == "cancel_file_access_wait") return "cancel_blocked_waits";
    if (command == "retry_portfolio_flush") return "flush_active_portfolio_to_disk";
    return std::string(command);
}

json sample(const co::ArgSpec& a) {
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
        {"AppSettings", {{"locale", "de-DE"}}},  // never decoded whole here
    };
    json one;
    if (a.type == "text")
        one = "v-" + std::string(a.key);
    else if (a.type == "flag")
        one = true;
    else
        one = records.at(a.type);
    if (!a.list) return one;
    if (a.type == "text") return json::array({one, "second"});
    return json::array({one});
}

std::string expected_kind(const co::ArgSpec& a) {
    if (a.list) return "a sequence";
    if (a.type == "text") return "a string";
    if (a.type == "flag") return "a boolean";
    if (a.type == "object") return "a map";
    if (a.type == "StatisticKey") return "string or map";
    return "struct " + std::string(a.type);
}

json full_args(const co::CommandRow& row) {
    json args = json::object();
    for (const auto& a : row.args) args[std::string(a.key)] = sample(a);
    return args;
}

// Every member of `part` is in `whole` with the same value (records come back with all their
// fields written).
bool contains(const json& whole, const json& part) {
    if (part.is_object()) {
        if (!whole.is_object()) return false;
        for (auto it = part.begin(); it != part.end(); ++it) {
            if (!whole.contains(it.key()) || !contains(whole[it.key()], it.value())) return false;
        }
        return true;
    }
    if (part.is_array()) {
        if (!whole.is_array() || whole.size() != part.size()) return false;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (!contains(whole[i], part[i])) return false;
        }
        return true;
    }
    return whole == part;
}

std::string wrapped(std::string_view key, std::string_view command, std::string_view failure) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(failure);
}

class Rows : public ::testing::Test {
protected:
    void SetUp() override {
        morrowdesk::app_info_ops::set_quit_handler(
            [this](int code) { quit_codes_.push_back(code); });
    }
    void TearDown() override { morrowdesk::app_info_ops::set_quit_handler({}); }

    Recorder rec_;
    std::vector<int> quit_codes_;
};

}  // namespace

TEST_F(Rows, EveryOperationRowPassesItsDecodedKeysInOrderAndIgnoresExtraKeys) {
    for (const auto& row : co::command_table()) {
        if (NO_SLOT.contains(row.name)) continue;
        rec_.clear();
        json args = full_args(row);
        args["unrelatedExtraKey"] = {{"anything", 1}};
        auto r = call(row.name, args);
        ASSERT_TRUE(r) << row.name;
        ASSERT_TRUE(*r) << row.name << ": " << r->error();
        auto calls = rec_.calls();
        ASSERT_FALSE(calls.empty()) << row.name;
        const auto& last = calls.back();
        EXPECT_EQ(last.slot, slot_of(row.name));
        if (row.name == "retry_portfolio_flush") continue;  // its arguments are checked below
        ASSERT_EQ(last.args.size(), row.args.size()) << row.name;
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            EXPECT_TRUE(contains(last.args[i], sample(row.args[i])))
                << row.name << " key " << row.args[i].key << ": " << last.args[i].dump();
        }
    }
}

TEST_F(Rows, EveryRequiredKeyHasItsMissingAndWrongTypeTextAndStopsBeforeTheOperation) {
    int checked = 0;
    for (const auto& row : co::command_table()) {
        for (const auto& a : row.args) {
            const std::string key(a.key);
            rec_.clear();
            json args = full_args(row);
            args[key] = 7;
            auto r = call(row.name, args);
            ASSERT_TRUE(r && !*r) << row.name << " " << key;
            EXPECT_EQ(r->error(),
                      wrapped(a.key, row.name,
                              "invalid type: integer `7`, expected " + expected_kind(a)));
            if (!a.optional) {
                args.erase(key);
                r = call(row.name, args);
                ASSERT_TRUE(r && !*r) << row.name << " " << key;
                EXPECT_EQ(r->error(), wrapped(a.key, row.name,
                                              "command " + std::string(row.name) +
                                                  " missing required key " + key));
                args[key] = nullptr;
                r = call(row.name, args);
                ASSERT_TRUE(r && !*r) << row.name << " " << key;
                EXPECT_EQ(
                    r->error().rfind(wrapped(a.key, row.name, "invalid type: null, expected "), 0),
                    0u)
                    << r->error();
            }
            EXPECT_TRUE(rec_.calls().empty()) << row.name << " " << key;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 87);  // every argument of the index
}

TEST_F(Rows, OptionalKeysAcceptNullAndAbsence) {
    for (const auto& row : co::command_table()) {
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            const auto& a = row.args[i];
            if (!a.optional) continue;
            for (bool absent : {true, false}) {
                rec_.clear();
                json args = full_args(row);
                if (absent)
                    args.erase(std::string(a.key));
                else
                    args[std::string(a.key)] = nullptr;
                auto r = call(row.name, args);
                ASSERT_TRUE(r && *r) << row.name << " " << a.key;
                auto calls = rec_.calls();
                ASSERT_EQ(calls.size(), 1u) << row.name;
                EXPECT_TRUE(calls[0].args[i].is_null()) << row.name << " " << a.key;
            }
        }
    }
}

TEST_F(Rows, TheFirstFailingKeyIsReportedAndLaterKeysAreNotRead) {
    // "to" carries a wrong type, but the missing "from" comes first.
    auto r = call("get_quote_history", {{"itemId", "1"}, {"to", 5}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(),
              "invalid args `from` for command `get_quote_history`: command get_quote_history "
              "missing required key from");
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
    r = call("cancel_fetch_quotes", json::object(), true);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(
        r->error(),
        "invalid args `requestId` for command `cancel_fetch_quotes`: command cancel_fetch_quotes "
        "expected a value for key requestId but the IPC call used a bytes payload");
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(Rows, RecordFieldFailuresAndEnumNamesUseTheRecordReadersText) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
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
        ASSERT_TRUE(r && !*r) << c.command;
        EXPECT_EQ(r->error(), c.error);
    }
    EXPECT_TRUE(rec_.calls().empty());
}

TEST_F(Rows, EmptyListsReachTheOperation) {
    auto r = call("delete_bulk_quotes", {{"ids", json::array()}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    auto calls = rec_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, json::array({json::array()}));
}

TEST(RowsInstalled, AnEmptySlotIsAnUnknownCommandAndFillingItRoutesTheRow) {
    co::operations() = {};
    int routed = 0;
    for (const auto& row : co::command_table()) {
        if (NO_SLOT.contains(row.name)) {
            EXPECT_TRUE(row.installed()) << row.name;
            ++routed;
            continue;
        }
        json args = full_args(row);
        EXPECT_FALSE(row.installed()) << row.name;
        EXPECT_FALSE(call(row.name, args)) << row.name;
    }
    EXPECT_EQ(routed, 16);

    // retry_portfolio_flush needs both of its operations.
    co::operations().flush_active_portfolio_to_disk = [] { return co::Status{}; };
    EXPECT_FALSE(call("retry_portfolio_flush", json::object()));
    co::operations().cancel_pending_portfolio_flush_timer = [](std::string_view) {};
    EXPECT_TRUE(call("retry_portfolio_flush", json::object()));

    co::operations().delete_item = [](const std::string& id) -> co::Status {
        if (id == "1") return std::unexpected("Cannot delete a system item");
        return {};
    };
    auto r = call("delete_item", {{"id", "1"}});
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), "Cannot delete a system item");
    r = call("delete_item", {{"id", "7"}});
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((**r).is_null());
    co::operations() = {};
}
