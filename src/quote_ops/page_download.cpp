// One item's quote page: server lookup, download or rendering, extraction, and the failure
// texts and log line of a quote fetch.
#include <fmt/format.h>

#include <charconv>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/item.hpp"
#include "models/json_error.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/fetch_outcome.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::quote_ops {

namespace {

// Turns one portfolio item into a quote result, carrying failures as text inside that result.
// fetch_quote_for_item looks up the item's server, builds the URL, then either asks the sidecar or
// issues a GET whose body goes through read_http_response_body. Both paths end in a
// QuoteExtraction, whose error text gains the size and content type before the fields are copied
// out. Early exits share one lambda that fills the same outcome object, so what was already set
// there, such as the URL, survives a failure.
constexpr std::string_view PAGE_LOG_TARGET = "app_lib::quote_ops";

// A header value counts only when it is visible ASCII and tabs throughout.
std::optional<std::string> header_value(const HttpPageResponse& r, std::string_view name) {
    // The first header with a matching name decides: if its value is rejected, a later duplicate
    // is not consulted.
    for (const auto& [k, v] : r.headers) {
        if (!base::ascii_iequals(k, name)) continue;
        for (unsigned char c : v)
            if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// Absent, rejected and blank header values all read the same in a message.
std::string or_unavailable(const std::optional<std::string>& v) {
    if (!v || base::trim_ascii_whitespace(*v).empty()) return "unavailable";
    return std::string(base::trim_ascii_whitespace(*v));
}

// The body as text, taken over: a valid page (the common case) is not copied.
std::string valid_utf8_text(std::string&& bytes) {
    if (base::is_valid_utf8(bytes)) return std::move(bytes);
    std::string text = models::to_valid_utf8(bytes);
    bytes = std::string();
    return text;
}

// A kilobyte is 1024 bytes here, shown with one decimal: 1536 bytes gives "1.5".
std::string kilobytes(std::uint64_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0);
}

}  // namespace

std::string download_service_missing(std::string_view name) {
    return "quote download service `" + std::string(name) + "` is not installed";
}

std::string format_http_body_error(std::string_view failure, std::uint64_t bytes_received,
                                   std::optional<std::uint64_t> content_length,
                                   const std::optional<std::string>& content_type,
                                   const std::optional<std::string>& content_encoding) {
    // A stream that broke after 300 of 1000 announced bytes reads "partial body; 300 bytes
    // received; content-length: 1000 bytes"; only zero received bytes count as an empty body.
    return fmt::format(
        "{} ({}; {} bytes received; content-length: {}; content-type: {}; content-encoding: {})",
        failure, bytes_received == 0 ? "empty body" : "partial body", bytes_received,
        content_length ? fmt::format("{} bytes", *content_length) : std::string("unknown"),
        or_unavailable(content_type), or_unavailable(content_encoding));
}

std::expected<ResponseBody, BodyFailure> read_http_response_body(HttpPageResponse&& response) {
    std::optional<std::uint64_t> content_length;
    if (auto v = header_value(response, "Content-Length")) {
        std::uint64_t n = 0;
        auto t = base::trim_ascii_whitespace(*v);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole trimmed value has to parse. "1024" counts, while "1024, 1024", an empty value
        // or a number beyond 64 bits leaves the length unknown without failing the read, since the
        // length only feeds the failure text.
        if (ec == std::errc{} && p == t.data() + t.size()) content_length = n;
    }
    auto content_type = header_value(response, "Content-Type");
    // A broken stream fails the read even when bytes arrived: the partial body is dropped and only
    // its size is passed on.
    if (response.body_error) {
        auto encoding = header_value(response, "Content-Encoding");
        return std::unexpected(
            BodyFailure{format_http_body_error(*response.body_error, response.body.size(),
                                               content_length, content_type, encoding),
                        response.body.size()});
    }
    return ResponseBody{valid_utf8_text(std::move(response.body)), std::move(content_type)};
}

void add_extraction_diagnostics(std::optional<std::string>& error, std::uint64_t body_length,
                                const std::optional<std::string>& content_type) {
    // An extraction without an error stays untouched. Otherwise 2048 bytes without a type append "
    // (downloaded data: 2048 bytes / 2.0 KB; content-type: unavailable)".
    if (!error) return;
    *error += fmt::format(" (downloaded data: {} bytes / {} KB; content-type: {})", body_length,
                          kilobytes(body_length), or_unavailable(content_type));
}

QuoteExtraction map_sidecar_to_extraction(const models::JsSidecarResponse& response,
                                          const models::QuoteServer& server,
                                          const Cancelled& cancelled) {
    // For every selector mode but JSONPath, an answer without an error is treated as a rendered
    // page, and the fields are read out of its raw body here. A JSONPath server, or an answer with
    // an error, keeps the sidecar's own fields.
    if (server.selector_mode != models::QuoteSelectorMode::json_path && !response.error)
        return extract_quote_fields(response.raw_body, server, cancelled);
    QuoteExtraction out = response;
    // Keeps the rule that an extraction without a price says why; an error the sidecar gave is not
    // overwritten.
    if (!out.price && !out.error) out.error = "jsRendered sidecar did not return a price";
    return out;
}

// Only symbol, timestamp and error are filled in; the other result fields keep their defaults.
std::pair<models::InvestmentItem, models::QuoteResultOut> quote_error(
    const models::InvestmentItem& item, std::string error, std::string timestamp) {
    models::QuoteResultOut r;
    r.symbol = item.symbol;
    r.timestamp = std::move(timestamp);
    r.error = std::move(error);
    return {item, std::move(r)};
}

void log_quote_fetch_failure(std::string_view item_name,
                             const std::optional<std::string>& server_url,
                             std::optional<std::uint64_t> downloaded_size, std::string_view error) {
    // Tested first so that the trimming and formatting below are skipped when warnings are off.
    if (!logging::enabled(logging::Level::Warn, PAGE_LOG_TARGET)) return;
    std::string url = server_url && !base::trim_ascii_whitespace(*server_url).empty()
                          ? std::string(base::trim_ascii_whitespace(*server_url))
                          : std::string("n/a");
    // A size of 0 is a real value and prints as "0" and "0.0"; only an absent size becomes "n/a".
    std::string size = downloaded_size ? std::to_string(*downloaded_size) : std::string("n/a");
    std::string kb = downloaded_size ? kilobytes(*downloaded_size) : std::string("n/a");
    logging::write(logging::Level::Warn, PAGE_LOG_TARGET,
                   fmt::format("quote fetch failed: item='{}' server_url='{}' "
                               "downloaded_file_size='{}' downloaded_file_size_kb='{}' error='{}'",
                               item_name, url, size, kb, error));
}

QuoteFetchOutcome fetch_quote_for_item(const models::InvestmentItem& item,
                                       const QuoteServerMap& servers, const PageGetter& get,
                                       const SidecarRunner& sidecar,
                                       const SidecarCancelled& cancelled) {
    // Taken once, before the download, so success and failure alike carry the time the fetch began
    // rather than when it ended.
    const std::string timestamp = native_utils::now_utc_timestamp_millis_zero();
    QuoteFetchOutcome out;
    // Returns a copy of the shared outcome, so a branch that wants to report a size must assign
    // downloaded_size before calling this.
    auto fail = [&](std::string error) {
        auto [it, result] = quote_error(item, std::move(error), timestamp);
        out.item = std::move(it);
        out.result = std::move(result);
        return out;
    };
    if (!item.server_id) return fail("Server not configured");
    auto found = servers.find(*item.server_id);
    if (found == servers.end()) return fail("Server not found");
    // Refers into the caller's map, so that entry has to stay in place until the fetch returns.
    const models::QuoteServer& server = found->second;
    // Set before the branch so that script-rendered servers report a URL too, although the sidecar
    // is handed the server and symbol instead.
    out.server_url = native_utils::build_quote_url(server.url, item.symbol);

    QuoteExtraction extraction;
    std::optional<std::string> content_type;
    if (server.js_rendered) {
        // Calling an empty std::function throws std::bad_function_call, so an absent sidecar is
        // turned into a failure text first.
        std::expected<models::JsSidecarResponse, std::string> answer =
            sidecar ? sidecar(server, item.symbol, cancelled)
                    : std::unexpected(download_service_missing("sidecar"));
        if (!answer) {
            // A failed sidecar run counts as 0 bytes, whereas the two lookup failures above leave
            // the size untouched.
            out.downloaded_size = 0;
            return fail(std::move(answer.error()));
        }
        extraction = map_sidecar_to_extraction(*answer, server, cancelled);
    } else {
        auto response = get(*out.server_url);
        if (!response) {
            out.downloaded_size = 0;
            return fail("HTTP response error: " + response.error());
        }
        // Anything outside 200 to 299 fails, so a 304 that gets this far does too, and a body that
        // came with it is not counted.
        if (response->status < 200 || response->status > 299) {
            out.downloaded_size = 0;
            return fail("HTTP response error " +
                        sidecar_runtime::status_with_reason(response->status));
        }
        auto body = read_http_response_body(std::move(*response));
        if (!body) {
            out.downloaded_size = body.error().bytes_received;
            return fail(std::move(body.error().text));
        }
        content_type = body->content_type;
        // A cancelled run also stops the parse of a page that is still under way.
        extraction = extract_quote_fields(std::move(body->text), server, cancelled);
    }

    // The price test comes first because the message dereferences the price.
    if (extraction.price && logging::enabled(logging::Level::Trace, PAGE_LOG_TARGET))
        logging::write(logging::Level::Trace, PAGE_LOG_TARGET,
                       fmt::format("fetched {} {} quote: {}", item.name, timestamp,
                                   native_utils::format_debug_number(*extraction.price)));
    // Has to run before the error is moved into the result. The sidecar path collects no content
    // type, so its errors say "unavailable".
    add_extraction_diagnostics(extraction.error, extraction.body_length, content_type);
    // Extraction errors leave through here and not through fail, so the body size and any fields
    // found alongside the error are kept.
    out.item = item;
    out.result.symbol = item.symbol;
    out.result.timestamp = timestamp;
    out.result.price = extraction.price;
    out.result.open = extraction.open;
    out.result.low = extraction.low;
    out.result.high = extraction.high;
    out.result.volume = extraction.volume;
    out.result.error = std::move(extraction.error);
    out.downloaded_size = extraction.body_length;
    return out;
}

}  // namespace morrowdesk::quote_ops
