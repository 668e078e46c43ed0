// The in-memory Drive session: connect, access tokens and their refresh, the connection status
// and disconnect. Lock order: DRIVE_SESSION before the configuration lock, never the reverse.

#include "base/base.hpp"
#include "drive_sync/google_codec.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"

namespace morrowdesk::drive_sync {

// Keeps one signed-in Google account and hands out access tokens for Drive requests.
// connect_google_drive fills the session and the stored credentials, get_drive_access_token reuses
// the cached token or gets a new one with the stored refresh token, and send_drive_request renews
// a refused token and repeats the request. Account changes raise DRIVE_SESSION_GENERATION before
// they clear the session, and slow work compares its earlier snapshot under DRIVE_SESSION_MUTEX
// before writing, so a late answer cannot bring back an old account. The mutex is not recursive
// and is not held during the requests to Google.
std::mutex DRIVE_SESSION_MUTEX;
std::optional<DriveSession> DRIVE_SESSION;
std::atomic<std::uint64_t> DRIVE_SESSION_GENERATION{0};

namespace {

// Compared against an expiry that session_expiry has already moved earlier by EXPIRY_CUT_SECONDS,
// so the two margins add up to 90 seconds.
constexpr auto REUSE_MARGIN = std::chrono::seconds(30);
constexpr std::uint64_t EXPIRY_CUT_SECONDS = 60;
constexpr auto REVOCATION_TIMEOUT = std::chrono::milliseconds(15'000);

std::mutex CLOCK_MUTEX;
MonotonicClock CLOCK;

// Takes the mutex itself, so it must not be called with DRIVE_SESSION_MUTEX held.
void empty_session() {
    std::lock_guard lock(DRIVE_SESSION_MUTEX);
    DRIVE_SESSION.reset();
}

sidecar_runtime::HttpRequest form_post(std::string url, std::string body,
                                       std::chrono::milliseconds timeout) {
    sidecar_runtime::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.timeout = timeout;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    return request;
}

}  // namespace

void set_drive_clock(MonotonicClock clock) {
    std::lock_guard lock(CLOCK_MUTEX);
    CLOCK = std::move(clock);
}

std::chrono::steady_clock::time_point drive_now() {
    {
        std::lock_guard lock(CLOCK_MUTEX);
        // The clock runs with CLOCK_MUTEX held, so it must not call drive_now or set_drive_clock.
        // An empty clock falls through to the steady clock.
        if (CLOCK) return CLOCK();
    }
    return std::chrono::steady_clock::now();
}

// A lifetime of 3600 seconds becomes 3540, and with REUSE_MARGIN the token is reused for just
// under 3510. For a lifetime of 45 the unsigned subtraction would wrap, so 0 is used and the token
// counts as expired at once.
std::chrono::steady_clock::time_point session_expiry(std::chrono::steady_clock::time_point received,
                                                     std::uint64_t expires_in) {
    const std::uint64_t usable =
        expires_in > EXPIRY_CUT_SECONDS ? expires_in - EXPIRY_CUT_SECONDS : 0;
    return received + std::chrono::seconds(static_cast<std::int64_t>(usable));
}

std::expected<GoogleRefreshResponse, std::string> parse_refresh_response(std::string_view body) {
    auto r = models::parse_record_text<GoogleRefreshResponse>(body);
    if (!r) return std::unexpected("invalid Google refresh response: " + r.error());
    if (is_blank(r->access_token) || r->expires_in == 0 ||
        !base::ascii_iequals(r->token_type, "bearer"))
        return std::unexpected(
            std::string("Google refresh response is missing required credentials"));
    if (r->scope) {
        MD_TRY(validate_granted_scopes(*r->scope));
    }
    return std::move(*r);
}

// Forgets the account only while it is still the one that was refused: the generation, the stored
// token and the active subject must all match. If the user reconnected in the meantime and a new
// token was stored, the new credentials stay.
void discard_rejected_refresh_token(std::uint64_t generation_snapshot, std::string_view subject,
                                    std::string_view rejected_token) {
    if (DRIVE_SESSION_GENERATION.load() != generation_snapshot) return;
    auto stored = load_refresh_token(subject);
    if (!stored || !*stored || **stored != rejected_token) return;
    auto active = load_active_subject();
    if (!active || *active != std::optional<std::string>(std::string(subject))) return;
    // Raised before the session is cleared, so that a refresh still under way fails its generation
    // check instead of storing a session for this account.
    DRIVE_SESSION_GENERATION.fetch_add(1);
    empty_session();
    auto ok = delete_refresh_token(subject);
    if (ok) ok = delete_active_subject();
    if (ok) {
        logging::info(ACCESS_LOG_TARGET,
                      "discarded rejected Google refresh token; reconnect required");
    } else {
        logging::warn(ACCESS_LOG_TARGET, "failed to discard rejected Google refresh token: {}",
                      ok.error());
    }
}

std::expected<std::string, std::string> get_drive_access_token() {
    // Taken before the account is read, so that an account change from here on shows up as a
    // different generation.
    const std::uint64_t snapshot = DRIVE_SESSION_GENERATION.load();
    {
        std::lock_guard lock(DRIVE_SESSION_MUTEX);
        if (DRIVE_SESSION && drive_now() + REUSE_MARGIN < DRIVE_SESSION->expires_at)
            return DRIVE_SESSION->access_token;
    }
    MD_ASSIGN_OR_RETURN(auto subject, load_active_subject());
    if (!subject)
        return std::unexpected(std::string("Connect a Google account before using Drive"));
    MD_ASSIGN_OR_RETURN(auto refresh_token, load_refresh_token(*subject));
    if (!refresh_token)
        return std::unexpected(std::string("Reconnect the Google account to continue using Drive"));
    const auto client_id = configured_google_oauth_client_id();
    if (!client_id)
        return std::unexpected(std::string("Google Drive is not configured in this build"));

    logging::info(ACCESS_LOG_TARGET, "Google Drive access-token refresh started");
    const TokenRequest prepared = google_oauth_token_request(
        *client_id, configured_google_oauth_client_secret(),
        {{"refresh_token", *refresh_token}, {"grant_type", "refresh_token"}});
    auto response =
        google_http_client().send(form_post(prepared.url, prepared.body, prepared.timeout));
    if (!response)
        return std::unexpected("Google access-token refresh failed: " + response.error());
    if (response->status < 200 || response->status > 299) {
        const std::string text = format_oauth_token_error("Google access-token refresh",
                                                          response->status, response->body);
        logging::warn(ACCESS_LOG_TARGET, "{}", text);
        // Only a 400 with invalid_grant means the refresh token itself is dead. A 503, for
        // example, returns an error and keeps the stored account for a later try.
        if (response->status == 400 && is_invalid_grant_response(response->body)) {
            discard_rejected_refresh_token(snapshot, *subject, *refresh_token);
            return std::unexpected(std::string(
                "Google Drive authorization expired or was revoked. Reconnect the Google account "
                "to continue using Drive"));
        }
        return std::unexpected(text);
    }
    MD_ASSIGN_OR_RETURN(auto refreshed, parse_refresh_response(response->body));

    const std::string changed = "Google Drive account changed during token refresh";
    if (DRIVE_SESSION_GENERATION.load() != snapshot) return std::unexpected(changed);
    MD_ASSIGN_OR_RETURN(auto now_active, load_active_subject());
    if (now_active != subject) return std::unexpected(changed);

    std::lock_guard lock(DRIVE_SESSION_MUTEX);
    // The second check closes the gap between the first one and the lock. Account changes raise
    // the generation and then wait for this mutex to clear the session, so a change is either seen
    // here or wipes what is stored below.
    if (DRIVE_SESSION_GENERATION.load() != snapshot) return std::unexpected(changed);
    std::optional<std::string> email;
    // A refresh brings no e-mail into the session, so the known one is carried over for the same
    // subject; after a restart it stays empty until the next connect.
    if (DRIVE_SESSION && DRIVE_SESSION->subject == *subject) email = DRIVE_SESSION->email;
    DRIVE_SESSION = DriveSession{.subject = *subject,
                                 .email = std::move(email),
                                 .access_token = refreshed.access_token,
                                 .expires_at = session_expiry(drive_now(), refreshed.expires_in)};
    logging::info(ACCESS_LOG_TARGET, "Google Drive access-token refresh completed");
    return refreshed.access_token;
}

namespace {

// Drops `rejected` when it is the cached token; the account and its e-mail stay.
bool forget_cached_drive_token(std::string_view rejected) {
    std::lock_guard lock(DRIVE_SESSION_MUTEX);
    if (!DRIVE_SESSION || DRIVE_SESSION->access_token != rejected) return false;
    // Only the token and its expiry are reset, since dropping the session would lose the e-mail.
    // The minimum time makes the reuse test fail, which forces a refresh.
    DRIVE_SESSION->access_token.clear();
    DRIVE_SESSION->expires_at = std::chrono::steady_clock::time_point::min();
    logging::info(ACCESS_LOG_TARGET, "Google Drive rejected the cached access token; dropping it");
    return true;
}

}  // namespace

// If another caller has already replaced the refused token, nothing is dropped, and the newer
// cached token is returned without a second refresh while it is still fresh.
std::expected<std::string, std::string> renew_rejected_drive_token(std::string_view rejected) {
    (void)forget_cached_drive_token(rejected);
    return get_drive_access_token();
}

namespace {

sidecar_runtime::HttpRequest with_bearer(sidecar_runtime::HttpRequest request,
                                         std::string_view token) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    return request;
}

}  // namespace

std::expected<sidecar_runtime::HttpResponse, DriveSendFailure> send_drive_request(
    const sidecar_runtime::HttpClient& client, sidecar_runtime::HttpRequest request,
    std::string_view access_token, std::string* renewed) {
    // Sends a copy, because the request is needed again if the answer is 401; the repeat below can
    // move it.
    auto response = client.send(with_bearer(request, access_token));
    if (!response) return std::unexpected(DriveSendFailure{response.error()});
    if (response->status != 401) return std::move(*response);
    auto fresh = renew_rejected_drive_token(access_token);
    if (!fresh) return std::unexpected(DriveSendFailure{fresh.error(), true});
    // Repeating with the same token would most likely meet the same refusal, so the first 401 goes
    // back to the caller.
    if (*fresh == access_token) return std::move(*response);
    // Once only: a new token refused as well is answered as it is. The next operation that
    // meets the refusal drops it and refreshes again, one refresh each.
    auto again = client.send(with_bearer(std::move(request), *fresh));
    // Set before the second result is checked, so the caller learns the new token even when that
    // send fails.
    if (renewed) *renewed = std::move(*fresh);
    if (!again) return std::unexpected(DriveSendFailure{again.error()});
    return std::move(*again);
}

// A token failure already carries its own message, such as a request to reconnect, so the context
// about the failed request is left out.
std::string drive_send_failure_text(std::string_view context, const DriveSendFailure& failure) {
    return failure.token ? failure.text : std::string(context) + failure.text;
}

std::expected<std::optional<DriveConnectionStatus>, std::string> drive_connection_status() {
    MD_ASSIGN_OR_RETURN(auto subject, load_active_subject());
    if (!subject) return std::optional<DriveConnectionStatus>{};
    MD_ASSIGN_OR_RETURN(auto token, load_refresh_token(*subject));
    if (!token) return std::optional<DriveConnectionStatus>{};
    std::lock_guard lock(DRIVE_SESSION_MUTEX);
    std::optional<std::string> email;
    // The session may be empty or belong to another subject, and then the account is reported as
    // connected without an e-mail.
    if (DRIVE_SESSION && DRIVE_SESSION->subject == *subject) email = DRIVE_SESSION->email;
    return std::optional(DriveConnectionStatus{.sub = *subject, .email = std::move(email)});
}

std::expected<void, std::string> disconnect_google_drive() {
    DRIVE_SESSION_GENERATION.fetch_add(1);
    empty_session();
    MD_ASSIGN_OR_RETURN(auto subject, load_active_subject());
    if (!subject) return {};
    MD_ASSIGN_OR_RETURN(auto token, load_refresh_token(*subject));
    if (token) {
        auto response = google_http_client().send(form_post(google_endpoints().revocation,
                                                            form_urlencode({{"token", *token}}),
                                                            REVOCATION_TIMEOUT));
        if (!response) {
            logging::warn(LOG_TARGET, "Google OAuth revocation failed during disconnect: {}",
                          response.error());
        } else if (response->status < 200 || response->status > 299) {
            logging::warn(LOG_TARGET, "Google OAuth revocation returned HTTP {} during disconnect",
                          http_status_text(response->status));
        }
    }
    // A failed revocation is only logged, so local credentials are removed even when offline. The
    // token goes before the subject: if its deletion fails, the subject remains and a later
    // disconnect can find the token again.
    if (auto ok = delete_refresh_token(*subject); !ok) return ok;
    return delete_active_subject();
}

std::expected<DriveConnectionStatus, std::string> connect_google_drive() {
    logging::info(LOG_TARGET, "Google Drive authentication started");
    // Claims a generation of its own: at 4 this call gets 5, and a disconnect while the browser is
    // open makes it 6, so the check before storing fails.
    const std::uint64_t generation = DRIVE_SESSION_GENERATION.fetch_add(1) + 1;
    empty_session();
    const auto client_id = configured_google_oauth_client_id();
    if (!client_id)
        return std::unexpected(std::string("Google Drive is not configured in this build"));

    std::expected<DriveAuthorizationCode, std::string> code =
        std::unexpected(std::string("not started"));
    try {
        code = authorize_in_system_browser(*client_id);
    } catch (const std::exception& e) {
        return std::unexpected("Google OAuth authorization task failed: " + std::string(e.what()));
    }
    if (!code) {
        logging::warn(LOG_TARGET, "Google OAuth authorization failed");
        return std::unexpected(code.error());
    }
    logging::info(LOG_TARGET, "Google OAuth authorization response received");

    auto tokens = exchange_authorization_code(*client_id, *code);
    if (!tokens) {
        logging::warn(LOG_TARGET, "Google OAuth token exchange failed: {}", tokens.error());
        return std::unexpected(tokens.error());
    }
    logging::info(LOG_TARGET, "Google OAuth token exchange completed");

    auto identity = verify_google_identity(*client_id, *tokens);
    if (!identity) {
        logging::warn(LOG_TARGET, "Google account identity verification failed: {}",
                      identity.error());
        return std::unexpected(identity.error());
    }
    std::optional<std::string> refresh_token = tokens->refresh_token;
    // Google may leave out the refresh token when access was granted before, so the stored one for
    // this subject is used.
    if (!refresh_token) {
        MD_ASSIGN_OR_RETURN(auto stored, load_refresh_token(identity->subject));
        refresh_token = stored;
    }
    if (!refresh_token)
        return std::unexpected(std::string(
            "Google did not return a refresh token; reconnect and grant offline access"));

    std::lock_guard lock(DRIVE_SESSION_MUTEX);
    if (DRIVE_SESSION_GENERATION.load() != generation)
        return std::unexpected(
            std::string("Google Drive connection was superseded by another account action"));
    // This function stores no credentials before this point, so an abandoned sign-in leaves the
    // earlier account's stored ones in place. The token is written before the subject, so a failed
    // token write does not make an account active without its token.
    MD_TRY(store_refresh_token(identity->subject, *refresh_token));
    MD_TRY(store_active_subject(identity->subject));
    DRIVE_SESSION = DriveSession{.subject = identity->subject,
                                 .email = identity->email,
                                 .access_token = tokens->access_token,
                                 .expires_at = session_expiry(drive_now(), tokens->expires_in)};
    logging::info(LOG_TARGET, "Google Drive authentication completed");
    return DriveConnectionStatus{.sub = identity->subject, .email = identity->email};
}

}  // namespace morrowdesk::drive_sync
