// Save and link: the first publication of the active portfolio as revision 1 of a managed
// portfolio on Drive (fresh or resumed from its journal), or the link to a same-named managed
// portfolio that Drive holds already. Everything decided before Drive is touched is journaled
// first, so a repeated attempt addresses the same Drive files.

#include <nlohmann/json.hpp>

#include "base/base.hpp"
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

// Serves both as the staged file's name in the journal directory and as the manifest's name on
// Drive.
constexpr std::string_view CURRENT_MANIFEST = "database-current.json";

using Outcome = std::expected<DriveSyncOutcome, std::string>;

// Repeated after slow steps, because the user may open another portfolio while Drive is working.
// Canonical paths are compared, so another spelling of the same file still matches; a path that no
// longer resolves counts as changed.
std::expected<void, std::string> active_is(db_store::AppHandle& app, const fs::path& local) {
    auto again = canonical_path(workspace_store::active_portfolio_file(app));
    if (!again || *again != local) return std::unexpected(std::string(SAVE_ACTIVE_CHANGED));
    return {};
}

// Gathers every page before choosing, since the latest match may be on any of them. The first
// request carries no page token, and a page without a next token ends the loop.
std::expected<std::optional<DriveFile>, std::string> find_matching_managed_portfolio(
    std::string_view token, std::string_view file_name) {
    std::vector<DriveFile> entries;
    std::optional<std::string> page_token;
    for (;;) {
        MD_ASSIGN_OR_RETURN(auto page, list_drive_files_page(token, page_token));
        for (auto& f : page.files) entries.push_back(std::move(f));
        if (!page.next_page_token) break;
        page_token = std::move(page.next_page_token);
    }
    return select_latest_matching_managed_portfolio(entries, file_name);
}

// What one save has settled about the account and the document. subject and generation are
// captured at the start and handed to ensure_save_account after slow steps. path_text is the UTF-8
// form of local and keys the journal, the link and the unresolved marker. app is a reference, so
// the context must not outlive the call.
struct SaveContext {
    db_store::AppHandle& app;
    std::string operation_id;
    std::string subject;
    std::uint64_t generation = 0;
    fs::path local;
    std::string path_text;
    std::string file_name;
    std::string token;
    fs::path app_dir;
};

