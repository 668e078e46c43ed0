#pragma once
// The desktop window: a GTK window with a WebKitGTK view on the bridge, navigation locked to
// the bridge's origin, a native menu bar built from the platform's menu model, and native
// file dialogs and message boxes.
//
//   if (window_host::display_available()) {
//       int code = window_host::run({.url = bridge->auth_url(), .origin = bridge->origin()});
//   }

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace morrowdesk::window_host {

struct WindowOptions {
    std::string url;     // first page (the bridge's /auth address)
    std::string origin;  // "http://127.0.0.1:PORT": the only origin the view may show
    std::string title = "Morrowdesk";
    int width = 1024;
    int height = 768;
    std::string background = "#F1F1F1";
    // Called on the GTK thread once the main loop runs, with the window created hidden
    // (start-up sizes and shows it). Close requests reach the handler set with
    // Host::set_window_event_handler; without one a close exits with 0.
    std::function<void()> on_ready;
};

// Initialises GTK; false when there is no display to open a window on.
bool display_available();

// Creates the window host, installs it as platform::host() and its dialogs as
// platform::dialogs(), and runs the GTK main loop until an exit is requested. Returns the
// requested exit code.
int run(WindowOptions options);

// Runs `fn` on the GTK thread and waits for it (runs it in place when already there). False,
// with `fn` not run, once the window's loop has ended: the window is gone.
bool run_on_gtk_thread(const std::function<void()>& fn);

}  // namespace morrowdesk::window_host
