// The host used without a display (or with MORROWDESK_HOST=browser): the front end runs in
// any browser on the printed address, draws the menu model as an HTML menu bar and answers
// dialogs in the page.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "platform/page.hpp"

namespace morrowdesk::lib {

namespace {

std::mutex& probe_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool(std::string_view)>& probe_slot() {
    static std::function<bool(std::string_view)> probe;
    return probe;
}
std::chrono::milliseconds& limit_slot() {
    static std::chrono::milliseconds limit = PAGE_DIALOG_UNATTENDED_LIMIT;
    return limit;
}
bool page_connected(std::string_view page) {
    std::function<bool(std::string_view)> probe;
    {
        std::lock_guard lock(probe_mutex());
        probe = probe_slot();
    }
    return probe && probe(page);
}
std::chrono::milliseconds unattended_limit() {
    std::lock_guard lock(probe_mutex());
    return limit_slot();
}
std::atomic<std::uint64_t> g_unanswered{0};

class BrowserHost final : public platform::Host {
public:
    std::string_view kind() const override { return "browser"; }
    void set_menu(platform::MenuModel model) override {
        {
            std::lock_guard lock(mutex_);
            menu_ = std::move(model);
        }
        platform::emit_event("platform:menu-changed", nullptr);
    }
    platform::MenuModel menu() const override {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    void set_title(std::string) override {}  // the page sets its own document title
    void set_background_color(std::string) override {}
    void show() override {}
    void hide() override {}
    void request_exit(int code) override {
        {
            std::lock_guard lock(mutex_);
            if (exit_code_) return;
            exit_code_ = code;
        }
        cv_.notify_all();
    }
    bool exit_requested() const {
        std::lock_guard lock(mutex_);
        return exit_code_.has_value();
    }
    int wait_for_exit() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return exit_code_.has_value(); });
        return *exit_code_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    platform::MenuModel menu_;
    std::optional<int> exit_code_;
};

// Dialogs shown by the page: the backend emits "platform:dialog" and waits until the page
// answers with the command platform:dialog|answer. The dialog goes to the page whose action
// opened it; another page open on the address never sees it.
class PageDialogs final : public platform::Dialogs {
public:
    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest& r) override {
        return file_dialog("open", r);
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        return file_dialog("save", r);
    }
    std::string message(const platform::MessageRequest& r) override {
        static constexpr const char* kinds[] = {"info", "warning", "error", "question"};
        nlohmann::json buttons;
        switch (r.buttons) {
            case platform::MessageButtons::Ok:
                buttons = {"OK"};
                break;
            case platform::MessageButtons::OkCancel:
                buttons = {"OK", "Cancel"};
                break;
            case platform::MessageButtons::YesNo:
                buttons = {"Yes", "No"};
                break;
            case platform::MessageButtons::YesNoCancel:
                buttons = {"Yes", "No", "Cancel"};
                break;
        }
        auto a = ask({{"kind", "message"},
                      {"level", kinds[static_cast<int>(r.kind)]},
                      {"title", r.title},
                      {"message", r.message},
                      {"buttons", buttons}});
        const std::string label = a.is_string() ? a.get<std::string>() : "";
        for (const auto& b : buttons)
            if (b == label) return label;
        return buttons.back().get<std::string>();  // dismissed: the last (safe) button
    }

    // No page answers once the close has begun: the waiting dialogs take the safe answer now.
    void end_open() override {
        std::lock_guard lock(mutex_);
        for (auto& [id, value] : pending_) {
            if (!value.is_discarded()) continue;
            value = nlohmann::json();
            logging::info("app_lib::browser_host",
                          "closing: dialog id={} ended with its safe answer", id);
        }
        cv_.notify_all();
    }

    bool answer(const std::string& id, nlohmann::json value) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        it->second = std::move(value);
        cv_.notify_all();
        return true;
    }

