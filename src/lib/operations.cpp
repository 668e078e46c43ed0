// Fills the command table's operation slots with the modules that own them, and connects the
// modules' injected services. A slot left empty keeps its command unknown to the front end.

#include "app_menu/app_menu.hpp"
#include "app_state_ops/app_state_ops.hpp"
#include "base/base.hpp"
#include "cli_ops/cli_ops.hpp"
#include "command_ops/command_ops.hpp"
#include "file_io/file_io.hpp"
#include "item_ops/item_ops.hpp"
#include "lib/host_internal.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "tx_ops/tx_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {

db_store::AppHandle& portfolio_app() {
    static const auto handle = portfolio_ops::make_documents_app_handle();
    return *handle;
}

namespace {

db_store::AppHandle& app() { return portfolio_app(); }

// The document commands' services; what lies above portfolio_ops comes from here.
const portfolio_ops::DocumentServices& documents() {
    static const auto services = [] {
        auto s = portfolio_ops::workspace_document_services(
            app(), {.take_pending_path = [] { return cli_ops::take_pending_portfolio_open_path(); },
                    .refresh_menu = &app_menu::refresh_app_menu_impl});
        s.clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache;
        return s;
    }();
    return services;
}

template <class Map>
command_ops::Expected<Map> never_fails(Map m) {
    return m;
}

// The shared HTTP client's answer as the quote download reads it: a body that broke off keeps
// its status, headers and the bytes received, with the failure beside them.
quote_ops::HttpPageResponse to_page_response(sidecar_runtime::HttpResponse response) {
    return quote_ops::HttpPageResponse{response.status, std::move(response.headers),
                                       std::move(response.body), std::move(response.body_error)};
}

// One client per run (or per server test), shared by all of the run's downloads.
std::expected<quote_ops::PageGetter, std::string> build_quote_page_getter() {
    MD_ASSIGN_OR_RETURN(auto client, sidecar_runtime::build_http_client());
    auto shared = std::make_shared<const sidecar_runtime::HttpClient>(std::move(client));
    return [shared](
               const std::string& url) -> std::expected<quote_ops::HttpPageResponse, std::string> {
        MD_ASSIGN_OR_RETURN(auto response, shared->get_page(url));
        return to_page_response(std::move(response));
    };
}

void install_services() {
    item_ops::Services s;
    s.refresh_derived_snapshots = [](const db_store::Connection& c,
                                     const item_ops::OpsSettings& o) {
        native_utils::refresh_derived_snapshots(c, o.disable_intraday_quote_storage);
    };
    s.ensure_cash_quote_history_initialized = [](const db_store::Connection& c,
                                                 const item_ops::OpsSettings& o) {
        return native_utils::ensure_cash_quote_history_initialized(
            c, o.disable_intraday_quote_storage);
    };
    s.upsert_total_investment_snapshot = [](const db_store::Connection& c,
                                            const item_ops::OpsSettings& o) {
        return native_utils::upsert_total_investment_snapshot(c, o.disable_intraday_quote_storage);
    };
    s.refresh_server_config_snapshot = &app_state_ops::refresh_server_config_snapshot;
    s.schedule_flush = [](db_store::AppHandle& a, std::string_view reason) {
        portfolio_ops::schedule_portfolio_flush_after_change(a, reason);
    };
    s.clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache;
    item_ops::install_services(std::move(s));
    // The settings arrive as the whole record's JSON; a missing key keeps the default (on).
    auto intraday_off = [](const nlohmann::json& settings) {
        return settings.value("disableIntradayQuoteStorage", true);
    };
    portfolio_ops::set_activation_services({
        .apply_server_config_snapshot = &app_state_ops::apply_server_config_snapshot,
        .ensure_cash_quote_history_initialized =
            [intraday_off](const db_store::Connection& c, const nlohmann::json& settings) {
                return native_utils::ensure_cash_quote_history_initialized(c,
                                                                           intraday_off(settings));
            },
        .upsert_total_investment_snapshot =
            [intraday_off](const db_store::Connection& c, const nlohmann::json& settings) {
                return native_utils::upsert_total_investment_snapshot(c, intraday_off(settings));
            },
        .refresh_server_config_snapshot = &app_state_ops::refresh_server_config_snapshot,
        .clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache,
    });
    app_state_ops::set_flush_scheduler([](db_store::AppHandle& a, std::string_view reason) {
        portfolio_ops::schedule_portfolio_flush_after_change(a, reason);
    });
    portfolio_ops::set_writeback_services(portfolio_ops::workspace_writeback_services());
    // No JavaScript runtime yet: script-rendered servers fail with the sidecar's start-up text.
    quote_ops::set_quote_download_services(&build_quote_page_getter, {});
}

}  // namespace

