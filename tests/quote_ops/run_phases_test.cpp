// Item tasks of an update run against a fake server on 127.0.0.1 that counts open requests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "models/sidecar.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/fake_http_server.hpp"

namespace m = morrowdesk::models;
namespace q = morrowdesk::quote_ops;
namespace sr = morrowdesk::sidecar_runtime;
using morrowdesk::test::FakeHttpServer;
using morrowdesk::test::FakeRequest;
using morrowdesk::test::FakeResponse;

namespace {

// Holds every request until `gate` requests are open at once (then lets all through), so the
// largest number of simultaneous requests is seen without any timing.
struct Gate {
    // Guards the counters and `released`, since several requests are inside enter() at the same
    // time.
    std::mutex mutex;
    std::condition_variable changed;
    // `open` counts the requests inside enter(), `most` keeps its peak, and `gate` is the count
    // that releases them. Left at 0, `gate` would let the first request through at once, so the
    // tests set it before they start the server.
    std::size_t open = 0, most = 0, gate = 0;
    bool released = false;
    // Optional hook, run once by the request that fills the gate. It runs with `mutex` held, so it
    // must not call enter() itself.
    std::function<void()> on_release;

    void enter() {
        std::unique_lock lock(mutex);
        // Count and peak change under one lock: with nine requests open, the tenth makes both 10.
        most = std::max(most, ++open);
        // `released` is never reset, so requests that come after the release pass straight through
        // and the hook does not run again. A run that cannot open `gate` requests at once would
        // block here for good, so a test needs at least that many items.
        if (open >= gate && !released) {
            released = true;
            // The hook comes before the wake-up, so what it does, such as cancelling the run, has
            // happened before any held request gets its response.
            if (on_release) on_release();
            changed.notify_all();
        }
        // Waiting gives up the mutex, which lets the next request in to be counted. It is held
        // again on return, so the decrement below is protected too.
        changed.wait(lock, [&] { return released; });
        --open;
    }
};

// The number runs through id, symbol and request path, so a price can be traced back to its item:
// 7 gives id "7", symbol "S7", path "/q/S7" and price 7.
m::InvestmentItem phase_item(int n, bool converted = false) {
    m::InvestmentItem i;
    i.id = std::to_string(n);
    i.symbol = "S" + std::to_string(n);
    i.name = "Item " + std::to_string(n);
    i.server_id = "fake";
    i.currency_conversion_enabled = converted;
    return i;
}

std::vector<m::QuoteServer> servers_at(const FakeHttpServer& server) {
    m::QuoteServer s;
    s.name = "fake";
    s.url = server.url("/q/{symbol}");
    s.selector_mode = m::QuoteSelectorMode::json_path;
    s.json_path = m::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    m::QuoteServer shadowed = s;
    // If this entry were picked, no request would reach the fake server, and the price and request
    // count checks would fail.
    shadowed.url = "http://127.0.0.1:9/never";
    return {shadowed, s};  // the later server of one name wins
}

// The price is the item number taken from the path "/q/S<n>".
FakeResponse price_page(const FakeRequest& req) {
    // Takes what follows the last 'S': "/q/S12" gives the body {"p": 12}.
    return FakeResponse{.body = "{\"p\": " + req.target.substr(req.target.rfind('S') + 1) + "}"};
}

// Collects progress events under a lock, so the sink may be called from several threads. The sink
// keeps a pointer to the recorder, which must therefore outlive the run. The tests read `events`
// without the lock, once run_quote_phases has returned.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, m::QuoteResultOut>> events;
    q::QuoteProgressSink sink() {
        return [this](const m::InvestmentItem& i, const m::QuoteResultOut& r) {
            std::lock_guard lock(mutex);
            events.emplace_back(i.id, r);
        };
    }
};

// Pages through a real HTTP client, as the app downloads them.
q::PageGetter client_getter(const sr::HttpClient& client) {
    // The client is captured by reference and must outlive the getter. The last member of the
    // response, the error that goes with a broken-off body, is left empty here.
    return [&client](const std::string& url) -> std::expected<q::HttpPageResponse, std::string> {
        auto r = client.get(url);
        if (!r) return std::unexpected(r.error());
        return q::HttpPageResponse{r->status, r->headers, std::move(r->body), std::nullopt};
    };
}

}  // namespace

