/*
 * Upper-cases UTF-8 text one code point at a time. Each position is decoded first; a malformed
 * byte is copied through, a character with a longer upper-case form comes from a fixed table,
 * ASCII is shifted directly, and the rest goes through the C library's wide-character mapping in a
 * UTF-8 locale. The user's own locale therefore has no influence on the keys.
 */
#include "cli_ops/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "models/json_error.hpp"

namespace morrowdesk::cli_ops {

namespace {

locale_t utf8_locale() {
    // Created on first use and kept for the life of the process; newlocale answers null when the
    // system lacks C.UTF-8.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The code point at `pos` and its length; length 0 for a malformed sequence.
std::uint32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    // C0 and C1 could only start overlong forms of ASCII, so they are refused.
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        len = 0;
        return 0;
    }
    if (pos + len > s.size()) {
        len = 0;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) {
            len = 0;
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9,
        // "é".
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

// Upper-case forms longer than one character (the unconditional special cases of Latin text).
const char* special_upper(std::uint32_t cp) {
    switch (cp) {
        case 0x00DF:
            return "SS";
        case 0x0149:
            return "\xCA\xBCN";
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
        case 0xFB06:
            return "ST";
        default:
            return nullptr;
    }
}

}  // namespace

std::string to_upper_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const std::uint32_t cp = decode(text, i, len);
        if (len == 0) {
            // Only one byte is skipped, so decoding can pick up again at the very next one.
            out += text[i++];
            continue;
        }
        if (const char* special = special_upper(cp)) {
            out += special;
        } else if (cp < 0x80) {
            out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        } else {
            const wint_t upper =
                loc ? towupper_l(static_cast<wint_t>(cp), loc) : static_cast<wint_t>(cp);
            models::append_utf8(out, static_cast<char32_t>(upper));
        }
        i += len;
    }
    return out;
}

}  // namespace morrowdesk::cli_ops
