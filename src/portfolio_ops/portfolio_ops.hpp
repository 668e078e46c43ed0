#pragma once
// Portfolio document operations: the timed write-back, the flush before disruptive actions,
// and the portfolio chosen at start-up.
//
//   portfolio_ops::schedule_portfolio_flush_after_change(app, "save_item");
//   if (!portfolio_ops::ensure_flushed_before_action(app, "opening another portfolio")) return;
//   auto plan = portfolio_ops::prepare_startup_portfolio(startup_services);

#include <string_view>

namespace morrowdesk::portfolio_ops {
inline constexpr std::string_view LOG_TARGET = "app_lib::portfolio_ops";
}  // namespace morrowdesk::portfolio_ops

#include "portfolio_ops/documents.hpp"
#include "portfolio_ops/flush_guard.hpp"
#include "portfolio_ops/startup_plan.hpp"
#include "portfolio_ops/writeback.hpp"
