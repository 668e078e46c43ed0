// Runtime downloads through the shared HTTP client, with throttled progress events, and the
// SHA-256 helpers that check what arrived.

#include <openssl/evp.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace fs = std::filesystem;

namespace {

// Fetches runtime files over HTTP and computes the SHA-256 hex strings used to check them. Both
// public download functions go through one routine, which builds a client, sends a single request
// and passes each body chunk to a sink that fills a string or a file. The response callback
// decides whether the body is wanted at all, and the body callback counts bytes, applies the size
// limits and emits throttled progress. After the send returns, flags set by those callbacks decide
// which error, if any, the caller sees. The two test overrides share one mutex and are read when a
// download starts.
constexpr std::string_view DOWNLOAD_LOG_TARGET = "sidecar_runtime";
// Bytes that must arrive after one progress event before size alone triggers the next;
// EMISSION_INTERVAL can trigger it sooner on a slow link.
constexpr std::uint64_t EMISSION_STEP = 65'536;
constexpr auto EMISSION_INTERVAL = std::chrono::milliseconds(200);

// Guards both TIME_LIMIT and URL_REWRITE.
std::mutex LIMIT_MUTEX;
std::chrono::milliseconds TIME_LIMIT{45'000};

std::function<std::string(std::string_view)> URL_REWRITE;

// Gives the address actually requested, while logs and error texts keep the caller's URL. The
// rewrite runs with LIMIT_MUTEX held, so it must not call either test setter: the mutex is not
// recursive.
std::string transport_url(std::string_view url) {
    std::lock_guard lock(LIMIT_MUTEX);
    return URL_REWRITE ? URL_REWRITE(url) : std::string(url);
}

std::chrono::milliseconds time_limit() {
    std::lock_guard lock(LIMIT_MUTEX);
    return TIME_LIMIT;
}

using base::os_error_text;

// Clamps instead of wrapping, so a byte count or threshold near the top never jumps back to a
// small number: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Yields "404 Not Found", or "299 <unknown status code>" when Beast has no phrase. Beast's own
// placeholder is swapped for the wording that status_with_reason also uses.
std::string status_text(long code) {
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(code)));
    if (reason == "<unknown-status>") return std::to_string(code) + " <unknown status code>";
    return std::to_string(code) + " " + std::string(reason);
}

// Returns the first Content-Length that is a plain decimal number in full. An empty value, "12,
// 12" or one too large for 64 bits is passed over and the search goes on; with no usable header
// the length counts as unknown.
std::optional<std::uint64_t> content_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [k, v] : headers) {
        if (!base::ascii_iequals(k, "content-length")) continue;
        std::uint64_t n = 0;
        const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc() && p == v.data() + v.size()) return n;
    }
    return std::nullopt;
}

using Sink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// Exists only for a download that counts as successful; the count may exceed stop_after by part of
// the last chunk.
struct Outcome {
    std::uint64_t transferred = 0;
};

