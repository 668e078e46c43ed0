// The quote commands as the front end calls them: decoded by the dispatcher and run by what
// start-up wires in, with the application's own HTTP client against a local quote server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "command_ops/command_ops.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "models/item_codec.hpp"
#include "models/servers_codec.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using plain_json = nlohmann::json;

// Runs one command through the dispatcher and waits for its answer.
using cmdtest::call;

using cmdtest::ScopedUserFolders;

// Tests quote fetching, cancelling and metrics caching by sending commands through the dispatcher,
// with records turned into JSON by their own writer. The first test fetches from a local server
// whose handler can hold one reply open, which lets a cancel arrive in the middle of a run;
// progress events and stored prices are checked against the reply. The second fills the metrics
// cache, hides a later write by restoring the file times, and checks that the answer still
// changes. Both redirect the user folders before installing the operations.
template <class T>
plain_json as_json(const T& record) {
    return plain_json::parse(models::write_record(record));
}

TEST(QuoteCommands, FetchTestAndCancelThroughTheDispatcher) {
    test::TempDir home;
    ScopedUserFolders folders(home.path());

    // "/q/HOLD" is answered only once the test lets it go.
    std::mutex mutex;
    // Serves both directions: the handler announces the held request and the test announces its
    // release. Each side waits on its own flag, so a wake-up meant for the other does no harm.
    std::condition_variable changed;
    bool hold_arrived = false, released = false;
    test::FakeHttpServer server([&](const test::FakeRequest& req) {
        if (req.target == "/q/HOLD") {
            std::unique_lock lock(mutex);
            hold_arrived = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        }
        if (req.target == "/q/ACME" || req.target == "/q/HOLD")
            return test::FakeResponse{.body = R"({"p": 12.5})"};
        // The reply declares 100 bytes but delivers 10, the two numbers that the error text must
        // name.
        if (req.target == "/q/BROKEN")
            return test::FakeResponse{.body = std::string(100, ' '), .partial_body = 10};
        return test::FakeResponse{.status = 404};
    });
    std::mutex events_mutex;
    std::vector<nlohmann::ordered_json> events;
    platform::set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
        // Events may come from a thread other than the test's, so the list is locked. Other event
        // names are dropped to keep the count exact.
        std::lock_guard lock(events_mutex);
        if (name == "quotes:progress") events.push_back(payload);
    });
    install_operations();

    models::QuoteServer quote_server;
    quote_server.name = "local";
    quote_server.url = server.url("/q/{symbol}");
    quote_server.selector_mode = models::QuoteSelectorMode::json_path;
    // Only the price path is set; "$.p" picks 12.5 out of the body.
    quote_server.json_path = models::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    models::InvestmentItem item;
    item.symbol = "ACME";
    item.name = "Acme";
    item.category = "stock";
    item.server_id = "local";
    auto saved = call("save_item", {{"item", as_json(item)}});
    ASSERT_TRUE(saved) << saved.error();
    // The store assigns the id. The fetch must use it, or the price could not be found under the
    // saved item later.
    item.id = (*saved)["id"].get<std::string>();

    models::InvestmentItem broken = item;
    // This id was never saved, so the failing item is known only from the request.
    broken.id = "999";
    broken.symbol = "BROKEN";
    auto fetched =
        call("fetch_quotes", {{"items", plain_json::array({as_json(item), as_json(broken)})},
                              {"servers", plain_json::array({as_json(quote_server)})},
                              {"requestId", "ui-1"}});
    ASSERT_TRUE(fetched) << fetched.error();
    ASSERT_EQ(fetched->size(), 2u);
    // Results follow the order of the items sent: ACME first, BROKEN second.
    EXPECT_EQ((*fetched)[0]["price"], 12.5);
    EXPECT_TRUE((*fetched)[0]["error"].is_null());
    // The client keeps what a broken body delivered, so the text can name it.
    EXPECT_TRUE((*fetched)[1]["error"].get<std::string>().ends_with(
        " (partial body; 10 bytes received; content-length: 100 bytes; content-type: "
        "unavailable; content-encoding: unavailable)"))
        << (*fetched)[1]["error"];
    {
        std::lock_guard lock(events_mutex);
        ASSERT_EQ(events.size(), 2u);
        // The two items may finish in either order, so each event is matched to its result by
        // itemId.
        for (const auto& e : events) {
            EXPECT_EQ(e["requestId"], "ui-1");
            EXPECT_EQ(e["result"], (*fetched)[e["itemId"] == item.id ? 0 : 1]);
        }
    }
    // The fetch also stores its prices: 12.5 is now readable without asking the server again.
    auto latest = call("get_latest_prices", plain_json::object());
    ASSERT_TRUE(latest) << latest.error();
    bool found = false;
    for (const auto& row : *latest)
        if (row["item_id"] == item.id) found = row["price"] == 12.5;
    EXPECT_TRUE(found) << latest->dump();

    auto tested = call("test_server", {{"server", as_json(quote_server)}, {"symbol", "ACME"}});
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ((*tested)["price"], 12.5);
    auto missing = call("test_server", {{"server", as_json(quote_server)}, {"symbol", "NOPE"}});
    ASSERT_TRUE(missing) << missing.error();
    // A page that cannot be fetched is a result with an error text, not a rejected command.
    EXPECT_EQ((*missing)["error"], "HTTP response error 404 Not Found");

    // While a run waits for its page, the command thread still answers: the cancel gets
    // through and the held item ends as cancelled.
    item.symbol = "HOLD";
    // The call blocks until its answer comes, so it needs its own thread while the test sends the
    // cancels.
    auto running = std::async(std::launch::async, [&] {
        return call("fetch_quotes", {{"items", plain_json::array({as_json(item)})},
                                     {"servers", plain_json::array({as_json(quote_server)})},
                                     {"requestId", "ui-2"}});
    });
    {
        // Waiting for the request to arrive proves that the run is active; a cancel sent earlier
        // might find nothing to stop.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return hold_arrived; });
    }
    // The ui-1 run has already ended, so there is nothing to cancel under that id, and the ui-2
    // run must not be affected.
    auto other = call("cancel_fetch_quotes", {{"requestId", "ui-1"}});
    auto cancelled = call("cancel_fetch_quotes", {{"requestId", "ui-2"}});
    {
        // The release comes after both cancels and before get(). Released earlier, the item could
        // finish with a price; if never released, the handler would wait forever.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    auto held = running.get();
    ASSERT_TRUE(other && cancelled && held);
    EXPECT_EQ(*other, false);
    EXPECT_EQ(*cancelled, true);
    ASSERT_EQ(held->size(), 1u);
    // The page does answer with 12.5 in the end, but the cancel takes precedence.
    EXPECT_EQ((*held)[0]["error"], "Cancelled");
    EXPECT_EQ(*call("cancel_fetch_quotes", plain_json::object()), false);

    // The sink refers to local variables, so it is removed before they go out of scope.
    platform::set_event_sink(nullptr);
}

