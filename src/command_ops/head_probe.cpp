// The HEAD probe behind get_url_content_length_head: a HEAD request through the shared HTTP
// client (the user's proxy choice applies) that follows at most 8 redirects and reads only the
// final response's headers.

#include <atomic>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "command_ops/command_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::command_ops {

namespace {
constexpr long MAX_REDIRECTS = 8;
// Atomic because the test setter below may write it while a probe on another thread reads it. The
// value is in milliseconds, so 30'000 is 30 seconds, and a probe loads it once when it builds its
// request: a later change affects later probes.
std::atomic<long long> g_time_limit_ms{30'000};

std::string status_text(long code) {
    // int_to_status maps a code that Beast does not list to its unknown status, whose reason text
    // is the literal compared below. So 404 becomes "404 Not Found", while 599 becomes "599
    // <unknown status code>" and the number still reaches the user.
    auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(code)));
    if (reason == "<unknown-status>") return std::to_string(code) + " <unknown status code>";
    return std::to_string(code) + " " + std::string(reason);
}
}  // namespace

void set_head_probe_time_limit_for_testing(std::chrono::milliseconds limit) {
    g_time_limit_ms = limit.count();
}

// Gives the length, or none when the text is not one plain decimal number that fits 64 bits. For
// example " +42 " gives 42, while "", "-1", "4 2" and "42, 42" give none.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        // This runs over the untrimmed value, so a control or non-ASCII byte rejects the header
        // even at its ends. Tab is exempt because the trimming below accepts it as padding.
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // from_chars does not accept a leading plus, so one is dropped here. A second one, as in
    // "++5", stays and fails the digit check.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // After the digit check the failure left is overflow: 18446744073709551616, one above the
    // 64-bit maximum, gives none instead of a wrapped number.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// The two layers of the result mean different things. An error is a client, transport or status
// failure with a text for the user; a success holding none means the server answered but gave no
// usable length.
std::expected<std::optional<std::uint64_t>, std::string> get_url_content_length_head(
    const std::string& url) {
    auto client = sidecar_runtime::build_http_client();
    if (!client) return std::unexpected("failed to build HEAD client: " + client.error());
    sidecar_runtime::HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    request.max_redirects = MAX_REDIRECTS;
    request.timeout = std::chrono::milliseconds(g_time_limit_ms.load());
    auto response = client->send(request);
    if (!response)
        return std::unexpected("HEAD request failed for '" + url + "': " + response.error());
    const long code = response->status;
    // The status tested is that of the response the client finally returns, so a 3xx that is still
    // there after redirect handling counts as a failure too.
    if (code < 200 || code > 299) {
        return std::unexpected("HEAD request failed for '" + url + "' with status " +
                               status_text(code));
    }
    auto length = response->header("content-length");
    // A missing header is a success without a length, the same answer that a malformed value gets
    // from the parser, so callers cannot tell the two apart.
    if (!length) return std::optional<std::uint64_t>{};
    return parse_content_length(*length);
}

}  // namespace morrowdesk::command_ops
