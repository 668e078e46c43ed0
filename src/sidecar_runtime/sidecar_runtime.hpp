#pragma once
// The one HTTP client every download uses: a browser's user agent, fixed time limits and the
// user's proxy choice, built anew for each run so a changed setting applies to the next run.
//
//   auto client = sidecar_runtime::build_http_client();
//   if (!client) return std::unexpected(client.error());
//   auto response = client->get("https://example.com/quote?s=ABC");

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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
    std::uint64_t max_body_bytes = DOWNLOAD_SIZE_LIMIT;              // 0: no limit
    // The manual proxy carries every request except those to hosts in manual_no_proxy.
    std::optional<std::string> manual_proxy;
    std::string manual_no_proxy;
    // Used only without a manual proxy.
    EnvironmentProxies environment;
    // Trust anchors in place of the system's (PEM file); empty: the system's.
    std::string ca_file;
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
    // Called once the final response's headers have arrived, before any of its body;
    // returning false stops the transfer (as a reader's stop).
    std::function<bool(long status,
                       const std::vector<std::pair<std::string, std::string>>& headers)>
        on_response;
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

// Copies share one set of kept connections: a request to a host asked shortly before goes over
// the connection left open then (no new TCP and TLS handshake per page of a run). Every request
// still gets all of its settings anew; cookies are never kept. Safe to use from several threads.
class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config);
    const HttpClientConfig& config() const { return config_; }

    // Any status is a response; failures are transport failures with the library's text.
    std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;
    std::expected<HttpResponse, std::string> get(std::string_view url) const;
    // A GET that keeps a broken body (keep_partial_body), as page downloads read it.
    std::expected<HttpResponse, std::string> get_page(std::string_view url) const;

    // The proxy a request to `url` would use ("" for none) and the hosts that bypass it.
    std::pair<std::string, std::string> proxy_for(std::string_view url) const;

private:
    struct Handles;
    HttpClientConfig config_;
    std::shared_ptr<Handles> handles_;
};

// "404 Not Found"; "<unknown status code>" as the phrase of a code without one.
std::string status_with_reason(long status);

// The client for one run, from the current settings (settings_store::read_settings).
// Failures: "invalid proxy URL: …", "failed to initialize HTTP client: …".
std::expected<HttpClient, std::string> build_http_client();
// For the shutdown: ends every running transfer at once (each fails with "request cancelled")
// and every later one before it starts. There is no way back.
void cancel_all_transfers();
// The same from a given proxy choice.
std::expected<HttpClient, std::string> build_http_client_with(const ProxyChoice& proxy);

}  // namespace morrowdesk::sidecar_runtime

// ======================================================================================
// The JavaScript runtime: its signed manifest, locations and status, and the one install or
// uninstall operation that may run at a time.
//
//   auto manifest = sidecar_runtime::parse_and_validate_manifest(body);
//   if (manifest) if (auto ok = sidecar_runtime::verify_manifest_signature(*manifest); !ok) ...
//   auto result = sidecar_runtime::install_js_runtime(std::nullopt);  // blocking pool only

#include <array>
#include <atomic>
#include <span>

#include "models/fwd.hpp"

