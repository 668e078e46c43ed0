// Recursive-descent parser for RFC 9535 JSONPath, including the type rules for function
// expressions, so that an ill-typed filter is refused before any document is looked at.
#include "quote_ops/json_path_parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "models/json_error.hpp"
#include "quote_ops/extract_internal.hpp"

namespace morrowdesk::quote_ops::detail {

namespace {

// The bound applies to index and slice numbers read by parse_int; numbers used as filter literals
// go through parse_number, which does not check it.
constexpr std::int64_t MAX_SAFE_INT = 9007199254740991;  // I-JSON: 2^53 - 1
// Caps the depth that DepthGuard counts: each parse_logical_or and each parse_function in progress
// adds one. Since the parser recurses on parentheses, filters and function arguments, this limits
// how much call stack one query can use.
constexpr int MAX_NESTING = 64;

// Thrown by Parser::fail and caught in parse_json_path, so the parsing methods can return plain
// values and need no error checks after each call.
struct Failure {
    std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the text once from left to right with pos_ as the only cursor. Methods that look past
// blanks for an optional part save pos_ and put it back when the part is absent, so the caller
// sees the text as if nothing had been read. Type checks run as soon as an operand's role is
// known, which is why a returned tree is already well typed. An instance serves one parse: after a
// failure its state is not reset.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // The end check refuses anything left over, including trailing blanks. For "$.a "
    // parse_segments gives the blank back, so pos_ is 3 while the size is 4, and the query fails
    // at position 3.
    Query parse_root() {
        if (!eat('$')) fail("query must start with '$'");
        Query q;
        q.absolute = true;
        parse_segments(q);
        if (pos_ != s_.size()) fail("unexpected character");
        return q;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;

    // Being [[noreturn]], it can end a function that must return a value, or a switch case,
    // without a return or break. The position reported is pos_ at the time of the call, so callers
    // move pos_ back first when the error should point at the start of a token.
    [[noreturn]] void fail(std::string_view what) {
        throw Failure{fmt::format("{} at position {}", what, pos_)};
    }
    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' past the end, so lookahead needs no bounds check. No grammar symbol is '\0', so a
    // comparison with a real symbol simply fails there.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    bool eat(char c) {
        // The at_end test separates a real NUL byte in the text from the '\0' that peek gives past
        // the end.
        if (peek() == c && !at_end()) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Takes the whole token or nothing; on a partial match pos_ stays where it was. substr needs
    // pos_ to be no greater than the size, which holds wherever this is called.
    bool eat(std::string_view t) {
        if (s_.substr(pos_).starts_with(t)) {
            pos_ += t.size();
            return true;
        }
        return false;
    }
    void skip_blank() {
        while (!at_end() && is_blank(s_[pos_])) ++pos_;
    }

    // Counts one nesting level for as long as the guard lives, so depth_ drops again on each
    // normal return. If the constructor throws, the destructor does not run and the count stays
    // raised, which does not matter because the failure ends the whole parse.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > MAX_NESTING) p.fail("expression nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    // One UTF-8 encoded scalar value at pos_; advances past it.
    std::uint32_t read_code_point() {
        // The caller must have checked that a byte is left at pos_.
        auto b0 = static_cast<unsigned char>(s_[pos_]);
        // The lead byte's high bits give the sequence length. A continuation byte such as 0x80, or
        // a lead of 0xF8 and above, matches no pattern and gets length 0.
        int len = b0 < 0x80         ? 1
                  : (b0 >> 5) == 6  ? 2
                  : (b0 >> 4) == 14 ? 3
                  : (b0 >> 3) == 30 ? 4
                                    : 0;
        // Checking the full length here keeps the continuation loop below inside the text.
        if (len == 0 || pos_ + len > s_.size()) fail("invalid UTF-8");
        std::uint32_t cp = len == 1   ? b0
                           : len == 2 ? (b0 & 0x1F)
                           : len == 3 ? (b0 & 0x0F)
                                      : (b0 & 0x07);
        // Each continuation byte adds six bits. For the bytes C3 A9, the lead gives 0x03 and the
        // loop makes (0x03 << 6) | 0x29 = 0xE9.
        for (int i = 1; i < len; ++i) {
            auto b = static_cast<unsigned char>(s_[pos_ + i]);
            if ((b & 0xC0) != 0x80) fail("invalid UTF-8");
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest value that needs each length, indexed by length. A smaller value is an
        // overlong form: C0 80 decodes to 0, which is below 0x80 for two bytes, and is refused.
        static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            fail("invalid UTF-8");
        // Moves only once the sequence is known to be valid, so the error position for bad UTF-8
        // is that of its first byte.
        pos_ += len;
        return cp;
    }

    // Appends segments to q until none follows. Used both for the root query and for queries
    // inside filters, so it does not insist on reaching the end of the text; the caller decides
    // what may come next.
    void parse_segments(Query& q) {
        for (;;) {
            // Blanks are allowed before a segment but do not belong to the query when no segment
            // follows, so the position before them is kept.
            std::size_t save = pos_;
            skip_blank();
            // Two dots must be tested before one, or the first dot of ".." would be taken as a
            // child segment and the second would fail as a member name.
            if (peek() == '.' && peek(1) == '.') {
                pos_ += 2;
                Segment seg;
                seg.descendant = true;
                // A descendant segment may go straight into brackets, as in "$..[0]". A single dot
                // may not: "$.[0]" fails in parse_member_name.
                if (peek() == '[') {
                    seg.selectors = parse_bracketed();
                } else if (eat('*')) {
                    seg.selectors.push_back(WildcardSel{});
                } else {
                    seg.selectors.push_back(NameSel{parse_member_name()});
                }
                q.segments.push_back(std::move(seg));
            } else if (peek() == '.') {
                ++pos_;
                Segment seg;
                if (eat('*'))
                    seg.selectors.push_back(WildcardSel{});
                else
                    seg.selectors.push_back(NameSel{parse_member_name()});
                q.segments.push_back(std::move(seg));
            } else if (peek() == '[') {
                Segment seg;
                seg.selectors = parse_bracketed();
                q.segments.push_back(std::move(seg));
            } else {
                pos_ = save;
                return;
            }
        }
    }

    // Reads the unquoted form of a name. Digits are refused only in first place, so "$.a1" parses
    // and "$.1a" fails at position 2. Other characters end the name without an error here: for
    // "$.a-b" the name is "a", and parse_root then reports the '-'.
    std::string parse_member_name() {
        std::size_t start = pos_;
        bool first = true;
        while (!at_end()) {
            char c = s_[pos_];
            if (is_alpha(c) || c == '_' || (!first && is_digit(c))) {
                ++pos_;
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                // Called for its check and its advance only; the bytes are copied unchanged from
                // the text below.
                read_code_point();
            } else {
                break;
            }
            first = false;
        }
        if (pos_ == start) fail("expected a member name");
        return std::string(s_.substr(start, pos_ - start));
    }

    // Reads one or more selectors. Because parse_selector runs right after '[' and after each
    // comma, both "[]" and a trailing comma as in "[1,]" fail with "expected a selector".
    std::vector<Selector> parse_bracketed() {
        if (!eat('[')) fail("expected '['");
        std::vector<Selector> out;
        skip_blank();
        out.push_back(parse_selector());
        for (;;) {
            skip_blank();
            if (eat(']')) return out;
            if (!eat(',')) fail("expected ',' or ']'");
            skip_blank();
            out.push_back(parse_selector());
        }
    }

    // The first character settles strings, wildcards and filters. An index and a slice can both
    // start with a number, so that number is read first and the presence of ':' decides between
    // them.
    Selector parse_selector() {
        char c = peek();
        if (c == '\'' || c == '"') return NameSel{parse_string_literal()};
        if (c == '*') {
            ++pos_;
            return WildcardSel{};
        }
        if (c == '?') {
            ++pos_;
            skip_blank();
            return FilterSel{parse_logical_or()};
        }
        // index or slice
        std::optional<std::int64_t> first;
        if (c == '-' || is_digit(c)) first = parse_int();
        skip_blank();
        if (peek() != ':') {
            // With no number and no colon nothing matched, so this is also where any unknown
            // character inside brackets ends up.
            if (!first) fail("expected a selector");
            return IndexSel{*first};
        }
        ++pos_;
        SliceSel slice;
        // An omitted bound stays empty rather than being given a number here. "[1:5:2]" gives
        // start 1, end 5, step 2, while "[:]" leaves both bounds empty and keeps the default step
        // of 1.
        slice.start = first;
        skip_blank();
        if (peek() == '-' || is_digit(peek())) {
            slice.end = parse_int();
            skip_blank();
        }
        // The second colon may stand without a number, as in "[1:5:]", and the step then stays 1.
        if (eat(':')) {
            skip_blank();
            if (peek() == '-' || is_digit(peek())) slice.step = parse_int();
        }
        return slice;
    }

    // Reads an index or slice number in its one accepted spelling: "0", "7" and "-7" pass, while
    // "-0", "01" and "-07" are refused.
    std::int64_t parse_int() {
        std::size_t start = pos_;
        bool negative = eat('-');
        if (!is_digit(peek())) fail("expected a digit");
        if (peek() == '0' && (negative || is_digit(peek(1)))) fail("invalid integer");
        while (is_digit(peek())) ++pos_;
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
        // from_chars reports values that do not fit 64 bits, and the two comparisons narrow the
        // range further. 9007199254740992 fits in an int64 but is one above the limit, so it
        // fails.
        if (ec != std::errc{} || v > MAX_SAFE_INT || v < -MAX_SAFE_INT) {
            // Go back so that the message points at the number and not at what follows it.
            pos_ = start;
            fail("integer out of range");
        }
        return v;
    }

    std::uint32_t parse_hex4() {
        // The length check up front lets the loop read without testing for the end.
        if (pos_ + 4 > s_.size()) fail("invalid \\u escape");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (is_digit(c))
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                fail("invalid \\u escape");
        }
        return v;
    }

    // Expects pos_ on the opening quote, and that character alone closes the string. The result is
    // the decoded text in UTF-8 without the quotes, so a name can be compared with a document key
    // directly.
    std::string parse_string_literal() {
        char quote = s_[pos_++];
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            char c = s_[pos_];
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                if (static_cast<unsigned char>(c) < 0x80) {
                    out += c;
                    ++pos_;
                } else {
                    // The range is copied after read_code_point has checked it, so malformed UTF-8
                    // does not reach the result.
                    std::size_t start = pos_;
                    read_code_point();
                    out.append(s_.substr(start, pos_ - start));
                }
                continue;
            }
            ++pos_;
            char e = peek();
            // Steps past the escape letter even if the text has ended. In that case peek gave
            // '\0', no case matches, and the default branch steps back before failing.
            ++pos_;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case '/':
                    out += '/';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u': {
                    std::uint32_t cp = parse_hex4();
                    // A low half may only appear straight after a high half, which the branch
                    // below consumes, so one met here has no partner.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!eat("\\u")) fail("lone high surrogate");
                        std::uint32_t low = parse_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("invalid surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    models::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    // Only the quote that opened the string may be escaped, so \" is an error
                    // inside '...' and \' is one inside "...".
                    if (e == quote && e != '\0') {
                        out += e;
                        break;
                    }
                    --pos_;
                    fail("invalid escape");
            }
        }
    }

