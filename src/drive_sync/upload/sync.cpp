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

// An unset trashed flag counts as not trashed, and a drive id marks a file in a shared drive,
// which is refused. A missing file gives false, so callers may read the file's fields once this
// has returned true.
bool in_my_drive(const std::optional<CreatedFile>& f) {
    return f && !f->trashed.value_or(false) && !f->drive_id;
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The result always holds a value, never an error, so callers can dereference it straight away. No
// link is set, because a conflict leaves the local link as it was.
Outcome conflict(std::uint64_t local_revision, std::vector<DriveRevisionHead> heads) {
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Conflict,
                            .local_revision = local_revision,
                            .heads = std::move(heads)};
}

// What a sync sets out from, checked before Drive is asked anything: the account, the active
// document and its link.
struct SyncStart {
    // A view of the caller's text, not a copy, so this struct must not outlive the operation id
    // passed to the sync.
    std::string_view operation_id;
    std::string op;  // the operation id as logged
    bool overwrite = false;
    std::string subject;
    // Read once at the start and handed with the subject to each later account check, so every
    // step is held against the session the sync began in.
    std::uint64_t generation = 0;
    fs::path source;
    std::string source_text;
    link_store::DrivePortfolioLink link;
    fs::path app_dir;
    // Linked to a differing same-named Drive copy and not yet resolved: the cloud never counts
    // as unchanged, so only an explicit "overwriteCloud" publishes.
    bool unresolved = false;
    // Fetched once and used for the whole run, both by the upload API object and by the calls that
    // list and prune the collection.
    std::string token;
};

// What Drive holds of the linked portfolio: its folders, which of them are to be made anew, the
// baseline snapshot's presence and the manifests with the heads the next revision follows.
struct CloudState {
    SyncFolders folders;
    // True also forces recreate_snapshots, since a new collection folder needs a snapshots folder
    // of its own inside it.
    bool recreate_collection = false;
    bool recreate_snapshots = false;
    bool baseline_missing = false;
    // Stays empty when the collection was not found or does not lie in an app folder, because its
    // manifests are then not read.
    std::vector<DriveManifestRecord> records;
    DriveSyncParentState parents;
    bool missing_head() const { return parents.is_new_collection; }
};

// The publication being made: its journal, fresh or resumed, and the folder of its staged files.
struct SyncStage {
    fs::path dir;
    fs::path journal_path;
    // Changed while publishing: the destination step and the uploads get it as a mutable
    // reference, and the confirmation later reads the folder ids, size and hash from it.
    InitialSaveJournal journal;
};

// The revision as published: ids and names after any rotation, and the manifest Drive holds.
struct PublishedRevision {
    std::uint64_t revision = 0;
    // The manifest is staged with this id rather than the journal's own field, so it names the
    // snapshot under the id its upload ended with.
    std::string snapshot_id;
    std::string manifest_id;
    std::string manifest_name;
    CreatedFile manifest;
};

// The checks go from the arguments to the account, the open document and its link. The access
// token comes last, so a sync that fails an earlier check never requests one.
std::expected<SyncStart, std::string> begin_sync(db_store::AppHandle& app,
                                                 std::string_view operation_id,
                                                 const std::optional<std::string>& resolution) {
    MD_TRY(validate_transfer_operation_id(operation_id));
    // Only an absent value or this exact word passes, which is why the mere presence of a
    // resolution is enough to set overwrite below.
    if (resolution && *resolution != "overwriteCloud")
        return std::unexpected(std::string("Drive sync resolution is invalid"));
    SyncStart s;
    s.operation_id = operation_id;
    s.overwrite = resolution.has_value();
    s.op = base::quoted_for_log(operation_id);
    logging::info(ACCESS_LOG_TARGET, "Google Drive sync started operation_id={} overwrite_cloud={}",
                  s.op, flag(s.overwrite));

    MD_ASSIGN_OR_RETURN(auto subject_read, load_active_subject());
    if (!subject_read)
        return std::unexpected(std::string("Connect a Google account before syncing to the cloud"));
    s.subject = *subject_read;
    s.generation = DRIVE_SESSION_GENERATION.load();
    auto source = canonical_path(workspace_store::active_portfolio_file(app));
    if (!source)
        return std::unexpected(std::string("Open a local portfolio before syncing to the cloud"));
    s.source = *source;
    s.source_text = models::to_valid_utf8(source->string());
    MD_ASSIGN_OR_RETURN(auto links, link_store::load_drive_links());
    // Both paths are made canonical before they are compared, so two spellings of one file match.
    // Links of other accounts are passed over even for the same file, a link whose path cannot be
    // resolved is skipped, and the first match wins.
    std::optional<link_store::DrivePortfolioLink> found;
    for (const auto& l : links) {
        if (l.account_sub != s.subject) continue;
        auto p = canonical_path(l.local_working_copy_path);
        if (p && *p == s.source) {
            found = l;
            break;
        }
    }
    if (!found)
        return std::unexpected(std::string("Save this portfolio to the cloud before syncing it"));
    s.link = *found;
    auto app_dir = drive_app_data_dir();
    if (!app_dir)
        return std::unexpected(std::string("Could not resolve Drive sync metadata directory"));
    s.app_dir = *app_dir;
    s.unresolved =
        detail::link_is_unresolved(s.app_dir, s.subject, s.source_text, s.link.portfolio_id);
    MD_ASSIGN_OR_RETURN(s.token, get_drive_access_token());
    return s;
}

