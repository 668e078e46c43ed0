// The OAuth vocabulary shared by every Google token request: build settings, random tokens,
// the authorization URL, the redirect check, the token request and the reading of its answer.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "base/base.hpp"
#include "drive_sync/google_codec.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
#include "quote_ops/quote_ops.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::drive_sync {

namespace build_settings {
// Builds and checks the messages of a Google OAuth sign-in, along with the text, URL and encoding
// helpers they need. An attempt is created with fresh random values, turned into an authorization
// URL, and later used to check the redirect that comes back. The code from that redirect is then
// exchanged, together with the attempt's verifier, for a token set. The same attempt must be kept
// until the redirect arrives, because its state and redirect URI are compared there. Settings are
// looked up on each call, with environment variables ahead of the built values.
extern const std::string_view AUTH_ENDPOINT;
extern const std::string_view TOKEN_ENDPOINT;
extern const std::string_view REVOCATION_ENDPOINT;
extern const std::string_view DISCOVERY_URL;
extern const std::string_view ISSUER;
extern const std::string_view API_BASE_URL;
extern const std::string_view DRIVE_FILES_ENDPOINT;
extern const std::string_view DRIVE_UPLOAD_ENDPOINT;
extern const std::string_view OAUTH_CLIENT_ID;
extern const std::string_view OAUTH_CLIENT_SECRET;
}  // namespace build_settings

namespace {

// Google limits this scope to files the app created or the user opened with it.
constexpr std::string_view DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file";
// Google may report the short email scope under this long name, so validate_granted_scopes treats
// both as one.
constexpr std::string_view LONG_EMAIL_SCOPE = "https://www.googleapis.com/auth/userinfo.email";
constexpr std::size_t MAX_CODE_BYTES = 4096;

// A variable set to nothing counts as unset, so it cannot blank out a built value.
std::string setting(const char* env_name, std::string_view built) {
    const char* v = std::getenv(env_name);
    if (v != nullptr && *v != '\0') return v;
    return std::string(built);
}

// Gives back the trimmed text, or nullopt for blank input, so callers have a single case of
// absence to test.
std::optional<std::string> non_blank(std::string value) {
    const auto t = trim_ascii(value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Independent of the locale, unlike std::isspace, and without the vertical tab.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The views point into the argument, so its string must outlive them. Runs of whitespace yield no
// empty parts.
std::vector<std::string_view> split_ascii_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        const std::size_t start = i;
        while (i < s.size() && !is_ascii_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, valid
// percent escapes are decoded, anything else stays; bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                   hex_value(s[i + 2]) >= 0) {
            // For %2F this is 2 * 16 + 15 = 47, a slash. A cut-off escape such as a final %4 fails
            // the length test and stays as written.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            out += c;
        }
    }
    // The repair waits until everything is decoded, because one character may span several
    // escapes: %C3%A9 is a single letter whose halves are invalid alone.
    return models::to_valid_utf8(out);
}

// Returns nullopt for a part the URL does not have. With no flags curl leaves percent escapes as
// they are, and its buffer must be released with curl_free after the copy.
std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------------------

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Only ASCII whitespace counts, so a non-breaking space is not blank.
bool is_blank(std::string_view s) { return trim_ascii(s).empty(); }

std::string os_error_text(int error) { return base::os_error_text(error); }

std::string http_status_text(long status) { return sidecar_runtime::status_with_reason(status); }

// Splits a URL without judging it. The optional parts keep the difference between absent and
// present, which parse_callback relies on to refuse user names and fragments; the port stays
// absent unless the URL spells it out.
std::expected<UrlParts, std::string> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h) return std::unexpected(std::string("out of memory"));
    // The flag admits schemes this curl does not support, so refusing a scheme is left to the
    // caller.
    if (const CURLUcode rc =
            curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    UrlParts p;
    p.scheme = url_part(h.get(), CURLUPART_SCHEME).value_or("");
    p.host = url_part(h.get(), CURLUPART_HOST).value_or("");
    p.path = url_part(h.get(), CURLUPART_PATH).value_or("/");
    p.port = url_part(h.get(), CURLUPART_PORT);
    p.user = url_part(h.get(), CURLUPART_USER);
    p.password = url_part(h.get(), CURLUPART_PASSWORD);
    p.query = url_part(h.get(), CURLUPART_QUERY);
    p.fragment = url_part(h.get(), CURLUPART_FRAGMENT);
    return p;
}

