// The identity check against a fake discovery document and a key set served over TLS, with ID
// tokens signed by a key made in the test.

#include <gtest/gtest.h>

#include "drive_sync/google_fixture.hpp"

namespace ds = morrowdesk::drive_sync;
namespace test = morrowdesk::test;

namespace {

// Calls the identity check directly, without a browser sign-in. The nonce that on_http would have
// recorded is therefore set by hand in base().
class Identity : public test::GoogleFixture {
protected:
    // `nonce` is the value the check expects, `token` carries the one it finds. The defaults here
    // and in base() agree, so a token built from base() passes unless a test changes something.
    std::expected<ds::GoogleIdentity, std::string> verify(const std::string& token,
                                                          const std::string& nonce = "n-1") {
        return ds::verify_google_identity(test::TEST_CLIENT,
                                          ds::DriveTokenSet{.access_token = "a",
                                                            .id_token = token,
                                                            .nonce = nonce,
                                                            .refresh_token = std::nullopt,
                                                            .expires_in = 3599});
    }
    nlohmann::json base() {
        {
            // The inner block frees mutex_ before claims() locks it; holding it across the call
            // would lock a non-recursive mutex twice on one thread.
            std::lock_guard lock(mutex_);
            nonce_ = "n-1";
        }
        return claims();
    }
    // The same clock and unit as claims(), so offsets such as `now() - 30` compare directly with
    // its `iat` and `exp`.
    std::int64_t now() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

TEST_F(Identity, EveryTokenRuleHasItsText) {
    // A second key that never enters jwks_. Its token names "k1", so the lookup succeeds and the
    // signature is what fails.
    test::TestRsaKey other;
    const std::string failed = "Google ID token validation failed: ";
    // Changes one claim and signs afterwards, so the signature stays valid and the refusal comes
    // from the claim. A null value removes the claim instead of writing a JSON null.
    const auto with = [&](const char* key, nlohmann::json value) {
        auto c = base();
        if (value.is_null())
            c.erase(key);
        else
            c[key] = std::move(value);
        return id_token(c);
    };
    struct Case {
        std::string name;
        std::string token;
        std::string want;  // "ok", an exact text, or a prefix ending in ": "
    };
    // Some cases fix limits and order. An `exp` 30 s in the past passes and one 90 s in the past
    // fails, so the allowed clock difference lies between them. A subject may have 255 bytes but
    // not 256. The HS256 token also names the unknown "k9" yet gets the algorithm text, so the
    // algorithm is checked before the key is looked up. A missing nonce is a validation failure,
    // while a wrong one has its own text.
    const std::vector<Case> cases = {
        {"valid", id_token(base()), "ok"},
        {"bare issuer", with("iss", "accounts.example.test"), "ok"},
        {"audience list", with("aud", nlohmann::json::array({"x", test::TEST_CLIENT})), "ok"},
        {"expired 30 s ago", with("exp", now() - 30), "ok"},
        {"expired 90 s ago", with("exp", now() - 90), failed},
        {"other audience", with("aud", "client-2"), failed},
        {"other issuer", with("iss", "https://evil.example.test"), failed},
        {"no exp", with("exp", nullptr), failed},
        {"no sub", with("sub", nullptr), failed},
        {"no nonce", with("nonce", nullptr), failed + "missing field `nonce`"},
        {"Sub is not sub",
         [&] {
             // Claim names are matched with their letter case, so "Sub" does not stand in for the
             // missing "sub".
             auto c = base();
             c.erase("sub");
             c["Sub"] = "x";
             return id_token(c);
         }(),
         failed},
        {"other signer", other.sign({{"alg", "RS256"}, {"kid", "k1"}}, base()),
         failed + "invalid signature"},
        {"tampered payload",
         [&] {
             auto t = id_token(base());
             // The payload starts one past the first dot, so this is its third character: with the
             // dot at 20, index 23.
             auto p = t.find('.') + 3;
             // Swapping between two letters always changes the character and keeps it within the
             // base64url alphabet.
             t[p] = t[p] == 'A' ? 'B' : 'A';
             return t;
         }(),
         failed},
        {"unknown kid", key_.sign({{"alg", "RS256"}, {"kid", "k9"}}, base()),
         "Google ID token signing key was not found"},
        {"HS256", key_.sign({{"alg", "HS256"}, {"kid", "k9"}}, base()),
         "Google ID token uses an unsupported signing algorithm"},
        {"no kid", key_.sign({{"alg", "RS256"}}, base()),
         "Google ID token is missing its signing key ID"},
        {"garbage", "not-a-token", "invalid Google ID token header: "},
        {"header not JSON", "bm90IGpzb24.e30.AA", "invalid Google ID token header: "},
        {"wrong nonce", with("nonce", "n-2"), "Google ID token nonce validation failed"},
        {"empty sub", with("sub", ""), "Google ID token subject is invalid"},
        {"256-byte sub", with("sub", std::string(256, 's')), "Google ID token subject is invalid"},
        {"255-byte sub", with("sub", std::string(255, 's')), "ok"},
        {"non-ASCII sub", with("sub", "s\xc3\xa9"), "Google ID token subject is invalid"},
    };
    for (const auto& c : cases) {
        const auto r = verify(c.token);
        if (c.want == "ok") {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a good result.
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else if (c.want.ends_with(": ")) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
            // A want ending in ": " needs a reason after it; the bare prefix would not do.
            EXPECT_GT(r.error().size(), c.want.size()) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
        }
    }
    auto r = verify(id_token(base()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->subject, "sub-1");
    EXPECT_EQ(r->email, "ann@example.test");
    // The email is optional: without it the check still succeeds and returns no address.
    EXPECT_EQ(verify(with("email", nullptr))->email, std::nullopt);
}

TEST_F(Identity, KeySetComesOnlyFromThePinnedLocation) {
    // The token itself is good, so each refusal below comes from the discovery document.
    const std::string token = id_token(base());
    const std::string pinned = tls_.base_url() + "/oauth2/v3/certs";
    // The TLS server's own port and path with only the scheme changed, to show that plain HTTP is
    // refused even there.
    const std::string http_form =
        "http://127.0.0.1:" + std::to_string(tls_.port()) + "/oauth2/v3/certs";
    struct Case {
        nlohmann::json discovery;
        std::string want;
    };
    const std::string unexpected = "Google OIDC discovery returned an unexpected JWKS URI";
    // The first case has the right key address and differs in the issuer by one trailing slash.
    // The next four keep the issuer and change the scheme, server, path or query of the key
    // address. The last two give an address that does not parse and none at all.
    const std::vector<Case> cases = {
        {{{"issuer", "https://accounts.example.test/"}, {"jwks_uri", pinned}},
         "Google OIDC discovery issuer did not match"},
        {{{"issuer", test::TEST_ISSUER}, {"jwks_uri", http_form}}, unexpected},
        {{{"issuer", test::TEST_ISSUER}, {"jwks_uri", http_.url("/oauth2/v3/certs")}}, unexpected},
        {{{"issuer", test::TEST_ISSUER}, {"jwks_uri", tls_.base_url() + "/oauth2/v1/certs"}},
         unexpected},
        {{{"issuer", test::TEST_ISSUER}, {"jwks_uri", pinned + "?x=1"}}, unexpected},
        {{{"issuer", test::TEST_ISSUER}, {"jwks_uri", "::"}}, "invalid Google OIDC JWKS URI: "},
        {{{"issuer", test::TEST_ISSUER}},
         "invalid Google identity metadata response: missing field `jwks_uri`"},
    };
    for (const auto& c : cases) {
        // Served by on_http from the next discovery request on, so it must be set before verify().
        discovery_ = c.discovery;
        const auto r = verify(token);
        ASSERT_FALSE(r) << c.discovery.dump();
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    }
    EXPECT_EQ(tls_.requests(), 0);  // no key request was made for any of them
}

TEST_F(Identity, MetadataFailuresHaveTheirTexts) {
    const std::string token = id_token(base());
    {
        // The braces end each override, so later steps reach the fixture's discovery document
        // again.
        test::EnvGuard g("MORROWDESK_GOOGLE_DISCOVERY_URL", http_.url("/missing"));
        EXPECT_EQ(verify(token).error(),
                  "Google identity metadata request failed with HTTP 404 Not Found");
    }
    {
        // Stands for a server that cannot be reached. The rest of the text depends on the system,
        // so only the prefix is compared.
        test::EnvGuard g("MORROWDESK_GOOGLE_DISCOVERY_URL", "http://127.0.0.1:1/x");
        EXPECT_TRUE(verify(token).error().starts_with("Google identity metadata request failed: "));
    }
    // Valid JSON of the wrong shape: `keys` must be an array.
    jwks_ = {{"keys", "none"}};
    EXPECT_TRUE(verify(token).error().starts_with("invalid Google identity metadata response: "));
    // The key ID matches, so the lookup finds this entry; the failure then comes from using it as
    // a signing key.
    jwks_ = {{"keys", nlohmann::json::array({{{"kty", "EC"}, {"kid", "k1"}}})}};
    EXPECT_TRUE(verify(token).error().starts_with("invalid Google ID token signing key: "));
    {
        // Without the test's trust anchor the TLS peer is refused: the key set really is fetched
        // over verified TLS.
        test::EnvGuard g("MORROWDESK_GOOGLE_CA_FILE", "/etc/ssl/certs/ca-certificates.crt");
        // Discovery still works over plain HTTP, so the failure is that of the key request. Had
        // the server been accepted, the EC key set above would have given the "signing key" text
        // instead.
        EXPECT_TRUE(verify(token).error().starts_with("Google identity metadata request failed: "));
    }
}

}  // namespace
