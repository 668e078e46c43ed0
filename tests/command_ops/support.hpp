#pragma once
// Shared helpers of the command tests: calling the dispatcher (over the real table or a test
// table of the tests' own) and waiting for the answer.

#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::test {

namespace co = morrowdesk::command_ops;

// Dispatches over `table` and waits for the answer; nullopt when the name was not handled.
inline std::optional<co::ValueResult> call_in(std::span<const co::CommandRow> table,
                                              std::string_view name, nlohmann::json args,
                                              bool raw = false) {
    auto promise = std::make_shared<std::promise<co::CommandResult>>();
    auto future = promise->get_future();
    const bool handled = co::dispatch_command(
        table, {.name = name,
                .args = std::move(args),
                .raw_bytes = raw,
                .respond = [promise](co::CommandResult r) { promise->set_value(std::move(r)); }});
    if (!handled) return std::nullopt;
    // A command that never answers fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return co::ValueResult(std::unexpected(std::string("no answer within 60 s")));
    return co::answer_value(future.get());
}

// The same over the application's command table.
inline std::optional<co::ValueResult> call(std::string_view name, nlohmann::json args,
                                           bool raw = false) {
    return call_in(co::command_table(), name, std::move(args), raw);
}

}  // namespace morrowdesk::test
