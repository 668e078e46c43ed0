/*
 * Stands up the servers for each test and points drive_sync at them through environment variables.
 * Construction starts the servers, sets the variables and installs the store, clock and opener;
 * destruction takes the hooks out again. In a sign-in the opener starts a thread that loads the
 * authorization URL, on_http records the nonce and code challenge and redirects, and a later
 * /token request is answered with an ID token carrying that nonce. mutex_ guards those two
 * recorded values. Tests change an answer by replacing a handler, jwks_ or discovery_ before the
 * call that fetches it.
 */
#pragma once
// A whole fake Google on 127.0.0.1 for one test: authorization endpoint (redirects the browser to
// the loopback listener), token and revocation endpoints and the discovery document over HTTP,
// the key set over HTTPS with a certificate made here; a temporary configuration folder, an
// in-memory credential store and a browser behind the opener seam.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "platform/platform.hpp"
#include "settings_store/settings_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "support/log_capture.hpp"

namespace morrowdesk::test {

// An identifier to compare, not the address of a fake server. The exact text matters: with a
// trailing slash it no longer matches the discovery check.
inline constexpr const char* TEST_ISSUER = "https://accounts.example.test";
inline constexpr const char* TEST_CLIENT = "client-1.apps.example.test";

class GoogleFixture : public ::testing::Test {
protected:
    GoogleFixture()
        : tls_(home_.path(), [this](const FakeRequest& r) { return on_tls(r); }),
          http_([this](const FakeRequest& r) { return on_http(r); }) {
        env_.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
        env_.emplace_back("XDG_DATA_HOME", (home_.path() / "data").string());
        env_.emplace_back("MORROWDESK_GOOGLE_AUTH_ENDPOINT", http_.url("/o/oauth2/v2/auth"));
        env_.emplace_back("MORROWDESK_GOOGLE_TOKEN_ENDPOINT", http_.url("/token"));
        env_.emplace_back("MORROWDESK_GOOGLE_REVOCATION_ENDPOINT", http_.url("/revoke"));
        env_.emplace_back("MORROWDESK_GOOGLE_DISCOVERY_URL",
                          http_.url("/.well-known/openid-configuration"));
        env_.emplace_back("MORROWDESK_GOOGLE_ISSUER", TEST_ISSUER);
        env_.emplace_back("MORROWDESK_GOOGLE_API_BASE_URL", tls_.base_url());
        env_.emplace_back("MORROWDESK_GOOGLE_CA_FILE", tls_.ca_file().string());
        env_.emplace_back("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID", TEST_CLIENT);
        // The guards are made after both servers exist, since several values contain their
        // addresses. They are held by pointer, so EnvGuard need not be movable.
        for (const auto& [k, v] : env_) guards_.push_back(std::make_unique<EnvGuard>(k, v));
        // The key ID must be the one id_token() writes into its header, or the signing key is not
        // found.
        jwks_ = {{"keys", nlohmann::json::array({key_.jwk("k1")})}};
        // The key set address is the TLS server's base URL plus the one path on_tls answers.
        // "ignored" is no URL, so a sign-in that took its authorization endpoint from here would
        // fail.
        discovery_ = {{"issuer", TEST_ISSUER},
                      {"jwks_uri", tls_.base_url() + "/oauth2/v3/certs"},
                      {"authorization_endpoint", "ignored"}};
        drive_sync::set_credential_store(store_);
        drive_sync::set_drive_clock([this] { return clock_.now(); });
        reset_session();
        platform::set_default_opener_for_testing([this](const std::string& url) {
            // Assigning to a std::thread that is still joinable ends the process, so an earlier
            // browser run is waited for first.
            if (browser_.joinable()) browser_.join();
            // The page load runs on its own thread and the opener returns at once. The redirect
            // leads back to the loopback listener, so loading it here could block the caller that
            // has to answer it.
            browser_ = std::thread([this, url] { browse(url); });
            return std::expected<void, std::string>{};
        });
    }

    ~GoogleFixture() override {
        // The thread uses this fixture, so it must end before any member goes; destroying a
        // joinable std::thread would also end the process. The hooks below hold `this` or the
        // store and are cleared for the next test.
        if (browser_.joinable()) browser_.join();
        platform::set_default_opener_for_testing({});
        drive_sync::set_drive_clock({});
        drive_sync::set_credential_store(nullptr);
        reset_session();
    }

    // Drops the process-wide session under its own mutex. It runs at both ends of a test, so no
    // access token passes from one test to the next.
    static void reset_session() {
        std::lock_guard lock(drive_sync::DRIVE_SESSION_MUTEX);
        drive_sync::DRIVE_SESSION.reset();
    }

    // Must agree with the XDG_CONFIG_HOME value set in the constructor.
    std::filesystem::path config_path() const {
        return home_.path() / "config" / "app.morrowdesk.desktop" / "morrowdesk-config.json";
    }
    nlohmann::json config() const {
        // With exceptions off, text that does not parse gives a discarded JSON value instead of a
        // throw.
        return nlohmann::json::parse(read_file(config_path()), nullptr, false);
    }
    // The subject must be one that drive_subject_key accepts, because its result is dereferenced
    // without a check.
    std::string target_of(const std::string& subject) const {
        return drive_sync::credential_target_name(*drive_sync::drive_subject_key(subject));
    }

