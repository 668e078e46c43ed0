// Evaluation of a parsed JSONPath query over a document: node lists, filter logic with the
// "Nothing" value, and the standard functions (I-Regexp through PCRE2).
#include <cmath>
#include <map>
#include <mutex>

#include "base/base.hpp"
#include "quote_ops/json_path_parse.hpp"
#include "quote_ops/quote_ops.hpp"
#include "quote_ops/regex.hpp"

namespace morrowdesk::quote_ops {

using Json = nlohmann::ordered_json;
using detail::CompareOp;
using detail::Function;

namespace {

using NodeList = std::vector<const Json*>;

// A filter operand's value: a JSON value (owned or borrowed) or Nothing.
struct Value {
    // Borrows a node of the document or a literal of the query, so a Value must not outlive
    // either. Results computed by functions go into owned instead. Nothing is not JSON null: for
    // null, ref points at a null node.
    const Json* ref = nullptr;
    std::optional<Json> owned;
    bool nothing() const { return !ref && !owned; }
    // Must not be called on Nothing, where ref is null; callers test nothing() first.
    const Json& get() const { return owned ? *owned : *ref; }
};

// JSON keeps non-negative integers unsigned and negative ones signed; compare both exactly.
__extension__ typedef __int128 Int128;
// Expects an integer node. 128 bits hold both ranges: squeezed into a signed 64-bit type,
// 18446744073709551615 would turn into -1 and equal a real -1.
Int128 integer_of(const Json& j) {
    return j.is_number_unsigned() ? static_cast<Int128>(j.get<std::uint64_t>())
                                  : static_cast<Int128>(j.get<std::int64_t>());
}

bool numbers_equal(const Json& a, const Json& b) {
    // Doubles are exact only up to 2^53, so as doubles 9007199254740993 and 9007199254740992 would
    // be equal. A mixed pair still goes through double, which makes 1 equal to 1.0.
    if (a.is_number_integer() && b.is_number_integer()) return integer_of(a) == integer_of(b);
    return a.get<double>() == b.get<double>();
}

bool deep_equal(const Json& a, const Json& b) {
    // Numbers are handled before the type test because the library gives unsigned, signed and
    // floating-point numbers different types, and 1 and 1.0 would fail it.
    if (a.is_number() && b.is_number()) return numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!deep_equal(a[i], b[i])) return false;
        return true;
    }
    // With equal sizes it is enough that each key of a is found in b with an equal value. Member
    // order is ignored, whereas the == of an ordered_json object would take it into account.
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !deep_equal(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Nothing equals only Nothing, so two absent members compare as equal, but an absent member does
// not equal null.
bool values_equal(const Value& a, const Value& b) {
    if (a.nothing() || b.nothing()) return a.nothing() && b.nothing();
    return deep_equal(a.get(), b.get());
}

// Only two numbers or two strings have an order. For any other pair the answer is false in both
// directions.
bool values_less(const Value& a, const Value& b) {
    if (a.nothing() || b.nothing()) return false;
    const Json& x = a.get();
    const Json& y = b.get();
    if (x.is_number() && y.is_number()) {
        if (x.is_number_integer() && y.is_number_integer()) return integer_of(x) < integer_of(y);
        return x.get<double>() < y.get<double>();
    }
    // UTF-8 byte order is Unicode scalar value order.
    if (x.is_string() && y.is_string())
        return x.get_ref<const std::string&>() < y.get_ref<const std::string&>();
    return false;
}

bool compare(const Value& a, const Value& b, CompareOp op) {
    switch (op) {
        case CompareOp::eq:
            return values_equal(a, b);
        case CompareOp::ne:
            return !values_equal(a, b);
        case CompareOp::lt:
            return values_less(a, b);
        case CompareOp::gt:
            return values_less(b, a);
        // Built from less and equal rather than as the negation of greater: 1 <= "a" must be false
        // although neither side is less, and true <= true must be true although booleans have no
        // order.
        case CompareOp::le:
            return values_less(a, b) || values_equal(a, b);
        case CompareOp::ge:
            return values_less(b, a) || values_equal(a, b);
    }
    return false;
}

// I-Regexp (RFC 9485) to PCRE2: "." excludes only CR and LF, "^" and "$" anchor at the ends
// of the whole text, groups do not capture. Anything outside I-Regexp makes the pattern invalid.
std::optional<std::string> iregexp_to_pcre(std::string_view re) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        if (c == '\\') {
            // A backslash at the very end has nothing to escape, so the pattern is invalid.
            if (i + 1 >= re.size()) return std::nullopt;
            char e = re[++i];
            if (e == 'p' || e == 'P') {
                out += '\\';
                out += e;
                continue;  // the braces follow as ordinary text
            }
            // Escapes missing from this list, such as \d or \w, make the pattern invalid instead
            // of reaching PCRE2 with the meaning they have there.
            static constexpr std::string_view single = "()*+-.?[\\]^{|}nrt";
            if (single.find(e) == std::string_view::npos) return std::nullopt;
            out += '\\';
            out += e;
            continue;
        }
        // Inside a class the characters are copied as they are, so "[.$]" keeps a literal dot and
        // dollar instead of getting the replacements below.
        if (in_class) {
            if (c == ']') in_class = false;
            if (c == '[') return std::nullopt;  // no class subtraction or nesting
            out += c;
            continue;
        }
        switch (c) {
            case '[':
                in_class = true;
                out += c;
                // The ^ is consumed first so that the next test sees the character after it and
                // refuses both "[]" and "[^]". PCRE2 would read a ] in that place as a literal
                // member and carry on with the class.
                if (i + 1 < re.size() && re[i + 1] == '^') out += re[++i];
                if (i + 1 < re.size() && re[i + 1] == ']') return std::nullopt;
                break;
            case '.':
                out += "[^\\n\\r]";
                break;
            case '^':
                out += "\\A";
                break;  // anchors, as common implementations read them
            case '$':
                out += "\\z";
                break;
            case '(':
                // In PCRE2 "(?" opens extensions such as lookahead, which I-Regexp does not have.
                if (i + 1 < re.size() && re[i + 1] == '?') return std::nullopt;
                out += "(?:";
                break;
            default:
                out += c;
        }
    }
    // The pattern ended inside a class that was never closed.
    if (in_class) return std::nullopt;
    return out;
}

