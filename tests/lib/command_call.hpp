#pragma once
// Shared by the command tests: one command through the dispatcher, awaited, and the user's
// folders pointed at a temporary home for the test's lifetime.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::lib::cmdtest {

inline command_ops::ValueResult call(std::string_view name, nlohmann::ordered_json args) {
    auto answer = std::make_shared<std::promise<command_ops::CommandResult>>();
    auto future = answer->get_future();
    if (!command_ops::dispatch_command({.name = name,
                                        .args = std::move(args),
                                        .respond = [answer](command_ops::CommandResult r) {
                                            answer->set_value(std::move(r));
                                        }})) {
        return std::unexpected("Command " + std::string(name) + " not found");
    }
    // A command that never answers fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return std::unexpected("Command " + std::string(name) + " did not answer within 60 s");
    }
    return command_ops::answer_value(future.get());
}

// Keeps the user's settings (and proxy choice) out of the test, then restores the folders.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& home) {
        const std::string h = home.string();
        set("HOME", h);
        set("XDG_CONFIG_HOME", h + "/config");
        set("XDG_DATA_HOME", h + "/data");
        set("XDG_STATE_HOME", h + "/state");
        set("XDG_RUNTIME_DIR", h + "/run");
    }
    ~ScopedUserFolders() {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

private:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace morrowdesk::lib::cmdtest
