#pragma once
// Full Unicode upper-casing for the import's symbol keys (both sides go through it, so "ß"
// and "SS" name one item, as do "é" and "É").

#include <string>
#include <string_view>

namespace morrowdesk::cli_ops {

// Bytes that are not valid UTF-8 are kept as they are.
std::string to_upper_unicode(std::string_view text);

}  // namespace morrowdesk::cli_ops
