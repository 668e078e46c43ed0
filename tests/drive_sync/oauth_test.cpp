// Token vocabulary: random tokens, PKCE, the authorization URL, the redirect check and the
// reading of token-endpoint answers.

#include <gtest/gtest.h>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"

namespace ds = morrowdesk::drive_sync;
using morrowdesk::test::EnvGuard;

namespace {

const std::string DRIVE_SCOPE = "https://www.googleapis.com/auth/drive.file";
// Built from DRIVE_SCOPE, so it has to stay below it: strings at namespace scope in one file are
// initialised in the order they are defined. The order of the three scopes counts as well, because
// the URL test compares the whole string.
const std::string SCOPES = "openid email " + DRIVE_SCOPE;

// 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits a character is
// 42.67, rounded up. The fixed verifier at the end ties the challenge function to a published
// pair, which random tokens could not do.
TEST(RandomToken, Is43Base64UrlCharactersAndChallengeIsReproducible) {
    const std::string a = ds::random_url_safe_token();
    const std::string b = ds::random_url_safe_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 43u);
        // npos means that no character lies outside the set. The set leaves out "+", "/" and "=",
        // so standard base64 or padding fails here.
        EXPECT_EQ(
            t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
    }
    // RFC 7636 appendix B.
    EXPECT_EQ(ds::pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizationUrl, CarriesExactlyTheNineParametersInOrder) {
    // Has to be set before the URL is built, since the checks below expect this endpoint in front
    // of the query.
    EnvGuard auth("MORROWDESK_GOOGLE_AUTH_ENDPOINT",
                  "https://accounts.example.test/o/oauth2/v2/auth");
    const auto attempt = ds::new_oauth_attempt("client-1", "http://127.0.0.1:4242/");
    // Only the challenge travels in the URL. The verifier stays in the attempt, and the list of
    // expected parameters has no entry for it.
    EXPECT_EQ(attempt.code_challenge, ds::pkce_code_challenge(attempt.code_verifier));
    auto url = ds::authorization_url(attempt);
    ASSERT_TRUE(url) << url.error();
    EXPECT_TRUE(
        url->starts_with("https://accounts.example.test/o/oauth2/v2/auth?client_id=client-1&"));
    const auto params = morrowdesk::test::query_params(*url);
    // A vector of pairs rather than a map, so that order and repeats count: a tenth, missing or
    // moved parameter fails the comparison. State, nonce and challenge are read back from the
    // attempt because they have no fixed value here.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"client_id", "client-1"},         {"redirect_uri", "http://127.0.0.1:4242/"},
        {"response_type", "code"},         {"scope", SCOPES},
        {"access_type", "offline"},        {"state", attempt.state},
        {"nonce", attempt.nonce},          {"code_challenge", attempt.code_challenge},
        {"code_challenge_method", "S256"},
    };
    EXPECT_EQ(params, want);
    // The comparison above works on decoded values, so the raw encoding is checked apart: a space
    // becomes "+", ":" becomes %3A and "/" becomes %2F.
    EXPECT_NE(url->find("scope=openid+email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"),
              std::string::npos);
}

