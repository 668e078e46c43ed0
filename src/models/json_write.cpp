// JSON text output, float formatting, UTF-8 repair and the failure-text pieces.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/base.hpp"
#include "models/json_text.hpp"

namespace morrowdesk::models {

namespace codec {

// Works from the shortest round-trip digits that to_chars gives in scientific form, then places
// the decimal point itself. NaN and the infinities must return first, because their text has no
// exponent part to split off.
std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The sign is written out and removed here, so the digit and exponent arithmetic below sees a
    // magnitude; negative zero therefore comes out as "-0.0".
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    // The exponent text has a sign and at least two digits; stoi reads it as decimal, so "+20"
    // gives 20 and "-07" gives -7.
    int exp10 = std::stoi(std::string(sci.substr(e_pos + 1)));
    const int length = static_cast<int>(digits.size());
    // For 123.45 the digits are "12345" and exp10 is 2, so kk is 3 (three digits before the point)
    // and k is -2 (the last digit counts hundredths).
    const int kk = exp10 + 1;   // position of the decimal point
    const int k = kk - length;  // exponent of the last digit
    // An integral value is padded with k zeros: 10.0 has digits "1", kk 2 and k 1, giving "10.0".
    // The limit on kk keeps 1e15 (kk 16) in plain form and sends 1e16 (kk 17) to the exponent
    // form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits. Here k is negative, so kk is less than the digit
        // count and the part after the point is not empty.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // For values below 1, -kk zeros go between the point and the digits: 1e-5 has kk -4 and
        // becomes "0.00001", while 1.5e-7 has kk -6 and falls through to the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // A single digit takes no point, so 1e20 gives "1e20" and not "1.0e20"; to_string adds no
        // plus sign or padding to the exponent.
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// The value is shown, never interpreted, so it stays on one line.
std::string describe_string(std::string_view text) {
    return "string " + base::quoted_for_log(text);
}

std::string describe_f64(double value) { return "floating point `" + format_f64(value) + "`"; }

namespace {
// One template serves both value types, which share the same value_t enum. Objects reach the
// default branch and are described as "map".
template <class J>
std::string describe_any(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer:
            return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
        case nlohmann::json::value_t::number_float:
            return describe_f64(v.template get<double>());
        case nlohmann::json::value_t::string:
            return describe_string(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}
}  // namespace

std::string describe_value(const nlohmann::json& value) { return describe_any(value); }
std::string describe_value(const nlohmann::ordered_json& value) { return describe_any(value); }

// The first argument is expected to be a finished description such as describe_value returns, so 5
// in place of text could read "invalid type: integer `5`, expected a string".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}
// The wording depends on n: none, one name, two joined by "or", or a list such as "expected one of
// `a`, `b`, `c`". names must point to at least n entries and is not read when n is 0.
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t n) {
    std::string out = "unknown variant `" + std::string(text) + "`, ";
    if (n == 0) return out + "there are no variants";
    out += "expected ";
    if (n == 1) return out + "`" + std::string(names[0]) + "`";
    if (n == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (std::size_t k = 0; k < n; ++k) {
        if (k) out += ", ";
        out += "`" + std::string(names[k]) + "`";
    }
    return out;
}

// ---- JsonWriter --------------------------------------------------------------------------

void JsonWriter::newline_indent(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level * indent_), ' ');
}

// Writes whatever separates a value from what precedes it, so each value writer calls it before
// adding its own text.
void JsonWriter::before_value() {
    // key() has already written the comma, the indentation and the colon, so the value follows
    // directly and just the flag is cleared.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has nothing to be separated from.
    if (level_ == 0) return;
    if (!first_) out_.push_back(',');
    if (indent_ > 0) newline_indent(level_);
    first_ = false;
}

// The separator must be written while first_ and level_ still describe the parent; after that both
// are set for the new, empty object.
void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    ++level_;
    first_ = true;
}

// Does the separator work itself instead of calling before_value, then sets after_key_ so that the
// member's value does not add a second comma.
void JsonWriter::key(std::string_view k) {
    if (!first_) out_.push_back(',');
    if (indent_ > 0) newline_indent(level_);
    first_ = false;
    escaped(k);
    out_ += indent_ > 0 ? ": " : ":";
    after_key_ = true;
}

