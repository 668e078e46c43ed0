#include "app_menu/app_menu.hpp"

namespace morrowdesk::app_menu {

MenuServices portfolio_menu_services(db_store::AppHandle& app,
                                     const portfolio_ops::DocumentServices& documents) {
    MenuServices s;
    // The documents' own steps; an unset one stays unset, so the menu names it when used.
    s.is_dirty = documents.is_dirty;
    s.active_document_path = documents.active_document_path;
    s.new_portfolio = [&app, &documents] { return portfolio_ops::new_portfolio(app, documents); };
    s.open_portfolio = [&app, &documents] { return portfolio_ops::open_portfolio(app, documents); };
    s.open_recent_portfolio = [&app, &documents](const std::string& path) {
        return portfolio_ops::open_recent_portfolio(app, documents, path);
    };
    s.save_portfolio = [&app, &documents] { return portfolio_ops::save_portfolio(app, documents); };
    s.save_portfolio_as = [&app, &documents] {
        return portfolio_ops::save_portfolio_as(app, documents);
    };
    return s;
}

}  // namespace morrowdesk::app_menu
