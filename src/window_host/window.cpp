#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "window_host/window_host.hpp"

namespace morrowdesk::window_host {

void install_gtk_dialogs(GtkWindow* parent);
void repaint_after_dialog();

extern "C" const unsigned char morrowdesk_window_icon_32[], morrowdesk_window_icon_32_end[];
extern "C" const unsigned char morrowdesk_window_icon_128[], morrowdesk_window_icon_128_end[];
extern "C" const unsigned char morrowdesk_window_icon_256[], morrowdesk_window_icon_256_end[];

namespace {

constexpr std::string_view TARGET = "app_lib";

std::thread::id g_gtk_thread;

class WindowHost;
WindowHost* g_window_host = nullptr;  // set while run() runs; used on the GTK thread only

// A call from another thread, waiting for the GTK loop to run it.
struct Job {
    const std::function<void()>* fn = nullptr;
    guint source = 0;
    bool done = false;
    bool ran = false;
};

// Guards the jobs below and their flags.
std::mutex g_jobs_mutex;
std::condition_variable g_job_done;
std::vector<Job*> g_pending_jobs;
// Set once the GTK loop has ended: the window is being torn down and nothing may touch it.
bool g_loop_ended = false;

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    {
        std::lock_guard lock(g_jobs_mutex);
        std::erase(g_pending_jobs, job);
    }
    (*job->fn)();
    {
        std::lock_guard lock(g_jobs_mutex);
        job->ran = job->done = true;
    }
    g_job_done.notify_all();
    return G_SOURCE_REMOVE;
}

// Called on the GTK thread when its loop has ended: jobs not run by then never run, and their
// callers stop waiting.
void end_jobs() {
    {
        std::lock_guard lock(g_jobs_mutex);
        g_loop_ended = true;
        for (Job* job : g_pending_jobs) {
            g_source_remove(job->source);
            job->done = true;
        }
        g_pending_jobs.clear();
    }
    g_job_done.notify_all();
}

std::string uri_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    return std::string(colon == std::string_view::npos ? uri : uri.substr(0, colon));
}

