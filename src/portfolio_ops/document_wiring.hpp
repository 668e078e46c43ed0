#pragma once
// The document commands and the start-up plan bound to the workspace store and the activation
// of this module. The menu rebuild and the pending launch path come from modules above.
//
//   auto s = portfolio_ops::workspace_document_services(app, {.refresh_menu = rebuild});
//   auto path = portfolio_ops::open_recent_portfolio(app, s, file_path);

#include "db_store/db_store.hpp"
#include "portfolio_ops/documents.hpp"
#include "portfolio_ops/flush_guard.hpp"
#include "portfolio_ops/startup_plan.hpp"
#include "portfolio_ops/writeback.hpp"

namespace morrowdesk::portfolio_ops {

// `base` supplies what lies above this module (take_pending_path, refresh_menu); activation,
// side files and the workspace operations are filled in here.
StartupServices workspace_startup_services(db_store::AppHandle& app, StartupServices base = {});
DocumentServices workspace_document_services(db_store::AppHandle& app, StartupServices base = {});

// The workspace store's conflict resolution (announces a loaded document itself).
ConflictResolver workspace_conflict_resolver(db_store::AppHandle& app);

}  // namespace morrowdesk::portfolio_ops
