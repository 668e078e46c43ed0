// The quote update run end to end: quote pages from a fake server on 127.0.0.1, a real
// portfolio file, and the progress events as the front end receives them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http_getter.hpp"
#include "models/item.hpp"
#include "models/retrieval_codec.hpp"
#include "models/servers.hpp"
#include "platform/platform.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/portfolio_fixture.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;
namespace sr = morrowdesk::sidecar_runtime;
namespace db = morrowdesk::db_store;
namespace item_ops = morrowdesk::item_ops;
namespace platform = morrowdesk::platform;
using json = nlohmann::ordered_json;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeRequest;
using morrowdesk::test::FakeResponse;
using morrowdesk::test::LogCapture;
using morrowdesk::test::PortfolioApp;
using morrowdesk::test::PortfolioTest;

namespace {

// Both the store of a downloaded quote and RunConnection::with report a stale portfolio with this
// exact text, and the tests compare it whole.
constexpr std::string_view CHANGED = "Portfolio changed while downloading; results were discarded";

// The run calls this factory to get its page getter. A client that cannot be built comes back as
// an error text instead of a getter.
std::expected<q::PageGetter, std::string> local_client() {
    // No proxy: the fake server is on this machine.
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    if (!client) return std::unexpected(client.error());
    return morrowdesk::test::getter_for(std::move(*client));
}

// `converted_by` has three states: nullopt leaves conversion off, an empty string turns it on with
// no item id set, and other text turns it on with that text as the id, valid or not.
m::InvestmentItem run_item(std::string id, std::string symbol, std::optional<std::string> server,
                           std::optional<std::string> converted_by = std::nullopt) {
    m::InvestmentItem i;
    i.id = std::move(id);
    // The name has to be built before the next line moves `symbol` away.
    i.name = "Item " + symbol;
    i.symbol = std::move(symbol);
    i.server_id = std::move(server);
    i.currency_conversion_enabled = converted_by.has_value();
    if (converted_by && !converted_by->empty()) i.currency_conversion_item_id = converted_by;
    return i;
}

// Goes through write_record, so a returned result can be compared with the payload of a progress
// event field by field.
json as_json(const m::QuoteResultOut& r) { return json::parse(m::write_record(r)); }

// Fixture that joins the parts of a run: the fake server answers from `pages`, the event sink
// fills `events`, and PortfolioTest supplies the app and its database. A test adds item rows and
// pages, starts a run, then compares results, stored rows, events, flushes and log lines.
class UpdateRun : public PortfolioTest {
protected:
    void SetUp() override {
        PortfolioTest::SetUp();
        // Downloads overlap, so events may come in from several threads and the list is filled
        // under the lock. Events with another name are dropped.
        platform::set_event_sink([this](std::string_view name, const json& payload) {
            std::lock_guard lock(mutex);
            if (name == "quotes:progress") events.push_back(payload);
        });
        q::set_quote_download_services_for_testing(&local_client, {});
    }
    // The sink captures `this` and is registered outside the fixture, so it has to be taken out
    // before the fixture is destroyed.
    void TearDown() override {
        platform::set_event_sink(nullptr);
        q::set_quote_download_services_for_testing({}, {});
        PortfolioTest::TearDown();
    }

    // "/q/<symbol>" answers the symbol's JSON page, "/h/<symbol>" its HTML page.
    FakeResponse answer(const FakeRequest& req) {
        // The hook runs before the page is looked up and without holding `mutex`, so it may block
        // to hold back the answer, or change the portfolio while the download is still open.
        if (on_request) on_request(req);
        // Takes what follows the last slash: both "/q/A" and "/h/A" give "A", so the two servers
        // share one page table.
        const std::string symbol = req.target.substr(req.target.rfind('/') + 1);
        auto found = pages.find(symbol);
        if (found == pages.end()) return FakeResponse{.status = 404};
        return FakeResponse{.body = found->second};
    }