    // ---- filter expressions

    std::shared_ptr<LogicalOr> parse_logical_or() {
        // Parentheses, nested filters and logical arguments all come back through here, so
        // guarding this method covers each of these ways to recurse.
        DepthGuard guard(*this);
        auto out = std::make_shared<LogicalOr>();
        // '&&' binds tighter than '||' because each term is a whole conjunction: "a || b && c"
        // becomes the two terms [a] and [b, c]. A lone condition is still wrapped in both levels.
        out->terms.push_back(parse_logical_and());
        for (;;) {
            std::size_t save = pos_;
            skip_blank();
            if (!eat("||")) {
                // Give the blanks back; whether they are allowed before the next token is for the
                // caller to say.
                pos_ = save;
                return out;
            }
            skip_blank();
            out->terms.push_back(parse_logical_and());
        }
    }

    LogicalAnd parse_logical_and() {
        LogicalAnd out;
        out.terms.push_back(parse_basic());
        for (;;) {
            std::size_t save = pos_;
            skip_blank();
            if (!eat("&&")) {
                pos_ = save;
                return out;
            }
            skip_blank();
            out.terms.push_back(parse_basic());
        }
    }

    // Reads a parenthesised expression, a comparison or a test. The last two both start with an
    // operand, so it parses that first and lets the presence of an operator decide.
    BasicExpr parse_basic() {
        bool negated = false;
        // The second test keeps a stray "!=" from being read as a negation followed by '='.
        if (peek() == '!' && peek(1) != '=') {
            ++pos_;
            negated = true;
            skip_blank();
        }
        if (eat('(')) {
            skip_blank();
            ParenExpr p{negated, parse_logical_or()};
            skip_blank();
            if (!eat(')')) fail("expected ')'");
            return p;
        }
        Operand lhs = parse_primary();
        std::size_t save = pos_;
        skip_blank();
        auto op = parse_compare_op();
        if (!op) {
            pos_ = save;
            // A bare literal is not a condition and gets its own message below. A negated one goes
            // to check_test_subject, which refuses it as neither a query nor a function.
            if (negated || !std::holds_alternative<Literal>(lhs)) {
                check_test_subject(lhs);
                return TestExpr{negated, std::move(lhs)};
            }
            fail("a literal must be compared");
        }
        // "!@.a == 1" is refused instead of choosing a meaning for it; "!(@.a == 1)" takes the
        // parenthesis branch and is accepted.
        if (negated) fail("'!' cannot apply to a comparison");
        skip_blank();
        Operand rhs = parse_primary();
        // Checked only once both sides are parsed, so these errors give the position after the
        // right operand.
        check_comparable(lhs);
        check_comparable(rhs);
        return Comparison{std::move(lhs), std::move(rhs), *op};
    }

