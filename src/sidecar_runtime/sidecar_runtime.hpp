#pragma once
// The one HTTP client every download uses: a browser's user agent, fixed time limits and the
// user's proxy choice, built anew for each run so a changed setting applies to the next run.
//
//   auto client = sidecar_runtime::build_http_client();
//   if (!client) return std::unexpected(client.error());
//   auto response = client->get("https://example.com/quote?s=ABC");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morrowdesk::sidecar_runtime {

inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr std::chrono::milliseconds CONNECT_TIME_LIMIT{10'000};
inline constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{20'000};
// The most a response body may hold once decoded (gzip, brotli …), unless a request says
// otherwise: a quote page, a price history or a statistics page is far smaller, and a body
// without limit (or a small compressed one that expands to gigabytes) would take the memory.
inline constexpr std::uint64_t DOWNLOAD_SIZE_LIMIT = 32ull * 1024 * 1024;

// The proxy fields of the application settings.
struct ProxyChoice {
    bool use_system = true;
    bool enabled = false;
    std::string url;
    std::string bypass = "localhost,127.0.0.1";
};

// The proxy variables of the environment, read when a client is built. The upper-case names
// count too (the transfer library alone would ignore HTTP_PROXY); lower-case wins.
struct EnvironmentProxies {
    std::string http;      // http_proxy, HTTP_PROXY
    std::string https;     // https_proxy, HTTPS_PROXY
    std::string all;       // all_proxy, ALL_PROXY
    std::string no_proxy;  // no_proxy, NO_PROXY
    static EnvironmentProxies from_environment();
};

struct HttpClientConfig {
    std::string user_agent{BROWSER_USER_AGENT};
    std::chrono::milliseconds connect_timeout = CONNECT_TIME_LIMIT;
    std::chrono::milliseconds request_timeout = REQUEST_TIME_LIMIT;  // 0: no limit
    std::uint64_t max_body_bytes = DOWNLOAD_SIZE_LIMIT;               // 0: no limit
    // The manual proxy carries every request except those to hosts in manual_no_proxy.
    std::optional<std::string> manual_proxy;
    std::string manual_no_proxy;
    // Used only without a manual proxy.
    EnvironmentProxies environment;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Replaces the client's request time limit for this request; 0 means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    bool follow_redirects = true;
    long max_redirects = 10;
    // Replaces the client's size limit for the decoded body (which applies to bodies kept in
    // memory; a streamed body has none unless set here); 0 means no limit. Past it the
    // transfer stops (decompression too) and fails with "response body exceeds the size
    // limit of N bytes".
    std::optional<std::uint64_t> max_body_bytes;
    // Streams the body instead of collecting it; returning false stops the transfer.
    std::function<bool(std::string_view chunk)> on_body;
    // Streams the body into this file (created or truncated, owner-only, synced at the end)
    // instead of memory, for large transfers. A failed transfer removes the file.
    std::optional<std::filesystem::path> output_file;
    // Polled while the transfer runs; returning true stops it.
    std::function<bool()> cancelled;
    // A body that breaks after the final response's headers arrived (closed connection,
    // time-out, bad encoding) still gives the response: its status, headers, the bytes
    // received so far and `body_error`. Cancelling or a reader's stop stay failures.
    bool keep_partial_body = false;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
    std::string body;                                          // empty when streamed
    std::string effective_url;
    // Set only with `keep_partial_body`: the library's text for the broken body.
    std::optional<std::string> body_error;

    // First header of that name, compared without letter case.
    std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}
    const HttpClientConfig& config() const { return config_; }

    // Any status is a response; failures are transport failures with the library's text.
    std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
    std::expected<HttpResponse, std::string> get(std::string_view url) const;
    // A GET that keeps a broken body (keep_partial_body), as page downloads read it.
    std::expected<HttpResponse, std::string> get_page(std::string_view url) const;

    // The proxy a request to `url` would use ("" for none) and the hosts that bypass it.
    std::pair<std::string, std::string> proxy_for(std::string_view url) const;

private:
    HttpClientConfig config_;
};

// The client for one run, from the current settings (settings_store::read_settings).
// Failures: "invalid proxy URL: …", "failed to initialize HTTP client: …".
std::expected<HttpClient, std::string> build_http_client();
// The same from a given proxy choice.
std::expected<HttpClient, std::string> build_http_client_with(const ProxyChoice& proxy);

}  // namespace morrowdesk::sidecar_runtime