// Links the local file to a portfolio already on Drive without uploading anything. The Drive copy
// is downloaded for its manifest, the local file is compared with that manifest, and the link is
// saved with the Drive revision as its baseline. The outcome is UpToDate or, if the copies differ
// or Drive has several heads, Conflict.
Outcome link_to_matching_portfolio(SaveContext& c, const DriveFile& entry) {
    MD_ASSIGN_OR_RETURN(auto download, download_drive_managed_portfolio(entry.id, c.operation_id));
    // The staged file goes whatever happens next.
    struct Cleanup {
        std::string path;
        ~Cleanup() { remove_downloaded_snapshot(path); }
    } cleanup{download.snapshot.path};
    const DriveManifest& m = download.manifest;

    // The download may have taken long, so the account and the active document are checked again
    // before anything is decided from it.
    MD_TRY(ensure_save_account(c.subject, c.generation));
    if (!canonical_path(workspace_store::active_portfolio_file(c.app)))
        return std::unexpected(std::string("Open a local portfolio before saving to Drive"));
    MD_TRY(active_is(c.app, c.local));
    if (entry.parents.empty())
        return std::unexpected(
            std::string("The matching Google Drive portfolio has no collection folder"));
    const auto client = drive_http_client();
    MD_ASSIGN_OR_RETURN(auto records, load_drive_manifest_records(
                                          client, c.token, entry.parents.front(), m.portfolio_id));
    MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(records));
    // The downloaded manifest must still be among the heads; if it is not, the link would start
    // from a revision that has been overtaken.
    if (std::none_of(heads.begin(), heads.end(), [&](const auto& h) {
            return h.manifest_file_id == download.manifest_file_id;
        }))
        return std::unexpected(std::string(
            "The matching Google Drive portfolio changed during linking; retry the upload"));
    MD_ASSIGN_OR_RETURN(auto links, link_store::load_drive_links());
    if (link_store::existing_drive_link_has_local_copy(links, c.subject, m.portfolio_id))
        return std::unexpected(std::string(
            "This Google Drive portfolio is already linked to another local copy on this computer. "
            "Open that copy from Recents before syncing."));
    MD_ASSIGN_OR_RETURN(auto unsaved, flush_and_check_unsaved(c.app));
    bool equal = false;
    // Unsaved edits already make the copies differ, so the file is hashed only when there are
    // none.
    if (!unsaved) {
        MD_ASSIGN_OR_RETURN(auto same,
                            local_portfolio_matches_baseline(c.path_text, m.size, m.sha256));
        equal = same;
    }
    MD_TRY(ensure_save_account(c.subject, c.generation));
    MD_TRY(active_is(c.app, c.local));

    // Differing copies stay marked until the user chooses, so that a cancelled choice never
    // lets the next sync publish over the Drive copy without asking; the marker is written
    // before the link so that no moment has the link without it.
    const bool up_to_date = equal && heads.size() <= 1;
    if (!up_to_date) {
        if (auto marked =
                detail::mark_link_unresolved(c.app_dir, c.subject, c.path_text, m.portfolio_id);
            !marked)
            return std::unexpected(marked.error());
    }
    // The baseline describes the Drive copy even when the local file differs. PendingUpload
    // records that difference in the link.
    link_store::DrivePortfolioLink link{
        .account_sub = c.subject,
        .portfolio_id = m.portfolio_id,
        .manifest_file_id = download.manifest_file_id,
        .snapshot_folder_id = download.snapshot.parent_folder_id,
        .display_name = entry.original_filename.value_or(c.file_name),
        .local_working_copy_path = c.path_text,
        .base_revision = m.revision,
        .baseline_snapshot_id = m.file_id,
        .baseline_sha256 = m.sha256,
        .baseline_size = m.size,
        .manifest_version = download.manifest_version,
        .local_change_state = equal ? link_store::DriveLocalChangeState::Clean
                                    : link_store::DriveLocalChangeState::PendingUpload,
        .last_successful_sync_at = now_text(),
    };
    MD_TRY(link_store::save_drive_link(link));
    if (up_to_date) {
        // Removes a marker left by an earlier attempt, and only once the link is saved.
        detail::clear_unresolved_link(c.app_dir, c.subject, c.path_text);
        return DriveSyncOutcome{.status = DriveSyncOutcome::Status::UpToDate, .link = link};
    }
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Conflict,
                            .local_revision = m.revision,
                            .heads = std::move(heads)};
}

// The checks a journal passes before it is published from, new or resumed.
std::expected<void, std::string> check_save_journal(const InitialSaveJournal& j,
                                                    const SaveContext& c, const fs::path& dir) {
    if (auto ok = validate_initial_save_journal(j, c.subject, c.path_text, dir); !ok) return ok;
    // The journal's size and hash later go into the manifest and the link, so the staged file must
    // still match them. On a difference the journal is left in place.
    MD_ASSIGN_OR_RETURN(
        auto same, local_portfolio_matches_baseline(dir / STAGED_SNAPSHOT_FILE, j.snapshot_size,
                                                    j.snapshot_sha256));
    if (!same)
        return std::unexpected(
            std::string("The pending Drive snapshot changed; preserve the journal for recovery"));
    return {};
}