    // Two-character operators come first, because '<' would otherwise match the start of "<=" and
    // leave a '=' behind. A single '=' matches nothing and yields no operator.
    std::optional<CompareOp> parse_compare_op() {
        if (eat("==")) return CompareOp::eq;
        if (eat("!=")) return CompareOp::ne;
        if (eat("<=")) return CompareOp::le;
        if (eat(">=")) return CompareOp::ge;
        if (eat('<')) return CompareOp::lt;
        if (eat('>')) return CompareOp::gt;
        return std::nullopt;
    }

    // A query used alone tests whether it selects something, so it need not be singular here. A
    // function must not return a plain value: "match(@.a, 'x')" may stand alone, "length(@.a)" may
    // not.
    void check_test_subject(const Operand& o) {
        if (auto* fn = std::get_if<std::shared_ptr<FunctionCall>>(&o)) {
            if (result_type((*fn)->fn) == FnType::value)
                fail("a function returning a value must be compared");
        } else if (!std::holds_alternative<Query>(o)) {
            fail("expected a query or a function");
        }
    }

    // Each side must stand for one value, so "@.a == 1" passes and "@.* == 1" does not. Literals
    // need no check, and parse_primary does not produce a LogicalOr.
    void check_comparable(const Operand& o) {
        if (auto* q = std::get_if<Query>(&o)) {
            if (!q->singular()) fail("only a singular query can be compared");
        } else if (auto* fn = std::get_if<std::shared_ptr<FunctionCall>>(&o)) {
            if (result_type((*fn)->fn) != FnType::value)
                fail("this function's result cannot be compared");
        }
    }

