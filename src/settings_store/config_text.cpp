#include "settings_store/config_text.hpp"

#include <algorithm>
#include <cstdint>

namespace morrowdesk::settings_store::detail {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += len;
    }
    return true;
}

std::string strip_json_exception_id(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        if (const auto close = what.find("] "); close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
    }
    return std::string(what);
}

namespace {

// Line and column where reading stopped: the line counted from 1, the column as the number
// of bytes read on that line.
std::string position_suffix(std::string_view text, std::size_t bytes_read) {
    bytes_read = std::min(bytes_read, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < bytes_read; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(bytes_read - line_start);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
    // The JSON library would skip a byte-order mark; the file format does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected("EOF while parsing a value" + position_suffix(text, text.size()));
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Keep the library's description, drop its id and its own position wording.
        std::string_view what = e.what();
        if (const auto colon = what.find(": "); colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
        // The library counts the bytes it read, the one it stopped on included.
        return std::unexpected(std::string(what) + position_suffix(text, e.byte));
    }
}

}  // namespace morrowdesk::settings_store::detail
