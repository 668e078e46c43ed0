// The account between runs and its tokens: the configuration record, the credential store,
// access-token reuse and refresh, the discard of a rejected token, disconnect, status, connect.

#include <gtest/gtest.h>

#include "drive_sync/google_fixture.hpp"

namespace ds = morrowdesk::drive_sync;
namespace test = morrowdesk::test;
using namespace std::chrono_literals;

namespace {

using Account = test::GoogleFixture;

// The subject is limited to 1 to 255 ASCII characters: 255 times "a" passes, while the empty
// string, 256 characters and the two-byte "é" are refused. The key is the lower-case hex SHA-256
// of the subject, so the published test vector for "abc" pins it.
TEST_F(Account, SubjectKeyAndCredentialTarget) {
    EXPECT_TRUE(ds::drive_subject_key(std::string(255, 'a')));
    for (const std::string& bad : {std::string(), std::string(256, 'a'), std::string("s\xc3\xa9")})
        EXPECT_EQ(ds::drive_subject_key(bad).error(), "Google account subject is invalid");
    // SHA-256("abc")
    EXPECT_EQ(*ds::drive_subject_key("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Credential-store entries are filed under the subject's hash, not the subject itself.
    // Changing either the prefix or the hash would leave refresh tokens already stored under the
    // old target unreachable.
    EXPECT_EQ(target_of("abc"),
              "app.morrowdesk.desktop/googleDriveRefreshToken/"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Follows one refresh token through store, load and delete, and checks after the store that the
// settings file holds the active subject but no token.
TEST_F(Account, RefreshTokenLivesInTheCredentialStoreOnly) {
    // A token of nothing but blanks counts as empty, yet the next line stores one with blanks
    // around it and gets it back unchanged. Trimming serves the emptiness check only and must not
    // alter what is saved.
    EXPECT_EQ(ds::store_refresh_token("sub-1", "   ").error(), "Google refresh token is empty");
    ASSERT_TRUE(ds::store_refresh_token("sub-1", " rt secret "));
    ASSERT_TRUE(ds::store_active_subject("sub-1"));
    EXPECT_EQ(store_->entries().at(target_of("sub-1")), " rt secret ");
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), " rt secret ");
    const std::string file = test::read_file(config_path());
    EXPECT_EQ(file.find("rt secret"), std::string::npos);
    // The refreshTokens object is still written, but empty. The whole record is compared, so a
    // token slipping into the file under another key would fail here too.
    EXPECT_EQ(
        config()["googleDriveCredentials"],
        (nlohmann::json{{"activeSubject", "sub-1"}, {"refreshTokens", nlohmann::json::object()}}));
    ASSERT_TRUE(ds::delete_refresh_token("sub-1"));
    ASSERT_TRUE(ds::delete_refresh_token("sub-1"));  // missing is no error
    // Load has three outcomes: an error, success holding no value when nothing is stored, and
    // success holding the token. The dereference unwraps only the outer result, so this line
    // expects the middle one.
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), std::nullopt);
    // A failed write to the credential store must reach the caller as an error, since otherwise
    // the account would look connected without a token behind it.
    store_->fail_writes = true;
    EXPECT_FALSE(ds::store_refresh_token("sub-1", "rt"));
}

// Separates "not connected", a success with an empty value, from a damaged record, which is an
// error. Callers need both, because a damaged record must not be taken for a fresh start and
// overwritten.
TEST_F(Account, RecordReadingRules) {
    // No file, no key: not connected.
    EXPECT_EQ(*ds::drive_connection_status(), std::nullopt);
    EXPECT_EQ(ds::get_drive_access_token().error(), "Connect a Google account before using Drive");
    const std::string invalid = "Google Drive credentials in app settings are invalid";
    // Four kinds of damage: the record is null, the active subject is a number, a token entry is a
    // number, and the record is an array. An explicit null is thus an error, unlike a key that is
    // absent.
    for (const char* bad :
         {R"({"googleDriveCredentials":null})", R"({"googleDriveCredentials":{"activeSubject":5}})",
          R"({"googleDriveCredentials":{"refreshTokens":{"k":1}}})",
          R"({"googleDriveCredentials":[]})"}) {
        test::write_file(config_path(), bad);
        EXPECT_EQ(ds::drive_connection_status().error(), invalid) << bad;
        // Writing reads the record first and stops on the same error, so a new subject is never
        // merged into data that could not be understood.
        EXPECT_EQ(ds::store_active_subject("sub-1").error(), invalid) << bad;
        EXPECT_EQ(test::read_file(config_path()), bad);  // left as it was
    }
    // A record with neither known key is valid, since both are optional. Storing the subject has
    // to edit the file in place: the unrelated "settings" entry must come through untouched.
    test::write_file(config_path(), R"({"settings":{"x":1},"googleDriveCredentials":{"other":1}})");
    ASSERT_TRUE(ds::store_active_subject("sub-1"));
    EXPECT_EQ(config()["settings"], (nlohmann::json{{"x", 1}}));
    // An active subject without a stored token counts as not connected.
    EXPECT_EQ(*ds::drive_connection_status(), std::nullopt);
    // With no active subject the user is told to connect; with a subject but no token, to
    // reconnect. The two messages tell these states apart.
    EXPECT_EQ(ds::get_drive_access_token().error(),
              "Reconnect the Google account to continue using Drive");
}

// Older records kept refresh tokens in the settings file under the subject key. Loading a token
// moves them to the credential store, and a file entry may go only once the store has taken it, or
// the token would be lost.
TEST_F(Account, LegacyTokensMoveIntoTheCredentialStore) {
    const std::string k1 = *ds::drive_subject_key("sub-1");
    const std::string k2 = *ds::drive_subject_key("sub-2");
    test::write_file(config_path(),
                     nlohmann::json{{"googleDriveCredentials",
                                     {{"activeSubject", "sub-1"},
                                      {"refreshTokens", {{k1, "old-1"}, {k2, "old-2"}}}}}}
                         .dump());
    store_->fail_writes = true;  // a locked store: the entries stay and the token still serves
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "old-1");
    // Both entries are still there after the failed move, so a later load can try again.
    EXPECT_EQ(config()["googleDriveCredentials"]["refreshTokens"].size(), 2u);
    EXPECT_TRUE(log_.has("could not move a legacy Google refresh token"));
    EXPECT_FALSE(log_.has("old-1"));
    store_->fail_writes = false;
    // One load for sub-1 moves every legacy entry, not just its own: sub-2's token turns up in the
    // credential store although it was never asked for.
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "old-1");
    EXPECT_EQ(config()["googleDriveCredentials"]["refreshTokens"], nlohmann::json::object());
    EXPECT_EQ(store_->entries().at(target_of("sub-2")), "old-2");
    EXPECT_EQ(config()["googleDriveCredentials"]["activeSubject"], "sub-1");
}

