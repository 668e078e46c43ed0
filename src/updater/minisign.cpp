// minisign signatures, checked with libsodium. A key file is an untrusted comment line and the
// Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key; a signature file is an untrusted
// comment, the Base64 of the algorithm ("ED": over the BLAKE2b-512 of the data, "Ed": over the
// data) + key id + 64-byte signature, the trusted comment, and the Base64 of a signature over
// the first signature followed by the trusted comment's text.

#include <sodium.h>

#include <array>
#include <cstdio>

#include "base/base.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// A buffer as long as the text is large enough, since Base64 turns four characters into at most
// three bytes; the string is cut to the decoded length afterwards. Spaces, tabs and line breaks
// inside the text are skipped.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it cannot decode and may still
    // return 0, so comparing `end` with the end of the text is what refuses trailing garbage.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The file's text, whether given as such or as the Base64 of it (the feed's and the build
// setting's form).
std::optional<std::string> file_text(std::string_view given) {
    given = base::trim_ascii_whitespace(given);
    if (given.starts_with(UNTRUSTED_PREFIX)) return std::string(given);
    // Text without the prefix must be Base64, and what it decodes to must start with that same
    // prefix, so a bare key or signature line is refused.
    auto decoded = base64_decode(given);
    if (!decoded || !decoded->starts_with(UNTRUSTED_PREFIX)) return std::nullopt;
    return decoded;
}

// Blank lines inside the text are kept, so a line's index is its position in the file, while a
// final newline adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // The trusted comment is verified byte by byte, so a carriage return left from a CRLF file
        // would make its signature fail.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::string key_id_hex(std::string_view id) {
    // minisign prints the 8 bytes as a little-endian number.
    std::string hex;
    char buf[3];
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        // The cast keeps bytes from 0x80 up from being sign-extended into eight hex digits; `buf`
        // holds just two digits and the terminator.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(*it));
        hex += buf;
    }
    return hex;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// The layout of both files is checked first, then the key ids, the signature over the data and
// last the one over the trusted comment. Each step returns its own error, and success is reported
// only after all of them.
std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature,
                                                 std::string_view public_key) {
    // A repeated call returns 1, not an error, so only negative values count as failure.
    if (sodium_init() < 0) return std::unexpected(std::string("failed to initialize libsodium"));

    auto key_text = file_text(public_key);
    auto key_lines = key_text ? lines_of(*key_text) : std::vector<std::string>{};
    auto key = key_lines.size() >= 2 ? base64_decode(key_lines[1]) : std::nullopt;
    // The exact size, 2 + 8 + 32 = 42 bytes, is what keeps the fixed offsets used further down
    // within the key.
    if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !key->starts_with("Ed")) {
        return std::unexpected(
            std::string("invalid update public key: not a minisign Ed25519 public key"));
    }

    auto sig_text = file_text(signature);
    auto sig_lines = sig_text ? lines_of(*sig_text) : std::vector<std::string>{};
    auto sig = sig_lines.size() >= 4 ? base64_decode(sig_lines[1]) : std::nullopt;
    auto global = sig_lines.size() >= 4 ? base64_decode(sig_lines[3]) : std::nullopt;
    // With fewer than four lines `sig` is empty and the condition ends there, so `sig_lines[2]` is
    // read only when it exists.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES || !sig_lines[2].starts_with(TRUSTED_PREFIX)) {
        return std::unexpected(std::string("invalid signature: not a minisign signature"));
    }
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") {
        return std::unexpected("invalid signature: unknown algorithm '" + std::string(algorithm) +
                               "'");
    }
    const std::string_view key_id = std::string_view(*key).substr(2, 8);
    const std::string_view sig_key_id = std::string_view(*sig).substr(2, 8);
    // Comparing ids first lets the error name both keys instead of reporting a plain mismatch.
    if (key_id != sig_key_id) {
        return std::unexpected("signature verification failed: the package was signed with key " +
                               key_id_hex(sig_key_id) + ", not with the update key " +
                               key_id_hex(key_id));
    }
    const unsigned char* pk = bytes_of(*key) + 10;
    const unsigned char* signature_bytes = bytes_of(*sig) + 10;

    int verified = -1;
    if (algorithm == "ED") {
        // The digest length is part of BLAKE2b's input, so it has to be the full 64 bytes: a
        // shorter digest is a different hash, not a prefix of this one.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), bytes_of(bytes), bytes.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), pk);
    } else {
        verified = crypto_sign_verify_detached(signature_bytes, bytes_of(bytes), bytes.size(), pk);
    }
    if (verified != 0) {
        return std::unexpected(
            std::string("signature verification failed: the package does not match its signature"));
    }

    // Skipping 10 bytes leaves the raw 64-byte signature without algorithm and key id. From
    // "trusted comment: v1" only "v1" is appended, as the prefix includes its space.
    std::string signed_comment(std::string_view(*sig).substr(10));
    signed_comment += std::string_view(sig_lines[2]).substr(TRUSTED_PREFIX.size());
    if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                    signed_comment.size(), pk) != 0) {
        return std::unexpected(std::string(
            "signature verification failed: the trusted comment does not match its signature"));
    }
    return {};
}

}  // namespace morrowdesk::updater