    // Items refer to this server by its name, "json". A page that lacks one of the keys leaves
    // that value null: {"p": 2} is stored as "2.0,null,null,null,null".
    m::QuoteServer json_server() const {
        m::QuoteServer s;
        s.name = "json";
        s.url = server.url("/q/{symbol}");
        s.selector_mode = m::QuoteSelectorMode::json_path;
        s.json_path = m::QuoteJsonPath{"$.p", "$.o", "$.l", "$.h", "$.v"};
        return s;
    }
    // Only a price rule is set, so a page from this server never supplies open, low, high or
    // volume. The same-day merge test depends on that.
    m::QuoteServer html_server() const {
        m::QuoteServer s;
        s.name = "html";
        s.url = server.url("/h/{symbol}");
        s.html_rules = {{"price", "span.p", std::nullopt}};
        return s;
    }
    std::vector<m::QuoteServer> servers() const { return {json_server(), html_server()}; }

    // Creates the database rows only. The run works from the InvestmentItem values a test passes,
    // whose text ids have to match these numbers for a quote to be stored.
    void add_items(std::initializer_list<int> ids) {
        for (int id : ids)
            exec("INSERT INTO items (id, symbol, name, category) VALUES (" + std::to_string(id) +
                 ", 'S', 'N', 'stock')");
    }
    // Every stored quote of the item, oldest first: "price,open,min,max,volume".
    std::vector<std::string> stored(int item_id) {
        // Joining with NULL gives NULL in SQL, so without ifnull one missing value would blank the
        // whole row. The row id settles the order of quotes with equal timestamps.
        return column(
            "SELECT price || ',' || ifnull(open, 'null') || ',' || ifnull(min, 'null') || ',' || "
            "ifnull(max, 'null') || ',' || ifnull(volume, 'null') FROM quote_history WHERE item_id "
            "= " +
            std::to_string(item_id) + " ORDER BY timestamp, row_id");
    }
    // Gives the ids in order of arrival, which within a phase of parallel downloads need not be
    // the order of the items.
    std::vector<std::string> event_item_ids() {
        std::lock_guard lock(mutex);
        std::vector<std::string> ids;
        for (const auto& e : events) ids.push_back(e["itemId"].get<std::string>());
        return ids;
    }

    // Read by the server's handler without a lock, so fill it before the run starts and leave it
    // alone until the run returns.
    std::map<std::string, std::string> pages;
    std::function<void(const FakeRequest&)> on_request;
    std::mutex mutex;
    std::vector<json> events;
    LogCapture logs;
    // Declared last so that it is destroyed first: its handler uses `pages` and `on_request`,
    // which must outlive it.
    FakeHttpServer server{[this](const FakeRequest& req) { return answer(req); }};
};

}  // namespace