// Runs on the fixture's clock, which moves only when advanced, so the reuse limit can be hit to
// the second.
TEST_F(Account, AccessTokenIsReusedUntilThirtySecondsAreLeft) {
    connected_account();
    auto t1 = ds::get_drive_access_token();
    ASSERT_TRUE(t1) << t1.error();
    EXPECT_EQ(*t1, "at-refresh-1");
    const auto refresh = requests_to("/token");
    ASSERT_EQ(refresh.size(), 1u);
    // The exact body is compared, so a changed parameter order or an added field such as a client
    // secret fails here.
    EXPECT_EQ(refresh[0].body,
              "refresh_token=rt-1&grant_type=refresh_token&client_id=client-1.apps.example.test");
    // 3600 s granted, 60 s cut at receipt: usable until +3540 s, reused while more than 30 s
    // remain.
    clock_.advance(3540s - 31s);
    // At +3509 s there are 3540 - 3509 = 31 s left, so the cached token is returned without a
    // request. One second later exactly 30 s are left, which is no longer more than 30, and a
    // second refresh goes out.
    EXPECT_EQ(*ds::get_drive_access_token(), "at-refresh-1");
    EXPECT_EQ(requests_to("/token").size(), 1u);
    clock_.advance(1s);
    EXPECT_EQ(*ds::get_drive_access_token(), "at-refresh-2");
    EXPECT_EQ(requests_to("/token").size(), 2u);
    EXPECT_TRUE(log_.has("[drive_access][INFO] Google Drive access-token refresh started"));
    EXPECT_TRUE(log_.has("[drive_access][INFO] Google Drive access-token refresh completed"));
    EXPECT_FALSE(log_.has("at-refresh-1"));
    EXPECT_FALSE(log_.has("rt-1"));
}