private:
    // The page cannot browse folders, so every proposal is a whole absolute path: a bare or
    // relative name would land in the process's working directory. Such names start in the
    // user's Documents folder; an absolute default name brings its own folder.
    static std::pair<std::filesystem::path, std::string> proposal(
        const platform::FileDialogRequest& r) {
        std::filesystem::path folder = r.default_folder;
        std::filesystem::path name = r.default_name;
        if (name.is_absolute()) {
            folder = name.parent_path();
            name = name.filename();
        }
        if (folder.empty() || folder.is_relative()) {
            const platform::Folders f = platform::resolve_folders();
            std::filesystem::path documents = f.documents_dir;
            if (documents.empty()) documents = f.home_dir / "Documents";
            folder = documents / folder;
        }
        return {folder.lexically_normal(), name.string()};
    }

    std::optional<std::filesystem::path> file_dialog(const char* mode,
                                                     const platform::FileDialogRequest& r) {
        const auto [folder, name] = proposal(r);
        nlohmann::json filters = nlohmann::json::array();
        for (const auto& f : r.filters)
            filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        auto a = ask({{"kind", mode},
                      {"title", r.title},
                      {"defaultFolder", folder.string()},
                      {"defaultName", name},
                      {"filters", filters}});
        if (!a.is_string() || a.get<std::string>().empty()) return std::nullopt;
        std::filesystem::path chosen = a.get<std::string>();
        // A name typed without a folder goes where the proposal pointed.
        if (chosen.is_relative()) chosen = folder / chosen;
        return chosen.lexically_normal();
    }

    // Waits for the page's answer. With no page connected to answer (none opened, or it went
    // away, say at a shutdown), the dialog gives up after the unattended time limit and the
    // caller takes the safe answer (a cancelled file dialog, the last button).
    nlohmann::json ask(nlohmann::json request) {
        std::unique_lock lock(mutex_);
        const std::string id = std::to_string(++next_id_);
        pending_[id] = nlohmann::json(nlohmann::json::value_t::discarded);
        request["id"] = id;
        const std::string page = platform::current_page();
        lock.unlock();
        platform::emit_event_to_current_page("platform:dialog", nlohmann::ordered_json(request));
        lock.lock();
        using Clock = std::chrono::steady_clock;
        bool unattended = false;
        Clock::time_point unattended_since{};
        for (;;) {
            if (!pending_[id].is_discarded()) break;
            lock.unlock();
            const bool connected = page_connected(page);
            lock.lock();
            if (!pending_[id].is_discarded()) break;
            if (connected) {
                unattended = false;
            } else {
                const auto now = Clock::now();
                if (!unattended) {
                    unattended = true;
                    unattended_since = now;
                }
                if (now - unattended_since >= unattended_limit()) {
                    logging::warn("app_lib::browser_host",
                                  "dialog id={} kind={} had no page to answer it for {} ms; "
                                  "taking the safe answer",
                                  id, request.value("kind", ""), unattended_limit().count());
                    pending_.erase(id);
                    g_unanswered.fetch_add(1);
                    return nlohmann::json();
                }
            }
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        nlohmann::json value = std::move(pending_[id]);
        pending_.erase(id);
        return value;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, nlohmann::json> pending_;
    std::uint64_t next_id_ = 0;
};

std::shared_ptr<PageDialogs> g_page_dialogs;

}  // namespace

void set_page_connected_probe(std::function<bool(std::string_view)> probe) {
    std::lock_guard lock(probe_mutex());
    probe_slot() = std::move(probe);
}

void set_page_dialog_time_limit_for_testing(std::chrono::milliseconds limit) {
    std::lock_guard lock(probe_mutex());
    limit_slot() = limit;
}

bool page_is_connected() { return page_connected({}); }

std::uint64_t unanswered_page_dialogs() { return g_unanswered.load(); }

std::shared_ptr<platform::Dialogs> make_page_dialogs() {
    g_page_dialogs = std::make_shared<PageDialogs>();
    return g_page_dialogs;
}

int run_browser_host(const std::string& auth_url, const std::function<void()>& on_ready) {
    auto host = std::make_shared<BrowserHost>();
    platform::set_host(host);
    platform::set_dialogs(make_page_dialogs());
    if (on_ready) on_ready();
    if (host->exit_requested()) return host->wait_for_exit();
    platform::set_hand_over_reply(auth_url);
    print_running_address(auth_url);
    return host->wait_for_exit();
}

void print_running_address(const std::string& auth_url) {
    std::printf("Morrowdesk is running at %s\n", auth_url.c_str());
    std::fflush(stdout);
}

bool answer_page_dialog(const std::string& id, nlohmann::json value) {
    return g_page_dialogs && g_page_dialogs->answer(id, std::move(value));
}

}  // namespace morrowdesk::lib
