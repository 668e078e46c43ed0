#include <fmt/format.h>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::command_ops {

std::string invalid_type_text(const nlohmann::json& v, std::string_view expected) {
    std::string found;
    switch (v.type()) {
        case nlohmann::json::value_t::null: found = "null"; break;
        case nlohmann::json::value_t::boolean:
            found = fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
            break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: found = "integer `" + v.dump() + "`"; break;
        case nlohmann::json::value_t::number_float: found = "floating point `" + v.dump() + "`"; break;
        case nlohmann::json::value_t::string: found = "string " + v.dump(); break;
        case nlohmann::json::value_t::array: found = "sequence"; break;
        case nlohmann::json::value_t::object: found = "map"; break;
        default: found = "value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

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
    if (*v == nullptr) {
        return std::unexpected(
            wrap(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return v;
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(wrap(key, invalid_type_text(**v, "a string")));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(
    std::string_view key) const {
    auto v = optional_value(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>{};
    if (!(*v)->is_string()) return std::unexpected(wrap(key, invalid_type_text(**v, "a string")));
    return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<bool, std::string> ArgReader::flag(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return std::unexpected(wrap(key, invalid_type_text(**v, "a boolean")));
    return (*v)->get<bool>();
}

}  // namespace morrowdesk::command_ops
