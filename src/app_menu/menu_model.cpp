#include <mutex>

#include "app_menu/app_menu.hpp"
#include "app_menu/services.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::app_menu {

namespace {

using platform::MenuItem;

MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
    return MenuItem{
        .id = std::move(id), .label = std::move(label), .accelerator = std::move(accelerator)};
}
MenuItem separator() { return MenuItem{.separator = true}; }
MenuItem predefined(std::string role, std::string label, std::string accelerator) {
    return MenuItem{
        .label = std::move(label), .accelerator = std::move(accelerator), .role = std::move(role)};
}

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
MenuServices& stored_services() {
    static MenuServices s;
    return s;
}

}  // namespace

platform::MenuModel build_menu_model(const MenuState& state) {
    MenuItem recent{.label = "Open Recent", .submenu = true};
    for (std::size_t i = 0; i < state.recent_portfolios.size(); ++i) {
        // The stored path text is the label, unchanged.
        recent.items.push_back(
            item(std::string(OPEN_RECENT_PREFIX) + std::to_string(i), state.recent_portfolios[i]));
    }
    MenuItem save = item("menu_save_portfolio", "Save Portfolio", "CmdOrCtrl+S");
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
    return {std::move(file), std::move(edit),  std::move(quotes),
            std::move(view), std::move(tools), std::move(help)};
}

void set_menu_services(MenuServices services) {
    std::lock_guard lock(services_mutex());
    stored_services() = std::move(services);
}

MenuServices current_services() {
    std::lock_guard lock(services_mutex());
    return stored_services();
}

models::AppSettings read_settings(const MenuServices& s) {
    return s.read_settings ? s.read_settings() : settings_store::read_settings();
}

std::vector<std::string> recent_portfolios(const MenuServices& s) {
    return read_settings(s).recent_portfolios.value_or(std::vector<std::string>{});
}

Result refresh_app_menu_impl() {
    const MenuServices s = current_services();
    if (!s.is_dirty)
        return std::unexpected(std::string("menu service `is_dirty` is not installed"));
    MenuState state{.recent_portfolios = recent_portfolios(s), .dirty = s.is_dirty()};
    platform::host()->set_menu(build_menu_model(state));
    return {};
}

Result setup_app_menu() {
    if (auto built = refresh_app_menu_impl(); !built) return built;
    // Clicks arrive on the window's thread or the bridge's; they run in order on the command
    // thread, where the portfolio actions and their dialogs belong.
    platform::set_menu_handler([](std::string_view id) {
        platform::post_to_command_thread([id = std::string(id)] { handle_menu_event(id); });
    });
    return {};
}

}  // namespace morrowdesk::app_menu
