#pragma once
// The publishing side of Drive: verified snapshots of the active portfolio, the per-operation
// Drive client (folders under reserved ids, metadata reads), the application folder and the
// destination of a publication, the publication journals, the resumable upload with its
// read-back, the progress events, the name and source-stamp rules, and the pruning of a
// collection to its current revision.
//
//   auto api = drive_sync::upload::make_drive_upload_api(token);
//   auto folder = drive_sync::upload::ensure_app_drive_folder(*api);
//   auto file = api->upload(journal_path, journal, file_id, name, parent, staged, mime, op_id);
//
// Included by drive_sync/drive_sync.hpp; other modules include that.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::db_store {
class AppHandle;
}

namespace morrowdesk::drive_sync {

// ---- snapshots and the baseline test (snapshot.cpp, baseline.cpp) ----------------------------

struct DriveSnapshot {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const DriveSnapshot&) const = default;
};

// A compacted, integrity-checked SQLite copy of `source` at `destination` with its size and
// SHA-256. The caller owns the destination file, also after a failure.
std::expected<DriveSnapshot, std::string> create_snapshot(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination);

// SHA-256 of a whole file, streamed; the error is the OS text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// The waits of the Drive code (baseline retries, read-back pauses); tests record instead of
// sleeping. Empty restores the real sleep.
using DriveSleeper = std::function<void(std::chrono::milliseconds)>;
void set_drive_sleeper_for_testing(DriveSleeper sleeper);
void drive_sleep(std::chrono::milliseconds delay);

inline constexpr std::uint64_t DRIVE_TRANSFER_LIMIT_BYTES = 104'857'600;

// Whether the local document is byte for byte the baseline snapshot (size and SHA-256). False
// for a larger file than the transfer limit, a non-empty "-wal" beside it or a document another
// connection of ours holds; an error for a file that cannot be inspected or read.
std::expected<bool, std::string> local_portfolio_matches_baseline(const std::filesystem::path& path,
                                                                  std::uint64_t baseline_size,
                                                                  std::string_view baseline_sha256);

