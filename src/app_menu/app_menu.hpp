#pragma once
// The native menu: its model, the handler of its items, the events they send and the
// server-list file.
//
//   app_menu::connect_menu_portfolio(app, document_edges);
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

// ---- the portfolio the menu works on ------------------------------------------------------

// The menu calls the settings store, the workspace store, portfolio_ops and the blocking pool
// itself, on the application's handle with the shell's document edges. Both belong to the shell
// above this module: it connects them at start, and they outlive the run. Until then building
// the menu and every portfolio action fail with "menu service `portfolio` is not installed"
// instead of guessing "not dirty" or "no document".
void connect_menu_portfolio(db_store::AppHandle& app, const portfolio_ops::DocumentEdges& edges);
// Back to unconnected (tests that end before the handle they connected).
void disconnect_menu_portfolio();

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
