/*
 * Decides which dialog implementation answers a request and supplies the ones that need no screen.
 * Callers go through dialogs(), which prefers the closed answers once the close has begun, then a
 * script named by the environment, then the installed implementation, and finally one that
 * cancels. The choice rests on globals under one mutex plus a per-thread flag that lets the
 * close's own question through. close_dialogs() also ends dialogs that are already open, and
 * reopen_dialogs() lifts the block.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace {

// Ends the process, so callers need no error branch after it. abort does not flush stdio buffers,
// hence the explicit flush of every stream first.
[[noreturn]] void fail_loudly(const std::string& what) {
    std::fprintf(stderr, "MORROWDESK_DIALOG_SCRIPT: %s\n", what.c_str());
    logging::error("app_lib::dialogs", "scripted dialog: {}", what);
    std::fflush(nullptr);
    std::abort();
}

// Answers dialogs from a JSON array, one entry per request in the order of the calls, whatever the
// kind of dialog. For example, ["a.csv", null, "Yes"] picks a file, cancels the next file dialog
// and presses Yes in a message box. An entry that does not fit its dialog aborts the process.
class ScriptedDialogs final : public Dialogs {
public:
    explicit ScriptedDialogs(std::filesystem::path script) : script_(std::move(script)) {
        std::ifstream in(script_);
        // With exceptions off, a missing or malformed file gives a discarded value, which the
        // check below reports.
        answers_ = nlohmann::json::parse(in, nullptr, false);
        if (answers_.is_discarded() || !answers_.is_array()) {
            fail_loudly("'" + script_.string() + "' is not a JSON array of answers");
        }
    }

    std::optional<std::filesystem::path> pick_file(const FileDialogRequest& r) override {
        return path_answer("file dialog '" + r.title + "'");
    }
    std::optional<std::filesystem::path> save_file(const FileDialogRequest& r) override {
        return path_answer("save dialog '" + r.title + "'");
    }
    std::string message(const MessageRequest& r) override {
        const nlohmann::json a = next("message box '" + r.title + "'");
        if (!a.is_string()) fail_loudly("message box '" + r.title + "' needs a button label");
        const std::string label = a.get<std::string>();
        if (!allowed(label, r.buttons)) {
            fail_loudly("message box '" + r.title + "' has no button '" + label + "'");
        }
        return label;
    }

private:
    static bool allowed(const std::string& label, MessageButtons b) {
        switch (b) {
            case MessageButtons::Ok:
                return label == "OK";
            case MessageButtons::OkCancel:
                return label == "OK" || label == "Cancel";
            case MessageButtons::YesNo:
                return label == "Yes" || label == "No";
            case MessageButtons::YesNoCancel:
                return label == "Yes" || label == "No" || label == "Cancel";
        }
        return false;
    }
    // The lock keeps two threads from taking the same answer. The entry is returned as a copy, so
    // the caller can use it after the lock is released.
    nlohmann::json next(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (index_ >= answers_.size()) fail_loudly("no answer left for " + what);
        logging::info("app_lib::dialogs", "scripted dialog: answer={} for {}",
                      answers_[index_].dump(), what);
        return answers_[index_++];
    }
    std::optional<std::filesystem::path> path_answer(const std::string& what) {
        const nlohmann::json a = next(what);
        if (a.is_null()) return std::nullopt;
        if (!a.is_string()) fail_loudly(what + " needs a path text or null");
        return std::filesystem::path(a.get<std::string>());
    }

    std::filesystem::path script_;
    nlohmann::json answers_;
    std::size_t index_ = 0;
    std::mutex mutex_;
};

// With no dialog implementation installed every dialog counts as cancelled.
class NoDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> pick_file(const FileDialogRequest&) override { return {}; }
    std::optional<std::filesystem::path> save_file(const FileDialogRequest&) override { return {}; }
    std::string message(const MessageRequest& r) override {
        switch (r.buttons) {
            case MessageButtons::Ok:
            case MessageButtons::OkCancel:
                return r.buttons == MessageButtons::Ok ? "OK" : "Cancel";
            case MessageButtons::YesNo:
                return "No";
            case MessageButtons::YesNoCancel:
                return "Cancel";
        }
        return "Cancel";
    }
};

// What a dialog asked for after the close began gets: nothing is shown, the safe answer is
// taken at once and the request is logged.
class ClosedDialogs final : public Dialogs {
public:
    std::optional<std::filesystem::path> pick_file(const FileDialogRequest& r) override {
        refused(r.title);
        return {};
    }
    std::optional<std::filesystem::path> save_file(const FileDialogRequest& r) override {
        refused(r.title);
        return {};
    }
    std::string message(const MessageRequest& r) override {
        refused(r.title);
        // Borrows the button choice from NoDialogs, so a closing instance answers as one without
        // dialogs does.
        return NoDialogs().message(r);
    }

private:
    static void refused(const std::string& title) {
        logging::info("app_lib::dialogs", "closing: dialog '{}' not opened", title);
    }
};

// Guards the g_ variables below. t_close_question needs no lock, because each thread has its own.
std::mutex g_dialogs_mutex;
bool g_dialogs_closed = false;
thread_local bool t_close_question = false;
std::shared_ptr<Dialogs> g_dialogs;
std::shared_ptr<Dialogs> g_scripted;
bool g_script_checked = false;

}  // namespace

std::shared_ptr<Dialogs> make_scripted_dialogs(const std::filesystem::path& script) {
    return std::make_shared<ScriptedDialogs>(script);
}

void set_dialogs(std::shared_ptr<Dialogs> d) {
    std::lock_guard lock(g_dialogs_mutex);
    g_dialogs = std::move(d);
}

void close_dialogs() {
    std::shared_ptr<Dialogs> open;
    {
        // The flag is set before open dialogs are ended, so a thread released by that cannot open
        // another. end_open runs outside the lock because it may take time or lead back into
        // dialogs(), which needs this mutex; the copied pointer keeps the object alive meanwhile.
        std::lock_guard lock(g_dialogs_mutex);
        g_dialogs_closed = true;
        open = g_dialogs;
    }
    // A dialog already on screen (or waiting for the page) would hold whatever thread asked it,
    // and with it the close's write-back, for as long as nobody answers.
    if (open) open->end_open();
}

void reopen_dialogs() {
    std::lock_guard lock(g_dialogs_mutex);
    g_dialogs_closed = false;
}

// Saving the earlier value lets scopes nest: leaving an inner one does not end the outer. A scope
// must be destroyed on the thread that created it.
CloseQuestionScope::CloseQuestionScope() : previous_(t_close_question) { t_close_question = true; }
CloseQuestionScope::~CloseQuestionScope() { t_close_question = previous_; }

Dialogs& dialogs() {
    std::lock_guard lock(g_dialogs_mutex);
    // Tested before the script, so a request refused during the close uses up no scripted answer.
    if (g_dialogs_closed && !t_close_question) {
        static ClosedDialogs closed;
        return closed;
    }
    if (!g_script_checked) {
        // The environment is read once, at the first request that gets this far; later changes to
        // the variable have no effect.
        g_script_checked = true;
        if (const char* s = std::getenv("MORROWDESK_DIALOG_SCRIPT"); s && *s) {
            g_scripted = make_scripted_dialogs(s);
        }
    }
    if (g_scripted) return *g_scripted;
    // The fallback takes the installed slot, and a later set_dialogs replaces it.
    if (!g_dialogs) g_dialogs = std::make_shared<NoDialogs>();
    return *g_dialogs;
}

}  // namespace morrowdesk::platform