std::expected<CloudState, std::string> read_cloud_state(const DriveUploadApi& api,
                                                        const SyncStart& s) {
    CloudState c;
    MD_ASSIGN_OR_RETURN(c.folders, discover_sync_folders(api, s.link));
    MD_ASSIGN_OR_RETURN(auto app_ids, find_app_drive_folder_ids(api.http(), s.token));
    // Stays false when no collection folder was discovered, when its metadata is gone, or when it
    // lies outside the app folders. Each of these leads to a new collection.
    bool placed = false;
    if (c.folders.collection_folder_id) {
        MD_ASSIGN_OR_RETURN(auto collection, api.metadata(*c.folders.collection_folder_id));
        placed = collection && collection_is_in_app_folder(*collection, app_ids);
    }
    // With no usable collection both flags become true. With a usable collection but no snapshots
    // folder only the second does, and the existing collection is kept.
    c.recreate_collection = !placed;
    c.recreate_snapshots = c.recreate_collection || !c.folders.snapshot_folder_id;
    MD_ASSIGN_OR_RETURN(auto baseline, api.metadata(s.link.baseline_snapshot_id));
    c.baseline_missing = linked_snapshot_is_missing(baseline);
    if (c.folders.collection_folder_id && placed) {
        MD_ASSIGN_OR_RETURN(
            c.records, load_drive_manifest_records(api.http(), s.token,
                                                   *c.folders.collection_folder_id, std::nullopt));
    }
    // Must follow the reading of the records, since the heads and the parent revision are worked
    // out from the link together with that list.
    MD_ASSIGN_OR_RETURN(c.parents, drive_sync_parent_state(s.link, c.records));
    return c;
}

// The conflict to report when Drive holds revisions the local copy is not based on and the user
// did not choose to overwrite them; none when the sync goes on.
std::optional<DriveSyncOutcome> conflict_before_publication(const SyncStart& s,
                                                            const CloudState& c) {
    const auto& heads = c.parents.heads;
    // The order of the branches matters: a missing head is repaired without asking, even when no
    // overwrite was chosen. Otherwise exactly one head, equal to the link in both id and revision,
    // is needed to go on. A copy based on revision 7 conflicts with a single head at 8, and also
    // with two heads of which one is its own.
    if (c.missing_head()) {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive missing-head recovery started operation_id={} base_revision={} "
                      "recreate_collection={} recreate_snapshots={}",
                      s.op, s.link.base_revision, flag(c.recreate_collection),
                      flag(c.recreate_snapshots));
    } else if (!s.unresolved && heads.size() == 1 &&
               heads[0].manifest_file_id == s.link.manifest_file_id &&
               heads[0].revision == s.link.base_revision) {
        // The cloud still holds the revision the local copy is based on.
    } else if (!s.overwrite) {
        logging::warn(
            ACCESS_LOG_TARGET,
            "Google Drive sync conflict before publication operation_id={} local_revision={} "
            "head_count={}",
            s.op, s.link.base_revision, heads.size());
        // The revision reported is the one the local copy is based on, not the highest on Drive,
        // so the caller can set it against the heads.
        return *conflict(s.link.base_revision, heads);
    }
    return std::nullopt;
}

