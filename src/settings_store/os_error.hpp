#pragma once
// System error texts in one form everywhere: "<description> (os error N)".

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace morrowdesk::settings_store::detail {

inline std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

}  // namespace morrowdesk::settings_store::detail