// Sends one refresh answer after another through the same account. An answer that is refused must
// leave nothing cached, so that the next case starts with a request of its own.
TEST_F(Account, RefreshAnswersAreChecked) {
    connected_account();
    struct Case {
        std::string body;
        std::string want;  // "token" or an error prefix
    };
    // The token type is compared without regard to case, a lifetime of 0 is refused, and a blank
    // access token counts as missing. The scope is checked only when the answer names one: the
    // first case has none and passes, while "openid" alone lacks email.
    const std::vector<Case> cases = {
        {R"({"access_token":"a1","expires_in":45,"token_type":"BEARER","refresh_token":"new"})",
         "a1"},
        {R"({"access_token":"a2","expires_in":0,"token_type":"Bearer"})",
         "Google refresh response is missing required credentials"},
        {R"({"access_token":"a3","expires_in":9,"token_type":"MAC"})",
         "Google refresh response is missing required credentials"},
        {R"({"access_token":" ","expires_in":9,"token_type":"Bearer"})",
         "Google refresh response is missing required credentials"},
        {R"({"access_token":"a4","expires_in":9,"token_type":"Bearer","scope":"openid"})",
         "Google did not grant required scope: email"},
        {R"({"expires_in":9})", "invalid Google refresh response: missing field `access_token`"},
    };
    for (const auto& c : cases) {
        token_handler = [&](const test::FakeRequest&) {
            return test::FakeResponse{.body = c.body};
        };
        const auto r = ds::get_drive_access_token();
        // The first letter of the expected text picks the branch: tokens here begin with a
        // lower-case "a", error texts with "G" or "i". A new case whose error began with "a" would
        // be taken for a token.
        if (c.want.starts_with("a")) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        }
    }
    // The 45-second token was stale at once (every later case refreshed), and the new refresh
    // token of the answer did not replace the stored one.
    EXPECT_EQ(requests_to("/token").size(), cases.size());
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "rt-1");
}

// Only HTTP 400 together with invalid_grant discards the refresh token. The same body under 401 is
// reported as an ordinary failure, and token and subject stay.
TEST_F(Account, InvalidGrantDiscardsTheTokenButA401DoesNot) {
    connected_account();
    const std::string body =
        R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})";
    token_handler = [&](const test::FakeRequest&) {
        return test::FakeResponse{.status = 401, .body = body};
    };
    // The message carries the status and the short error code but not the error_description from
    // the answer.
    EXPECT_EQ(ds::get_drive_access_token().error(),
              "Google access-token refresh failed with HTTP 401 Unauthorized (invalid_grant)");
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "rt-1");
    EXPECT_EQ(*ds::load_active_subject(), "sub-1");

    // Rejected while another account action started: nothing is removed.
    token_handler = [&](const test::FakeRequest&) {
        // Raising the generation inside the handler places the other account action exactly
        // between sending the refresh and reading its answer. The caller still gets the reconnect
        // message, but the stored token may by then belong to the newer action and must stay.
        ds::DRIVE_SESSION_GENERATION.fetch_add(1);
        return test::FakeResponse{.status = 400, .body = body};
    };
    const std::string expired =
        "Google Drive authorization expired or was revoked. Reconnect the Google account to "
        "continue using Drive";
    EXPECT_EQ(ds::get_drive_access_token().error(), expired);
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "rt-1");

    token_handler = [&](const test::FakeRequest&) {
        return test::FakeResponse{.status = 400, .body = body};
    };
    // Read here because the handler above has already raised the counter. The discard raises it by
    // one itself, so work begun under the old number can see that the account changed.
    const auto generation = ds::DRIVE_SESSION_GENERATION.load();
    EXPECT_EQ(ds::get_drive_access_token().error(), expired);
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), std::nullopt);
    EXPECT_EQ(*ds::load_active_subject(), std::nullopt);
    EXPECT_EQ(ds::DRIVE_SESSION_GENERATION.load(), generation + 1);
    EXPECT_TRUE(
        log_.has("[drive_access][WARN] Google access-token refresh failed with HTTP 400 Bad "
                 "Request (invalid_grant)"));
    EXPECT_TRUE(log_.has(
        "[drive_access][INFO] discarded rejected Google refresh token; reconnect required"));
}

