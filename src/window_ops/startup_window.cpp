#include <algorithm>
#include <cmath>
#include <mutex>

#include "logging/logging.hpp"
#include "settings_store/settings_store.hpp"
#include "window_ops/window_ops.hpp"

namespace morrowdesk::window_ops {
namespace {

constexpr std::string_view TARGET = "app_lib::window_ops";

int clamp_side(int value, int monitor, int minimum) {
    return std::clamp(value, std::min(monitor, minimum), monitor);
}

// The close handling installed last; request_app_close reaches it.
std::mutex g_mutex;
std::function<void(std::function<bool()>)> g_close;

}  // namespace

WindowSize startup_window_size(const platform::WindowGeometry& monitor,
                               std::optional<WindowSize> saved, int scale) {
    if (saved) {
        return {clamp_side(saved->width, monitor.width, MIN_WINDOW_WIDTH),
                clamp_side(saved->height, monitor.height, MIN_WINDOW_HEIGHT)};
    }
    // The page's layout width is logical: at scale 2 a size made from the physical work area
    // (1280 of 1920) gives it half of that, and the toolbar wraps. So the first start is sized
    // on the logical work area, then scaled back to physical pixels.
    const int s = std::max(scale, 1);
    const int width = monitor.width / s;
    const int height = monitor.height / s;
    // Two thirds of a small work area (853 of 1280) is too narrow for the portfolio toolbar,
    // which then wraps onto a second row: the first start opens at least as wide as it needs.
    const WindowSize size{
        std::max(static_cast<int>(std::lround(width * 2.0 / 3.0)), DEFAULT_MIN_WINDOW_WIDTH),
        static_cast<int>(std::lround(height * 0.8))};
    return {std::min(clamp_side(size.width, width, MIN_WINDOW_WIDTH) * s, monitor.width),
            std::min(clamp_side(size.height, height, MIN_WINDOW_HEIGHT) * s, monitor.height)};
}

platform::WindowGeometry centred(const platform::WindowGeometry& monitor, WindowSize size) {
    return {monitor.x + (monitor.width - size.width) / 2,
            monitor.y + (monitor.height - size.height) / 2, size.width, size.height};
}

void apply_startup_window_size(platform::Host& host, std::optional<WindowSize> saved) {
    const auto monitor = host.monitor_geometry();
    // GTK enforces the minimum-size hint over any size we set: on a work area smaller than
    // 800 by 600 it must not ask for more than the work area, or the window overflows it.
    const int min_width = monitor ? std::min(MIN_WINDOW_WIDTH, monitor->width) : MIN_WINDOW_WIDTH;
    const int min_height =
        monitor ? std::min(MIN_WINDOW_HEIGHT, monitor->height) : MIN_WINDOW_HEIGHT;
    if (auto r = host.set_min_size(min_width, min_height); !r) {
        logging::warn(TARGET, "failed to set startup minimum window size: {}", r.error());
    }
    if (!monitor) {
        logging::warn(TARGET, "no monitor available during startup resize");
        return;
    }
    const WindowSize size = startup_window_size(*monitor, saved, host.device_scale());
    if (auto r = host.set_size(size.width, size.height); !r) {
        logging::warn(TARGET, "failed to apply startup window size: {}", r.error());
    }
    const auto at = centred(*monitor, size);
    if (auto r = host.move_to(at.x, at.y); !r) {
        logging::warn(TARGET, "failed to center startup window: {}", r.error());
    }
}

void persist_window_size(WindowSize size) {
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(size.width, MIN_WINDOW_WIDTH));
    const std::uint32_t height =
        static_cast<std::uint32_t>(std::max(size.height, MIN_WINDOW_HEIGHT));
    auto settings = settings_store::read_settings();
    if (settings.app_window_width == width && settings.app_window_height == height) return;
    settings.app_window_width = width;
    settings.app_window_height = height;
    if (auto written = settings_store::write_settings(settings); !written) {
        logging::warn(TARGET, "failed to persist resized window size: {}", written.error());
    }
}

std::expected<void, std::string> setup_window_resize_persistence(
    std::shared_ptr<platform::Host> host, ResizePersistence p) {
    if (!p.prepare_for_app_close) {
        return std::unexpected(
            std::string("window close step `prepare_for_app_close` is not installed"));
    }
    auto hooks = std::make_shared<ResizePersistence>(std::move(p));
    if (!hooks->store_size) hooks->store_size = &persist_window_size;
    if (!hooks->now) hooks->now = [] { return std::chrono::steady_clock::now(); };
    if (!hooks->run_on_main) hooks->run_on_main = &platform::post_to_command_thread;
    const auto store_from = hooks->now() + RESIZE_GRACE;
    std::weak_ptr<platform::Host> weak = host;

    auto close = [hooks, weak](std::function<bool()> unconfirmed) {
        auto h = weak.lock();
        if (!h) return;
        if (auto size = h->window_size()) hooks->store_size({size->width, size->height});
        hooks->run_on_main([hooks, weak, unconfirmed = std::move(unconfirmed)] {
            const bool may_close = hooks->prepare_for_app_close();
            if (!may_close) {
                if (unconfirmed && unconfirmed()) return;
                logging::info(TARGET, "window close cancelled by user after flush failure");
                return;
            }
            if (auto h2 = weak.lock()) h2->request_exit(0);
        });
    };
    {
        std::lock_guard lock(g_mutex);
        g_close = close;
    }
    host->set_window_event_handler([hooks, store_from, close](const platform::WindowEvent& e) {
        switch (e.kind) {
            case platform::WindowEvent::Kind::CloseRequested:
                close({});
                break;
            case platform::WindowEvent::Kind::Resized:
                if (hooks->now() >= store_from) {
                    hooks->store_size({e.width, e.height});
                }
                break;
        }
    });
    return {};
}

bool request_app_close(std::function<bool()> unconfirmed) {
    std::function<void(std::function<bool()>)> close;
    {
        std::lock_guard lock(g_mutex);
        close = g_close;
    }
    if (!close) return false;
    close(std::move(unconfirmed));
    return true;
}

void show_startup_windows(platform::Host& host) { host.show(); }

}  // namespace morrowdesk::window_ops
