// Where the runtime manifest comes from, and the proof that the publisher signed it.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "models/json_error.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

namespace {

// Either variable may hold any of the forms that resolve_manifest_url_for_platform expands; the
// full URL variable is consulted before the base one.
constexpr std::string_view MANIFEST_URL_VARIABLE = "MORROWDESK_JS_RUNTIME_MANIFEST_URL";
constexpr std::string_view MANIFEST_BASE_URL_VARIABLE = "MORROWDESK_JS_RUNTIME_MANIFEST_BASE_URL";
constexpr std::string_view MANIFEST_KEY_VARIABLE = "MORROWDESK_JS_RUNTIME_MANIFEST_PUBKEY_BASE64";

// A 44-byte key has to begin with exactly these 12 bytes, the 32 raw key bytes following them. The
// comparison is byte for byte, so no DER parser is involved.
constexpr std::uint8_t ED25519_SPKI_HEADER[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                  0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. The
// result is a view into the argument, so the caller keeps that text alive; blank text gives an
// empty view.
std::string_view trim_ascii_space(std::string_view s) {
    const auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// A set variable, trimmed; unset, invalid UTF-8 or blank counts as not set.
std::optional<std::string> env_value(std::string_view name) {
    // getenv needs a terminating zero, which a string_view does not promise, hence the temporary
    // string.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !models::is_valid_utf8(v)) return std::nullopt;
    const std::string_view t = trim_ascii_space(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Returns the 6-bit value of a symbol, or -1 for anything outside the standard alphabet. That
// includes '=', white space and the '-' and '_' of the URL-safe variant.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reports the oldest entry in OpenSSL's error queue and drops the rest, so leftovers cannot turn
// up in the message of a later, unrelated failure. The fallback is used when the queue is empty.
std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn() { return BnPtr(BN_new(), BN_free); }

// RFC 8032 §5.1.3: whether 32 bytes decode to a point of edwards25519 (y < p, x² = u/v has a
// root, and x = 0 only with a clear sign bit). OpenSSL accepts any 32 bytes as a key.
std::expected<void, std::string> check_curve_point(const VerifyKey& key) {
    std::uint8_t be[32];
    // The key is little-endian while BN_bin2bn reads big-endian, so the bytes are reversed. be[0]
    // is then key[31], whose top bit is the sign of x; it has to be saved and cleared before the
    // other 255 bits are read as y.
    for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
    const bool sign = (be[0] & 0x80) != 0;
    be[0] &= 0x7F;
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), x = bn(), e = bn(),
          vx2 = bn(), neg_u = bn(), one = bn(), i = bn();
    BIGNUM* pp = p.get();
    // p = 2^255 - 19
    BN_set_bit(pp, 255);
    BN_sub_word(pp, 19);
    BN_bin2bn(be, 32, y.get());
    // 255 bits can also hold the 19 values from p to 2^255 - 1, which would be second encodings of
    // 0 to 18. Refusing them leaves one encoding for each y.
    if (BN_cmp(y.get(), pp) >= 0)
        return std::unexpected(std::string("y coordinate is not below the field prime"));
    // d = -121665 / 121666
    BnPtr n1 = bn(), n2 = bn();
    BN_set_word(n1.get(), 121665);
    BN_set_word(n2.get(), 121666);
    // Division in the field is multiplication by the inverse, so n2 becomes 1/121666 mod p before
    // the product is formed; the subtraction from p then negates it.
    BN_mod_inverse(n2.get(), n2.get(), pp, ctx.get());
    BN_mod_mul(d.get(), n1.get(), n2.get(), pp, ctx.get());
    BN_mod_sub(d.get(), pp, d.get(), pp, ctx.get());
    BN_one(one.get());
    BN_mod_sqr(t.get(), y.get(), pp, ctx.get());             // y²
    BN_mod_sub(u.get(), t.get(), one.get(), pp, ctx.get());  // u = y² - 1
    BN_mod_mul(v.get(), d.get(), t.get(), pp, ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get());  // v = d·y² + 1
    // x = u·v³·(u·v⁷)^((p-5)/8)
    BnPtr v3 = bn(), v7 = bn(), uv7 = bn();
    // y² is no longer needed once u and v exist, so t serves as scratch: it holds v², then v⁶, and
    // one more factor v turns these into v³ and v⁷.
    BN_mod_sqr(t.get(), v.get(), pp, ctx.get());
    BN_mod_mul(v3.get(), t.get(), v.get(), pp, ctx.get());
    BN_mod_sqr(t.get(), v3.get(), pp, ctx.get());
    BN_mod_mul(v7.get(), t.get(), v.get(), pp, ctx.get());
    BN_mod_mul(uv7.get(), u.get(), v7.get(), pp, ctx.get());
    // p leaves a remainder of 5 when divided by 8, so the shift by 3 loses nothing and e is
    // exactly (p-5)/8.
    BN_copy(e.get(), pp);
    BN_sub_word(e.get(), 5);
    BN_rshift(e.get(), e.get(), 3);
    BN_mod_exp(t.get(), uv7.get(), e.get(), pp, ctx.get());
    BN_mod_mul(x.get(), u.get(), v3.get(), pp, ctx.get());
    BN_mod_mul(x.get(), x.get(), t.get(), pp, ctx.get());
    // The candidate is tested as v·x² against u, which avoids dividing by v. Equal to u means x is
    // a root; equal to -u means x is off by a factor sqrt(-1); anything else means that u/v has no
    // root.
    BN_mod_sqr(t.get(), x.get(), pp, ctx.get());
    BN_mod_mul(vx2.get(), v.get(), t.get(), pp, ctx.get());
    BN_mod_sub(neg_u.get(), pp, u.get(), pp, ctx.get());
    if (BN_cmp(vx2.get(), u.get()) != 0) {
        if (BN_cmp(vx2.get(), neg_u.get()) != 0)
            return std::unexpected(std::string("bytes do not decode to a point on the curve"));
        // x *= sqrt(-1) = 2^((p-1)/4)
        BN_copy(e.get(), pp);
        // p - 1 is divisible by 4, so this shift is exact as well.
        BN_sub_word(e.get(), 1);
        BN_rshift(e.get(), e.get(), 2);
        BN_set_word(t.get(), 2);
        BN_mod_exp(i.get(), t.get(), e.get(), pp, ctx.get());
        BN_mod_mul(x.get(), x.get(), i.get(), pp, ctx.get());
    }
    // Zero has no negative, so a set sign bit is invalid here. For example, y = 1 gives u = 0 and
    // x = 0: the key 01 00 … 00 passes, while the same bytes ending in 80 are refused.
    if (BN_is_zero(x.get()) && sign)
        return std::unexpected(std::string("bytes do not decode to a point on the curve"));
    return {};
}

// Verification proper; nullopt when the key is no usable Ed25519 key.
std::expected<bool, std::string> ed25519_verify(const VerifyKey& key, std::string_view signature,
                                                std::string_view message) {
    // A bad key comes back as an error, whereas a signature that does not match comes back as
    // false; the caller treats the two differently.
    MD_TRY(check_curve_point(key));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return std::unexpected(openssl_error_text("cannot build an Ed25519 key"));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing. For the same reason the message
    // goes in whole, through the one-shot EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::unexpected(openssl_error_text("cannot start an Ed25519 verification"));
    const int rc = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A failed verification can leave entries in the error queue; they would otherwise appear in
    // the error text for the next key.
    ERR_clear_error();
    return rc == 1;
}

}  // namespace

// Accepts exactly one form per call, with full padding or with none. Callers that allow both call
// it twice. White space inside the text is an error, so it has to be removed beforehand.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text, bool padded) {
    std::size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    if (padded) {
        if (text.size() % 4 != 0)
            return std::unexpected(std::string("invalid padded base64 length"));
        if (pad > 2) return std::unexpected(std::string("invalid padding"));
        // The padding must fill the last group of four: a body of 6 symbols leaves 2 over and
        // needs "==", one of 7 leaves 3 and needs "=", one of 8 needs none.
        const std::size_t need = body.size() % 4 == 0 ? 0 : 4 - body.size() % 4;
        if (need != pad) return std::unexpected(std::string("invalid padding"));
    } else if (pad != 0) {
        return std::unexpected(std::string("padding is not allowed in unpadded base64"));
    }
    // A single leftover symbol carries 6 bits, too few for a byte.
    if (body.size() % 4 == 1) return std::unexpected(std::string("invalid base64 length"));
    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t k = 0; k < body.size(); ++k) {
        const int v = base64_value(body[k]);
        if (v < 0) return std::unexpected("invalid base64 symbol at offset " + std::to_string(k));
        // Old bits are never masked off: they shift out at the top of the unsigned value, and only
        // the low `bits` bits, at most 12, still matter. For "TQ", 19 and 16 give 1232; shifting
        // right by 4 yields 77, the letter M.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, so that each byte string has a single spelling. "TQ" leaves four
    // zero bits and passes; "TR" would decode to the same M but leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(std::string("invalid last symbol: unused bits are not zero"));
    return out;
}

// Three forms are tried in order: a template containing {platform}, a URL ending in .json that is
// used as it stands, and a base to which the platform folder is added. With platform p, the base
// "a/b//" gives "a/b/p/manifest.json".
std::expected<std::string, std::string> resolve_manifest_url_for_platform(
    std::string_view text, std::string_view platform) {
    const std::string_view t = trim_ascii_space(text);
    if (t.empty()) return std::unexpected(std::string("manifestUrl must not be empty"));
    std::string url(t);
    if (url.find("{platform}") != std::string::npos) {
        // The search resumes behind the inserted text, so a platform name that itself contained
        // the placeholder could not make this loop endless. The 10 is the length of "{platform}".
        for (std::size_t at = url.find("{platform}"); at != std::string::npos;
             at = url.find("{platform}", at + platform.size()))
            url.replace(at, 10, platform);
        return url;
    }
    if (url.ends_with(".json")) return url;
    while (url.ends_with('/')) url.pop_back();
    return url + "/" + std::string(platform) + "/manifest.json";
}

// The second member of the result records which setting the URL came from.
std::expected<ManifestLocation, std::string> resolve_auto_manifest_url_with_source(
    std::string_view platform) {
    const std::pair<std::string_view, std::optional<std::string>> choices[] = {
        {MANIFEST_URL_VARIABLE, env_value(MANIFEST_URL_VARIABLE)},
        {MANIFEST_BASE_URL_VARIABLE, env_value(MANIFEST_BASE_URL_VARIABLE)},
    };
    for (const auto& [name, value] : choices) {
        if (!value) continue;
        // env_value has already dropped blank values, so the empty-URL error cannot arise for a
        // variable, only for the built-in default.
        MD_ASSIGN_OR_RETURN(auto url, resolve_manifest_url_for_platform(*value, platform));
        return ManifestLocation{url, "env:" + std::string(name)};
    }
    MD_ASSIGN_OR_RETURN(
        auto url, resolve_manifest_url_for_platform(js_runtime_manifest_default_url(), platform));
    return ManifestLocation{url, "default:JS_RUNTIME_MANIFEST_DEFAULT_BASE_URL"};
}

// The length alone decides how the bytes are read: 32 are taken as the raw key, 44 must carry the
// header. Whether they form a point on the curve is checked later, in ed25519_verify.
std::expected<VerifyKey, std::string> parse_manifest_verify_key_bytes(
    std::span<const std::uint8_t> bytes) {
    VerifyKey key{};
    if (bytes.size() == 32) {
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return key;
    }
    if (bytes.size() == 44) {
        if (!std::equal(bytes.begin(), bytes.begin() + 12, std::begin(ED25519_SPKI_HEADER)))
            return std::unexpected(
                std::string("manifest verify key 44-byte payload is not an Ed25519 SPKI value"));
        std::copy(bytes.begin() + 12, bytes.end(), key.begin());
        return key;
    }
    return std::unexpected(
        "manifest verify key must decode to 32-byte raw key or 44-byte Ed25519 SPKI payload, got " +
        std::to_string(bytes.size()));
}

namespace {
// The span refers to the string's own buffer, so the string has to outlive it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

std::expected<VerifyKey, std::string> decode_manifest_verify_key_base64(std::string_view text) {
    const std::string_view t = trim_ascii_space(text);
    auto bytes = decode_base64_strict(t, true);
    // If both attempts fail, the message is that of the unpadded one.
    if (!bytes) bytes = decode_base64_strict(t, false);
    if (!bytes)
        return std::unexpected("failed to decode manifest verify key from base64: " +
                               bytes.error());
    return parse_manifest_verify_key_bytes(as_bytes(*bytes));
}

// The manifest is accepted as soon as one candidate key verifies it. A key from the environment is
// tried first and adds to the built-in key rather than replacing it, but a malformed one fails the
// whole check even if the built-in key would have matched.
std::expected<void, std::string> verify_manifest_signature(const JsRuntimeManifest& manifest) {
    const std::optional<std::string> env_key = env_value(MANIFEST_KEY_VARIABLE);

    const std::string_view sig_text = trim_ascii_space(manifest.signature);
    auto signature = decode_base64_strict(sig_text, true);
    if (!signature) signature = decode_base64_strict(sig_text, false);
    if (!signature)
        return std::unexpected("failed to decode manifest signature from base64: " +
                               signature.error());
    if (signature->size() != 64)
        return std::unexpected("manifest signature must be 64 bytes after decode, got " +
                               std::to_string(signature->size()));
    const std::string payload = manifest_signed_payload(manifest);

    std::string pem_body;
    const std::string_view pem = js_runtime_manifest_public_key_pem();
    // The bound includes pem.size() so that a last line without a newline is handled too; end + 1
    // then exceeds it and ends the loop. A trailing newline merely adds one empty line.
    for (std::size_t start = 0; start <= pem.size();) {
        std::size_t end = pem.find('\n', start);
        if (end == std::string_view::npos) end = pem.size();
        const std::string_view line = pem.substr(start, end - start);
        // Lines with dashes are the PEM frame. Trimming the others also removes the carriage
        // return of CRLF text, which the strict decoder would refuse.
        if (!line.starts_with("-----")) pem_body += trim_ascii_space(line);
        start = end + 1;
    }
    if (pem_body.empty())
        return std::unexpected(std::string("manifest public key PEM has empty body"));
    auto der = decode_base64_strict(pem_body, true);
    if (!der)
        return std::unexpected("failed to decode manifest public key PEM body: " + der.error());
    MD_ASSIGN_OR_RETURN(auto builtin, parse_manifest_verify_key_bytes(as_bytes(*der)));

    std::vector<VerifyKey> candidates;
    if (env_key) {
        auto key = decode_manifest_verify_key_base64(*env_key);
        if (!key)
            return std::unexpected("failed to parse manifest key from '" +
                                   std::string(MANIFEST_KEY_VARIABLE) + "': " + key.error());
        candidates.push_back(*key);
    }
    candidates.push_back(builtin);
    for (const VerifyKey& key : candidates) {
        auto ok = ed25519_verify(key, *signature, payload);
        // An unusable key ends the check here; only a clean mismatch moves on to the next
        // candidate.
        if (!ok) return std::unexpected("invalid manifest verifying key: " + ok.error());
        if (*ok) return {};
    }
    return std::unexpected(std::string("manifest signature verification failed"));
}

}  // namespace morrowdesk::sidecar_runtime