// Whether there is anything to publish: the working copy is written back first, then a cloud to
// repair, an overwrite, a pending upload or a document off its baseline each call for one.
std::expected<bool, std::string> needs_publication(db_store::AppHandle& app, const SyncStart& s,
                                                   const CloudState& c) {
    // The flush has to come first, because the comparison below looks at the file at the source
    // path and would miss edits not yet written there. When unsaved changes are reported the
    // answer is already known and the comparison is skipped.
    MD_ASSIGN_OR_RETURN(auto unsaved, flush_and_check_unsaved(app));
    bool local_changed = unsaved;
    if (!local_changed) {
        MD_ASSIGN_OR_RETURN(auto same,
                            local_portfolio_matches_baseline(s.source_text, s.link.baseline_size,
                                                             s.link.baseline_sha256));
        local_changed = !same;
    }
    // A false result also guarantees that both folders were found, which the up-to-date path
    // relies on when it dereferences the collection id. The pending state covers edits that an
    // earlier sync noticed after taking its snapshot.
    return c.missing_head() || c.recreate_collection || c.recreate_snapshots ||
           c.baseline_missing || s.overwrite || local_changed ||
           s.link.local_change_state == link_store::DriveLocalChangeState::PendingUpload;
}

// Nothing to publish: the collection is still pruned to the linked revision.
Outcome report_up_to_date(const DriveUploadApi& api, const SyncStart& s, const CloudState& c) {
    // The collection id is present here because a missing one would have called for publication. A
    // failed prune fails the sync, although nothing was to be published.
    MD_TRY(prune_drive_collection_to_current_version(
        api.http(), s.token, *c.folders.collection_folder_id,
        s.link.snapshot_folder_id.value_or(""), s.link.manifest_file_id,
        s.link.baseline_snapshot_id, nullptr));
    logging::info(ACCESS_LOG_TARGET, "Google Drive sync up to date operation_id={} revision={}",
                  s.op, s.link.base_revision);
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::UpToDate, .link = s.link};
}

