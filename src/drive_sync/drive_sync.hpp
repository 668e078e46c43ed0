#pragma once
// The Google Drive connection: sign-in in the system browser (loopback redirect, PKCE), the
// identity check of the ID token, the account's refresh token in the OS credential store and
// the short-lived access tokens every Drive request carries.
//
//   auto status = drive_sync::connect_google_drive();        // blocks for the browser sign-in
//   auto token = drive_sync::get_drive_access_token();       // reused while fresh, else refreshed
//   drive_sync::disconnect_google_drive();                   // revokes and forgets the account
//
// Then Drive's files, manifests, downloads and the managed open; the linked local portfolios
// (link_store/link_store.hpp) and the publishing side (upload/upload.hpp) have headers of their
// own, which this one includes: other modules include only this one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "drive_sync/link_store/link_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::db_store {
class AppHandle;
}

namespace morrowdesk::drive_sync {

inline constexpr std::string_view LOG_TARGET = "app_lib::drive_sync";
inline constexpr std::string_view ACCESS_LOG_TARGET = "drive_access";

// ---- build settings --------------------------------------------------------------------------
//
// Google's locations are fixed when the program is built; each can be replaced for a run by an
// environment variable of the same name (tests point them at fakes on 127.0.0.1).

struct GoogleEndpoints {
    std::string authorization;  // MORROWDESK_GOOGLE_AUTH_ENDPOINT      …/o/oauth2/v2/auth
    std::string token;          // MORROWDESK_GOOGLE_TOKEN_ENDPOINT     …/token
    std::string revocation;     // MORROWDESK_GOOGLE_REVOCATION_ENDPOINT …/revoke
    std::string discovery;  // MORROWDESK_GOOGLE_DISCOVERY_URL …/.well-known/openid-configuration
    std::string issuer;     // MORROWDESK_GOOGLE_ISSUER             https URL form of the issuer
    std::string api_base;   // MORROWDESK_GOOGLE_API_BASE_URL       scheme and host of Google's APIs
    std::string drive_files;   // MORROWDESK_GOOGLE_DRIVE_FILES_ENDPOINT  …/drive/v3/files
    std::string drive_upload;  // MORROWDESK_GOOGLE_DRIVE_UPLOAD_ENDPOINT …/upload/drive/v3/files
    // MORROWDESK_GOOGLE_CA_FILE: extra trust anchors for Google requests (empty: the system's).
    std::string ca_file;
};
GoogleEndpoints google_endpoints();

// The OAuth client of this build (MORROWDESK_GOOGLE_OAUTH_CLIENT_ID / _SECRET), trimmed; none
// when blank.
std::optional<std::string> configured_google_oauth_client_id();
std::optional<std::string> configured_google_oauth_client_secret();

// The required scopes as sent with the authorization request: "openid email <drive.file>".
std::string required_scope_text();

// ---- helpers ---------------------------------------------------------------------------------

// 32 random bytes as unpadded base64url: 43 characters.
std::string random_url_safe_token();
// Lower-case hexadecimal of bytes.
std::string encode_hex(std::span<const unsigned char> bytes);
std::string encode_hex(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Unpadded (or padded) base64url; none for other characters.
std::optional<std::string> base64url_decode(std::string_view text);
// base64url(SHA-256(verifier)).
std::string pkce_code_challenge(std::string_view verifier);

// ---- browser sign-in -------------------------------------------------------------------------

struct DriveAuthorizationCode {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
    std::string nonce;
};

struct DriveOAuthAttempt {
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string code_verifier;
    std::string code_challenge;
    std::string nonce;

    struct Denied {};
    // The code, Denied, or the reason the redirect was refused.
    using CallbackOutcome = std::expected<std::variant<std::string, Denied>, std::string>;
    CallbackOutcome parse_callback(std::string_view callback_url) const;
};

// Draws state, verifier and nonce for a redirect URI.
DriveOAuthAttempt new_oauth_attempt(std::string client_id, std::string redirect_uri);
// Google's authorization URL with the nine parameters in their order.
std::expected<std::string, std::string> authorization_url(const DriveOAuthAttempt& attempt);

// Blocks up to 300 s after the browser was asked to open the page.
std::expected<DriveAuthorizationCode, std::string> authorize_in_system_browser(
    std::string_view client_id);

inline constexpr std::string_view LOOPBACK_OK_BODY =
    "Google sign-in response received. Return to Morrowdesk to finish connecting.";
inline constexpr std::string_view LOOPBACK_BAD_BODY =
    "Authorization could not be completed. Return to Morrowdesk.";
inline constexpr std::chrono::seconds AUTHORIZATION_WAIT{300};

// ---- token endpoint --------------------------------------------------------------------------

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct TokenRequest {
    std::string url;
    std::string body;  // application/x-www-form-urlencoded
    std::chrono::milliseconds timeout{30'000};
};
TokenRequest google_oauth_token_request(std::string_view client_id,
                                        const std::optional<std::string>& client_secret,
                                        const FormFields& fields);
std::string form_urlencode(const FormFields& fields);

struct DriveTokenSet {
    std::string access_token;
    std::string id_token;
    std::string nonce;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_in = 0;
};

std::expected<DriveTokenSet, std::string> parse_token_response(std::string_view body,
                                                               std::string_view nonce);
std::expected<void, std::string> validate_granted_scopes(std::string_view granted);
std::string format_oauth_token_error(std::string_view context, long status, std::string_view body);
std::string format_oauth_token_exchange_error(long status, std::string_view body);
bool is_invalid_grant_response(std::string_view body);

std::expected<DriveTokenSet, std::string> exchange_authorization_code(
    std::string_view client_id, const DriveAuthorizationCode& code);

// "404 Not Found"
std::string http_status_text(long status);

// ---- identity --------------------------------------------------------------------------------

struct GoogleOidcDiscovery {
    std::string issuer;
    std::string jwks_uri;
};
struct GoogleIdTokenClaims {
    std::string sub;
    std::string nonce;
    std::optional<std::string> email;
};
struct GoogleIdentity {
    std::string subject;
    std::optional<std::string> email;
};

// The pinned key-set URL, or why the discovery document is refused.
std::expected<std::string, std::string> validate_google_discovery(const GoogleOidcDiscovery& d);
std::expected<GoogleIdentity, std::string> validate_google_identity_claims(
    const GoogleIdTokenClaims& claims, std::string_view expected_nonce);
std::expected<GoogleIdentity, std::string> verify_google_identity(std::string_view client_id,
                                                                  const DriveTokenSet& tokens);
// The readers of the two Google records (errors are the JSON reader's texts).
std::expected<GoogleIdTokenClaims, std::string> read_google_id_token_claims(std::string_view json);

// ---- credential store ------------------------------------------------------------------------

// The operating system's secret store: one secret per target name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::expected<void, std::string> write(const std::string& target,
                                                   const std::string& secret) = 0;
    virtual std::expected<std::optional<std::string>, std::string> read(
        const std::string& target) = 0;
    // A missing secret is no error.
    virtual std::expected<void, std::string> remove(const std::string& target) = 0;
};
// The Secret Service (libsecret) store of the user's session.
std::shared_ptr<CredentialStore> secret_service_store();
// The store the Drive code uses; the Secret Service unless replaced (tests).
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// ---- account credentials ---------------------------------------------------------------------

struct DriveCredentialSettings {
    std::optional<std::string> active_subject;
    std::map<std::string, std::string> refresh_tokens;  // legacy: subject key -> token
};

std::expected<std::string, std::string> drive_subject_key(std::string_view subject);
// "app.morrowdesk.desktop/googleDriveRefreshToken/<subject key>"
std::string credential_target_name(std::string_view subject_key);
std::expected<DriveCredentialSettings, std::string> read_drive_credential_settings(
    const std::filesystem::path& config_path);

std::expected<std::optional<std::string>, std::string> load_active_subject();
std::expected<void, std::string> store_active_subject(std::string_view subject);
std::expected<void, std::string> delete_active_subject();
std::expected<std::optional<std::string>, std::string> load_refresh_token(std::string_view subject);
std::expected<void, std::string> store_refresh_token(std::string_view subject,
                                                     const std::string& token);
std::expected<void, std::string> delete_refresh_token(std::string_view subject);

// ---- session and access tokens ---------------------------------------------------------------

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the monotonic clock of the session and the sign-in wait; empty restores it.
void set_drive_clock(MonotonicClock clock);
std::chrono::steady_clock::time_point drive_now();

struct DriveSession {
    std::string subject;
    std::optional<std::string> email;
    std::string access_token;
    std::chrono::steady_clock::time_point expires_at;
};
extern std::mutex DRIVE_SESSION_MUTEX;
extern std::optional<DriveSession> DRIVE_SESSION;  // guarded by DRIVE_SESSION_MUTEX
extern std::atomic<std::uint64_t> DRIVE_SESSION_GENERATION;

// received + expires_in - 60 s (received itself when expires_in <= 60).
std::chrono::steady_clock::time_point session_expiry(std::chrono::steady_clock::time_point received,
                                                     std::uint64_t expires_in);

struct GoogleRefreshResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    std::string token_type;
    std::optional<std::string> scope;
};
std::expected<GoogleRefreshResponse, std::string> parse_refresh_response(std::string_view body);

