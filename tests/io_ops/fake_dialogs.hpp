#pragma once
// File dialogs answered by the test, recording what each one asked.

#include <deque>
#include <memory>

#include "platform/platform.hpp"

namespace morrowdesk::test {

class FakeDialogs final : public platform::Dialogs {
public:
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<platform::FileDialogRequest> picks, saves;

    std::optional<std::filesystem::path> pick_file(const platform::FileDialogRequest& r) override {
        picks.push_back(r);
        return next();
    }
    std::optional<std::filesystem::path> save_file(const platform::FileDialogRequest& r) override {
        saves.push_back(r);
        return next();
    }
    std::string message(const platform::MessageRequest&) override { return "OK"; }

private:
    std::optional<std::filesystem::path> next() {
        if (answers.empty()) throw std::logic_error("dialog without an answer");
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Installs fresh fake dialogs for one test and removes them afterwards.
struct DialogsScope {
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    DialogsScope() { platform::set_dialogs(dialogs); }
    ~DialogsScope() { platform::set_dialogs(nullptr); }
};

}  // namespace morrowdesk::test
