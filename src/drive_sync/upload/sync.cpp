// Sync of a linked portfolio: read the collection on Drive, report a conflict when Drive holds
// revisions the local copy is not based on, report "up to date" when nothing changed, or
// publish the next revision through a sync journal and move the link to it.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "drive_sync/upload/publish_common.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::drive_sync::upload {

namespace fs = std::filesystem;
using detail::canonical_path;
using detail::now_text;

namespace {

using Outcome = std::expected<DriveSyncOutcome, std::string>;

bool in_my_drive(const std::optional<CreatedFile>& f) {
    return f && !f->trashed.value_or(false) && !f->drive_id;
}

const char* flag(bool b) { return b ? "true" : "false"; }

Outcome conflict(std::uint64_t local_revision, std::vector<DriveRevisionHead> heads) {
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Conflict,
                            .local_revision = local_revision,
                            .heads = std::move(heads)};
}

}  // namespace

bool linked_snapshot_is_missing(const std::optional<CreatedFile>& file) {
    return !file || file->trashed.value_or(false);
}

std::expected<SyncFolders, std::string> discover_sync_folders(
    const DriveUploadApi& api, const link_store::DrivePortfolioLink& link) {
    std::optional<std::string> candidate;
    MD_ASSIGN_OR_RETURN(auto manifest, api.metadata(link.manifest_file_id));
    if (in_my_drive(manifest) && is_drive_manifest_name(manifest->name) &&
        !manifest->mime_type.starts_with("application/vnd.google-apps.") && manifest->parents &&
        !manifest->parents->empty())
        candidate = manifest->parents->front();

    std::optional<CreatedFile> snapshots;
    if (link.snapshot_folder_id) {
        MD_ASSIGN_OR_RETURN(auto folder, api.metadata(*link.snapshot_folder_id));
        if (in_my_drive(folder) && folder->id == *link.snapshot_folder_id &&
            folder->name == SNAPSHOTS_FOLDER_NAME && folder->mime_type == DRIVE_FOLDER_MIME_TYPE &&
            folder->parents && !folder->parents->empty())
            snapshots = *folder;
    }
    if (!candidate && snapshots) candidate = snapshots->parents->front();
    if (!candidate) return SyncFolders{};
    MD_ASSIGN_OR_RETURN(auto collection, api.metadata(*candidate));
    if (!in_my_drive(collection) || collection->id != *candidate ||
        collection->mime_type != DRIVE_FOLDER_MIME_TYPE)
        return SyncFolders{};
    SyncFolders out{.collection_folder_id = *candidate};
    if (snapshots && std::find(snapshots->parents->begin(), snapshots->parents->end(),
                               *candidate) != snapshots->parents->end())
        out.snapshot_folder_id = snapshots->id;
    return out;
}