std::expected<std::string, std::string> get_drive_access_token();
void discard_rejected_refresh_token(std::uint64_t generation_snapshot, std::string_view subject,
                                    std::string_view rejected_token);

struct DriveConnectionStatus {
    std::string sub;
    std::optional<std::string> email;
};
std::expected<std::optional<DriveConnectionStatus>, std::string> drive_connection_status();
std::expected<DriveConnectionStatus, std::string> connect_google_drive();
std::expected<void, std::string> disconnect_google_drive();

// ---- Drive files (files.cpp) ------------------------------------------------------------------
//
// The records of Drive's "files" answers, the request URLs and the folder listing.
//
//   auto files = drive_sync::list_drive_folder_files(client, token, folder_id);

inline constexpr std::string_view DRIVE_FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";
inline constexpr std::size_t DRIVE_PAGE_TOKEN_MAX_BYTES = 8192;

struct DriveFileCapabilities {
    std::optional<bool> can_download;
    std::optional<bool> can_edit;
    std::optional<bool> can_add_children;
    bool operator==(const DriveFileCapabilities&) const = default;
};

struct DriveFile {
    std::string id;
    std::string name;
    std::string mime_type;
    std::optional<std::string> size;
    std::optional<std::string> original_filename;
    std::optional<std::string> created_time;
    std::optional<std::string> uploaded_at;
    std::optional<std::string> source_operating_system;
    std::optional<std::string> source_computer_name;
    std::optional<std::string> modified_time;
    std::optional<std::string> version;
    std::optional<std::string> head_revision_id;
    std::optional<std::string> shared_with_me_time;
    std::vector<std::string> parents;
    std::optional<DriveFileCapabilities> capabilities;
    bool operator==(const DriveFile&) const = default;
};

