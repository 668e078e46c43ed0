#pragma once
// The native menu: its model, the handler of its items, the events they send and the
// server-list file.
//
//   app_menu::set_menu_services(app_menu::portfolio_menu_services(app, document_edges));
//   if (auto r = app_menu::setup_app_menu(); !r) return r;  // builds, installs, handles clicks
//   app_menu::handle_menu_event("menu_save_portfolio");     // what a click runs

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"

namespace morrowdesk::app_menu {

inline constexpr std::string_view LOG_TARGET = "app_lib::app_menu";
inline constexpr std::string_view OPEN_RECENT_PREFIX = "menu_open_recent_";

using Result = std::expected<void, std::string>;

// ---- the model -----------------------------------------------------------------------------

// What the menu shows that changes: the recent portfolios (most recent first) and whether the
// active portfolio has unsaved changes.
struct MenuState {
    std::vector<std::string> recent_portfolios;
    bool dirty = false;
};

// The six menus "File", "Edit", "Quotes", "View", "Tools", "Help" for this state.
platform::MenuModel build_menu_model(const MenuState& state);

// ---- what the menu reaches in other modules --------------------------------------------------

// Empty read_settings falls back to the settings store and empty run_blocking to the
// asynchronous runtime's blocking pool. The others are required: the menu fails with
// "menu service `<name>` is not installed" (building the menu without is_dirty, a click on an
// action whose member is unset) instead of guessing "not dirty" or "no document".
struct MenuServices {
    std::function<models::AppSettings()> read_settings;
    std::function<bool()> is_dirty;
    std::function<std::optional<std::string>()> active_document_path;
    std::function<portfolio_ops::SwitchResult()> new_portfolio;
    std::function<portfolio_ops::SwitchResult()> open_portfolio;
    std::function<portfolio_ops::SwitchResult(const std::string& path)> open_recent_portfolio;
    std::function<std::expected<std::string, std::string>()> save_portfolio;
    std::function<portfolio_ops::SwitchResult()> save_portfolio_as;
    std::function<void(std::function<void()>)> run_blocking;
};
void set_menu_services(MenuServices services);

// The portfolio actions of portfolio_ops on `app` with `edges`; both must outlive the services
// (the shell keeps them for the whole run).
MenuServices portfolio_menu_services(db_store::AppHandle& app,
                                     const portfolio_ops::DocumentEdges& edges);

// ---- building and installing -----------------------------------------------------------------

// Builds the whole menu from the current settings and dirty state and installs it as the
// application menu, replacing the previous one. Runs on the command thread.
Result refresh_app_menu_impl();

// Builds and installs the menu, then installs the handler that queues every click onto the
// command thread. On failure nothing is installed.
Result setup_app_menu();

// ---- the handler and what it sends -----------------------------------------------------------

// Reacts to a chosen menu item by its id, on the calling thread. Never fails. The events that
// ask the page to act, and the dialogs, go to the page the item was chosen in
// (platform::current_page); what changes the document still reaches every page.
void handle_menu_event(std::string_view id);

// "menu:portfolio-action-error" with {action, message, retryable: false}, to the current page.
void emit_portfolio_action_error(std::string_view action, std::string_view message);

// "menu:help" with the whole help text, to the current page.
Result show_help_dialog_from_menu();

// "menu:about" with the application's name, version, build number and icon, to the current page.
Result show_about_dialog_from_menu();

// "data:image/png;base64," and the Base64 text of the application icon.
std::string icon_data_url();

// ---- the server-list file --------------------------------------------------------------------

// Asks for a file and writes the three stored server lists to it; a cancelled dialog succeeds.
Result export_servers_to_file();

// Asks for a server-list file and merges its records into the stored lists by exact name, then
// sends "menu:servers-reload"; a cancelled dialog succeeds. Only a regular file is read. The
// menu runs it on the blocking pool, one import at a time.
Result import_servers_from_file();

}  // namespace morrowdesk::app_menu
