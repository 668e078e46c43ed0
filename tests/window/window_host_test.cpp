// Starts the real executable with a display, waits until the page has loaded and checks a
// screenshot of the screen: the window's #F1F1F1 background and drawn content are there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
std::string g_notes;  // the release notes' source text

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
std::optional<Window> find_app_window(Display* dpy, const std::string& title = "Morrowdesk") {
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
            if (std::string(reinterpret_cast<char*>(name)).rfind(title, 0) == 0 &&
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
        // A process ended by a signal answers 128 + the signal, as a shell reports it, so a
        // crash on the way out reads apart from the limit running out (-1).
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// Pixels of the page's own background (#FAF9FD) inside the rectangle.
long page_background(GdkPixbuf* pb, const PageArea& r) {
    const int stride = gdk_pixbuf_get_rowstride(pb), nch = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    long n = 0;
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, gdk_pixbuf_get_height(pb)); ++y) {
        for (int x = std::max(r.left, 0); x < std::min(r.right, gdk_pixbuf_get_width(pb)); ++x) {
            const guchar* p = px + y * stride + x * nch;
            if (p[0] == 250 && p[1] == 249 && p[2] == 253) ++n;
        }
    }
    return n;
}

// Like settled_screen, for a rectangle of bare page: it counts only once the page's background
// fills most of it. A loaded machine still shows the start-up overlay's plain white there
// for seconds after the first row is selected, and that holds still as well.
GdkPixbuf* settled_page(const PageArea& r, std::chrono::seconds limit) {
    const long area = static_cast<long>(r.right - r.left) * (r.bottom - r.top);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        GdkPixbuf* shot = settled_screen(r, limit);
        if (page_background(shot, r) > area / 2 || std::chrono::steady_clock::now() >= deadline)
            return shot;
        g_object_unref(shot);
        pump(500);
    }
}

// The screen once the area differs from `base` in more (or, with `more` false, fewer) than
// `pixels` pixels, or at `limit`: a loaded machine draws a menu late.
GdkPixbuf* screen_once(GdkPixbuf* base, const PageArea& r, bool more, long pixels,
                       std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        GdkPixbuf* now = grab_screen();
        const long d = differing_pixels(base, now, r);
        if ((more ? d > pixels : d < pixels) || std::chrono::steady_clock::now() >= deadline)
            return now;
        g_object_unref(now);
        pump(100);
    }
}

void save_png(GdkPixbuf* pb, const std::string& name) {
    if (g_shots.empty()) return;
    g_mkdir_with_parents(g_shots.c_str(), 0755);
    gdk_pixbuf_save(pb, (g_shots + "/" + name).c_str(), "png", nullptr, nullptr);
}

