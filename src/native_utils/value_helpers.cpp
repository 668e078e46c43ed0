// Pure value helpers: ids, numbers as pages write them, JSON-style number text, CSV cells and
// documents, quote URLs and the split formula.

#include <curl/curl.h>
#include <fmt/format.h>
#include <muParserBase.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base.hpp"
#include "models/payloads.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {
namespace {

// Its UTF-8 form is three bytes long, so parse_scaled_number matches it as a whole string and
// skips MINUS_SIGN.size() bytes, not one.
constexpr std::string_view MINUS_SIGN = "\u2212";

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Plain
// comparisons keep the answer independent of the locale, unlike std::isspace.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strict decimal grammar: sign, digits with an optional point (digits on at least one side),
// optional exponent; or inf, infinity, nan in any letter case. Conversion is locale-free.
std::optional<double> parse_decimal(std::string_view text) {
    // The sign comes off first because from_chars rejects a leading '+' and the words below are
    // compared without one. It is put back on the last line, so "-0" yields -0.0.
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity")) {
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (base::ascii_iequals(body, "nan")) return std::nan("");

    std::size_t i = 0;
    // Counts digits on both sides of the point together: "5." and ".5" pass, while "." and an
    // empty body stop at the zero check.
    std::size_t mantissa_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    // An 'e' commits the text to an exponent, so "1e" and "1e+" are refused while "1e-3" passes.
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    // Leftover text refuses the whole input. This scan is what keeps the grammar strict: strtod_l
    // would itself accept leading spaces or "0x10" and would stop quietly at a foreign character,
    // and its end pointer is not asked for below.
    if (i != body.size()) return std::nullopt;

    // strtod_l with the C locale: correctly rounded, overflow to infinity, underflow to zero,
    // and unaffected by the process locale that GTK may change.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    double value = 0.0;
    if (c_locale != static_cast<locale_t>(nullptr)) {
        // strtod_l needs a terminating null, which a view into a longer text does not have.
        const std::string owned(body);
        value = strtod_l(owned.c_str(), nullptr, c_locale);
    } else {
        // from_chars is locale-free too but reports overflow instead of giving infinity.
        const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
        if (result.ec != std::errc{}) return std::nullopt;
    }
    return negative ? -value : value;
}

// Shortest round-trip digits of a finite, non-zero-or-zero double and the decimal exponent of
// its first digit: value = 0.d1d2... * 10^point.
struct Digits {
    bool negative = false;
    std::string digits;
    // May be zero or negative for values below 0.1, and larger than the digit count for values
    // with trailing zeros: 0.001234 has point -2, and 1200 has digits "12" with point 4.
    int point = 0;
};

// Takes apart the scientific text that to_chars writes: 12.34 becomes "1.234e+01", which gives
// digits "1234" and point 2. Zero gives digits "0" and point 1. The value must be finite, because
// the text of an infinity or NaN has no exponent to split at; both number formatters handle those
// cases before calling.
Digits shortest_digits(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    Digits out;
    if (text.starts_with('-')) {
        out.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars reads "-03" as it stands but rejects a leading '+'.
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific text has its point after the first digit and Digits has it before, so the
    // exponent goes up by one.
    out.point = exponent + 1;
    return out;
}

// Decimal layout for 10^-? <= |value| < 10^16: "1234.0", "12.34", "0.001234".
std::string decimal_layout(const Digits& d) {
    std::string out = d.negative ? "-" : "";
    const int length = static_cast<int>(d.digits.size());
    // All digits lie left of the point, so zeros fill the gap and ".0" marks the result as a
    // decimal: digits "12" with point 4 give "1200.0".
    if (d.point >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.point - length), '0');
        out += ".0";
    } else if (d.point > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(d.point));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.point));
    } else {
        // The value is below 1, and a point of -2 means two zeros before the first digit: "1234"
        // gives "0.001234".
        out += "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    }
    return out;
}

// Exponent layout without a plus sign: "1e21", "1.5e-7".
std::string exponent_layout(const Digits& d) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.front();
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    // Undoes the shift made in shortest_digits: digits "15" with point -6 print as "1.5e-7".
    return out + "e" + std::to_string(d.point - 1);
}

