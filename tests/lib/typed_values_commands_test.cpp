// What the page sends through the dispatcher is stored as sent or refused with its reason before
// anything is written: figures beyond the bound every writer holds, and days the calendar does
// not have, at each command that takes them.

#include <gtest/gtest.h>

#include <functional>

#include "command_ops/command_ops.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using json = nlohmann::ordered_json;
using cmdtest::call;
using cmdtest::ScopedUserFolders;

const std::string OUT_OF_RANGE =
    " is out of range: a stored figure must be finite and within \u00b19007199254740991";

// Gives each test its own directory and one stored item, whose `id` the payload builders insert.
// The builders take raw json for the fields under test, so a case can send an exact integer, a
// huge double, a null or an impossible date without a C++ type altering it first.
class TypedValueCommands : public ::testing::Test {
protected:
    // Runs after the members are constructed, so `folders` is already in place when the first
    // command is sent.
    void SetUp() override {
        install_operations();
        auto item = call("save_item", {{"item",
                                        {{"id", ""},
                                         {"symbol", "ACME"},
                                         {"name", "Acme"},
                                         {"category", "stock"},
                                         {"currencyConversionEnabled", false},
                                         {"isSystem", false}}}});
        // A fatal failure here makes gtest skip the test body, so no test runs with an empty `id`.
        ASSERT_TRUE(item) << item.error();
        id = (*item)["id"].get<std::string>();
    }

    // `amount` is null, so the stored amount has to come from quantity, price and the zero taxes;
    // the mirror check at the bound relies on that.
    json booking(json date, json quantity, json price) const {
        return {{"id", ""},
                {"item_id", id},
                {"type", "buy"},
                {"date", std::move(date)},
                {"quantity", std::move(quantity)},
                {"price", std::move(price)},
                {"amount", nullptr},
                {"taxes", 0}};
    }
    json quote_row(json timestamp, json price) const {
        return {{"id", ""},
                {"item_id", id},
                {"timestamp", std::move(timestamp)},
                {"price", std::move(price)}};
    }
    // A null `end` gives a rule without an end date. Quantity and taxes are fixed, so only the
    // dates and the price can be the reason for a refusal.
    json rule(json start, json end, json price) const {
        return {{"id", ""},
                {"item_id", id},
                {"type", "buy"},
                {"frequency", "yearly"},
                {"start_date", std::move(start)},
                {"end_date", std::move(end)},
                {"quantity", 1},
                {"price", std::move(price)},
                {"taxes", 0}};
    }
    // Uses EXPECT because ASSERT needs a function returning void. A failed listing returns 0,
    // which would match the expected empty count, but the failure has been recorded by then and
    // the test still fails.
    std::size_t listed(const char* command, const std::string& item) {
        auto rows = call(command, {{"itemId", item}});
        EXPECT_TRUE(rows) << rows.error();
        return rows ? rows->size() : 0;
    }

    // Must stay before `folders`, whose initializer reads its path: members are built in
    // declaration order and destroyed in reverse.
    test::TempDir home;
    ScopedUserFolders folders{home.path()};
    std::string id;
};