// Fourteen items are more than the limit allows at once. The gate opens only if the full number of
// downloads really overlaps, and one download too many at the same time would raise `most` above
// the limit.
TEST(QuoteRunPhases, AtMostTenDownloadsAndResultsInPhaseOrder) {
    Gate gate;
    gate.gate = q::MAX_PARALLEL_QUOTE_DOWNLOADS;
    FakeHttpServer server([&](const FakeRequest& req) {
        gate.enter();
        return price_page(req);
    });
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    ASSERT_TRUE(client.has_value());
    std::mutex threads_mutex;
    std::set<std::thread::id> download_threads;
    q::PageGetter get =
        [&](const std::string& url) -> std::expected<q::HttpPageResponse, std::string> {
        {
            // The inner block drops the lock before the download. Held across client->get, it
            // would let only one request out at a time, the gate would never fill and the test
            // would hang.
            std::lock_guard lock(threads_mutex);
            download_threads.insert(std::this_thread::get_id());
        }
        auto r = client->get(url);
        if (!r) return std::unexpected(r.error());
        return q::HttpPageResponse{r->status, r->headers, std::move(r->body), std::nullopt};
    };

    // 14 items: every third one converted.
    std::vector<m::InvestmentItem> items;
    // Items 3, 6, 9 and 12 are the converted ones.
    for (int n = 1; n <= 14; ++n) items.push_back(phase_item(n, n % 3 == 0));
    Recorder recorder;
    auto run = q::begin_quote_fetch_run(std::string("r1"));
    q::QuoteRunContext ctx(run, servers_at(server), get, {}, {}, recorder.sink());
    auto results = q::run_quote_phases(ctx, items);
    // Takes the run out of the registry, so a later cancel no longer finds it.
    q::finish_quote_fetch_run(run->run_id);

    EXPECT_EQ(gate.most, q::MAX_PARALLEL_QUOTE_DOWNLOADS);
    EXPECT_LE(download_threads.size(), q::MAX_PARALLEL_QUOTE_DOWNLOADS) << "a thread per item";
    std::vector<std::string> order;
    for (const auto& r : results) {
        // The streamed part is evaluated only when the check fails, so `r.error` holds a value
        // when it is dereferenced.
        EXPECT_FALSE(r.error) << r.symbol << ": " << *r.error;
        EXPECT_EQ(r.price, std::stod(r.symbol.substr(1)));
        order.push_back(r.symbol);
    }
    // Unconverted items come first and converted ones after them, each group in item order,
    // whatever order the downloads finished in.
    EXPECT_EQ(order, (std::vector<std::string>{"S1", "S2", "S4", "S5", "S7", "S8", "S10", "S11",
                                               "S13", "S14", "S3", "S6", "S9", "S12"}));
    EXPECT_EQ(recorder.events.size(), 14u);
    EXPECT_EQ(server.requests().size(), 14u);
}

TEST(QuoteRunPhases, CancelStopsEveryUnfinishedItem) {
    Gate gate;
    gate.gate = q::MAX_PARALLEL_QUOTE_DOWNLOADS;
    // The tenth open request cancels the run while all ten downloads are still under way.
    gate.on_release = [] { EXPECT_TRUE(q::cancel_fetch_quotes(std::string("r2"))); };
    FakeHttpServer server([&](const FakeRequest& req) {
        gate.enter();
        return price_page(req);
    });
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    ASSERT_TRUE(client.has_value());
    q::PageGetter get = client_getter(*client);
    std::vector<m::InvestmentItem> items;
    for (int n = 1; n <= 12; ++n) items.push_back(phase_item(n));
    Recorder recorder;
    int stored = 0;
    // The cancel comes before the first response is sent, so no outcome may get as far as this
    // step.
    q::QuoteStoreStep store = [&](const m::InvestmentItem&, q::QuoteFetchOutcome outcome,
                                  std::uint64_t) {
        ++stored;
        return q::StoredQuote{std::move(outcome.result), true};
    };
    auto run = q::begin_quote_fetch_run(std::string("r2"));
    q::QuoteRunContext ctx(run, servers_at(server), get, {}, store, recorder.sink());
    auto results = q::run_quote_phases(ctx, items);
    q::finish_quote_fetch_run(run->run_id);

    ASSERT_EQ(results.size(), 12u);
    for (const auto& r : results) {
        // Holds for the ten downloads that were under way as well as for the two that had not
        // begun.
        EXPECT_EQ(r.error, "Cancelled") << r.symbol;
        EXPECT_FALSE(r.price);
    }
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(recorder.events.size(), 12u);    // one event per cancelled item
    EXPECT_EQ(server.requests().size(), 10u);  // the last two never downloaded
}

// Stores take one at a time (the run's connection) and may be slow; meanwhile every download
// still goes on, so no download waits for a store.
TEST(QuoteRunPhases, SlowStoresHoldNoDownloadBack) {
    FakeHttpServer server(price_page);
    auto client = sr::build_http_client_with(sr::ProxyChoice{.use_system = false});
    ASSERT_TRUE(client.has_value());
    q::PageGetter get = client_getter(*client);
    // Five more than can download at once. The last five requests can arrive during the first
    // store only if finished downloads free their slots without waiting for it.
    constexpr std::size_t ITEMS = q::MAX_PARALLEL_QUOTE_DOWNLOADS + 5;
    std::vector<m::InvestmentItem> items;
    for (std::size_t n = 1; n <= ITEMS; ++n) items.push_back(phase_item(static_cast<int>(n)));
    std::mutex one_store_at_a_time;
    std::optional<std::size_t> downloads_during_first_store;
    std::vector<std::string> stored;
    q::QuoteStoreStep store = [&](const m::InvestmentItem& item, q::QuoteFetchOutcome outcome,
                                  std::uint64_t) {
        // Held during the wait below, so the other stores queue up behind the first one.
        std::lock_guard lock(one_store_at_a_time);
        if (!downloads_during_first_store) {
            // If downloads waited for stores, this wait would run out with fewer than `ITEMS`
            // requests seen, and the count taken next would fail the check after the run.
            server.wait_for_requests(ITEMS);  // bounded
            downloads_during_first_store = server.requests().size();
        }
        stored.push_back(item.id);
        return q::StoredQuote{std::move(outcome.result), true};
    };
    Recorder recorder;
    auto run = q::begin_quote_fetch_run(std::nullopt);
    q::QuoteRunContext ctx(run, servers_at(server), get, {}, store, recorder.sink());
    auto results = q::run_quote_phases(ctx, items);
    q::finish_quote_fetch_run(run->run_id);

    EXPECT_EQ(downloads_during_first_store, ITEMS);
    EXPECT_EQ(stored.size(), ITEMS);
    ASSERT_EQ(results.size(), ITEMS);
    for (std::size_t i = 0; i < ITEMS; ++i) EXPECT_EQ(results[i].price, double(i + 1));
    EXPECT_EQ(recorder.events.size(), ITEMS);
}

