#pragma once
// Start-up's own helpers, shared by the files of this module only.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cli_ops/cli_ops.hpp"
#include "db_store/db_store.hpp"
#include "platform/platform.hpp"
#include "web_bridge/web_bridge.hpp"
#include "window_ops/window_ops.hpp"

namespace morrowdesk::command_ops {
struct Operations;
}

namespace morrowdesk::lib {

inline constexpr std::string_view TARGET = "app_lib";

// ---- hosts ---------------------------------------------------------------------------------

// Installs the browser host, runs `on_ready` (it may request the exit), then prints the address
// and runs until an exit is requested; returns the exit code.
int run_browser_host(const std::string& auth_url, const std::function<void()>& on_ready);
// Delivers the page's answer to a waiting in-page dialog; false when none waits with that id.
bool answer_page_dialog(const std::string& id, nlohmann::json value);

// Routes one bridge call: the platform's own commands, else the command dispatcher.
void route_ipc(std::string command, nlohmann::json args, bool raw_bytes,
               web_bridge::IpcReply reply);

// ---- the setup hook ------------------------------------------------------------------------

// Banner, file-access observer, built-in server merge, the second parse, help, --file and the
// headless run. Returns the exit code when the process ends here, nullopt for an interactive
// run; an error text fails start-up (exit code 101).
std::expected<std::optional<int>, std::string> run_setup_hook();
// The interactive rest: size the window, intercept its close, build the menu, show it.
std::expected<void, std::string> setup_main_window();
// "Failed to setup app: error encountered during setup hook: " + error, on standard error.
void report_setup_failure(const std::string& error);

// ---- second launch -------------------------------------------------------------------------

// What the running instance does with a later launch's hand-over (on the command thread).
void handle_second_launch(const platform::HandOver& hand_over,
                          const cli_ops::RuntimeOpenSteps& steps);
// The steps as wired in this build.
cli_ops::RuntimeOpenSteps runtime_open_steps();

// ---- operations of other modules as start-up calls them --------------------------------------
//
// Fills the command table's operation slots; before the bridge serves anything.
void install_operations();
// The import, export and log-file slots (operations_io.cpp).
void install_io_operations(command_ops::Operations& ops);
// The historical quote commands; part of install_operations.
void install_historical_operations();
// The statistics commands' slots (called by install_operations).
void install_statistics_operations();
// The application handle every portfolio operation resolves its working copy through.
db_store::AppHandle& portfolio_app();
// Routes the two quote metrics commands (part of install_operations).
void install_metrics_operations();

namespace seams {
// Broadcasts every blocked-file wait as "file-access-blocked" / "file-access-cleared".
void install_file_access_observer();
// app_state_ops::ensure_bundled_servers_applied_for_version, as start-up calls it.
void ensure_bundled_servers_applied_for_version(const std::string& key);
// Puts the path first in the recent portfolios and writes the settings.
cli_ops::RecordRecentPortfolio record_recent_portfolio();
// portfolio_ops::activate_portfolio_path on the application's portfolio handle.
std::expected<void, std::string> activate_portfolio_path(const std::string& path);
// The unattended run (cli_ops::run_cli_actions) on the application's portfolio, with the
// command services installed first.
std::expected<void, std::string> run_cli_actions(const cli_ops::CliOptions& options);
// The window size kept in the settings (appWindowWidth/appWindowHeight).
std::optional<window_ops::WindowSize> saved_window_size();
void store_window_size(window_ops::WindowSize size);
// The flush before the application closes (portfolio_ops::prepare_for_app_close).
bool prepare_for_app_close();
}  // namespace seams

}  // namespace morrowdesk::lib