// Filters tend to apply one pattern to every array element; compile each pattern once per
// evaluation.
class RegexCache {
public:
    // Returns null for a pattern that cannot be translated or compiled. Failures are cached as an
    // empty optional, so they are not tried again. Pointers handed out stay valid while the cache
    // lives, because map entries do not move on insertion and none are erased.
    const detail::Regex* get(const std::string& pattern, bool anchored) {
        // The flag is part of the key since the same text compiles to two different expressions.
        auto key = std::make_pair(pattern, anchored);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second ? &*it->second : nullptr;
        std::optional<detail::Regex> compiled;
        if (auto translated = iregexp_to_pcre(pattern)) {
            // The group keeps alternatives inside the anchors: "a|b" becomes \A(?:a|b)\z, while
            // \Aa|b\z would also accept "ax".
            std::string full = anchored ? "\\A(?:" + *translated + ")\\z" : *translated;
            compiled = detail::Regex::compile(full);
        }
        auto [pos, _] = cache_.emplace(key, std::move(compiled));
        return pos->second ? &*pos->second : nullptr;
    }

private:
    std::map<std::pair<std::string, bool>, std::optional<detail::Regex>> cache_;
};

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx: the three
// bytes E2 82 AC count as one character.
std::size_t utf8_length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

class Evaluator {
public:
    // Keeps only a reference, so the document must outlive the evaluator.
    explicit Evaluator(const Json& root) : root_(root) {}

    // Each segment turns the previous node list into a new one; a query without segments returns
    // its starting node. Filters call this again for their inner queries, where a relative query
    // starts at the element under test and an absolute one at the root.
    NodeList run(const detail::Query& q, const Json& current) {
        NodeList nodes{q.absolute ? &root_ : &current};
        for (const auto& seg : q.segments) nodes = apply_segment(seg, nodes);
        return nodes;
    }

private:
    const Json& root_;
    // Shared by all filters of one evaluation, nested ones included.
    RegexCache regexes_;

    // Results are not deduplicated: $[0,0] lists the first element twice, and a caller that wants
    // exactly one value sees two.
    NodeList apply_segment(const detail::Segment& seg, const NodeList& input) {
        NodeList out;
        for (const Json* node : input) {
            if (seg.descendant) {
                visit_descendants(*node, [&](const Json& n) { apply_selectors(seg, n, out); });
            } else {
                apply_selectors(seg, *node, out);
            }
        }
        return out;
    }

