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

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The bridge installs the sink that reaches every window; until then events are dropped.
void set_event_sink(EventSink sink);
// Broadcasts one named event; callable from any thread, never fails.
void emit_event(std::string_view name, const nlohmann::ordered_json& payload = nullptr);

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

// ---- host: the window or the browser page that shows the front end ------------------------

struct MenuItem {
    std::string id;           // empty for a separator
    std::string label;
    std::string accelerator;  // "CmdOrCtrl+S" style, may be empty
    bool enabled = true;
    bool separator = false;
};
struct Menu {
    std::string label;
    std::vector<MenuItem> items;
};
using MenuModel = std::vector<Menu>;
nlohmann::ordered_json menu_model_to_json(const MenuModel& model);

class Host {
public:
    virtual ~Host() = default;
    virtual std::string_view kind() const = 0;  // "window" or "browser"
    virtual void set_menu(MenuModel model) = 0;
    virtual MenuModel menu() const = 0;
    virtual void set_title(std::string title) = 0;
    virtual void set_background_color(std::string color) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Ends the application with `code`; any thread. Never vetoed.
    virtual void request_exit(int code) = 0;
};

// The running host; a browser-like stand-in that only records calls until one is installed.
void set_host(std::shared_ptr<Host> host);
std::shared_ptr<Host> host();

// Called with a menu item's id when the user chooses it (native menu or the HTML menu bar).
void set_menu_handler(std::function<void(std::string_view id)> handler);
void activate_menu_item(std::string_view id);

// ---- dialogs -------------------------------------------------------------------------------

struct FileFilter {
    std::string name;                     // "Morrowdesk Portfolio"
    std::vector<std::string> extensions;  // {"mwdb"}
};
struct FileDialogRequest {
    std::string title;
    std::filesystem::path default_folder;
    std::string default_name;
    std::vector<FileFilter> filters;
};
enum class MessageKind { Info, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
struct MessageRequest {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
};

// Native file dialogs and message boxes. Each call blocks the calling thread until answered;
// a cancelled file dialog gives nullopt; a message box gives the chosen button's label
// ("OK", "Cancel", "Yes", "No").
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> pick_file(const FileDialogRequest& request) = 0;
    virtual std::optional<std::filesystem::path> save_file(const FileDialogRequest& request) = 0;
    virtual std::string message(const MessageRequest& request) = 0;
};

void set_dialogs(std::shared_ptr<Dialogs> dialogs);
// The installed dialogs; MORROWDESK_DIALOG_SCRIPT, when set, always wins.
Dialogs& dialogs();

// Answers from a JSON array, in order: a path text for a file dialog, null for a cancelled
// one, a button label for a message box. Running out of answers ends the process loudly.
std::shared_ptr<Dialogs> make_scripted_dialogs(const std::filesystem::path& script);

}  // namespace morrowdesk::platform