// The disconnect runs while the refresh is waiting for its answer. A lock held across the request
// that disconnect also needs would therefore hang this test.
TEST_F(Account, DisconnectDuringARefreshWins) {
    connected_account();
    token_handler = [&](const test::FakeRequest&) {
        EXPECT_TRUE(ds::disconnect_google_drive());
        return refresh_answer(3600);
    };
    // The answer itself is valid for 3600 s, yet it is thrown away. Caching it would give a
    // working session back to an account the user has just disconnected.
    EXPECT_EQ(ds::get_drive_access_token().error(),
              "Google Drive account changed during token refresh");
    std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
    EXPECT_FALSE(ds::DRIVE_SESSION);
}

// Revocation at Google is best effort: its failure is logged as a warning, while the local token
// and subject are removed and disconnect reports success.
TEST_F(Account, DisconnectForgetsTheAccountEvenWhenRevocationFails) {
    ASSERT_TRUE(ds::disconnect_google_drive());  // nobody connected: the file is not even created
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    connected_account();
    revoke_handler = [](const test::FakeRequest&) { return test::FakeResponse{.status = 503}; };
    ASSERT_TRUE(ds::disconnect_google_drive());
    const auto revoke = requests_to("/revoke");
    ASSERT_EQ(revoke.size(), 1u);
    // Disconnect revokes the refresh token, not an access token. It therefore has to read the
    // stored token before deleting it.
    EXPECT_EQ(revoke[0].body, "token=rt-1");
    EXPECT_TRUE(
        log_.has("[app_lib::drive_sync][WARN] Google OAuth revocation returned HTTP 503 Service "
                 "Unavailable during disconnect"));
    EXPECT_TRUE(store_->entries().empty());
    EXPECT_EQ(*ds::load_active_subject(), std::nullopt);

    connected_account();
    // Nothing is expected to listen on port 1, so the request fails without any HTTP status. That
    // path has a log line of its own, separate from the 503 above.
    test::EnvGuard offline("MORROWDESK_GOOGLE_REVOCATION_ENDPOINT", "http://127.0.0.1:1/revoke");
    ASSERT_TRUE(ds::disconnect_google_drive());
    EXPECT_TRUE(
        log_.has("[app_lib::drive_sync][WARN] Google OAuth revocation failed during disconnect: "));
    EXPECT_TRUE(store_->entries().empty());
    EXPECT_FALSE(log_.has("rt-1"));
}

// Walks through a whole connect: browser page, code grant, stored token and subject, open session,
// then the state after a restart.
TEST_F(Account, ConnectStoresTokenAndSubjectAndOpensTheSession) {
    auto status = ds::connect_google_drive();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->sub, "sub-1");
    EXPECT_EQ(status->email, "ann@example.test");
    EXPECT_EQ(browser_page_, std::string(ds::LOOPBACK_OK_BODY));

    // The grant carried the code, the verifier of the challenge and the same redirect URI.
    const auto grant = requests_to("/token");
    ASSERT_EQ(grant.size(), 1u);
    std::map<std::string, std::string> form;
    // The form body is URL-encoded like a query string, so a leading "?" lets the query parser
    // read it.
    for (const auto& [k, v] : test::query_params("?" + grant[0].body)) form[k] = v;
    EXPECT_EQ(form["code"], "4/0Acode");
    // The verifier sent with the grant must hash to the challenge sent earlier with the
    // authorization request; a verifier made anew for the grant would be refused by a real server.
    EXPECT_EQ(ds::pkce_code_challenge(form["code_verifier"]), code_challenge_);
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_TRUE(form["redirect_uri"].starts_with("http://127.0.0.1:"));
    EXPECT_EQ(form["client_id"], test::TEST_CLIENT);
    EXPECT_FALSE(form.contains("client_secret"));

    EXPECT_EQ(store_->entries().at(target_of("sub-1")), "rt-connect");
    EXPECT_EQ(config()["googleDriveCredentials"]["activeSubject"], "sub-1");
    {
        // The inner scope gives the mutex back before the calls below, which need the same
        // session.
        std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
        ASSERT_TRUE(ds::DRIVE_SESSION);
        EXPECT_EQ(ds::DRIVE_SESSION->access_token, "at-connect");
        // Exact equality works because the fixture's clock stands still. With the 60 s cut at
        // receipt, 3539 s corresponds to a granted lifetime of 3599 s.
        EXPECT_EQ(ds::DRIVE_SESSION->expires_at - clock_.now(), 3539s);
    }
    // The name shows the source: a token from the refresh endpoint would read "at-refresh-1", so
    // this one came from the session that connect opened.
    EXPECT_EQ(*ds::get_drive_access_token(), "at-connect");
    EXPECT_EQ(ds::drive_connection_status()->value().email, "ann@example.test");
    for (const char* line :
         {"Google Drive authentication started", "Google OAuth authorization response received",
          "Google OAuth token exchange started", "Google OAuth token exchange completed",
          "Google Drive authentication completed"})
        EXPECT_TRUE(log_.has(std::string("[app_lib::drive_sync][INFO] ") + line)) << line;
    for (const char* secret : {"rt-connect", "at-connect", "4/0Acode"})
        EXPECT_FALSE(log_.has(secret)) << secret;

    // After a restart the e-mail address is gone until the next connect.
    reset_session();
    // The account still counts as connected, because subject and refresh token outlive the
    // session. The address is held in the session alone, and the refresh on the next line does not
    // bring it back.
    EXPECT_EQ(ds::drive_connection_status()->value().email, std::nullopt);
    EXPECT_EQ(*ds::get_drive_access_token(), "at-refresh-1");
    EXPECT_EQ(ds::drive_connection_status()->value().email, std::nullopt);
}