// One run of the program in a fresh home folder, driven through the X server as a user would.
class App {
public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() {
        if (dpy_) XCloseDisplay(dpy_);
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            wait_exit(child_.pid, std::chrono::seconds(5));
        }
        if (child_.out >= 0) close(child_.out);
    }

    // Starts with this settings record and waits until the portfolio window shows its first
    // selected row. False (with the reason in `failure`) when that does not happen.
    bool start(const std::string& settings_json, std::vector<std::string> env = {},
               const std::string& ready = "selected item ") {
        const std::string h = home_.path().string();
        g_mkdir_with_parents((h + "/config/app.morrowdesk.desktop").c_str(), 0700);
        g_file_set_contents((h + "/config/app.morrowdesk.desktop/morrowdesk-config.json").c_str(),
                            (R"({"settings":)" + settings_json + "}").c_str(), -1, nullptr);
        for (const char* e :
             {"HOME=", "XDG_CONFIG_HOME=/config", "XDG_DATA_HOME=/data", "XDG_STATE_HOME=/state",
              "XDG_CACHE_HOME=/cache", "XDG_RUNTIME_DIR="}) {
            const std::string entry(e);
            const auto eq = entry.find('=') + 1;
            env.push_back(entry.substr(0, eq) + h + entry.substr(eq));
        }
        env.emplace_back("MORROWDESK_HOST=window");
        child_ = spawn(g_exe, env);
        if (child_.pid <= 0) return fail("the program did not start");
        if (!wait_for(ready, 120)) return fail("not ready (" + ready + "): " + seen_);
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return fail("no display");
        int ev = 0, er = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy_, &ev, &er, &major, &minor)) return fail("no XTEST");
        for (int i = 0; i < 150 && !window_; ++i) {
            if (auto w = find_app_window(dpy_)) {
                window_ = *w;
            } else {
                pump(200);
            }
        }
        if (!window_) return fail("no visible Morrowdesk window");
        XGetWindowAttributes(dpy_, window_, &attributes_);
        // Keys go where a user's would: to the window under the pointer, which has the focus.
        pointer(attributes_.width / 2, attributes_.height - 20);
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XFlush(dpy_);
        pump(1500);
        return true;
    }

    // Waits for `needle` in the program's log after byte `from`; its position, or npos.
    std::size_t find(const std::string& needle, int seconds, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (const auto at = seen_.find(needle, from); at != std::string::npos) return at;
            if (std::chrono::steady_clock::now() >= deadline) return std::string::npos;
            pollfd p{child_.out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(child_.out, buf, sizeof buf);
            if (n <= 0) return std::string::npos;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool wait_for(const std::string& needle, int seconds, std::size_t from = 0) {
        return find(needle, seconds, from) != std::string::npos;
    }
    // The log so far (read up to now).
    const std::string& log() {
        find("\x01never\x01", 0);
        return seen_;
    }

    void pointer(int x, int y) {
        XTestFakeMotionEvent(dpy_, -1, attributes_.x + x, attributes_.y + y, CurrentTime);
        XFlush(dpy_);
    }
    void click(int x, int y) {
        pointer(x, y);
        pump(150);
        XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
        XFlush(dpy_);
        pump(600);
    }
    // A key with Control (and Shift) held, as typed.
    void key(KeySym sym, bool control = false, bool shift = false) {
        const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
        const KeyCode sh = XKeysymToKeycode(dpy_, XK_Shift_L);
        const KeyCode k = XKeysymToKeycode(dpy_, sym);
        if (control) XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, sh, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, k, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy_, sh, False, CurrentTime);
        if (control) XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
        XFlush(dpy_);
        pump(300);
    }
    void type(const std::string& text) {
        for (const char c : text) {
            const std::string name = c == '.' ? "period" : std::string(1, c);
            key(XStringToKeysym(name.c_str()));
        }
    }

    // Waits until a top-level window with this title is on screen (a native dialog).
    bool wait_for_window(const std::string& title, int seconds) {
        for (int i = 0; i < seconds * 5; ++i) {
            if (find_app_window(dpy_, title)) {
                pump(500);  // its first frame
                return true;
            }
            pump(200);
        }
        return false;
    }

    // Closes the window as its close button does; the exit code, -1 when it did not end.
    int close_window() {
        send_close(dpy_, window_);
        const int code = wait_exit(child_.pid, std::chrono::seconds(30));
        child_.pid = -1;
        return code;
    }

    std::filesystem::path home() const { return home_.path(); }
    Display* display() const { return dpy_; }
    const XWindowAttributes& window() const { return attributes_; }
    const std::string& failure() const { return failure_; }

private:
    bool fail(std::string why) {
        failure_ = std::move(why);
        return false;
    }

    morrowdesk::test::TempDir home_;
    Child child_;
    std::string seen_;
    std::string failure_;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    XWindowAttributes attributes_{};
};

// The release notes of this version count as shown, so no dialog covers the page.
constexpr const char* NOTES_SHOWN = R"({"releaseNotesShownVersion":"5.1.2"})";