std::string uri_host(std::string_view uri) {
    const auto start = uri.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view rest = uri.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[')
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

class WindowHost final : public platform::Host {
public:
    explicit WindowHost(WindowOptions o) : options_(std::move(o)) {}

    void build() {
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, options_.title.c_str());
        gtk_window_set_default_size(window_, options_.width, options_.height);
        set_icons();
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowHost::on_delete), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowHost::on_configure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&WindowHost::on_window_state),
                         this);
        accel_group_ = gtk_accel_group_new();
        gtk_window_add_accel_group(window_, accel_group_);
        g_object_unref(accel_group_);  // the window holds it

        box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), box_);
        menubar_ = gtk_menu_bar_new();
        gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
        g_signal_connect(menubar_, "deactivate", G_CALLBACK(&WindowHost::on_menu_closed), this);

        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        auto* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowHost::on_load_changed), this);
        g_signal_connect(view_, "create", G_CALLBACK(&WindowHost::on_create), this);
        gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
        apply_background(options_.background);
        rebuild_menu();
        gtk_widget_show_all(box_);
        webkit_web_view_load_uri(view_, options_.url.c_str());
    }

    GtkWindow* window() const { return window_; }
    int exit_code() const { return exit_code_.load(); }

    std::string_view kind() const override { return "window"; }

    void set_menu(platform::MenuModel model) override {
        {
            std::lock_guard lock(mutex_);
            menu_ = std::move(model);
        }
        run_on_gtk_thread([this] { rebuild_menu(); });
    }
    platform::MenuModel menu() const override {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    void set_title(std::string title) override {
        run_on_gtk_thread([this, &title] { gtk_window_set_title(window_, title.c_str()); });
    }
    void set_background_color(std::string color) override {
        run_on_gtk_thread([this, &color] { apply_background(color); });
    }
    void show() override {
        run_on_gtk_thread([this] { gtk_window_present(window_); });
    }
    void hide() override {
        run_on_gtk_thread([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
    }
    void request_exit(int code) override {
        exit_code_ = code;
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    std::optional<platform::WindowGeometry> monitor_geometry() const override {
        std::optional<platform::WindowGeometry> out;
        run_on_gtk_thread([this, &out] {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (!monitor && gtk_widget_get_realized(GTK_WIDGET(window_))) {
                monitor = gdk_display_get_monitor_at_window(
                    display, gtk_widget_get_window(GTK_WIDGET(window_)));
            }
            if (!monitor && gdk_display_get_n_monitors(display) > 0) {
                monitor = gdk_display_get_monitor(display, 0);
            }
            if (!monitor) return;
            // The work area: the window must not reach under a panel or taskbar.
            GdkRectangle r;
            gdk_monitor_get_workarea(monitor, &r);
            const int s = scale();
            out = platform::WindowGeometry{r.x * s, r.y * s, r.width * s, r.height * s};
        });
        return out;
    }
    std::optional<platform::WindowGeometry> window_size() const override {
        platform::WindowGeometry g;
        if (!run_on_gtk_thread([this, &g] {
                gtk_window_get_position(window_, &g.x, &g.y);
                gtk_window_get_size(window_, &g.width, &g.height);
                const int s = scale();
                g = {g.x * s, g.y * s, g.width * s, g.height * s};
            })) {
            return std::nullopt;  // the window is gone
        }
        return g;
    }
    int device_scale() const override {
        int s = 1;
        run_on_gtk_thread([this, &s] { s = scale(); });
        return s;
    }
    std::expected<void, std::string> set_min_size(int width, int height) override {
        run_on_gtk_thread([this, width, height] {
            GdkGeometry hints{};
            hints.min_width = to_logical(width);
            hints.min_height = to_logical(height);
            gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        });
        return {};
    }
    std::expected<void, std::string> set_size(int width, int height) override {
        if (width <= 0 || height <= 0) return std::unexpected("invalid window size");
        run_on_gtk_thread([this, width, height] {
            gtk_window_set_default_size(window_, to_logical(width), to_logical(height));
            gtk_window_resize(window_, to_logical(width), to_logical(height));
        });
        return {};
    }
    std::expected<void, std::string> move_to(int x, int y) override {
        run_on_gtk_thread([this, x, y] { gtk_window_move(window_, x / scale(), y / scale()); });
        return {};
    }
    void unminimize() override {
        run_on_gtk_thread([this] { gtk_window_deiconify(window_); });
    }
    void focus() override {
        run_on_gtk_thread([this] { gtk_window_present(window_); });
    }
    bool has_main_window() const override { return true; }
    std::expected<bool, std::string> is_fullscreen() const override { return fullscreen_.load(); }
    std::expected<void, std::string> set_fullscreen(bool on) override {
        // Remembered at once: the window manager confirms later, and a second toggle before
        // that must still flip the state.
        fullscreen_ = on;
        run_on_gtk_thread([this, on] {
            if (on) {
                gtk_window_fullscreen(window_);
            } else {
                gtk_window_unfullscreen(window_);
            }
        });
        return {};
    }
    void set_window_event_handler(platform::WindowEventHandler handler) override {
        std::lock_guard lock(mutex_);
        events_ = std::move(handler);
    }

private:
    // GTK sizes windows in logical pixels: one of them is `scale()` device pixels (GDK_SCALE,
    // or the desktop's own setting).
    int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }
    // Rounded down: a size made to fit the work area still fits it.
    int to_logical(int physical) const { return std::max(1, physical / scale()); }

    platform::WindowEventHandler event_handler() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void set_icons() {
        struct Blob {
            const unsigned char* begin;
            const unsigned char* end;
        };
        const Blob blobs[] = {{morrowdesk_window_icon_32, morrowdesk_window_icon_32_end},
                              {morrowdesk_window_icon_128, morrowdesk_window_icon_128_end},
                              {morrowdesk_window_icon_256, morrowdesk_window_icon_256_end}};
        GList* icons = nullptr;
        for (const auto& b : blobs) {
            GInputStream* in = g_memory_input_stream_new_from_data(
                b.begin, static_cast<gssize>(b.end - b.begin), nullptr);
            if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
                icons = g_list_append(icons, pb);
            }
            g_object_unref(in);
        }
        if (icons) gtk_window_set_icon_list(window_, icons);
        g_list_free_full(icons, g_object_unref);
    }

    void apply_background(const std::string& color) {
        GdkRGBA rgba;
        if (!gdk_rgba_parse(&rgba, color.c_str())) return;
        webkit_web_view_set_background_color(view_, &rgba);
        auto* provider = gtk_css_provider_new();
        const std::string css = "window { background-color: " + color + "; }";
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    void rebuild_menu() {
        platform::MenuModel model = menu();
        GList* children = gtk_container_get_children(GTK_CONTAINER(menubar_));
        for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(children);
        for (const auto& m : model) {
            // Labels are literal: a recent path such as "my_file.mwdb" keeps its underscore.
            GtkWidget* top = gtk_menu_item_new_with_label(m.label.c_str());
            GtkWidget* sub = build_submenu(m.items);
            // Moving from one open menu to the next hides this drop-down without closing the
            // menu bar: the page under it is painted again at once, not when all menus close.
            g_signal_connect(sub, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                 static_cast<WindowHost*>(self)->repaint_after_overlay(false);
                             }),
                             this);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
            gtk_menu_shell_append(GTK_MENU_SHELL(menubar_), top);
        }
        gtk_widget_set_visible(menubar_, !model.empty());
        gtk_widget_show_all(menubar_);
        if (model.empty()) gtk_widget_hide(menubar_);
    }

    GtkWidget* build_submenu(const std::vector<platform::MenuItem>& items) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel_group_);
        for (const auto& item : items) {
            GtkWidget* w = item.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(item.label.c_str());
            if (item.submenu) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_submenu(item.items));
            } else if (!item.separator) {
                gtk_widget_set_sensitive(w, item.enabled);
                if (!item.role.empty()) {
                    // The page's own keys: a window accelerator would take the key before the
                    // focused page sees it (GtkWindow runs accelerators first), so the key is
                    // only drawn beside the label and the entry hands the same key to the page.
                    show_accelerator(w, item.accelerator);
                    g_signal_connect(w, "activate", G_CALLBACK(&WindowHost::on_role), this);
                } else {
                    add_accelerator(w, item.accelerator);
                    g_object_set_data_full(G_OBJECT(w), "morrowdesk-id", g_strdup(item.id.c_str()),
                                           g_free);
                    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                                         const char* id = static_cast<const char*>(
                                             g_object_get_data(G_OBJECT(mi), "morrowdesk-id"));
                                         if (id) platform::activate_menu_item(id);
                                     }),
                                     nullptr);
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
        }
        return sub;
    }

    // "CmdOrCtrl+Shift+Z" → key Z with Ctrl and Shift; key 0 when the text names no key.
    static std::pair<guint, GdkModifierType> parse_accelerator(const std::string& accelerator) {
        std::string gtk;
        std::size_t start = 0;
        while (start <= accelerator.size()) {
            const auto plus = accelerator.find('+', start);
            const std::string part = accelerator.substr(
                start, plus == std::string::npos ? std::string::npos : plus - start);
            if (plus == std::string::npos) {
                gtk += part.size() == 1 ? std::string(1, static_cast<char>(std::tolower(
                                                             static_cast<unsigned char>(part[0]))))
                                        : part;
                break;
            }
            if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
                part == "Control") {
                gtk += "<Control>";
            } else if (part == "Shift") {
                gtk += "<Shift>";
            } else if (part == "Alt") {
                gtk += "<Alt>";
            }
            start = plus + 1;
        }
        guint key = 0;
        GdkModifierType mods{};
        if (!gtk.empty()) gtk_accelerator_parse(gtk.c_str(), &key, &mods);
        return {key, mods};
    }

    // A window accelerator: the key runs the item from anywhere in the window.
    void add_accelerator(GtkWidget* w, const std::string& accelerator) {
        const auto [key, mods] = parse_accelerator(accelerator);
        if (key == 0) return;
        gtk_widget_add_accelerator(w, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
    }

    // Only drawn beside the label; the key itself stays with the page.
    static void show_accelerator(GtkWidget* w, const std::string& accelerator) {
        const auto [key, mods] = parse_accelerator(accelerator);
        if (key == 0) return;
        if (auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w)))) {
            gtk_accel_label_set_accel(label, key, mods);
        }
        g_object_set_data(G_OBJECT(w), "morrowdesk-key", GUINT_TO_POINTER(key));
        g_object_set_data(G_OBJECT(w), "morrowdesk-mods", GUINT_TO_POINTER(mods));
    }

    // Delivers a key press and release to the web view as if typed, so the page (or the text
    // field in it) does exactly what the key does there.
    void send_key_to_page(guint key, GdkModifierType mods) {
        GtkWidget* view = GTK_WIDGET(view_);
        GdkWindow* win = gtk_widget_get_window(view);
        if (!win) return;
        gtk_widget_grab_focus(view);
        GdkDisplay* display = gtk_widget_get_display(view);
        GdkKeymapKey* entries = nullptr;
        gint n = 0;
        guint16 code = 0;
        guint8 group = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &entries,
                                              &n) &&
            n > 0) {
            code = static_cast<guint16>(entries[0].keycode);
            group = static_cast<guint8>(entries[0].group);
        }
        g_free(entries);
        GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* ev = gdk_event_new(type);
            ev->key.window = GDK_WINDOW(g_object_ref(win));
            ev->key.send_event = TRUE;
            ev->key.time = GDK_CURRENT_TIME;
            ev->key.state = mods;
            ev->key.keyval = key;
            ev->key.hardware_keycode = code;
            ev->key.group = group;
            if (keyboard) gdk_event_set_device(ev, keyboard);
            gtk_widget_event(view, ev);
            gdk_event_free(ev);
        }
    }

    static void on_role(GtkMenuItem* mi, gpointer self) {
        const guint key = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(mi), "morrowdesk-key"));
        if (key == 0) return;
        const auto mods = static_cast<GdkModifierType>(
            GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(mi), "morrowdesk-mods")));
        // Once the menu has let go of the keyboard and the pointer.
        auto* host = static_cast<WindowHost*>(self);
        host->later(0, [host, key, mods] { host->send_key_to_page(key, mods); });
    }

    // Runs `fn` on the GTK thread after `ms` milliseconds (0: when the loop is idle). The
    // window's teardown removes what has not run yet, so nothing fires on a dying window.
    void later(guint ms, std::function<void()> fn) {
        struct Later {
            WindowHost* host;
            guint id;
            std::function<void()> fn;
        };
        auto* pending = new Later{this, 0, std::move(fn)};
        auto fire = [](gpointer data) -> gboolean {
            auto* l = static_cast<Later*>(data);
            std::erase(l->host->sources_, l->id);
            l->fn();
            return G_SOURCE_REMOVE;
        };
        auto drop = [](gpointer data) { delete static_cast<Later*>(data); };
        pending->id = ms == 0 ? g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, fire, pending, drop)
                              : g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire, pending, drop);
        sources_.push_back(pending->id);
    }