// One attempt judges every URL in the table. The cases also fix which check wins: a denial without
// the right state is reported as a state failure, so a redirect that does not belong to this
// attempt cannot end it as denied.
TEST(ParseCallback, AcceptsDeniesOrRefusesEachRedirect) {
    auto attempt = ds::new_oauth_attempt("client-1", "http://127.0.0.1:5000/");
    // Replaces the generated state with a known one, so the URLs below can be written out as plain
    // text.
    attempt.state = "S1";
    // The two sides of the length limit: a code of 4096 characters is accepted, one of 4097 is
    // refused.
    const std::string code4096(4096, 'c');
    const std::string code4097(4097, 'c');
    // The three possible outcomes are folded into one string, so that a single comparison covers a
    // code, a denial and a refusal.
    struct Case {
        std::string url;
        std::string want;  // "code:<code>", "denied", or the refusal text
    };
    // Codes are decoded but not trimmed: "a%2Fb+c" gives "a/b c" and "%20x%20" keeps both blanks,
    // while "+++" decodes to blanks alone and is refused. An error parameter counts by being
    // present, so an empty one still means denied. Unknown parameters such as authuser are
    // ignored. A repeated code or state is refused even when both values agree. The redirect has
    // to match in scheme, host, port and path, with no user part and no fragment; localhost does
    // not stand in for 127.0.0.1.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:5000/?code=abc&state=S1", "code:abc"},
        {"http://127.0.0.1:5000/?state=S1&code=a%2Fb+c&scope=x&authuser=0", "code:a/b c"},
        {"http://127.0.0.1:5000/?code=" + code4096 + "&state=S1", "code:" + code4096},
        {"http://127.0.0.1:5000/?code=%20x%20&state=S1", "code: x "},
        {"http://127.0.0.1:5000/?error=access_denied&state=S1", "denied"},
        {"http://127.0.0.1:5000/?error=&state=S1", "denied"},
        {"http://127.0.0.1:5000/?code=" + code4097 + "&state=S1",
         "OAuth callback is missing a valid authorization code"},
        {"http://127.0.0.1:5000/?code=+++&state=S1",
         "OAuth callback is missing a valid authorization code"},
        {"http://127.0.0.1:5000/?state=S1", "OAuth callback is missing a valid authorization code"},
        {"http://127.0.0.1:5000/?code=a&error=b&state=S1",
         "OAuth callback contains both code and error"},
        {"http://127.0.0.1:5000/?code=a&state=S1&state=S1",
         "OAuth callback contains duplicate security parameters"},
        {"http://127.0.0.1:5000/?code=a&code=a&state=S1",
         "OAuth callback contains duplicate security parameters"},
        {"http://127.0.0.1:5000/?code=a&state=S2", "OAuth callback state validation failed"},
        {"http://127.0.0.1:5000/?code=a", "OAuth callback state validation failed"},
        {"http://127.0.0.1:5000/?error=access_denied", "OAuth callback state validation failed"},
        {"http://127.0.0.1:5000/favicon.ico",
         "OAuth callback did not match the loopback redirect URI"},
        {"http://127.0.0.1:5001/?code=a&state=S1",
         "OAuth callback did not match the loopback redirect URI"},
        {"http://localhost:5000/?code=a&state=S1",
         "OAuth callback did not match the loopback redirect URI"},
        {"https://127.0.0.1:5000/?code=a&state=S1",
         "OAuth callback did not match the loopback redirect URI"},
        {"http://u:p@127.0.0.1:5000/?code=a&state=S1",
         "OAuth callback did not match the loopback redirect URI"},
        {"http://127.0.0.1:5000/?code=a&state=S1#f",
         "OAuth callback did not match the loopback redirect URI"},
    };
    for (const auto& c : cases) {
        const auto r = attempt.parse_callback(c.url);
        std::string got;
        // The failure has to be ruled out first, because reading *r is only defined when a value
        // is present. A denial arrives as a value, not as an error, so it is told from a code by
        // the type held in the variant.
        if (!r)
            got = r.error();
        else if (std::holds_alternative<ds::DriveOAuthAttempt::Denied>(*r))
            got = "denied";
        else
            got = "code:" + std::get<std::string>(*r);
        // Cuts the URL in the failure message, as two of the cases carry codes of over four
        // thousand characters.
        EXPECT_EQ(got, c.want) << c.url.substr(0, 120);
    }
    // Only the start of the message is fixed; the parser's own wording after it may change.
    EXPECT_TRUE(
        attempt.parse_callback("::not a url").error().starts_with("invalid OAuth callback URL: "));
}

