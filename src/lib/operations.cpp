// Connects what the modules cannot call themselves: the edges that run up the layering (a
// lower module told about a higher one) and the portfolio the menu works on. The commands call
// their modules directly (command_ops); nothing here fills a command.

#include "app_menu/app_menu.hpp"
#include "command_ops/command_ops.hpp"
#include "drive_sync/drive_sync.hpp"
#include "item_ops/item_ops.hpp"
#include "lib/host_internal.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {

db_store::AppHandle& portfolio_app() { return command_ops::portfolio_app(); }

void install_operations() {
    // item_ops calls the modules below it itself; quote_ops lies above it.
    item_ops::install_item_edges(
        {.clear_quote_metrics_cache = &quote_ops::clear_quote_metrics_cache});
    // A dirty linked document waits for upload; the link store lies above the workspace store.
    workspace_store::set_drive_link_marker([](const workspace_store::WorkspaceEntry& entry) {
        return drive_sync::link_store::mark_drive_link_pending_upload(entry.document_path);
    });
    // The menu calls portfolio_ops itself, on the handle and edges that command_ops holds.
    app_menu::connect_menu_portfolio(portfolio_app(), command_ops::document_edges());
}

}  // namespace morrowdesk::lib
