/*
 * Turns bytes of unknown encoding into UTF-8 text. The first two bytes decide whether a file is
 * UTF-16, which is then decoded unit by unit; anything else is kept when it is valid UTF-8 and
 * repaired with U+FFFD when it is not. Paths get the same repair.
 */
#include <cstdint>

#include "base/base.hpp"
#include "io_ops/io_ops.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::io_ops {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

using models::append_utf8;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;  // an odd last byte is ignored
    auto unit = [&](std::size_t k) -> char16_t {
        const auto a = static_cast<std::uint8_t>(bytes[2 * k]);
        const auto b = static_cast<std::uint8_t>(bytes[2 * k + 1]);
        return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        // A high surrogate followed by a low one is a single character: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t next = unit(k + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                     (static_cast<char32_t>(next) - 0xDC00));
                ++k;
                continue;
            }
        }
        // A surrogate without its partner becomes one U+FFFD, and the unit after it is decoded on
        // its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
            out += REPLACEMENT;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return base::to_valid_utf8(path.native(), base::Utf8Repair::maximal_subpart);
}

DecodedText decode_text_file(std::string_view bytes) {
    DecodedText d;
    const auto starts = [&](unsigned char a, unsigned char b) {
        return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == a &&
               static_cast<unsigned char>(bytes[1]) == b;
    };
    // FF and FE never occur in valid UTF-8, so these two tests cannot claim a UTF-8 file.
    if (starts(0xFF, 0xFE)) {
        d = {decode_utf16(bytes, true), "utf16le"};
    } else if (starts(0xFE, 0xFF)) {
        d = {decode_utf16(bytes, false), "utf16be"};
    } else if (base::is_valid_utf8(bytes)) {
        d = {std::string(bytes), "utf8"};
    } else {
        d = {base::to_valid_utf8(bytes, base::Utf8Repair::maximal_subpart), "lossy"};
    }
    // One check serves every branch: a UTF-16 mark has been decoded to U+FEFF, which is these same
    // three bytes.
    if (d.text.starts_with("\xEF\xBB\xBF")) d.text.erase(0, 3);
    return d;
}

}  // namespace morrowdesk::io_ops
