/*
 * Builds the menu model from a small state value and installs it in the host, and keeps the
 * connection to the portfolio that the menu works on. The connection must be made before setup or
 * refresh, since both stop with an error without it. A refresh reads the recent list and the dirty
 * flag anew and replaces the whole menu. Clicks travel from the host's handler through the command
 * thread's queue to handle_menu_event.
 */
#include <mutex>

#include "app_menu/app_menu.hpp"
#include "app_menu/connection.hpp"
#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "settings_store/settings_store.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::app_menu {

namespace {

using platform::MenuItem;

// The id is what a click reports and what handle_menu_event compares, so a changed id must change
// there too.
MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
    return MenuItem{
        .id = std::move(id), .label = std::move(label), .accelerator = std::move(accelerator)};
}
MenuItem separator() { return MenuItem{.separator = true}; }
// Sets a role and no id: the host acts on the role, and handle_menu_event has no branch for these
// entries.
MenuItem predefined(std::string role, std::string label, std::string accelerator) {
    return MenuItem{
        .label = std::move(label), .accelerator = std::move(accelerator), .role = std::move(role)};
}

// Guards connection(); every access to that object takes this lock first.
std::mutex& connection_mutex() {
    static std::mutex m;
    return m;
}
MenuPortfolio& connection() {
    static MenuPortfolio c;
    return c;
}

}  // namespace

platform::MenuModel build_menu_model(const MenuState& state) {
    MenuItem recent{.label = "Open Recent", .submenu = true};
    // The id carries the position, not the path: the third entry is "menu_open_recent_2". The
    // handler looks that position up in the list as stored at the time of the click, so the menu
    // needs a refresh when the list changes.
    for (std::size_t i = 0; i < state.recent_portfolios.size(); ++i) {
        // The stored path text is the label, unchanged.
        recent.items.push_back(
            item(std::string(OPEN_RECENT_PREFIX) + std::to_string(i), state.recent_portfolios[i]));
    }
    MenuItem save = item("menu_save_portfolio", "Save Portfolio", "CmdOrCtrl+S");
    // Save can be chosen only while there are unsaved changes, so the menu has to be rebuilt when
    // the dirty state flips.
    save.enabled = state.dirty;

    platform::Menu file{
        "File",
        {item("menu_new_portfolio", "New Portfolio"),
         item("menu_open_portfolio", "Open Portfolio...", "CmdOrCtrl+O"), std::move(recent),
         std::move(save), item("menu_save_portfolio_as", "Save Portfolio As..."), separator(),
         item("menu_import_quotes_csv", "Import Quotes CSV..."),
         item("menu_import_transactions_csv", "Import Transactions CSV..."), separator(),
         item("menu_export_quotes_csv", "Export Quotes CSV..."),
         item("menu_export_transactions_csv", "Export Transactions CSV..."),
         item("menu_export_excel", "Export to Excel..."), separator(),
         item("menu_server_import", "Import Server Config..."),
         item("menu_server_export", "Export Server Config...")}};
    // GTK has no predefined editing entries: the host runs these as the page's own commands.
    platform::Menu edit{
        "Edit",
        {predefined("undo", "Undo", "CmdOrCtrl+Z"), predefined("redo", "Redo", "CmdOrCtrl+Shift+Z"),
         separator(), predefined("cut", "Cut", "CmdOrCtrl+X"),
         predefined("copy", "Copy", "CmdOrCtrl+C"), predefined("paste", "Paste", "CmdOrCtrl+V"),
         predefined("selectAll", "Select All", "CmdOrCtrl+A")}};
    platform::Menu quotes{
        "Quotes",
        {item("menu_update_quotes", "Update Quotes", "CmdOrCtrl+U"),
         item("menu_import_historical_quotes", "Import Historical Quotes...", "CmdOrCtrl+H")}};
    platform::Menu view{"View",
                        {item("menu_global_transactions_history", "Global Transaction History"),
                         separator(), item("menu_portfolio_reload", "Reload portfolio"),
                         item("menu_toggle_fullscreen", "Enter full screen"), separator(),
                         item("menu_show_logs", "Logs")}};
    platform::Menu tools{"Tools",
                         {item("menu_open_settings", "Settings..."), item("menu_help", "Help...")}};
    platform::Menu help{"Help", {item("menu_about", "About Morrowdesk")}};
    // The order here is the order of the menus in the model.
    return {std::move(file), std::move(edit),  std::move(quotes),
            std::move(view), std::move(tools), std::move(help)};
}

// Stores addresses only and takes no ownership; a second call replaces the first connection.
void connect_menu_portfolio(db_store::AppHandle& app, const portfolio_ops::DocumentEdges& edges) {
    std::lock_guard lock(connection_mutex());
    connection() = {.app = &app, .edges = &edges};
}

void disconnect_menu_portfolio() {
    std::lock_guard lock(connection_mutex());
    connection() = {};
}

// Returns a copy of the two pointers, so the lock is released before the caller starts an action
// that may take long. A later disconnect doesn't reach copies already handed out.
std::expected<MenuPortfolio, std::string> connected_portfolio() {
    std::lock_guard lock(connection_mutex());
    if (!connection().app)
        return std::unexpected(std::string("menu service `portfolio` is not installed"));
    return connection();
}

std::vector<std::string> recent_portfolios() {
    return settings_store::read_settings().recent_portfolios.value_or(std::vector<std::string>{});
}

// The connection is checked before anything is read or built, so an unconnected call leaves the
// installed menu as it was.
Result refresh_app_menu_impl() {
    MD_ASSIGN_OR_RETURN(const MenuPortfolio p, connected_portfolio());
    MenuState state{.recent_portfolios = recent_portfolios(),
                    .dirty = workspace_store::is_dirty(*p.app)};
    platform::host()->set_menu(build_menu_model(state));
    return {};
}

Result setup_app_menu() {
    // The menu comes first: if it fails, the function returns before any click handler is set.
    if (auto built = refresh_app_menu_impl(); !built) return built;
    // Clicks arrive on the window's thread or the bridge's; they run in order on the command
    // thread, where the portfolio actions and their dialogs belong.
    platform::set_menu_handler([](std::string_view id) {
        // The task runs after this callback may have returned, when the viewed characters may be
        // gone, so it owns a copy of the id.
        platform::post_to_command_thread([id = std::string(id)] { handle_menu_event(id); });
    });
    return {};
}

}  // namespace morrowdesk::app_menu
