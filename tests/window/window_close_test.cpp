// The window host in this process: calls that other threads make into the window while it
// closes. GTK may only be used from its own thread, and a window that is gone must not be
// touched at all.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "window_host/window_host.hpp"

namespace wh = morrowdesk::window_host;

namespace {

// A blank page: the tests are about the window, not what it shows.
wh::WindowOptions blank_window(std::function<void()> on_ready) {
    return {.url = "about:blank", .origin = "about:blank", .on_ready = std::move(on_ready)};
}

// What a call made through run_on_gtk_thread saw.
struct Call {
    bool answered = false;
    bool ran = false;
    std::thread::id ran_on;
};

// Makes the call from a new thread; the future answers once the call has returned. The
// thread is not joined: a call that never returns fails the test instead of hanging it.
std::future<Call> call_from_other_thread() {
    std::promise<Call> answer;
    std::future<Call> out = answer.get_future();
    std::thread([answer = std::move(answer)]() mutable {
        Call c;
        c.answered = wh::run_on_gtk_thread([&c] {
            c.ran = true;
            c.ran_on = std::this_thread::get_id();
        });
        answer.set_value(c);
    }).detach();
    return out;
}

}  // namespace

// The window's loop ends (its close was confirmed) while another thread waits for a call into
// it: the call does not run, and its caller is let go instead of waiting for ever.
TEST(WindowHostClose, ACallWaitingWhenTheLoopEndsIsReleasedWithoutRunning) {
    if (!wh::display_available()) GTEST_SKIP() << "no display: the window host cannot be shown";
    std::future<Call> waiting;
    const int code = wh::run(blank_window([&] {
        waiting = call_from_other_thread();
        // The call is queued behind this one; the loop ends before it comes up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gtk_main_quit();
    }));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        << "the caller still waits for a window that is gone";
    const Call c = waiting.get();
    EXPECT_FALSE(c.answered);
    EXPECT_FALSE(c.ran);
}

// Once the window is destroyed, calls into it from any thread are refused and never run: not
// on the calling thread (GLib would run them there, as nothing holds the main loop any more).
TEST(WindowHostClose, CallsAfterTheWindowClosedNeverTouchIt) {
    if (!wh::display_available()) GTEST_SKIP() << "no display: the window host cannot be shown";
    const int code = wh::run(blank_window([] { morrowdesk::platform::host()->request_exit(3); }));
    EXPECT_EQ(code, 3);

    std::future<Call> other = call_from_other_thread();
    ASSERT_TRUE(other.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        << "the caller still waits for a window that is gone";
    const Call c = other.get();
    EXPECT_FALSE(c.ran) << (c.ran_on == std::this_thread::get_id()
                                ? "ran on the GTK thread"
                                : "ran on the calling thread, beside the GTK thread");
    EXPECT_FALSE(c.answered);

    bool ran_here = false;
    EXPECT_FALSE(wh::run_on_gtk_thread([&] { ran_here = true; }));
    EXPECT_FALSE(ran_here);
    // The size of a window that is gone is unknown (closing stores it for the next start).
    EXPECT_FALSE(morrowdesk::platform::host()->window_size().has_value());
}

// A file dialog and a message box are open (the second inside the first's loop) when the close
// begins: both end at once with their safe answers instead of holding their callers, and with
// them the close, until the user answers.
TEST(WindowHostClose, TheCloseEndsTheDialogsThatAreOpen) {
    if (!wh::display_available()) GTEST_SKIP() << "no display: the window host cannot be shown";
    namespace platform = morrowdesk::platform;
    using Clock = std::chrono::steady_clock;
    std::promise<std::string> button;
    std::promise<std::optional<std::filesystem::path>> picked;
    std::thread message_asker;
    std::thread file_asker;
    std::thread closer;
    Clock::time_point closed_at{};
    std::future_status message_ended = std::future_status::timeout;
    std::future_status file_ended = std::future_status::timeout;
    bool open_until_the_close = false;
    auto answered_button = button.get_future();
    auto answered_file = picked.get_future();
    const int code = wh::run(blank_window([&] {
        platform::Dialogs& shown = platform::dialogs();
        message_asker = std::thread([&shown, &button] {
            button.set_value(shown.message({.title = "Question",
                                            .message = "Keep it?",
                                            .kind = platform::MessageKind::Question,
                                            .buttons = platform::MessageButtons::YesNoCancel}));
        });
        file_asker = std::thread([&shown, &picked] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            picked.set_value(shown.pick_file({.title = "Import"}));
        });
        closer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            open_until_the_close =
                answered_button.wait_for(std::chrono::seconds(0)) == std::future_status::timeout &&
                answered_file.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
            closed_at = Clock::now();
            platform::close_dialogs();
            message_ended = answered_button.wait_for(std::chrono::seconds(5));
            file_ended = answered_file.wait_for(std::chrono::seconds(5));
            platform::host()->request_exit(0);
        });
    }));
    closer.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(open_until_the_close) << "a dialog was answered before the close began";
    ASSERT_EQ(message_ended, std::future_status::ready) << "the message box held the close";
    ASSERT_EQ(file_ended, std::future_status::ready) << "the file dialog held the close";
    message_asker.join();
    file_asker.join();
    EXPECT_EQ(answered_button.get(), "Cancel");
    EXPECT_FALSE(answered_file.get().has_value());
    EXPECT_LT(Clock::now() - closed_at, std::chrono::seconds(5));
    platform::reopen_dialogs();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // WebKit keeps its caches and data under these folders: never the real ones.
    const morrowdesk::test::TempDir home;
    const std::string h = home.path().string();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        setenv(name, h.c_str(), 1);
    }
    return RUN_ALL_TESTS();
}
