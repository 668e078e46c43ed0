#pragma once
// File checks shared by the document commands and the start-up plan (private to this module).

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/base.hpp"

namespace morrowdesk::portfolio_ops::detail {

inline constexpr std::string_view BUSY_MARKER = "PORTFOLIO_FILE_BUSY";

// "Exists" here means the metadata can be read; any failure counts as missing.
inline bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

using base::os_error_text;

}  // namespace morrowdesk::portfolio_ops::detail
