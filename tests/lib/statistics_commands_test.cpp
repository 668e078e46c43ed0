// The statistics commands as the front end calls them: decoded by the dispatcher and run with
// the application's own HTTP client against a local statistics server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "command_ops/command_ops.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using json = nlohmann::ordered_json;

using cmdtest::call;

using cmdtest::ScopedUserFolders;

// The steps share one set of stored data and build on each other: the item names the server saved
// just before it, the failed download must return what the first fetch stored, and the manual save
// and the deletes then change those same statistics. Moving a step changes what the later ones
// see.
TEST(StatisticsCommands, ImportTestSaveAndDeleteThroughTheDispatcher) {
    test::TempDir home;
    // Declared after `home`, so it is destroyed first, while the directory whose path it was given
    // still exists.
    ScopedUserFolders folders(home.path());
    // Only the target for ACME has a body. Any other symbol put into the `{symbol}` part of the
    // URL gets a 404, which is how GONE produces a failed download below.
    test::FakeHttpServer http([](const test::FakeRequest& req) {
        if (req.target == "/s/ACME")
            return test::FakeResponse{.body =
                                          R"({"beta": "1.1", "cap": "2.5B", "ex": "2024-11-08"})"};
        return test::FakeResponse{.status = 404};
    });
    install_operations();

    // One definition serves both the saved server and `test_statistics_server`, so the two paths
    // are checked against the same selectors.
    const json server = {
        {"name", "Local stats"},
        {"url", http.url("/s/{symbol}")},
        {"selectorMode", "jsonPath"},
        {"numberFormat", "en-US"},
        {"jsonPath", {{"beta", "$.beta"}, {"marketCap", "$.cap"}, {"exDividendDate", "$.ex"}}}};
    auto saved_server = call("save_statistics_server", {{"server", server}});
    ASSERT_TRUE(saved_server) << saved_server.error();
    auto item = call("save_item", {{"item",
                                    {{"id", ""},
                                     {"symbol", "ACME"},
                                     {"name", "Acme"},
                                     {"category", "stock"},
                                     {"currencyConversionEnabled", false},
                                     {"isSystem", false},
                                     {"statisticsServerId", "Local stats"}}}});
    ASSERT_TRUE(item) << item.error();
    const std::string id = (*item)["id"].get<std::string>();

    auto fetched = call("fetch_item_statistics", {{"itemId", id}});
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_TRUE((*fetched)["error"].is_null());
    EXPECT_EQ((*fetched)["matches"].size(), 3u);
    // A reference into `fetched`, compared again after the failed download, so `fetched` must stay
    // alive and unchanged until then.
    const json& stats = (*fetched)["statistics"];
    // Must stop the test on a mismatch, because indexing a const array past its end is undefined.
    ASSERT_EQ(stats.size(), 3u);
    // The selectors and the body both put beta first, yet marketCap leads the result, so the order
    // comes from neither of them.
    EXPECT_EQ(stats[0]["key"], "marketCap");
    EXPECT_EQ(stats[0]["value"], 2.5e9);
    EXPECT_EQ(stats[0]["source"], "server");
    EXPECT_EQ(stats[2]["key"], "exDividendDate");
    // A date gives no number: `value` is null and the text survives only in `raw`, whereas "2.5B"
    // became 2.5e9 above.
    EXPECT_TRUE(stats[2]["value"].is_null());
    EXPECT_EQ(stats[2]["raw"], "2024-11-08");

    // A failed download still answers, with the stored statistics.
    auto gone = call("fetch_item_statistics", {{"itemId", id}, {"requestSymbol", "GONE"}});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ((*gone)["error"], "HTTP response error 404 Not Found");
    EXPECT_EQ((*gone)["statistics"], stats);
    // An unknown item fails the command itself, unlike a failed download, which succeeds and
    // carries its reason in `error`.
    auto missing = call("fetch_item_statistics", {{"itemId", "999"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Item not found: 999");

    auto tested = call("test_statistics_server", {{"server", server}, {"symbol", "ACME"}});
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ((*tested)["selectorResult"], "JSONPath evaluated");
    EXPECT_EQ((*tested)["bodyLength"], (*tested)["rawBody"].get<std::string>().size());
    EXPECT_EQ((*tested)["matches"][0]["field"], "marketCap");
    auto failed_test = call("test_statistics_server", {{"server", server}, {"symbol", "GONE"}});
    ASSERT_TRUE(failed_test) << failed_test.error();
    // `json` is the ordered variant, whose objects compare equal only with the same key order, so
    // this also fixes the order of the reply's keys.
    EXPECT_EQ(*failed_test, (json{{"bodyLength", 0},
                                  {"rawBody", ""},
                                  {"selectorResult", nullptr},
                                  {"matches", json::array()},
                                  {"error", "HTTP response error 404 Not Found"}}));

    auto saved =
        call("save_item_statistics",
             {{"itemId", id},
              {"entries", json::array({{{"key", "beta"}, {"value", 1.5}, {"isPercent", false}},
                                       {{"key", "expenseRatio"},
                                        {"value", nullptr},
                                        {"raw", "0.2 %"},
                                        {"isPercent", true}}})}});
    ASSERT_TRUE(saved) << saved.error();
    // The save replaces the item's whole set. Merging the two entries into the three fetched ones
    // would have left four, since only beta is in both.
    ASSERT_EQ((*saved)["statistics"].size(), 2u);
    // This entry was sent without `raw`, so the text is made from the value 1.5.
    EXPECT_EQ((*saved)["statistics"][0]["raw"], "1.5");
    EXPECT_EQ((*saved)["statistics"][0]["source"], "manual");

    auto after = call("delete_item_statistic", {{"itemId", id}, {"key", "beta"}});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["statistics"].size(), 1u);
    // Only expenseRatio is left by now, so a key with nothing stored under it is an error and not
    // a silent success.
    EXPECT_FALSE(call("delete_item_statistic", {{"itemId", id}, {"key", "BETA"}}));

    auto one = call("get_item_statistics", {{"itemId", id}});
    ASSERT_TRUE(one) << one.error();
    auto all = call("list_all_item_statistics", json::object());
    ASSERT_TRUE(all) << all.error();
    // The list maps each item id to the same object `get_item_statistics` returns, here with a
    // single entry.
    EXPECT_EQ(*all, (json{{id, *one}}));
}

}  // namespace
}  // namespace morrowdesk::lib
