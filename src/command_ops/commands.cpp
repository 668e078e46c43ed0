// The command table. Each row names its thread kind and a wrapper that decodes the arguments
// in key order, calls the owning module's operation and encodes its answer.

#include <array>

#include "command_ops/command_ops.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::command_ops {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::command_ops";
constexpr std::size_t FRONTEND_ERROR_MAX_CHARS = 2048;

// The first `n` UTF-8 characters of `s`, never cutting inside one.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

CommandResult health_status(const ArgReader&) {
    return nlohmann::ordered_json{{"runtime", std::string(platform::PLATFORM_LAYER_NAME)},
                          {"appVersion", "5.1.2"}};
}

CommandResult log_info(const ArgReader& args) {
    auto message = args.text("message");
    if (!message) return std::unexpected(message.error());
    logging::info(LOG_TARGET, "{}", *message);
    return nullptr;
}

CommandResult log_frontend_error(const ArgReader& args) {
    auto message = args.text("message");
    if (!message) return std::unexpected(message.error());
    logging::error(LOG_TARGET, "[renderer] {}", first_chars(*message, FRONTEND_ERROR_MAX_CHARS));
    return nullptr;
}

constexpr std::array COMMANDS{
    CommandRow{"health_status", ThreadKind::Main, &health_status},
    CommandRow{"log_info", ThreadKind::Main, &log_info},
    CommandRow{"log_frontend_error", ThreadKind::Main, &log_frontend_error},
};

}  // namespace

std::span<const CommandRow> command_table() { return COMMANDS; }

}  // namespace morrowdesk::command_ops
