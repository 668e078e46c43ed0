// Starts the real executable with a display, waits until the page has loaded and checks a
// screenshot of the screen: the window's #F1F1F1 background and drawn content are there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

// After gtest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

std::string g_exe;
std::string g_png;
std::string g_shots;  // folder for the pictures of the menu test

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::string& exe, const std::vector<std::string>& env_extra) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The log lines (page_load=finished) come on standard error.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env_store;
    // Our entries replace inherited ones: the first of two equal names would win in the child,
    // and the test must never touch the real home folders.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::ranges::any_of(env_extra, [&](const std::string& mine) {
            return mine.substr(0, mine.find('=')) == name;
        });
        if (!replaced) env_store.push_back(entry);
    }
    for (const auto& e : env_extra) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    Child c;
    if (posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// Reads the child's output until `needle` shows up or the deadline passes.
bool wait_for_output(int fd, const std::string& needle, std::chrono::seconds limit,
                     std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(needle) != std::string::npos) return true;
    }
    return false;
}

struct Counts {
    long background = 0;
    long dark = 0;
};

// Dark pixels count only inside the window's page area: below its menu bar.
struct PageArea {
    int left = 0, top = 0, right = 0, bottom = 0;
};

Counts count_pixels(GdkPixbuf* pb, const PageArea& page) {
    Counts c;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), nch = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const guchar* p = px + y * stride + x * nch;
            // The window's #F1F1F1 before the page paints, the page's own #FAF9FD after.
            if ((p[0] == 241 && p[1] == 241 && p[2] == 241) ||
                (p[0] == 250 && p[1] == 249 && p[2] == 253))
                ++c.background;
            // Text is dark grey; the bare screen around the window is pure black.
            const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
            const bool in_page =
                x >= page.left && x < page.right && y >= page.top && y < page.bottom;
            if (in_page && !black && p[0] < 100 && p[1] < 100 && p[2] < 100) ++c.dark;
        }
    }
    return c;
}

// The application's top-level window: a direct child of the root (no window manager runs)
// whose title starts with "Morrowdesk".
std::optional<Window> find_app_window(Display* dpy) {
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent_ret, &children, &n)) return {};
    std::optional<Window> found;
    // _NET_WM_NAME (UTF-8): the title "Morrowdesk — name" has no Latin-1 WM_NAME form.
    const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* name = nullptr;
        if (XGetWindowProperty(dpy, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format,
                               &items, &after, &name) == Success &&
            name) {
            XWindowAttributes a;
            if (std::string(reinterpret_cast<char*>(name)).rfind("Morrowdesk", 0) == 0 &&
                XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user clicks the close button.
void send_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

// Waits for the child to end; -1 when it did not end within the limit (it is then killed).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The whole screen as a picture (caller unrefs).
GdkPixbuf* grab_screen() {
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                      gdk_window_get_height(root));
}

// Pixels that differ between two pictures of the same size inside the rectangle.
long differing_pixels(GdkPixbuf* a, GdkPixbuf* b, const PageArea& r) {
    const int stride = gdk_pixbuf_get_rowstride(a), nch = gdk_pixbuf_get_n_channels(a);
    const guchar* pa = gdk_pixbuf_get_pixels(a);
    const guchar* pb = gdk_pixbuf_get_pixels(b);
    long n = 0;
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, gdk_pixbuf_get_height(a)); ++y) {
        for (int x = std::max(r.left, 0); x < std::min(r.right, gdk_pixbuf_get_width(a)); ++x) {
            const guchar* p = pa + y * stride + x * nch;
            const guchar* q = pb + y * stride + x * nch;
            if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) ++n;
        }
    }
    return n;
}

void pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration();
        g_usleep(20000);
    }
}

// Waits until the rectangle stays the same for half a second; answers the last picture.
GdkPixbuf* settled_screen(const PageArea& r, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GdkPixbuf* last = grab_screen();
    while (std::chrono::steady_clock::now() < deadline) {
        pump(500);
        GdkPixbuf* now = grab_screen();
        const bool same = differing_pixels(last, now, r) == 0;
        g_object_unref(last);
        last = now;
        if (same) break;
    }
    return last;
}

