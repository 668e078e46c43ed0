// JSONPath (RFC 9535): line 1 the query, the rest the document.

#include "fuzz_input.hpp"
#include "quote_ops/quote_ops.hpp"

#include <nlohmann/json.hpp>

namespace quote_ops = morrowdesk::quote_ops;

// Runs one query through three JSONPath entry points over the same document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = morrowdesk::fuzz::split_lines(data, size, 1);
    auto doc = nlohmann::ordered_json::parse(in.rest, nullptr, false);
    // With exceptions off, a malformed body parses to a discarded value; null replaces it so the
    // query is still exercised.
    if (doc.is_discarded()) doc = nullptr;
    (void)quote_ops::evaluate_json_path(in.lines[0], doc);
    (void)quote_ops::resolve_json_series(doc, in.lines[0]);
    (void)quote_ops::resolve_json_path(doc, in.lines[0]);
    return 0;
}