// The generation moves during the code exchange, so connect has to compare it again after the
// answer and before it writes anything.
TEST_F(Account, ASupersededConnectStoresNothing) {
    // The fixture's handler is copied first. Calling token_handler from inside its own replacement
    // would recurse without end.
    auto base_handler = token_handler;
    token_handler = [&](const test::FakeRequest& r) {
        ds::DRIVE_SESSION_GENERATION.fetch_add(1);  // a later connect or a disconnect started
        return base_handler(r);
    };
    EXPECT_EQ(ds::connect_google_drive().error(),
              "Google Drive connection was superseded by another account action");
    EXPECT_TRUE(store_->entries().empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
    EXPECT_FALSE(ds::DRIVE_SESSION);
}

// Google may leave out the refresh token when the user has already granted access. Connect then
// falls back on the one stored for the same subject, and fails only if there is none.
TEST_F(Account, ReconnectWithoutANewRefreshTokenUsesTheStoredOne) {
    token_handler = [&](const test::FakeRequest&) {
        return test::FakeResponse{.body = nlohmann::json{{"access_token", "at-2"},
                                                         {"expires_in", 30},
                                                         {"token_type", "Bearer"},
                                                         {"scope", scopes()},
                                                         {"id_token", id_token(claims())}}
                                              .dump()};
    };
    EXPECT_EQ(ds::connect_google_drive().error(),
              "Google did not return a refresh token; reconnect and grant offline access");
    ASSERT_TRUE(ds::store_refresh_token("sub-1", "rt-old"));
    ASSERT_TRUE(ds::connect_google_drive());
    EXPECT_EQ(*ds::load_refresh_token("sub-1"), "rt-old");
    std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
    // 30 s less the 60 s cut would lie 30 s in the past; the expiry stops at the current time
    // instead.
    EXPECT_EQ(ds::DRIVE_SESSION->expires_at, clock_.now());  // 30 s lifetime: stale at once
}

// A client ID of blanks counts as not set. Connect then fails before any authorization request,
// but the old session has already been dropped.
TEST_F(Account, ConnectWithoutClientIdOpensNoBrowserButDropsTheSession) {
    {
        std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
        // The session has an hour left, so its absence at the end comes from connect and not from
        // expiry.
        ds::DRIVE_SESSION = ds::DriveSession{
            .subject = "s", .email = {}, .access_token = "a", .expires_at = clock_.now() + 1h};
    }
    test::EnvGuard none("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID", " ");
    EXPECT_EQ(ds::connect_google_drive().error(), "Google Drive is not configured in this build");
    EXPECT_TRUE(requests_to("/o/oauth2").empty());
    std::lock_guard lock(ds::DRIVE_SESSION_MUTEX);
    EXPECT_FALSE(ds::DRIVE_SESSION);
}

}  // namespace