// The sync journal of this account, document and parent heads: resumed when one is pending,
// else a fresh snapshot staged with the ids it will be published under.
std::expected<SyncStage, std::string> stage_sync_journal(db_store::AppHandle& app,
                                                         const DriveUploadApi& api,
                                                         const SyncStart& s, const CloudState& c) {
    const std::uint64_t parent_revision = c.parents.highest_revision;
    const std::vector<std::string>& parent_ids = c.parents.head_manifest_file_ids;
    SyncStage st;
    // The folder is keyed by the parent heads as well as the account and document, so a retry
    // against the same heads looks in the same place, while a sync that follows other heads looks
    // for a journal of its own.
    st.dir = s.app_dir / SYNC_JOURNALS_DIR / sync_journal_key(s.subject, s.source_text, parent_ids);
    st.journal_path = st.dir / JOURNAL_FILE;
    const SyncJournalExpectation expected{.subject = s.subject,
                                          .source_path = s.source_text,
                                          .portfolio_id = s.link.portfolio_id,
                                          .parent_revision = parent_revision,
                                          .parent_manifest_ids = parent_ids};
    MD_ASSIGN_OR_RETURN(auto pending, load_pending_sync_journal(st.dir, expected, s.operation_id));
    // A resumed journal keeps its staged snapshot, and no new one is taken. Edits made since then
    // are not in this upload; the confirmation finds them by comparing the document with the
    // journal's size and hash, and marks them as pending.
    if (pending) {
        st.journal = std::move(*pending);
        return st;
    }
    std::error_code ec;
    fs::create_directories(st.dir, ec);
    if (ec) return std::unexpected(std::string("Could not create cloud sync staging directory"));
    upload_progress(s.operation_id, "preparing", 0, std::nullopt,
                    "Creating a consistent portfolio snapshot");
    // The expected document ties the snapshot to the file the sync began with, so that switching
    // portfolios in the meantime does not stage another one under this link.
    MD_ASSIGN_OR_RETURN(
        auto snap,
        flush_and_snapshot(app, st.dir / STAGED_SNAPSHOT_FILE,
                           ExpectedDocument{s.source, std::string(SYNC_ACTIVE_CHANGED)}));
    // The limit is held against the snapshot, which is what gets uploaded, not against the live
    // file. A snapshot of exactly the limit passes.
    if (snap.size > DRIVE_TRANSFER_LIMIT_BYTES)
        return std::unexpected(std::string("Portfolio exceeds the 100 MB cloud transfer limit"));
    // Set only when the collection is to be made anew, since an existing collection already has
    // its place. The publishing step requires it before it creates a collection folder.
    std::optional<std::string> app_folder;
    if (c.recreate_collection) {
        MD_ASSIGN_OR_RETURN(auto ensured, ensure_app_drive_folder(api));
        app_folder = ensured;
    }
    // The snapshot and the manifest always need an id, and each folder to be made adds one. With
    // both folders the four ids go to collection, snapshots folder, snapshot and manifest in that
    // order; with only the snapshots folder there are three, and the first is that folder's. The
    // count must stay in step with the indexing below.
    const int n = 2 + (c.recreate_collection ? 1 : 0) + (c.recreate_snapshots ? 1 : 0);
    MD_ASSIGN_OR_RETURN(auto ids, reserve_publication_ids(api, n, REVISION_IDS_ERROR));
    MD_ASSIGN_OR_RETURN(auto device, read_or_create_device_id(s.app_dir));
    std::size_t next = 0;
    const std::string folder_id =
        c.recreate_collection ? ids[next++] : *c.folders.collection_folder_id;
    const std::string snapshot_folder_id =
        c.recreate_snapshots ? ids[next++] : *c.folders.snapshot_folder_id;
    st.journal = InitialSaveJournal{
        .account_sub = s.subject,
        .source_path = s.source_text,
        .display_name = s.link.display_name,
        .portfolio_id = s.link.portfolio_id,
        .device_id = device,
        .created_at = now_text(),
        .source_operating_system = current_source_operating_system(),
        .source_computer_name = current_source_computer_name(),
        .folder_id = folder_id,
        .parent_folder_id = app_folder,
        .snapshot_folder_id = snapshot_folder_id,
        .snapshot_file_id = ids[next],
        .manifest_file_id = ids[next + 1],
        .snapshot_path = models::to_valid_utf8((st.dir / STAGED_SNAPSHOT_FILE).string()),
        .snapshot_size = snap.size,
        .snapshot_sha256 = snap.sha256,
        .sync_parent_revision = parent_revision,
        .sync_parent_manifest_file_ids = parent_ids,
    };
    // Written before anything is created or uploaded under the reserved ids, so that an
    // interrupted publication can be taken up again with the same ids instead of leaving
    // duplicates.
    MD_TRY(write_initial_save_journal(st.journal_path, st.journal));
    // The new journal passes the checks of a resumed one.
    MD_TRY(load_pending_sync_journal(st.dir, expected, s.operation_id));
    return st;
}

// The file name the snapshot is uploaded under: the current manifest's original name, the
// link's display name when it is a portfolio file's, else the document's own.
std::expected<std::string, std::string> sync_upload_name(const SyncStart& s, const CloudState& c) {
    // The linked manifest may be absent from the records, as when its head is missing, or may
    // carry no original name; both cases fall through to the link. A display name such as
    // "Budget.mwdb" is then used, while "database-3.mwdb" or plain "Budget" falls back to the name
    // derived from the source path.
    auto current = std::find_if(c.records.begin(), c.records.end(), [&](const auto& r) {
        return r.manifest_file.id == s.link.manifest_file_id;
    });
    if (current != c.records.end() && current->manifest.original_filename)
        return *current->manifest.original_filename;
    if (s.link.display_name.ends_with(".mwdb") && !s.link.display_name.starts_with("database-"))
        return s.link.display_name;
    return portfolio_upload_filename(s.source);
}