Outcome sync_drive_portfolio(db_store::AppHandle& app, std::string_view operation_id,
                             const std::optional<std::string>& resolution) {
    auto permit = detail::TransferPermit::try_take();
    if (!permit) return std::unexpected(std::string("Another Drive transfer is already running"));
    MD_TRY(validate_transfer_operation_id(operation_id));
    if (resolution && *resolution != "overwriteCloud")
        return std::unexpected(std::string("Drive sync resolution is invalid"));
    const bool overwrite = resolution.has_value();
    const std::string op = base::quoted_for_log(operation_id);
    logging::info(ACCESS_LOG_TARGET, "Google Drive sync started operation_id={} overwrite_cloud={}",
                  op, flag(overwrite));

    MD_ASSIGN_OR_RETURN(auto subject_read, load_active_subject());
    if (!subject_read)
        return std::unexpected(std::string("Connect a Google account before syncing to the cloud"));
    const std::string subject = *subject_read;
    const std::uint64_t generation = DRIVE_SESSION_GENERATION.load();
    auto source = canonical_path(workspace_store::active_portfolio_file(app));
    if (!source)
        return std::unexpected(std::string("Open a local portfolio before syncing to the cloud"));
    const std::string source_text = models::to_valid_utf8(source->string());
    MD_ASSIGN_OR_RETURN(auto links, link_store::load_drive_links());
    std::optional<link_store::DrivePortfolioLink> found;
    for (const auto& l : links) {
        if (l.account_sub != subject) continue;
        auto p = canonical_path(l.local_working_copy_path);
        if (p && *p == *source) {
            found = l;
            break;
        }
    }
    if (!found)
        return std::unexpected(std::string("Save this portfolio to the cloud before syncing it"));
    const link_store::DrivePortfolioLink link = *found;
    auto app_dir = drive_app_data_dir();
    if (!app_dir)
        return std::unexpected(std::string("Could not resolve Drive sync metadata directory"));
    // Linked to a differing same-named Drive copy and not yet resolved: the cloud never counts
    // as unchanged, so only an explicit "overwriteCloud" publishes.
    const bool unresolved =
        detail::link_is_unresolved(*app_dir, subject, source_text, link.portfolio_id);
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    MD_ASSIGN_OR_RETURN(auto api, make_drive_upload_api(token));
    MD_TRY(ensure_save_account(subject, generation));

    // ---- the cloud state
    MD_ASSIGN_OR_RETURN(auto folders, discover_sync_folders(api, link));
    MD_ASSIGN_OR_RETURN(auto app_ids, find_app_drive_folder_ids(api.http(), token));
    bool placed = false;
    if (folders.collection_folder_id) {
        MD_ASSIGN_OR_RETURN(auto collection, api.metadata(*folders.collection_folder_id));
        placed = collection && collection_is_in_app_folder(*collection, app_ids);
    }
    bool recreate_collection = !placed;
    bool recreate_snapshots = recreate_collection || !folders.snapshot_folder_id;
    MD_ASSIGN_OR_RETURN(auto baseline, api.metadata(link.baseline_snapshot_id));
    const bool baseline_missing = linked_snapshot_is_missing(baseline);
    std::vector<DriveManifestRecord> records;
    if (folders.collection_folder_id && placed) {
        MD_ASSIGN_OR_RETURN(
            auto loaded, load_drive_manifest_records(api.http(), token,
                                                     *folders.collection_folder_id, std::nullopt));
        records = std::move(loaded);
    }
    MD_ASSIGN_OR_RETURN(auto parents, drive_sync_parent_state(link, records));
    const bool missing_head = parents.is_new_collection;

    // ---- the cloud decision
    if (missing_head) {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive missing-head recovery started operation_id={} base_revision={} "
                      "recreate_collection={} recreate_snapshots={}",
                      op, link.base_revision, flag(recreate_collection), flag(recreate_snapshots));
    } else if (!unresolved && parents.heads.size() == 1 &&
               parents.heads[0].manifest_file_id == link.manifest_file_id &&
               parents.heads[0].revision == link.base_revision) {
        // The cloud still holds the revision the local copy is based on.
    } else if (!overwrite) {
        logging::warn(
            ACCESS_LOG_TARGET,
            "Google Drive sync conflict before publication operation_id={} local_revision={} "
            "head_count={}",
            op, link.base_revision, parents.heads.size());
        return conflict(link.base_revision, parents.heads);
    }

    // ---- the local state
    MD_ASSIGN_OR_RETURN(auto unsaved, flush_and_check_unsaved(app));
    bool local_changed = unsaved;
    if (!local_changed) {
        MD_ASSIGN_OR_RETURN(auto same, local_portfolio_matches_baseline(
                                           source_text, link.baseline_size, link.baseline_sha256));
        local_changed = !same;
    }
    const bool publish =
        missing_head || recreate_collection || recreate_snapshots || baseline_missing ||
        overwrite || local_changed ||
        link.local_change_state == link_store::DriveLocalChangeState::PendingUpload;
    if (!publish) {
        MD_TRY(prune_drive_collection_to_current_version(
            api.http(), token, *folders.collection_folder_id, link.snapshot_folder_id.value_or(""),
            link.manifest_file_id, link.baseline_snapshot_id, nullptr));
        logging::info(ACCESS_LOG_TARGET, "Google Drive sync up to date operation_id={} revision={}",
                      op, link.base_revision);
        return DriveSyncOutcome{.status = DriveSyncOutcome::Status::UpToDate, .link = link};
    }

    // ---- the sync journal
    const std::uint64_t parent_revision = parents.highest_revision;
    const std::vector<std::string>& parent_ids = parents.head_manifest_file_ids;
    const fs::path dir =
        *app_dir / SYNC_JOURNALS_DIR / sync_journal_key(subject, source_text, parent_ids);
    const fs::path jpath = dir / JOURNAL_FILE;
    const SyncJournalExpectation expected{.subject = subject,
                                          .source_path = source_text,
                                          .portfolio_id = link.portfolio_id,
                                          .parent_revision = parent_revision,
                                          .parent_manifest_ids = parent_ids};
    MD_ASSIGN_OR_RETURN(auto pending, load_pending_sync_journal(dir, expected, operation_id));
    InitialSaveJournal j;
    if (pending) {
        j = std::move(*pending);
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(std::string("Could not create cloud sync staging directory"));
        upload_progress(operation_id, "preparing", 0, std::nullopt,
                        "Creating a consistent portfolio snapshot");
        MD_ASSIGN_OR_RETURN(
            auto snap,
            flush_and_snapshot(app, dir / STAGED_SNAPSHOT_FILE,
                               ExpectedDocument{*source, std::string(SYNC_ACTIVE_CHANGED)}));
        if (snap.size > DRIVE_TRANSFER_LIMIT_BYTES)
            return std::unexpected(
                std::string("Portfolio exceeds the 100 MB cloud transfer limit"));
        std::optional<std::string> app_folder;
        if (recreate_collection) {
            MD_ASSIGN_OR_RETURN(auto ensured, ensure_app_drive_folder(api));
            app_folder = ensured;
        }
        const int n = 2 + (recreate_collection ? 1 : 0) + (recreate_snapshots ? 1 : 0);
        MD_ASSIGN_OR_RETURN(auto ids, reserve_publication_ids(api, n, REVISION_IDS_ERROR));
        MD_ASSIGN_OR_RETURN(auto device, read_or_create_device_id(*app_dir));
        std::size_t next = 0;
        const std::string folder_id =
            recreate_collection ? ids[next++] : *folders.collection_folder_id;
        const std::string snapshot_folder_id =
            recreate_snapshots ? ids[next++] : *folders.snapshot_folder_id;
        j = InitialSaveJournal{
            .account_sub = subject,
            .source_path = source_text,
            .display_name = link.display_name,
            .portfolio_id = link.portfolio_id,
            .device_id = device,
            .created_at = now_text(),
            .source_operating_system = current_source_operating_system(),
            .source_computer_name = current_source_computer_name(),
            .folder_id = folder_id,
            .parent_folder_id = app_folder,
            .snapshot_folder_id = snapshot_folder_id,
            .snapshot_file_id = ids[next],
            .manifest_file_id = ids[next + 1],
            .snapshot_path = models::to_valid_utf8((dir / STAGED_SNAPSHOT_FILE).string()),
            .snapshot_size = snap.size,
            .snapshot_sha256 = snap.sha256,
            .sync_parent_revision = parent_revision,
            .sync_parent_manifest_file_ids = parent_ids,
        };
        MD_TRY(write_initial_save_journal(jpath, j));
        // The new journal passes the checks of a resumed one.
        MD_TRY(load_pending_sync_journal(dir, expected, operation_id));
    }

    // ---- the publication
    MD_ASSIGN_OR_RETURN(auto moved, prepare_upload_destination(api, jpath, j));
    if (moved) recreate_collection = recreate_snapshots = true;
    std::string upload_name;
    auto current = std::find_if(records.begin(), records.end(), [&](const auto& r) {
        return r.manifest_file.id == link.manifest_file_id;
    });
    if (current != records.end() && current->manifest.original_filename) {
        upload_name = *current->manifest.original_filename;
    } else if (link.display_name.ends_with(".mwdb") &&
               !link.display_name.starts_with("database-")) {
        upload_name = link.display_name;
    } else {
        MD_ASSIGN_OR_RETURN(auto name, portfolio_upload_filename(*source));
        upload_name = name;
    }
    if (recreate_collection) {
        if (!j.parent_folder_id)
            return std::unexpected(std::string("Drive upload is missing its required app folder"));
        MD_TRY(api.create_portfolio_folder(j.folder_id, upload_name, *j.parent_folder_id));
    }
    if (recreate_snapshots) {
        MD_TRY(api.create_folder(j.snapshot_folder_id, SNAPSHOTS_FOLDER_NAME, j.folder_id));
    }
    MD_TRY(verify_upload_destination(api, j));
    MD_TRY(ensure_save_account(subject, generation));
    if (parent_revision == UINT64_MAX)
        return std::unexpected(std::string("Drive revision number overflowed"));
    const std::uint64_t revision = parent_revision + 1;

    std::string snapshot_id = j.snapshot_file_id;
    std::string snapshot_name = upload_name;
    MD_TRY(api.upload(jpath, j, snapshot_id, snapshot_name, j.snapshot_folder_id,
                      dir / STAGED_SNAPSHOT_FILE, SNAPSHOT_MIME_TYPE, operation_id));
    MD_TRY(ensure_save_account(subject, generation));

    const fs::path staged_manifest = dir / "manifest.json";
    MD_TRY(detail::stage_publication_manifest(j, snapshot_id, upload_name, revision,
                                              parent_revision, parent_ids, staged_manifest));
    std::string manifest_id = j.manifest_file_id;
    std::string revision_text = std::to_string(revision);
    if (revision_text.size() < 6) revision_text.insert(0, 6 - revision_text.size(), '0');
    std::string manifest_name = "database-revision-" + revision_text + "-" + manifest_id + ".json";
    MD_ASSIGN_OR_RETURN(auto published,
                        api.upload(jpath, j, manifest_id, manifest_name, j.folder_id,
                                   staged_manifest, MANIFEST_MIME_TYPE, operation_id));
    MD_TRY(ensure_save_account(subject, generation));

    // ---- the confirmation
    MD_ASSIGN_OR_RETURN(auto fresh,
                        load_drive_manifest_records(api.http(), token, j.folder_id, std::nullopt));
    std::vector<DriveRevisionHead> heads;
    if (missing_head && fresh.empty()) {
        MD_ASSIGN_OR_RETURN(auto confirmed, api.metadata(manifest_id));
        if (!confirmed)
            return std::unexpected(std::string("New cloud manifest head could not be confirmed"));
        MD_TRY(validate_created_file(*confirmed, manifest_id, manifest_name, MANIFEST_MIME_TYPE,
                                     j.folder_id));
        if (confirmed->version != published.version)
            return std::unexpected(
                std::string("New cloud manifest head changed during verification"));
        heads.push_back(DriveRevisionHead{.manifest_file_id = manifest_id,
                                          .revision = revision,
                                          .name = manifest_name,
                                          .source_operating_system = j.source_operating_system,
                                          .source_computer_name = j.source_computer_name});
    } else {
        MD_ASSIGN_OR_RETURN(auto h, drive_manifest_heads(fresh));
        heads = std::move(h);
    }
    if (heads.size() != 1 || heads[0].manifest_file_id != manifest_id) {
        logging::warn(
            ACCESS_LOG_TARGET,
            "Google Drive sync conflict after publication operation_id={} local_revision={} "
            "head_count={}",
            op, link.base_revision, heads.size());
        return conflict(link.base_revision, std::move(heads));
    }
    auto active = canonical_path(workspace_store::active_portfolio_file(app));
    if (!active || *active != *source) return std::unexpected(std::string(SYNC_ACTIVE_CHANGED));
    if (!published.version)
        return std::unexpected(std::string("Published cloud revision version is missing"));
    bool pending_upload = workspace_store::is_dirty(app);
    if (!pending_upload) {
        MD_ASSIGN_OR_RETURN(auto same, local_portfolio_matches_baseline(
                                           source_text, j.snapshot_size, j.snapshot_sha256));
        pending_upload = !same;
    }
    link_store::DrivePortfolioLink updated = link;
    updated.manifest_file_id = manifest_id;
    updated.snapshot_folder_id = j.snapshot_folder_id;
    updated.base_revision = revision;
    updated.baseline_snapshot_id = snapshot_id;
    updated.baseline_sha256 = j.snapshot_sha256;
    updated.baseline_size = j.snapshot_size;
    updated.manifest_version = *published.version;
    updated.local_change_state = pending_upload ? link_store::DriveLocalChangeState::PendingUpload
                                                : link_store::DriveLocalChangeState::Clean;
    updated.last_successful_sync_at = now_text();
    MD_TRY(verify_upload_destination(api, j));
    MD_TRY(link_store::save_drive_link(updated));
    detail::clear_unresolved_link(*app_dir, subject,
                                  source_text);  // this copy is now the Drive head
    logging::info(
        ACCESS_LOG_TARGET,
        "Google Drive publication verified and local baseline saved operation_id={} revision={}",
        op, revision);
    MD_TRY(prune_drive_collection_to_current_version(
        api.http(), token, j.folder_id, j.snapshot_folder_id, manifest_id, snapshot_id, nullptr));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    upload_progress(operation_id, "complete", j.snapshot_size, j.snapshot_size,
                    "Portfolio synchronized to the cloud");
    if (missing_head) {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive missing-head recovery completed operation_id={} revision={}",
                      op, revision);
        return DriveSyncOutcome{.status = DriveSyncOutcome::Status::RecoveredHead,
                                .link = std::move(updated)};
    }
    logging::info(ACCESS_LOG_TARGET, "Google Drive sync completed operation_id={} revision={}", op,
                  revision);
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Synced, .link = std::move(updated)};
}

DriveSyncAnswer drive_sync_answer(const DriveSyncOutcome& outcome) {
    if (outcome.status == DriveSyncStatus::Conflict)
        return {.status = outcome.status,
                .local_revision = outcome.local_revision,
                .heads = outcome.heads,
                .link = std::nullopt};
    return {.status = outcome.status, .local_revision = {}, .heads = {}, .link = outcome.link};
}

std::string drive_sync_outcome_json_text(const DriveSyncOutcome& outcome) {
    return models::write_record(drive_sync_answer(outcome));
}

}  // namespace morrowdesk::drive_sync::upload