// Builds a new client on each call, so it takes up the proxy and certificate settings in force at
// that moment.
sidecar_runtime::HttpClient google_http_client() {
    sidecar_runtime::HttpClientConfig config;
    config.user_agent = "Morrowdesk";
    config.environment = sidecar_runtime::EnvironmentProxies::from_environment();
    config.ca_file = google_endpoints().ca_file;
    return sidecar_runtime::HttpClient(std::move(config));
}

// ---- build settings --------------------------------------------------------------------------

GoogleEndpoints google_endpoints() {
    namespace b = build_settings;
    return {
        .authorization = setting("MORROWDESK_GOOGLE_AUTH_ENDPOINT", b::AUTH_ENDPOINT),
        .token = setting("MORROWDESK_GOOGLE_TOKEN_ENDPOINT", b::TOKEN_ENDPOINT),
        .revocation = setting("MORROWDESK_GOOGLE_REVOCATION_ENDPOINT", b::REVOCATION_ENDPOINT),
        .discovery = setting("MORROWDESK_GOOGLE_DISCOVERY_URL", b::DISCOVERY_URL),
        .issuer = setting("MORROWDESK_GOOGLE_ISSUER", b::ISSUER),
        .api_base = setting("MORROWDESK_GOOGLE_API_BASE_URL", b::API_BASE_URL),
        .drive_files = setting("MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT", b::DRIVE_FILES_ENDPOINT),
        .drive_upload =
            setting("MORROWDESK_GOOGLE_DRIVE_UPLOAD_ENDPOINT", b::DRIVE_UPLOAD_ENDPOINT),
        .ca_file = setting("MORROWDESK_GOOGLE_CA_FILE", ""),
    };
}

std::optional<std::string> configured_google_oauth_client_id() {
    return non_blank(setting("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID", build_settings::OAUTH_CLIENT_ID));
}

// A nullopt is a valid answer here: google_oauth_token_request then leaves the secret out of the
// form.
std::optional<std::string> configured_google_oauth_client_secret() {
    return non_blank(
        setting("MORROWDESK_GOOGLE_OAUTH_CLIENT_SECRET", build_settings::OAUTH_CLIENT_SECRET));
}

// Serves both the authorization request and the check of the granted scopes, so a scope added here
// also becomes mandatory in Google's answer.
std::string required_scope_text() { return "openid email " + std::string(DRIVE_FILE_SCOPE); }

// ---- encodings -------------------------------------------------------------------------------

std::string encode_hex(std::span<const unsigned char> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high half goes first, so the byte 0x3f becomes 3f.
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0f];
    }
    return out;
}

std::string encode_hex(std::string_view bytes) {
    // The bytes must be read as unsigned: shifting a negative char would give an index outside the
    // digit table.
    return encode_hex(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Writes no padding, so the length tells the decoder how many bytes the last group holds.
std::string base64url_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Adding to i avoids the unsigned wrap that size() - 3 would suffer on short input. The bytes
    // of Man form the values 19, 22, 5 and 46, written TWFu.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s : {18, 12, 6, 0}) out += ALPHABET[(v >> s) & 63];
    }
    // One leftover byte fills two characters, the second padded with four zero bits: M becomes TQ.
    if (bytes.size() - i == 1) {
        const unsigned v = byte(i) << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        // Two leftover bytes fill three characters, the last padded with two zero bits: Ma becomes
        // TWE.
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        for (int s : {18, 12, 6}) out += ALPHABET[(v >> s) & 63];
    }
    return out;
}

