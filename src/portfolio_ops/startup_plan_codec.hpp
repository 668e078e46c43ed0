#pragma once
// The field table of the start-up plan, for the command that answers with it (and its tests).

#include "models/codec.hpp"
#include "portfolio_ops/startup_plan.hpp"

namespace morrowdesk::models {
using portfolio_ops::StartupPortfolioPlan;
MD_RECORD(StartupPortfolioPlan, "The portfolio the application starts with.",
          req("action", &R::action).ts_type("'openExisting' | 'newPortfolio'"),
          opt("filePath", &R::file_path),
          opt("source", &R::source).ts_type("'launch' | 'recent' | 'sample' | null"));
}  // namespace morrowdesk::models