TEST_F(UpdateRun, StoresConvertsAndReportsEveryItemInPhaseOrder) {
    // Item 50 is not part of the run. It is there only as a stored rate for item 30.
    add_items({10, 20, 30, 40, 50});
    // Old rates: item 20's is replaced in the first phase of the run, item 50's is not.
    exec(
        "INSERT INTO quote_history (item_id, timestamp, price) VALUES (20, 1000, 1.5), "
        "(50, 1000, 0.5)");
    pages = {{"A", R"({"p": 10, "o": 9, "v": 100})"},
             {"B", R"({"p": 2})"},
             {"C", R"({"p": 4, "v": 7})"},
             {"D", R"({"p": 8})"}};
    // Item 10 is listed ahead of item 20, whose price it needs as its rate, so the right answer
    // depends on the phases and not on the order given.
    const std::vector<m::InvestmentItem> items = {
        run_item("10", "A", "json", "20"), run_item("20", "B", "json"),
        run_item("30", "C", "json", "50"), run_item("40", "D", "json")};

    auto results = q::fetch_and_store_quotes_with_request(app, items, servers(), "r1");

    ASSERT_EQ(results.size(), 4u);
    std::vector<std::string> order;
    for (const auto& r : results) {
        order.push_back(r.symbol);
        EXPECT_FALSE(r.error) << r.symbol << ": " << *r.error;
    }
    // Items without conversion come first, then the converted ones, with the given order kept
    // inside each group: 20 and 40, then 10 and 30.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "A", "C"}));
    EXPECT_EQ(results[2].price, 20.0);  // 10 at the rate stored by this run, not the old 1.5
    // The open is converted at the same rate as the price: 9 * 2 = 18.
    EXPECT_EQ(results[2].open, 18.0);
    EXPECT_EQ(results[2].volume, 100.0);  // volume is never converted
    // Item 50 was not updated, so its old rate applies: 4 * 0.5 = 2.
    EXPECT_EQ(results[3].price, 2.0);
    EXPECT_EQ(results[3].volume, 7.0);

    // The row holds the converted values, the same as in the result. Low and high were not on the
    // page and stay null.
    EXPECT_EQ(stored(10), (std::vector<std::string>{"20.0,18.0,null,null,100.0"}));
    // The new quote is added beside the old one, which has a much earlier timestamp.
    EXPECT_EQ(stored(20),
              (std::vector<std::string>{"1.5,null,null,null,null", "2.0,null,null,null,null"}));
    EXPECT_EQ(stored(30), (std::vector<std::string>{"2.0,null,null,null,7.0"}));
    EXPECT_EQ(stored(40), (std::vector<std::string>{"8.0,null,null,null,null"}));
    // One flush for each of the four stored quotes, and the metrics cache is cleared as often.
    EXPECT_EQ(log.flushes, std::vector<std::string>(4, "fetch_quote"));
    EXPECT_EQ(logs.count("quote_metrics_cache: cleared (fetch_quote)"), 4u);

    // One event per item, carrying exactly the returned result.
    ASSERT_EQ(events.size(), 4u);
    // Looked up by symbol because events of one phase may arrive in any order.
    std::map<std::string, json> returned;
    for (const auto& r : results) returned[r.symbol] = as_json(r);
    std::set<std::string> seen;
    for (const auto& e : events) {
        EXPECT_EQ(e["requestId"], "r1");
        const std::string symbol = e["result"]["symbol"];
        EXPECT_EQ(e["result"], returned[symbol]);
        seen.insert(e["itemId"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"10", "20", "30", "40"}));

    EXPECT_TRUE(logs.has("initializing HTTP client"));
    EXPECT_TRUE(logs.has("fetching quotes for 4 items (max parallel 10)... run_id="));
    // The start line lists the items as the caller gave them, before they are split into phases.
    EXPECT_TRUE(
        logs.has("items=[10:'Item A':json, 20:'Item B':json, 30:'Item C':json, 40:'Item D':json]"));
    EXPECT_TRUE(logs.has("quote update finished item='Item A' price=20.0"));
    EXPECT_TRUE(logs.has("completed: succeeded=4 failed/skipped=0 total=4"));

    // An empty list is a valid run: it returns nothing but still writes its start and completion
    // lines.
    EXPECT_TRUE(q::fetch_and_store_quotes(app, {}, servers()).empty());
    EXPECT_TRUE(logs.has("fetching quotes for 0 items (max parallel 10)"));
    EXPECT_TRUE(logs.has("completed: succeeded=0 failed/skipped=0 total=0"));
}