// Appends the value to out without spaces, calling itself for nested arrays and objects. It walks
// the tree itself rather than calling dump on the whole, so that floats take the form of
// format_json_number. Object members come out in the container's own order: sorted by key for
// nlohmann::json, as inserted for ordered_json.
template <class Json>
void write_compact_json(const Json& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(value.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(value.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            out += format_json_number(value.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            // dump supplies the quotes and escapes. With the replace handler, invalid UTF-8
            // becomes the replacement character; the default handler would throw.
            out += Json(value.template get_ref<const std::string&>())
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_compact_json(element, out);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += Json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                out += ':';
                write_compact_json(element, out);
            }
            out += '}';
            return;
        }
        default:
            out += "null";
            return;
    }
}

// Strings go in as raw text without JSON quotes, null becomes an empty cell, and arrays and
// objects become compact JSON inside one cell. Quoting is decided afterwards on the finished text,
// so the array [1,2] is written as "[1,2]" in quotes because of its comma.
template <class Json>
std::string csv_cell(const Json& value) {
    std::string text;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            break;
        case nlohmann::json::value_t::string:
            text = value.template get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::number_float:
            // JSON has no non-finite numbers; such a value is written like null.
            if (std::isfinite(value.template get<double>())) write_compact_json(value, text);
            break;
        default:
            write_compact_json(value, text);
            break;
    }
    // The semicolon counts as special too, although columns are joined with commas. Inside quotes
    // each quote is doubled: a"b becomes "a""b".
    if (text.find_first_of(",;\"\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Writes the header line, then puts a line break before each row, so the document has no trailing
// break and a call without rows returns just the header. The columns decide which cells appear and
// in which order; other keys in a row are ignored.
template <class Json>
std::string csv_document(std::span<const std::string> columns, std::span<const Json> rows) {
    std::string out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) out += ',';
        out += csv_cell(Json(columns[i]));
    }
    // Stands in for a missing key, so that both branches of the choice below are references and
    // the found cell is not copied.
    static const Json null_value;
    for (const Json& row : rows) {
        out += "\r\n";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += ',';
            // A row that is not an object still gets its commas, which keeps the column count
            // equal on every line.
            if (!row.is_object()) continue;
            const auto found = row.find(columns[i]);
            out += csv_cell(found == row.end() ? null_value : *found);
        }
    }
    return out;
}

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again. The placeholder must not be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
        text.replace(pos, placeholder.size(), value);
    }
}

// Split formulas: muparser restricted to the grammar the split dialog produces.
double add(double a, double b) { return a + b; }
double subtract(double a, double b) { return a - b; }
double multiply(double a, double b) { return a * b; }
// Division by zero gives an infinity or NaN here instead of an error; eval_split_formula refuses
// it at the end.
double divide(double a, double b) { return a / b; }
double negate(double a) { return -a; }

// Decimal literal: digits with an optional point, digits on at least one side. No exponent.
int read_decimal_literal(const char* text, int* position, double* value) {
    // A muparser value callback: it returns 1 after storing the value and moving the position, or
    // 0 with both left untouched. The text ends in a null, which is not a digit, so the scans stop
    // there. In "2e3" just the "2" is consumed.
    const char* end = text;
    std::size_t digits = 0;
    while (is_digit(*end)) ++end, ++digits;
    if (*end == '.') {
        ++end;
        while (is_digit(*end)) ++end, ++digits;
    }
    if (digits == 0) return 0;
    const auto parsed = parse_decimal(std::string_view(text, static_cast<std::size_t>(end - text)));
    if (!parsed) return 0;
    *value = *parsed;
    *position += static_cast<int>(end - text);
    return 1;
}

