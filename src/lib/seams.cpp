#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_state_ops/app_state_ops.hpp"
#include "command_ops/command_ops.hpp"
#include "db_store/db_store.hpp"
#include "file_io/file_io.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "portfolio_ops/writeback.hpp"
#include "settings_store/settings_store.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib::seams {

void install_file_access_observer() {
    file_io::set_file_access_observer([](const file_io::FileAccessEvent& event) {
        auto [name, payload] = file_io::file_access_event_message(event);
        platform::emit_event(name, nlohmann::ordered_json(payload));
    });
}

void ensure_bundled_servers_applied_for_version(const std::string& key) {
    app_state_ops::ensure_bundled_servers_applied_for_version(key);
}

std::expected<void, std::string> activate_portfolio_path(const std::string& path) {
    return portfolio_ops::activate_portfolio_path(portfolio_app(), command_ops::document_edges(),
                                                  path);
}

std::expected<void, std::string> run_cli_actions(const cli_ops::CliOptions& options) {
    // The run's writes refresh the derived series and mark the working copy changed through
    // the same services as the commands, so the write-back at its end sees the changes.
    install_operations();
    // A command-line run shows no menu: a change of the saved state has nothing to rebuild.
    workspace_store::set_menu_refresher([]() -> std::expected<void, std::string> { return {}; });
    return cli_ops::run_cli_actions(portfolio_app(), options);
}

std::optional<window_ops::WindowSize> saved_window_size() {
    const auto settings = settings_store::read_settings();
    if (!settings.app_window_width || !settings.app_window_height) return std::nullopt;
    return window_ops::WindowSize{static_cast<int>(*settings.app_window_width),
                                  static_cast<int>(*settings.app_window_height)};
}

bool prepare_for_app_close() { return portfolio_ops::prepare_for_app_close(portfolio_app()); }

namespace {
// A second termination request: the write-back's waits for a blocked document end at once.
std::atomic<bool> g_hurry{false};
}  // namespace

void hurry_termination_write_back() {
    g_hurry = true;
    file_io::cancel_blocked_waits();
}

bool write_back_for_termination(std::chrono::milliseconds limit) {
    portfolio_ops::cancel_pending_portfolio_flush_timer("termination request");
    // A document held by another program would keep the write-back waiting its whole retry
    // schedule: past the limit (or at a second request) the waits are cancelled, also one that
    // begins later, and the changes stay in the working copy.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex);
        while (!done) {
            if (g_hurry || std::chrono::steady_clock::now() >= until) {
                file_io::cancel_blocked_waits();
            }
            finished.wait_for(lock, std::chrono::milliseconds(50));
        }
    });
    auto written = portfolio_ops::flush_active_portfolio_to_disk(portfolio_app());
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    if (written) return true;
    logging::warn(TARGET,
                  "termination request: the portfolio was not written back ({}); ending with the "
                  "unsaved changes kept in the working copy, the next start writes them back",
                  written.error());
    return false;
}

}  // namespace morrowdesk::lib::seams
