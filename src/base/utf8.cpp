// UTF-8 decoding and encoding, and the trims built on them.

#include <locale.h>

#include <cctype>
#include <cwctype>

#include "base/base.hpp"

namespace morrowdesk::base {

// Reads UTF-8 in two ways and builds the text functions on them. decode_utf8 yields code points
// and tests only the lead and continuation bits; trimming and lower-casing walk with it.
// utf8_sequence_at yields lengths under strict byte ranges, and validation and repair rest on it.
// Both need pos to lie inside the text, and both report at least one byte to step over on bad
// input, so the loops that skip bad bytes still move forward.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || pos + len > text.size()) {
        len = 1;
        return INVALID_CODE_POINT;
    }
    // The lead byte gives its payload bits and each continuation byte adds six more. For E2 82 AC,
    // cp starts at 2, becomes 0x82 and ends as 0x20AC.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) {
            len = 1;
            return INVALID_CODE_POINT;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp;
}

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, 1};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and leads
    // above F4 would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong form
        if (lead == 0xED) hi = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;  // no overlong form
        if (lead == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return {0, 1};
    }
    std::size_t k = 1;
    for (; k < len && pos + k < text.size(); ++k) {
        const unsigned char b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == len) return {len, len};
    // k counts the bytes that still fitted a sequence before it broke or the text ended. E2 82 41
    // gives {0, 2}, so the 41 is read afresh as a letter.
    return {0, k};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence_at(text, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes, Utf8Repair how) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Sequence seq = utf8_sequence_at(bytes, i);
        if (seq.length != 0) {
            out.append(bytes.substr(i, seq.length));
            i += seq.length;
        } else {
            out += "\xEF\xBF\xBD";
            // For E2 82 41, each_byte writes two replacement characters before the A, since the 82
            // left behind fails on its own; the other mode skips both bytes and writes one.
            i += how == Utf8Repair::each_byte ? 1 : seq.maximal_subpart;
        }
    }
    return out;
}

// The size of cp alone picks the length, one to four bytes; the value is not checked to be a legal
// code point. 0xE9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The result is a view into the caller's text, not a copy, so it is valid only as long as that
// text is.
std::string_view trim_unicode_whitespace(std::string_view text) {
    // Most texts start and end with a printable ASCII character: nothing to trim. An ASCII byte
    // is always a character of its own, even after a broken sequence.
    if (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        const auto last = static_cast<unsigned char>(text.back());
        if (first < 0x80 && last < 0x80 && !is_unicode_white_space(first) &&
            !is_unicode_white_space(last)) {
            return text;
        }
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_unicode_white_space(decode_utf8(text, begin, len))) break;
        begin += len;
    }
    // Forward scan: the end is just past the last character that is not white space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t len = 0;
        const char32_t cp = decode_utf8(text, i, len);
        i += len;
        // White space moves i but not end, so inner gaps stay and only the tail is cut: "a b "
        // ends after the b. For a text of nothing but white space, end stays at begin and the
        // result is empty.
        if (!is_unicode_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    constexpr std::string_view spaces = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

namespace {

locale_t unicode_locale() {
    // Created on the first call and kept for the rest of the process. newlocale returns null when
    // the system lacks this locale, and to_lower_unicode tests for that.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = unicode_locale();
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        std::uint32_t cp = decode_utf8(text, i, len);
        if (cp == 0xFFFFFFFF) {
            // A byte that does not decode is copied as it stands, and len is 1 here, so broken
            // input survives lower-casing.
            out += text[i];
        } else if (cp == 0x130) {
            // towlower_l maps one character to one character and cannot produce this pair, hence
            // the separate case.
            out += "i\xCC\x87";  // İ lower-cases to i + combining dot above
        } else {
            // Without the locale only ASCII letters are lowered; other characters are written back
            // unchanged.
            wint_t lower =
                loc ? towlower_l(static_cast<wint_t>(cp), loc)
                    : static_cast<wint_t>(cp < 0x80 ? std::tolower(static_cast<int>(cp)) : cp);
            append_utf8(out, static_cast<char32_t>(lower));
        }
        i += len;
    }
    return out;
}

}  // namespace morrowdesk::base
