// Number texts of the quote messages.

#include <fmt/format.h>

#include <charconv>

#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

std::string plain_number(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

}  // namespace morrowdesk::quote_ops