// Accepts text with or without trailing padding, and only the URL-safe alphabet: a plus, a slash
// or whitespace gives nullopt.
std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // A single character beyond full groups carries six bits, too few for a byte, so no encoder
    // produces this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        if (v < 0) return std::nullopt;
        // Old bits may shift out at the top, which is well defined for unsigned values; only the
        // lowest bits not yet written still matter.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // A byte is ready once eight bits have gathered. TQ brings twelve: M is written and the
        // four padding bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string random_url_safe_token() {
    // 32 bytes encode to 43 characters, ten full groups of four plus three, which is the shortest
    // length PKCE allows for a verifier.
    unsigned char bytes[32];
    // The OS source through OpenSSL; a failure here means the system has no entropy at all.
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Hashes the verifier's text, not the random bytes behind it, and encodes the raw digest rather
// than its hex form; the server repeats exactly this for the S256 method.
std::string pkce_code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Keeps the order of the fields and any repeated names. A value of a b&c becomes a+b%26c, so it
// cannot break out of its pair.
std::string form_urlencode(const FormFields& fields) {
    const auto encode = [](std::string_view s, std::string& out) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        // The unsigned loop variable keeps std::isalnum defined and the table indexes in range for
        // bytes of 128 and above.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [k, v] : fields) {
        // Each pair writes at least its equals sign, so the text is empty only before the first
        // pair.
        if (!out.empty()) out += '&';
        encode(k, out);
        out += '=';
        encode(v, out);
    }
    return out;
}

// ---- authorization request and redirect ------------------------------------------------------

DriveOAuthAttempt new_oauth_attempt(std::string client_id, std::string redirect_uri) {
    DriveOAuthAttempt a;
    a.client_id = std::move(client_id);
    a.redirect_uri = std::move(redirect_uri);
    // Three separate draws: the state and nonce travel openly in the authorization URL, while the
    // verifier is represented there only by its hash and first appears in the token request.
    a.state = random_url_safe_token();
    a.code_verifier = random_url_safe_token();
    a.nonce = random_url_safe_token();
    // Has to follow the verifier it is derived from.
    a.code_challenge = pkce_code_challenge(a.code_verifier);
    return a;
}

// Parsing only proves that the endpoint is well formed; the parameters are appended to the
// original text.
std::expected<std::string, std::string> authorization_url(const DriveOAuthAttempt& attempt) {
    std::string url = google_endpoints().authorization;
    if (auto parsed = parse_url(url); !parsed)
        return std::unexpected("invalid Google OAuth authorization endpoint: " + parsed.error());
    // Offline access asks Google for a refresh token, and S256 must agree with how
    // pkce_code_challenge derives its value.
    const FormFields params = {
        {"client_id", attempt.client_id},  {"redirect_uri", attempt.redirect_uri},
        {"response_type", "code"},         {"scope", required_scope_text()},
        {"access_type", "offline"},        {"state", attempt.state},
        {"nonce", attempt.nonce},          {"code_challenge", attempt.code_challenge},
        {"code_challenge_method", "S256"},
    };
    // Parameters placed after a fragment would never reach the server, so the fragment is cut
    // first.
    const auto hash = url.find('#');
    if (hash != std::string::npos) url.erase(hash);
    // An endpoint that already has a query keeps it, and the new parameters follow an ampersand.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_urlencode(params);
    return url;
}