// Built on ParserBase, with empty InitFun and InitConst, so formulas have no functions or named
// constants. What remains is decimal literals, the four operators, a leading minus, parentheses
// and the variables the caller defines.
class SplitFormulaParser : public mu::ParserBase {
public:
    SplitFormulaParser() {
        AddValIdent(read_decimal_literal);
        // The character sets must be in place before InitOprt, because muparser checks each
        // operator name against them.
        InitCharSets();
        InitOprt();
    }

protected:
    void InitCharSets() override {
        DefineNameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789");
        DefineOprtChars("+-*/");
        DefineInfixOprtChars("-");
    }
    void InitFun() override {}
    void InitConst() override {}
    void InitOprt() override {
        // Without the built-in set there is no ^, no comparison, no logic and no assignment.
        EnableBuiltInOprt(false);
        // muparser refuses to redefine a built-in operator name while the built-in set is on, so
        // these definitions must follow the switch above.
        DefineOprt("+", add, mu::prADD_SUB);
        DefineOprt("-", subtract, mu::prADD_SUB);
        DefineOprt("*", multiply, mu::prMUL_DIV);
        DefineOprt("/", divide, mu::prMUL_DIV);
        DefineInfixOprt("-", negate);
    }
};

// muparser still reads the conditional "?:" and "," (several expressions) on its own; neither
// belongs to the formula grammar, so they are refused before it runs.
std::optional<std::string> refuse_foreign_characters(std::string_view formula) {
    // The result is the error text, or nullopt when the formula may go on to the parser. Positions
    // are byte offsets from 0: "2^3" reports "^" at position 1.
    for (std::size_t i = 0; i < formula.size(); ++i) {
        const char c = formula[i];
        const bool allowed = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             c == '_' || c == '.' || c == '+' || c == '-' || c == '*' || c == '/' ||
                             c == '(' || c == ')' || is_ascii_space(c);
        if (allowed) continue;
        // A byte from 0x80 up is just a piece of a UTF-8 character; printing it alone would make
        // the message invalid text.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return fmt::format("Unexpected character found at position {}.", i);
        }
        return fmt::format("Unexpected token \"{}\" found at position {}.", c, i);
    }
    return std::nullopt;
}

}  // namespace

