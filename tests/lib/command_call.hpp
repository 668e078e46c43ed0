#pragma once
// Shared by the command tests: one command through the dispatcher, awaited, and the user's
// folders pointed at a temporary home for the test's lifetime.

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
#include "support/dispatch.hpp"
#include "support/private_home.hpp"

namespace morrowdesk::lib::cmdtest {

inline command_ops::CommandResult call(std::string_view name, nlohmann::ordered_json args) {
    auto answer = test::dispatch_and_wait(name, nlohmann::json(std::move(args)));
    if (!answer) return std::unexpected("Command " + std::string(name) + " not found");
    return std::move(*answer);
}

// Keeps the user's settings (and proxy choice) out of the test, then restores the folders.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& home) {
        const std::string h = home.string();
        env_.set("HOME", h)
            .set("XDG_CONFIG_HOME", h + "/config")
            .set("XDG_DATA_HOME", h + "/data")
            .set("XDG_RUNTIME_DIR", h + "/run");
    }

private:
    test::ScopedEnv env_;
};

}  // namespace morrowdesk::lib::cmdtest