// Puts the destination folders in place, then uploads the snapshot and the manifest naming it
// as the revision after the parent heads; the account is checked after each step.
std::expected<PublishedRevision, std::string> publish_revision(const DriveUploadApi& api,
                                                               const SyncStart& s,
                                                               const CloudState& c, SyncStage& st) {
    InitialSaveJournal& j = st.journal;
    // Local copies, because the destination step below can find that more has to be created than
    // the cloud reading called for.
    bool recreate_collection = c.recreate_collection;
    bool recreate_snapshots = c.recreate_snapshots;
    MD_ASSIGN_OR_RETURN(auto moved, prepare_upload_destination(api, st.journal_path, j));
    // A moved destination has neither folder yet, so both are created even if the earlier reading
    // found them in the old place.
    if (moved) recreate_collection = recreate_snapshots = true;
    MD_ASSIGN_OR_RETURN(const std::string upload_name, sync_upload_name(s, c));
    if (recreate_collection) {
        // A journal staged for an existing collection has no parent folder. Creating a collection
        // without one would leave nowhere to put it, so the sync stops here.
        if (!j.parent_folder_id)
            return std::unexpected(std::string("Drive upload is missing its required app folder"));
        MD_TRY(api.create_portfolio_folder(j.folder_id, upload_name, *j.parent_folder_id));
    }
    if (recreate_snapshots) {
        // Comes after the collection, because that folder is the parent of this one.
        MD_TRY(api.create_folder(j.snapshot_folder_id, SNAPSHOTS_FOLDER_NAME, j.folder_id));
    }
    MD_TRY(verify_upload_destination(api, j));
    MD_TRY(ensure_save_account(s.subject, s.generation));
    const std::uint64_t parent_revision = c.parents.highest_revision;
    // Checked before the addition, since the unsigned sum would wrap round to 0 and the new
    // revision would rank below its parents. A highest revision of 7 gives 8.
    if (parent_revision == UINT64_MAX)
        return std::unexpected(std::string("Drive revision number overflowed"));
    PublishedRevision p;
    p.revision = parent_revision + 1;

    p.snapshot_id = j.snapshot_file_id;
    std::string snapshot_name = upload_name;
    // The snapshot goes up before the manifest that names it. If the run stops between the two, no
    // manifest on Drive points to a snapshot that was never uploaded.
    MD_TRY(api.upload(st.journal_path, j, p.snapshot_id, snapshot_name, j.snapshot_folder_id,
                      st.dir / STAGED_SNAPSHOT_FILE, SNAPSHOT_MIME_TYPE, s.operation_id));
    MD_TRY(ensure_save_account(s.subject, s.generation));

    const fs::path staged_manifest = st.dir / "manifest.json";
    MD_TRY(detail::stage_publication_manifest(j, p.snapshot_id, upload_name, p.revision,
                                              parent_revision, c.parents.head_manifest_file_ids,
                                              staged_manifest));
    p.manifest_id = j.manifest_file_id;
    std::string revision_text = std::to_string(p.revision);
    // Pads to at least six digits, so revision 8 becomes "000008" and short numbers sort by name
    // in numeric order. A longer number such as 1234567 is kept whole.
    if (revision_text.size() < 6) revision_text.insert(0, 6 - revision_text.size(), '0');
    p.manifest_name = "database-revision-" + revision_text + "-" + p.manifest_id + ".json";
    // The returned metadata is kept because its version is compared during confirmation and then
    // stored in the link.
    MD_ASSIGN_OR_RETURN(p.manifest,
                        api.upload(st.journal_path, j, p.manifest_id, p.manifest_name, j.folder_id,
                                   staged_manifest, MANIFEST_MIME_TYPE, s.operation_id));
    MD_TRY(ensure_save_account(s.subject, s.generation));
    return p;
}

