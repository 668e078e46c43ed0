// The bounded GET that every Drive content download shares: the announced length is checked
// before the body is read, and reading stops at the first chunk that would overflow the size.

#include <openssl/evp.h>

#include <charconv>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"

namespace morrowdesk::drive_sync {

// EVP_Digest sets len to 32 for SHA-256, so only that part of the larger array is encoded, giving
// 64 hex characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return encode_hex(std::span<const unsigned char>(digest, len));
}

std::expected<std::string, BoundedFetchError> fetch_bounded(
    const sidecar_runtime::HttpClient& client, std::string_view url, std::string_view access_token,
    std::chrono::milliseconds timeout, std::uint64_t expected_size, std::uint64_t hard_limit,
    const std::function<void(std::uint64_t received)>& on_chunk) {
    std::string buffer;
    // Capped by hard_limit so that a huge expected_size cannot reserve more memory than the body
    // may ever fill.
    buffer.reserve(static_cast<std::size_t>(std::min(expected_size, hard_limit)));
    // Set by the callbacks just before they return false, and read after the send to tell a
    // deliberate stop from a transport failure.
    std::optional<BoundedFetchError> stop;
    sidecar_runtime::HttpRequest request;
    request.url = std::string(url);
    request.timeout = timeout;
    request.max_body_bytes = 0;  // bounded here, by the declared size
    request.on_response = [&](long status, const auto& headers) {
        if (status < 200 || status > 299) {
            stop = BoundedFetchError{BoundedFetchError::Status, {}, status};
            return false;
        }
        for (const auto& [name, value] : headers) {
            if (!base::ascii_iequals(name, "content-length")) continue;
            std::uint64_t announced = 0;
            const auto text = trim_ascii(value);
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
            // The whole value must be a number: "12a" parses as 12 but leaves p short of the end
            // and is refused. An answer without this header passes, and the body callback alone
            // bounds it.
            if (ec != std::errc() || p != text.data() + text.size() || announced != expected_size) {
                stop = BoundedFetchError{BoundedFetchError::Length, {}, status};
                return false;
            }
        }
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        // Checked before appending: with expected_size 10 and 8 bytes held, a chunk of 3 makes 11
        // and is dropped whole.
        if (buffer.size() + chunk.size() > expected_size ||
            buffer.size() + chunk.size() > hard_limit) {
            stop = BoundedFetchError{BoundedFetchError::Exceeded, {}, 0};
            return false;
        }
        buffer.append(chunk);
        if (on_chunk) on_chunk(buffer.size());
        return true;
    };
    request.keep_partial_body = true;
    auto send = [&](std::string_view token) {
        // Both attempts share these two; a 401 left in stop would fail a successful second
        // attempt. The request is copied so that each attempt carries one Authorization header.
        stop.reset();
        buffer.clear();
        auto authorised = request;
        authorised.headers.emplace_back("Authorization", "Bearer " + std::string(token));
        return client.send(authorised);
    };
    auto response = send(access_token);
    if (stop && stop->kind == BoundedFetchError::Status && stop->status == 401) {
        // Drive no longer takes the token: once more with a new one.
        auto fresh = renew_rejected_drive_token(access_token);
        if (!fresh)
            return std::unexpected(BoundedFetchError{BoundedFetchError::Transport, fresh.error()});
        response = send(*fresh);
    }
    // Tested before the response so that the callback's own reason wins over whatever the aborted
    // send reports. A second 401 ends here as a Status error.
    if (stop) return std::unexpected(*stop);
    if (!response)
        return std::unexpected(BoundedFetchError{BoundedFetchError::Transport, response.error()});
    if (response->body_error)
        return std::unexpected(BoundedFetchError{BoundedFetchError::Read, *response->body_error});
    return buffer;
}

}  // namespace morrowdesk::drive_sync
