#pragma once
// Private to quote_ops: the parsed HTML document behind the HTML and table rules, and the
// steps those rules share.

#include <chrono>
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
// The parser's work grows with the square of the nesting (each new element looks through the
// open ones), so a page that nests elements deeper than browsers build their trees is refused.
inline constexpr std::size_t HTML_DEPTH_LIMIT = 512;
// A page's tree takes tens of bytes for each byte of the page (about 110 for a page of nothing but
// the smallest elements side by side). The parser copies formatting elements that are still open
// into every later paragraph, so a few hundred of them left open make a small page build gigabytes:
// a parse whose memory passes this many bytes per byte of the page, plus a base for small pages,
// is refused.
inline constexpr std::size_t HTML_TREE_BYTES_PER_INPUT_BYTE = 128;
inline constexpr std::size_t HTML_TREE_BASE_BYTES = 16u * 1024 * 1024;
// And no parse takes more than a legitimate page of the largest size: HTML_INPUT_LIMIT of table
// rows takes 1,265 MiB. (Pages parse side by side only while they add up to 8 MiB, so parses at
// once stay within 128 x 8 MiB and the base for each.)
inline constexpr std::size_t HTML_TREE_LIMIT_BYTES = 1300u * 1024 * 1024;
// The most processor time a parse may use (its own thread's, so a busy machine never fails a
// page); a page of the largest size parses in a fraction of it.
inline constexpr std::chrono::milliseconds HTML_PARSE_TIME_LIMIT{20'000};

// An HTML5 document parsed once (error recovery as browsers do), queried with CSS selectors.
// The parse stops early, leaving a failure text, when the page nests too deep, when its tree
// outgrows the memory its size allows, when it has used up its processor time, when `cancelled`
// answers true or when the process is shutting down.
class HtmlDocument {
public:
    explicit HtmlDocument(std::string_view body, const Cancelled& cancelled = {},
                          std::chrono::milliseconds time_limit = HTML_PARSE_TIME_LIMIT);
    ~HtmlDocument();
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;

    // Why the page was not parsed to its end; nothing when it was.
    const std::optional<std::string>& failure() const;

    // Every element matching the selector list, in document order, each once; nothing when the
    // selector list does not parse. A failed document has no elements.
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
                                                        const models::QuoteServer& server,
                                                        const Cancelled& cancelled = {});

}  // namespace morrowdesk::quote_ops::detail