// Prepares a first publication: snapshot, app folder, reserved ids and device id, then the journal
// that ties them together. The journal is written last, so a failure before that leaves none and
// the next attempt starts afresh.
std::expected<InitialSaveJournal, std::string> start_save_journal(SaveContext& c,
                                                                  const DriveUploadApi& api,
                                                                  const fs::path& app_dir,
                                                                  const fs::path& dir,
                                                                  const std::string& display_name) {
    upload_progress(c.operation_id, "preparing", 0, std::nullopt,
                    "Creating a consistent portfolio snapshot");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(std::string("Could not create Drive save staging directory"));
    // Passes the expected path along with the error that active_is uses, so the snapshot is tied
    // to the document this save began with.
    MD_ASSIGN_OR_RETURN(
        auto snap, flush_and_snapshot(c.app, dir / STAGED_SNAPSHOT_FILE,
                                      ExpectedDocument{c.local, std::string(SAVE_ACTIVE_CHANGED)}));
    // The size is known only once the snapshot exists. Testing it here stops an oversized
    // portfolio before the app folder or any id is requested from Drive.
    if (snap.size > DRIVE_TRANSFER_LIMIT_BYTES)
        return std::unexpected(std::string("Portfolio exceeds the 100 MB Drive transfer limit"));
    MD_ASSIGN_OR_RETURN(auto app_folder, ensure_app_drive_folder(api));
    MD_ASSIGN_OR_RETURN(auto ids, reserve_publication_ids(api, 4, FOUR_IDS_ERROR));
    MD_ASSIGN_OR_RETURN(auto device, read_or_create_device_id(app_dir));
    // The portfolio id and creation time are drawn once and journaled, so a resumed save publishes
    // the same portfolio. The four ids become, in order, the portfolio folder, the snapshots
    // folder, the snapshot and the manifest.
    InitialSaveJournal j{
        .account_sub = c.subject,
        .source_path = c.path_text,
        .display_name = display_name,
        .portfolio_id = random_url_safe_token(),
        .device_id = device,
        .created_at = now_text(),
        .source_operating_system = current_source_operating_system(),
        .source_computer_name = current_source_computer_name(),
        .folder_id = ids[0],
        .parent_folder_id = app_folder,
        .snapshot_folder_id = ids[1],
        .snapshot_file_id = ids[2],
        .manifest_file_id = ids[3],
        .snapshot_path = models::to_valid_utf8((dir / STAGED_SNAPSHOT_FILE).string()),
        .snapshot_size = snap.size,
        .snapshot_sha256 = snap.sha256,
    };
    MD_TRY(write_initial_save_journal(dir / JOURNAL_FILE, j));
    return j;
}

