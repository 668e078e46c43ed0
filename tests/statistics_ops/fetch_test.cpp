// Importing one item's statistics with a scripted page getter: server and symbol choice, the
// failures that reject the call or only fill `error`, and the portfolio switched mid-download.

#include <gtest/gtest.h>

#include <cstdlib>

#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "models/statistics.hpp"
#include "quote_ops/quote_ops.hpp"
#include "server_config_store/server_config_store.hpp"
#include "statistics_ops/statistics_ops.hpp"
#include "support/log_capture.hpp"
#include "support/portfolio_fixture.hpp"
#include "support/private_home.hpp"

namespace morrowdesk::statistics_ops {
namespace {

using models::StatisticKey;

// Runs fetch_item_statistics from the choice of server and symbol through download and extraction
// to the stored rows, with a scripted page getter in place of the network. SetUp inserts two
// items, writes one JSONPath server and installs a client that records each URL and answers with
// the current page, or with 404 for a URL ending in /GONE. Tests steer it by changing page or
// during_download before they call fetch, then look at the result, the item_statistics rows,
// log.flushes and the log text. A separate test at the end calls download_statistics_body directly
// for sidecar and client failures.
class StatisticsFetchTest : public test::PortfolioTest {
protected:
    void SetUp() override {
        test::PortfolioTest::SetUp();
        config_home = dir.path() / "config";
        // Has to be set before write_statistics_servers runs below, so that the configuration
        // belongs to the test directory and not to the user who runs the tests.
        env_.set("XDG_CONFIG_HOME", config_home.string());
        // Item 7 has a statistics symbol that differs from its plain symbol, so the requested URL
        // shows which one was used. Item 8 has neither a usable symbol nor a server.
        exec(
            "INSERT INTO items (id, symbol, name, category, statistics_server_id, "
            "statistics_symbol) VALUES (7, 'ABC', 'Acme', 'stock', 'Srv A', 'XYZ'), "
            "(8, '  ', 'Blank', 'stock', NULL, NULL)");
        models::StatisticsServer server;
        server.name = "Srv A";
        server.url = "http://stats.test/{symbol}";
        server.selector_mode = models::QuoteSelectorMode::json_path;
        server.number_format = "en-US";
        server.json_path = models::StatisticsJsonPath{};
        server.json_path->beta = "$.beta";
        server.json_path->dividend_yield = "$.yield";
        ASSERT_TRUE(server_config_store::write_statistics_servers({server}));
        downloads.make_client = [this]() -> std::expected<quote_ops::PageGetter, std::string> {
            return [this](const std::string& url)
                       -> std::expected<quote_ops::HttpPageResponse, std::string> {
                urls.push_back(url);
                // Runs after the URL is noted and before the answer is returned, so a test can
                // change the portfolio while the import is waiting for its page.
                if (during_download) during_download();
                // A 404 is a completed response and not a failed call, so the code under test has
                // to judge the status itself.
                if (url.ends_with("/GONE")) return quote_ops::HttpPageResponse{.status = 404};
                return quote_ops::HttpPageResponse{.status = 200, .body = page};
            };
        };
    }
    void TearDown() override {
        env_.restore();
        test::PortfolioTest::TearDown();
    }
    // An empty optional leaves the choice to the item's own settings. A blank string is different:
    // it overrides the stored server or statistics symbol.
    auto fetch(const std::string& id, std::optional<std::string> server,
               std::optional<std::string> symbol) {
        return fetch_item_statistics(app, id, server, symbol, downloads);
    }

