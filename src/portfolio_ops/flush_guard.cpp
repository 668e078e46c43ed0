/*
 * Writes the active portfolio out before an action that would replace or close it, and turns the
 * outcome into a go or no-go for the caller. ensure_flushed_before_action drops the waiting timer,
 * flushes on the calling thread and repeats for as long as the user asks for another try. Two
 * outcomes give true without a successful flush: a corrupted portfolio and the user's choice to go
 * on. close_application rests on the same answer and asks the host to exit only after a true.
 */
#include "portfolio_ops/flush_guard.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "file_io/file_io.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/writeback.hpp"

namespace morrowdesk::portfolio_ops {

namespace {

template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    logging::log(logging::Level::Trace, LOG_TARGET, f, std::forward<Args>(args)...);
}

}  // namespace

FlushFailureChoice prompt_flush_failure(std::string_view action, std::string_view error) {
    platform::MessageRequest box;
    box.title = "Flush Portfolio Data Failed";
    box.kind = platform::MessageKind::Warning;
    box.buttons = platform::MessageButtons::YesNoCancel;
    box.message = fmt::format(
        "Failed to flush portfolio data before {}.\n\nError: {}\n\nChoose Yes to retry, No to "
        "continue anyway, or Cancel to abort.",
        action, error);
    const std::string answer = platform::dialogs().message(box);
    if (answer == "Yes") return FlushFailureChoice::Retry;
    if (answer == "No") return FlushFailureChoice::Continue;
    return FlushFailureChoice::Abort;
}

void prompt_portfolio_corruption(std::string_view error) {
    platform::MessageRequest box;
    box.title = "Portfolio File Corrupted";
    box.kind = platform::MessageKind::Error;
    box.buttons = platform::MessageButtons::Ok;
    box.message = fmt::format(
        "The active portfolio file is corrupted and cannot be read or saved.\n\n{}\n\nPlease "
        "open a different portfolio or restore from a backup. The corrupted file has been "
        "removed from automatic startup to prevent a load loop.",
        error);
    platform::dialogs().message(box);
}

bool ensure_flushed_before_action(db_store::AppHandle& app, std::string_view action) {
    // Done first, so the timer already waiting does not start a second flush while this one runs
    // or a box is open. A flush that has already fired is not stopped; the execution lock inside
    // the flush makes this one wait for it.
    cancel_pending_portfolio_flush_timer(action);
    // No end condition: only Retry comes round again, and the other outcomes return. The attempt
    // number serves the trace lines and sets no limit.
    for (unsigned attempt = 1;; ++attempt) {
        trace("ensure_flushed_before_action: start action='{}' attempt={}", action, attempt);
        const auto start = std::chrono::steady_clock::now();
        auto r = flush_active_portfolio_to_disk(app);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        if (r) {
            trace("ensure_flushed_before_action: success action='{}' attempt={} duration_ms={}",
                  action, attempt, ms);
            return true;
        }
        const std::string& error = r.error();
        trace(
            "ensure_flushed_before_action: failure action='{}' attempt={} duration_ms={} "
            "error={}",
            action, attempt, ms, error);
        // Tested before the retry box, since another attempt would meet the same damaged file. The
        // true lets the user still open another portfolio or close the application.
        if (db_store::db_error_is_corruption(error)) {
            logging::warn(LOG_TARGET,
                          "ensure_flushed_before_action: portfolio corrupted before '{}': {}",
                          action, error);
            prompt_portfolio_corruption(error);
            return true;
        }
        // The user has already called off the save itself, so no further box is shown and the
        // action is dropped.
        if (file_io::error_is_cancelled(error)) {
            logging::info(LOG_TARGET, "ensure_flushed_before_action: '{}' cancelled by the user",
                          action);
            return false;
        }
        switch (prompt_flush_failure(action, error)) {
            case FlushFailureChoice::Retry:
                // Inside the switch this continues the for loop, so the next attempt gets a new
                // start time and a new result.
                continue;
            case FlushFailureChoice::Continue:
                logging::warn(LOG_TARGET, "continuing '{}' despite portfolio flush failure: {}",
                              action, error);
                return true;
            case FlushFailureChoice::Abort:
                return false;
        }
    }
}

bool prepare_for_app_close(db_store::AppHandle& app) {
    return ensure_flushed_before_action(app, "closing the application");
}

bool close_application(db_store::AppHandle& app) {
    if (!prepare_for_app_close(app)) return false;
    platform::host()->request_exit(0);
    return true;
}

}  // namespace morrowdesk::portfolio_ops
