#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/base.hpp"
#include "settings_store/settings_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace {

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

using base::trim_ascii_whitespace;

std::string env_first(const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

// "a, b ,,c" → "a,b,c": the transfer library wants a plain comma list.
std::string normalise_host_list(std::string_view list) {
    std::string out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim_ascii_whitespace(list.substr(0, comma));
        if (!item.empty()) {
            if (!out.empty()) out += ',';
            out += item;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// Validates a proxy URL; a bare "host:port" means an HTTP proxy.
std::expected<std::string, std::string> parse_proxy_url(std::string_view text) {
    std::string url(text);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return std::unexpected(std::string("out of memory"));
    if (const CURLUcode rc =
            curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    if (const CURLUcode rc = curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    const std::string s(scheme);
    curl_free(scheme);
    static constexpr std::string_view SCHEMES[] = {"http",    "https",  "socks4",
                                                   "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(SCHEMES), std::end(SCHEMES), s) == std::end(SCHEMES)) {
        return std::unexpected("unsupported proxy scheme '" + s + "'");
    }
    return url;
}

std::once_flag GLOBAL_INIT_ONCE;
CURLcode GLOBAL_INIT_RESULT = CURLE_OK;

CURLcode ensure_global_init() {
    std::call_once(GLOBAL_INIT_ONCE,
                   [] { GLOBAL_INIT_RESULT = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return GLOBAL_INIT_RESULT;
}

struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    bool stopped_by_reader = false;
    std::uint64_t limit = 0;  // 0: none
    std::uint64_t received = 0;
    bool over_limit = false;
    int out_fd = -1;
    int out_errno = 0;
    long header_status = 0;  // of the response whose headers are being read
    // The headers of the response the caller gets have all arrived: a failure from here on
    // is a failure of its body.
    bool final_headers_done = false;
};

long status_of(std::string_view status_line) {
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) return 0;
    status_line.remove_prefix(space + 1);
    long status = 0;
    std::from_chars(status_line.data(), status_line.data() + status_line.size(), status);
    return status;
}

// Whether the response whose headers just ended is the one the transfer hands back: not an
// interim 1xx, and not a redirect the library is about to follow (it follows any 3xx with a
// non-empty Location).
bool is_final_response(const Transfer& t) {
    if (t.header_status < 200) return false;
    if (t.request->follow_redirects && t.header_status >= 300 && t.header_status < 400) {
        const auto location = t.response.header("Location");
        if (location && !location->empty()) return false;
    }
    return true;
}

// A body kept in memory gets its announced length (never more than the limit) up front: grown
// by doubling, a page of many megabytes would take up to three times its size on the way.
void reserve_announced_body(Transfer& t) {
    if (!t.final_headers_done || t.out_fd >= 0 || t.request->on_body || t.limit == 0) return;
    const auto length = t.response.header("Content-Length");
    if (!length) return;
    std::uint64_t n = 0;
    const auto v = trim_ascii_whitespace(*length);
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size()) return;
    t.response.body.reserve(static_cast<std::size_t>(std::min(n, t.limit)));
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Counted on the decoded bytes: returning 0 stops the decoder too, so a small compressed
    // body never expands past the limit.
    t->received += n;
    if (t->limit != 0 && t->received > t->limit) {
        t->over_limit = true;
        return 0;
    }
    if (t->out_fd >= 0) {
        if (auto w = base::write_all(t->out_fd, std::string_view(data, n)); !w) {
            t->out_errno = w.error();
            return 0;
        }
        return n;
    }
    if (t->request->on_body) {
        if (!t->request->on_body(std::string_view(data, n))) {
            t->stopped_by_reader = true;
            return 0;
        }
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // keep only the final response's headers
        t->header_status = status_of(trim_ascii_whitespace(line));
        t->final_headers_done = false;
        return n;
    }
    if (trim_ascii_whitespace(line).empty()) {
        if (!t->final_headers_done) {
            t->final_headers_done = is_final_response(*t);
            reserve_announced_body(*t);
            if (t->final_headers_done && t->request->on_response &&
                !t->request->on_response(t->header_status, t->response.headers)) {
                t->stopped_by_reader = true;
                return 0;
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->response.headers.emplace_back(
            std::string(trim_ascii_whitespace(line.substr(0, colon))),
            std::string(trim_ascii_whitespace(line.substr(colon + 1))));
    }
    return n;
}

// Every connection the client has open, so that a shutdown can end the transfers waiting on
// them at once instead of after their time limit. Once shut down, no connection opens.
struct Connections {
    std::mutex mutex;
    std::set<curl_socket_t> open;
    std::atomic<bool> shut_down{false};
};
Connections& connections() {
    static Connections c;
    return c;
}

curl_socket_t open_connection(void*, curlsocktype, curl_sockaddr* address) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    if (c.shut_down) return CURL_SOCKET_BAD;
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) c.open.insert(fd);
    return fd;
}

int close_connection(void*, curl_socket_t fd) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    c.open.erase(fd);
    return ::close(fd);
}

bool transfers_cancelled() { return connections().shut_down.load(); }

// Also ends a transfer that has no connection yet (a name lookup, a connect).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (transfers_cancelled()) return 1;
    return t->request->cancelled && t->request->cancelled() ? 1 : 0;
}

}  // namespace

// Easy handles of finished requests, each keeping the connections it opened (the transfer
// library reuses a kept connection only for a request to the same host, port, proxy and TLS
// settings). Each handle serves one request at a time; its options are cleared on return.
struct HttpClient::Handles {
    // More than the quote run's ten downloads at once; beyond it a returned handle is closed.
    static constexpr std::size_t KEPT = 16;
    std::mutex mutex;
    std::vector<CURL*> idle;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();  // the last used: its connection is the freshest
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        // No option of the finished request (its buffers, callbacks, headers) survives it;
        // the handle's connections and name cache do. Cookies are never switched on.
        curl_easy_reset(h);
        {
            std::lock_guard lock(mutex);
            if (idle.size() < KEPT) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

void cancel_all_transfers() {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    c.shut_down = true;
    // Each transfer waiting on a connection sees it end at once; the descriptors stay theirs
    // to close.
    for (const curl_socket_t fd : c.open) ::shutdown(fd, SHUT_RDWR);
}

HttpClient::HttpClient(HttpClientConfig config)
    : config_(std::move(config)), handles_(std::make_shared<Handles>()) {}

EnvironmentProxies EnvironmentProxies::from_environment() {
    return {
        .http = env_first("http_proxy", "HTTP_PROXY"),
        .https = env_first("https_proxy", "HTTPS_PROXY"),
        .all = env_first("all_proxy", "ALL_PROXY"),
        .no_proxy = env_first("no_proxy", "NO_PROXY"),
    };
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (base::ascii_iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::pair<std::string, std::string> HttpClient::proxy_for(std::string_view url) const {
    if (config_.manual_proxy) return {*config_.manual_proxy, config_.manual_no_proxy};
    const auto& env = config_.environment;
    const auto sep = url.find("://");
    const std::string_view scheme =
        sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
    std::string proxy;
    if (base::ascii_iequals(scheme, "https")) proxy = env.https;
    if (base::ascii_iequals(scheme, "http")) proxy = env.http;
    if (proxy.empty()) proxy = env.all;
    return {proxy, env.no_proxy};
}

std::expected<HttpResponse, std::string> HttpClient::get(std::string_view url) const {
    HttpRequest request;
    request.url = std::string(url);
    return send(request);
}

std::expected<HttpResponse, std::string> HttpClient::get_page(std::string_view url) const {
    HttpRequest request;
    request.url = std::string(url);
    request.keep_partial_body = true;
    return send(request);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
    if (const CURLcode rc = ensure_global_init(); rc != CURLE_OK) {
        return std::unexpected(std::string("failed to initialize HTTP client: ") +
                               curl_easy_strerror(rc));
    }
    // A moved-from client has no kept handles: one of its own for this request.
    struct Lease {
        Handles* pool;
        CURL* h;
        ~Lease() {
            if (h == nullptr) return;
            if (pool != nullptr)
                pool->give_back(h);
            else
                curl_easy_cleanup(h);
        }
    } lease{handles_.get(), handles_ ? handles_->take() : curl_easy_init()};
    if (lease.h == nullptr)
        return std::unexpected(std::string("failed to initialize HTTP client: out of memory"));
    CURL* h = lease.h;

    struct curl_slist* raw_headers = nullptr;
    for (const auto& [k, v] : request.headers)
        raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers,
                                                                        curl_slist_free_all);

    Transfer transfer;
    transfer.request = &request;
    // Bodies kept in memory get the client's limit; a streamed transfer (a runtime archive, a
    // Drive file) knows its own size and sets it on the request.
    const bool streamed = request.on_body || request.output_file;
    transfer.limit = request.max_body_bytes.value_or(streamed ? 0 : config_.max_body_bytes);
    if (request.output_file) {
        transfer.out_fd =
            ::open(request.output_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (transfer.out_fd < 0) {
            return std::unexpected("failed to create '" + request.output_file->string() +
                                   "': " + std::strerror(errno));
        }
    }
    // The output file is closed on every path, and removed unless the transfer succeeded.
    bool keep_output = false;
    struct OutputGuard {
        Transfer& t;
        const HttpRequest& r;
        bool& keep;
        ~OutputGuard() {
            if (t.out_fd >= 0) ::close(t.out_fd);
            if (r.output_file && !keep) ::unlink(r.output_file->c_str());
        }
    } output_guard{transfer, request, keep_output};
    char errbuf[CURL_ERROR_SIZE] = {};
    const auto timeout = request.timeout.value_or(config_.request_timeout);
    const auto [proxy, no_proxy] = proxy_for(request.url);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Always set: an explicit value (even "") stops the library from reading the environment
    // on its own, so the choice made at build time is the one that applies.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // A proxy's tunnel answer is not the response; keep it out of the header callback.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!config_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_connection);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_connection);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        // No body follows, so the announced length is the caller's to judge; the library
        // would fail the whole request on a value it cannot read.
        curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    }

    if (transfers_cancelled()) return std::unexpected(std::string("request cancelled"));
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK || transfers_cancelled())
            return std::unexpected(std::string("request cancelled"));
        if (rc == CURLE_WRITE_ERROR && transfer.over_limit) {
            return std::unexpected("response body exceeds the size limit of " +
                                   std::to_string(transfer.limit) + " bytes");
        }
        if (rc == CURLE_WRITE_ERROR && transfer.out_errno != 0) {
            return std::unexpected("failed to write '" + request.output_file->string() +
                                   "': " + std::strerror(transfer.out_errno));
        }
        if ((rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR) && transfer.stopped_by_reader) {
            return std::unexpected(std::string("request stopped by its reader"));
        }
        std::string failure(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        if (!request.keep_partial_body || !transfer.final_headers_done)
            return std::unexpected(std::move(failure));
        transfer.response.body_error = std::move(failure);
    }
    if (transfer.out_fd >= 0) {
        const int fd = std::exchange(transfer.out_fd, -1);
        const bool synced = ::fsync(fd) == 0;
        const int err = errno;
        if (::close(fd) != 0 || !synced) {
            return std::unexpected("failed to write '" + request.output_file->string() +
                                   "': " + std::strerror(synced ? errno : err));
        }
        keep_output = true;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
        transfer.response.effective_url = effective;
    }
    return std::move(transfer.response);
}

std::expected<HttpClient, std::string> build_http_client_with(const ProxyChoice& choice) {
    HttpClientConfig config;
    const std::string_view url = trim_ascii_whitespace(choice.url);
    if (!choice.use_system && choice.enabled && !url.empty()) {
        auto proxy = parse_proxy_url(url);
        if (!proxy) return std::unexpected("invalid proxy URL: " + proxy.error());
        config.manual_proxy = std::move(*proxy);
        // The settings dialog offers this list as the hosts that skip the manual proxy.
        config.manual_no_proxy = normalise_host_list(choice.bypass);
    } else {
        config.environment = EnvironmentProxies::from_environment();
    }
    if (const CURLcode rc = ensure_global_init(); rc != CURLE_OK) {
        return std::unexpected(std::string("failed to initialize HTTP client: ") +
                               curl_easy_strerror(rc));
    }
    return HttpClient(std::move(config));
}

std::expected<HttpClient, std::string> build_http_client() {
    const auto settings = settings_store::read_settings();
    return build_http_client_with({.use_system = settings.proxy_use_system,
                                   .enabled = settings.proxy_enabled,
                                   .url = settings.proxy_url,
                                   .bypass = settings.proxy_bypass});
}

std::string status_with_reason(long status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

}  // namespace morrowdesk::sidecar_runtime
