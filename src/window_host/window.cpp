#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/logging.hpp"
#include "window_host/window_host.hpp"

namespace morrowdesk::window_host {

void install_gtk_dialogs(GtkWindow* parent);

extern "C" const unsigned char morrowdesk_window_icon_32[], morrowdesk_window_icon_32_end[];
extern "C" const unsigned char morrowdesk_window_icon_128[], morrowdesk_window_icon_128_end[];
extern "C" const unsigned char morrowdesk_window_icon_256[], morrowdesk_window_icon_256_end[];

namespace {

constexpr std::string_view TARGET = "app_lib";

std::thread::id g_gtk_thread;

struct Job {
    std::function<void()> fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->fn();
    {
        std::lock_guard lock(job->mutex);
        job->done = true;
    }
    job->cv.notify_one();
    return G_SOURCE_REMOVE;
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
            out = platform::WindowGeometry{r.x, r.y, r.width, r.height};
        });
        return out;
    }
    std::optional<platform::WindowGeometry> window_size() const override {
        platform::WindowGeometry g;
        run_on_gtk_thread([this, &g] {
            gtk_window_get_position(window_, &g.x, &g.y);
            gtk_window_get_size(window_, &g.width, &g.height);
        });
        return g;
    }
    std::expected<void, std::string> set_min_size(int width, int height) override {
        run_on_gtk_thread([this, width, height] {
            GdkGeometry hints{};
            hints.min_width = width;
            hints.min_height = height;
            gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
        });
        return {};
    }
    std::expected<void, std::string> set_size(int width, int height) override {
        if (width <= 0 || height <= 0) return std::unexpected("invalid window size");
        run_on_gtk_thread([this, width, height] {
            gtk_window_set_default_size(window_, width, height);
            gtk_window_resize(window_, width, height);
        });
        return {};
    }
    std::expected<void, std::string> move_to(int x, int y) override {
        run_on_gtk_thread([this, x, y] { gtk_window_move(window_, x, y); });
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
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_submenu(m.items));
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
                add_accelerator(w, item.accelerator);
                if (!item.role.empty()) {
                    g_object_set_data_full(G_OBJECT(w), "morrowdesk-role",
                                           g_strdup(item.role.c_str()), g_free);
                    g_signal_connect(w, "activate", G_CALLBACK(&WindowHost::on_role), this);
                } else {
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

    // "CmdOrCtrl+Shift+Z" → Ctrl+Shift+Z on the item, drawn beside its label.
    void add_accelerator(GtkWidget* w, const std::string& accelerator) {
        if (accelerator.empty()) return;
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
        gtk_accelerator_parse(gtk.c_str(), &key, &mods);
        if (key == 0) return;
        gtk_widget_add_accelerator(w, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
    }

    static void on_role(GtkMenuItem* mi, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        const char* role =
            static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "morrowdesk-role"));
        if (!role) return;
        const std::string_view r = role;
        const char* command = r == "undo"        ? WEBKIT_EDITING_COMMAND_UNDO
                              : r == "redo"      ? WEBKIT_EDITING_COMMAND_REDO
                              : r == "cut"       ? WEBKIT_EDITING_COMMAND_CUT
                              : r == "copy"      ? WEBKIT_EDITING_COMMAND_COPY
                              : r == "paste"     ? WEBKIT_EDITING_COMMAND_PASTE
                              : r == "selectAll" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                                 : nullptr;
        if (command) webkit_web_view_execute_editing_command(h->view_, command);
    }

    // The web view draws from its own process: when a dropped-down menu goes away, the area
    // it covered is not always painted again (it stays blank until something else changes).
    // Ask for a full repaint at once and again once the menu's window has surely gone.
    static void on_menu_closed(GtkMenuShell*, gpointer self) {
        auto* h = static_cast<WindowHost*>(self);
        h->redraw_view();
        g_timeout_add(
            120,
            [](gpointer data) -> gboolean {
                static_cast<WindowHost*>(data)->redraw_view();
                return G_SOURCE_REMOVE;
            },
            h);
    }

    void redraw_view() {
        if (!view_) return;
        gtk_widget_queue_draw(GTK_WIDGET(view_));
        if (GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(window_))) {
            gdk_window_invalidate_rect(win, nullptr, TRUE);
        }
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
            handler(platform::WindowEvent{.kind = platform::WindowEvent::Kind::Resized,
                                          .width = e->width,
                                          .height = e->height});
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
};

}  // namespace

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

void run_on_gtk_thread(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == g_gtk_thread) {
        fn();
        return;
    }
    Job job;
    job.fn = fn;
    g_main_context_invoke(nullptr, &run_job, &job);
    std::unique_lock lock(job.mutex);
    job.cv.wait(lock, [&] { return job.done; });
}

int run(WindowOptions options) {
    g_gtk_thread = std::this_thread::get_id();
    auto on_ready = options.on_ready;
    auto host = std::make_shared<WindowHost>(std::move(options));
    host->build();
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
    const int code = host->exit_code();
    gtk_widget_destroy(GTK_WIDGET(host->window()));
    return code;
}

}  // namespace morrowdesk::window_host