struct DriveFilePage {
    std::vector<DriveFile> files;
    std::optional<std::string> next_page_token;
    bool incomplete_search = false;
    bool operator==(const DriveFilePage&) const = default;
};

struct DriveDownloadMetadata {
    std::string id;
    std::string name;
    std::string mime_type;
    std::optional<std::string> size;
    std::optional<std::string> created_time;
    std::optional<std::string> sha256_checksum;
    std::optional<std::string> drive_id;
    std::optional<std::string> version;
    std::vector<std::string> parents;
    std::optional<DriveFileCapabilities> capabilities;
    bool operator==(const DriveDownloadMetadata&) const = default;
};

// Strict readers of Drive's answers: the JSON reader's message ("... at line L column C").
std::expected<DriveFilePage, std::string> read_drive_file_page(std::string_view text);
std::expected<DriveDownloadMetadata, std::string> read_drive_download_metadata(
    std::string_view text);
// The front end's form: every key written, absent values as null.
std::string drive_file_json_text(const DriveFile& file);
std::string drive_file_page_json_text(const DriveFilePage& page);

std::expected<std::string, std::string> build_drive_files_url(
    const std::optional<std::string>& page_token);
std::expected<std::string, std::string> build_drive_file_url(std::string_view file_id, bool media);
std::expected<std::string, std::string> build_drive_collection_files_url(
    std::string_view folder_id, const std::optional<std::string>& page_token);