// The heads of a fresh reading of the collection. When the head was missing and the reading
// lists no manifest yet, the new manifest's own metadata confirms it as the head.
std::expected<std::vector<DriveRevisionHead>, std::string> heads_after_publication(
    const DriveUploadApi& api, const SyncStart& s, const CloudState& c, const SyncStage& st,
    const PublishedRevision& p) {
    const InitialSaveJournal& j = st.journal;
    // Reads the folder in the journal, which is where the revision was published, and not the one
    // discovered at the start, which may since have been replaced.
    MD_ASSIGN_OR_RETURN(
        auto fresh, load_drive_manifest_records(api.http(), s.token, j.folder_id, std::nullopt));
    // The fallback is only for a recovered head whose listing is still empty. In an ordinary sync
    // the listing is taken as it stands, and any listed manifest rules the fallback out.
    if (!c.missing_head() || !fresh.empty()) return drive_manifest_heads(fresh);
    MD_ASSIGN_OR_RETURN(auto confirmed, api.metadata(p.manifest_id));
    if (!confirmed)
        return std::unexpected(std::string("New cloud manifest head could not be confirmed"));
    MD_TRY(validate_created_file(*confirmed, p.manifest_id, p.manifest_name, MANIFEST_MIME_TYPE,
                                 j.folder_id));
    // Two absent versions compare as equal and pass here; the confirmation refuses a missing
    // version before the link is changed.
    if (confirmed->version != p.manifest.version)
        return std::unexpected(std::string("New cloud manifest head changed during verification"));
    return std::vector<DriveRevisionHead>{
        DriveRevisionHead{.manifest_file_id = p.manifest_id,
                          .revision = p.revision,
                          .name = p.manifest_name,
                          .source_operating_system = j.source_operating_system,
                          .source_computer_name = j.source_computer_name}};
}

// The new manifest must be the only head (a conflict otherwise); then the link moves to the
// revision, the collection is pruned to it and the staging folder goes.
Outcome confirm_publication(db_store::AppHandle& app, const DriveUploadApi& api, const SyncStart& s,
                            const CloudState& c, const SyncStage& st, const PublishedRevision& p) {
    const InitialSaveJournal& j = st.journal;
    MD_ASSIGN_OR_RETURN(auto heads, heads_after_publication(api, s, c, st, p));
    // Another device may have published while this upload ran. The new manifest then stays on
    // Drive, but the link, the older revisions and the staging folder are left untouched, and the
    // user gets the full list of heads.
    if (heads.size() != 1 || heads[0].manifest_file_id != p.manifest_id) {
        logging::warn(
            ACCESS_LOG_TARGET,
            "Google Drive sync conflict after publication operation_id={} local_revision={} "
            "head_count={}",
            s.op, s.link.base_revision, heads.size());
        return conflict(s.link.base_revision, std::move(heads));
    }
    // The user may have opened another portfolio during the upload. The revision is on Drive by
    // now, but the link is not moved.
    auto active = canonical_path(workspace_store::active_portfolio_file(app));
    if (!active || *active != s.source) return std::unexpected(std::string(SYNC_ACTIVE_CHANGED));
    if (!p.manifest.version)
        return std::unexpected(std::string("Published cloud revision version is missing"));
    // Edits made after the snapshot are not part of the published revision. Unsaved changes, or a
    // file that differs from the snapshot, mark the link as pending so that the next sync
    // publishes them.
    bool pending_upload = workspace_store::is_dirty(app);
    if (!pending_upload) {
        MD_ASSIGN_OR_RETURN(auto same, local_portfolio_matches_baseline(
                                           s.source_text, j.snapshot_size, j.snapshot_sha256));
        pending_upload = !same;
    }
    // Starts from the old link, so the account, portfolio id, local path and display name carry
    // over, and only the fields describing the revision change.
    link_store::DrivePortfolioLink updated = s.link;
    updated.manifest_file_id = p.manifest_id;
    updated.snapshot_folder_id = j.snapshot_folder_id;
    updated.base_revision = p.revision;
    updated.baseline_snapshot_id = p.snapshot_id;
    updated.baseline_sha256 = j.snapshot_sha256;
    updated.baseline_size = j.snapshot_size;
    updated.manifest_version = *p.manifest.version;
    updated.local_change_state = pending_upload ? link_store::DriveLocalChangeState::PendingUpload
                                                : link_store::DriveLocalChangeState::Clean;
    updated.last_successful_sync_at = now_text();
    MD_TRY(verify_upload_destination(api, j));
    // Saved before the unresolved mark is cleared and the collection is pruned. If saving fails,
    // both remain as they were; if pruning fails, the call returns an error although the link
    // already names the new revision.
    MD_TRY(link_store::save_drive_link(updated));
    detail::clear_unresolved_link(s.app_dir, s.subject,
                                  s.source_text);  // this copy is now the Drive head
    logging::info(
        ACCESS_LOG_TARGET,
        "Google Drive publication verified and local baseline saved operation_id={} revision={}",
        s.op, p.revision);
    MD_TRY(prune_drive_collection_to_current_version(api.http(), s.token, j.folder_id,
                                                     j.snapshot_folder_id, p.manifest_id,
                                                     p.snapshot_id, nullptr));
    std::error_code ignored;
    // Errors are ignored because the revision is published and linked by now, and a leftover
    // folder should not turn that into a failure.
    fs::remove_all(st.dir, ignored);
    upload_progress(s.operation_id, "complete", j.snapshot_size, j.snapshot_size,
                    "Portfolio synchronized to the cloud");
    // The recovery is judged by the state read before publication, since by now the collection has
    // a head again.
    if (c.missing_head()) {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive missing-head recovery completed operation_id={} revision={}",
                      s.op, p.revision);
        return DriveSyncOutcome{.status = DriveSyncOutcome::Status::RecoveredHead,
                                .link = std::move(updated)};
    }
    logging::info(ACCESS_LOG_TARGET, "Google Drive sync completed operation_id={} revision={}",
                  s.op, p.revision);
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Synced, .link = std::move(updated)};
}

}  // namespace

