#pragma once
// The menu's installed services, shared by the files of this module only.

#include "app_menu/app_menu.hpp"
#include "models/app_settings.hpp"

namespace morrowdesk::app_menu {

// A copy of the installed services: a click never holds the lock while an action runs.
MenuServices current_services();
models::AppSettings read_settings(const MenuServices& s);
std::vector<std::string> recent_portfolios(const MenuServices& s);

}  // namespace morrowdesk::app_menu
