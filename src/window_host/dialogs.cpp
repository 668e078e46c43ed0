// Native file dialogs and message boxes. Callers wait on their own thread while the dialog
// runs on the GTK thread, so the window keeps drawing.

#include <gtk/gtk.h>

#include "window_host/window_host.hpp"

namespace morrowdesk::window_host {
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
        if (!r.default_folder.empty()) {
            gtk_file_chooser_set_current_folder(chooser, r.default_folder.c_str());
        }
        if (save && !r.default_name.empty()) {
            gtk_file_chooser_set_current_name(chooser, r.default_name.c_str());
        }
        add_filters(chooser, r.filters);
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                result = std::filesystem::path(name);
                g_free(name);
            }
        }
        g_object_unref(native);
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
            const int response = gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            for (const auto& b : buttons)
                if (b.id == response) answer = b.label;
            if (answer.empty()) {
                // Closed with Escape or the title bar: the safe choice.
                answer = r.buttons == platform::MessageButtons::Ok      ? "OK"
                         : r.buttons == platform::MessageButtons::YesNo ? "No"
                                                                        : "Cancel";
            }
        });
        return answer;
    }

private:
    GtkWindow* parent_;
};

}  // namespace

void install_gtk_dialogs(GtkWindow* parent) {
    platform::set_dialogs(std::make_shared<GtkDialogs>(parent));
}

}  // namespace morrowdesk::window_host