public:
    // Before the window is destroyed: no more repaints or keys for the page, and none pending.
    void tear_down() {
        closed_ = true;
        for (const guint id : sources_) g_source_remove(id);
        sources_.clear();
    }

    // Destroys the window, the web view first: hidden and gone while its window still stands,
    // so nothing in it asks the window for a frame once the window is unmapped (GTK aborts the
    // process then). None of our handlers runs during the teardown.
    void destroy() {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(menubar_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        gtk_menu_shell_cancel(GTK_MENU_SHELL(menubar_));
        gtk_widget_hide(GTK_WIDGET(view_));
        gtk_widget_destroy(GTK_WIDGET(view_));
        view_ = nullptr;
        gtk_widget_hide(GTK_WIDGET(window_));
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }

    // The web view draws from its own process: when a drop-down menu or a native dialog goes
    // away, the area it covered is not always painted again (it stays blank until something
    // else changes). Ask for a full repaint at once and again once the covering window has
    // surely gone. After a dialog the page also learns where the pointer now is, so a hover
    // effect (a tooltip) under the dialog's old place ends.
    void repaint_after_overlay(bool pointer_moved) {
        // Menus are hidden while the window is destroyed.
        if (closed_) return;
        redraw_view();
        later(120, [this] { redraw_view(); });
        if (pointer_moved) send_pointer_position_to_page();
    }

private:
    static void on_menu_closed(GtkMenuShell*, gpointer self) {
        static_cast<WindowHost*>(self)->repaint_after_overlay(false);
    }

    void redraw_view() {
        if (!view_) return;
        gtk_widget_queue_draw(GTK_WIDGET(view_));
        if (GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(window_))) {
            gdk_window_invalidate_rect(win, nullptr, TRUE);
        }
    }

    void send_pointer_position_to_page() {
        GtkWidget* view = GTK_WIDGET(view_);
        GdkWindow* win = gtk_widget_get_window(view);
        if (!win) return;
        GdkDisplay* display = gtk_widget_get_display(view);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!pointer) return;
        int x = 0, y = 0;
        GdkModifierType mask{};
        gdk_window_get_device_position(win, pointer, &x, &y, &mask);
        const bool inside =
            x >= 0 && y >= 0 && x < gdk_window_get_width(win) && y < gdk_window_get_height(win);
        GdkEvent* ev = gdk_event_new(inside ? GDK_MOTION_NOTIFY : GDK_LEAVE_NOTIFY);
        int rx = 0, ry = 0;
        gdk_window_get_root_coords(win, x, y, &rx, &ry);
        if (inside) {
            ev->motion.window = GDK_WINDOW(g_object_ref(win));
            ev->motion.send_event = TRUE;
            ev->motion.time = GDK_CURRENT_TIME;
            ev->motion.x = x;
            ev->motion.y = y;
            ev->motion.x_root = rx;
            ev->motion.y_root = ry;
            ev->motion.state = mask;
        } else {
            ev->crossing.window = GDK_WINDOW(g_object_ref(win));
            ev->crossing.send_event = TRUE;
            ev->crossing.time = GDK_CURRENT_TIME;
            ev->crossing.x = x;
            ev->crossing.y = y;
            ev->crossing.x_root = rx;
            ev->crossing.y_root = ry;
            ev->crossing.mode = GDK_CROSSING_NORMAL;
            ev->crossing.detail = GDK_NOTIFY_ANCESTOR;
            ev->crossing.state = mask;
        }
        gdk_event_set_device(ev, pointer);
        gtk_widget_event(view, ev);
        gdk_event_free(ev);
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
            h->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        return FALSE;
    }

    bool allowed(std::string_view uri) const {
        const std::string& o = options_.origin;
        return uri.size() >= o.size() && uri.substr(0, o.size()) == o &&
               (uri.size() == o.size() || uri[o.size()] == '/' || uri[o.size()] == '?' ||
                uri[o.size()] == '#');
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        if (auto handler = h->event_handler()) {
            handler(platform::WindowEvent{.kind = platform::WindowEvent::Kind::CloseRequested});
        } else {
            h->request_exit(0);
        }
        return TRUE;  // never closed here: the handler decides through request_exit
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        if (e->width == h->last_width_ && e->height == h->last_height_) return FALSE;
        h->last_width_ = e->width;
        h->last_height_ = e->height;
        if (auto handler = h->event_handler()) {
            const int s = h->scale();
            handler(platform::WindowEvent{.kind = platform::WindowEvent::Kind::Resized,
                                          .width = e->width * s,
                                          .height = e->height * s});
        }
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            auto* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !h->allowed(uri)) {
                logging::warn(TARGET, "webview: navigation refused scheme={} host={}",
                              uri_scheme(uri ? uri : ""), uri_host(uri ? uri : ""));
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no second web view
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
        const char* uri = webkit_web_view_get_uri(view);
        const std::string u = uri ? uri : "";
        logging::info(TARGET, "[startup][webview] page_load={} window=main scheme={} host={}",
                      event == WEBKIT_LOAD_STARTED ? "started" : "finished", uri_scheme(u),
                      uri_host(u));
    }

    WindowOptions options_;
    GtkWindow* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    GtkAccelGroup* accel_group_ = nullptr;
    std::atomic<bool> fullscreen_{false};
    WebKitWebView* view_ = nullptr;
    mutable std::mutex mutex_;
    platform::MenuModel menu_;
    platform::WindowEventHandler events_;
    int last_width_ = 0;
    int last_height_ = 0;
    std::atomic<int> exit_code_{0};
    std::vector<guint> sources_;  // our pending timers and idles (GTK thread only)
    bool closed_ = false;
};

}  // namespace