void install_operations() {
    install_services();
    install_metrics_operations();
    app_menu::set_menu_services(app_menu::portfolio_menu_services(app(), documents()));
    auto& ops = command_ops::operations();
    using namespace command_ops;

    // items, transactions, recurring templates, splits
    ops.list_items = [] { return item_ops::list_items(app()); };
    ops.save_item = [](const models::InvestmentItem& i) { return item_ops::save_item(app(), i); };
    ops.delete_item = [](const Text& id) { return item_ops::delete_item(app(), id); };
    ops.duplicate_item_with_transactions = [](const Text& id) {
        return tx_ops::duplicate_item_with_transactions(app(), id);
    };
    ops.list_transactions = [](const Text& id) { return tx_ops::list_transactions(app(), id); };
    ops.list_all_transactions_grouped = [] {
        return never_fails(tx_ops::list_all_transactions_grouped(app()));
    };
    ops.save_transaction = [](const models::Transaction& t) {
        return tx_ops::save_transaction(app(), t);
    };
    ops.save_bulk_transactions = [](const std::vector<models::Transaction>& t) {
        return tx_ops::save_bulk_transactions(app(), t);
    };
    ops.delete_transaction = [](const Text& id) { return tx_ops::delete_transaction(app(), id); };
    ops.delete_bulk_transactions = [](const TextList& ids) {
        return tx_ops::delete_bulk_transactions(app(), ids);
    };
    ops.get_qty_and_cost = [](const Text& id) { return tx_ops::get_qty_and_cost(app(), id); };
    ops.list_recurring = [](const Text& id) { return tx_ops::list_recurring(app(), id); };
    ops.save_recurring = [](const models::RecurringTransaction& t) {
        return tx_ops::save_recurring(app(), t);
    };
    ops.delete_recurring = [](const Text& id) { return tx_ops::delete_recurring(app(), id); };
    ops.generate_recurring_on_startup = [] { return tx_ops::generate_recurring_on_startup(app()); };
    ops.apply_split_formula = [](const models::SplitApplyPayload& p) {
        return tx_ops::apply_split_formula(app(), p);
    };

    // stored quotes
    ops.get_quote_history = [](const Text& id, const Text& from, const Text& to) {
        return quote_ops::get_quote_history(app(), id, from, to);
    };
    ops.list_all_quotes = [](const Text& id) { return quote_ops::list_all_quotes(app(), id); };
    ops.list_all_quotes_grouped = [] {
        return never_fails(quote_ops::list_all_quotes_grouped(app()));
    };
    ops.save_quote = [](const models::QuoteHistoryRowIn& r) {
        return quote_ops::save_quote(app(), r);
    };
    ops.save_bulk_quotes = [](const std::vector<models::QuoteHistoryRowIn>& r) {
        return quote_ops::save_bulk_quotes(app(), r);
    };
    ops.delete_quote = [](const Text& id) { return quote_ops::delete_quote(app(), id); };
    ops.delete_bulk_quotes = [](const TextList& ids) {
        return quote_ops::delete_bulk_quotes(app(), ids);
    };
    ops.get_latest_prices = [] { return quote_ops::get_latest_prices(app()); };
    ops.get_latest_prices_for_items = [](const TextList& ids) {
        return quote_ops::get_latest_prices_for_items(app(), ids);
    };

    // quote retrieval
    ops.fetch_quotes =
        [](const std::vector<models::InvestmentItem>& items,
           const std::vector<models::QuoteServer>& servers,
           const OptText& request_id) -> Expected<std::vector<models::QuoteResultOut>> {
        if (request_id)
            return quote_ops::fetch_and_store_quotes_with_request(app(), items, servers,
                                                                  request_id);
        return quote_ops::fetch_and_store_quotes(app(), items, servers);
    };
    ops.cancel_fetch_quotes = [](const OptText& request_id) {
        return quote_ops::cancel_fetch_quotes(request_id);
    };
    ops.test_server = [](const models::QuoteServer& server,
                         const Text& symbol) -> Expected<models::TestServerResultOut> {
        const auto downloads = quote_ops::quote_download_services();
        return quote_ops::test_server(server, symbol, downloads.make_client, downloads.sidecar);
    };
    install_historical_operations();

    // documents
    ops.is_dirty = [] { return workspace_store::is_dirty(app()); };
    ops.cancel_blocked_waits = [] { file_io::cancel_blocked_waits(); };
    // The command row announces the reloaded document itself.
    ops.resolve_document_conflict = [](bool keep_mine) {
        return workspace_store::resolve_document_conflict(app(), keep_mine);
    };
    ops.new_portfolio = [] { return portfolio_ops::new_portfolio(app(), documents()); };
    ops.open_portfolio = [] { return portfolio_ops::open_portfolio(app(), documents()); };
    ops.open_recent_portfolio = [](const Text& p) {
        return portfolio_ops::open_recent_portfolio(app(), documents(), p);
    };
    ops.save_portfolio = [] { return portfolio_ops::save_portfolio(app(), documents()); };
    ops.save_portfolio_as = [] { return portfolio_ops::save_portfolio_as(app(), documents()); };
    ops.get_portfolio_path = [] { return portfolio_ops::get_portfolio_path(app(), documents()); };
    ops.cancel_pending_portfolio_flush_timer = [](std::string_view reason) {
        portfolio_ops::cancel_pending_portfolio_flush_timer(reason);
    };
    ops.flush_active_portfolio_to_disk = [] {
        return portfolio_ops::flush_active_portfolio_to_disk(app());
    };
    ops.get_portfolio_repair_target = [](const Text& p) -> Expected<Text> {
        MD_ASSIGN_OR_RETURN(auto target, db_store::next_repaired_portfolio_path(p));
        return target.string();
    };
    ops.repair_portfolio = [](const Text& p) {
        return portfolio_ops::repair_portfolio(documents(), p);
    };
    ops.prepare_startup_portfolio = []() -> Expected<StartupPortfolioPlanJson> {
        MD_ASSIGN_OR_RETURN(auto plan, portfolio_ops::prepare_startup_portfolio(documents().base));
        return portfolio_ops::startup_plan_to_json(plan);
    };

    // server lists
    ops.list_servers = [] { return app_state_ops::list_servers(); };
    ops.list_import_servers = [] { return app_state_ops::list_import_servers(); };
    ops.list_statistics_servers = [] { return app_state_ops::list_statistics_servers(); };
    ops.save_server = [](const models::QuoteServer& s) {
        return app_state_ops::save_server(app(), s);
    };
    ops.save_import_server = [](const models::ImportServer& s) {
        return app_state_ops::save_import_server(app(), s);
    };
    ops.save_statistics_server = [](const models::StatisticsServer& s) {
        return app_state_ops::save_statistics_server(app(), s);
    };
    ops.delete_server = [](const Text& n) { return app_state_ops::delete_server(app(), n); };
    ops.delete_import_server = [](const Text& n) {
        return app_state_ops::delete_import_server(app(), n);
    };
    ops.delete_statistics_server = [](const Text& n) {
        return app_state_ops::delete_statistics_server(app(), n);
    };
    install_statistics_operations();
    install_io_operations(ops);
}

}  // namespace morrowdesk::lib