// Runs one blocking download, feeding the sink in arrival order. The two limits end differently:
// passing hard_limit is an error, while passing stop_after ends the transfer early and still
// returns the byte count, from which the caller can tell that the limit was crossed.
std::expected<Outcome, RuntimeDownloadError> run_download(std::string_view url,
                                                          const DownloadProgress& progress,
                                                          const Sink& sink,
                                                          std::optional<std::uint64_t> stop_after,
                                                          std::optional<std::uint64_t> hard_limit) {
    using Clock = std::chrono::steady_clock;
    auto client = build_http_client();
    if (!client)
        return std::unexpected(
            RuntimeDownloadError{RuntimeDownloadErrorKind::Network, client.error()});

    const auto started = Clock::now();
    const std::string op = progress.operation_id.value_or("n/a");
    const std::string phase = progress.phase.value_or("n/a");
    const auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
            .count();
    };
    logging::info(DOWNLOAD_LOG_TARGET,
                  "js-runtime download start: op_id='{}' phase='{}' url='{}' expected_bytes={}", op,
                  phase, url,
                  progress.expected_bytes ? std::to_string(*progress.expected_bytes) : "unknown");

    // Events during the transfer need both ends of the percent range; the closing event further
    // down does without percent_start.
    const bool emits =
        progress.operation_id && progress.phase && progress.percent_start && progress.percent_end;
    // The callbacks capture these locals by reference and run inside send, so the values are
    // settled once it returns.
    long status = 0;
    bool responded = false;
    std::uint64_t transferred = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t threshold = EMISSION_STEP;
    Clock::time_point last_emission = started;
    std::optional<std::string> sink_error;
    bool over_limit = false;

    // 45 seconds for the whole exchange would fail any browser build on a link slower than a
    // few MB/s; a large archive of known size gets the time it needs at 256 KiB/s.
    auto limit = time_limit();
    // Whole seconds are computed first: 104,857,600 bytes / 262,144 = 400, so the limit becomes
    // 400 s. Up to about 11.8 million bytes the base limit stays in force, as it does when the
    // size is unknown.
    if (progress.expected_bytes)
        limit =
            std::max(limit, std::chrono::milliseconds(*progress.expected_bytes / 262'144 * 1000));
    HttpRequest request;
    request.url = transport_url(url);
    request.timeout = limit;
    request.on_response = [&](long code,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
        responded = true;
        status = code;
        const auto length = content_length(headers);
        logging::info(DOWNLOAD_LOG_TARGET,
                      "js-runtime download response: op_id='{}' phase='{}' status={} "
                      "content_length={} elapsed_ms={}",
                      op, phase, status_text(code), length ? std::to_string(*length) : "unknown",
                      elapsed_ms());
        // Refusing here keeps an error page out of the sink. The send then fails as stopped by its
        // reader, and the saved status supplies the real reason.
        if (code < 200 || code > 299) return false;
        total = length ? length : progress.expected_bytes;
        // Restarts the interval so that time spent waiting for headers does not count towards the
        // first event.
        last_emission = Clock::now();
        return true;
    };
    // The client sets no size limit of its own on a request with on_body unless max_body_bytes is
    // given, so both limits are enforced here.
    request.on_body = [&](std::string_view chunk) {
        transferred = saturating_add(transferred, chunk.size());
        // The sink gets the chunk before the limits are tested, so it may receive up to one chunk
        // beyond them.
        if (auto ok = sink(chunk); !ok) {
            sink_error = ok.error();
            return false;
        }
        if (hard_limit && transferred > *hard_limit) {
            over_limit = true;
            return false;
        }
        if (emits) {
            const auto now = Clock::now();
            // The last condition reports completion even when the final chunk is small and comes
            // soon after the previous event.
            const bool due = transferred >= threshold || now - last_emission >= EMISSION_INTERVAL ||
                             (total && transferred >= *total);
            if (due) {
                std::optional<double> percent;
                std::string message =
                    "Downloading runtime archive (" + bytes_to_mb_label(transferred);
                if (total) {
                    const double start = *progress.percent_start;
                    const double end = *progress.percent_end;
                    // With a range of 10 to 60 and a quarter of the bytes received, this gives 10
                    // + 50 * 0.25 = 22.5. The cap at 1.0 matters because the client counts decoded
                    // bytes, which can outnumber the Content-Length of a compressed body. A zero
                    // total would otherwise divide by zero.
                    percent = *total == 0
                                  ? start
                                  : start + (end - start) *
                                                std::min(1.0, static_cast<double>(transferred) /
                                                                  static_cast<double>(*total));
                    message += " / " + bytes_to_mb_label(*total);
                }
                message += ")";
                emit_js_runtime_progress_with_bytes(
                    *progress.operation_id, "install", *progress.phase, percent, transferred, total,
                    message, progress.runtime_version, std::nullopt);
                // Counted from what has arrived, not from the old threshold: after an event at
                // 200,000 bytes the next is due at 265,536, so one big chunk does not cause a run
                // of events.
                threshold = saturating_add(transferred, EMISSION_STEP);
                last_emission = now;
            }
        }
        // Exactly stop_after bytes is still within bounds; only a further byte ends the transfer.
        return !(stop_after && transferred > *stop_after);
    };

    auto response = client->send(request);
    const std::string u(url);
    // The checks run from the most specific cause to the most general. A callback that returned
    // false also makes send fail, so testing the response first would hide the status, sink or
    // limit error behind a generic message.
    if (responded && (status < 200 || status > 299))
        return std::unexpected(
            RuntimeDownloadError{RuntimeDownloadErrorKind::HttpStatus,
                                 "HTTP " + status_text(status) + " while downloading '" + u + "'"});
    if (sink_error)
        return std::unexpected(
            RuntimeDownloadError{RuntimeDownloadErrorKind::Network, *sink_error});
    if (over_limit)
        return std::unexpected(RuntimeDownloadError{
            RuntimeDownloadErrorKind::Network,
            "response body for '" + u + "' exceeds " + std::to_string(*hard_limit) + " bytes"});
    // Separates the deliberate stop, which send reports as a failure, from a real one.
    const bool stopped_early = stop_after && transferred > *stop_after;
    if (!response && !stopped_early) {
        if (!responded) {
            // Recognised by the start of libcurl's message, and only before the response headers
            // are in; a timeout during the body is reported as a failed body read.
            if (response.error().starts_with("Operation timed out"))
                return std::unexpected(RuntimeDownloadError{
                    RuntimeDownloadErrorKind::Network, "request timed out after " +
                                                           std::to_string(limit.count() / 1000) +
                                                           "s for '" + u + "'"});
            return std::unexpected(
                RuntimeDownloadError{RuntimeDownloadErrorKind::Network,
                                     "request failed for '" + u + "': " + response.error()});
        }
        return std::unexpected(RuntimeDownloadError{
            RuntimeDownloadErrorKind::Network,
            "failed to read response body for '" + u + "': " + response.error()});
    }
    // Brings the display to percent_end even if no event was sent during the transfer, for
    // instance when the body was empty.
    if (progress.operation_id && progress.phase && progress.percent_end) {
        emit_js_runtime_progress_with_bytes(
            *progress.operation_id, "install", *progress.phase, progress.percent_end, transferred,
            total, "Runtime archive downloaded", progress.runtime_version, std::nullopt);
    }
    logging::info(
        DOWNLOAD_LOG_TARGET,
        "js-runtime download complete: op_id='{}' phase='{}' url='{}' bytes={} elapsed_ms={}", op,
        phase, url, transferred, elapsed_ms());
    return Outcome{transferred};
}

}  // namespace

