#pragma once
// Private to drive_sync: the Google records and the shared helpers of the module's files. Their
// JSON forms are in drive_sync/google_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive_sync/drive_sync.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::drive_sync {

// The body of a successful token-endpoint answer.
struct GoogleTokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    std::string token_type;
    std::string scope;
    std::optional<std::string> refresh_token;
    std::string id_token;
};

struct GoogleOAuthErrorResponse {
    std::string error;
    std::optional<std::string> error_description;
};

// A new client with the defaults for Google requests: no shared proxy settings, the proxy
// variables of the environment, the trust anchors of the endpoint settings.
sidecar_runtime::HttpClient google_http_client();

// Drive answered 401 to a request that carried `rejected`: the token is dropped from the session
// when it is the cached one (it may still look fresh for up to an hour), and a token is got
// anew, by a refresh unless another request already made one. The refresh's failure is
// returned as it stands; after invalid_grant it asks the user to reconnect the account.
std::expected<std::string, std::string> renew_rejected_drive_token(std::string_view rejected);

// Why a Drive request got no answer. `token` marks a failure to get a new token after Drive
// rejected the one the request carried: its text is meant for the user as it stands.
struct DriveSendFailure {
    std::string text;
    bool token = false;
};
// Sends `request` with `access_token` as its bearer credential; a 401 answer renews the token
// and sends the request once more (`renewed`, when given, receives the new token). Callbacks of
// the request see both answers, so they must take an error status as no body.
std::expected<sidecar_runtime::HttpResponse, DriveSendFailure> send_drive_request(
    const sidecar_runtime::HttpClient& client, sidecar_runtime::HttpRequest request,
    std::string_view access_token, std::string* renewed = nullptr);
// The failure as the caller words it: `context` before the client's message; a token failure
// alone.
std::string drive_send_failure_text(std::string_view context, const DriveSendFailure& failure);

struct UrlParts {
    std::string scheme, host, path;
    std::optional<std::string> port, user, password, query, fragment;
};
// An absolute URL in parts (the port only when written), or the parser's message.
std::expected<UrlParts, std::string> parse_url(const std::string& url);

// "<message> (os error N)"
std::string os_error_text(int error);

bool is_blank(std::string_view s);
// Log form: "Some(n)" or "None".
std::string optional_total_text(std::optional<std::uint64_t> total);
// SHA-256 of the bytes as lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

// One authorised GET of a body of known size, read chunk by chunk into a buffer reserved for
// that size. Each failure keeps its kind so the caller can word it.
struct BoundedFetchError {
    enum Kind { Url, Transport, Status, Length, Exceeded, Read } kind;
    std::string detail;  // the client's message (Transport, Read), the URL builder's (Url)
    long status = 0;     // Status
};
std::expected<std::string, BoundedFetchError> fetch_bounded(
    const sidecar_runtime::HttpClient& client, std::string_view url, std::string_view access_token,
    std::chrono::milliseconds timeout, std::uint64_t expected_size, std::uint64_t hard_limit,
    const std::function<void(std::uint64_t received)>& on_chunk);
std::string_view trim_ascii(std::string_view s);

}  // namespace morrowdesk::drive_sync
