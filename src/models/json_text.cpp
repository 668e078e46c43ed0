// The positioned JSON text reader. Positions follow one rule: a failure found while looking at
// the next byte counts that byte as read ("peek"), a failure after consuming counts only what
// was consumed. Line and column are derived from the byte index on demand.

#include "models/json_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "base/base.hpp"

namespace morrowdesk::models {
namespace codec {
namespace {

// EOF_VALUE is also used inside a list: "[1," ends while a value is due, whereas "[1" ends with
// EOF_LIST because a comma or bracket is due.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
// The doubled backslashes keep the escapes as visible text in the message.
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// An empty optional counts as no digit, so the digit loops stop at the end of the text without a
// check of their own.
bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

// Returns -1 for anything that is not a hex digit; callers must test for it before shifting the
// value in.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal magnitude of a number text whose conversion over- or underflowed: negative means
// the value is tiny (reads as zero), otherwise it is too large for a double.
bool is_underflow(std::string_view num) {
    std::size_t p = 0;
    if (p < num.size() && num[p] == '-') ++p;
    long long magnitude = 0;
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long leading_frac_zeros = 0;
    bool in_frac = false;
    for (; p < num.size() && num[p] != 'e' && num[p] != 'E'; ++p) {
        char c = num[p];
        if (c == '.') {
            in_frac = true;
            continue;
        }
        // Zeros before the first nonzero digit do not add to the size in front of the point, but
        // behind the point each one lowers it by a power of ten.
        if (!seen_nonzero && c == '0') {
            if (in_frac) ++leading_frac_zeros;
            continue;
        }
        if (!in_frac) ++int_digits;
        seen_nonzero = true;
    }
    if (!seen_nonzero) return true;
    long long exp = 0;
    bool exp_negative = false;
    if (p < num.size()) {
        ++p;
        if (p < num.size() && (num[p] == '+' || num[p] == '-')) exp_negative = num[p++] == '-';
        for (; p < num.size(); ++p) {
            // Further exponent digits are dropped once exp reaches 100000000. The sign of the
            // result is long decided by then, and exp cannot overflow however long the exponent
            // is.
            if (exp < 100000000) exp = exp * 10 + (num[p] - '0');
        }
    }
    // Power of ten of the first nonzero digit, before the exponent is added. "120.5" has three
    // integer digits and gives 2; "0.05" has one leading zero after the point and gives -2. So
    // "1e-400" ends at -400 and is tiny, while "1e400" ends at 400 and is too large.
    magnitude = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    magnitude += exp_negative ? -exp : exp;
    return magnitude < 0;
}

}  // namespace

TextFail TextReader::at(std::size_t index, std::string message) const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
        if (s_[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    return TextFail{std::move(message), true, line, index - start_of_line};
}

TextFail TextReader::error(std::string message) const { return at(i_, std::move(message)); }

// Capped at the size of the text, since at the end there is no next byte to count.
TextFail TextReader::peek_error(std::string message) const {
    return at(std::min(s_.size(), i_ + 1), std::move(message));
}

// Leaves a failure that already has a position alone, so the place found deepest in the text
// survives while the failure passes through outer levels.
void TextReader::fix_position(TextFail& e) const {
    if (!e.positioned) e = at(i_, std::move(e.message));
}

// Returns the next significant byte without consuming it, or nothing at the end of the text. Only
// the four whitespace bytes of JSON are skipped, so a no-break space, for example, is reported as
// an unexpected byte.
std::optional<unsigned char> TextReader::parse_whitespace() {
    while (auto c = peek()) {
        if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
            eat();
        } else {
            return c;
        }
    }
    return std::nullopt;
}

// Expects the first letter to be consumed already and checks the rest. It does not look at what
// follows the word: in "nullx" the x is left for the caller to reject.
TextStatus TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = peek();
        if (!c) return std::unexpected(error(std::string(EOF_VALUE)));
        eat();
        if (*c != static_cast<unsigned char>(expected))
            return std::unexpected(error(std::string(EXPECTED_IDENT)));
    }
    return {};
}

std::expected<std::uint16_t, TextFail> TextReader::decode_hex_escape() {
    // With fewer than four bytes left the cursor jumps to the end, so the failure is reported as a
    // cut-off string at the end of the text, whatever those bytes are.
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return std::unexpected(error(std::string(EOF_STRING)));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(static_cast<unsigned char>(s_[i_]));
        ++i_;
        if (v < 0) return std::unexpected(error(std::string(INVALID_ESCAPE)));
        // Each digit shifts the earlier ones up by four bits: 00e9 goes through 0, 0, 0xe and ends
        // at 0xe9. Four digits fill the 16 bits exactly.
        n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
}

