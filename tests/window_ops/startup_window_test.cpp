// Start-up sizing, close interception and resize persistence against a recording host.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "settings_store/settings_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window_ops/window_ops.hpp"

namespace morrowdesk::window_ops {
namespace {

using platform::WindowEvent;
using platform::WindowGeometry;

TEST(StartupWindowSize, SavedOrMonitorRelativeThenClamped) {
    struct Case {
        WindowGeometry monitor;
        std::optional<WindowSize> saved;
        WindowSize expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1080}, std::nullopt, {1280, 864}},
        {{0, 0, 1920, 1000}, std::nullopt, {1280, 800}},
        {{0, 0, 2560, 1400}, std::nullopt, {1707, 1120}},  // 1706.67 and 1120, rounded
        // Two thirds would wrap the toolbar: as wide as it needs, up to the work area.
        {{0, 0, 1280, 800}, std::nullopt, {1200, 640}},
        {{0, 0, 1600, 1000}, std::nullopt, {1200, 800}},
        {{0, 0, 1366, 768}, std::nullopt, {1200, 614}},  // 614.4, rounded
        {{0, 0, 1024, 700}, std::nullopt, {1024, 600}},  // the work area's width, minimum height
        {{0, 0, 640, 480}, std::nullopt, {640, 480}},    // a small monitor caps the minimum
        {{0, 0, 1920, 1080}, WindowSize{1000, 700}, {1000, 700}},
        {{0, 0, 1920, 1080}, WindowSize{300, 200}, {800, 600}},
        {{0, 0, 1920, 1080}, WindowSize{4000, 3000}, {1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.monitor.width << "x" << c.monitor.height);
        EXPECT_EQ(startup_window_size(c.monitor, c.saved), c.expected);
    }
    // At a device scale the page lays out in logical pixels: the first start is sized on the
    // logical work area (the 1200 floor and the 800 by 600 minimum in logical pixels), while a
    // saved size stays the physical size it was.
    struct ScaledCase {
        WindowGeometry monitor;
        int scale;
        std::optional<WindowSize> saved;
        WindowSize expected;
    };
    const std::vector<ScaledCase> scaled = {
        {{0, 0, 1920, 1080}, 2, std::nullopt, {1920, 1080}},  // 960 by 540 logical: all of it
        {{0, 0, 2560, 1440}, 2, std::nullopt, {2400, 1200}},  // 1200 by 600 logical
        {{0, 0, 3840, 2160}, 2, std::nullopt, {2560, 1728}},  // 1280 by 864 logical
        {{0, 0, 3840, 2160}, 3, std::nullopt, {3600, 1800}},  // 1200 by 600 of 1280 by 720
        {{0, 0, 1920, 1080}, 1, std::nullopt, {1280, 864}},
        {{0, 0, 1920, 1080}, 0, std::nullopt, {1280, 864}},  // no scale known counts as 1
        {{0, 0, 1920, 1080}, 2, WindowSize{1000, 700}, {1000, 700}},
        {{0, 0, 1920, 1080}, 2, WindowSize{300, 200}, {800, 600}},
    };
    for (const auto& c : scaled) {
        SCOPED_TRACE(::testing::Message()
                     << c.monitor.width << "x" << c.monitor.height << " at " << c.scale);
        EXPECT_EQ(startup_window_size(c.monitor, c.saved, c.scale), c.expected);
    }
    EXPECT_EQ(centred({1920, 100, 1920, 1080}, {1280, 864}),
              (WindowGeometry{2240, 208, 1280, 864}));
}

class RecordingHost final : public platform::Host {
public:
    std::string_view kind() const override { return "window"; }
    void set_menu(platform::MenuModel) override {}
    platform::MenuModel menu() const override { return {}; }
    void set_title(std::string) override {}
    void set_background_color(std::string) override {}
    void show() override { calls.push_back("show"); }
    void hide() override {}
    void request_exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    std::optional<WindowGeometry> monitor_geometry() const override { return monitor; }
    std::optional<WindowGeometry> window_size() const override {
        return WindowGeometry{0, 0, 900, 650};
    }
    int device_scale() const override { return scale; }
    std::expected<void, std::string> set_min_size(int w, int h) override {
        calls.push_back("min " + std::to_string(w) + "x" + std::to_string(h));
        return {};
    }
    std::expected<void, std::string> set_size(int w, int h) override {
        calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
        if (fail_size) return std::unexpected("refused");
        return {};
    }
    std::expected<void, std::string> move_to(int x, int y) override {
        calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
        return {};
    }
    void set_window_event_handler(platform::WindowEventHandler h) override {
        handler = std::move(h);
    }