// Each refused command is followed by a look at every list it could have touched, so a row written
// before the refusal would show. The second half then stores a figure exactly at the bound,
// proving that the limit itself is allowed.
TEST_F(TypedValueCommands, FiguresBeyondTheBoundAreRefusedAndNothingIsStored) {
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string error;
    };
    // The expected texts show the figure as a double. 9007199254740993 is 2^53 + 1, which no
    // double holds, so it appears as its neighbour 9007199254740992, still one above the bound.
    // The cases use `id`, so they can only be built once SetUp has run.
    const std::vector<Case> cases = {
        {"a booking of 1e300 units at 1e300",
         "save_transaction",
         {{"tx", booking("2024-03-01T10:00:00Z", 1e300, 1e300)}},
         "invalid transaction: quantity 1e300" + OUT_OF_RANGE},
        // JSON carries the integer exactly; a double cannot, so it is refused, not rounded.
        {"units of 9007199254740993",
         "save_transaction",
         {{"tx", booking("2024-03-01T10:00:00Z", 9007199254740993ULL, 1)}},
         "invalid transaction: quantity 9007199254740992" + OUT_OF_RANGE},
        {"a bulk save with one such booking",
         "save_bulk_transactions",
         {{"txs", json::array({booking("2024-03-01T10:00:00Z", 1, 2),
                               booking("2024-03-02T10:00:00Z", 1e300, 1e300)})}},
         "invalid transaction: quantity 1e300" + OUT_OF_RANGE},
        {"a rule booking such a price",
         "save_recurring",
         {{"template", rule("2024-01-01T10:00:00Z", nullptr, 1e300)}},
         "invalid recurring template: price 1e300" + OUT_OF_RANGE},
        {"a quote of 1e300",
         "save_quote",
         {{"row", quote_row("2024-03-01T10:00:00Z", 1e300)}},
         "invalid quote for a new quote (item 'Acme'): price 1e300" + OUT_OF_RANGE},
        {"a quote replacing others",
         "replace_quotes",
         {{"deleteIds", json::array()},
          {"rows", json::array({quote_row("2024-03-01T10:00:00Z", 1e300)})}},
         "invalid quote for a new quote (item 'Acme'): price 1e300" + OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.command, c.args);
        // Stops the whole test, not just this case, because `error()` below may only be read from
        // a failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // In the bulk case the first booking is valid on its own, so zero rows means that one bad
        // entry drops the whole batch.
        EXPECT_EQ(listed("list_transactions", id), 0u);
        // Item 1 receives the counterpart of a stored booking, as the end of this test shows, so
        // it must stay empty too.
        EXPECT_EQ(listed("list_transactions", "1"), 0u) << "no Clearing Account mirror";
        EXPECT_EQ(listed("list_all_quotes", id), 0u);
        EXPECT_EQ(listed("list_recurring", id), 0u);
    }

    // At the bound the figure is stored and listed as sent.
    ASSERT_TRUE(call("save_transaction",
                     {{"tx", booking("2024-03-01T10:00:00Z", 9007199254740991ULL, 1)}}));
    auto rows = call("list_transactions", {{"itemId", id}});
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // Reading as double makes the check independent of whether the figure comes back as an integer
    // or a floating-point number; the bound is exact in both.
    EXPECT_EQ((*rows)[0]["quantity"].get<double>(), 9007199254740991.0);
    auto mirror = call("list_transactions", {{"itemId", "1"}});
    ASSERT_TRUE(mirror) << mirror.error();
    ASSERT_EQ(mirror->size(), 1u);
    // Price 1 and no taxes keep the mirrored amount at 9007199254740991 × 1, still on the bound. A
    // price of 2 would take the amount past it although the quantity is allowed.
    EXPECT_EQ((*mirror)[0]["amount"].get<double>(), 9007199254740991.0);
}

