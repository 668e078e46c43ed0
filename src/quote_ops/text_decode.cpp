// Character-set decoding of downloaded bodies through iconv, with replacement characters for
// malformed input so one bad byte never costs the whole body.

#include "quote_ops/text_decode.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/base.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::quote_ops::detail {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

enum class Kind { utf8, other };

// The encoding a label stands for, by the names browsers accept. Latin-1 and ASCII labels mean
// windows-1252 there, so pages that declare them but use its extra characters read the same.
std::pair<Kind, std::string> encoding_for_label(std::string_view label) {
    const std::string l = base::ascii_lower(trim_ascii(label));
    static constexpr std::array utf8_labels{"utf-8",         "utf8",          "unicode-1-1-utf-8",
                                            "unicode11utf8", "unicode20utf8", "x-unicode20utf8"};
    for (std::string_view u : utf8_labels)
        if (l == u) return {Kind::utf8, {}};
    static constexpr std::array latin_labels{
        "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
        "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
        "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
        "windows-1252",   "x-cp1252"};
    for (std::string_view u : latin_labels)
        if (l == u) return {Kind::other, "WINDOWS-1252"};
    if (l == "utf-16" || l == "utf-16le" || l == "unicode" || l == "ucs-2")
        return {Kind::other, "UTF-16LE"};
    if (l == "utf-16be" || l == "unicodefffe") return {Kind::other, "UTF-16BE"};
    return {Kind::other, l};
}

// Converts with iconv, one replacement character per undecodable byte. None when iconv does
// not know the encoding.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), buffer.size() - dst_left);
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ or an incomplete sequence at the end: replace one byte and go on.
        out += REPLACEMENT;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos &&
            base::ascii_lower(trim_ascii(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ascii(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return std::nullopt;
}

std::string decode_response_text(std::string_view bytes,
                                 const std::optional<std::string>& content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return models::to_valid_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) {
        if (auto text = convert(bytes.substr(2), "UTF-16LE")) return std::move(*text);
    }
    if (bytes.starts_with("\xFE\xFF")) {
        if (auto text = convert(bytes.substr(2), "UTF-16BE")) return std::move(*text);
    }
    if (content_type) {
        if (auto label = content_type_charset(*content_type)) {
            auto [kind, name] = encoding_for_label(*label);
            if (kind == Kind::other && !name.empty()) {
                if (auto text = convert(bytes, name)) return std::move(*text);
            }
        }
    }
    return models::to_valid_utf8(bytes);
}

}  // namespace morrowdesk::quote_ops::detail
