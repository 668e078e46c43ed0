/*
 * Ties each JSON key to a struct member, so the camelCase keys and the snake_case members of the
 * Drive records meet in one table per record. The using declarations first bring the drive_sync
 * types into this namespace, where the tables name them unqualified. The two enums get their JSON
 * texts from EnumDesc specializations, which stand ahead of the records that follow them. A key
 * changed here changes the JSON text, while the member behind it can be renamed without touching
 * that text.
 */
#pragma once
// The field tables of the Drive records the commands answer with, shared by this module's own
// readers and writers and by the command table, which derives the front end's types from them.
// Included only where these records are read or written as JSON.
//
//   #include "drive_sync/answer_codec.hpp"
//   std::string text = models::write_record(page);  // a DriveFilePage

#include "drive_sync/drive_sync.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

using drive_sync::DriveConnectionStatus;
using drive_sync::DriveDownloadedFile;
using drive_sync::DriveFile;
using drive_sync::DriveFileCapabilities;
using drive_sync::DriveFilePage;
using drive_sync::DriveManagedPortfolioDownload;
using drive_sync::DriveManifest;
using drive_sync::DriveRevisionHead;
using drive_sync::link_store::DriveLocalChangeState;
using drive_sync::link_store::DrivePortfolioLink;
using drive_sync::upload::DriveSyncAnswer;
using drive_sync::upload::DriveSyncStatus;

MD_RECORD(DriveConnectionStatus, "", req("sub", &R::sub), opt("email", &R::email));

MD_RECORD(DriveFileCapabilities, "", opt("canDownload", &R::can_download),
          opt("canEdit", &R::can_edit), opt("canAddChildren", &R::can_add_children));
// The table mixes three kinds of entry: id, name and mimeType are required, parents is declared
// with dft rather than opt, and the rest are optional.
MD_RECORD(DriveFile, "", req("id", &R::id), req("name", &R::name), req("mimeType", &R::mime_type),
          opt("size", &R::size), opt("originalFilename", &R::original_filename),
          opt("createdTime", &R::created_time), opt("uploadedAt", &R::uploaded_at),
          opt("sourceOperatingSystem", &R::source_operating_system),
          opt("sourceComputerName", &R::source_computer_name),
          opt("modifiedTime", &R::modified_time), opt("version", &R::version),
          opt("headRevisionId", &R::head_revision_id),
          opt("sharedWithMeTime", &R::shared_with_me_time), dft("parents", &R::parents),
          opt("capabilities", &R::capabilities));
MD_RECORD(DriveFilePage, "", req("files", &R::files), opt("nextPageToken", &R::next_page_token),
          dft("incompleteSearch", &R::incomplete_search));

// download_drive_portfolio_with_filename fills this record, and drive_downloaded_file_json_text
// writes it. The path is the local file, while the name stays the one Drive reported even when the
// caller chose another local filename.
MD_RECORD(DriveDownloadedFile, "", req("path", &R::path), req("name", &R::name),
          req("size", &R::size), req("sha256", &R::sha256),
          opt("parentFolderId", &R::parent_folder_id));

MD_RECORD(DriveManifest, "", req("schemaVersion", &R::schema_version),
          req("portfolioId", &R::portfolio_id), req("revision", &R::revision),
          opt("parentRevision", &R::parent_revision), opt("manifestFileId", &R::manifest_file_id),
          dft("parentManifestFileIds", &R::parent_manifest_file_ids),
          req("snapshotId", &R::snapshot_id), req("fileId", &R::file_id), req("file", &R::file),
          opt("originalFilename", &R::original_filename),
          opt("sourceOperatingSystem", &R::source_operating_system),
          opt("sourceComputerName", &R::source_computer_name), req("sha256", &R::sha256),
          req("size", &R::size), req("deviceId", &R::device_id), req("createdAt", &R::created_at));
MD_RECORD(DriveManagedPortfolioDownload, "", req("manifestFileId", &R::manifest_file_id),
          req("manifestVersion", &R::manifest_version), req("manifest", &R::manifest),
          req("snapshot", &R::snapshot));

// The two source fields are left out of the text when they have no value, unlike the plain
// optional entries of the tables above, which do not ask for that.
MD_RECORD(DriveRevisionHead, "", req("manifestFileId", &R::manifest_file_id),
          req("revision", &R::revision), req("name", &R::name),
          req("modifiedTime", &R::modified_time),
          opt("sourceOperatingSystem", &R::source_operating_system).omitted_when_absent(),
          opt("sourceComputerName", &R::source_computer_name).omitted_when_absent());

// An explicit specialization has to be declared before any use that would instantiate the
// template, so it stands ahead of the DrivePortfolioLink table.
template <>
struct EnumDesc<DriveLocalChangeState> {
    static constexpr std::string_view name = "DriveLocalChangeState";
    // The array length is written out: a third text without raising it does not compile, while
    // raising it without adding a text leaves an empty string at the end.
    static constexpr std::array<std::string_view, 2> names = {"clean", "pendingUpload"};
};
MD_RECORD(DrivePortfolioLink, "", req("accountSub", &R::account_sub),
          req("portfolioId", &R::portfolio_id), req("manifestFileId", &R::manifest_file_id),
          opt("snapshotFolderId", &R::snapshot_folder_id), req("displayName", &R::display_name),
          req("localWorkingCopyPath", &R::local_working_copy_path),
          req("baseRevision", &R::base_revision),
          req("baselineSnapshotId", &R::baseline_snapshot_id),
          req("baselineSha256", &R::baseline_sha256), req("baselineSize", &R::baseline_size),
          req("manifestVersion", &R::manifest_version),
          req("localChangeState", &R::local_change_state),
          opt("lastSuccessfulSyncAt", &R::last_successful_sync_at));

// As with the enum above, this must come before the record that follows. These texts are part of
// the JSON format, so changing one changes what readers have to accept.
template <>
struct EnumDesc<DriveSyncStatus> {
    static constexpr std::string_view name = "DriveSyncStatus";
    static constexpr std::array<std::string_view, 4> names = {"synced", "upToDate", "recoveredHead",
                                                              "conflict"};
};
// Since absent members are omitted, a reader can meet an answer without the heads or link key and
// should test for the key itself, not for a null.
MD_RECORD(DriveSyncAnswer,
          "The outcome of save and link and of sync: a conflict carries the local revision and the "
          "heads, every other outcome the link.",
          req("status", &R::status), opt("localRevision", &R::local_revision).omitted_when_absent(),
          opt("heads", &R::heads).omitted_when_absent(),
          opt("link", &R::link).omitted_when_absent());

}  // namespace morrowdesk::models
