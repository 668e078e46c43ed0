// The HEAD probe behind get_url_content_length_head: a dedicated client (no proxy choice, no
// shared settings) that follows at most 8 redirects and reads only the final headers.

#include <curl/curl.h>

#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <mutex>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::command_ops {

namespace {
constexpr long MAX_REDIRECTS = 8;
std::atomic<long long> g_time_limit_ms{30'000};

struct EasyHandle {
    CURL* curl = nullptr;
    ~EasyHandle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

// The header lines of the last response only: a status line starts a new response.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* lines = static_cast<std::vector<std::string>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) lines->clear();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) lines->emplace_back(line);
    return size * count;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string status_text(long code) {
    auto reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(code)));
    if (reason == "<unknown-status>") return std::to_string(code) + " <unknown status code>";
    return std::to_string(code) + " " + std::string(reason);
}
}  // namespace

void set_head_probe_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::expected<std::optional<std::uint64_t>, std::string> get_url_content_length_head(
    const std::string& url) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    EasyHandle h;
    h.curl = curl_easy_init();
    if (h.curl == nullptr)
        return std::unexpected("failed to build HEAD client: curl_easy_init failed");

    std::vector<std::string> lines;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.curl, CURLOPT_NOBODY, 1L);
    // We judge the header ourselves; curl would fail the request on a value it cannot read.
    curl_easy_setopt(h.curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(g_time_limit_ms.load()));
    curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &lines);
    curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(h.curl);
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
        return std::unexpected("HEAD request failed for '" + url + "': " + cause);
    }
    long code = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        return std::unexpected("HEAD request failed for '" + url + "' with status " +
                               status_text(code));
    }
    for (const auto& line : lines) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (!iequals(std::string_view(line).substr(0, colon), "content-length")) continue;
        return parse_content_length(std::string_view(line).substr(colon + 1));
    }
    return std::optional<std::uint64_t>{};
}

}  // namespace morrowdesk::command_ops