TEST_F(UpdateRun, ConversionFailuresKeepOnlyTheVolumeAndStoreNothing) {
    // Item 60 exists but has no quote, which is what makes the third conversion fail.
    add_items({71, 72, 73, 60});
    pages = {{"X1", R"({"p": 5, "o": 4, "l": 3, "h": 6, "v": 50})"}};
    // The three items get the same page, so only their conversion settings can make the outcomes
    // differ.
    pages["X2"] = pages["X3"] = pages["X1"];
    auto results = q::fetch_and_store_quotes(
        app,
        {run_item("71", "X1", "json", ""), run_item("72", "X2", "json", "x"),
         run_item("73", "X3", "json", "60")},
        servers());

    // In item order: an empty id counts as not configured, "x" is not a number, and "60" is a
    // proper id without a stored quote.
    const std::vector<std::string> expected = {"Currency conversion item is not configured",
                                               "Currency conversion item id is invalid",
                                               "Currency conversion item has no latest quote"};
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].error, expected[i]);
        // Unconverted prices would be amounts in the wrong currency, so they are cleared. Volume
        // is not an amount of money and stays.
        EXPECT_FALSE(results[i].price || results[i].open || results[i].low || results[i].high);
        EXPECT_EQ(results[i].volume, 50.0);
        EXPECT_TRUE(stored(71 + static_cast<int>(i)).empty());
    }
    // A failed item is still reported to the front end with an event of its own.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(log.flushes.empty());
    EXPECT_TRUE(
        logs.has("item='Item X3' item_id=73 failed: Currency conversion item has no "
                 "latest quote"));
    // The size is left open here, as the text stops at its opening quote. The page did arrive, so
    // this failure comes after the download.
    EXPECT_TRUE(logs.has("quote fetch failed: item='Item X3' server_url='" + server.url("/q/X3") +
                         "' downloaded_file_size='"));
    EXPECT_TRUE(
        logs.has("quote update failed item='Item X3' item_id=73 price=None "
                 "error=\"Currency conversion item has no latest quote\""));
    EXPECT_TRUE(logs.has("completed: succeeded=0 failed/skipped=3 total=3"));
}

TEST_F(UpdateRun, SameDayMergeKeepsTheDaysValuesOnlyForHtmlServers) {
    // Fixes the time zone, so that which day a quote belongs to does not depend on the machine's
    // setting.
    morrowdesk::test::ScopedTz tz("UTC");
    // With this setting a new quote takes the place of the item's row for the same day, which is
    // why each item ends with a single row below.
    set_one_quote_per_day(true);
    add_items({81, 82});
    // Both items start from the same row of today, so the kind of server is the only difference
    // between them.
    exec(
        "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) VALUES "
        "(81, strftime('%s', 'now'), 1, 2, 3, 4, 5), (82, strftime('%s', 'now'), 1, 2, 3, 4, 5)");
    pages = {{"H", "<span class=p>12.5</span>"}, {"J", R"({"p": 12.5})"}};

    auto results = q::fetch_and_store_quotes(
        app, {run_item("81", "H", "html"), run_item("82", "J", "json")}, servers());

    ASSERT_EQ(results.size(), 2u);
    // The page gave only a price. The other four values come from today's row and appear in the
    // returned result as well as in the database.
    EXPECT_EQ(results[0].open, 2.0);
    EXPECT_EQ(results[0].low, 3.0);
    EXPECT_EQ(results[0].high, 4.0);
    EXPECT_EQ(results[0].volume, 5.0);
    EXPECT_EQ(stored(81), (std::vector<std::string>{"12.5,2.0,3.0,4.0,5.0"}));
    // For the JSON server a missing value counts as missing: the day's old open, low, high and
    // volume are replaced by nulls.
    EXPECT_FALSE(results[1].open || results[1].low || results[1].high || results[1].volume);
    EXPECT_EQ(stored(82), (std::vector<std::string>{"12.5,null,null,null,null"}));
}