// Yields the code, Denied, or an error text. The address is checked first, then repeated
// parameters, then the state, and only after that are the code and error looked at, so a denial
// with the wrong state is reported as a state failure.
DriveOAuthAttempt::CallbackOutcome DriveOAuthAttempt::parse_callback(
    std::string_view callback_url) const {
    auto cb = parse_url(std::string(callback_url));
    if (!cb) return std::unexpected("invalid OAuth callback URL: " + cb.error());
    const auto redirect = parse_url(redirect_uri);
    // Scheme and host are fixed to plain HTTP on the loopback address, while port and path must
    // equal those of this attempt's redirect URI.
    if (!redirect || cb->scheme != "http" || cb->host != "127.0.0.1" ||
        cb->port != redirect->port || cb->path != redirect->path || cb->user || cb->password ||
        cb->fragment) {
        return std::unexpected(
            std::string("OAuth callback did not match the loopback redirect URI"));
    }
    std::optional<std::string> code, given_state, error;
    std::string_view query = cb->query ? std::string_view(*cb->query) : std::string_view{};
    while (!query.empty()) {
        // With no ampersand left, find gives npos, substr takes the whole rest and the query
        // becomes empty, which ends the loop.
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        // Names are decoded before they are compared, so c%6Fde counts as code and a disguised
        // repeat is still noticed.
        const std::string key = form_decode(pair.substr(0, eq));
        const std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        std::optional<std::string>* slot = key == "code"    ? &code
                                           : key == "state" ? &given_state
                                           : key == "error" ? &error
                                                            : nullptr;
        // Other parameters are ignored, since a server may add its own.
        if (slot == nullptr) continue;
        // The slot counts as filled even by an empty value, so code=&code=x is a repeat.
        if (*slot) {
            return std::unexpected(
                std::string("OAuth callback contains duplicate security parameters"));
        }
        *slot = value;
    }
    if (!given_state || *given_state != state)
        return std::unexpected(std::string("OAuth callback state validation failed"));
    if (code && error)
        return std::unexpected(std::string("OAuth callback contains both code and error"));
    // Whatever its value, an error parameter counts as a denial, and its text is not passed on.
    if (error) return Denied{};
    if (!code || is_blank(*code) || code->size() > MAX_CODE_BYTES)
        return std::unexpected(std::string("OAuth callback is missing a valid authorization code"));
    return *code;
}

// ---- token endpoint --------------------------------------------------------------------------

TokenRequest google_oauth_token_request(std::string_view client_id,
                                        const std::optional<std::string>& client_secret,
                                        const FormFields& fields) {
    // Works on a copy, so the caller's fields stay as they were and the client credentials follow
    // them.
    FormFields all = fields;
    all.emplace_back("client_id", std::string(trim_ascii(client_id)));
    if (client_secret && !is_blank(*client_secret))
        all.emplace_back("client_secret", std::string(trim_ascii(*client_secret)));
    // The timeout is left at the default of TokenRequest, which exchange_authorization_code passes
    // on to the request.
    return {.url = google_endpoints().token, .body = form_urlencode(all)};
}

// Order and extra scopes do not matter; the first required scope that is absent is named in the
// error.
std::expected<void, std::string> validate_granted_scopes(std::string_view granted) {
    // The transparent comparison lets contains take a string_view without building a string.
    std::set<std::string, std::less<>> have;
    for (auto token : split_ascii_whitespace(granted))
        have.insert(token == LONG_EMAIL_SCOPE ? std::string("email") : std::string(token));
    // Needs a named variable: the parts are views into it and would dangle if the text were a
    // temporary.
    const std::string required = required_scope_text();
    for (auto token : split_ascii_whitespace(required)) {
        if (!have.contains(token))
            return std::unexpected("Google did not grant required scope: " + std::string(token));
    }
    return {};
}

// Accepts an answer only with both tokens, a lifetime above zero, the bearer type in any letter
// case and all required scopes; nothing is moved into the set before these hold.
std::expected<DriveTokenSet, std::string> parse_token_response(std::string_view body,
                                                               std::string_view nonce) {
    auto r = models::parse_record_text<GoogleTokenResponse>(body);
    if (!r) return std::unexpected("invalid Google OAuth token response: " + r.error());
    if (is_blank(r->access_token) || is_blank(r->id_token) || r->expires_in == 0 ||
        !base::ascii_iequals(r->token_type, "bearer")) {
        return std::unexpected(
            std::string("Google OAuth token response is missing required credentials"));
    }
    MD_TRY(validate_granted_scopes(r->scope));
    DriveTokenSet set;
    set.access_token = std::move(r->access_token);
    set.id_token = std::move(r->id_token);
    // The nonce is carried along with the ID token; this function does not compare the two.
    set.nonce = std::string(nonce);
    // A refresh token is optional, and a blank one is treated as absent.
    if (r->refresh_token && !is_blank(*r->refresh_token)) set.refresh_token = r->refresh_token;
    set.expires_in = r->expires_in;
    return set;
}

