#pragma once
// Runs one command through the dispatcher, as the bridge does, and waits for its answer.
//
//   auto answer = morrowdesk::test::dispatch_and_wait("health_status", nlohmann::json::object());
//   ASSERT_TRUE(answer && answer->has_value());  // nullopt: no such command

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::test {

// nullopt when the dispatcher does not handle the name; otherwise the command's result.
inline std::optional<command_ops::ValueResult> dispatch_and_wait(std::string_view name,
                                                                 nlohmann::json args,
                                                                 bool raw_bytes = false) {
    auto promise = std::make_shared<std::promise<command_ops::CommandResult>>();
    auto future = promise->get_future();
    const bool handled = command_ops::dispatch_command(
        {.name = name,
         .args = std::move(args),
         .raw_bytes = raw_bytes,
         .respond = [promise](command_ops::CommandResult r) { promise->set_value(std::move(r)); }});
    if (!handled) return std::nullopt;
    return command_ops::answer_value(future.get());
}

}  // namespace morrowdesk::test
