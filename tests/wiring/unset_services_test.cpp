// Every service that a module cannot reach by a direct call (it lies above it, or needs the
// application handle) fails loudly by its name when the shell left it unset: an error result,
// or an error line in the log where the step has no result to fail. None is skipped unseen.
// This binary runs alone, so the process-wide services start unset and nothing else sees them.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app_menu/app_menu.hpp"
#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "models/app_settings.hpp"
#include "models/item.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "statistics_ops/statistics_ops.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"
#include "tx_ops/tx_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk {
namespace {

namespace po = portfolio_ops;
using Result = std::expected<void, std::string>;

// The error text of a result, or "<no error>".
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("<no error>") : r.error();
}

// The edges to the modules above portfolio_ops, every one but `unset` filled by a recorder of
// calls.
po::DocumentEdges edges_without(std::string_view unset, int& calls) {
    po::DocumentEdges e;
    if (unset != "take_pending_path")
        e.take_pending_path = [&calls] {
            ++calls;
            return std::optional<std::string>{};
        };
    if (unset != "refresh_menu")
        e.refresh_menu = [&calls]() -> Result {
            ++calls;
            return {};
        };
    if (unset != "clear_quote_metrics_cache")
        e.clear_quote_metrics_cache = [&calls](std::string_view) { ++calls; };
    if (unset != "prepare_drive_link")
        e.prepare_drive_link = [&calls](const std::string&) -> Result {
            ++calls;
            return {};
        };
    if (unset != "apply_server_config_snapshot")
        e.apply_server_config_snapshot = [&calls](db_store::AppHandle&) { ++calls; };
    if (unset != "refresh_server_config_snapshot")
        e.refresh_server_config_snapshot = [&calls](db_store::AppHandle&) { ++calls; };
    return e;
}

models::QuoteServer quote_server(bool js_rendered) {
    models::QuoteServer s;
    s.name = "S";
    s.url = "http://127.0.0.1:9/{symbol}";
    s.js_rendered = js_rendered;
    return s;
}

TEST(UnsetServices, EachFailsLoudlyByItsName) {
    // The settings store works in a private home: some steps read or write the settings.
    test::PrivateHome home;
    test::TempDir dir;
    test::FakeApp app(dir.path());
    const std::string document = (dir.path() / "a.mwdb").string();
    int calls = 0;  // what the filled steps were asked before the failure

    struct Case {
        std::string_view slot;      // as the failure names it
        std::string_view expected;  // the failure text (or log line) that must appear
        bool no_call;               // nothing else was asked before failing
        std::function<std::string(test::LogCapture&)> run;
    };
    const Case cases[] = {
        // The start-up plan checks the edges it needs before anything else; without activation's,
        // every saved entry would fail to open and be dropped.
        {"take_pending_path", "startup service `take_pending_path` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(po::prepare_startup_portfolio(
                 app, edges_without("take_pending_path", calls), po::StartupFolders{}));
         }},
        {"prepare_drive_link", "startup service `prepare_drive_link` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(po::prepare_startup_portfolio(
                 app, edges_without("prepare_drive_link", calls), po::StartupFolders{}));
         }},
        {"refresh_menu", "startup service `refresh_menu` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(po::keep_busy_startup_portfolio(edges_without("refresh_menu", calls),
                                                             document, "recent", "busy"));
         }},
        // The document commands: a switch checks its closing edges before it switches.
        {"refresh_menu", "document service `refresh_menu` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(
                 po::open_recent_portfolio(app, edges_without("refresh_menu", calls), document));
         }},
        {"apply_server_config_snapshot",
         "document service `apply_server_config_snapshot` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(
                 po::save_portfolio_as(app, edges_without("apply_server_config_snapshot", calls)));
         }},
        {"clear_quote_metrics_cache",
         "document service `clear_quote_metrics_cache` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(po::reset_system_items_for_new_portfolio(
                 app, edges_without("clear_quote_metrics_cache", calls)));
         }},
        // Activation, reached directly (a second launch), checks its own.
        {"refresh_server_config_snapshot",
         "activation service `refresh_server_config_snapshot` is not installed", true,
         [&](test::LogCapture&) {
             return error_of(po::activate_portfolio_path(
                 app, edges_without("refresh_server_config_snapshot", calls), document));
         }},
        // Item and booking writes need the metrics-cache edge; each refuses before writing.
        {"clear_quote_metrics_cache", "item service `clear_quote_metrics_cache` is not installed",
         true,
         [&](test::LogCapture&) {
             models::InvestmentItem item;
             item.name = "A";
             return error_of(item_ops::save_item(app, item));
         }},
        {"clear_quote_metrics_cache", "item service `clear_quote_metrics_cache` is not installed",
         true, [&](test::LogCapture&) { return error_of(tx_ops::delete_transaction(app, "1")); }},
        // The downloads: the HTTP client and the script-rendering sidecar lie above quote_ops.
        {"make_client", "quote download service `make_client` is not installed", true,
         [&](test::LogCapture&) {
             return quote_ops::test_server(quote_server(false), "X", {}, {}).error.value_or("");
         }},
        {"sidecar", "quote download service `sidecar` is not installed", true,
         [&](test::LogCapture&) {
             return quote_ops::test_server(quote_server(true), "X", {}, {}).error.value_or("");
         }},
        {"make_client", "quote download service `make_client` is not installed", true,
         [&](test::LogCapture&) {
             models::StatisticsServer server;
             server.url = "http://127.0.0.1:9/{symbol}";
             return error_of(statistics_ops::download_statistics_body(server, "X", {}));
         }},
        {"make_client", "quote download service `make_client` is not installed", true,
         [&](test::LogCapture&) {
             models::ImportServer server;
             server.url = "http://127.0.0.1:9/{symbol}";
             return error_of(quote_ops::download_historical_body_with_url(server, "X", "2024-01-01",
                                                                          "2024-01-31", {}));
         }},
        // The menu: building it and a click on a portfolio action need the connected portfolio.
        {"portfolio", "menu service `portfolio` is not installed", true,
         [&](test::LogCapture&) { return error_of(app_menu::refresh_app_menu_impl()); }},
        {"portfolio", "menu service `portfolio` is not installed", true,
         [&](test::LogCapture& log) {
             app_menu::handle_menu_event("menu_open_portfolio");
             return log.text();
         }},
        {"portfolio", "menu service `portfolio` is not installed", true,
         [&](test::LogCapture& log) {
             app_menu::handle_menu_event("menu_save_portfolio");
             return log.text();
         }},
        // Steps with no result of their own log an error instead.
        {"menu_refresher", "workspace service `menu_refresher` is not installed", true,
         [&](test::LogCapture& log) {
             workspace_store::emit_dirty_changed(app, true);
             return log.text();
         }},
        {"refresh_menu", "startup service `refresh_menu` is not installed", true,
         [&](test::LogCapture& log) {
             models::AppSettings settings = settings_store::read_settings();
             settings.recent_portfolios = std::vector<std::string>{document};
             if (auto w = settings_store::write_settings(settings); !w) return w.error();
             po::remove_recent_portfolio_entry(edges_without("refresh_menu", calls), document);
             return log.text();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        test::LogCapture log;
        calls = 0;
        const std::string outcome = c.run(log);
        EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
        EXPECT_NE(outcome.find("`" + std::string(c.slot) + "`"), std::string::npos);
        if (c.no_call) {
            EXPECT_EQ(calls, 0) << "a step ran before the unset one was noticed";
        }
    }
    // Nothing was written into the folder the writes would have used.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "portfolio.mwdb"));
}

}  // namespace
}  // namespace morrowdesk
