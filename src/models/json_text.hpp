#pragma once
// The JSON building blocks under the record codec, and the positioned reader of any JSON text.
// Included by models/codec.hpp; a module that only needs parse_json_text includes this alone.
//
// The positioned text reader reports failures as "<message> at line L column C", where C is the
// number of bytes read on line L. Functions follow a pull-parser style: each one is positioned
// at the next token and leaves the reader just after what it consumed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/base.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::models {

// A command's answer on its way to the page: a JSON value, or JSON text written once by the
// code that produced it (a large listing is never held as a value). The bridge sends the text
// as it is; in-process callers (tests) read the value, parsed on first use.
class JsonAnswer {
public:
    JsonAnswer() = default;  // null
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, JsonAnswer> &&
             std::constructible_from<nlohmann::ordered_json, T>) JsonAnswer(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

    // `json_text` must be one valid, compact JSON text in the bridge's number form.
    static JsonAnswer from_text(std::string json_text);

    bool is_text() const { return text_.has_value(); }
    // The value; a text answer is parsed (once) on first use.
    const nlohmann::ordered_json& value() const;
    const nlohmann::ordered_json& operator*() const { return value(); }
    const nlohmann::ordered_json* operator->() const { return &value(); }
    // The JSON text the bridge sends: the written text as it is, or the value dumped compact
    // (invalid UTF-8 replaced by U+FFFD).
    std::string take_text() &&;

    friend bool operator==(const JsonAnswer& a, const nlohmann::ordered_json& b) {
        return a.value() == b;
    }
    friend std::ostream& operator<<(std::ostream& os, const JsonAnswer& a) {
        return os << a.value();
    }

private:
    mutable nlohmann::ordered_json value_;
    mutable std::optional<std::string> text_;
};

// Parses a whole JSON text (RFC 8259, no byte-order mark) into a value, object members in
// document order (a repeated key keeps the last value). Depth is limited to 127.
std::expected<nlohmann::ordered_json, JsonTextError> parse_json_text(std::string_view text);

namespace codec {

// Shortest text that reads back as the same double, with ".0" on integral values and an
// exponent outside 1e-5..1e16: 10.0, 0.1, 1e20, 1.5e-7; "NaN", "inf", "-inf".
std::string format_f64(double value);

// Descriptions of an offending value in failure texts.
std::string describe_string(std::string_view text);  // string "..." (escaped)
std::string describe_f64(double value);              // floating point `x`
std::string describe_value(const nlohmann::json& value);
std::string describe_value(const nlohmann::ordered_json& value);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t n);

// How a floating-point number is written: `record` is the records' own form (format_f64);
// `wire` is the form the bridge has always sent (nlohmann's dump: 1e+20, 5e-05), so an answer
// written once as text reads the same byte for byte as one dumped from a parsed value.
enum class NumberStyle : std::uint8_t { record, wire };

// Compact or indented (indent > 0) JSON text output.
class JsonWriter {
public:
    explicit JsonWriter(int indent = 0, NumberStyle numbers = NumberStyle::record)
        : indent_(indent), numbers_(numbers) {}

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    void f64(double d);  // non-finite → null
    void string(std::string_view s);
    void json(const nlohmann::json& v);
    void json(const nlohmann::ordered_json& v);

    // Adds finished JSON text as the next value (a value written elsewhere, spliced in).
    void raw_value(std::string_view json_text);
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    std::size_t size() const { return out_.size(); }

    std::string take() { return std::move(out_); }

private:
    void before_value();
    void escaped(std::string_view s);
    void newline_indent(int level);
    template <class J>
    void json_any(const J& v);

    std::string out_;
    int indent_;
    NumberStyle numbers_;
    int level_ = 0;
    bool first_ = true;  // no element written yet at this level
    bool after_key_ = false;
};

// A text-reader failure before it has a position: serde-style errors raised by record logic
// get the position where the enclosing value ended.
struct TextFail {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};
using TextStatus = std::expected<void, TextFail>;

// A number as the text reader parsed it.
struct TextNumber {
    enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string describe() const;
    double as_f64() const;
};

class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    void eat() { ++i_; }
    std::optional<unsigned char> parse_whitespace();

    TextFail error(std::string message) const;       // at the bytes read so far
    TextFail peek_error(std::string message) const;  // including the next byte
    void fix_position(TextFail& e) const;

    // Reads the value in front as a description for an "invalid type" text; fails on syntax.
    TextFail peek_invalid_type(std::string_view expected);

    TextStatus parse_ident(std::string_view rest);
    std::expected<std::string, TextFail> parse_str();                 // after the opening quote
    std::expected<TextNumber, TextFail> parse_number(bool positive);  // after an optional '-'
    // A number in front (or the invalid-type text for anything else).
    std::expected<TextNumber, TextFail> read_number(std::string_view expected);
    TextStatus ignore_value();

    std::expected<bool, TextFail> has_next_element(bool& first);
    std::expected<std::optional<std::string>, TextFail> next_key(bool& first);
    TextStatus parse_object_colon();
    TextStatus end_seq();
    TextStatus end_map();
    TextStatus end();  // only whitespace may follow

    std::expected<nlohmann::ordered_json, TextFail> parse_any(int remaining_depth);

private:
    TextStatus parse_escape(std::string& out, bool validate);
    std::expected<std::uint16_t, TextFail> decode_hex_escape();
    TextStatus ignore_str();
    TextStatus ignore_number();
    TextFail at(std::size_t index, std::string message) const;

    std::string_view s_;
    std::size_t i_ = 0;
};

JsonTextError to_text_error(const TextFail& f);

}  // namespace codec
}  // namespace morrowdesk::models