namespace upload {

// One Drive transfer at a time: only ever tried, never waited for.
extern std::counting_semaphore<1> INITIAL_SAVE_LOCK;

// ---- names and source stamps (names.cpp) ------------------------------------------------------

inline constexpr std::string_view SAVE_NAME_ERROR =
    "Enter a portfolio name without path separators (maximum 180 bytes)";
inline constexpr std::string_view ACCOUNT_CHANGED_ERROR =
    "Google account changed during Save And Link; reconnect to the original account to resume";

std::expected<std::string, std::string> validate_save_name(std::string_view name);
std::expected<std::string, std::string> portfolio_folder_name(std::string_view name);
// Trimmed, a final ".mwdb" (any letter case) removed, lower-cased.
std::string normalize_portfolio_match_name(std::string_view name);
bool is_portfolio_snapshot_name(std::string_view name);
// Fails when the account generation moved or the active subject is another one.
std::expected<void, std::string> ensure_save_account(std::string_view subject,
                                                     std::uint64_t generation);
std::expected<std::string, std::string> portfolio_upload_filename(
    const std::filesystem::path& path);
std::optional<std::string> current_source_computer_name();
std::string current_source_operating_system();
std::expected<std::optional<DriveFile>, std::string> newest_drive_portfolio(
    std::vector<DriveFile> entries);
std::expected<std::optional<DriveFile>, std::string> select_latest_matching_managed_portfolio(
    const std::vector<DriveFile>& entries, std::string_view name);
std::expected<std::vector<DriveFile>, std::string> consolidate_drive_portfolio_entries(
    std::vector<DriveFile> entries);

// Tests: replaces the `hostname` run (empty restores it); none means the run failed.
void set_hostname_runner_for_testing(std::function<std::optional<std::string>()> runner);

// ---- progress events (upload_shared.cpp) ------------------------------------------------------

// Broadcasts drive:transfer-progress with direction "upload"; logs every phase but "uploading".
// Never fails.
void upload_progress(std::string_view operation_id, std::string_view phase,
                     std::uint64_t transferred, std::optional<std::uint64_t> total,
                     std::string_view message);

// ---- publication journals (journal.cpp) -------------------------------------------------------

struct InitialSaveJournal {
    std::uint32_t schema_version = 1;
    std::string account_sub;
    std::string source_path;
    std::string display_name;
    std::string portfolio_id;
    std::string device_id;
    std::string created_at;
    std::optional<std::string> source_operating_system;
    std::optional<std::string> source_computer_name;
    std::string folder_id;
    std::optional<std::string> parent_folder_id;
    std::string snapshot_folder_id;
    std::string snapshot_file_id;
    std::string manifest_file_id;
    std::string snapshot_path;
    std::uint64_t snapshot_size = 0;
    std::string snapshot_sha256;
    std::optional<std::uint64_t> sync_parent_revision;
    std::vector<std::string> sync_parent_manifest_file_ids;
    std::map<std::string, std::string> sessions;  // file id -> resumable session URL
    bool operator==(const InitialSaveJournal&) const = default;
};

inline constexpr std::string_view SAVE_JOURNALS_DIR = "drive-initial-saves";
inline constexpr std::string_view SYNC_JOURNALS_DIR = "drive-syncs";
inline constexpr std::string_view JOURNAL_FILE = "journal.json";
inline constexpr std::string_view STAGED_SNAPSHOT_FILE = "snapshot.mwdb";
inline constexpr std::string_view DEVICE_ID_FILE = "drive-device-id.json";

inline constexpr std::string_view SAVE_JOURNAL_MISMATCH =
    "The pending Drive save journal does not match this account or portfolio; preserve it for "
    "recovery";
inline constexpr std::string_view SYNC_JOURNAL_MISMATCH =
    "A pending cloud sync belongs to a different revision or portfolio";

// The reader's message on failure ("... at line L column C").
std::expected<InitialSaveJournal, std::string> parse_initial_save_journal(std::string_view text);
// Two-space indentation, all twenty keys, no final line break.
std::string initial_save_journal_text(const InitialSaveJournal& journal);
std::expected<void, std::string> write_initial_save_journal(const std::filesystem::path& path,
                                                            const InitialSaveJournal& journal);

// The folder of the link store, journals and device file (roaming configuration folder).
std::expected<std::filesystem::path, std::string> drive_app_data_dir();
// The canonical document path as UTF-8 text (invalid sequences replaced).
std::expected<std::string, std::string> source_path_text(const std::filesystem::path& document);
std::string save_journal_key(std::string_view subject, std::string_view source_path);
std::string sync_journal_key(std::string_view subject, std::string_view source_path,
                             const std::vector<std::string>& parent_manifest_ids);
// "+00:00" offset and the fewest of 0, 3, 6 or 9 fraction digits.
std::string journal_time_text(std::chrono::system_clock::time_point at);

std::expected<void, std::string> validate_initial_save_journal(
    const InitialSaveJournal& journal, std::string_view subject, std::string_view source_path,
    const std::filesystem::path& journal_dir);

// A pending save journal under `journal_dir`: none when there is no "journal.json", else the
// journal once read, matched to account and document, and its staged snapshot tested; the
// refusals keep the directory as it is.
std::expected<std::optional<InitialSaveJournal>, std::string> load_pending_save_journal(
    const std::filesystem::path& journal_dir, std::string_view subject,
    std::string_view source_path, std::string_view operation_id);

struct SyncJournalExpectation {
    std::string subject;
    std::string source_path;
    std::string portfolio_id;
    std::uint64_t parent_revision = 0;
    std::vector<std::string> parent_manifest_ids;
};
std::expected<std::optional<InitialSaveJournal>, std::string> load_pending_sync_journal(
    const std::filesystem::path& journal_dir, const SyncJournalExpectation& expected,
    std::string_view operation_id);

// The device id in "drive-device-id.json", made and written once when missing.
std::expected<std::string, std::string> read_or_create_device_id(
    const std::filesystem::path& app_data_dir);

// ---- the Drive client (client.cpp) ------------------------------------------------------------

struct CreatedFile {
    std::string id;
    std::string name;
    std::string mime_type;
    std::optional<std::vector<std::string>> parents;
    std::optional<std::string> size;
    std::optional<std::string> version;
    std::optional<bool> trashed;
    std::optional<std::string> drive_id;
    bool operator==(const CreatedFile&) const = default;
};

struct GeneratedIds {
    std::vector<std::string> ids;
};

struct CollectionSnapshot {
    DriveFile file;
    std::string folder_id;
};

inline constexpr std::string_view SEND_FAILED =
    "Google Drive upload request failed; retry to resume the saved operation";
inline constexpr std::string_view IDENTITY_MISMATCH =
    "Drive file identity or parent folder did not match the saved operation";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid Google Drive response";
inline constexpr std::string_view UNREADABLE_RESPONSE = "Could not read Google Drive response";
inline constexpr std::string_view SIZE_OR_LOCATION_MISMATCH =
    "Uploaded Drive file size or location did not match";
inline constexpr std::string_view SNAPSHOT_MIME_TYPE = "application/x-sqlite3";
inline constexpr std::string_view MANIFEST_MIME_TYPE = "application/json";
inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1'048'576;

std::expected<void, std::string> validate_created_file(const CreatedFile& file, std::string_view id,
                                                       std::string_view name,
                                                       std::string_view mime_type,
                                                       std::string_view parent_id);
// The ids of a generateIds answer; "Invalid Google Drive response" for any other body.
std::expected<GeneratedIds, std::string> parse_generated_ids(std::string_view body);
bool uploaded_file_matches_expected_size_and_location(const CreatedFile& file,
                                                      std::uint64_t expected_size);
std::expected<std::uint64_t, std::string> acknowledged_offset(
    const std::optional<std::string>& range, std::uint64_t total);
// The session must lie on the configured upload endpoint, or the bearer token would go
// elsewhere.
std::expected<void, std::string> validate_upload_session(std::string_view url);

class DriveUploadApi {
public:
    DriveUploadApi(std::string access_token, sidecar_runtime::HttpClient http)
        : access_token_(std::move(access_token)), http_(std::move(http)) {}