TEST(TokenResponse, ReadsByTheRecordRules) {
    // Builds a complete valid answer and puts `extra` just before the closing brace, so `extra` is
    // either empty or starts with a comma.
    const auto body = [](const std::string& extra) {
        return R"({"access_token":"at","expires_in":3599,"token_type":"Bearer","scope":")" +
               SCOPES + R"(","id_token":"it")" + extra + "}";
    };
    // The nonce is not part of the JSON: the caller passes it in and finds it again in the result.
    // The unknown field refresh_token_expires_in does not disturb the reading.
    auto ok = ds::parse_token_response(
        body(R"(,"refresh_token":"rt","refresh_token_expires_in":9)"), "n1");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->access_token, "at");
    EXPECT_EQ(ok->id_token, "it");
    EXPECT_EQ(ok->nonce, "n1");
    EXPECT_EQ(ok->refresh_token, "rt");
    EXPECT_EQ(ok->expires_in, 3599u);
    // An absent, a null and a blank refresh token all come out as nullopt, so callers have one
    // case to test for instead of three.
    EXPECT_EQ(ds::parse_token_response(body(""), "n")->refresh_token, std::nullopt);
    EXPECT_EQ(ds::parse_token_response(body(R"(,"refresh_token":null)"), "n")->refresh_token,
              std::nullopt);
    EXPECT_EQ(ds::parse_token_response(body(R"(,"refresh_token":"  ")"), "n")->refresh_token,
              std::nullopt);

    const std::string prefix = "invalid Google OAuth token response: ";
    // `starts` is compared as a prefix. Cases that give the bare prefix leave the rest of the
    // parser's wording open.
    struct Case {
        std::string body;
        std::string starts;
    };
    // Two stages show in the messages. Answers of the wrong shape carry the prefix: a lifetime
    // given as text, negative or fractional fails here, and so does a repeated field. Answers that
    // parse but cannot be used get their own texts: a lifetime of 0, a blank id_token or the type
    // "mac". The token type ignores case, since "bearer" in the last case gets as far as the scope
    // check. The replace calls need the exact length of the text they swap, for example 4 for 3599
    // and 6 for Bearer.
    const std::vector<Case> failures = {
        {R"({"access_token":"a","expires_in":1,"token_type":"bearer","scope":"x"})",
         prefix + "missing field `id_token`"},
        {R"({"expires_in":1,"token_type":"bearer","id_token":"i"})",
         prefix + "missing field `access_token`"},
        {R"({"access_token":"a","expires_in":"3599","token_type":"b","scope":"s","id_token":"i"})",
         prefix},
        {R"({"access_token":"a","expires_in":-1,"token_type":"b","scope":"s","id_token":"i"})",
         prefix},
        {R"({"access_token":"a","expires_in":3599.5,"token_type":"b","scope":"s","id_token":"i"})",
         prefix},
        {R"({"access_token":"a","access_token":"a","expires_in":1,"token_type":"b","scope":"s","id_token":"i"})",
         prefix + "duplicate field `access_token`"},
        {"<html>busy</html>", prefix},
        {"7", prefix + "invalid type: integer `7`, expected struct GoogleTokenResponse"},
        {body("").replace(body("").find("3599"), 4, "0"),
         "Google OAuth token response is missing required credentials"},
        {body("").replace(body("").find("\"it\""), 4, "\" \""),
         "Google OAuth token response is missing required credentials"},
        {body("").replace(body("").find("Bearer"), 6, "mac"),
         "Google OAuth token response is missing required credentials"},
        {R"({"access_token":"a","expires_in":5,"token_type":"bearer","scope":"openid email","id_token":"i"})",
         "Google did not grant required scope: " + DRIVE_SCOPE},
    };
    for (const auto& c : failures) {
        const auto r = ds::parse_token_response(c.body, "n");
        // Fatal on purpose: the next line reads the error, which exists only when parsing failed.
        ASSERT_FALSE(r) << c.body;
        EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    }
}

// The granted list is split at any run of blanks, here two spaces and a tab, and its order does
// not matter. The missing scope is named in the order openid, email, Drive: with only the Drive
// scope granted, two are missing and openid is reported.
TEST(GrantedScopes, AcceptLongEmailFormAnyOrderAndNameTheFirstMissing) {
    EXPECT_TRUE(ds::validate_granted_scopes(
        DRIVE_SCOPE + "  https://www.googleapis.com/auth/userinfo.email\topenid"));
    EXPECT_EQ(ds::validate_granted_scopes(DRIVE_SCOPE).error(),
              "Google did not grant required scope: openid");
    EXPECT_EQ(ds::validate_granted_scopes("openid " + DRIVE_SCOPE).error(),
              "Google did not grant required scope: email");
}