#define START_OR_SKIP(app, ...)                                                         \
    if (!gtk_init_check(nullptr, nullptr))                                              \
        GTEST_SKIP() << "no display: the window host cannot be shown";                  \
    if (!(app).start(__VA_ARGS__)) {                                                    \
        if ((app).failure() == "no XTEST") GTEST_SKIP() << "the X server has no XTEST"; \
        FAIL() << (app).failure();                                                      \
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

// Where the menu bar's entries are in a window at 1280 by 800 and at 1920 by 1080 (the menu
// bar's labels do not move with the window's size).
constexpr int FILE_MENU_X = 18;
constexpr int EDIT_MENU_X = 59;
constexpr int MENU_BAR_Y = 12;

// The page's own keys reach the page: the native Edit menu shows them but must not take them
// as window accelerators, which GTK runs before the focused web view sees the key. Its
// entries hand the same key to the page.
TEST(WindowHost, EditingKeysReachThePageAndTheEditMenuSendsThem) {
    App app;
    START_OR_SKIP(app, NOTES_SHOWN);
    const std::size_t mark = app.log().size();
    app.key(XK_c, true);
    EXPECT_TRUE(app.wait_for("copy item ", 15, mark)) << "Ctrl+C copied no row:\n" << app.log();
    app.key(XK_v, true);
    const std::size_t pasted = app.find("[portfolio][paste] started", 15, mark);
    ASSERT_NE(pasted, std::string::npos) << "Ctrl+V pasted nothing:\n" << app.log();
    app.wait_for("selected item ", 15, pasted);

    // Edit > Paste (Undo, Redo, Cut, Copy, Paste: the separator is skipped).
    app.click(EDIT_MENU_X, MENU_BAR_Y);
    for (int i = 0; i < 5; ++i) app.key(XK_Down);
    app.key(XK_Return);
    EXPECT_TRUE(app.wait_for("[portfolio][paste] started", 15, pasted + 1))
        << "Edit > Paste pasted nothing:\n"
        << app.log();
    EXPECT_EQ(app.close_window(), 0) << "closing the window:\n" << app.log();
}

// A save dialog starts in the folder of the path it proposes, with only the file name in its
// name field, so pressing Save stores the file where the proposal said.
TEST(WindowHost, SaveDialogsStartWhereTheProposedPathPoints) {
    App app;
    START_OR_SKIP(app, NOTES_SHOWN);
    const std::string h = app.home().string();
    ASSERT_FALSE(std::filesystem::exists(h + "/Portfolios"));

    // File > New Portfolio proposes ~/Portfolios/portfolio.mwdb, a folder not made yet.
    app.click(FILE_MENU_X, MENU_BAR_Y);
    app.key(XK_Down);
    app.key(XK_Return);
    ASSERT_TRUE(app.wait_for_window("New Portfolio", 30)) << "no New Portfolio dialog";
    app.key(XK_Return);
    const std::size_t created =
        app.find("new_portfolio: created at " + h + "/Portfolios/portfolio.mwdb", 30);
    ASSERT_NE(created, std::string::npos) << app.log();

    // File > Save Portfolio As... (eighth from the bottom) proposes the stored path; a new
    // name typed over the proposed one lands beside it.
    app.click(FILE_MENU_X, MENU_BAR_Y);
    for (int i = 0; i < 8; ++i) app.key(XK_Up);
    app.key(XK_Return);
    ASSERT_TRUE(app.wait_for_window("Save Portfolio", 30)) << "no Save Portfolio dialog";
    app.type("copy");
    app.key(XK_Return);
    EXPECT_TRUE(
        app.wait_for("save_portfolio_as: saved to " + h + "/Portfolios/copy.mwdb", 30, created))
        << app.log();
    EXPECT_EQ(app.close_window(), 0) << "closing the window:\n" << app.log();
}

// At a device scale the page lays out in logical pixels: the first-start size is worked out on
// the logical screen, so the page gets the width the toolbar needs wherever the screen allows,
// not two thirds of the device pixels (half of that in logical pixels).
TEST(WindowHost, FirstStartSizeFollowsTheLogicalScreenOnAScaledDisplay) {
    App app;
    START_OR_SKIP(app, NOTES_SHOWN, {"GDK_SCALE=2"});
    Display* dpy = app.display();
    const int lw = DisplayWidth(dpy, DefaultScreen(dpy)) / 2,
              lh = DisplayHeight(dpy, DefaultScreen(dpy)) / 2;
    const int ew = std::clamp(std::max(static_cast<int>(std::lround(lw * 2.0 / 3.0)), 1200),
                              std::min(lw, 800), lw);
    const int eh = std::clamp(static_cast<int>(std::lround(lh * 0.8)), std::min(lh, 600), lh);
    EXPECT_EQ(app.window().width, ew * 2);
    EXPECT_EQ(app.window().height, eh * 2);
    EXPECT_GE(app.window().width / 2, std::min(lw, 1200));
    EXPECT_EQ(app.close_window(), 0) << "closing the window:\n" << app.log();
}

// Moving from one open menu to the next closes the first drop-down while the menu bar stays
// active: the page it covered is drawn again at once, not only when every menu has closed.
TEST(WindowHost, PageIsRedrawnWhenTheNextMenuOpens) {
    App app;
    START_OR_SKIP(app, NOTES_SHOWN);
    const XWindowAttributes& a = app.window();
    // Covered by the long File menu, not by the short Edit menu beside it.
    const PageArea file_only{a.x, a.y + 210, a.x + 260, a.y + 310};
    GdkPixbuf* before = settled_page(file_only, std::chrono::seconds(30));
    save_png(before, "window-host-next-menu-before.png");
    ASSERT_GT(page_background(before, file_only), 260 * 100 / 2)
        << "the page never showed under the File menu's place; see " << g_shots;
    app.click(FILE_MENU_X, MENU_BAR_Y);
    GdkPixbuf* file_open = screen_once(before, file_only, true, 5000, std::chrono::seconds(10));
    app.pointer((FILE_MENU_X + EDIT_MENU_X) / 2, MENU_BAR_Y);
    pump(200);
    app.pointer(EDIT_MENU_X, MENU_BAR_Y);
    GdkPixbuf* edit_open = screen_once(before, file_only, false, 200, std::chrono::seconds(10));
    save_png(edit_open, "window-host-next-menu.png");
    EXPECT_GT(differing_pixels(before, file_open, file_only), 5000)
        << "the File menu did not open over the page";
    const long left_over = differing_pixels(before, edit_open, file_only);
    EXPECT_LT(left_over, 200) << "the File menu's area stayed unpainted (" << left_over
                              << " pixels differ) while the Edit menu is open; see " << g_shots;
    app.key(XK_Escape);
    g_object_unref(before);
    g_object_unref(file_open);
    g_object_unref(edit_open);
    EXPECT_EQ(app.close_window(), 0) << "closing the window:\n" << app.log();
}

// The release notes stand in the monospaced details block of a fixed-width dialog, whose
// font WebKitGTK draws wider than Chromium. No line of the text may be broken by the block:
// every row on screen starts at the indentation of the next line of the text.
TEST(WindowHost, ReleaseNotesKeepEveryLineWhole) {
    std::vector<int> indents;  // of the text's non-empty lines
    {
        std::ifstream in(g_notes);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(' ') == std::string::npos) continue;
            indents.push_back(static_cast<int>(line.find_first_not_of(' ')));
        }
    }
    ASSERT_GT(indents.size(), 20u) << "release notes not found at " << g_notes;
    App app;
    START_OR_SKIP(app, "{}", {}, "page_load=finished");
    const XWindowAttributes& a = app.window();
    const PageArea win{a.x, a.y, a.x + a.width, a.y + a.height};
    GdkPixbuf* shot = nullptr;
    int stride = 0, nch = 0;
    const guchar* px = nullptr;
    auto at = [&](int x, int y) { return px + y * stride + x * nch; };
    auto is_border = [&](int x, int y) {
        const guchar* p = at(x, y);
        return std::abs(p[0] - 213) <= 3 && std::abs(p[1] - 212) <= 3 && std::abs(p[2] - 215) <= 3;
    };
    // The block: its top border is the first long run of its border colour. The dialog opens
    // once the start-up has read the settings.
    int top = -1, left = -1, right = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (top < 0 && std::chrono::steady_clock::now() < deadline) {
        if (shot) g_object_unref(shot);
        shot = settled_screen(win, std::chrono::seconds(10));
        stride = gdk_pixbuf_get_rowstride(shot);
        nch = gdk_pixbuf_get_n_channels(shot);
        px = gdk_pixbuf_get_pixels(shot);
        for (int y = win.top + 30; y < win.bottom && top < 0; ++y) {
            int run = 0;
            for (int x = win.left; x < win.right; ++x) {
                run = is_border(x, y) ? run + 1 : 0;
                if (run >= 300) {
                    top = y;
                    left = x - run + 1;
                    while (x + 1 < win.right && is_border(x + 1, y)) ++x;
                    right = x;
                    break;
                }
            }
        }
    }
    save_png(shot, "window-host-release-notes.png");
    ASSERT_GE(top, 0) << "no details block on screen; see " << g_shots;
    // Rows of text inside the block, down to where its left border ends (the block's end or
    // the edge of the dialog's scrolled content).
    struct Row {
        int first_x;
        int last_x;
    };
    // The top border's straight run starts after the rounded corner: find the left border.
    int edge = left;
    for (int x = left - 8; x <= left; ++x) {
        if (is_border(x, top + 8)) {
            edge = x;
            break;
        }
    }
    std::vector<Row> rows;
    bool in_row = false;
    for (int y = top + 6; y < win.bottom && is_border(edge, y); ++y) {
        int first = -1, last = -1;
        for (int x = left + 2; x < right - 1; ++x) {
            const guchar* p = at(x, y);
            // Ink, also the light edges of thin strokes (the block's ground is 242).
            if (p[0] < 200 && p[1] < 200 && p[2] < 200) {
                if (first < 0) first = x;
                last = x;
            }
        }
        if (first >= 0 && !in_row) rows.push_back({first, last});
        if (first >= 0 && in_row) {
            rows.back().first_x = std::min(rows.back().first_x, first);
            rows.back().last_x = std::max(rows.back().last_x, last);
        }
        in_row = first >= 0;
    }
    // The last row may be cut by the scrolled edge.
    if (!rows.empty()) rows.pop_back();
    ASSERT_GT(rows.size(), 12u) << "too few rows of the notes on screen (block at " << left << ","
                                << top << " to " << right << "); see " << g_shots;
    // Row 2 is the text's rule of 67 dashes: it gives the width of one character.
    const double advance = (rows[1].last_x - rows[1].first_x + 1) / 66.6;
    const int x0 = rows[0].first_x;
    for (std::size_t i = 0; i < rows.size() && i < indents.size(); ++i) {
        const int column = static_cast<int>(std::lround((rows[i].first_x - x0) / advance));
        EXPECT_EQ(column, indents[i]) << "row " << i + 1 << " of the notes starts at column "
                                      << column << ": a line was broken; see " << g_shots;
        if (column != indents[i]) break;
    }
    g_object_unref(shot);
}

