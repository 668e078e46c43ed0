#pragma once
// Our stand-in for the desktop framework's services that every module may use: per-user
// folders, the event broadcast, the asynchronous runtime with its blocking pool, the command
// thread, and the dialog interface.
//
//   auto folders = platform::resolve_folders();
//   platform::emit_event("portfolio:dirty-changed", {{"dirty", true}});
//   platform::post_blocking([] { ... });

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

namespace morrowdesk::platform {

inline constexpr std::string_view APP_IDENTIFIER = "app.morrowdesk.desktop";
inline constexpr std::string_view PRODUCT_NAME = "Morrowdesk";
inline constexpr std::string_view PLATFORM_LAYER_NAME = "Morrowdesk shell (WebKitGTK)";

// ---- folders -------------------------------------------------------------------------------

struct Folders {
    std::filesystem::path config_dir;     // $XDG_CONFIG_HOME/app.morrowdesk.desktop
    std::filesystem::path data_dir;       // $XDG_DATA_HOME/app.morrowdesk.desktop
    std::filesystem::path log_dir;        // <data_dir>/logs
    std::filesystem::path documents_dir;  // XDG documents folder, else ~/Documents
    std::filesystem::path runtime_dir;    // $XDG_RUNTIME_DIR, else the data folder
    std::filesystem::path home_dir;
};

// Reads the environment each call (tests point HOME and XDG_* at temporary folders).
Folders resolve_folders();

// ---- events --------------------------------------------------------------------------------

using EventSink = std::function<void(std::string_view name, const nlohmann::json& payload)>;

// The bridge installs the sink that reaches every window; until then events are dropped.
void set_event_sink(EventSink sink);
// Broadcasts one named event; callable from any thread, never fails.
void emit_event(std::string_view name, const nlohmann::json& payload = nullptr);

// ---- runtime -------------------------------------------------------------------------------

// The multi-threaded asynchronous runtime (started on first use) and its blocking pool.
boost::asio::io_context& io_context();
boost::asio::thread_pool& blocking_pool();
// Stops the runtime's threads; called once at shutdown.
void stop_runtime();

// Runs `work` on the blocking pool and returns its result through a future.
template <class F>
auto post_blocking(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto fut = task->get_future();
    boost::asio::post(blocking_pool(), [task] { (*task)(); });
    return fut;
}

// ---- command thread ------------------------------------------------------------------------

// Synchronous commands run one at a time, in arrival order, on this one thread.
void post_to_command_thread(std::function<void()> job);
void stop_command_thread();

}  // namespace morrowdesk::platform
