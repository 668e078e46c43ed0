/*
 * Bundles the portfolio operations into one object of callables, each bound to the given
 * application handle and, where the operation needs them, the document edges.
 */
#include "app_menu/app_menu.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::app_menu {

MenuServices portfolio_menu_services(db_store::AppHandle& app,
                                     const portfolio_ops::DocumentEdges& edges) {
    // The lambdas capture by reference, so the handle and the edges must outlive the returned
    // object and every copy of it.
    MenuServices s;
    s.is_dirty = [&app] { return workspace_store::is_dirty(app); };
    s.active_document_path = [&app] { return portfolio_ops::active_document_text(app); };
    s.new_portfolio = [&app, &edges] { return portfolio_ops::new_portfolio(app, edges); };
    s.open_portfolio = [&app, &edges] { return portfolio_ops::open_portfolio(app, edges); };
    s.open_recent_portfolio = [&app, &edges](const std::string& path) {
        return portfolio_ops::open_recent_portfolio(app, edges, path);
    };
    s.save_portfolio = [&app] { return portfolio_ops::save_portfolio(app); };
    s.save_portfolio_as = [&app, &edges] { return portfolio_ops::save_portfolio_as(app, edges); };
    return s;
}

}  // namespace morrowdesk::app_menu