TEST_F(UpdateRun, TotalSnapshotOnlyAfterAQuoteOfAHeldItem) {
    // Each refresh of the Total leaves one trace line.
    const auto snapshots = [this] { return logs.count("upsert_total_investment_snapshot: took"); };
    add_items({91, 92, 93});
    // Items 91 and 93 are held, 5 and 2 units. Item 92 has no transaction, so its price cannot
    // change the Total.
    exec(
        "INSERT INTO tx (item_id, type, date, quantity, price) VALUES (91, 'buy', 1, 5, 10), "
        "(93, 'buy', 1, 2, 10)");
    pages = {{"HELD", R"({"p": 11})"}, {"NONE", R"({"p": 12})"}, {"HELD2", R"({"p": 13})"}};

    q::fetch_and_store_quotes(app, {run_item("92", "NONE", "json")}, servers());
    // The quote was stored and flushed, but no snapshot was taken for an item that is not held.
    EXPECT_EQ(snapshots(), 0u);
    EXPECT_EQ(log.flushes.size(), 1u);
    // Two held items in one run: the Total is worked out once, after both are stored, and
    // written back with them.
    q::fetch_and_store_quotes(
        app, {run_item("91", "HELD", "json"), run_item("93", "HELD2", "json")}, servers());
    EXPECT_EQ(snapshots(), 1u);
    EXPECT_EQ(stored(92).size(), 1u);
    EXPECT_EQ(stored(93).size(), 1u);
    // The count covers both runs: 1 from the first and 3 from the second, which is one more than
    // its two quotes.
    EXPECT_EQ(log.flushes.size(), 4u);
}

TEST_F(UpdateRun, QuotesThatCannotBeStoredAreReportedAsFailures) {
    add_items({95});
    // A real refusal by the database, the way a constraint or a full disk would refuse.
    exec(
        "CREATE TRIGGER refuse_95 BEFORE INSERT ON quote_history WHEN NEW.item_id = 95 "
        "BEGIN SELECT RAISE(ABORT, 'quote refused'); END");
    // Both downloads succeed, so the failures below can only come from storing.
    pages = {{"BAD", R"({"p": 5, "v": 1})"}, {"T", R"({"p": 6, "o": 5, "v": 9})"}};

    auto results = q::fetch_and_store_quotes(
        app, {run_item("abc", "BAD", "json"), run_item("95", "T", "json")}, servers());

    ASSERT_EQ(results.size(), 2u);
    // The id "abc" cannot be turned into a number, so this item fails before an insert is tried.
    EXPECT_EQ(results[0].error, "Invalid item id");
    EXPECT_EQ(results[0].price, 5.0);  // the downloaded values stay with this one
    // Nothing was stored, so nothing may look stored: no values, the database's reason.
    EXPECT_EQ(results[1].error, "failed to insert same-day quote row: quote refused");
    EXPECT_FALSE(results[1].price || results[1].open || results[1].volume);
    EXPECT_TRUE(stored(95).empty());
    EXPECT_TRUE(log.flushes.empty());

    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        // Matched by item id, since the two events may arrive in either order.
        const auto& r = e["itemId"] == "95" ? results[1] : results[0];
        EXPECT_EQ(e["result"], as_json(r));
    }
    EXPECT_TRUE(logs.has("failed to persist quote for 'Item BAD': invalid numeric item id 'abc'"));
    // The invalid id gets only the persist line above, while the refused insert below also gets an
    // update-failed line.
    EXPECT_FALSE(logs.has("quote update failed item='Item BAD'"));
    EXPECT_TRUE(
        logs.has("failed to persist quote for 'Item T': failed to insert same-day quote "
                 "row: quote refused"));
    EXPECT_TRUE(
        logs.has("quote update failed item='Item T' item_id=95 price=None "
                 "error=\"failed to insert same-day quote row: quote refused\""));
    // The summary follows the same split: the item with the invalid id is counted as succeeded and
    // the refused one as failed, 1 + 1 = 2.
    EXPECT_TRUE(logs.has("completed: succeeded=1 failed/skipped=1 total=2"));
}

TEST_F(UpdateRun, FetchedLineWritesTheSecondsWithTwoDecimals) {
    add_items({20});
    auto path = db::portfolio_db_path(app);
    ASSERT_TRUE(path);
    // The target keeps only a pointer to this map, so the map has to outlive it.
    const q::QuoteServerMap no_servers;
    // The generation is read now and travels with the target, so that the store can tell whether
    // the portfolio was reloaded in between.
    const q::QuoteStoreTarget target{.app = &app,
                                     .path = *path,
                                     .generation = db::portfolio_generation(*path),
                                     .settings = item_ops::read_ops_settings(),
                                     .servers = &no_servers,
                                     .run_id = 7};
    q::QuoteFetchOutcome outcome;
    outcome.result.symbol = "B";
    outcome.result.price = 3;
    outcome.result.timestamp = "2024-03-01T10:00:00.000Z";
    // Calls the store step directly, without a download, so the duration is a fixed input: 250 ms
    // is logged as 0.25s.
    auto stored_quote = q::store_fetched_quote(target, run_item("20", "B", "json"), outcome, 250);
    EXPECT_FALSE(stored_quote.result.error);
    EXPECT_TRUE(logs.has("fetched quote for 'Item B': 3.0 (0.25s)"));
    EXPECT_EQ(stored(20).size(), 1u);
}