void repaint_after_dialog() {
    if (g_window_host) g_window_host->repaint_after_overlay(true);
}

bool display_available() {
    static const bool ok = [] {
        const char* d = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if ((!d || !*d) && (!w || !*w)) return false;
        // The window's class (X11) and app id (Wayland) name the installed desktop entry
        // app.morrowdesk.desktop, so docks show its icon and group the window under it.
        g_set_prgname("app.morrowdesk");
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

bool run_on_gtk_thread(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == g_gtk_thread) {
        {
            std::lock_guard lock(g_jobs_mutex);
            if (g_loop_ended) return false;
        }
        fn();
        return true;
    }
    Job job{.fn = &fn};
    std::unique_lock lock(g_jobs_mutex);
    if (g_loop_ended) return false;
    // Always queued, never run here: GLib runs an invoked function on the calling thread
    // whenever the GTK thread does not hold the main context (before its loop starts, and
    // while the window is destroyed), and GTK must only ever be used from its own thread.
    job.source = g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, &job, nullptr);
    g_pending_jobs.push_back(&job);
    g_job_done.wait(lock, [&] { return job.done; });
    return job.ran;
}

int run(WindowOptions options) {
    g_gtk_thread = std::this_thread::get_id();
    {
        std::lock_guard lock(g_jobs_mutex);
        g_loop_ended = false;
    }
    auto on_ready = options.on_ready;
    auto host = std::make_shared<WindowHost>(std::move(options));
    host->build();
    g_window_host = host.get();
    platform::set_host(host);
    install_gtk_dialogs(host->window());
    if (on_ready) {
        g_idle_add(
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &on_ready);
    }
    gtk_main();
    g_window_host = nullptr;
    end_jobs();
    host->tear_down();
    const int code = host->exit_code();
    host->destroy();
    return code;
}

}  // namespace morrowdesk::window_host