void save_png(GdkPixbuf* pb, const std::string& name) {
    if (g_shots.empty()) return;
    g_mkdir_with_parents(g_shots.c_str(), 0755);
    gdk_pixbuf_save(pb, (g_shots + "/" + name).c_str(), "png", nullptr, nullptr);
}

}  // namespace

TEST(WindowHost, ShowsTheFrontEndOnTheBackgroundColour) {
    if (!gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display: the window host cannot be shown";
    morrowdesk::test::TempDir home;
    const std::string h = home.path().string();
    // This version's release notes count as shown, so no dialog covers the page.
    g_mkdir_with_parents((h + "/config/app.morrowdesk.desktop").c_str(), 0700);
    g_file_set_contents((h + "/config/app.morrowdesk.desktop/morrowdesk-config.json").c_str(),
                        R"({"settings":{"releaseNotesShownVersion":"5.1.2"}})", -1, nullptr);
    Child child = spawn(
        g_exe, {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state", "XDG_CACHE_HOME=" + h + "/cache",
                "XDG_RUNTIME_DIR=" + h, "MORROWDESK_HOST=window"});
    ASSERT_GT(child.pid, 0);
    std::string seen;
    const bool loaded =
        wait_for_output(child.out, "page_load=finished", std::chrono::seconds(60), seen);
    EXPECT_TRUE(loaded) << seen;

    // The first paint can follow the load event by a few frames: look until it is there.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    std::optional<Window> w;
    PageArea page;
    Counts counts;
    GdkPixbuf* shot = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loaded && std::chrono::steady_clock::now() < deadline) {
        while (gtk_events_pending()) gtk_main_iteration();
        if (!w) {
            w = find_app_window(dpy);
            if (w) {
                XWindowAttributes a;
                XGetWindowAttributes(dpy, *w, &a);
                // The GTK menu bar is well under 40 pixels high.
                page = {a.x, a.y + 40, a.x + a.width, a.y + a.height};
            }
        }
        GdkWindow* root = gdk_get_default_root_window();
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                          gdk_window_get_height(root));
        counts = count_pixels(shot, page);
        if (counts.background > 200000 && counts.dark > 50) break;
        g_usleep(200000);
    }
    if (shot) {
        gdk_pixbuf_save(shot, g_png.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    // The portfolio window once its first row is selected and the chart has drawn.
    if (loaded && w) {
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < settle) {
            while (gtk_events_pending()) gtk_main_iteration();
            g_usleep(100000);
        }
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* full = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        if (full) {
            save_png(full, "window-host-portfolio.png");
            g_object_unref(full);
        }
    }
    EXPECT_GT(counts.background, 200000)
        << "window or page background not on screen; see " << g_png;
    EXPECT_GT(counts.dark, 50) << "no drawn content; see " << g_png;

    // Sized by start-up before it was shown: two thirds by 80 % of the screen, centred; never
    // narrower than the 1,200 pixels that keep the portfolio toolbar on one row (a 1280-pixel
    // screen gave 853), unless the screen itself is.
    const int sw = DisplayWidth(dpy, DefaultScreen(dpy)),
              sh = DisplayHeight(dpy, DefaultScreen(dpy));
    ASSERT_TRUE(w.has_value()) << "no visible Morrowdesk window";
    XWindowAttributes a;
    XGetWindowAttributes(dpy, *w, &a);
    const int ew = std::min(std::max(static_cast<int>(std::lround(sw * 2.0 / 3.0)), 1200), sw);
    const int eh = std::clamp(static_cast<int>(std::lround(sh * 0.8)), std::min(sh, 600), sh);
    EXPECT_EQ(a.width, ew);
    EXPECT_EQ(a.height, eh);
    EXPECT_EQ(a.x, (sw - ew) / 2);
    EXPECT_EQ(a.y, (sh - eh) / 2);

    // Closing the window goes through the close handling and ends the process with 0.
    send_close(dpy, *w);
    XCloseDisplay(dpy);
    EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(30)), 0);
    close(child.out);
}