// An empty function removes the rewrite. Downloads already past their URL lookup are not affected.
void set_download_url_rewrite_for_testing(std::function<std::string(std::string_view)> rewrite) {
    std::lock_guard lock(LIMIT_MUTEX);
    URL_REWRITE = std::move(rewrite);
}

// Sets only the base limit; a large expected_bytes can still raise it, so a test of timeouts
// should leave that size unset or small.
void set_runtime_download_time_limit_for_testing(std::chrono::milliseconds limit) {
    std::lock_guard lock(LIMIT_MUTEX);
    TIME_LIMIT = limit;
}

// Collects the body in memory, capped at MANIFEST_SIZE_LIMIT. On failure the partial body is
// dropped and only the error is returned.
std::expected<std::string, RuntimeDownloadError> download_bytes_with_progress(
    std::string_view url, const DownloadProgress& progress) {
    std::string body;
    auto done = run_download(
        url, progress,
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            body.append(chunk);
            return {};
        },
        std::nullopt, MANIFEST_SIZE_LIMIT);
    if (!done) return std::unexpected(done.error());
    return body;
}

// The target is created or truncated before the request is sent, so its old content is gone even
// if the download fails, and a failure leaves whatever was written in place. Write errors carry
// the Network kind too.
std::expected<std::uint64_t, RuntimeDownloadError> download_file_with_progress(
    std::string_view url, const fs::path& target, const DownloadProgress& progress,
    std::optional<std::uint64_t> stop_after) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(target.c_str(), "wb"),
                                                            std::fclose);
    if (!file)
        return std::unexpected(RuntimeDownloadError{
            RuntimeDownloadErrorKind::Network,
            "failed to create download file '" + target.string() + "': " + os_error_text(errno)});
    auto done = run_download(
        url, progress,
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size())
                return std::unexpected("failed to write download file '" + target.string() +
                                       "': " + os_error_text(errno));
            return {};
        },
        stop_after, std::nullopt);
    // Buffered data may first hit a full disk here, and the smart pointer discards the result of
    // fclose, so the flush is what reveals it. A download error takes precedence over a flush
    // error.
    if (std::fflush(file.get()) != 0 && done)
        return std::unexpected(RuntimeDownloadError{
            RuntimeDownloadErrorKind::Network,
            "failed to write download file '" + target.string() + "': " + os_error_text(errno)});
    if (!done) return std::unexpected(done.error());
    return done->transferred;
}

namespace {

// Two lowercase digits per byte, high half first: 0xAF becomes "af". A digest compared with this
// text must be lowercase as well.
std::string hex(const unsigned char* d, unsigned n) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned k = 0; k < n; ++k) {
        out.push_back(DIGITS[d[k] >> 4]);
        out.push_back(DIGITS[d[k] & 0xF]);
    }
    return out;
}

}  // namespace

// Gives the same text as file_sha256_hex for the same bytes, 64 digits for SHA-256, so the two
// results can be compared directly.
std::string sha256_bytes_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

// Hashes in 8 KiB pieces, so memory use does not grow with the file.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                            std::fclose);
    if (!file)
        return std::unexpected("failed to open file for sha256 '" + path.string() +
                               "': " + os_error_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buf[8192];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf, n);
        // A short read means end of file or an error, and ferror tells them apart; without it a
        // truncated read would yield a plausible digest. A file of 16,384 bytes takes a third
        // read, which returns 0 and ends the loop.
        if (n < sizeof buf) {
            if (std::ferror(file.get()))
                return std::unexpected("failed to read file for sha256 '" + path.string() +
                                       "': " + os_error_text(errno));
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    return hex(md, n);
}

// Divides by 1,048,576, so 1,572,864 bytes reads "1.50 MB" and a few hundred bytes read "0.00 MB".
std::string bytes_to_mb_label(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
    return buf;
}

}  // namespace morrowdesk::sidecar_runtime