TEST(TokenErrorText, FormsCodeAndHintOnlyFromWhatGoogleSent) {
    struct Case {
        long status;
        std::string body;
        std::string want;
    };
    const std::string ctx = "Google OAuth token exchange failed with HTTP ";
    // Google's description is never copied into the text; it only selects a fixed hint, so
    // "Missing code verifier." becomes "missing code". Without a usable error code the hint is
    // dropped too: a code with a blank in it, one of 81 characters or none at all leaves just the
    // HTTP status. The invalid_grant case has a code but a description that matches no hint.
    const std::vector<Case> cases = {
        {400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
         ctx + "400 Bad Request (invalid_grant)"},
        {400, R"({"error":"invalid_request","error_description":"Missing code verifier."})",
         ctx + "400 Bad Request (invalid_request: missing code)"},
        {400, R"({"error":"invalid_request","error_description":"Invalid redirect_uri value"})",
         ctx + "400 Bad Request (invalid_request: invalid redirect_uri)"},
        {401, R"({"error":"invalid_client","error_description":"The client_secret is odd"})",
         ctx + "401 Unauthorized (invalid_client: check client_secret)"},
        {400, R"({"error":"bad code","error_description":"code_verifier missing"})",
         ctx + "400 Bad Request"},
        {400, R"({"error":")" + std::string(81, 'e') + R"("})", ctx + "400 Bad Request"},
        {500, "<html>oops</html>", ctx + "500 Internal Server Error"},
        {400, R"({"error_description":"code missing"})", ctx + "400 Bad Request"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ds::format_oauth_token_exchange_error(c.status, c.body), c.want) << c.body;
    // The general form takes the name of the operation from its caller, and an empty body is no
    // obstacle.
    EXPECT_EQ(ds::format_oauth_token_error("Google access-token refresh", 503, ""),
              "Google access-token refresh failed with HTTP 503 Service Unavailable");
}

// The body has to parse as an object whose error field equals the code, case included. Finding the
// words somewhere in an HTML page is not enough, and additional fields do no harm.
TEST(InvalidGrant, OnlyAnErrorObjectWithExactlyThatCode) {
    EXPECT_TRUE(ds::is_invalid_grant_response(R"({"error":"invalid_grant"})"));
    EXPECT_TRUE(ds::is_invalid_grant_response(
        R"({"error":"invalid_grant","error_description":"x","z":1})"));
    EXPECT_FALSE(ds::is_invalid_grant_response(R"({"error":"invalid_request"})"));
    EXPECT_FALSE(ds::is_invalid_grant_response("<html>invalid_grant</html>"));
    EXPECT_FALSE(ds::is_invalid_grant_response(R"({"error":"INVALID_GRANT"})"));
}

TEST(TokenRequest, AppendsClientIdAndSecretAfterTheCallersFields) {
    EnvGuard token("MORROWDESK_GOOGLE_TOKEN_ENDPOINT", "http://127.0.0.1:9/token");
    // The client id and secret are passed with blanks around them to show that they are trimmed,
    // while the blank inside the caller's code value is kept and encoded as "+".
    const auto r = ds::google_oauth_token_request(
        " cid ", std::string(" sec "), {{"code", "a b/c"}, {"grant_type", "authorization_code"}});
    EXPECT_EQ(r.url, "http://127.0.0.1:9/token");
    EXPECT_EQ(r.body, "code=a+b%2Fc&grant_type=authorization_code&client_id=cid&client_secret=sec");
    EXPECT_EQ(r.timeout, std::chrono::seconds(30));
    // No secret and a blank secret give the same body: the client_secret parameter is left out
    // instead of being sent empty.
    EXPECT_EQ(ds::google_oauth_token_request("cid", std::nullopt, {}).body, "client_id=cid");
    EXPECT_EQ(ds::google_oauth_token_request("cid", std::string("  "), {}).body, "client_id=cid");
}

TEST(BuildSettings, BlankClientIdMeansNotConfigured) {
    EnvGuard id("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID", "  my-client  ");
    // The surrounding blanks of the variable are trimmed away. Once it is unset, the second call
    // has to notice, so the value may not be kept from the first call.
    EXPECT_EQ(ds::configured_google_oauth_client_id(), "my-client");
    ::unsetenv("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID");
    // The test build carries no client of its own.
    EXPECT_EQ(ds::configured_google_oauth_client_id(), std::nullopt);
}

}  // namespace