    template <class F>
    void visit_descendants(const Json& node, F&& f) {
        // The node comes before its children, so matches on a parent precede those on its
        // descendants. The recursion goes as deep as the document is nested.
        f(node);
        if (node.is_array() || node.is_object())
            for (const auto& child : node) visit_descendants(child, f);
    }

    void apply_selectors(const detail::Segment& seg, const Json& node, NodeList& out) {
        for (const auto& sel : seg.selectors) apply_selector(sel, node, out);
    }

    void apply_selector(const detail::Selector& sel, const Json& node, NodeList& out) {
        if (auto* name = std::get_if<detail::NameSel>(&sel)) {
            // A selector that does not suit the node's type selects nothing; it is not an error.
            if (!node.is_object()) return;
            auto it = node.find(name->name);
            if (it != node.end()) out.push_back(&*it);
        } else if (std::holds_alternative<detail::WildcardSel>(sel)) {
            if (node.is_array() || node.is_object())
                for (const auto& child : node) out.push_back(&child);
        } else if (auto* index = std::get_if<detail::IndexSel>(&sel)) {
            if (!node.is_array()) return;
            auto len = static_cast<std::int64_t>(node.size());
            // Negative indexes count from the end: with 3 elements, -1 becomes 2, while -4 becomes
            // -1 and fails the range test below.
            std::int64_t i = index->index < 0 ? len + index->index : index->index;
            if (i >= 0 && i < len) out.push_back(&node[static_cast<std::size_t>(i)]);
        } else if (auto* slice = std::get_if<detail::SliceSel>(&sel)) {
            if (!node.is_array()) return;
            apply_slice(*slice, node, out);
        } else if (auto* filter = std::get_if<detail::FilterSel>(&sel)) {
            if (!node.is_array() && !node.is_object()) return;
            // Each child becomes the current node of the filter expression, for array elements and
            // object member values alike.
            for (const auto& child : node)
                if (eval_or(*filter->expr, child)) out.push_back(&child);
        }
    }

    static void apply_slice(const detail::SliceSel& s, const Json& node, NodeList& out) {
        const std::int64_t len = static_cast<std::int64_t>(node.size());
        const std::int64_t step = s.step;
        // A step of zero would never advance the loops below, so it selects nothing.
        if (step == 0) return;
        auto normalize = [&](std::int64_t i) { return i >= 0 ? i : len + i; };
        std::int64_t start = s.start ? normalize(*s.start) : (step > 0 ? 0 : len - 1);
        // For a negative step the default end is -len - 1, already past the front, so that index 0
        // is included. An explicit -1 would instead be normalized to the last element.
        std::int64_t end = s.end ? normalize(*s.end) : (step > 0 ? len : -len - 1);
        if (step > 0) {
            // Clamping to 0..len lets bounds run past the array: [1:9] on 3 elements visits 1 and
            // 2, and [-2:] on 5 elements visits 3 and 4.
            std::int64_t lower = std::min(std::max(start, std::int64_t{0}), len);
            std::int64_t upper = std::min(std::max(end, std::int64_t{0}), len);
            for (std::int64_t i = lower; i < upper; i += step)
                out.push_back(&node[static_cast<std::size_t>(i)]);
        } else {
            // Going backwards, the start is included and the end is not, so both are clamped to
            // -1..len - 1. With 5 elements, [::-1] gets upper 4 and lower -1 and visits 4 down to
            // 0. For an empty array both are -1 and the loop does not run.
            std::int64_t upper = std::min(std::max(start, std::int64_t{-1}), len - 1);
            std::int64_t lower = std::min(std::max(end, std::int64_t{-1}), len - 1);
            for (std::int64_t i = upper; lower < i; i += step)
                out.push_back(&node[static_cast<std::size_t>(i)]);
        }
    }

    // Stops at the first true term, so later terms are not evaluated.
    bool eval_or(const detail::LogicalOr& e, const Json& current) {
        for (const auto& term : e.terms)
            if (eval_and(term, current)) return true;
        return false;
    }

    bool eval_and(const detail::LogicalAnd& e, const Json& current) {
        for (const auto& term : e.terms)
            if (!eval_basic(term, current)) return false;
        return true;
    }

