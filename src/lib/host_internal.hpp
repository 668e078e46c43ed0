#pragma once
// Start-up's own helpers, shared by the files of this module only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli_ops/cli_ops.hpp"
#include "db_store/db_store.hpp"
#include "platform/platform.hpp"
#include "web_bridge/web_bridge.hpp"
#include "window_ops/window_ops.hpp"

namespace morrowdesk::lib {

inline constexpr std::string_view TARGET = "app_lib";

// ---- hosts ---------------------------------------------------------------------------------

// Installs the browser host, runs `on_ready` (it may request the exit), then prints the address
// and runs until an exit is requested; returns the exit code.
int run_browser_host(const std::string& auth_url, const std::function<void()>& on_ready);
// "Morrowdesk is running at <auth_url>" on standard output (the browser host's first launch,
// and a later launch that the running browser-host instance answered with its address).
void print_running_address(const std::string& auth_url);
// Delivers the page's answer to a waiting in-page dialog; false when none waits with that id.
bool answer_page_dialog(const std::string& id, nlohmann::json value);
// How long an in-page dialog waits while no page is connected to answer it, before it takes
// the safe answer (a cancelled file dialog, the last button of a message).
inline constexpr std::chrono::milliseconds PAGE_DIALOG_UNATTENDED_LIMIT{15'000};
// Tells the in-page dialogs whether a page is connected (the bridge's /events clients): the
// page of that id, or any page for an empty id. A dialog is asked of the page whose command or
// menu choice opened it (platform::current_page), else of every page.
void set_page_connected_probe(std::function<bool(std::string_view page)> probe);
// Whether any page is connected now (false when no probe is set).
bool page_is_connected();
void set_page_dialog_time_limit_for_testing(std::chrono::milliseconds limit);
// How many in-page dialogs so far took the safe answer because no page was there to answer.
std::uint64_t unanswered_page_dialogs();
// The in-page dialogs (installed as the ones answer_page_dialog reaches).
std::shared_ptr<platform::Dialogs> make_page_dialogs();

// Routes one bridge call: the platform's own commands, else the command dispatcher.
void route_ipc(std::string command, nlohmann::json args, bool raw_bytes,
               web_bridge::IpcReply reply);

// ---- the close as the last write (close_gate.cpp) -------------------------------------------
//
// Every way a write or a dialog can start passes here: page commands, page actions, menu
// choices, a later launch's hand-over and the update's restart. Once the close has begun only
// the steps of a page action already under way get through, and only from its own page.

// How long the close waits for the page's running commands and actions before it writes back,
// counted from its start or, while a page action is open, from that action's latest step.
inline constexpr std::chrono::milliseconds CLOSE_SETTLE_LIMIT{5000};
// However steadily an open action's steps keep arriving, the close waits no longer than this.
inline constexpr std::chrono::milliseconds CLOSE_SETTLE_OVERALL_LIMIT{30000};
// How long a termination request's write-back may wait for a document another program holds.
inline constexpr std::chrono::milliseconds TERMINATION_WRITE_BACK_LIMIT{2500};
// "Morrowdesk is closing: <what> was refused and changed nothing"
std::string closing_refusal(std::string_view what);
// Counts a command of `page` in; false (not counted) once the close has begun, unless a page
// action of that same page that began earlier is still open. Every admitted command is
// followed by page_command_done.
bool admit_page_command(std::string_view name, std::string_view page);
void page_command_done();
// Counts in work that does not belong to a page action (a menu choice, a hand-over, the
// update's restart): false once the close has begun. Followed by page_command_done.
bool admit_host_work(std::string_view what);
// Whether the close has begun (and was not cancelled).
bool close_has_begun();
// A multi-step action of `page` (a paste): its id, or the refusal once the close has begun.
std::expected<std::uint64_t, std::string> begin_page_action(std::string_view name,
                                                            std::string_view page);
void end_page_action(std::uint64_t id);
// The page's event stream closed: its open actions end, no step of them can come any more.
void end_page_actions_of(std::string_view page);
struct SettleLimits {
    // Without any step of an open action for this long, the wait ends.
    std::chrono::milliseconds quiet = CLOSE_SETTLE_LIMIT;
    std::chrono::milliseconds overall = CLOSE_SETTLE_OVERALL_LIMIT;
};
// Refuses new page commands, actions, menu choices and dialogs, then waits within `limits`
// for what runs; from then on every page command is refused. False when the wait ran out or
// was cut short (logged).
bool settle_before_close(SettleLimits limits = {});
// Ends a running (or the next) settle wait at once: a second termination request.
void cut_close_wait_short();
// The close did not happen (the user cancelled after a failed write-back): accept again.
void reopen_after_cancelled_close();
// Runs settle_before_close on a thread of its own, then `after` on the command thread. The
// thread is joined by join_close_waits, which every run calls before its teardown.
void settle_then(std::function<void()> after);
void join_close_waits();

// ---- the updater's commands (updater_commands.cpp) ------------------------------------------

// Where callback-channel messages go (the bridge); until set they are dropped.
using ChannelSink =
    std::function<void(const std::string& channel, const nlohmann::ordered_json& message)>;
void set_channel_sink(ChannelSink sink);
// Serves "plugin:updater|…" and "platform:updater|…"; false for any other command.
bool route_updater_command(const std::string& name, const nlohmann::json& args,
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

// What the running instance does with a later launch's hand-over (on the command thread): the
// portfolio it names is opened on `app` with `edges` (the application's own in the shell).
void handle_second_launch(const platform::HandOver& hand_over, db_store::AppHandle& app,
                          const portfolio_ops::DocumentEdges& edges);

// ---- connecting the modules -----------------------------------------------------------------

// Connects the edges that run up the layering (and the menu's portfolio); before the bridge
// serves anything and before an unattended run.
void install_operations();
// The application handle every portfolio operation resolves its working copy through
// (command_ops::portfolio_app).
db_store::AppHandle& portfolio_app();

namespace seams {
// Broadcasts every blocked-file wait as "file-access-blocked" / "file-access-cleared".
void install_file_access_observer();
// app_state_ops::ensure_bundled_servers_applied_for_version.
void ensure_bundled_servers_applied_for_version(const std::string& key);
// portfolio_ops::activate_portfolio_path on the application's handle, with the shell's edges.
std::expected<void, std::string> activate_portfolio_path(const std::string& path);
// The unattended run (cli_ops::run_cli_actions) on the application's portfolio, with the
// command services installed first.
std::expected<void, std::string> run_cli_actions(const cli_ops::CliOptions& options);
// The window size kept in the settings (appWindowWidth/appWindowHeight).
std::optional<window_ops::WindowSize> saved_window_size();
// The flush before the application closes (portfolio_ops::prepare_for_app_close).
bool prepare_for_app_close();
// The write-back of a termination request that no page can be asked about: no question, blocked
// file waits cancelled after `limit`; a failure is logged in one line. True when written.
bool write_back_for_termination(std::chrono::milliseconds limit);
// A second termination request: the write-back under way, or the next one, stops waiting for a
// document another program holds.
void hurry_termination_write_back();
}  // namespace seams

}  // namespace morrowdesk::lib
