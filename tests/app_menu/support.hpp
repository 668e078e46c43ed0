#pragma once
// Recorded events, scripted dialogs and a fake window shared by the menu tests.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace morrowdesk::app_menu::test {

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

// Catches every broadcast event for the lifetime of the object.
class EventRecorder {
public:
    EventRecorder() {
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json& p) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), p});
        });
    }
    ~EventRecorder() { platform::set_event_sink({}); }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Answers file dialogs from a queue and records every request; message boxes answer "OK". A
// dialog asked from another thread waits while a test holds `mutex`.
class ScriptedDialogs final : public platform::Dialogs {
public:
    std::mutex mutex;
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<platform::FileDialogRequest> file_requests;
    std::vector<platform::MessageRequest> messages;

    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest& r) override {
        return next(r);
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        return next(r);
    }
    std::string message(const platform::MessageRequest& r) override {
        std::lock_guard lock(mutex);
        messages.push_back(r);
        return "OK";
    }

private:
    std::optional<std::filesystem::path> next(const platform::FileDialogRequest& r) {
        std::lock_guard lock(mutex);
        file_requests.push_back(r);
        if (answers.empty()) throw std::runtime_error("no dialog answer left for " + r.title);
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// A window whose full-screen state is only remembered.
class FakeWindowHost final : public platform::Host {
public:
    bool window = true;
    bool fullscreen = false;
    platform::MenuModel installed;
    int menus_installed = 0;

    std::string_view kind() const override { return "window"; }
    void set_menu(platform::MenuModel model) override {
        installed = std::move(model);
        ++menus_installed;
    }
    platform::MenuModel menu() const override { return installed; }
    void set_title(std::string) override {}
    void set_background_color(std::string) override {}
    void show() override {}
    void hide() override {}
    void request_exit(int) override {}
    bool has_main_window() const override { return window; }
    std::expected<bool, std::string> is_fullscreen() const override { return fullscreen; }
    std::expected<void, std::string> set_fullscreen(bool on) override {
        fullscreen = on;
        return {};
    }
};

}  // namespace morrowdesk::app_menu::test