    std::filesystem::path config_home;
    test::ScopedEnv env_;
    quote_ops::QuoteDownloadServices downloads;
    std::vector<std::string> urls;
    // One plain number and one percent string, so a default import covers both kinds of value.
    std::string page = R"({"beta": 1.25, "yield": "2.5%"})";
    std::function<void()> during_download;
};

TEST_F(StatisticsFetchTest, ChoosesServerAndSymbol) {
    using O = std::optional<std::string>;
    struct Case {
        std::string id;
        O server;
        O symbol;
        std::string url_or_error;
    };
    // A given symbol is trimmed; without one the item's statistics symbol XYZ is used; a blank one
    // skips XYZ and falls back to the plain symbol ABC. A blank server name does not fall back to
    // "Srv A", and names match by exact case. For item 8 the missing server is reported before the
    // empty symbol.
    const std::vector<Case> cases = {
        {"7", O{}, O{}, "http://stats.test/XYZ"},
        {"7", O{"Srv A"}, O{" MSFT "}, "http://stats.test/MSFT"},
        {"7", O{}, O{"  "}, "http://stats.test/ABC"},
        {"7", O{"  "}, O{}, "Statistics server not configured"},
        {"7", O{"srv a"}, O{}, "Statistics server not found: srv a"},
        {"8", O{}, O{}, "Statistics server not configured"},
        {"8", O{"Srv A"}, O{}, "Statistics symbol is empty"},
        {"404", O{"Srv A"}, O{"X"}, "Item not found: 404"},
    };
    for (const auto& c : cases) {
        // The getter appends to this list, so URLs of an earlier case would break the comparisons
        // below.
        urls.clear();
        auto r = fetch(c.id, c.server, c.symbol);
        // The expected text doubles as the switch: a URL means the import must succeed, anything
        // else is the error to expect.
        if (c.url_or_error.starts_with("http")) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(urls, std::vector<std::string>{c.url_or_error});
        } else {
            ASSERT_FALSE(r) << c.url_or_error;
            EXPECT_EQ(r.error(), c.url_or_error);
            // These rejections must come before any page is requested.
            EXPECT_TRUE(urls.empty());
        }
    }
}

TEST_F(StatisticsFetchTest, StoresTheImportAndRepeatsIt) {
    auto r = fetch("7", {}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->error);
    ASSERT_EQ(r->matches.size(), 2u);
    ASSERT_EQ(r->statistics.size(), 2u);
    EXPECT_EQ(r->statistics[0].key, StatisticKey::beta);
    EXPECT_EQ(r->statistics[0].raw, "1.25");
    EXPECT_EQ(r->statistics[1].value, 2.5);
    EXPECT_TRUE(r->statistics[1].is_percent);
    EXPECT_EQ(r->statistics[1].source, models::StatisticSource::server);
    // One import gives one write-back, although it stored two statistics.
    EXPECT_EQ(log.flushes, (std::vector<std::string>{"fetch_item_statistics"}));

    // Ages both rows so that the repeat, which brings identical values, can be seen to renew their
    // times.
    exec("UPDATE item_statistics SET update_timestamp = 1");
    r = fetch("7", {}, {});
    ASSERT_TRUE(r);
    // The write-back happens again even though no value changed.
    EXPECT_EQ(log.flushes.size(), 2u);
    EXPECT_EQ(one("SELECT COUNT(*) FROM item_statistics WHERE update_timestamp > 1"), "2");
}

TEST_F(StatisticsFetchTest, DownloadFailureResolvesWithErrorAndKeepsStatistics) {
    // A stored value that the failed import must neither remove nor alter.
    exec(
        "INSERT INTO item_statistics (item_id, key, value, raw, is_percent) "
        "VALUES (7, 'beta', 0.5, '0.5', 0)");
    auto r = fetch("7", {}, {"GONE"});
    // The call itself succeeds: a failed download travels in the error field together with the
    // statistics already stored.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->error, "HTTP response error 404 Not Found");
    EXPECT_TRUE(r->matches.empty());
    ASSERT_EQ(r->statistics.size(), 1u);
    EXPECT_EQ(r->statistics[0].value, 0.5);
    // Nothing was stored, so there is no write-back either.
    EXPECT_TRUE(log.flushes.empty());

    // An extraction failure is reported the same way.
    page = "not json";
    r = fetch("7", {}, {});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->error);
    EXPECT_TRUE(r->error->starts_with("Invalid JSON: ")) << *r->error;
}

TEST_F(StatisticsFetchTest, LogsStartDownloadAndSummary) {
    test::LogCapture logs;
    // beta can be read and yield is an array, so the summary has to show one parsed and one failed
    // record. The text is 29 bytes long, the number expected in the download line.
    page = R"({"beta": "0.8", "yield": [1]})";
    ASSERT_TRUE(fetch("7", {}, {}));
    EXPECT_TRUE(
        logs.has("statistics import starting item_id=7 item='Acme' symbol=XYZ "
                 "server='Srv A' url='http://stats.test/XYZ' js_rendered=false"))
        << logs.text();
    EXPECT_TRUE(logs.has("statistics import downloaded item='Acme' server='Srv A' body_bytes=29"));
    // dividendYield appears under both missing and errors. Eight of the nine keys are missing,
    // since only beta was read.
    EXPECT_TRUE(logs.has(
        "[app_lib::statistics_ops][WARN] statistics import finished item='Acme' server='Srv A' "
        "updated=[beta] parsed=[beta=0.8 (0.8)] missing=[marketCap, trailingPE, forwardPE, "
        "priceToSales, priceToBook, dividendYield, exDividendDate, expenseRatio] "
        "errors=[dividendYield: JSONPath must resolve to a scalar value]\n"))
        << logs.text();
    // A failed download still writes a summary line, now with all nine keys missing and the error
    // at its end.
    ASSERT_TRUE(fetch("7", {}, {"GONE"}));
    EXPECT_TRUE(
        logs.has("updated=[] parsed=[] missing=[marketCap, trailingPE, forwardPE, "
                 "priceToSales, priceToBook, beta, dividendYield, exDividendDate, "
                 "expenseRatio] error='HTTP response error 404 Not Found'\n"));
}

