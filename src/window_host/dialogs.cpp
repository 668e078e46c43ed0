// Native file dialogs and message boxes. Callers wait on their own thread while the dialog
// runs on the GTK thread, so the window keeps drawing.

#include <gtk/gtk.h>

#include "window_host/window_host.hpp"

namespace morrowdesk::window_host {

void repaint_after_dialog();

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<platform::FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            const std::string pattern = "*." + ext;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

namespace fs = std::filesystem;

// The dialog on screen now; only the GTK thread touches these.
GtkNativeDialog* g_open_chooser = nullptr;
GtkDialog* g_open_message = nullptr;

// Runs on the GTK thread: the open dialog ends as if cancelled and its nested loop returns.
gboolean end_open_dialog(gpointer) {
    if (g_open_chooser) {
        gtk_native_dialog_hide(g_open_chooser);
        // Hiding ends the dialog's run on current GTK; the response makes sure of it.
        g_signal_emit_by_name(g_open_chooser, "response", GTK_RESPONSE_CANCEL);
    }
    if (g_open_message) gtk_dialog_response(g_open_message, GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

// Where a save dialog starts and what its name field holds. A proposed name that carries a
// folder (a stored path) is split: the chooser's name field takes only a file name, and the
// folder is where the chooser opens. A folder that does not exist yet is created, so the
// chooser opens where the proposal points instead of somewhere else; `created` is that folder,
// removed again when the user saved elsewhere.
struct StartPlace {
    fs::path folder;
    std::string name;
    fs::path created;
};

StartPlace start_place(const platform::FileDialogRequest& r, bool save) {
    StartPlace place{r.default_folder, r.default_name, {}};
    if (save && !r.default_name.empty()) {
        const fs::path proposed(r.default_name);
        if (proposed.has_parent_path()) {
            place.name = proposed.filename().string();
            place.folder = proposed.is_absolute() || r.default_folder.empty()
                               ? proposed.parent_path()
                               : r.default_folder / proposed.parent_path();
        }
    }
    if (place.folder.empty()) return place;
    std::error_code ec;
    if (place.folder.is_relative()) place.folder = fs::absolute(place.folder, ec);
    if (fs::is_directory(place.folder, ec)) return place;
    if (save && !fs::exists(place.folder, ec)) {
        // The first missing folder on the way down is what removal must take away again.
        fs::path first_missing = place.folder;
        while (first_missing.has_parent_path() && first_missing.parent_path() != first_missing &&
               !fs::exists(first_missing.parent_path(), ec)) {
            first_missing = first_missing.parent_path();
        }
        if (fs::create_directories(place.folder, ec) && !ec) {
            place.created = first_missing;
            return place;
        }
    }
    // Cannot be there: the nearest folder above it that exists.
    fs::path up = place.folder;
    while (up.has_parent_path() && up.parent_path() != up && !fs::is_directory(up, ec))
        up = up.parent_path();
    place.folder = fs::is_directory(up, ec) ? up : fs::path();
    return place;
}

// Removes the folders made for the dialog when nothing was saved in them.
void remove_unused(const fs::path& created, const std::optional<fs::path>& chosen) {
    if (created.empty()) return;
    std::error_code ec;
    if (chosen) {
        const auto rel = chosen->lexically_relative(created);
        if (!rel.empty() && *rel.begin() != "..") return;
    }
    // Only empty folders go: remove() refuses one that holds anything.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(created, ec)) {
        if (entry.is_directory(ec)) folders.push_back(entry.path());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, ec);
    fs::remove(created, ec);
}

std::optional<std::filesystem::path> run_chooser(GtkWindow* parent,
                                                 const platform::FileDialogRequest& r, bool save) {
    std::optional<std::filesystem::path> result;
    run_on_gtk_thread([&] {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            r.title.c_str(), parent,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
            save ? "_Save" : "_Open", "_Cancel");
        auto* chooser = GTK_FILE_CHOOSER(native);
        // Every save dialog asks before it replaces a file.
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const StartPlace place = start_place(r, save);
        if (!place.folder.empty()) {
            gtk_file_chooser_set_current_folder(chooser, place.folder.c_str());
        }
        if (save && !place.name.empty()) {
            gtk_file_chooser_set_current_name(chooser, place.name.c_str());
        }
        add_filters(chooser, r.filters);
        g_open_chooser = GTK_NATIVE_DIALOG(native);
        const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
        g_open_chooser = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                result = std::filesystem::path(name);
                g_free(name);
            }
        }
        g_object_unref(native);
        remove_unused(place.created, result);
        repaint_after_dialog();
    });
    return result;
}

class GtkDialogs final : public platform::Dialogs {
public:
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}

    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest& r) override {
        return run_chooser(parent_, r, false);
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        return run_chooser(parent_, r, true);
    }
    std::string message(const platform::MessageRequest& r) override {
        std::string answer;
        run_on_gtk_thread([&] {
            GtkMessageType type = GTK_MESSAGE_INFO;
            switch (r.kind) {
                case platform::MessageKind::Info:
                    type = GTK_MESSAGE_INFO;
                    break;
                case platform::MessageKind::Warning:
                    type = GTK_MESSAGE_WARNING;
                    break;
                case platform::MessageKind::Error:
                    type = GTK_MESSAGE_ERROR;
                    break;
                case platform::MessageKind::Question:
                    type = GTK_MESSAGE_QUESTION;
                    break;
            }
            GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type,
                                                       GTK_BUTTONS_NONE, "%s", r.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
            struct Button {
                const char* label;
                int id;
            };
            std::vector<Button> buttons;
            switch (r.buttons) {
                case platform::MessageButtons::Ok:
                    buttons = {{"OK", 1}};
                    break;
                case platform::MessageButtons::OkCancel:
                    buttons = {{"Cancel", 2}, {"OK", 1}};
                    break;
                case platform::MessageButtons::YesNo:
                    buttons = {{"No", 4}, {"Yes", 3}};
                    break;
                case platform::MessageButtons::YesNoCancel:
                    buttons = {{"Cancel", 2}, {"No", 4}, {"Yes", 3}};
                    break;
            }
            for (const auto& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label, b.id);
            g_open_message = GTK_DIALOG(dialog);
            const int response = gtk_dialog_run(GTK_DIALOG(dialog));
            g_open_message = nullptr;
            gtk_widget_destroy(dialog);
            repaint_after_dialog();
            for (const auto& b : buttons)
                if (b.id == response) answer = b.label;
        });
        if (answer.empty()) {
            // Closed with Escape or the title bar, or never shown because the window is gone:
            // the safe choice.
            answer = r.buttons == platform::MessageButtons::Ok      ? "OK"
                     : r.buttons == platform::MessageButtons::YesNo ? "No"
                                                                    : "Cancel";
        }
        return answer;
    }

    // Queued, never run here: GTK is only ever used on its own thread, and the caller may hold
    // the close's lock.
    void end_open() override {
        g_idle_add_full(G_PRIORITY_HIGH, &end_open_dialog, nullptr, nullptr);
    }

private:
    GtkWindow* parent_;
};

}  // namespace

void install_gtk_dialogs(GtkWindow* parent) {
    platform::set_dialogs(std::make_shared<GtkDialogs>(parent));
}

}  // namespace morrowdesk::window_host