// Runs the same impossible dates through each command that takes one, checks that nothing was
// stored, and then saves dates from both ends of the year range to see them come back in order.
TEST_F(TypedValueCommands, ImpossibleDatesAreRefusedAtEveryDoorAndEveryYearIsKept) {
    struct Door {
        const char* name;
        const char* command;
        // Builds the arguments around a given date. The lambdas capture by reference and call the
        // fixture's builders, so they must not outlive this test body.
        std::function<json(const std::string&)> args;
    };
    // Never asked: the range is read before anything is downloaded.
    const json unreachable_server = {{"name", "none"},
                                     {"info", nullptr},
                                     {"symbolSearchUrl", nullptr},
                                     {"numberFormat", "en-US"},
                                     {"url", "http://127.0.0.1:9/{symbol}"},
                                     {"format", "csv"},
                                     {"interval", "1d"},
                                     {"timeField", "Date"},
                                     {"priceField", "Close"},
                                     {"openField", nullptr},
                                     {"lowField", nullptr},
                                     {"highField", nullptr},
                                     {"volumeField", nullptr},
                                     {"updatedAt", nullptr}};
    // Everything but the date under test is valid, so the refusal can only come from that date.
    // The rule end, for instance, is paired with a good start in 2099.
    const std::vector<Door> doors = {
        {"booking date", "save_transaction",
         [&](const std::string& d) {
             return json{{"tx", booking(d, 1, 2)}};
         }},
        {"quote time", "save_quote",
         [&](const std::string& d) {
             return json{{"row", quote_row(d, 2)}};
         }},
        {"rule start", "save_recurring",
         [&](const std::string& d) {
             return json{{"template", rule(d, nullptr, 2)}};
         }},
        {"rule end", "save_recurring",
         [&](const std::string& d) {
             return json{{"template", rule("2099-01-01T10:00:00Z", d, 2)}};
         }},
        {"split range", "apply_split_formula",
         [&](const std::string& d) {
             // The range is sent both as days and as instants. The first ten characters of
             // "2025-02-30T10:00:00Z" give the day "2025-02-30", so both forms of the start are
             // impossible.
             return json{{"payload",
                          {{"itemId", id},
                           {"formula", "q/2"},
                           {"startDate", d.substr(0, 10)},
                           {"endDate", "2099-01-01"},
                           {"startAt", d},
                           {"endAt", "2099-01-01T00:00:00Z"},
                           {"affectedQuoteIds", json::array()}}}};
         }},
        {"historical range", "download_historical_quotes",
         [&](const std::string& d) {
             return json{{"server", unreachable_server},
                         {"symbol", "ACME"},
                         {"fromDate", d.substr(0, 10)},
                         {"toDate", "2099-01-01"}};
         }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        // Covers a day no February has, 29 February in a common year, a 31st in a month of 30
        // days, and month 13.
        for (const char* date : {"2025-02-30T10:00:00Z", "2023-02-29T10:00:00Z",
                                 "2025-04-31T10:00:00Z", "2025-13-01T10:00:00Z"}) {
            SCOPED_TRACE(date);
            auto r = call(door.command, door.args(date));
            ASSERT_FALSE(r);
            // Only the part common to all doors is compared; what a command puts around it is left
            // open.
            EXPECT_NE(r.error().find("input is out of range"), std::string::npos) << r.error();
        }
    }
    // Checked once after all 24 refusals, six doors with four dates each, so a row left by any of
    // them would show here.
    EXPECT_EQ(listed("list_transactions", id), 0u);
    EXPECT_EQ(listed("list_all_quotes", id), 0u);
    EXPECT_EQ(listed("list_recurring", id), 0u);

    // Years 0001 to 9999 are kept as typed, never read as 19xx or moved.
    for (const char* date : {"0001-01-01T00:00:00Z", "0026-06-15T10:30:00Z", "2024-02-29T10:00:00Z",
                             "9999-12-31T23:59:00Z"}) {
        SCOPED_TRACE(date);
        // 29 February 2024 is the counterpart of the refused 2023-02-29: the same day passes in a
        // leap year.
        ASSERT_TRUE(call("save_transaction", {{"tx", booking(date, 1, 2)}}));
        ASSERT_TRUE(call("save_quote", {{"row", quote_row(date, 2)}}));
    }
    const auto bookings = call("list_transactions", {{"itemId", id}});
    const auto quotes = call("list_all_quotes", {{"itemId", id}});
    ASSERT_TRUE(bookings && quotes);
    std::vector<std::string> booked, quoted;
    for (const auto& tx : *bookings) booked.push_back(tx["date"].get<std::string>());
    // Quotes are listed newest first and bookings oldest first. Inserting at the front reverses
    // the quotes, so both can be compared with the same ascending list.
    for (const auto& q : *quotes) quoted.insert(quoted.begin(), q["timestamp"].get<std::string>());
    // Bookings and quotes come back with milliseconds added: "2024-02-29T10:00:00Z" is listed as
    // "2024-02-29T10:00:00.000Z".
    const std::vector<std::string> expected = {
        "0001-01-01T00:00:00.000Z", "0026-06-15T10:30:00.000Z", "2024-02-29T10:00:00.000Z",
        "9999-12-31T23:59:00.000Z"};
    EXPECT_EQ(booked, expected);
    EXPECT_EQ(quoted, expected);
    // A rule starting in year 9999 is stored as typed, with nothing due yet.
    auto made = call("save_recurring", {{"template", rule("9999-01-01T10:00:00Z", nullptr, 2)}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->empty());
    auto rules = call("list_recurring", {{"itemId", id}});
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->size(), 1u);
    // Unlike bookings and quotes, a rule's start date keeps the exact text sent, without added
    // milliseconds.
    EXPECT_EQ((*rules)[0]["start_date"], "9999-01-01T10:00:00Z");
}

}  // namespace
}  // namespace morrowdesk::lib