// Closing a native menu must leave the page fully drawn: the area the menu covered is painted
// again, not left blank.
TEST(WindowHost, PageIsRedrawnAfterANativeMenuCloses) {
    if (!gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display: the window host cannot be shown";
    morrowdesk::test::TempDir home;
    const std::string h = home.path().string();
    g_mkdir_with_parents((h + "/config/app.morrowdesk.desktop").c_str(), 0700);
    g_file_set_contents((h + "/config/app.morrowdesk.desktop/morrowdesk-config.json").c_str(),
                        R"({"settings":{"releaseNotesShownVersion":"5.1.2"}})", -1, nullptr);
    Child child = spawn(
        g_exe, {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_DATA_HOME=" + h + "/data",
                "XDG_STATE_HOME=" + h + "/state", "XDG_CACHE_HOME=" + h + "/cache",
                "XDG_RUNTIME_DIR=" + h, "MORROWDESK_HOST=window"});
    ASSERT_GT(child.pid, 0);
    std::string seen;
    // The front end logs this line once the start-up portfolio is on screen.
    ASSERT_TRUE(wait_for_output(child.out, "loaded portfolio DB", std::chrono::seconds(90), seen))
        << seen;
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
        XCloseDisplay(dpy);
        kill(child.pid, SIGKILL);
        wait_exit(child.pid, std::chrono::seconds(5));
        GTEST_SKIP() << "the X server has no XTEST extension";
    }
    std::optional<Window> w;
    for (int i = 0; i < 150 && !w; ++i) {
        w = find_app_window(dpy);
        if (!w) pump(200);
    }
    ASSERT_TRUE(w.has_value()) << "no visible Morrowdesk window";
    XWindowAttributes a;
    XGetWindowAttributes(dpy, *w, &a);
    // Where the File menu drops down: below the menu bar at the window's left edge.
    const PageArea under_menu{a.x, a.y + 40, a.x + std::min(a.width, 360),
                              a.y + std::min(a.height, 480)};

    // The portfolio window logs its first selected row once the table is filled; the chart and
    // the prices follow within moments.
    wait_for_output(child.out, "selected item ", std::chrono::seconds(60), seen);
    pump(3000);
    GdkPixbuf* before = settled_screen(under_menu, std::chrono::seconds(20));
    save_png(before, "window-host-menu-before.png");

    XTestFakeMotionEvent(dpy, -1, a.x + 18, a.y + 12, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    pump(1000);
    GdkPixbuf* open = grab_screen();
    save_png(open, "window-host-menu-open.png");
    const long covered = differing_pixels(before, open, under_menu);

    const KeyCode esc = XKeysymToKeycode(dpy, XK_Escape);
    XTestFakeKeyEvent(dpy, esc, True, CurrentTime);
    XTestFakeKeyEvent(dpy, esc, False, CurrentTime);
    XFlush(dpy);
    GdkPixbuf* after = settled_screen(under_menu, std::chrono::seconds(10));
    save_png(after, "window-host-menu-closed.png");
    const long left_over = differing_pixels(before, after, under_menu);

    EXPECT_GT(covered, 5000) << "the File menu did not open over the page";
    EXPECT_LT(left_over, 200) << "the area the menu covered was not redrawn (" << left_over
                              << " pixels differ); see " << g_shots;
    g_object_unref(before);
    g_object_unref(open);
    g_object_unref(after);

    send_close(dpy, *w);
    XCloseDisplay(dpy);
    EXPECT_EQ(wait_exit(child.pid, std::chrono::seconds(30)), 0);
    close(child.out);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        fprintf(stderr, "usage: test_window_host <morrowdesk> <screenshot.png>\n");
        return 2;
    }
    g_exe = argv[1];
    g_png = argv[2];
    if (argc > 3) g_shots = argv[3];
    return RUN_ALL_TESTS();
}