TEST(QuoteRunPhases, StoreStepDecidesResultAndEvent) {
    auto run = q::begin_quote_fetch_run(std::nullopt);
    Recorder recorder;
    // Answers any URL with price 2, so this test needs no server and leaves `url` empty.
    q::PageGetter get = [](const std::string&) -> std::expected<q::HttpPageResponse, std::string> {
        return q::HttpPageResponse{200, {}, R"({"p": 2})", std::nullopt};
    };
    m::QuoteServer s;
    s.name = "fake";
    s.selector_mode = m::QuoteSelectorMode::json_path;
    s.json_path = m::QuoteJsonPath{"$.p", {}, {}, {}, {}};
    q::QuoteStoreStep store = [](const m::InvestmentItem& i, q::QuoteFetchOutcome outcome,
                                 std::uint64_t) {
        if (i.id == "2") {
            auto r = outcome.result;
            r.price.reset();
            r.error = "Portfolio changed while downloading; results were discarded";
            // The `false` holds back the progress event, while the changed result still takes its
            // place in the returned list. Hence two results but one event below.
            return q::StoredQuote{r, false};
        }
        return q::StoredQuote{std::move(outcome.result), true};
    };
    q::QuoteRunContext ctx(run, {s}, get, {}, store, recorder.sink());
    auto results = q::run_quote_phases(ctx, {phase_item(1), phase_item(2)});
    q::finish_quote_fetch_run(run->run_id);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].price, 2.0);
    EXPECT_EQ(results[1].error, "Portfolio changed while downloading; results were discarded");
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].first, "1");

    // An empty item list gives an empty result, here even on a run that is already finished.
    EXPECT_TRUE(q::run_quote_phases(ctx, {}).empty());
}

TEST(QuoteRunPhases, CancelReachesTheSidecarWhileItRenders) {
    m::QuoteServer js;
    js.name = "fake";
    js.url = "http://127.0.0.1:9/{symbol}";
    // Sends the item to the sidecar runner, which is why the run below gets an empty page getter.
    js.js_rendered = true;
    std::mutex mutex;
    std::condition_variable started;
    bool rendering = false;
    bool saw_cancel = false;
    // The stand-in sidecar renders until the run tells it to stop (at most 10 s).
    q::SidecarRunner sidecar = [&](const m::QuoteServer&, const std::string&,
                                   const q::SidecarCancelled& cancelled)
        -> std::expected<m::JsSidecarResponse, std::string> {
        {
            // Setting the flag under the mutex keeps the canceller from missing it between its
            // check and its sleep.
            std::lock_guard lock(mutex);
            rendering = true;
        }
        started.notify_all();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            // `cancelled` may be an empty function, so it is tested before it is called.
            if (cancelled && cancelled()) {
                saw_cancel = true;
                return std::unexpected(std::string("jsRendered sidecar cancelled"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::unexpected(std::string("never cancelled"));
    };
    auto run = q::begin_quote_fetch_run(std::string("js-run"));
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        // Waits until rendering has begun, so the cancel hits a render under way and not an
        // unstarted item. If the flag is already set, the predicate ends the wait at once.
        started.wait_for(lock, std::chrono::seconds(10), [&] { return rendering; });
        q::cancel_fetch_quotes(std::string("js-run"));
    });
    Recorder recorder;
    q::QuoteRunContext ctx(run, {js}, {}, sidecar, {}, recorder.sink());
    auto results = q::run_quote_phases(ctx, {phase_item(1)});
    // Joined before the run is finished, so "js-run" is still registered when the cancel arrives,
    // and before the mutex and condition variable it uses are destroyed.
    canceller.join();
    q::finish_quote_fetch_run(run->run_id);

    EXPECT_TRUE(saw_cancel);
    ASSERT_EQ(results.size(), 1u);
    // The run reports its own "Cancelled", not the message the runner returned.
    EXPECT_EQ(results[0].error, "Cancelled");
}