    // A literal, a query or a function call.
    Operand parse_primary() {
        char c = peek();
        if (c == '$' || c == '@') {
            ++pos_;
            Query q;
            q.absolute = c == '$';
            // Blanks after the query are handed back by parse_segments, which lets parse_basic and
            // parse_argument look for an operator or delimiter themselves.
            parse_segments(q);
            return q;
        }
        if (c == '\'' || c == '"') return Literal{parse_string_literal()};
        if (c == '-' || is_digit(c)) return Literal{parse_number()};
        if (c >= 'a' && c <= 'z') {
            std::size_t start = pos_;
            while (is_digit(peek()) || (peek() >= 'a' && peek() <= 'z') || peek() == '_') ++pos_;
            std::string_view word = s_.substr(start, pos_ - start);
            // A function name must touch its parenthesis. "length (@.a)" is therefore looked up as
            // a plain word and fails as unknown.
            if (peek() == '(') return parse_function(word, start);
            if (word == "true") return Literal{true};
            if (word == "false") return Literal{false};
            if (word == "null") return Literal{nullptr};
            pos_ = start;
            fail("unknown word");
        }
        fail("expected a literal, a query or a function");
    }

    // Follows the JSON number grammar: digits are required after '.', and after the exponent mark
    // and its sign, and a leading zero may not be followed by another digit. Unlike parse_int it
    // accepts "-0".
    nlohmann::ordered_json parse_number() {
        std::size_t start = pos_;
        eat('-');
        if (!is_digit(peek())) fail("invalid number");
        if (peek() == '0' && is_digit(peek(1))) fail("invalid number");
        while (is_digit(peek())) ++pos_;
        bool is_float = false;
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            if (!is_digit(peek())) fail("invalid number");
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!is_digit(peek())) fail("invalid number");
            while (is_digit(peek())) ++pos_;
        }
        std::string_view text = s_.substr(start, pos_ - start);
        if (!is_float) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // Integers that fit stay integers. "-0" goes on to become a double, since an integer
            // would lose its sign, and so does an integer too large for 64 bits, such as
            // 9223372036854775808.
            if (ec == std::errc{} && p == text.data() + text.size() && text != "-0") return v;
        }
        // strtod needs a terminated string, and the view points into the middle of the query,
        // hence the copy.
        double d = std::strtod(std::string(text).c_str(), nullptr);
        return d;
    }

    // Picks the function and its parameter types by name, reads the arguments without regard to
    // those types, then checks count and types together. name_start only serves to place the error
    // for an unknown name.
    Operand parse_function(std::string_view name, std::size_t name_start) {
        auto fn = std::make_shared<FunctionCall>();
        std::vector<FnType> params;
        if (name == "length")
            fn->fn = Function::length, params = {FnType::value};
        else if (name == "count")
            fn->fn = Function::count, params = {FnType::nodes};
        else if (name == "match")
            fn->fn = Function::match, params = {FnType::value, FnType::value};
        else if (name == "search")
            fn->fn = Function::search, params = {FnType::value, FnType::value};
        else if (name == "value")
            fn->fn = Function::value, params = {FnType::nodes};
        else {
            pos_ = name_start;
            fail(fmt::format("unknown function '{}'", name));
        }
        DepthGuard guard(*this);
        // parse_primary has already seen this parenthesis, so the result needs no check.
        eat('(');
        skip_blank();
        if (!eat(')')) {
            for (;;) {
                fn->args.push_back(parse_argument());
                skip_blank();
                if (eat(')')) break;
                if (!eat(',')) fail("expected ',' or ')'");
                skip_blank();
            }
        }
        // Must come before the loop below, which indexes args by parameter number.
        if (fn->args.size() != params.size())
            fail(fmt::format("wrong number of arguments to {}", name));
        for (std::size_t i = 0; i < params.size(); ++i) check_argument(fn->args[i], params[i]);
        return fn;
    }

    // An argument may be a single operand or a whole logical expression, and both can begin the
    // same way. It tries the operand first and keeps it if ',' or ')' follows. Otherwise, as with
    // "@.a == 1", it goes back to the start and parses everything again as a logical expression.
    Operand parse_argument() {
        std::size_t save = pos_;
        char c = peek();
        if (c != '!' && c != '(') {
            Operand o = parse_primary();
            std::size_t after = pos_;
            skip_blank();
            if (peek() == ',' || peek() == ')') {
                pos_ = after;
                return o;
            }
            pos_ = save;
        }
        return parse_logical_or();
    }

    // Applies the parameter's declared type: a value parameter takes a literal, a singular query
    // or a function returning a value, so "length(@.*)" is refused. A node-list parameter takes
    // queries of any shape, so "count(@.*)" passes and "count(1)" fails.
    void check_argument(const Operand& arg, FnType param) {
        switch (param) {
            case FnType::value:
                if (auto* q = std::get_if<Query>(&arg)) {
                    if (!q->singular()) fail("a value argument needs a singular query");
                } else if (auto* fn = std::get_if<std::shared_ptr<FunctionCall>>(&arg)) {
                    if (result_type((*fn)->fn) != FnType::value) fail("argument is not a value");
                } else if (std::holds_alternative<std::shared_ptr<LogicalOr>>(arg)) {
                    fail("argument is not a value");
                }
                break;
            case FnType::nodes:
                if (std::holds_alternative<Query>(arg)) break;
                if (auto* fn = std::get_if<std::shared_ptr<FunctionCall>>(&arg);
                    fn && result_type((*fn)->fn) == FnType::nodes)
                    break;
                fail("argument is not a node list");
            case FnType::logical:
                if (std::holds_alternative<Literal>(arg)) fail("argument is not a logical value");
                break;
        }
    }
};

}  // namespace

// Judges by the form of the query, not by a document: "$[0:1]" is not singular although it could
// select at most one element. A query without segments, plain "$" or "@", is singular.
bool Query::singular() const {
    for (const auto& seg : segments) {
        if (seg.descendant || seg.selectors.size() != 1) return false;
        const auto& sel = seg.selectors.front();
        if (!std::holds_alternative<NameSel>(sel) && !std::holds_alternative<IndexSel>(sel))
            return false;
    }
    return true;
}

// The parser's checks rely on this to tell conditions from values, so a new function that does not
// return a value needs its own case; the default would call it a value.
FnType result_type(Function fn) {
    switch (fn) {
        case Function::match:
        case Function::search:
            return FnType::logical;
        default:
            return FnType::value;
    }
}

// The returned tree holds its own strings, so text only has to live for the duration of the call.
// Only Failure becomes an error result; other exceptions, such as a failed allocation, pass
// through to the caller.
std::expected<Query, std::string> parse_json_path(std::string_view text) {
    try {
        return Parser(text).parse_root();
    } catch (const Failure& f) {
        return std::unexpected(f.message);
    }
}

}  // namespace morrowdesk::quote_ops::detail