TEST_F(StatisticsFetchTest, PortfolioReloadedDuringDownloadStoresNothing) {
    // Marks the portfolio as changed between the start of the import and the storing of its
    // result. A failed ASSERT_TRUE in here leaves only the lambda, not the test.
    during_download = [this] {
        auto path = db_store::portfolio_db_path(app);
        ASSERT_TRUE(path);
        db_store::invalidate_portfolio_generation(*path);
    };
    auto r = fetch("7", {}, {});
    // Unlike a download failure, this rejects the whole call, since the result may belong to a
    // portfolio that is no longer the open one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), db_store::PORTFOLIO_CHANGED_MESSAGE);
    EXPECT_EQ(one("SELECT COUNT(*) FROM item_statistics"), "0");
    EXPECT_TRUE(log.flushes.empty());
}

TEST(DownloadStatisticsBody, SidecarAndClientFailures) {
    models::StatisticsServer server;
    server.name = "js";
    server.url = "http://x/{symbol}";
    server.number_format = "de-DE";
    server.js_rendered = true;
    // This mode and the rules below are set so that the test can see them held back from the
    // sidecar request.
    server.selector_mode = models::QuoteSelectorMode::json_path;
    server.html_rules = {{"beta", "#b", {}}};
    // Stays empty until the sidecar is called, which proves that js_rendered led there.
    std::optional<models::QuoteServer> asked;
    models::JsSidecarResponse answer;
    quote_ops::QuoteDownloadServices downloads;
    downloads.sidecar = [&](const models::QuoteServer& s, const std::string&,
                            const quote_ops::SidecarCancelled&)
        -> std::expected<models::JsSidecarResponse, std::string> {
        asked = s;
        return answer;
    };
    // The answer has neither a body nor an error at this point, and that counts as a failure.
    EXPECT_EQ(download_statistics_body(server, "A", downloads).error(),
              "jsRendered sidecar returned an empty body");
    // Only a rendering is asked for: no extraction settings travel.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->selector_mode, models::QuoteSelectorMode::table);
    EXPECT_TRUE(asked->html_rules.empty() && asked->js_rendered);
    EXPECT_EQ(asked->number_format, "de-DE");
    // The sidecar's own message takes the place of the general empty-body one and is passed on
    // unchanged.
    answer.error = "jsRendered extraction failed: timeout";
    EXPECT_EQ(download_statistics_body(server, "A", downloads).error(), answer.error);
    // The error from the step above is still set, so this also shows that a body wins over an
    // error.
    answer.raw_body = "<p>ok</p>";
    EXPECT_EQ(download_statistics_body(server, "A", downloads).value(), "<p>ok</p>");
    // An empty service gives an error result, where calling an empty std::function would throw.
    downloads.sidecar = {};
    EXPECT_EQ(download_statistics_body(server, "A", downloads).error(),
              "quote download service `sidecar` is not installed");

    // From here on the plain client is used. Failing to build it passes the message through as it
    // is, while a failing request gets the "HTTP response error: " prefix.
    server.js_rendered = false;
    downloads.make_client = []() -> std::expected<quote_ops::PageGetter, std::string> {
        return std::unexpected(std::string("invalid proxy URL"));
    };
    EXPECT_EQ(download_statistics_body(server, "A", downloads).error(), "invalid proxy URL");
    downloads.make_client = []() -> std::expected<quote_ops::PageGetter, std::string> {
        return [](const std::string&) -> std::expected<quote_ops::HttpPageResponse, std::string> {
            return std::unexpected(std::string("Couldn't connect to server"));
        };
    };
    EXPECT_EQ(download_statistics_body(server, "A", downloads).error(),
              "HTTP response error: Couldn't connect to server");
}

}  // namespace
}  // namespace morrowdesk::statistics_ops
