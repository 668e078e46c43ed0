/*
 * Looks up a command's arguments by key in its JSON payload and words failures with the key and
 * the command's name. The optional lookup answers a null pointer for an absent key, which the
 * required lookup turns into an error. The pointers lead into args_ and must not outlive it.
 */
#include <fmt/format.h>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::command_ops {

std::string ArgReader::wrap(std::string_view key, std::string_view failure) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, failure);
}

std::expected<const nlohmann::json*, std::string> ArgReader::optional_value(
    std::string_view key) const {
    if (raw_bytes_) {
        return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but "
                                                     "the IPC call used a bytes payload",
                                                     command_, key)));
    }
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

std::expected<const nlohmann::json*, std::string> ArgReader::value(std::string_view key) const {
    auto v = optional_value(key);
    if (!v) return v;
    // A key that is present with a JSON null yields a real pointer and passes.
    if (*v == nullptr) {
        return std::unexpected(
            wrap(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return v;
}

}  // namespace morrowdesk::command_ops
