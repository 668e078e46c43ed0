#pragma once
// The portfolio the menu is connected to, shared by the files of this module only.

#include <expected>
#include <string>
#include <vector>

#include "app_menu/app_menu.hpp"

namespace morrowdesk::app_menu {

struct MenuPortfolio {
    db_store::AppHandle* app = nullptr;
    const portfolio_ops::DocumentEdges* edges = nullptr;
};
// The connected handle and edges; "menu service `portfolio` is not installed" before that.
std::expected<MenuPortfolio, std::string> connected_portfolio();
// The recent portfolios as the settings store holds them now (absent counts as empty).
std::vector<std::string> recent_portfolios();

}  // namespace morrowdesk::app_menu