std::string format_drive_file_listing_error(long status, std::string_view body);
bool any_drive_file_id_rejected(const std::vector<std::string>& ids);
bool is_drive_manifest_name(std::string_view name);

// A new client for Drive requests (the Google client settings, no overall time limit so
// large transfers are bounded by their own progress instead).
sidecar_runtime::HttpClient drive_http_client();
std::expected<std::vector<DriveFile>, std::string> list_drive_folder_files(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view folder_id);

// ---- transfer progress (progress.cpp) ----------------------------------------------------------
//
// Every Drive transfer reports its steps as one broadcast event; the front end keeps the events
// of the operation id it chose.
//
//   drive_sync::emit_drive_transfer_progress(op, "snapshot", 0, size, "Downloading portfolio
//   snapshot");

inline constexpr std::string_view DRIVE_TRANSFER_PROGRESS_EVENT = "drive:transfer-progress";
inline constexpr std::uint64_t SNAPSHOT_PROGRESS_STEP_BYTES = 262'144;

struct DriveTransferProgress {
    std::string operation_id;
    std::string direction;
    std::string phase;
    std::uint64_t transferred_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::string message;
    bool operator==(const DriveTransferProgress&) const = default;
};
std::string drive_transfer_progress_json_text(const DriveTransferProgress& progress);

// Never fails: progress is advisory.
void emit_drive_transfer_progress(std::string_view operation_id, std::string_view phase,
                                  std::uint64_t transferred_bytes,
                                  std::optional<std::uint64_t> total_bytes,
                                  std::string_view message);
// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
std::expected<void, std::string> validate_transfer_operation_id(std::string_view operation_id);

// The "snapshot" cadence: after a chunk, emit when 256 KiB arrived since the last event or the
// file is complete.
class SnapshotProgressRule {
public:
    bool should_emit(std::uint64_t received, std::uint64_t size) {
        if (received - last_ < SNAPSHOT_PROGRESS_STEP_BYTES && received != size) return false;
        last_ = received;
        return true;
    }

private:
    std::uint64_t last_ = 0;
};

// ---- manifests and the revision graph (manifest.cpp, manifest_records.cpp) ----------------------
//
// A managed portfolio is a collection folder with one manifest file per revision; the manifests
// that no other manifest names as a parent are the heads.
//
//   auto records = drive_sync::load_drive_manifest_records(client, token, folder_id, std::nullopt);
//   auto heads = drive_sync::drive_manifest_heads(*records);

inline constexpr std::uint64_t DRIVE_MANIFEST_MAX_BYTES = 1'048'576;
inline constexpr std::string_view DRIVE_CURRENT_MANIFEST_NAME = "database-current.json";

struct DriveManifest {
    std::uint32_t schema_version = 1;
    std::string portfolio_id;
    std::uint64_t revision = 0;
    std::optional<std::uint64_t> parent_revision;
    std::optional<std::string> manifest_file_id;
    std::vector<std::string> parent_manifest_file_ids;
    std::string snapshot_id;
    std::string file_id;
    std::string file;
    std::optional<std::string> original_filename;
    std::optional<std::string> source_operating_system;
    std::optional<std::string> source_computer_name;
    std::string sha256;
    std::uint64_t size = 0;
    std::string device_id;
    std::string created_at;
    bool operator==(const DriveManifest&) const = default;

