// Trying a quote server definition from the editor: download, extraction and match records,
// with every failure in the record.
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/extract_internal.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::quote_ops {

// Runs one server definition against a symbol and stores nothing. A js_rendered server goes
// through the sidecar, others through an HTTP client made for this call; both paths fill the same
// extraction, which is then copied into the answer with its match records and diagnostics.
// Expected failures come back as the error of the result, not as exceptions.
models::TestServerResultOut test_server(const models::QuoteServer& server,
                                        const std::string& symbol,
                                        const PageGetterFactory& make_client,
                                        const SidecarRunner& sidecar) {
    models::TestServerResultOut out;
    // Returns a copy of out as filled so far, so anything set before the call, such as
    // body_length, reaches the caller with the error.
    auto failed = [&](std::string error) {
        out.error = std::move(error);
        return out;
    };
    QuoteExtraction extraction;
    // Stays false on the sidecar path, so the match records are then built by attach_table_matches
    // below.
    bool rules_applied = false;
    std::optional<std::string> content_type;
    if (server.js_rendered) {
        std::expected<models::JsSidecarResponse, std::string> answer =
            sidecar ? sidecar(server, symbol, {})
                    : std::unexpected(download_service_missing("sidecar"));
        if (!answer) return failed(std::move(answer.error()));
        extraction = map_sidecar_to_extraction(*answer, server);
    } else {
        const std::string url = native_utils::build_quote_url(server.url, symbol);
        if (!make_client) return failed(download_service_missing("make_client"));
        auto get = make_client();
        if (!get) return failed("Failed to initialize HTTP client");
        auto response = (*get)(url);
        if (!response) return failed("HTTP response error " + response.error());
        // Only 200 to 299 passes: a 304 or 404 ends here before its body is read.
        if (response->status < 200 || response->status > 299)
            return failed("HTTP response error " +
                          sidecar_runtime::status_with_reason(response->status));
        auto body = read_http_response_body(std::move(*response));
        if (!body) {
            // Keeps the number of bytes that arrived before the read failed.
            out.body_length = body.error().bytes_received;
            return failed(std::move(body.error().text));
        }
        content_type = body->content_type;
        auto with_matches =
            detail::extract_quote_fields_with_matches(std::move(body->text), server);
        extraction = std::move(with_matches.fields);
        rules_applied = with_matches.rules_applied;
        out.table_matches = std::move(with_matches.matches);
    }
    // Measured before the move below, which may leave raw_body empty.
    extraction.body_length = extraction.raw_body.size();
    static_cast<QuoteExtraction&>(out) = std::move(extraction);
    // The rules already ran on a downloaded body during extraction: their records are the
    // matches.
    if (!rules_applied) attach_table_matches(out, server);
    add_extraction_diagnostics(out.error, out.body_length, content_type);
    return out;
}

}  // namespace morrowdesk::quote_ops