// Publishes from a journal, new or resumed: folders, snapshot, manifest, link, pruning, then
// removal of the journal directory. Each step builds on the one before, so the order matters. The
// journal is taken by value, and upload() changes this copy and the file at jpath together when it
// replaces an id.
Outcome publish_save(SaveContext& c, const DriveUploadApi& api, const fs::path& dir,
                     InitialSaveJournal j) {
    const fs::path jpath = dir / JOURNAL_FILE;
    MD_TRY(ensure_save_account(c.subject, c.generation));
    upload_progress(c.operation_id, "folders", 0, std::nullopt,
                    "Creating managed portfolio folders");
    MD_TRY(prepare_upload_destination(api, jpath, j));
    // The parent folder is optional in the journal, so it is tested before being dereferenced.
    if (!j.parent_folder_id)
        return std::unexpected(std::string("Drive upload is missing its required app folder"));
    MD_TRY(api.create_portfolio_folder(j.folder_id, c.file_name, *j.parent_folder_id));
    // Created after the portfolio folder, which is its parent.
    MD_TRY(api.create_folder(j.snapshot_folder_id, SNAPSHOTS_FOLDER_NAME, j.folder_id));
    MD_TRY(verify_upload_destination(api, j));
    MD_ASSIGN_OR_RETURN(auto upload_name, portfolio_upload_filename(c.local));

    // Copies that upload() may change. The manifest, the link and the pruning below must use
    // snapshot_id as it stands after the upload.
    std::string snapshot_id = j.snapshot_file_id;
    std::string snapshot_name = upload_name;
    MD_TRY(api.upload(jpath, j, snapshot_id, snapshot_name, j.snapshot_folder_id,
                      dir / STAGED_SNAPSHOT_FILE, SNAPSHOT_MIME_TYPE, c.operation_id));
    // Stops before the manifest is published if the account changed while the snapshot was being
    // sent.
    MD_TRY(ensure_save_account(c.subject, c.generation));

    const fs::path staged_manifest = dir / CURRENT_MANIFEST;
    // Staged only after the snapshot is verified, so the manifest names a file that exists under
    // its final id. Revision 1 has no parent revision and no parent manifests.
    MD_TRY(detail::stage_publication_manifest(j, snapshot_id, snapshot_name, 1, std::nullopt, {},
                                              staged_manifest));
    upload_progress(c.operation_id, "publishing", 0, std::nullopt,
                    "Publishing the initial portfolio manifest");
    // Also a copy that upload() may replace; the link and the pruning use the final value.
    std::string manifest_id = j.manifest_file_id;
    std::string manifest_name(CURRENT_MANIFEST);
    MD_ASSIGN_OR_RETURN(auto published,
                        api.upload(jpath, j, manifest_id, manifest_name, j.folder_id,
                                   staged_manifest, MANIFEST_MIME_TYPE, c.operation_id));
    MD_TRY(ensure_save_account(c.subject, c.generation));
    MD_TRY(active_is(c.app, c.local));
    // The link records the version of the manifest it is based on, so it cannot be built without
    // one.
    if (!published.version)
        return std::unexpected(std::string("Published Drive manifest version is missing"));

    // The user may have edited during the upload. Unsaved changes, or a file that no longer
    // matches the uploaded snapshot, make the link PendingUpload instead of failing a save that
    // has already reached Drive.
    bool pending = workspace_store::is_dirty(c.app);
    if (!pending) {
        MD_ASSIGN_OR_RETURN(auto same, local_portfolio_matches_baseline(
                                           c.path_text, j.snapshot_size, j.snapshot_sha256));
        pending = !same;
    }
    // The baseline is the uploaded snapshot, not the local file as it is now, so later edits are
    // measured against what Drive holds.
    link_store::DrivePortfolioLink link{
        .account_sub = c.subject,
        .portfolio_id = j.portfolio_id,
        .manifest_file_id = manifest_id,
        .snapshot_folder_id = j.snapshot_folder_id,
        .display_name = snapshot_name,
        .local_working_copy_path = c.path_text,
        .base_revision = 1,
        .baseline_snapshot_id = snapshot_id,
        .baseline_sha256 = j.snapshot_sha256,
        .baseline_size = j.snapshot_size,
        .manifest_version = *published.version,
        .local_change_state = pending ? link_store::DriveLocalChangeState::PendingUpload
                                      : link_store::DriveLocalChangeState::Clean,
        .last_successful_sync_at = now_text(),
    };
    MD_TRY(verify_upload_destination(api, j));
    MD_TRY(link_store::save_drive_link(link));
    // Runs after the link is saved, and is given the manifest and snapshot just published as the
    // current version.
    MD_TRY(prune_drive_collection_to_current_version(api.http(), api.access_token(), j.folder_id,
                                                     j.snapshot_folder_id, manifest_id, snapshot_id,
                                                     nullptr));
    std::error_code ignored;
    // A failed removal is ignored because the save is complete by now. The next call finds the
    // saved link before it looks at any journal.
    fs::remove_all(dir, ignored);
    upload_progress(c.operation_id, "complete", j.snapshot_size, j.snapshot_size,
                    "Portfolio saved and linked to Google Drive");
    return DriveSyncOutcome{.status = DriveSyncOutcome::Status::Synced, .link = std::move(link)};
}

}  // namespace