namespace morrowdesk::sidecar_runtime {

// ---- platform -----------------------------------------------------------------------------

// The manifest entry this build installs, the folder that holds node inside a runtime, and
// the operating system name the status and runtime.json report.
inline constexpr std::string_view JS_RUNTIME_PLATFORM = "linux-x64";
inline constexpr std::string_view JS_RUNTIME_PLATFORM_DIR = "node-linux";
inline constexpr std::string_view JS_RUNTIME_NODE_IN_PLATFORM_DIR = "bin/node";
inline constexpr std::string_view JS_RUNTIME_NODE_RELATIVE_PATH = "node-linux/bin/node";
inline constexpr std::string_view JS_RUNTIME_OS = "linux";

// Build settings (CMake cache variables MORROWDESK_JS_RUNTIME_MANIFEST_URL and
// MORROWDESK_JS_RUNTIME_MANIFEST_PUBLIC_KEY): the publisher's manifest URL and key.
std::string_view js_runtime_manifest_default_url();
std::string_view js_runtime_manifest_public_key_pem();

// ---- manifest records -----------------------------------------------------------------------

struct JsRuntimeNodeArtifact {
    std::string url;
    std::string sha256;
    std::uint64_t download_bytes = 0;
    std::string extracted_binary_path;
};

struct JsRuntimeBrowserArtifact {
    std::string name;
    std::string revision;
    std::string url;
    std::string sha256;
    std::uint64_t download_bytes = 0;
    std::string install_subdir;
};

struct JsRuntimeNpmArtifact {
    std::string name;
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t download_bytes = 0;
};

struct JsRuntimeManifestEntry {
    std::string runtime_version;
    std::string node_version;
    std::string playwright_version;
    std::string platform;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> download_bytes;
    std::uint64_t installed_bytes = 0;
    std::optional<JsRuntimeNodeArtifact> node;
    std::vector<JsRuntimeBrowserArtifact> playwright_artifacts;
    std::vector<JsRuntimeNpmArtifact> npm_artifacts;
};

struct JsRuntimeManifest {
    std::uint32_t schema_version = 0;
    std::string published_at;
    std::vector<JsRuntimeManifestEntry> entries;
    std::string signature;
};

// Reads exactly one JSON document and applies the ordered validation; the first failure's
// text is the error ("failed to parse runtime manifest JSON: …", "runtime manifest missing
// signature", …).
std::expected<JsRuntimeManifest, std::string> parse_and_validate_manifest(std::string_view body);

// ---- manifest location and signature --------------------------------------------------------

struct ManifestLocation {
    std::string url;
    std::string
        source;  // "request:manifestUrl", "env:…", "default:JS_RUNTIME_MANIFEST_DEFAULT_BASE_URL"
};

// A caller's URL text: "{platform}" filled in, a ".json" URL as is, else a base below which
// "<platform>/manifest.json" lies. Blank: "manifestUrl must not be empty".
std::expected<std::string, std::string> resolve_manifest_url_for_platform(
    std::string_view text, std::string_view platform);
// MORROWDESK_JS_RUNTIME_MANIFEST_URL, then MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL, then the
// build's default.
std::expected<ManifestLocation, std::string> resolve_auto_manifest_url_with_source(
    std::string_view platform);

// The bytes the signature covers: {schemaVersion, publishedAt, entries}, compact, absent
// optionals and empty artifact lists left out.
std::string manifest_signed_payload(const JsRuntimeManifest& manifest);
// Ed25519 over the signed payload with the key of MORROWDESK_JS_RUNTIME_MANIFEST_PUBKEY_BASE64
// (when set) and then the built-in key.
std::expected<void, std::string> verify_manifest_signature(const JsRuntimeManifest& manifest);
using VerifyKey = std::array<std::uint8_t, 32>;
std::expected<VerifyKey, std::string> decode_manifest_verify_key_base64(std::string_view text);
std::expected<VerifyKey, std::string> parse_manifest_verify_key_bytes(
    std::span<const std::uint8_t> bytes);
// Strict RFC 4648 base64 (standard alphabet): padded requires exactly the "=" the length
// needs, unpadded allows none; no white space; unused low bits must be zero.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text, bool padded);

// ---- locations, feature switch, status ------------------------------------------------------

// <data folder>/sidecar-runtime; "failed to resolve app data dir: …" when there is none.
std::expected<std::filesystem::path, std::string> user_data_runtime_root();
std::optional<std::filesystem::path> resolve_user_data_runtime_node_path();
std::optional<std::filesystem::path> resolve_bundled_runtime_node_path();
std::optional<std::filesystem::path> resolve_dev_runtime_node_path();
// MORROWDESK_JS_SIDECAR_NODE, user data, resource folder, development folder; none: use `node`.
std::optional<std::filesystem::path> resolve_js_sidecar_node_command_path();
// Off only for "0", "no", "off", "false" (trimmed, any letter case).
bool on_demand_js_runtime_install_enabled();
models::JsRuntimeStatus get_js_runtime_status();
// The folder the program's resources lie in (that of the executable unless set; tests set it).
void set_resource_dir_for_testing(std::optional<std::filesystem::path> dir);

// ---- one operation at a time, cancellation, progress -----------------------------------------

inline constexpr std::string_view IN_USE_MESSAGE = "Another JS runtime operation is already active";

// "jsrt-" + Unix milliseconds.
std::string next_operation_id();
bool try_start_operation(const std::string& operation_id);
std::optional<std::string> take_active_operation_id();
std::optional<std::string> js_runtime_active_operation();
std::atomic<bool>& js_runtime_cancel_flag();

// Held by an admitted operation until it returns: frees the slot (and clears the cancel flag)
// unless another operation has taken the slot meanwhile.
class ActiveJsRuntimeOperationGuard {
public:
    explicit ActiveJsRuntimeOperationGuard(std::string operation_id)
        : id_(std::move(operation_id)) {}
    ~ActiveJsRuntimeOperationGuard();
    ActiveJsRuntimeOperationGuard(const ActiveJsRuntimeOperationGuard&) = delete;
    ActiveJsRuntimeOperationGuard& operator=(const ActiveJsRuntimeOperationGuard&) = delete;

private:
    std::string id_;
};

models::JsRuntimeCancelResult cancel_js_runtime_install();
// When the cancel flag is set: sends the "cancelled" event, frees this operation's slot and
// answers the cancelled result.
std::optional<models::JsRuntimeOperationResult> check_cancelled_for_operation(
    const std::string& operation_id, std::string_view operation, std::string_view cancel_message);
void emit_js_runtime_progress_with_bytes(const std::string& operation_id,
                                         std::string_view operation, std::string_view phase,
                                         std::optional<double> percent,
                                         std::optional<std::uint64_t> transferred_bytes,
                                         std::optional<std::uint64_t> total_bytes,
                                         std::string_view message,
                                         const std::optional<std::string>& runtime_version,
                                         const std::optional<std::string>& error_code);
// UTC "%Y-%m-%dT%H:%M:%S.000Z".
std::string now_utc_timestamp_millis_zero();

// ---- downloads and digests --------------------------------------------------------------------

enum class RuntimeDownloadErrorKind : std::uint8_t { Network, HttpStatus };
struct RuntimeDownloadError {
    RuntimeDownloadErrorKind kind = RuntimeDownloadErrorKind::Network;
    std::string message;
};

// Where a download's events go; without an operation id, phase and end percent none are sent.
struct DownloadProgress {
    std::optional<std::string> operation_id;
    std::optional<std::string> phase;
    std::optional<double> percent_start;
    std::optional<double> percent_end;
    std::optional<std::string> runtime_version;
    std::optional<std::uint64_t> expected_bytes;
};

inline constexpr std::uint64_t MANIFEST_SIZE_LIMIT = 8u << 20;

// The whole body in memory; refused beyond `MANIFEST_SIZE_LIMIT` (only manifests use it).
std::expected<std::string, RuntimeDownloadError> download_bytes_with_progress(
    std::string_view url, const DownloadProgress& progress);
// Streams the body into `target` (created or truncated) and answers its size. With
// `stop_after`, the transfer ends once more bytes than that have arrived (an archive larger
// than the manifest says is refused by size anyway; this keeps a hostile server from filling
// the disk); the answer is then the count received.
std::expected<std::uint64_t, RuntimeDownloadError> download_file_with_progress(
    std::string_view url, const std::filesystem::path& target, const DownloadProgress& progress,
    std::optional<std::uint64_t> stop_after = std::nullopt);
// The whole-exchange time limit of runtime downloads (45 s; tests shorten it).
void set_runtime_download_time_limit_for_testing(std::chrono::milliseconds limit);
// Tests only: the address a download really connects to (https URLs of a manifest made in the
// test are served by a plain fake server on 127.0.0.1); texts keep the URL as given.
void set_download_url_rewrite_for_testing(std::function<std::string(std::string_view)> rewrite);

std::string sha256_bytes_hex(std::string_view bytes);
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);
// "1.50 MB"
std::string bytes_to_mb_label(std::uint64_t bytes);