    bool eval_basic(const detail::BasicExpr& e, const Json& current) {
        // Comparing with negated flips the result exactly when the expression is negated.
        if (auto* paren = std::get_if<detail::ParenExpr>(&e))
            return eval_or(*paren->inner, current) != paren->negated;
        if (auto* test = std::get_if<detail::TestExpr>(&e))
            return eval_logical(test->subject, current) != test->negated;
        // Comparison is the only alternative expected here; std::get throws if the variant holds
        // another one.
        const auto& cmp = std::get<detail::Comparison>(e);
        return compare(eval_value(cmp.lhs, current), eval_value(cmp.rhs, current), cmp.op);
    }

    // An operand read as a logical value: a node list is true when it is not empty.
    bool eval_logical(const detail::Operand& o, const Json& current) {
        // This tests existence, not content: a member that is present but false or null still
        // counts as true.
        if (auto* q = std::get_if<detail::Query>(&o)) return !run(*q, current).empty();
        if (auto* fn = std::get_if<std::shared_ptr<detail::FunctionCall>>(&o))
            return call_logical(**fn, current);
        if (auto* expr = std::get_if<std::shared_ptr<detail::LogicalOr>>(&o))
            return eval_or(**expr, current);
        return false;
    }

    Value eval_value(const detail::Operand& o, const Json& current) {
        // The literal is borrowed from the parsed query, which has to stay alive while the Value
        // is in use.
        if (auto* lit = std::get_if<detail::Literal>(&o)) return Value{&lit->value, {}};
        if (auto* q = std::get_if<detail::Query>(&o)) {
            NodeList nodes = run(*q, current);
            // No node and several nodes both give Nothing, so such a query never compares equal to
            // a JSON value.
            return nodes.size() == 1 ? Value{nodes.front(), {}} : Value{};
        }
        if (auto* fn = std::get_if<std::shared_ptr<detail::FunctionCall>>(&o))
            return call_value(**fn, current);
        return Value{};
    }

    // An operand that is not a query gives an empty list, which count turns into 0 and value into
    // Nothing.
    NodeList eval_nodes(const detail::Operand& o, const Json& current) {
        if (auto* q = std::get_if<detail::Query>(&o)) return run(*q, current);
        return {};
    }

    // The arguments are indexed without a size check, so their number must already be right when
    // this runs.
    Value call_value(const detail::FunctionCall& fn, const Json& current) {
        switch (fn.fn) {
            case Function::length: {
                Value v = eval_value(fn.args[0], current);
                if (v.nothing()) return {};
                const Json& j = v.get();
                // Strings are measured in code points, arrays and objects by their number of
                // entries. Numbers, booleans and null have no length and give Nothing.
                if (j.is_string())
                    return Value{nullptr, Json(utf8_length(j.get_ref<const std::string&>()))};
                if (j.is_array() || j.is_object()) return Value{nullptr, Json(j.size())};
                return {};
            }
            case Function::count:
                return Value{nullptr, Json(eval_nodes(fn.args[0], current).size())};
            case Function::value: {
                NodeList nodes = eval_nodes(fn.args[0], current);
                return nodes.size() == 1 ? Value{nodes.front(), {}} : Value{};
            }
            default:
                return {};
        }
    }

    // Needs two arguments. Function::match must cover the whole string, while any other function
    // that gets here is run as an unanchored search.
    bool call_logical(const detail::FunctionCall& fn, const Json& current) {
        Value subject = eval_value(fn.args[0], current);
        Value pattern = eval_value(fn.args[1], current);
        if (subject.nothing() || pattern.nothing() || !subject.get().is_string() ||
            !pattern.get().is_string())
            return false;
        const auto* re =
            regexes_.get(pattern.get().get_ref<const std::string&>(), fn.fn == Function::match);
        // An invalid pattern answers false instead of raising an error, so a negated call with
        // such a pattern is true.
        return re && re->search(subject.get().get_ref<const std::string&>()).has_value();
    }
};

}  // namespace

// The returned pointers aim into document, which must outlive them and stay unchanged. The only
// error returned comes from parsing the path; a query that matches nothing gives an empty list.
std::expected<std::vector<const nlohmann::ordered_json*>, std::string> evaluate_json_path(
    std::string_view path, const nlohmann::ordered_json& document) {
    MD_ASSIGN_OR_RETURN(auto query, detail::parse_json_path(path));
    Evaluator ev(document);
    return ev.run(query, document);
}

}  // namespace morrowdesk::quote_ops
