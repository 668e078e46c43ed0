// The "jsonPath" selector mode: one path per quote field over a JSON body.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/base.hpp"
#include "models/json_text.hpp"
#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/extract_internal.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

namespace {

constexpr std::string_view NOT_GREATER_THAN_ZERO = "Extracted quote price must be greater than 0";

}  // namespace

// Writes the shortest digits that read back as the same double, without an exponent: 1e-7 becomes
// 0.0000001. The largest double takes 309 digits, which fits the buffer.
std::string format_plain_decimal(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return fmt::format("{}", value);
    return std::string(buf, end);
}

// There are three outcomes: a number, nothing, or an error. Nothing is returned only for an
// optional path that is blank or matches no node; several matches or a wrong type are errors for
// optional paths too.
std::expected<std::optional<double>, std::string> extract_json_path_fields(
    const nlohmann::ordered_json& document, std::string_view number_format, std::string_view path,
    bool required) {
    if (base::trim_ascii_whitespace(path).empty()) {
        if (required) return std::unexpected(std::string("Required price JSONPath is empty"));
        return std::nullopt;
    }
    auto nodes = evaluate_json_path(path, document);
    if (!nodes) return std::unexpected("Invalid JSONPath: " + nodes.error());
    if (nodes->empty()) {
        if (!required) return std::nullopt;
        return std::unexpected(std::string("JSONPath must resolve to exactly one value (found 0)"));
    }
    if (nodes->size() > 1)
        return std::unexpected(
            fmt::format("JSONPath must resolve to exactly one value (found {})", nodes->size()));
    // The node pointers aim into document, so this reference is valid only as long as the caller
    // keeps it.
    const auto& node = *nodes->front();
    if (node.is_number()) {
        double v = node.get<double>();
        if (!std::isfinite(v))
            return std::unexpected(std::string("JSONPath value is not a finite number"));
        return v;
    }
    if (node.is_string()) {
        auto v = native_utils::parse_number(node.get_ref<const std::string&>(), number_format);
        if (!v)
            return std::unexpected(
                std::string("JSONPath value could not be converted to a number"));
        return v;
    }
    return std::unexpected(
        std::string("JSONPath must resolve to a scalar number or numeric string"));
}

// Needs out.raw_body to be filled already. Any problem with the price returns early, so the other
// fields are looked up only once a valid price exists.
void detail::extract_json_path_quote(QuoteExtraction& out, const models::QuoteServer& server) {
    if (!server.json_path) {
        out.error = "JSONPath configuration is missing";
        return;
    }
    auto document = models::parse_json_text(out.raw_body);
    if (!document) {
        // The parser's detail goes to selector_error, while error gets a short fixed text.
        out.selector_error = "Invalid JSON: " + document.error().display();
        out.error = "Invalid JSON response";
        return;
    }
    const auto& paths = *server.json_path;
    auto price = extract_json_path_fields(*document, server.number_format, paths.price, true);
    if (!price) {
        out.selector_error = price.error();
        out.error = price.error();
        return;
    }
    // A required path never answers "nothing": no match is an error above.
    double value = price->value_or(0.0);
    // The finite test is repeated because a number parsed from a string leaves
    // extract_json_path_fields without one. Zero and negative prices are refused as well.
    if (!std::isfinite(value) || value <= 0) {
        out.selector_error = std::string(NOT_GREATER_THAN_ZERO);
        out.error = std::string(NOT_GREATER_THAN_ZERO);
        return;
    }
    out.price = value;
    out.selector_result = "JSONPath matched";
    out.raw = format_plain_decimal(value);
    // Errors are dropped here: an optional path that matches two nodes leaves its field empty,
    // just like a path that is not configured.
    auto optional_field = [&](const std::optional<std::string>& path) -> std::optional<double> {
        if (!path) return std::nullopt;
        auto r = extract_json_path_fields(*document, server.number_format, *path, false);
        return r ? *r : std::nullopt;
    };
    out.open = optional_field(paths.open);
    out.low = optional_field(paths.low);
    out.high = optional_field(paths.high);
    out.volume = optional_field(paths.volume);
}

}  // namespace morrowdesk::quote_ops