// ---- download plan --------------------------------------------------------------------------

struct JsRuntimeDownloadPlanComponent {
    std::string name;
    std::uint64_t download_bytes = 0;
};
struct JsRuntimeDownloadPlan {
    std::string platform;
    std::string runtime_version;
    std::string manifest_source;
    std::string manifest_url;
    std::uint64_t total_download_bytes = 0;
    std::vector<JsRuntimeDownloadPlanComponent> components;
};
std::expected<JsRuntimeDownloadPlan, std::string> get_js_runtime_download_plan(
    const std::optional<models::JsRuntimeInstallRequest>& request);

// ---- archives (read from the downloaded file, written confined to the target) ---------------

// ".zip" → ZIP, ".tar.xz" → tar with XZ, by the URL's exact ending.
std::expected<void, std::string> extract_archive_bytes(const std::filesystem::path& archive,
                                                       std::string_view url,
                                                       const std::filesystem::path& target);
std::expected<void, std::string> extract_zip_bytes(const std::filesystem::path& archive,
                                                   const std::filesystem::path& target);
// A gzip tarball with its "package/" top folder stripped, into <node_modules>/<package name>.
std::expected<void, std::string> extract_npm_tarball_bytes(
    const std::filesystem::path& archive, std::string_view package_name,
    const std::filesystem::path& node_modules);
