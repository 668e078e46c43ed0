#pragma once
// The native menu: its model, the handler of its items and the events they send.
//
//   platform::set_menu_handler(&app_menu::handle_menu_event);
//   platform::host()->set_menu(app_menu::build_menu_model());
//   app_menu::show_about_dialog_from_menu();  // emits "menu:about"

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace morrowdesk::app_menu {

platform::MenuModel build_menu_model();

// Reacts to a chosen menu item by its id.
void handle_menu_event(std::string_view id);

// Emits "menu:about" with the application's name, version, build number and icon.
void show_about_dialog_from_menu();

// "data:image/png;base64," and the Base64 text of the application icon.
std::string icon_data_url();

}  // namespace morrowdesk::app_menu