TextStatus TextReader::parse_escape(std::string& out, bool validate) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(EOF_STRING)));
    eat();
    switch (*c) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return std::unexpected(error(std::string(INVALID_ESCAPE)));
    }
    MD_ASSIGN_OR_RETURN(auto n1, decode_hex_escape());
    if (!validate) return {};
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error(std::string(LONE_SURROGATE)));
    // Outside the surrogate range a single escape is a whole character.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(out, n1);
        return {};
    }
    // A leading surrogate stands for nothing by itself, so the second escape must follow at once,
    // with no other character between.
    for (char expected : {'\\', 'u'}) {
        auto p = peek();
        if (!p) return std::unexpected(error(std::string(EOF_STRING)));
        eat();
        if (*p != expected) return std::unexpected(error(std::string(END_OF_HEX_ESCAPE)));
    }
    MD_ASSIGN_OR_RETURN(auto n2, decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(std::string(LONE_SURROGATE)));
    append_utf8(out, ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 |
                      (static_cast<std::uint32_t>(n2) - 0xDC00)) +
                         0x10000);
    return {};
}

// Starts behind the opening quote and consumes the closing one. Ordinary bytes are copied in whole
// runs, with start marking the first byte not yet copied; only a quote, a backslash or a control
// character ends a run. Invalid UTF-8 is noticed only once the string is complete, so its reported
// position is just behind the closing quote, not at the bad byte.
std::expected<std::string, TextFail> TextReader::parse_str() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) return std::unexpected(error(std::string(EOF_STRING)));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (c == '"') {
            // Text reaches records as UTF-8 only; escapes already produce valid sequences.
            if (!is_valid_utf8(out)) return std::unexpected(error(std::string(INVALID_CODE_POINT)));
            return out;
        }
        if (c != '\\') return std::unexpected(error(std::string(CONTROL_CHARACTER)));
        MD_TRY(parse_escape(out, true));
        // The escape has already added its own character, so the next run must begin behind it or
        // the raw escape would be copied too.
        start = i_;
    }
}

// The counterpart of parse_str for text that is not kept: it builds no result and lets unpaired
// surrogates pass.
TextStatus TextReader::ignore_str() {
    std::size_t start = i_;
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ == s_.size()) return std::unexpected(error(std::string(EOF_STRING)));
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        ++i_;
        if (c == '"') {
            // start never moves here, so the slice is the raw string with its escapes and without
            // the closing quote. Escapes are plain ASCII and do not affect the UTF-8 check.
            if (!is_valid_utf8(s_.substr(start, i_ - 1 - start)))
                return std::unexpected(error(std::string(INVALID_CODE_POINT)));
            return {};
        }
        if (c != '\\') return std::unexpected(error(std::string(CONTROL_CHARACTER)));
        std::string scratch;
        if (auto st = parse_escape(scratch, false); !st) return st;
    }
}