// Accepts whole numbers from 1 to the int64 maximum, with surrounding whitespace and an optional
// plus: " +7 " gives 7, while "0", "-7" and "7.0" give nullopt.
std::optional<std::int64_t> parse_numeric_row_id(std::string_view text) {
    std::string_view body = base::trim_unicode_whitespace(text);
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    for (char c : body)
        if (!is_digit(c)) return std::nullopt;
    if (negative) return std::nullopt;  // every negative id or -0 is below 1
    std::int64_t value = 0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
    // A number too large for int64 is reported through ec and is refused rather than clamped.
    if (result.ec != std::errc{} || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> stored_figure_problem(std::string_view what, double value,
                                                 std::string_view typed) {
    // The limit itself is still allowed. The finite test is needed for the message path as well,
    // because NaN and the infinities must end up there.
    if (std::isfinite(value) && std::fabs(value) <= MAX_STORED_FIGURE) return std::nullopt;
    std::string text(typed);
    // The message quotes the figure as it was typed if that text is at hand. Otherwise the number
    // is formatted, without the ".0" that decimal_layout adds to whole values.
    if (text.empty()) {
        text = format_debug_number(value);
        if (text.ends_with(".0")) text.resize(text.size() - 2);
    }
    return fmt::format("{} {} is out of range: a stored figure must be finite and within \u00b1{}",
                       what, text, static_cast<std::int64_t>(MAX_STORED_FIGURE));
}

std::expected<void, std::string> check_stored_figure(std::string_view what, double value) {
    if (auto problem = stored_figure_problem(what, value)) {
        return std::unexpected(std::move(*problem));
    }
    return {};
}

// An absent figure passes, since there is nothing to store out of range.
std::expected<void, std::string> check_stored_figure(std::string_view what,
                                                     const std::optional<double>& value) {
    if (!value) return {};
    return check_stored_figure(what, *value);
}

std::expected<void, std::string> check_quote_figures(
    double price, const std::optional<double>& open, const std::optional<double>& low,
    const std::optional<double>& high, const std::optional<double>& volume, bool balance) {
    // For a balance the size limit does not apply and a figure has only to be finite; otherwise
    // the stored-figure limit holds. The plain price converts to a filled optional, so one check
    // serves all five figures.
    auto check = [balance](std::string_view what,
                           const std::optional<double>& value) -> std::expected<void, std::string> {
        if (!balance) return check_stored_figure(what, value);
        if (!value || std::isfinite(*value)) return {};
        return std::unexpected(
            fmt::format("{} {} is not a finite number", what, format_debug_number(*value)));
    };
    MD_TRY(check("price", price));
    MD_TRY(check("open", open));
    MD_TRY(check("low", low));
    MD_TRY(check("high", high));
    return check("volume", volume);
}

std::optional<double> parse_number(std::string_view text, std::string_view number_format) {
    // Looks at just the first two letters, in either case, so "de" and "de-DE" both select the
    // decimal comma.
    const bool decimal_comma = number_format.size() >= 2 &&
                               (number_format[0] == 'd' || number_format[0] == 'D') &&
                               (number_format[1] == 'e' || number_format[1] == 'E');
    std::string cleaned;
    cleaned.reserve(text.size());
    // Grouping marks are dropped wherever they stand. With "de", "1.234,5" becomes "1234.5" and
    // "1.5" becomes 15; otherwise "1,234.5" becomes "1234.5". Spaces are kept, and parse_decimal
    // then refuses them.
    for (char c : text) {
        if (decimal_comma) {
            if (c == '.') continue;
            cleaned += c == ',' ? '.' : c;
        } else if (c != ',') {
            cleaned += c;
        }
    }
    return parse_decimal(cleaned);
}

// Removes whitespace throughout, turns the typographic minus into '-', then peels off a percent
// sign, a magnitude letter and a plus before handing the rest to parse_number. With "de", "2,5 k"
// gives 2500. The value stays empty if the rest is not a number.
ScaledNumber parse_scaled_number(std::string_view text, std::string_view number_format) {
    std::string compact;
    compact.reserve(text.size());
    while (!text.empty()) {
        std::size_t len = 0;
        if (base::is_unicode_white_space(base::decode_utf8(text, 0, len))) {
            text.remove_prefix(len);
        } else if (text.starts_with(MINUS_SIGN)) {
            compact += '-';
            text.remove_prefix(MINUS_SIGN.size());
        } else {
            compact += text.front();
            text.remove_prefix(1);
        }
    }
    ScaledNumber out;
    std::string_view rest = compact;
    // The percent sign is looked for first, so it must come last: "5K%" gives 5000 with is_percent
    // set, while "5%K" has no value. The flag does not divide the value: "2.5%" gives 2.5.
    if (rest.ends_with('%')) {
        out.is_percent = true;
        rest.remove_suffix(1);
    }
    double scale = 1.0;
    if (!rest.empty()) {
        switch (rest.back()) {
            case 'K':
            case 'k':
                scale = 1e3;
                break;
            case 'M':
            case 'm':
                scale = 1e6;
                break;
            case 'B':
            case 'b':
                scale = 1e9;
                break;
            case 'T':
            case 't':
                scale = 1e12;
                break;
            default:
                break;
        }
        // A scale of 1.0 doubles as the mark for no letter found, in which case nothing may be cut
        // off.
        if (scale != 1.0) rest.remove_suffix(1);
    }
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (const auto value = parse_number(rest, number_format)) {
        const double product = *value * scale;
        // Words such as "inf" and products that overflow leave the value empty, so a caller never
        // receives a non-finite number.
        if (std::isfinite(product)) out.value = product;
    }
    return out;
}

std::string format_json_number(double value) {
    if (!std::isfinite(value)) return "null";
    const Digits d = shortest_digits(value);
    // Plain decimals from 1e-5 up to below 1e16; exponent form outside.
    if (d.point > -5 && d.point <= 16) return decimal_layout(d);
    // The bounds in terms of point: 1e-5 has point -4 and prints as "0.00001", 1e-6 has point -5
    // and prints as "1e-6", and 1e16 has point 17 and prints as "1e16".
    return exponent_layout(d);
}

std::string format_debug_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const double magnitude = std::fabs(value);
    const Digits d = shortest_digits(value);
    // The lower bound differs from format_json_number: 0.00005 is "5e-5" here and "0.00005" there.
    // Zero is exempt, because its magnitude is below the bound but it should read "0.0".
    if (value != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) return exponent_layout(d);
    return decimal_layout(d);
}

std::string format_optional_number(const std::optional<double>& value) {
    return value ? "Some(" + format_debug_number(*value) + ")" : "None";
}

std::string to_csv_value(const nlohmann::json& value) { return csv_cell(value); }
std::string to_csv_value(const nlohmann::ordered_json& value) { return csv_cell(value); }

std::string build_csv_content(std::span<const std::string> columns,
                              std::span<const nlohmann::json> rows) {
    return csv_document(columns, rows);
}
std::string build_csv_content(std::span<const std::string> columns,
                              std::span<const nlohmann::ordered_json> rows) {
    return csv_document(columns, rows);
}
std::string build_csv_content(const models::ExportPayload& payload) {
    return csv_document(std::span<const std::string>(payload.columns),
                        std::span<const nlohmann::json>(payload.rows));
}

std::string percent_encode(std::string_view text) {
    // curl reads a length of 0 as "use strlen", which would run past the end of a view.
    if (text.empty()) return {};
    // curl encodes every byte outside the unreserved set as "%XX" with upper-case digits; the
    // handle argument is not used by it.
    std::unique_ptr<char, decltype(&curl_free)> escaped(nullptr, &curl_free);
    // curl takes the length as an int, so a longer text must not reach the cast; escaped then
    // stays null and the loop below does the work.
    if (text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        escaped.reset(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    }
    if (!escaped) {
        // Too long for curl or out of memory: encode by hand rather than drop the symbol.
        std::string out;
        for (unsigned char c : text) {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
                                    c == '_' || c == '~';
            if (unreserved)
                out += static_cast<char>(c);
            else
                out += fmt::format("%{:02X}", c);
        }
        return out;
    }
    // Copies the text before escaped hands curl's buffer back to curl_free. A null byte in the
    // input was encoded as "%00", so the result is not cut short.
    return std::string(escaped.get());
}

// Reads the clock once, so the date and time placeholders all describe the same moment.
std::string build_quote_url(std::string_view url_template, std::string_view symbol) {
    return build_quote_url_at(url_template, symbol, local_now());
}

std::string build_quote_url_at(std::string_view url_template, std::string_view symbol,
                               const LocalDateTime& now) {
    std::string url(url_template);
    // Encoding turns '{' into "%7B", so a symbol that contains "{day}" is not expanded by the
    // replacements that follow.
    replace_all(url, "{symbol}", percent_encode(symbol));
    // Day, month, hour and minute are padded to two digits, so 5 becomes "05"; the year is written
    // as it is. Text in other braces stays in the URL.
    replace_all(url, "{day}", fmt::format("{:02}", now.date.day));
    replace_all(url, "{month}", fmt::format("{:02}", now.date.month));
    replace_all(url, "{year}", std::to_string(now.date.year));
    replace_all(url, "{hour}", fmt::format("{:02}", now.hour));
    replace_all(url, "{minute}", fmt::format("{:02}", now.minute));
    return url;
}

// Evaluates the formula with q as its one variable: "q/2" with q = 100 gives 50. Errors thrown
// while parsing or evaluating are returned as messages, not passed on to the caller.
std::expected<double, std::string> eval_split_formula(std::string_view formula, double q) {
    double value = 0.0;
    if (auto refused = refuse_foreign_characters(formula)) {
        return std::unexpected("invalid formula: " + *refused);
    }
    try {
        SplitFormulaParser parser;
        // muparser keeps the address and reads the variable during Eval, so it has to live until
        // then.
        double variable = q;
        parser.DefineVar("q", &variable);
        parser.SetExpr(std::string(formula));
        value = parser.Eval();
    } catch (const mu::ParserError& e) {
        return std::unexpected("invalid formula: " + e.GetMsg());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid formula: ") + e.what());
    }
    // Also catches what the arithmetic lets through: "1/0" is infinite and "q-q" is zero.
    if (!std::isfinite(value) || value <= 0.0) {
        return std::unexpected("split formula result must be a positive number");
    }
    return value;
}

}  // namespace morrowdesk::native_utils