TEST_F(UpdateRun, PortfolioChangedDuringTheDownloadDiscardsTheResult) {
    add_items({101, 102});
    pages = {{"P", R"({"p": 3})"}, {"Q", R"({"p": 4})"}};
    auto path = db::portfolio_db_path(app);
    ASSERT_TRUE(path);
    // P is stored in the first phase; the portfolio is reloaded while Q downloads.
    on_request = [&](const FakeRequest& req) {
        // The hook runs before Q's page is sent, so the generation is already out of date when
        // that result reaches the store.
        if (req.target.ends_with("/Q")) db::invalidate_portfolio_generation(*path);
    };

    // Q converts through item 101, which puts it in the second phase although it is listed first.
    // P is therefore stored before the reload happens.
    auto results = q::fetch_and_store_quotes(
        app, {run_item("102", "Q", "json", "101"), run_item("101", "P", "json")}, servers());

    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].price, 3.0);
    EXPECT_EQ(results[1].error, CHANGED);
    EXPECT_FALSE(results[1].price);
    EXPECT_EQ(stored(101).size(), 1u);
    EXPECT_TRUE(stored(102).empty());
    // A discarded result sends no event, unlike an ordinary failure. Only P is announced.
    EXPECT_EQ(event_item_ids(), std::vector<std::string>{"101"});
    EXPECT_EQ(log.flushes.size(), 1u);
    // It is not logged as a failed item either.
    EXPECT_FALSE(logs.has("item='Item Q' item_id=102 failed"));
    EXPECT_FALSE(logs.has("quote update failed item='Item Q'"));
}

namespace {
// A portfolio whose data folder cannot be found.
class NoDataFolderApp : public PortfolioApp {
public:
    // The run needs this folder to locate the portfolio file, so this error text becomes the cause
    // reported for every item.
    std::expected<std::filesystem::path, std::string> local_data_root() override {
        return std::unexpected(std::string("no local data folder"));
    }
};
}  // namespace

TEST_F(UpdateRun, WithoutClientOrPortfolioEveryItemFailsInTheGivenOrder) {
    NoDataFolderApp no_data;
    struct Case {
        bool client_fails;
        db::AppHandle* app;
        std::string cause;
    };
    for (const auto& c : std::vector<Case>{{true, &app, "proxy refused"},
                                           {false, &no_data, "no local data folder"}}) {
        SCOPED_TRACE(c.cause);
        // The sink keeps appending, so events of the first case would otherwise be counted in the
        // second.
        events.clear();
        if (c.client_fails)
            q::set_quote_download_services_for_testing(
                [] {
                    return std::expected<q::PageGetter, std::string>(
                        std::unexpected("proxy refused"));
                },
                {});
        else
            q::set_quote_download_services_for_testing(&local_client, {});
        // The list mixes converted items, an unknown server and no server at all. None of these
        // gets its own error, because the run fails before it looks at single items.
        auto results = q::fetch_and_store_quotes(
            *c.app,
            {run_item("1", "A", "json", "2"), run_item("2", "B", "gone"),
             run_item("3", "C", "json", "2"), run_item("4", "D", std::nullopt)},
            servers());

        ASSERT_EQ(results.size(), 4u);
        std::vector<std::string> symbols;
        for (const auto& r : results) {
            symbols.push_back(r.symbol);
            // Both causes carry the same prefix, even when it is the portfolio that could not be
            // found.
            EXPECT_EQ(r.error, "Failed to initialize HTTP client: " + c.cause);
            EXPECT_FALSE(r.price);
            EXPECT_FALSE(r.timestamp.empty());
        }
        // No phases are formed here: A and C, which need conversion, keep their places.
        EXPECT_EQ(symbols, (std::vector<std::string>{"A", "B", "C", "D"}));
        EXPECT_EQ(event_item_ids(), (std::vector<std::string>{"1", "2", "3", "4"}));
        // The call without a request id sends null in that field.
        for (const auto& e : events) EXPECT_TRUE(e["requestId"].is_null());
        // The address is logged with the symbol already filled in, and the size is 0 because
        // nothing was downloaded.
        EXPECT_TRUE(logs.has("quote fetch failed: item='Item A' server_url='" + server.url("/q/A") +
                             "' downloaded_file_size='0' downloaded_file_size_kb='0.0' error='" +
                             c.cause + "'"));
        EXPECT_TRUE(
            logs.has("quote fetch failed: item='Item D' server_url='n/a' "
                     "downloaded_file_size='0' downloaded_file_size_kb='0.0' error='" +
                     c.cause + "'"));
    }
    // Neither case got as far as a request, and the run ended without its summary line.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(logs.has("completed:"));
}