// For a negative number the caller has consumed the minus sign and passes false. Integers that fit
// 64 bits stay exact; a fraction, an exponent or too many digits turn the result into a double,
// converted from the original text and not from the digits summed up here.
std::expected<TextNumber, TextFail> TextReader::parse_number(bool positive) {
    // Steps back over the minus sign so that the slice for from_chars includes it.
    std::size_t num_start = positive ? i_ : i_ - 1;
    auto first = peek();
    if (!first) return std::unexpected(error(std::string(EOF_VALUE)));
    eat();
    std::uint64_t significand = 0;
    bool overflow = false;
    if (*first == '0') {
        // A leading zero must stand alone: "0" and "0.5" are read, "01" is not.
        if (is_digit(peek())) return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
    } else if (*first >= '1' && *first <= '9') {
        significand = *first - '0';
        while (is_digit(peek())) {
            unsigned digit = *peek() - '0';
            // Tests before multiplying, because unsigned arithmetic would wrap silently. After
            // 1844674407370955161 a 5 still fits and gives the largest 64-bit value, while a 6
            // sets overflow. Later digits are still consumed, so the slice covers the whole
            // number.
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return std::unexpected(error(std::string(INVALID_NUMBER)));
    }
    bool is_float = overflow;
    if (peek() == '.') {
        eat();
        is_float = true;
        if (!is_digit(peek())) {
            if (peek()) return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
            return std::unexpected(peek_error(std::string(EOF_VALUE)));
        }
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        is_float = true;
        if (peek() == '+' || peek() == '-') eat();
        auto d = peek();
        if (!d) return std::unexpected(error(std::string(EOF_VALUE)));
        eat();
        if (*d < '0' || *d > '9') return std::unexpected(error(std::string(INVALID_NUMBER)));
        while (is_digit(peek())) eat();
    }
    TextNumber n;
    if (!is_float) {
        if (positive) {
            n.kind = TextNumber::unsigned_int;
            n.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            // -0 becomes a double because integers have no negative zero. Magnitudes above 2^63 do
            // not fit std::int64_t, so they lose exactness here instead of wrapping to a positive
            // number.
            n.kind = TextNumber::floating;
            n.f = -static_cast<double>(significand);
        } else {
            n.kind = TextNumber::negative_int;
            // Negates while still unsigned, which is defined even for 2^63; negating that value as
            // a signed number would overflow.
            n.i = static_cast<std::int64_t>(0 - significand);
        }
        return n;
    }
    std::string_view text = s_.substr(num_start, i_ - num_start);
    double value = 0;
    // from_chars ignores the locale, so the decimal separator is a point on every system.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    // from_chars reports too large and too small alike and leaves value untouched, so the text
    // itself has to tell them apart: tiny numbers become a signed zero, huge ones are an error.
    if (ec == std::errc::result_out_of_range) {
        if (!is_underflow(text)) return std::unexpected(error(std::string(NUMBER_OUT_OF_RANGE)));
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc{} || !std::isfinite(value)) {
        return std::unexpected(error(std::string(NUMBER_OUT_OF_RANGE)));
    }
    n.kind = TextNumber::floating;
    n.f = value;
    return n;
}

// expected only words the failure when the next value is not a number; it has no influence on the
// parsing.
std::expected<TextNumber, TextFail> TextReader::read_number(std::string_view expected) {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (*c == '-') {
        eat();
        return parse_number(false);
    }
    if (*c >= '0' && *c <= '9') return parse_number(true);
    return std::unexpected(peek_invalid_type(expected));
}

// Reads the value that was found in order to name it in the message. If that value is itself
// malformed, its syntax error is returned instead of the type mismatch.
TextFail TextReader::peek_invalid_type(std::string_view expected) {
    std::string unexpected;
    auto c = peek();
    unsigned char b = c ? *c : 0;
    if (b == 'n' || b == 't' || b == 'f') {
        eat();
        std::string_view rest = b == 'n' ? "ull" : b == 't' ? "rue" : "alse";
        if (auto st = parse_ident(rest); !st) return st.error();
        unexpected = b == 'n' ? "null" : b == 't' ? "boolean `true`" : "boolean `false`";
    } else if (b == '-' || (b >= '0' && b <= '9')) {
        if (b == '-') eat();
        auto n = parse_number(b != '-');
        if (!n) return n.error();
        unexpected = n->describe();
    } else if (b == '"') {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        unexpected = describe_string(*s);
    } else if (b == '[') {
        // Arrays and objects are named by their opening bracket alone and not entered, so the
        // position stays in front of the bracket, whereas for the scalars above it lies behind the
        // value.
        unexpected = "sequence";
    } else if (b == '{') {
        unexpected = "map";
    } else {
        return peek_error(std::string(EXPECTED_VALUE));
    }
    TextFail e{invalid_type(unexpected, expected)};
    fix_position(e);
    return e;
}

// Checks the form only and computes no value, so "1e999" passes here although parse_number rejects
// it. A minus sign must be consumed beforehand.
TextStatus TextReader::ignore_number() {
    auto c = peek();
    if (c) eat();
    if (c == '0') {
        if (is_digit(peek())) return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
    } else if (c && *c >= '1' && *c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return std::unexpected(error(std::string(INVALID_NUMBER)));
    }
    if (peek() == '.') {
        eat();
        if (!is_digit(peek())) return std::unexpected(peek_error(std::string(INVALID_NUMBER)));
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        auto d = peek();
        if (d) eat();
        if (!is_digit(d)) return std::unexpected(error(std::string(INVALID_NUMBER)));
        while (is_digit(peek())) eat();
    }
    return {};
}

// Skips one well-formed value of any depth with an explicit stack, so a deeply nested value
// under a key that no record defines cannot exhaust the call stack.
TextStatus TextReader::ignore_value() {
    std::vector<unsigned char> stack;
    // Innermost open container, kept outside the stack, which holds only those around it. In
    // [1,{"a":2}] the stack receives "[" when "{" opens; at "}" it is popped and the list goes on.
    std::optional<unsigned char> enclosing;
    for (;;) {
        auto c = parse_whitespace();
        if (!c) return std::unexpected(peek_error(std::string(EOF_VALUE)));
        std::optional<unsigned char> frame;
        switch (*c) {
            case 'n':
                eat();
                if (auto st = parse_ident("ull"); !st) return st;
                break;
            case 't':
                eat();
                if (auto st = parse_ident("rue"); !st) return st;
                break;
            case 'f':
                eat();
                if (auto st = parse_ident("alse"); !st) return st;
                break;
            case '-':
                eat();
                if (auto st = ignore_number(); !st) return st;
                break;
            case '"':
                eat();
                if (auto st = ignore_str(); !st) return st;
                break;
            case '[':
            case '{':
                if (enclosing) stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = *c;
                break;
            default:
                if (*c >= '0' && *c <= '9') {
                    if (auto st = ignore_number(); !st) return st;
                    break;
                }
                return std::unexpected(peek_error(std::string(EXPECTED_VALUE)));
        }
        bool accept_comma;
        unsigned char current;
        if (frame) {
            // No comma may come straight after an opening bracket, since no element precedes it.
            accept_comma = false;
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return {};
        }
        // Runs after each value or opening bracket and closes as many containers as end here, so
        // "]]]" is handled without going back to the outer loop. It leaves once another value or
        // key is due.
        for (;;) {
            auto p = parse_whitespace();
            if (p == ',' && accept_comma) {
                eat();
                break;
            }
            if ((p == ']' && current == '[') || (p == '}' && current == '{')) {
                eat();
                // The outermost container has just closed, so the value is complete; whatever
                // follows belongs to the caller.
                if (stack.empty()) return {};
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (p) {
                if (accept_comma)
                    return std::unexpected(peek_error(
                        std::string(current == '[' ? EXPECTED_LIST_COMMA : EXPECTED_OBJECT_COMMA)));
                break;
            }
            return std::unexpected(peek_error(std::string(current == '[' ? EOF_LIST : EOF_OBJECT)));
        }
        // In an object the key and colon are consumed here, so the outer loop sees values only. A
        // comma before "}" fails the quote test, and one before "]" fails as a missing value.
        if (current == '{') {
            auto p = parse_whitespace();
            if (!p) return std::unexpected(peek_error(std::string(EOF_OBJECT)));
            if (*p != '"') return std::unexpected(peek_error(std::string(KEY_MUST_BE_STRING)));
            eat();
            if (auto st = ignore_str(); !st) return st;
            if (auto st = parse_object_colon(); !st) return st;
        }
        enclosing = current;
    }
}

// Call before each element with the same first flag, set to true at the start, and read exactly
// one value after each true. The closing bracket is left in place for end_seq.
std::expected<bool, TextFail> TextReader::has_next_element(bool& first) {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(EOF_LIST)));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(peek_error(std::string(EXPECTED_LIST_COMMA)));
    eat();
    auto n = parse_whitespace();
    // The comma is consumed by now, so a bracket right behind it, as in "[1,]", is rejected here
    // instead of being taken for the end of the list.
    if (n == ']') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    if (!n) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    return true;
}

