#pragma once
// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text.

#include <string_view>

namespace morrowdesk::cli_ops {

std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace morrowdesk::cli_ops