// The level drops first so that the closing brace lines up with the line that opened the object.
// An object without members still has first_ set and closes as "{}" on one line. Clearing first_
// afterwards is right for the parent, which now holds at least this element; one flag thus serves
// all levels without a stack.
void JsonWriter::end_object() {
    --level_;
    if (!first_ && indent_ > 0) newline_indent(level_);
    out_.push_back('}');
    first_ = false;
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    ++level_;
    first_ = true;
}

void JsonWriter::end_array() {
    --level_;
    if (!first_ && indent_ > 0) newline_indent(level_);
    out_.push_back(']');
    first_ = false;
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void JsonWriter::u64(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void JsonWriter::i64(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
}

void JsonWriter::f64(double d) {
    before_value();
    if (!std::isfinite(d)) {
        out_ += "null";
    } else if (numbers_ == NumberStyle::wire) {
        char buf[64];
        // This is the routine nlohmann's own dump uses for doubles, which keeps the wire form
        // identical to it. It does not null-terminate the buffer, so the length comes from the
        // returned end pointer.
        const char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, static_cast<std::size_t>(end - buf));
    } else {
        out_ += format_f64(d);
    }
}

// The text is neither checked nor re-indented, and the nesting state is not updated from it, so it
// must be one complete JSON value.
void JsonWriter::raw_value(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

void JsonWriter::string(std::string_view s) {
    before_value();
    escaped(s);
}

void JsonWriter::escaped(std::string_view s) {
    // Most text is plain ASCII: it needs no UTF-8 check, and the runs between the characters
    // that take an escape are copied whole (large answers are mostly such text).
    const bool ascii =
        std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string_view text = s;
    // Declared outside the branch because text may view it until the end of the function.
    std::string repaired;
    if (!ascii && !is_valid_utf8(s)) {
        repaired = to_valid_utf8(s);
        text = repaired;
    }
    out_.push_back('"');
    // run marks the first byte not yet copied. For a"b the quote at index 1 flushes "a", writes
    // the escape and sets run to 2; the append after the loop then adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned cast matters: as signed chars, UTF-8 bytes from 0x80 up would compare below
        // 0x20 and be escaped as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\r':
                out_ += "\\r";
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out_ += buf;
            }
        }
    }
    out_.append(text, run, text.size() - run);
    out_.push_back('"');
}

// Walks the tree recursively through the public writers, so separators, indentation and number
// style match hand-written output. Members follow the container's own order: sorted by key for
// json, insertion order for ordered_json.
template <class J>
void JsonWriter::json_any(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            null();
            return;
        case nlohmann::json::value_t::boolean:
            boolean(v.template get<bool>());
            return;
        // Unsigned numbers need their own path, since those above the int64 maximum would not
        // survive a signed read.
        case nlohmann::json::value_t::number_unsigned:
            u64(v.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            i64(v.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            f64(v.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            string(v.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& e : v) json_any(e);
            end_array();
            return;
        case nlohmann::json::value_t::object:
            begin_object();
            for (const auto& [k, e] : v.items()) {
                key(k);
                json_any(e);
            }
            end_object();
            return;
        // Binary and discarded values have no JSON text form and are written as null.
        default:
            null();
            return;
    }
}

void JsonWriter::json(const nlohmann::json& v) { json_any(v); }
void JsonWriter::json(const nlohmann::ordered_json& v) { json_any(v); }

}  // namespace codec
}  // namespace morrowdesk::models

namespace morrowdesk::models {

// Nothing is parsed here, so malformed text goes unnoticed until value() is called.
JsonAnswer JsonAnswer::from_text(std::string json_text) {
    JsonAnswer a;
    a.text_ = std::move(json_text);
    return a;
}

// Although const, the first call on a text answer changes the mutable members: the parsed value
// replaces the text, is_text() turns false and a later take_text() dumps the value. parse throws
// on malformed text before either member is changed.
const nlohmann::ordered_json& JsonAnswer::value() const {
    if (text_) {
        value_ = nlohmann::ordered_json::parse(*text_);
        text_.reset();
    }
    return value_;
}

// Callable on an rvalue alone, because the stored text is moved out, not copied. The replace
// handler matters for a held value: dump's default handler throws on invalid UTF-8.
std::string JsonAnswer::take_text() && {
    if (text_) return std::move(*text_);
    return value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morrowdesk::models
