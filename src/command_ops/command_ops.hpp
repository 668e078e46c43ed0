#pragma once
// The one dispatcher of named commands: decodes the argument object, runs the command on its
// thread kind and answers exactly once with the result JSON or the failure text.
//
//   bool handled = command_ops::dispatch_command({.name = "health_status", .args = {},
//       .respond = [](command_ops::CommandResult r) { ... }});

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morrowdesk::command_ops {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(CommandResult)>;

enum class ThreadKind : std::uint8_t { Main, Task, TaskBlocking };

struct CommandInvocation {
    std::string_view name;
    nlohmann::json args = nlohmann::json::object();
    bool raw_bytes = false;  // the body was not JSON: no key can be decoded from it
    Responder respond;
};

// Decodes one command's arguments by key, with the boundary's exact failure texts.
class ArgReader {
public:
    ArgReader(std::string_view command, const nlohmann::json& args, bool raw_bytes)
        : command_(command), args_(args), raw_bytes_(raw_bytes) {}

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<bool, std::string> flag(std::string_view key) const;

    // The raw JSON value under a required key (records are decoded by their own readers);
    // `decode` turns a reader failure text into the wrapped argument failure.
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::expected<const nlohmann::json*, std::string> optional_value(std::string_view key) const;
    std::string wrap(std::string_view key, std::string_view failure) const;

private:
    std::string_view command_;
    const nlohmann::json& args_;
    bool raw_bytes_;
};

using CommandHandler = CommandResult (*)(const ArgReader& args);

struct CommandRow {
    std::string_view name;
    ThreadKind kind;
    CommandHandler run;
};

// The routed commands, in no particular order.
std::span<const CommandRow> command_table();

// Routes by exact name. Returns false, without answering, when no command has that name.
bool dispatch_command(CommandInvocation invocation);

// The "invalid type: …, expected …" text of the JSON reader for a value of the wrong kind.
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace morrowdesk::command_ops