// Chooses between four ways: sync if the file is already linked, link to a same-named portfolio on
// Drive, resume a pending journal, or start a new one. One transfer permit covers the call and is
// given up early only for the sync. An attempt that finds it taken returns an error instead of
// waiting.
Outcome save_and_link_to_google_drive(db_store::AppHandle& app, std::string_view name,
                                      std::string_view operation_id) {
    auto permit = detail::TransferPermit::try_take();
    if (!permit) return std::unexpected(std::string("Another Drive save is already running"));
    MD_ASSIGN_OR_RETURN(auto save_name, validate_save_name(name));
    // Accepts 1 to 128 bytes; the id goes into log lines and progress reports.
    if (operation_id.empty() || operation_id.size() > 128)
        return std::unexpected(std::string("Invalid Drive save operation identity"));
    logging::info(ACCESS_LOG_TARGET, "Google Drive initial save started operation_id={}",
                  base::quoted_for_log(operation_id));
    MD_ASSIGN_OR_RETURN(auto subject, load_active_subject());
    if (!subject)
        return std::unexpected(std::string("Connect a Google account before saving to Drive"));
    // The remaining fields are filled in below as they become known, so helpers must not be given
    // the context before then.
    SaveContext c{.app = app,
                  .operation_id = std::string(operation_id),
                  .subject = *subject,
                  .generation = DRIVE_SESSION_GENERATION.load()};
    auto local = canonical_path(workspace_store::active_portfolio_file(app));
    if (!local)
        return std::unexpected(std::string("Open a local portfolio before saving to Drive"));
    c.local = *local;
    c.path_text = models::to_valid_utf8(local->string());
    if (local->filename().empty())
        return std::unexpected(std::string("The active portfolio has no filename"));
    c.file_name = models::to_valid_utf8(local->filename().string());

    MD_ASSIGN_OR_RETURN(auto links, link_store::load_drive_links());
    for (const auto& l : links) {
        auto path = canonical_path(l.local_working_copy_path);
        // Skips links whose file no longer resolves. The first link to this file decides: another
        // account's link is an error, this account's leads to a sync.
        if (!path || *path != c.local) continue;
        if (l.account_sub != c.subject)
            return std::unexpected(
                std::string("This portfolio is already linked to a different Google account"));
        // Sync takes the permit itself.
        permit->release();
        return sync_drive_portfolio(app, operation_id, std::nullopt);
    }

    auto app_dir = drive_app_data_dir();
    if (!app_dir)
        return std::unexpected(std::string("Could not resolve Drive save metadata directory"));
    c.app_dir = *app_dir;
    // One directory per account and document, so a later attempt for the same pair finds its own
    // journal and never that of another file.
    const fs::path dir = *app_dir / SAVE_JOURNALS_DIR / save_journal_key(c.subject, c.path_text);
    const fs::path jpath = dir / JOURNAL_FILE;
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    c.token = token;
    MD_ASSIGN_OR_RETURN(auto api, make_drive_upload_api(token));
    // Catches an account change between reading the subject and obtaining the token.
    MD_TRY(ensure_save_account(c.subject, c.generation));

    std::error_code ec;
    // Drive is searched only when no journal exists. An interrupted save may already have
    // published its manifest, and a search could then take that portfolio for someone else's match
    // instead of resuming it.
    if (!fs::exists(jpath, ec)) {
        MD_ASSIGN_OR_RETURN(auto match, find_matching_managed_portfolio(c.token, c.file_name));
        if (match) return link_to_matching_portfolio(c, *match);
    }
    MD_ASSIGN_OR_RETURN(auto pending,
                        load_pending_save_journal(dir, c.subject, c.path_text, operation_id));
    // A resumed save keeps the display name in its journal; save_name is used only for a new one.
    if (pending) return publish_save(c, api, dir, std::move(*pending));
    MD_ASSIGN_OR_RETURN(auto fresh, start_save_journal(c, api, *app_dir, dir, save_name));
    // Run before the first upload, so a journal that does not fit its snapshot stops here with no
    // portfolio folder created on Drive.
    MD_TRY(check_save_journal(fresh, c, dir));
    return publish_save(c, api, dir, std::move(fresh));
}

}  // namespace morrowdesk::drive_sync::upload