// Quotes from the body only a short, plain error code and otherwise uses fixed words. Error
// invalid_grant with the description Missing code_verifier ends in (invalid_grant: missing
// code_verifier).
std::string format_oauth_token_error(std::string_view context, long status, std::string_view body) {
    std::string out = std::string(context) + " failed with HTTP " + http_status_text(status);
    auto parsed = models::parse_record_text<GoogleOAuthErrorResponse>(body);
    if (!parsed) return out;
    const std::string& code = parsed->error;
    const bool code_ok =
        !code.empty() && code.size() <= 80 && std::all_of(code.begin(), code.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        });
    // An empty, overlong or oddly spelled code is not repeated; the message then stops at the HTTP
    // status.
    if (!code_ok) return out;
    std::optional<std::string> hint;
    if (parsed->error_description) {
        const std::string d = base::ascii_lower(*parsed->error_description);
        // The order decides, because the first match wins: code is part of code_verifier and so
        // has to come last.
        for (std::string_view field : {"code_verifier", "redirect_uri", "client_secret",
                                       "client_id", "grant_type", "code"}) {
            if (d.find(field) == std::string::npos) continue;
            const bool missing =
                d.find("missing") != std::string::npos || d.find("required") != std::string::npos;
            const bool invalid =
                d.find("invalid") != std::string::npos || d.find("mismatch") != std::string::npos;
            // Words for a missing field win over words for an invalid one, and check is used when
            // neither kind appears.
            hint = std::string(missing   ? "missing"
                               : invalid ? "invalid"
                                         : "check") +
                   " " + std::string(field);
            break;
        }
    }
    return out + " (" + code + (hint ? ": " + *hint : std::string()) + ")";
}

std::string format_oauth_token_exchange_error(long status, std::string_view body) {
    return format_oauth_token_error("Google OAuth token exchange", status, body);
}

// A body that cannot be read as an error answer gives false. In OAuth this code means that the
// authorization code or refresh token is no longer accepted.
bool is_invalid_grant_response(std::string_view body) {
    auto parsed = models::parse_record_text<GoogleOAuthErrorResponse>(body);
    return parsed && parsed->error == "invalid_grant";
}

// Trades the code for tokens in one POST. A transport failure, a status outside 200 to 299 and an
// unusable answer each give their own error text.
std::expected<DriveTokenSet, std::string> exchange_authorization_code(
    std::string_view client_id, const DriveAuthorizationCode& code) {
    // Tested before anything is logged or sent.
    if (is_blank(client_id))
        return std::unexpected(std::string("Google OAuth client ID is missing"));
    logging::info(LOG_TARGET, "Google OAuth token exchange started");
    // OAuth requires the redirect URI to be the one from the authorization request, and the
    // verifier must be the one whose hash was sent there.
    const TokenRequest prepared =
        google_oauth_token_request(client_id, configured_google_oauth_client_secret(),
                                   {{"code", code.code},
                                    {"code_verifier", code.code_verifier},
                                    {"grant_type", "authorization_code"},
                                    {"redirect_uri", code.redirect_uri}});
    sidecar_runtime::HttpRequest request;
    request.method = "POST";
    request.url = prepared.url;
    request.body = prepared.body;
    request.timeout = prepared.timeout;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto response = google_http_client().send(request);
    if (!response)
        return std::unexpected("Google OAuth token exchange failed: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(format_oauth_token_exchange_error(response->status, response->body));
    // The nonce was not part of this request; it is handed over so that it ends up beside the ID
    // token.
    return parse_token_response(response->body, code.nonce);
}

}  // namespace morrowdesk::drive_sync