    // Reads and validates a manifest file's text against its own portfolio identity.
    static std::expected<DriveManifest, std::string> parse_current_json(std::string_view text);
    // The first rule broken, in the order of the validation table.
    std::expected<void, std::string> validate(std::string_view expected_portfolio_id) const;
};

// The record reader alone (messages "... at line L column C").
std::expected<DriveManifest, std::string> read_drive_manifest(std::string_view text);
// File form: two-space indentation; result form: compact. Absent optionals and an empty parent
// list are left out.
std::string drive_manifest_file_text(const DriveManifest& manifest);
std::string drive_manifest_result_text(const DriveManifest& manifest);
// "database-current.json" or "database-revision-000012-<id>.json".
std::string drive_manifest_file_name(std::uint64_t revision, std::string_view manifest_file_id);

struct DriveManifestRecord {
    DriveManifest manifest;
    DriveFile manifest_file;
};

struct DriveRevisionHead {
    std::string manifest_file_id;
    std::uint64_t revision = 0;
    std::string name;
    std::string modified_time;
    std::optional<std::string> source_operating_system;
    std::optional<std::string> source_computer_name;
    bool operator==(const DriveRevisionHead&) const = default;
};
std::string drive_revision_head_json_text(const DriveRevisionHead& head);

struct DriveSyncParentState {
    std::vector<DriveRevisionHead> heads;
    std::vector<std::string> head_manifest_file_ids;
    std::uint64_t highest_revision = 0;
    bool is_new_collection = false;
};

struct ValidatedManifestMetadata {
    std::uint64_t size = 0;
    std::string version;
    std::optional<std::string> sha256;
};

std::expected<ValidatedManifestMetadata, std::string> validate_manifest_file_metadata(
    const DriveDownloadMetadata& metadata, std::string_view expected_file_id);
bool drive_manifest_metadata_is_unchanged(const DriveDownloadMetadata& a,
                                          const DriveDownloadMetadata& b);
// Reads every manifest of the collection folder, each checked three times (metadata, content,
// metadata again); requests one after another.
std::expected<std::vector<DriveManifestRecord>, std::string> load_drive_manifest_records(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view collection_folder_id, const std::optional<std::string>& expected_portfolio_id);
std::expected<std::vector<DriveRevisionHead>, std::string> drive_manifest_heads(
    const std::vector<DriveManifestRecord>& records);
std::expected<DriveSyncParentState, std::string> drive_sync_parent_state(
    const link_store::DrivePortfolioLink& link, const std::vector<DriveManifestRecord>& records);
std::string drive_portfolio_display_filename(const DriveManifest& manifest,
                                             std::string_view collection_folder_name);

// ---- downloads of portfolio files (download.cpp) ------------------------------------------------
//
// A portfolio file is read into memory, checked against Drive's metadata before and after,
// staged under "drive-imports" and tested as a portfolio database before it gets its name.
//
//   auto file = drive_sync::download_drive_portfolio_with_filename(file_id, op, std::nullopt);
//   drive_sync::store_drive_download(app, *file, destination);

inline constexpr std::string_view DRIVE_IMPORTS_FOLDER = "drive-imports";

struct DriveDownloadedFile {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> parent_folder_id;
    bool operator==(const DriveDownloadedFile&) const = default;
};
std::string drive_downloaded_file_json_text(const DriveDownloadedFile& file);

struct ValidatedDownloadMetadata {
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
};

std::expected<DriveDownloadMetadata, std::string> get_drive_download_metadata(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view file_id);
std::expected<ValidatedDownloadMetadata, std::string> validate_download_metadata(
    const DriveDownloadMetadata& metadata, std::string_view expected_file_id);
// 1 to 1024 ASCII letters, digits, "_" and "-".
bool is_valid_drive_file_id(std::string_view id);
std::expected<std::filesystem::path, std::string> drive_download_target(
    const std::filesystem::path& folder, std::string_view file_name);