    std::optional<WindowGeometry> monitor = WindowGeometry{0, 0, 1920, 1080};
    int scale = 1;
    bool fail_size = false;
    std::vector<std::string> calls;
    platform::WindowEventHandler handler;
};

TEST(ApplyStartupWindowSize, SetsTheMinimumSizesAndCentres) {
    RecordingHost host;
    apply_startup_window_size(host, std::nullopt);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"min 800x600", "size 1280x864", "move 320,108"}));

    // A failed step is a warning; the next steps still run. No monitor: only the minimum.
    host.calls.clear();
    host.fail_size = true;
    apply_startup_window_size(host, WindowSize{1000, 800});
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"min 800x600", "size 1000x800", "move 460,140"}));
    host.calls.clear();
    host.monitor.reset();
    apply_startup_window_size(host, std::nullopt);
    EXPECT_EQ(host.calls, std::vector<std::string>{"min 800x600"});

    // A work area smaller than the minimum: the minimum-size hint must not outgrow it, or the
    // window system keeps the window at 800 by 600.
    host.calls.clear();
    host.fail_size = false;
    host.monitor = WindowGeometry{10, 20, 700, 500};
    apply_startup_window_size(host, std::nullopt);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"min 700x500", "size 700x500", "move 10,20"}));

    // At scale 2 on 1920 by 1080 the window takes the display's scale into account: the whole
    // 960 by 540 logical work area, not 640 by 432 of it.
    host.calls.clear();
    host.monitor = WindowGeometry{0, 0, 1920, 1080};
    host.scale = 2;
    apply_startup_window_size(host, std::nullopt);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"min 800x600", "size 1920x1080", "move 0,0"}));
}

// The settings file in a private configuration folder.
class PersistWindowSize : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        forget_cached_settings();
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        forget_cached_settings();
    }
    static void forget_cached_settings() {
        auto& cache = settings_store::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
    }
    std::optional<WindowSize> stored() {
        const auto s = settings_store::read_settings();
        if (!s.app_window_width || !s.app_window_height) return std::nullopt;
        return WindowSize{static_cast<int>(*s.app_window_width),
                          static_cast<int>(*s.app_window_height)};
    }
    // The settings file's inode: every write replaces the file.
    ino_t file_id() {
        struct stat st {};
        if (::stat(settings_store::config_store_path().value().c_str(), &st) != 0) return 0;
        return st.st_ino;
    }
    test::TempDir dir;
};

TEST_F(PersistWindowSize, RaisesToTheMinimumAndSkipsAnUnchangedSize) {
    persist_window_size({640, 480});
    EXPECT_EQ(stored(), (WindowSize{800, 600}));
    const ino_t written = file_id();
    ASSERT_NE(written, 0u);

    persist_window_size({800, 600});
    persist_window_size({700, 300});  // raised to the stored size
    EXPECT_EQ(file_id(), written) << "an unchanged size is not written again";

    persist_window_size({1024, 700});
    EXPECT_EQ(stored(), (WindowSize{1024, 700}));
    EXPECT_NE(file_id(), written);
}

TEST_F(PersistWindowSize, AFailedWriteIsLogged) {
    // A configuration folder below a regular file cannot be created, also for root.
    { std::ofstream(dir.path() / "plain") << "x"; }
    setenv("XDG_CONFIG_HOME", (dir.path() / "plain" / "config").c_str(), 1);
    forget_cached_settings();
    test::LogCapture logs;
    persist_window_size({900, 700});
    EXPECT_TRUE(logs.has("[app_lib::window_ops][WARN] failed to persist resized window size: "))
        << logs.text();
}

TEST(ResizePersistence, CloseFlushesThenExitsAndEarlyResizesAreNotStored) {
    auto host = std::make_shared<RecordingHost>();
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<WindowSize> stored;
    bool flush_ok = false;
    int flushes = 0;
    ASSERT_TRUE(setup_window_resize_persistence(
        host, {.store_size = [&](WindowSize s) { stored.push_back(s); },
               .prepare_for_app_close =
                   [&] {
                       ++flushes;
                       return flush_ok;
                   },
               .run_on_main = [](std::function<void()> f) { f(); },
               .now = [&] { return now; }}));
    ASSERT_TRUE(host->handler);

    host->handler({WindowEvent::Kind::Resized, 1000, 700});  // the window manager placing it
    now += RESIZE_GRACE;
    host->handler({WindowEvent::Kind::Resized, 1100, 750});
    EXPECT_EQ(stored, (std::vector<WindowSize>{WindowSize{1100, 750}}));

    // A failed flush the user chose not to close after keeps the window open.
    host->handler({WindowEvent::Kind::CloseRequested});
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(std::count(host->calls.begin(), host->calls.end(), "exit 0"), 0);
    EXPECT_EQ(stored.back(), (WindowSize{900, 650}));  // the size is kept before the flush

    flush_ok = true;
    request_app_close();  // the menu's Quit takes the same way
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(host->calls.back(), "exit 0");
}

// Closing without the flush would drop unsaved changes: the setup refuses instead of installing
// a close that skips it.
TEST(ResizePersistence, UnsetFlushStepFailsTheSetupLoudly) {
    auto host = std::make_shared<RecordingHost>();
    auto r = setup_window_resize_persistence(host, {.store_size = [](WindowSize) {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "window close step `prepare_for_app_close` is not installed");
    EXPECT_FALSE(host->handler);
}

}  // namespace
}  // namespace morrowdesk::window_ops
