// Connects what the modules cannot call themselves: the edges that run up the layering (a
// lower module told about a higher one) and the menu's services. The commands call their
// modules directly (command_ops); nothing here fills a command.

#include "app_menu/app_menu.hpp"
#include "base/base.hpp"
#include "command_ops/command_ops.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "item_ops/item_ops.hpp"
#include "lib/host_internal.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {

namespace fs = std::filesystem;

db_store::AppHandle& portfolio_app() { return command_ops::portfolio_app(); }

namespace {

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

}  // namespace

void install_operations() {
    // item_ops calls the modules below it itself; quote_ops lies above it.
    item_ops::install_item_edges(
        {.clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache});
    // A dirty linked document waits for upload; the link store lies above the workspace store.
    workspace_store::set_drive_link_marker([](const workspace_store::WorkspaceEntry& entry) {
        return drive_sync::link_store::mark_drive_link_pending_upload(entry.document_path);
    });
    // Script-rendered servers go through the sidecar; without a runtime its start fails.
    quote_ops::set_quote_download_services(
        &build_quote_page_getter, [](const models::QuoteServer& server, const std::string& symbol,
                                     const quote_ops::SidecarCancelled& cancelled) {
            return sidecar_runtime::run_js_sidecar(server, symbol, cancelled);
        });
    app_menu::set_menu_services(
        app_menu::portfolio_menu_services(portfolio_app(), command_ops::document_edges()));
}

}  // namespace morrowdesk::lib