std::expected<DriveDownloadedFile, std::string> download_drive_portfolio_with_filename(
    std::string_view file_id, std::string_view operation_id,
    const std::optional<std::string>& file_name);
// Copies the staged download over `destination` (writing the active document back first when
// it is the destination), discards that document's working copy and unlinks it from Drive.
std::expected<void, std::string> store_drive_download(db_store::AppHandle& app,
                                                      DriveDownloadedFile& download,
                                                      const std::filesystem::path& destination);
std::expected<void, std::string> copy_drive_download(DriveDownloadedFile& download,
                                                     const std::filesystem::path& destination);
// Deletes the file and its "-wal" and "-shm" companions; failures are only logged.
void remove_downloaded_snapshot(const std::filesystem::path& path);

// ---- open of managed portfolios (managed_open.cpp) ----------------------------------------------
//
//   auto opened = drive_sync::open_drive_managed_portfolio_at_destination(
//       app, docs, manifest_file_id, op, false, destination);

struct DriveManagedPortfolioDownload {
    std::string manifest_file_id;
    std::string manifest_version;
    DriveManifest manifest;
    DriveDownloadedFile snapshot;
    std::vector<DriveManifestRecord> records;  // memory only: for the pruning
};
std::string drive_managed_portfolio_download_json_text(const DriveManagedPortfolioDownload& d);

// What the open needs of the document layer above this module: opening a file as the active
// portfolio (the answer is none when the user cancelled) and the replace's clean-up of the
// collection on Drive.
struct ManagedOpenServices {
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string& path)>
        open_recent_portfolio;
};

std::expected<DriveManagedPortfolioDownload, std::string> download_drive_managed_portfolio(
    std::string_view manifest_file_id, std::string_view operation_id);
std::expected<void, std::string> validate_snapshot_matches_manifest(const DriveManifest& manifest,
                                                                    std::uint64_t size,
                                                                    std::string_view sha256);
link_store::DrivePortfolioLink downloaded_drive_portfolio_link(
    std::string_view account_sub, const DriveManagedPortfolioDownload& download,
    std::string_view display_name, bool changed);
std::expected<DriveManagedPortfolioDownload, std::string>
open_drive_managed_portfolio_at_destination(
    db_store::AppHandle& app, const ManagedOpenServices& services,
    std::string_view manifest_file_id, std::string_view operation_id, bool replace_linked_local,
    const std::optional<std::filesystem::path>& destination);

// ---- the portfolio listing of the Drive picker (portfolio_listing.cpp) --------------------------
//
//   auto page = drive_sync::list_drive_files_page(token, std::nullopt);

bool is_drive_file_listing_candidate(const DriveFile& file);
bool is_app_drive_collection(const DriveDownloadMetadata& folder,
                             const std::optional<std::string>& app_folder_id);
std::expected<std::vector<DriveFile>, std::string> resolve_drive_portfolio_entries(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    const std::vector<DriveFile>& candidates, const std::vector<std::string>& app_folder_ids);
std::expected<DriveFilePage, std::string> list_drive_files_page(
    std::string_view access_token, const std::optional<std::string>& page_token);

// ---- what the listing and the managed open use of the upload side (upload_shared.cpp) ----------

// An entry of the application-folder query.
struct AppDriveFolderFile {
    std::optional<std::string> id;
    std::string name;
    std::string mime_type;
    std::optional<bool> trashed;
    std::optional<std::string> drive_id;
};
inline constexpr std::string_view APP_DRIVE_FOLDER_NAME = "Morrowdesk";
// Appends the ids of the entries that are the application folder, in entry order.
void collect_app_folder_candidates(const std::vector<AppDriveFolderFile>& entries,
                                   std::vector<std::string>& ids);

}  // namespace morrowdesk::drive_sync

// The publishing side: snapshots, the Drive upload client, journals, the application folder and
// the pruning of a collection.
#include "drive_sync/upload/upload.hpp"
