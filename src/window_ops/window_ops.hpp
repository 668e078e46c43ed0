#pragma once
// The main window's start-up size, its close and resize handling, and showing it.
//
//   window_ops::apply_startup_window_size(*platform::host(), saved_size);
//   window_ops::setup_window_resize_persistence(platform::host(),
//                                               {.prepare_for_app_close = flush});
//   window_ops::show_startup_windows(*platform::host());

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace morrowdesk::window_ops {

inline constexpr int MIN_WINDOW_WIDTH = 800;
inline constexpr int MIN_WINDOW_HEIGHT = 600;
// The narrowest first-start width: the portfolio toolbar fits on one row, with room for a
// longer summary text than the sample portfolio's.
inline constexpr int DEFAULT_MIN_WINDOW_WIDTH = 1200;
// Resizes this soon after start-up come from the window manager placing the window, not the user.
inline constexpr std::chrono::milliseconds RESIZE_GRACE{1500};

struct WindowSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The saved size when there is one, else two thirds of the monitor's width (at least
// DEFAULT_MIN_WINDOW_WIDTH) and 80 % of its height; each side clamped to
// [min(monitor, 800 or 600), monitor]. The monitor is its work area, in physical pixels, as
// are the saved and the returned size. At a device scale above 1 a first-start size is worked
// out on the logical work area (the page lays out in logical pixels) and then scaled back.
WindowSize startup_window_size(const platform::WindowGeometry& monitor,
                               std::optional<WindowSize> saved, int scale = 1);
// The top-left corner that centres `size` on `monitor`.
platform::WindowGeometry centred(const platform::WindowGeometry& monitor, WindowSize size);

// Minimum size, start-up size and centring; every failure is a warning only. On a monitor
// smaller than 800 by 600 the minimum is the monitor's size, so the window still fits.
void apply_startup_window_size(platform::Host& host, std::optional<WindowSize> saved);

// Stores a window size in the settings (appWindowWidth/appWindowHeight), raised to 800 by 600;
// a size already stored is not written again. A failed write is a warning only.
void persist_window_size(WindowSize size);

struct ResizePersistence {
    // Stores a size; empty: persist_window_size (the settings).
    std::function<void(WindowSize)> store_size;
    // Flushes the active portfolio before the application closes; false keeps it open. It lies
    // above this module, so it is required: without it nothing is installed and the setup fails
    // with "window close step `prepare_for_app_close` is not installed".
    std::function<bool()> prepare_for_app_close;
    // Where the close handling runs; empty: the command thread.
    std::function<void(std::function<void()>)> run_on_main;
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

// Installs the main window's event handler: a close request stores the size, runs
// prepare_for_app_close on the main thread and exits with 0 when it answers true; a resize from
// RESIZE_GRACE after installation on is stored.
std::expected<void, std::string> setup_window_resize_persistence(
    std::shared_ptr<platform::Host> host, ResizePersistence p);

// The same close handling, for callers other than the window (the menu's Quit item, a
// termination signal). False when no handling is installed yet. `unconfirmed`, when given, is
// called on the main thread when the flush failed and the close was not confirmed; true means
// it took care of the close itself, so the close does not count as cancelled.
bool request_app_close(std::function<bool()> unconfirmed = {});

// Shows every window; failures are dropped.
void show_startup_windows(platform::Host& host);

}  // namespace morrowdesk::window_ops