// No metadata and a trashed file both count as missing. An unset trashed flag counts as present.
bool linked_snapshot_is_missing(const std::optional<CreatedFile>& file) {
    return !file || file->trashed.value_or(false);
}

// Finds the collection through the linked manifest's parent, or failing that through the parent of
// the snapshots folder. A folder that is not found or not fitting is no error: its id stays empty,
// and the caller takes that as a folder to create. Only a failed request returns an error.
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
    // The manifest's parent takes precedence. This fallback still finds the collection when the
    // manifest has been deleted or trashed but the snapshots folder remains.
    if (!candidate && snapshots) candidate = snapshots->parents->front();
    if (!candidate) return SyncFolders{};
    MD_ASSIGN_OR_RETURN(auto collection, api.metadata(*candidate));
    if (!in_my_drive(collection) || collection->id != *candidate ||
        collection->mime_type != DRIVE_FOLDER_MIME_TYPE)
        return SyncFolders{};
    SyncFolders out{.collection_folder_id = *candidate};
    // The snapshots folder counts only if it lies in the chosen collection. One that was moved
    // elsewhere is left out, so the collection is reused and only a new snapshots folder is made.
    if (snapshots && std::find(snapshots->parents->begin(), snapshots->parents->end(),
                               *candidate) != snapshots->parents->end())
        out.snapshot_folder_id = snapshots->id;
    return out;
}

Outcome sync_drive_portfolio(db_store::AppHandle& app, std::string_view operation_id,
                             const std::optional<std::string>& resolution) {
    // Held until this function returns, on every path. A second transfer is refused at once rather
    // than made to wait.
    auto permit = detail::TransferPermit::try_take();
    if (!permit) return std::unexpected(std::string("Another Drive transfer is already running"));
    MD_ASSIGN_OR_RETURN(const SyncStart start, begin_sync(app, operation_id, resolution));
    MD_ASSIGN_OR_RETURN(auto api, make_drive_upload_api(start.token));
    MD_TRY(ensure_save_account(start.subject, start.generation));

    MD_ASSIGN_OR_RETURN(const CloudState cloud, read_cloud_state(api, start));
    // A conflict is returned as a normal outcome, not as an error, and before the working copy is
    // flushed or anything is staged.
    if (auto refused = conflict_before_publication(start, cloud)) return *refused;
    MD_ASSIGN_OR_RETURN(const bool publish, needs_publication(app, start, cloud));
    if (!publish) return report_up_to_date(api, start, cloud);
    MD_ASSIGN_OR_RETURN(SyncStage stage, stage_sync_journal(app, api, start, cloud));
    MD_ASSIGN_OR_RETURN(const PublishedRevision published,
                        publish_revision(api, start, cloud, stage));
    return confirm_publication(app, api, start, cloud, stage, published);
}

// A conflict answer carries the local revision and the heads but no link; every other status
// carries only the link, and the remaining fields are emptied whatever the outcome holds.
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
