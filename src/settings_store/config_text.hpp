#pragma once
// Text-level checks for the configuration file: UTF-8 validity and the JSON reader with its
// positioned messages.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morrowdesk::settings_store::detail {

inline constexpr std::string_view INVALID_UTF8_TEXT = "the file is not valid UTF-8 text";

bool is_valid_utf8(std::string_view text);

// Exactly one JSON value with optional white space around it. A leading byte-order mark is
// not skipped. Failure messages end with " at line L column C".
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// "[json.exception.type_error.316] invalid UTF-8 …" → "invalid UTF-8 …".
std::string strip_json_exception_id(std::string_view what);

}  // namespace morrowdesk::settings_store::detail