// An empty optional means the object ends; the brace stays for end_map. Otherwise the key is
// consumed and the caller goes on with parse_object_colon and one value. Repeated keys are not
// detected here, so each caller decides what a second one means.
std::expected<std::optional<std::string>, TextFail> TextReader::next_key(bool& first) {
    auto c = parse_whitespace();
    if (c == '}') return std::optional<std::string>{};
    // A comma before the first key misses this branch and is then rejected because a key must
    // start with a quote.
    if (c == ',' && !first) {
        eat();
        c = parse_whitespace();
    } else if (c) {
        if (!first) return std::unexpected(peek_error(std::string(EXPECTED_OBJECT_COMMA)));
        first = false;
    } else {
        return std::unexpected(peek_error(std::string(EOF_OBJECT)));
    }
    if (!c) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    if (*c == '}') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    if (*c != '"') return std::unexpected(peek_error(std::string(KEY_MUST_BE_STRING)));
    eat();
    MD_ASSIGN_OR_RETURN(auto key, parse_str());
    return std::optional<std::string>{std::move(key)};
}

TextStatus TextReader::parse_object_colon() {
    auto c = parse_whitespace();
    if (c == ':') {
        eat();
        return {};
    }
    if (c) return std::unexpected(peek_error(std::string(EXPECTED_COLON)));
    return std::unexpected(peek_error(std::string(EOF_OBJECT)));
}

// A caller that stops before the list is exhausted gets an error for what is left: in "[1,2]" read
// as one element, the 2 counts as trailing characters.
TextStatus TextReader::end_seq() {
    auto c = parse_whitespace();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        eat();
        if (parse_whitespace() == ']')
            return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
        return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
    }
    if (c) return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
    return std::unexpected(peek_error(std::string(EOF_LIST)));
}