std::expected<void, std::string> copy_file_with_parents(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

// ---- markers and metadata ---------------------------------------------------------------------

std::expected<void, std::string> write_install_markers(const std::filesystem::path& folder);
std::expected<void, std::string> write_runtime_metadata(const std::filesystem::path& folder,
                                                        std::string_view operation_id,
                                                        std::string_view node_sha256);
std::optional<std::filesystem::path> resolve_staged_platform_dir(
    const std::filesystem::path& folder);

// ---- install and uninstall (blocking; run on the blocking pool) -----------------------------

std::expected<models::JsRuntimeOperationResult, std::string> install_js_runtime(
    const std::optional<models::JsRuntimeInstallRequest>& request);
std::expected<models::JsRuntimeOperationResult, std::string> uninstall_js_runtime();
// Runs between moving `current` aside and moving the staging folder in (tests only).
void set_activation_hook_for_testing(std::function<void()> hook);

// ---- the sidecar: one child per rendered page -------------------------------------------------

// How long one child may take to load and render its page before its process group is killed.
inline constexpr std::chrono::milliseconds JS_SIDECAR_TIME_LIMIT{90'000};
void set_js_sidecar_time_limit_for_testing(std::chrono::milliseconds limit);

// The folder of the program's resources (that of the executable unless tests set one).
std::optional<std::filesystem::path> js_runtime_resource_dir();

// MORROWDESK_JS_SIDECAR_SCRIPT, then scraper-sidecar/index.mjs in the resource folder (also
// below resources/), then the source tree's copy in development builds.
std::expected<std::filesystem::path, std::string> resolve_js_sidecar_script_path();

// The request for a server and symbol: the page address built for the symbol; the selector is
// sent (and values extracted by the sidecar) only in the jsonPath mode.
models::JsSidecarRequest build_js_sidecar_request(const models::QuoteServer& server,
                                                  std::string_view symbol);
// Reads the sidecar's whole standard output: an object or the 11-element array form.
std::expected<models::JsSidecarResponse, std::string> parse_js_sidecar_response(
    std::string_view out);

// Starts node with the sidecar script in its own process group, writes the request, reads both
// outputs while it runs and reaps it; on time-out or when `cancelled` answers true the whole
// group is killed. Blocks the calling thread. Every failure is one text.
std::expected<models::JsSidecarResponse, std::string> run_js_sidecar(
    const models::QuoteServer& server, const std::string& symbol,
    const std::function<bool()>& cancelled = {});

}  // namespace morrowdesk::sidecar_runtime
