#pragma once
// Private to quote_ops: the syntax tree of an RFC 9535 JSONPath query and its parser.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morrowdesk::quote_ops::detail {

struct LogicalOr;
struct FunctionCall;

struct NameSel {
    std::string name;
};
struct WildcardSel {};
struct IndexSel {
    std::int64_t index = 0;
};
struct SliceSel {
    std::optional<std::int64_t> start, end;
    std::int64_t step = 1;
};
struct FilterSel {
    std::shared_ptr<LogicalOr> expr;
};
using Selector = std::variant<NameSel, WildcardSel, IndexSel, SliceSel, FilterSel>;

struct Segment {
    bool descendant = false;
    std::vector<Selector> selectors;
};

struct Query {
    bool absolute = true;  // "$" rather than "@"
    std::vector<Segment> segments;
    // Only child segments with one name or index selector each: yields at most one node.
    bool singular() const;
};

enum class FnType { value, logical, nodes };

// An operand of a comparison or a function argument.
struct Literal {
    nlohmann::ordered_json value;
};
using Operand =
    std::variant<Literal, Query, std::shared_ptr<FunctionCall>, std::shared_ptr<LogicalOr>>;

enum class CompareOp { eq, ne, lt, le, gt, ge };

struct Comparison {
    Operand lhs, rhs;
    CompareOp op = CompareOp::eq;
};
struct TestExpr {
    bool negated = false;
    Operand subject;  // a Query or a FunctionCall
};
struct ParenExpr {
    bool negated = false;
    std::shared_ptr<LogicalOr> inner;
};
using BasicExpr = std::variant<Comparison, TestExpr, ParenExpr>;

struct LogicalAnd {
    std::vector<BasicExpr> terms;
};
struct LogicalOr {
    std::vector<LogicalAnd> terms;
};

enum class Function { length, count, match, search, value };

struct FunctionCall {
    Function fn = Function::length;
    std::vector<Operand> args;
};

FnType result_type(Function fn);

// Parses a whole query; the error describes what is wrong and where (a byte offset).
std::expected<Query, std::string> parse_json_path(std::string_view text);

}  // namespace morrowdesk::quote_ops::detail
