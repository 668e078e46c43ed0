#pragma once
// The flush before actions that replace the active working copy (New, Open, Save As, close),
// with the native boxes that let the user retry, go on or abort after a failed write-back.
//
//   if (!portfolio_ops::ensure_flushed_before_action(app, "creating a new portfolio")) return;
//   if (portfolio_ops::prepare_for_app_close(app)) platform::host()->request_exit(0);

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db_store/db_store.hpp"

namespace morrowdesk::portfolio_ops {

enum class FlushFailureChoice { Retry, Continue, Abort };

// "Flush Portfolio Data Failed" (Yes / No / Cancel): Yes retries, No continues, anything else
// aborts.
FlushFailureChoice prompt_flush_failure(std::string_view action, std::string_view error);
// "Portfolio File Corrupted" (OK); returns when closed.
void prompt_portfolio_corruption(std::string_view error);

// Cancels the pending timer and flushes now; true: the caller goes on with its action.
bool ensure_flushed_before_action(db_store::AppHandle& app, std::string_view action);
bool prepare_for_app_close(db_store::AppHandle& app);

// The window's close request and the menu's Quit: flushes, then exits with code 0 through the
// host when the flush succeeded or the user chose to go on. True when the exit was requested.
bool close_application(db_store::AppHandle& app);

}  // namespace morrowdesk::portfolio_ops
