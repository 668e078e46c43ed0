// Who signed in: Google's discovery document, its pinned key set and the RS256 ID token.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

#include "base/base.hpp"
#include "drive_sync/google_codec.hpp"
#include "models/codec.hpp"

namespace morrowdesk::drive_sync {

// The members are optional so that one key of another type, or one without an id, does not make
// the whole set unreadable. What an RSA key needs is checked in rsa_key_from_jwk, for the selected
// key alone.
struct Jwk {
    std::optional<std::string> kid;
    std::optional<std::string> kty;
    std::optional<std::string> n;
    std::optional<std::string> e;
};
struct JwkSet {
    std::vector<Jwk> keys;
};

}  // namespace morrowdesk::drive_sync

namespace morrowdesk::models {
using drive_sync::Jwk;
using drive_sync::JwkSet;
MD_RECORD(Jwk, "", opt("kid", &R::kid), opt("kty", &R::kty), opt("n", &R::n), opt("e", &R::e));
MD_RECORD(JwkSet, "", req("keys", &R::keys));
}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync {

namespace {

// Compared for equality with the path in the discovery document, so a key set at any other path is
// refused.
constexpr std::string_view JWKS_PATH = "/oauth2/v3/certs";
constexpr auto METADATA_TIMEOUT = std::chrono::milliseconds(15'000);
constexpr std::int64_t EXP_LEEWAY_SECONDS = 60;

// `T` selects the record the body is read into. Transport failure, a status outside 200 to 299 and
// an unreadable body each get their own wording, and the status is tested first so that an error
// page is not reported as bad metadata.
template <class T>
std::expected<T, std::string> fetch_metadata(const sidecar_runtime::HttpClient& client,
                                             const std::string& url) {
    sidecar_runtime::HttpRequest request;
    request.url = url;
    request.timeout = METADATA_TIMEOUT;
    auto response = client.send(request);
    if (!response)
        return std::unexpected("Google identity metadata request failed: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Google identity metadata request failed with HTTP " +
                               http_status_text(response->status));
    auto record = models::parse_record_text<T>(response->body);
    if (!record)
        return std::unexpected("invalid Google identity metadata response: " + record.error());
    return std::move(*record);
}

// A deleter type without state lets a Pkey be made from the raw pointer alone, as rsa_key_from_jwk
// does at its end.
struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Turns the base64url modulus and exponent into an OpenSSL public key in three stages: big
// numbers, a parameter list, then the key. The temporaries are owned by unique_ptrs, so the early
// returns release them.
std::expected<Pkey, std::string> rsa_key_from_jwk(const Jwk& jwk) {
    // Comparing the optional directly also rejects a key without `kty`, because an empty optional
    // is unequal to any value.
    if (jwk.kty != "RSA") return std::unexpected(std::string("key type is not RSA"));
    if (!jwk.n || !jwk.e)
        return std::unexpected(std::string("RSA key lacks its modulus or exponent"));
    const auto n = base64url_decode(*jwk.n);
    const auto e = base64url_decode(*jwk.e);
    if (!n || !e || n->empty() || e->empty())
        return std::unexpected(std::string("RSA key components are not base64url"));
    // BN_bin2bn reads unsigned big-endian bytes, which is how a JWK stores both numbers. The
    // common exponent "AQAB" decodes to 01 00 01, that is 65537.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()),
                  nullptr),
        BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()),
                  nullptr),
        BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    // The null tests come first so that the pushes do not run on a failed allocation. The builder
    // keeps pointers to the big numbers instead of copies, so `bn_n` and `bn_e` must outlive the
    // OSSL_PARAM_BLD_to_param call below.
    if (!bn_n || !bn_e || !bld ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
        return std::unexpected(std::string("RSA key cannot be built"));
    }
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    // Stays null until EVP_PKEY_fromdata fills it; from then on the caller owns the key, which the
    // returned Pkey takes over.
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return std::unexpected(std::string("RSA key cannot be built"));
    }
    return Pkey(raw);
}

