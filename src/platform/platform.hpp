#pragma once
// Our stand-in for the desktop framework's services that every module may use: per-user
// folders, the event broadcast, the asynchronous runtime with its blocking pool, the command
// thread, and the dialog interface.
//
//   auto folders = platform::resolve_folders();
//   platform::emit_event("portfolio:dirty-changed", {{"dirty", true}});
//   platform::post_to_command_thread([] { ... });

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::platform {

inline constexpr std::string_view APP_IDENTIFIER = "app.morrowdesk.desktop";
inline constexpr std::string_view PRODUCT_NAME = "Morrowdesk";
inline constexpr std::string_view PLATFORM_LAYER_NAME = "Morrowdesk shell (WebKitGTK)";

// ---- folders -------------------------------------------------------------------------------

struct Folders {
    std::filesystem::path config_dir;     // $XDG_CONFIG_HOME/app.morrowdesk.desktop
    std::filesystem::path data_dir;       // $XDG_DATA_HOME/app.morrowdesk.desktop
    std::filesystem::path log_dir;        // $XDG_STATE_HOME/app.morrowdesk.desktop/logs
    std::filesystem::path documents_dir;  // XDG documents folder, else ~/Documents
    std::filesystem::path runtime_dir;    // $XDG_RUNTIME_DIR, else $XDG_DATA_HOME
    std::filesystem::path home_dir;
};

// Reads the environment each call (tests point HOME and XDG_* at temporary folders).
Folders resolve_folders();

// The home folder: HOME when it is an absolute path, else the account database's entry for
// our user; an error text when neither is usable. `choose_home` is the rule on given values.
std::expected<std::filesystem::path, std::string> resolve_home();
std::expected<std::filesystem::path, std::string> choose_home(std::string_view home_env,
                                                              std::string_view account_home);

// The folder that holds what ships beside the executable (`resources/`, `scraper-sidecar/`):
// the executable's own folder in a build tree, `<prefix>/share/morrowdesk` when installed as
// `<prefix>/bin/morrowdesk`. Empty when the executable's path cannot be read.
std::filesystem::path resource_root();

// ---- events --------------------------------------------------------------------------------

using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

// The bridge installs the sink that reaches every window; until then events are dropped.
void set_event_sink(EventSink sink);
// Broadcasts one named event; callable from any thread, never fails. Without a payload: null.
void emit_event(std::string_view name, const nlohmann::ordered_json& payload);
void emit_event(std::string_view name);

// ---- runtime: platform/runtime.hpp (Boost.Asio), included only by its users -------------

// ---- command thread ------------------------------------------------------------------------

// Synchronous commands run one at a time, in arrival order, on this one thread.
void post_to_command_thread(std::function<void()> job);
void stop_command_thread();

// ---- host: the window or the browser page that shows the front end ------------------------

struct MenuItem {
    std::string id;           // empty for a separator, a submenu or a predefined entry
    std::string label;        // shown literally (no mnemonic underscores)
    std::string accelerator;  // "CmdOrCtrl+S" style, may be empty
    bool enabled = true;
    bool separator = false;
    // A predefined editing entry the host performs itself in the page: "undo", "redo", "cut",
    // "copy", "paste" or "selectAll". Empty for ordinary entries.
    std::string role;
    // A submenu holds `items` (possibly none) instead of being chosen itself.
    bool submenu = false;
    std::vector<MenuItem> items;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
struct Menu {
    std::string label;
    std::vector<MenuItem> items;
    friend bool operator==(const Menu&, const Menu&) = default;
};
using MenuModel = std::vector<Menu>;
nlohmann::ordered_json menu_model_to_json(const MenuModel& model);

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// What the main window reports; a close request never closes it by itself.
struct WindowEvent {
    enum class Kind { CloseRequested, Resized };
    Kind kind = Kind::CloseRequested;
    int width = 0;  // Resized: the new inner size, in physical pixels
    int height = 0;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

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

    // The main window's geometry operations, in physical (device) pixels as the stored window
    // size is: on a scaled display the host converts to and from its own logical pixels. A
    // host without a window (the browser page) has no monitor and ignores them. Errors are
    // texts for the caller's warning.
    virtual std::optional<WindowGeometry> monitor_geometry() const { return std::nullopt; }
    virtual std::optional<WindowGeometry> window_size() const { return std::nullopt; }
    // Physical pixels per logical pixel of the main window's display (GDK_SCALE); 1 without one.
    virtual int device_scale() const { return 1; }
    virtual std::expected<void, std::string> set_min_size(int, int) { return {}; }
    virtual std::expected<void, std::string> set_size(int, int) { return {}; }
    virtual std::expected<void, std::string> move_to(int, int) { return {}; }
    // Brings the window to the front: un-minimise, show, focus.
    virtual void unminimize() {}
    virtual void focus() {}
    // The main window's full-screen state. A host without a window of its own has none:
    // has_main_window() answers false and the two operations fail.
    virtual bool has_main_window() const { return false; }
    virtual std::expected<bool, std::string> is_fullscreen() const {
        return std::unexpected(std::string("no main window"));
    }
    virtual std::expected<void, std::string> set_fullscreen(bool) {
        return std::unexpected(std::string("no main window"));
    }
    // Receives close requests and resizes; installed once by start-up. Any thread may call it.
    virtual void set_window_event_handler(WindowEventHandler) {}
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
    // Ends every dialog open now as if cancelled: a file dialog gives nullopt, a message box
    // its last (safe) button. Called once the close has begun, from any thread and possibly
    // under the close's own lock, so it must not block or wait for an answer.
    virtual void end_open() {}
};

void set_dialogs(std::shared_ptr<Dialogs> dialogs);
// The installed dialogs; MORROWDESK_DIALOG_SCRIPT, when set, always wins.
Dialogs& dialogs();

// Answers from a JSON array, in order: a path text for a file dialog, null for a cancelled
// one, a button label for a message box. Running out of answers ends the process loudly.
std::shared_ptr<Dialogs> make_scripted_dialogs(const std::filesystem::path& script);

// ---- system handler ------------------------------------------------------------------------

// Starts `program` (looked up in PATH) with `args` as separate argument-vector elements, never
// through a shell, in its own session with standard input from /dev/null; it is reaped in the
// background. Fails only when it cannot be started ("<system message> (os error N)").
std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

// Replaces this process with `program` run with `args` (the new argv[0] first). Every
// descriptor above standard error is marked close-on-exec first, so sockets, locks and files of
// this process never reach the new one. Returns only when the exec failed, with the system's
// message; the process then goes on as before.
std::string exec_replacing_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args);

// Hands a URL or an absolute file path to the user's default program for it (`xdg-open`).
// The caller checks what it passes: the text reaches the handler unchanged as one argument.
// Fails with the handler's last line of standard error (for example "xdg-open: no method
// available for opening '…'") when it ends unsuccessfully within two seconds.
std::expected<void, std::string> open_with_default_program(const std::string& target);

// Replaces the handler (tests record the calls); an empty function restores `xdg-open`.
using DefaultOpener = std::function<std::expected<void, std::string>(const std::string& target)>;
void set_default_opener_for_testing(DefaultOpener opener);

// ---- process end ---------------------------------------------------------------------------

// Marks the process as ending (the shutdown calls it once; there is no way back). Long work
// that has no caller left to cancel it, such as a page parse, checks it and stops.
void begin_shutdown();
bool shutdown_begun();

// ---- single instance -----------------------------------------------------------------------
//
// One interactive instance per user: an flock on "<id>-sim" in a private folder (0700) and a
// Unix socket "<id>-siw" (0600) beside it. A later launch sends its working folder and its
// arguments (program path first) to the running instance and exits 0. The receiver refuses
// peers of another user (SO_PEERCRED).

// Message tags: 1543 is what we send (working folder, then "\0" + argument for each argument,
// no terminator); 1542 is accepted too (the same pieces joined by "|", ending with "\0").
inline constexpr std::uint32_t HAND_OVER_TAG = 1543;
inline constexpr std::uint32_t HAND_OVER_TAG_BAR_SEPARATED = 1542;
// How long a second launch waits for the running instance to handle its message.
inline constexpr std::chrono::milliseconds HAND_OVER_WAIT{10000};
// Larger messages are refused unread.
inline constexpr std::size_t HAND_OVER_MAX_BYTES = 1 << 20;

// Pieces as sent, not yet checked for UTF-8.
struct HandOver {
    std::string working_dir;
    std::vector<std::string> args;
    friend bool operator==(const HandOver&, const HandOver&) = default;
};

// The tag-1543 body of a hand-over.
std::string encode_hand_over(const HandOver& hand_over);
// Splits a message body by its tag; nullopt for an unknown tag or an empty body.
std::optional<HandOver> decode_hand_over(std::uint32_t tag, std::string_view bytes);

// Only a peer running as our own user may hand over.
bool hand_over_peer_allowed(std::uint32_t peer_uid, std::uint32_t own_uid);
// The user id of a connected Unix socket's peer.
std::optional<std::uint32_t> socket_peer_uid(int fd);

// Tells the sender that the hand-over was handled; calling it is optional (dropping it closes
// the connection all the same). Any thread.
using HandOverDone = std::function<void()>;
// Receives a hand-over on the listening thread; must not block: post the work elsewhere.
using HandOverHandler = std::function<void(HandOver hand_over, HandOverDone done)>;

enum class InstanceRole {
    Running,     // this process holds the role and listens for later launches
    HandedOver,  // another instance runs: the message was sent (or the wait ended); exit 0
    Standalone,  // no role could be had or reached: go on as an ordinary instance
};

// The private folder, "<runtime folder>/app.morrowdesk.desktop" (the data folder when there is
// no runtime folder).
std::filesystem::path single_instance_folder(const Folders& folders);

// Claims the role or hands `mine` over to the instance that holds it. `wait` bounds how long a
// second launch waits for its message to be handled; the running instance's reply text (see
// set_hand_over_reply) is stored in `running_reply` when it came within the wait.
InstanceRole start_single_instance(const std::filesystem::path& folder, const HandOver& mine,
                                   HandOverHandler handler,
                                   std::chrono::milliseconds wait = HAND_OVER_WAIT,
                                   std::string* running_reply = nullptr);
// The text the running instance answers every later launch with once its hand-over was
// handled (the browser host's address); empty until set. Only peers of our own user get it.
void set_hand_over_reply(std::string text);
// Stops listening and gives up the role (the socket is removed, the lock released).
void stop_single_instance();

// ---- the application's close ----------------------------------------------------------------
// Once the close has begun no dialog opens and a later launch's hand-over is refused, so nothing
// starts that the ending instance could not finish.
//
//   platform::close_dialogs();                  // the close has begun
//   { platform::CloseQuestionScope asks; ... }  // the close's own question may still be asked
//   platform::set_hand_over_gate([] { return admit(); });

// -- dialogs -------------------------------------------------------------------------------

// Once the close has begun, dialogs() answers every request at once with the safe answer (a
// cancelled file dialog, the last button) and shows nothing, except the close's own question,
// asked within a CloseQuestionScope on the thread that asks it. A dialog already open when the
// close begins is ended with that answer (Dialogs::end_open), so it cannot hold the close.
void close_dialogs();
void reopen_dialogs();
class CloseQuestionScope {
public:
    CloseQuestionScope();
    ~CloseQuestionScope();
    CloseQuestionScope(const CloseQuestionScope&) = delete;
    CloseQuestionScope& operator=(const CloseQuestionScope&) = delete;

private:
    bool previous_;
};

// -- single instance -----------------------------------------------------------------------

// Asked on the listening thread before a hand-over reaches the handler; false refuses it (this
// instance is closing) and the later launch is told so. An admitted hand-over is the handler's
// to finish. Without a gate every hand-over is admitted.
void set_hand_over_gate(std::function<bool()> admit);
// How long a later launch whose hand-over was refused waits for the closing instance to end;
// once it has ended the later launch takes the role itself.
inline constexpr std::chrono::milliseconds ENDING_INSTANCE_WAIT{60000};
// True when start_single_instance answered Standalone because the instance that refused did not
// end within ENDING_INSTANCE_WAIT: the caller should not run beside it.
bool instance_still_ending();

}  // namespace morrowdesk::platform