// The latest price the metrics command reports for the item, or -1.
double metrics_latest(const std::string& item_id) {
    auto rows = call("get_quote_metrics_grouped", {{"timeframe", "max"}});
    // ASSERT macros need a void function, so the failure is recorded here and -1 returned, which
    // matches none of the expected prices.
    EXPECT_TRUE(rows) << rows.error();
    if (!rows) return -1;
    for (const auto& row : *rows)
        if (row["item_id"] == item_id) return row["latest_price"].get<double>();
    return -1;
}

TEST(QuoteCommands, MetricsAreServedFromTheCacheUntilAWriteClearsIt) {
    test::TempDir home;
    ScopedUserFolders folders(home.path());
    install_operations();
    // The cache outlives a single test, so entries left by an earlier one are dropped. The log
    // capture starts afterwards and does not see this clear.
    quote_ops::clear_quote_metrics_cache("test");
    test::LogCapture logs;

    models::InvestmentItem item;
    item.symbol = "ACME";
    item.name = "Acme";
    item.category = "stock";
    auto saved = call("save_item", {{"item", as_json(item)}});
    ASSERT_TRUE(saved) << saved.error();
    const std::string id = (*saved)["id"].get<std::string>();
    auto save_quote = [&](double price) {
        auto r = call("save_quote", {{"row",
                                      {{"id", ""},
                                       {"item_id", id},
                                       {"timestamp", "2024-03-01T10:00:00.000Z"},
                                       {"price", price}}}});
        ASSERT_TRUE(r) << r.error();
    };
    save_quote(10);

    // Held open, so the operations' own connections never remove -wal and -shm: every write
    // shows in the file times, which the test then puts back.
    const std::string path = db_store::portfolio_db_path(portfolio_app()).value().string();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // SQLite opens the file lazily; the connection takes hold of the database and its -wal and
    // -shm files only once a statement reads from it.
    ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM quote_history", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Taken after the first save and the holder's read, so these are the times the cache entry is
    // built on.
    std::vector<std::pair<std::string, timespec>> times;
    for (const auto& p : {path, path + "-wal", path + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        times.emplace_back(p, st.st_mtim);
    }
    // Fills the cache with the price 10 under the recorded file times.
    EXPECT_EQ(metrics_latest(id), 10);

    save_quote(20);
    for (const auto& [p, when] : times) {
        // utimensat takes the access time and then the modification time, and both are set to the
        // recorded value.
        const timespec both[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0) << p;
    }
    // Same file times as the cached entry: only the clear makes the answer current.
    EXPECT_TRUE(logs.has("quote_metrics_cache: cleared (save_quote)"));
    // A stale entry would still answer 10 here, since the file times look unchanged.
    EXPECT_EQ(metrics_latest(id), 20);
    EXPECT_TRUE(logs.has("get_quote_metrics_grouped: timeframe=max items="));

    auto for_items = call("get_quote_metrics_grouped_for_items",
                          {{"timeframe", "1m"}, {"itemIds", plain_json::array({id, "x"})}});
    ASSERT_TRUE(for_items) << for_items.error();
    // The unknown id "x" gets no row and causes no error.
    ASSERT_EQ(for_items->size(), 1u);
    EXPECT_EQ((*for_items)[0]["item_id"], id);
    // Both saves used the same timestamp, so the item counts one quote, not two, and has no
    // previous price.
    EXPECT_EQ((*for_items)[0]["quote_count"], 1);
    EXPECT_TRUE((*for_items)[0]["previous_price"].is_null());
    sqlite3_close(holder);

    // Switching the portfolio (here to a new, empty one) clears it as well.
    const auto other = home.path() / "other.mwdb";
    { std::ofstream create(other); }
    // A zero-byte file is a valid empty SQLite database, so it can be activated as a portfolio.
    auto activated = portfolio_ops::activate_portfolio_path(
        portfolio_app(), command_ops::document_edges(), other.string());
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_TRUE(logs.has("quote_metrics_cache: cleared (activate_portfolio_path)"));
}

}  // namespace
}  // namespace morrowdesk::lib