// The chart's range selector is drawn by WebKitGTK with more padding than Chromium uses: at a
// zoom of 150 % its text must still end above the box's lower edge instead of being cut.
TEST(WindowHost, ChartRangeSelectorTextIsWholeWhenZoomed) {
    App app;
    START_OR_SKIP(app, R"({"releaseNotesShownVersion":"5.1.2","portfolioZoomPct":150})");
    ASSERT_TRUE(app.wait_for("chart component data load", 60)) << app.log();
    const XWindowAttributes& a = app.window();
    // The selector sits at the top left of the chart in the window's lower half.
    const PageArea lower_left{a.x, a.y + a.height / 3, a.x + 300, a.y + a.height};
    GdkPixbuf* shot = settled_screen(lower_left, std::chrono::seconds(20));
    save_png(shot, "window-host-zoomed-range.png");
    const int stride = gdk_pixbuf_get_rowstride(shot), nch = gdk_pixbuf_get_n_channels(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    auto at = [&](int x, int y) { return px + y * stride + x * nch; };
    auto edge = [&](int x, int y) {  // the box's border colour
        const guchar* p = at(x, y);
        return std::abs(p[0] - 201) <= 4 && std::abs(p[1] - 200) <= 4 && std::abs(p[2] - 203) <= 4;
    };
    // Rows holding a border run as wide as the 82 px box (less its rounded corners).
    std::vector<std::pair<int, int>> runs;  // y, first x
    for (int y = lower_left.top; y < lower_left.bottom; ++y) {
        int run = 0;
        for (int x = lower_left.left; x < lower_left.right; ++x) {
            run = edge(x, y) ? run + 1 : 0;
            if (run == 70) {
                runs.emplace_back(y, x - run + 1);
                break;
            }
        }
    }
    // The box is the first pair of such rows that start together and lie a box's height apart;
    // other lines of that colour (the table's sideways scroll bar while it shows) are no pair.
    int top = -1, bottom = -1, left = -1;
    for (std::size_t i = 0; i < runs.size() && top < 0; ++i) {
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
            const int height = runs[j].first - runs[i].first;
            if (height > 80) break;
            if (height >= 15 && std::abs(runs[j].second - runs[i].second) <= 2) {
                top = runs[i].first, bottom = runs[j].first, left = runs[i].second;
                break;
            }
        }
    }
    ASSERT_GE(top, 0) << "range selector not found; see " << g_shots;
    int last_ink = -1;
    for (int y = top + 1; y < bottom; ++y) {
        for (int x = left; x < left + 40; ++x) {
            const guchar* p = at(x, y);
            if (p[0] < 150 && p[1] < 150 && p[2] < 150) last_ink = y;
        }
    }
    ASSERT_GT(last_ink, top) << "no text in the range selector; see " << g_shots;
    EXPECT_GE(bottom - last_ink, 3)
        << "the selected range is cut at the box's lower edge; see " << g_shots;
    g_object_unref(shot);
    EXPECT_EQ(app.close_window(), 0) << "closing the window:\n" << app.log();
}