TEST_F(UpdateRun, CancelledRunStopsEveryItemStillDownloading) {
    add_items({111, 112, 113});
    pages = {{"C1", R"({"p": 1})"}, {"C2", R"({"p": 2})"}, {"C3", R"({"p": 3})"}};
    const std::vector<m::InvestmentItem> items = {run_item("111", "C1", "json"),
                                                  run_item("112", "C2", "json"),
                                                  run_item("113", "C3", "json")};
    // The pages are held until the run has been cancelled.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool released = false;
    std::size_t arrived = 0;
    // Counts the request, wakes the test thread that waits for the count, then blocks the answer
    // until `released` is set.
    on_request = [&](const FakeRequest&) {
        std::unique_lock lock(gate_mutex);
        ++arrived;
        gate.notify_all();
        gate.wait(lock, [&] { return released; });
    };
    struct Case {
        std::string name;
        std::function<void()> cancel;
    };
    const std::vector<Case> cases = {
        {"cancel_fetch_quotes",
         [] {
             // A request id that does not match the running one cancels nothing and returns false.
             EXPECT_FALSE(q::cancel_fetch_quotes(std::string("another")));
             EXPECT_TRUE(q::cancel_fetch_quotes(std::string("r9")));
         }},
        {"a newer run",
         [&] { EXPECT_TRUE(q::fetch_and_store_quotes(app, {}, servers()).empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        {
            // Has to be reset before the run starts. Left from the first case, `released` would
            // let the pages through and `arrived` would already be 3.
            std::lock_guard lock(gate_mutex);
            released = false;
            arrived = 0;
        }
        std::vector<m::QuoteResultOut> results;
        // The run blocks until its pages are released, so it needs its own thread. `results` may
        // be read only after the join.
        std::thread run(
            [&] { results = q::fetch_and_store_quotes_with_request(app, items, servers(), "r9"); });
        {
            // Every item is downloading: past its last check point before the download.
            std::unique_lock lock(gate_mutex);
            // Needs the three downloads open at the same time, which the limit of 10 parallel
            // downloads allows.
            gate.wait(lock, [&] { return arrived == items.size(); });
        }
        // Cancelling comes before the release, so no page can be finished and stored before the
        // run is cancelled.
        c.cancel();
        {
            std::lock_guard lock(gate_mutex);
            released = true;
        }
        gate.notify_all();
        run.join();

        // A cancelled run still returns a result and sends an event for each item.
        ASSERT_EQ(results.size(), 3u);
        for (const auto& r : results) {
            EXPECT_EQ(r.error, "Cancelled");
            EXPECT_FALSE(r.price);
        }
        EXPECT_EQ(events.size(), 3u);
        for (int id : {111, 112, 113}) EXPECT_TRUE(stored(id).empty());
    }
    EXPECT_TRUE(log.flushes.empty());
    // Cancelled items have their own count and are not taken as failures: 0 + 0 + 3 = 3.
    EXPECT_TRUE(logs.has("cancelled: succeeded=0 failed/skipped=0 cancelled=3 total=3"));
    EXPECT_FALSE(q::cancel_fetch_quotes(std::nullopt));  // nothing is registered any more
}

// The run's stores share one connection, which holds its claim on the file only while it is
// open: a save or an import (an exclusive claim) gets in once the stores pause, and a reload
// meanwhile still reaches the next store as the changed-portfolio failure.
TEST_F(UpdateRun, RunConnectionIsSharedThenGivenUpWhenIdle) {
    auto path = db::portfolio_db_path(app);
    ASSERT_TRUE(path);
    // The claim is a temporary that is dropped at once, so the probe does not itself keep others
    // out.
    auto exclusive_possible = [&] { return db::PortfolioAccess::acquire(*path, true).has_value(); };
    {
        // An idle limit of one hour keeps the timeout out of this part: only a stale portfolio can
        // close the connection.
        q::RunConnection kept(app, *path, db::portfolio_generation(*path), std::chrono::hours(1));
        const morrowdesk::sqlite_db::Connection* first = nullptr;
        for (int i = 0; i < 3; ++i) {
            kept.with([&](q::RunConnection::Lent conn) {
                // A failed ASSERT inside a lambda leaves only the lambda, not the test.
                ASSERT_TRUE(conn) << conn.error();
                // The same address on each turn shows that one connection is lent again, not a new
                // one opened.
                if (first == nullptr) first = *conn;
                EXPECT_EQ(*conn, first);
                EXPECT_TRUE((*conn)->exec("SELECT 1"));
            });
        }
        EXPECT_EQ(kept.opened(), 1u);
        EXPECT_FALSE(exclusive_possible()) << "the open connection holds its claim";

        db::invalidate_portfolio_generation(*path);
        // The callback still runs when no connection can be lent. It receives the error in its
        // place and has to check before using it.
        kept.with([&](q::RunConnection::Lent conn) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error(), CHANGED);
        });
        EXPECT_TRUE(exclusive_possible()) << "the stale connection was closed";
    }
    {
        // The user opens another document while the connection is kept.
        q::RunConnection kept(app, *path, db::portfolio_generation(*path), std::chrono::hours(1));
        kept.with([&](q::RunConnection::Lent conn) { ASSERT_TRUE(conn) << conn.error(); });
        const auto other = dir.path() / "other.mwdb";
        { std::ofstream(other) << ""; }
        // The generation of `*path` has not moved here, so the change must be noticed from which
        // document is the current one.
        app.last = other.string();
        kept.with([&](q::RunConnection::Lent conn) {
            ASSERT_FALSE(conn);
            EXPECT_EQ(conn.error(), CHANGED);
        });
        // Makes the first portfolio current again, which the idle connection below needs.
        app.last.reset();
        EXPECT_TRUE(exclusive_possible()) << "the connection to the left portfolio was closed";
    }

    q::RunConnection idle(app, *path, db::portfolio_generation(*path),
                          std::chrono::milliseconds(1));
    idle.with([](q::RunConnection::Lent conn) { ASSERT_TRUE(conn) << conn.error(); });
    bool released = false;
    for (int i = 0; i < 1000 && !released; ++i) {  // at most 10 s
        // Polls because the connection is closed in the background some time after the 1 ms limit.
        // The loop ends at the first successful claim.
        released = exclusive_possible();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released) << "an idle connection gives its claim up";
    idle.with([](q::RunConnection::Lent conn) { EXPECT_TRUE(conn) << conn.error(); });
    // Giving up an idle connection is not an error: the next use opens a second one, as the
    // portfolio is unchanged.
    EXPECT_EQ(idle.opened(), 2u);
}