    const sidecar_runtime::HttpClient& http() const { return http_; }
    const std::string& access_token() const { return access_token_; }

    // Adds the bearer token; any status is a response.
    std::expected<sidecar_runtime::HttpResponse, std::string> send(
        sidecar_runtime::HttpRequest request) const;
    // GET …/generateIds?count=N&space=drive&type=files; the raw answer.
    std::expected<sidecar_runtime::HttpResponse, std::string> request_ids(int count) const;

    // None: Drive does not know the id (404).
    std::expected<std::optional<CreatedFile>, std::string> metadata(std::string_view id) const;
    std::expected<void, std::string> create_folder(std::string_view id, std::string_view name,
                                                   std::string_view parent_id) const;
    std::expected<void, std::string> create_portfolio_folder(std::string_view folder_id,
                                                             std::string_view name,
                                                             std::string_view parent_id) const;
    std::expected<std::string, std::string> generate_replacement_id() const;
    std::expected<std::vector<CollectionSnapshot>, std::string> collection_snapshots(
        std::string_view folder_id, std::string_view snapshot_folder_id) const;

    // The resumable upload of a staged file under its reserved id (resumable.cpp). `file_id`
    // and `name` change when the identity had to be rotated.
    std::expected<CreatedFile, std::string> upload(const std::filesystem::path& journal_path,
                                                   InitialSaveJournal& journal,
                                                   std::string& file_id, std::string& name,
                                                   std::string_view parent_id,
                                                   const std::filesystem::path& staged,
                                                   std::string_view mime_type,
                                                   std::string_view operation_id) const;
    std::expected<CreatedFile, std::string> upload_once(
        const std::filesystem::path& journal_path, InitialSaveJournal& journal,
        std::string_view file_id, std::string_view name, std::string_view parent_id,
        const std::filesystem::path& staged, std::string_view mime_type,
        std::string_view operation_id) const;
    std::expected<CreatedFile, std::string> verify_file(std::string_view file_id,
                                                        const std::filesystem::path& staged) const;

private:
    mutable std::string access_token_;  // replaced when Drive rejects it
    sidecar_runtime::HttpClient http_;
};

// A client with redirects off and 60 s per request; "Could not create Drive upload client".
std::expected<DriveUploadApi, std::string> make_drive_upload_api(std::string access_token);

inline constexpr std::string_view FOUR_IDS_ERROR =
    "Drive did not return four valid file identities";
inline constexpr std::string_view REVISION_IDS_ERROR =
    "Drive did not return two valid revision identities";

// `count` ids reserved for a publication, pairwise different and usable as one URL path
// segment each, in the order received; otherwise `wrong_ids_error`.
std::expected<std::vector<std::string>, std::string> reserve_publication_ids(
    const DriveUploadApi& api, int count, std::string_view wrong_ids_error);

// ---- application folder and destinations (app_folder.cpp) -------------------------------------

inline constexpr std::string_view APP_FOLDER_NAME = "Morrowdesk";
inline constexpr std::string_view SNAPSHOTS_FOLDER_NAME = "snapshots";

struct AppDriveFolderFile {
    std::string id;
    std::string name;
    std::string mime_type;
    std::optional<std::vector<std::string>> parents;
    std::optional<bool> trashed;
    std::optional<std::string> drive_id;
};
struct AppDriveFolderList {
    std::vector<AppDriveFolderFile> files;
    std::optional<std::string> next_page_token;
    bool incomplete_search = false;
};

std::expected<std::string, std::string> build_app_drive_folder_query_url(
    const std::optional<std::string>& page_token);
bool is_app_drive_folder_query_result(const AppDriveFolderFile& file);
std::expected<std::vector<std::string>, std::string> find_app_drive_folder_ids(
    const sidecar_runtime::HttpClient& http, std::string_view access_token);
std::expected<std::optional<std::string>, std::string> find_app_drive_folder_id(
    const sidecar_runtime::HttpClient& http, std::string_view access_token);
std::expected<std::string, std::string> ensure_app_drive_folder(const DriveUploadApi& api);
bool collection_is_in_app_folder(const CreatedFile& folder,
                                 const std::vector<std::string>& app_folder_ids);
bool journal_destination_is_valid(const std::optional<std::string>& parent_folder_id,
                                  const std::optional<CreatedFile>& folder,
                                  const std::vector<std::string>& app_folder_ids);
// True when the destination was replaced and the journal rewritten.
std::expected<bool, std::string> prepare_upload_destination(
    const DriveUploadApi& api, const std::filesystem::path& journal_path,
    InitialSaveJournal& journal);
std::expected<void, std::string> verify_upload_destination(const DriveUploadApi& api,
                                                           const InitialSaveJournal& journal);

// ---- the snapshot of the active portfolio (portfolio_snapshot.cpp) ----------------------------

// The document a publication started from, and the text that fails it when another document
// became active meanwhile.
struct ExpectedDocument {
    std::filesystem::path path;
    std::string changed_error;
};

// Snapshots the active portfolio's working copy and rewrites the active document from it in the
// strict mode (an outside change to the document fails the publication rather than being
// overwritten). With `expected`, the active document must still be that one before anything is
// snapshotted, so another document's data never lands in this publication.
std::expected<DriveSnapshot, std::string> create_portfolio_snapshot(
    db_store::AppHandle& app, const std::filesystem::path& destination,
    const std::optional<ExpectedDocument>& expected = {});
// Cancels the timed flush, writes the working copy back, then snapshots (blocking pool).
std::expected<DriveSnapshot, std::string> flush_and_snapshot(
    db_store::AppHandle& app, const std::filesystem::path& destination,
    const std::optional<ExpectedDocument>& expected = {});
// True when unsaved changes remain after the write-back.
std::expected<bool, std::string> flush_and_check_unsaved(db_store::AppHandle& app);

// ---- publications: save and link, sync (save_and_link.cpp, sync.cpp) -------------------------

enum class DriveSyncStatus { Synced, UpToDate, RecoveredHead, Conflict };

struct DriveSyncOutcome {
    using Status = DriveSyncStatus;
    Status status = Status::Synced;
    std::optional<link_store::DrivePortfolioLink> link;  // all but Conflict
    std::uint64_t local_revision = 0;                    // Conflict
    std::vector<DriveRevisionHead> heads;                // Conflict
};

// The outcome as the front end receives it: {"status": "synced"|"upToDate"|"recoveredHead",
// "link": {...}} or {"status": "conflict", "localRevision": n, "heads": [...]}.
struct DriveSyncAnswer {
    DriveSyncStatus status = DriveSyncStatus::Synced;
    std::optional<std::uint64_t> local_revision;
    std::optional<std::vector<DriveRevisionHead>> heads;
    std::optional<link_store::DrivePortfolioLink> link;
};
DriveSyncAnswer drive_sync_answer(const DriveSyncOutcome& outcome);
std::string drive_sync_outcome_json_text(const DriveSyncOutcome& outcome);

inline constexpr std::string_view SAVE_ACTIVE_CHANGED =
    "The active portfolio changed during Save And Link; retry from the original portfolio";
inline constexpr std::string_view SYNC_ACTIVE_CHANGED =
    "The active portfolio changed during cloud sync";

// The first upload of the active portfolio (revision 1), a resumed one, or the link to a
// same-named managed portfolio; an already linked document is synced instead.
std::expected<DriveSyncOutcome, std::string> save_and_link_to_google_drive(
    db_store::AppHandle& app, std::string_view name, std::string_view operation_id);
// Publishes the next revision of the active linked portfolio, or reports it up to date or in
// conflict. `resolution` "overwriteCloud" publishes whatever the cloud holds.
std::expected<DriveSyncOutcome, std::string> sync_drive_portfolio(
    db_store::AppHandle& app, std::string_view operation_id,
    const std::optional<std::string>& resolution);

struct SyncFolders {
    std::optional<std::string> collection_folder_id;
    std::optional<std::string> snapshot_folder_id;
};
std::expected<SyncFolders, std::string> discover_sync_folders(
    const DriveUploadApi& api, const link_store::DrivePortfolioLink& link);
bool linked_snapshot_is_missing(const std::optional<CreatedFile>& file);

// ---- file state and pruning (upload_shared.cpp, prune.cpp, managed_open.cpp) -----------------

// The state of one Drive file as the clean-up and the pruning read it; none for HTTP 404.
struct DriveFileState {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents;
    std::optional<std::string> size;
    std::optional<std::string> version;
    bool trashed = false;
    std::optional<std::string> drive_id;
};
std::expected<std::optional<DriveFileState>, std::string> drive_file_state(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view file_id);

// Deletes the collection's manifests and snapshots of every other revision, keeping the current
// manifest and snapshot. With the records a choice was made from, the fresh reading must still
// show them (the chosen manifest one of the heads); without, the current manifest must be the
// only head.
std::expected<void, std::string> prune_drive_collection_to_current_version(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view collection_folder_id, std::string_view snapshot_folder_id,
    std::string_view current_manifest_file_id, std::string_view current_snapshot_file_id,
    const std::vector<DriveManifestRecord>* selected_records);

// After a replacing managed open: under the transfer guard (tried, never awaited), the opened
// revision's collection is pruned to it.
std::expected<void, std::string> cleanup_selected_cloud_portfolio(
    const DriveManagedPortfolioDownload& d);

}  // namespace upload

}  // namespace morrowdesk::drive_sync