// How many rows each table holds in a database file ("?" when it cannot be read).
static std::string table_counts(const std::filesystem::path& db) {
    std::string out;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return "?";
    }
    for (const char* table : {"items", "tx", "quote_history"}) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        std::string n = "?";
        if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            n = std::to_string(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
        out += std::string(table) + "=" + n + " ";
    }
    sqlite3_close(conn);
    return out;
}

// The working copy of the one portfolio a run used (the local data folder's only one).
static std::optional<std::filesystem::path> working_copy(const std::filesystem::path& home) {
    const auto folder = home / "data" / "app.morrowdesk.desktop" / "portfolios";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (std::filesystem::exists(e.path() / "portfolio.db")) return e.path() / "portfolio.db";
    }
    return std::nullopt;
}

// The window is closed right after Edit > Paste, while the paste still runs its steps (the
// item, its bookings, its quotes). The close waits for the paste to end and writes back after
// it: the document holds exactly what the working copy holds, never half a paste. The window's
// teardown after a paste ends the process with 0 (no GTK abort). A few rounds here; the
// hundred-round loop is bench/window_close_loop.py.
TEST(WindowHost, ClosingRightAfterAPasteWritesTheWholePasteBack) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        App app;
        START_OR_SKIP(app, NOTES_SHOWN);
        const std::size_t mark = app.log().size();
        app.key(XK_c, true);
        ASSERT_TRUE(app.wait_for("copy item ", 15, mark)) << app.log();
        app.click(EDIT_MENU_X, MENU_BAR_Y);
        for (int i = 0; i < 5; ++i) app.key(XK_Down);
        app.key(XK_Return);
        ASSERT_TRUE(app.wait_for("[portfolio][paste] started", 15, mark)) << app.log();
        const int code = app.close_window();
        std::printf("[ close ] round %d exit code %d\n", round, code);
        const std::string log = app.log();
        EXPECT_EQ(code, 0) << "closing the window:\n" << log;
        EXPECT_EQ(log.find("Gtk:ERROR"), std::string::npos) << log;
        const auto document = app.home() / "Documents" / "Portfolios" / "Sample-Portfolio.mwdb";
        const auto copy = working_copy(app.home());
        ASSERT_TRUE(copy) << "no working copy";
        EXPECT_EQ(table_counts(document), table_counts(*copy))
            << "the document lacks writes the working copy holds:\n"
            << log;
    }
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
    if (argc > 4) g_notes = argv[4];
    return RUN_ALL_TESTS();
}