// Expects the brace that next_key left behind; a comma at this point is always reported as a
// trailing comma.
TextStatus TextReader::end_map() {
    auto c = parse_whitespace();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',') return std::unexpected(peek_error(std::string(TRAILING_COMMA)));
    if (c) return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
    return std::unexpected(peek_error(std::string(EOF_OBJECT)));
}

// Only whitespace may follow the value, so "1 2" is refused and not cut down to its first number.
TextStatus TextReader::end() {
    if (parse_whitespace()) return std::unexpected(peek_error(std::string(TRAILING_CHARACTERS)));
    return {};
}

// Builds the JSON tree by recursion, with remaining_depth bounding the call stack. The count is
// lowered in a local copy, so it limits nesting and not the number of containers: siblings start
// with the same allowance.
std::expected<nlohmann::ordered_json, TextFail> TextReader::parse_any(int remaining_depth) {
    using J = nlohmann::ordered_json;
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(EOF_VALUE)));
    switch (*c) {
        case 'n':
            eat();
            MD_TRY(parse_ident("ull"));
            return J(nullptr);
        case 't':
            eat();
            MD_TRY(parse_ident("rue"));
            return J(true);
        case 'f':
            eat();
            MD_TRY(parse_ident("alse"));
            return J(false);
        case '"': {
            eat();
            MD_ASSIGN_OR_RETURN(auto s, parse_str());
            return J(std::move(s));
        }
        case '[':
        case '{': {
            // Lowered before the test, so a start value of 128 admits 127 nested containers and
            // the 128th fails.
            if (--remaining_depth == 0)
                return std::unexpected(peek_error(std::string(RECURSION_LIMIT)));
            eat();
            bool first = true;
            if (*c == '[') {
                J arr = J::array();
                for (;;) {
                    MD_ASSIGN_OR_RETURN(auto more, has_next_element(first));
                    if (!more) break;
                    MD_ASSIGN_OR_RETURN(auto v, parse_any(remaining_depth));
                    arr.push_back(std::move(v));
                }
                MD_TRY(end_seq());
                return arr;
            }
            J obj = J::object();
            for (;;) {
                MD_ASSIGN_OR_RETURN(auto key, next_key(first));
                if (!key) break;
                MD_TRY(parse_object_colon());
                MD_ASSIGN_OR_RETURN(auto v, parse_any(remaining_depth));
                // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2. ordered_json
                // otherwise keeps the keys in the order of the text.
                obj[*key] = std::move(v);
            }
            MD_TRY(end_map());
            return obj;
        }
        default:
            break;
    }
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
        if (*c == '-') eat();
        MD_ASSIGN_OR_RETURN(auto n, parse_number(*c != '-'));
        // Signed, unsigned and floating numbers are stored as different kinds, which keeps large
        // ids exact where a double would round them.
        switch (n.kind) {
            case TextNumber::unsigned_int:
                return J(n.u);
            case TextNumber::negative_int:
                return J(n.i);
            case TextNumber::floating:
                return J(n.f);
        }
    }
    return std::unexpected(peek_error(std::string(EXPECTED_VALUE)));
}

// Words the number for type errors, with integers in backquotes; doubles are left to describe_f64.
std::string TextNumber::describe() const {
    switch (kind) {
        case unsigned_int:
            return "integer `" + std::to_string(u) + "`";
        case negative_int:
            return "integer `" + std::to_string(i) + "`";
        case floating:
            break;
    }
    return describe_f64(f);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double TextNumber::as_f64() const {
    switch (kind) {
        case unsigned_int:
            return static_cast<double>(u);
        case negative_int:
            return static_cast<double>(i);
        case floating:
            break;
    }
    return f;
}

// Drops the positioned flag, so a failure has to have its position before it gets here or line and
// column are meaningless.
JsonTextError to_text_error(const TextFail& f) {
    return JsonTextError{f.message, f.line, f.column};
}

}  // namespace codec

std::string JsonTextError::display() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<nlohmann::ordered_json, JsonTextError> parse_json_text(std::string_view text) {
    codec::TextReader r(text);
    // The depth limit applies to this tree reader only; ignore_value keeps its own stack and has
    // no such limit.
    auto v = r.parse_any(128);
    if (!v) return std::unexpected(codec::to_text_error(v.error()));
    // Without this check a valid value followed by leftover text would be accepted.
    if (auto st = r.end(); !st) return std::unexpected(codec::to_text_error(st.error()));
    return std::move(*v);
}

}  // namespace morrowdesk::models
