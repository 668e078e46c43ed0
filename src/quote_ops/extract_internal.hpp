#pragma once
// Private to quote_ops: the parsed HTML document behind the HTML and table rules, and the
// steps those rules share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "quote_ops/quote_ops.hpp"

struct myhtml_tree_node;

namespace morrowdesk::quote_ops::detail {

using HtmlNode = myhtml_tree_node*;

// The most of a body the HTML parser is given (the download size limit).
inline constexpr std::size_t HTML_INPUT_LIMIT = 32u * 1024 * 1024;

// An HTML5 document parsed once (error recovery as browsers do), queried with CSS selectors.
class HtmlDocument {
public:
    explicit HtmlDocument(std::string_view body);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Every element matching the selector list, in document order, each once; nothing when the
    // selector list does not parse.
    std::optional<std::vector<HtmlNode>> select(std::string_view selector) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a selector list parses, without a document (the table stage checks this first).
bool selector_parses(std::string_view selector);

// All text below the element (script and style included, comments not), normalised.
std::string normalize_cell_text(HtmlNode element);
// The normalised texts of the row's direct td/th children, in order.
std::vector<std::string> row_cells(HtmlNode row);
// Every tr element: the node itself when it is one, else all below it in document order.
void collect_rows(HtmlNode container, std::vector<HtmlNode>& rows);

// The value text picked by a rule's pattern: "(?s)" + trimmed pattern, first match, then the
// group named like the field, group 1 or the whole match, whichever took part first; trimmed.
struct Capture {
    std::optional<std::string> value;
    std::optional<std::string> error;  // "Invalid regex", "Regex no match"
};
Capture capture_value(std::string_view text, const std::optional<std::string>& pattern,
                      std::string_view field);

void extract_json_path_quote(QuoteExtraction& out, const models::QuoteServer& server);

// An extraction with the per-rule match records its fields were picked from: a server test
// answers with these instead of parsing the page a second time.
struct ExtractionWithMatches {
    QuoteExtraction fields;
    bool rules_applied = false;  // an "html" or "table" server: `matches` is what the rules gave
    std::optional<std::vector<models::TableRuleMatchOut>> matches;
};
ExtractionWithMatches extract_quote_fields_with_matches(std::string body,
                                                        const models::QuoteServer& server);

}  // namespace morrowdesk::quote_ops::detail