// The key is borrowed. `signed_part` is the encoded "header.payload" text exactly as received, not
// the decoded bytes. A wrong signature and an OpenSSL error both give false.
bool rs256_verify(EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        return false;
    // The comparison with 1 matters: OpenSSL may return a negative value on error, which would
    // count as true if converted to bool.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

// Google's tokens may carry the issuer with or without the scheme, so the caller compares against
// both forms. An issuer without the prefix comes back unchanged.
std::string bare_issuer(const std::string& issuer) {
    constexpr std::string_view prefix = "https://";
    return issuer.starts_with(prefix) ? issuer.substr(prefix.size()) : issuer;
}

// The registered claims that the signature check covers; the reason of the first failure.
std::expected<void, std::string> check_registered_claims(const nlohmann::ordered_json& claims,
                                                         std::string_view client_id) {
    // The object test and the presence loop guard the lookups below: operator[] on a const JSON
    // value is undefined for a missing key.
    if (!claims.is_object()) return std::unexpected(std::string("claims are not a JSON object"));
    for (const char* name : {"exp", "iss", "aud", "sub"}) {
        if (!claims.contains(name))
            return std::unexpected("missing required claim `" + std::string(name) + "`");
    }
    const auto& exp = claims["exp"];
    if (!exp.is_number()) return std::unexpected(std::string("claim `exp` is not a number"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Compared as double so that a fractional `exp` works too. With an `exp` of 1000 and 60
    // seconds of leeway, the token passes while the clock reads 1060 (1000 < 1000 is false) and
    // fails at 1061 (1000 < 1001).
    if (exp.get<double>() < static_cast<double>(now - EXP_LEEWAY_SECONDS))
        return std::unexpected(std::string("token has expired"));
    const auto endpoints = google_endpoints();
    const auto& iss = claims["iss"];
    // is_string has to come first, since get<std::string> throws on any other JSON type.
    if (!iss.is_string() || (iss.get<std::string>() != endpoints.issuer &&
                             iss.get<std::string>() != bare_issuer(endpoints.issuer))) {
        return std::unexpected(std::string("invalid issuer"));
    }
    const auto& aud = claims["aud"];
    // A JWT audience is either one string or an array. In an array one matching entry suffices,
    // entries that are not strings are skipped, and an empty array fails.
    bool aud_ok = aud.is_string() && aud.get<std::string>() == client_id;
    if (aud.is_array()) {
        for (const auto& a : aud)
            aud_ok = aud_ok || (a.is_string() && a.get<std::string>() == client_id);
    }
    if (!aud_ok) return std::unexpected(std::string("invalid audience"));
    return {};
}

}  // namespace

std::expected<GoogleIdTokenClaims, std::string> read_google_id_token_claims(std::string_view json) {
    return models::parse_record_text<GoogleIdTokenClaims>(json);
}

// Decides where the signing keys may be fetched from. The issuer must equal the setting exactly,
// and the key set address must use https, share host and port with the API base, have the fixed
// path and carry no query or fragment. On success the address is returned as the document wrote
// it.
std::expected<std::string, std::string> validate_google_discovery(const GoogleOidcDiscovery& d) {
    const auto endpoints = google_endpoints();
    if (d.issuer != endpoints.issuer)
        return std::unexpected(std::string("Google OIDC discovery issuer did not match"));
    auto jwks = parse_url(d.jwks_uri);
    if (!jwks) return std::unexpected("invalid Google OIDC JWKS URI: " + jwks.error());
    auto api = parse_url(endpoints.api_base);
    // `!api` stands first because the later terms dereference it. The port is present only when
    // written, so an address with an explicit ":443" does not equal one without a port.
    if (!api || jwks->scheme != "https" || jwks->host != api->host || jwks->port != api->port ||
        jwks->path != JWKS_PATH || jwks->query || jwks->fragment) {
        return std::unexpected(
            std::string("Google OIDC discovery returned an unexpected JWKS URI"));
    }
    return d.jwks_uri;
}

// The nonce ties the token to the sign-in that asked for it, so a token issued for another sign-in
// fails even with a good signature. The subject must be 1 to 255 ASCII bytes, the same rule a
// stored Drive link has to meet. The email is passed on as found and may be absent.
std::expected<GoogleIdentity, std::string> validate_google_identity_claims(
    const GoogleIdTokenClaims& claims, std::string_view expected_nonce) {
    if (claims.nonce != expected_nonce)
        return std::unexpected(std::string("Google ID token nonce validation failed"));
    const bool ascii = std::all_of(claims.sub.begin(), claims.sub.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (claims.sub.empty() || claims.sub.size() > 255 || !ascii)
        return std::unexpected(std::string("Google ID token subject is invalid"));
    return GoogleIdentity{.subject = claims.sub, .email = claims.email};
}

// Fetches the discovery document and the key set, picks the key named in the token's header,
// checks the signature and only then reads the payload. Expiry, issuer, audience and subject
// presence are checked next, the nonce last. The order matters: until the signature holds, the
// claims could have been written by anyone.
std::expected<GoogleIdentity, std::string> verify_google_identity(std::string_view client_id,
                                                                  const DriveTokenSet& tokens) {
    const auto client = google_http_client();
    MD_ASSIGN_OR_RETURN(auto discovery,
                        fetch_metadata<GoogleOidcDiscovery>(client, google_endpoints().discovery));
    // Has to precede the second fetch, so that an unexpected address in the discovery document is
    // never requested.
    MD_ASSIGN_OR_RETURN(auto jwks_url, validate_google_discovery(discovery));
    MD_ASSIGN_OR_RETURN(auto jwks, fetch_metadata<JwkSet>(client, jwks_url));

    // JWS compact serialization: header.payload.signature
    const std::string_view token = tokens.id_token;
    // For "a.b.c" this gives dot1 = 1 and dot2 = 3. Without a first dot the search must not go on,
    // because npos + 1 wraps to 0; dot2 then stays npos and the test below rejects the token, as
    // it does one with a third dot.
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return std::unexpected(std::string("invalid Google ID token header: not a compact JWS"));
    const auto header_text = base64url_decode(token.substr(0, dot1));
    if (!header_text)
        return std::unexpected(std::string("invalid Google ID token header: not base64url"));
    auto header = models::parse_json_text(*header_text);
    if (!header)
        return std::unexpected("invalid Google ID token header: " + header.error().display());
    if (!header->is_object() || !header->contains("alg") || !(*header)["alg"].is_string())
        return std::unexpected(std::string("invalid Google ID token header: missing `alg`"));
    // The algorithm is fixed here rather than taken from the header, so "none" or an HMAC name in
    // a token cannot choose a different check.
    if ((*header)["alg"].get<std::string>() != "RS256")
        return std::unexpected(
            std::string("Google ID token uses an unsupported signing algorithm"));
    if (!header->contains("kid") || !(*header)["kid"].is_string())
        return std::unexpected(std::string("Google ID token is missing its signing key ID"));
    const std::string kid = (*header)["kid"].get<std::string>();
    // Points into `jwks.keys`, so the set must stay alive and unchanged until the key is built.
    // The first key with a matching id wins; keys without an id cannot match.
    const Jwk* jwk = nullptr;
    for (const auto& k : jwks.keys) {
        if (k.kid == kid) {
            jwk = &k;
            break;
        }
    }
    if (jwk == nullptr)
        return std::unexpected(std::string("Google ID token signing key was not found"));
    auto key = rsa_key_from_jwk(*jwk);
    if (!key) return std::unexpected("invalid Google ID token signing key: " + key.error());

    // Gives the failures from here on one common prefix; std::unexpected converts to the
    // function's own return type at each call.
    const auto fail = [](std::string_view reason) {
        return std::unexpected("Google ID token validation failed: " + std::string(reason));
    };
    // With dots at 1 and 3 in "a.b.c", the signature is decoded from "c" and checked over "a.b",
    // the dot between header and payload included.
    const auto signature = base64url_decode(token.substr(dot2 + 1));
    if (!signature || !rs256_verify(key->get(), token.substr(0, dot2), *signature))
        return fail("invalid signature");
    // The length leaves out both dots: for "a.b.c" it is 3 - 1 - 1 = 1, which selects "b".
    const auto payload = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload) return fail("payload is not base64url");
    auto claims_json = models::parse_json_text(*payload);
    if (!claims_json) return fail(claims_json.error().display());
    if (auto ok = check_registered_claims(*claims_json, client_id); !ok) return fail(ok.error());
    // The same payload is read a second time, now into the typed record, which requires `sub` and
    // `nonce` to be present.
    auto claims = read_google_id_token_claims(*payload);
    if (!claims) return fail(claims.error());
    return validate_google_identity_claims(*claims, tokens.nonce);
}

}  // namespace morrowdesk::drive_sync