    // The claims of a valid ID token for `sub`, carrying the nonce of the last authorization.
    nlohmann::json claims(const std::string& sub = "sub-1") {
        // Taken from the system clock, not clock_, so moving the manual clock does not change the
        // token's times.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The caller must not hold mutex_: it is not recursive.
        std::lock_guard lock(mutex_);
        return {{"iss", TEST_ISSUER}, {"aud", TEST_CLIENT},
                {"sub", sub},         {"email", "ann@example.test"},
                {"nonce", nonce_},    {"iat", now},
                {"exp", now + 3600}};
    }
    std::string id_token(const nlohmann::json& c) {
        return key_.sign({{"alg", "RS256"}, {"kid", "k1"}}, c);
    }

    // What the fake token endpoint answers; by default a full grant.
    std::function<FakeResponse(const FakeRequest&)> token_handler = [this](const FakeRequest& r) {
        // The form body tells the two grants apart: a code exchange gets a refresh token and an ID
        // token, anything else a refresh answer without either.
        if (r.body.find("grant_type=authorization_code") != std::string::npos) {
            return FakeResponse{.body = nlohmann::json{{"access_token", "at-connect"},
                                                       {"expires_in", 3599},
                                                       {"token_type", "Bearer"},
                                                       {"scope", scopes()},
                                                       {"refresh_token", "rt-connect"},
                                                       {"id_token", id_token(claims())}}
                                            .dump()};
        }
        return refresh_answer(3600);
    };
    std::function<FakeResponse(const FakeRequest&)> revoke_handler = [](const FakeRequest&) {
        return FakeResponse{.body = "{}"};
    };

    static std::string scopes() {
        return "openid https://www.googleapis.com/auth/userinfo.email "
               "https://www.googleapis.com/auth/drive.file";
    }
    FakeResponse refresh_answer(int expires_in, const std::string& type = "Bearer") {
        // Numbers the access tokens from 1, so a test can tell from "at-refresh-2" that two
        // refreshes were answered.
        const int n = ++refreshes_;
        return FakeResponse{.body =
                                nlohmann::json{{"access_token", "at-refresh-" + std::to_string(n)},
                                               {"expires_in", expires_in},
                                               {"token_type", type},
                                               {"scope", scopes()}}
                                    .dump()};
    }
    std::vector<FakeRequest> requests_to(const std::string& path) const {
        std::vector<FakeRequest> out;
        for (const auto& r : http_.requests())
            if (r.target.rfind(path, 0) == 0) out.push_back(r);
        return out;
    }

    // Connected without a session: active subject and stored refresh token, as after a restart.
    void connected_account(const std::string& subject = "sub-1",
                           const std::string& token = "rt-1") {
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(drive_sync::store_refresh_token(subject, token));
        ASSERT_TRUE(drive_sync::store_active_subject(subject));
    }

    // Declared before tls_, whose construction uses the folder; members are built in declaration
    // order.
    TempDir home_;
    LogCapture log_;
    const TestRsaKey& key_ = TestRsaKey::shared();
    FakeTlsServer tls_;
    FakeHttpServer http_;
    std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
    ManualClock clock_;
    nlohmann::json jwks_;
    nlohmann::json discovery_;
    std::mutex mutex_;
    std::string nonce_;
    std::string code_challenge_;
    std::atomic<int> refreshes_{0};
    std::string browser_page_;

private:
    FakeResponse on_tls(const FakeRequest& r) {
        if (r.target == "/oauth2/v3/certs") return FakeResponse{.body = jwks_.dump()};
        return FakeResponse{.status = 404};
    }

    FakeResponse on_http(const FakeRequest& r) {
        if (r.target.rfind("/o/oauth2/v2/auth", 0) == 0) {
            std::string redirect, state;
            for (const auto& [k, v] : query_params(r.target)) {
                if (k == "redirect_uri") redirect = v;
                if (k == "state") state = v;
                // Held for single assignments and released before the answer is built, so the
                // token handler can lock it again through claims().
                std::lock_guard lock(mutex_);
                if (k == "nonce") nonce_ = v;
                if (k == "code_challenge") code_challenge_ = v;
            }
            // The redirect address must carry no query of its own, since "?state=" is appended as
            // it stands. The code holds an escaped slash: a client that decodes it properly sends
            // on "4/0Acode".
            return FakeResponse{.status = 302,
                                .headers = {{"Location", redirect + "?state=" + state +
                                                             "&code=4%2F0Acode&scope=openid"}}};
        }
        if (r.target == "/token") return token_handler(r);
        if (r.target == "/revoke") return revoke_handler(r);
        if (r.target == "/.well-known/openid-configuration")
            return FakeResponse{.body = discovery_.dump()};
        return FakeResponse{.status = 404};
    }

    // The system browser: opens the page, which sends it on to the loopback redirect.
    void browse(const std::string& url) {
        sidecar_runtime::HttpClient client({});
        auto page = client.get(url);
        // Keeps the final page, or the error text if the load failed, so a test can look at what
        // the user would have seen.
        browser_page_ = page ? page->body : page.error();
    }

    std::vector<std::pair<std::string, std::string>> env_;
    // Declared after env_ and the servers, so the guards are destroyed before them.
    std::vector<std::unique_ptr<EnvGuard>> guards_;
    std::thread browser_;
};

}  // namespace morrowdesk::test
