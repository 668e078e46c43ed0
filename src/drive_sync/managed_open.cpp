// Open of one revision of a managed Drive portfolio: manifest and snapshot downloaded and
// verified, the account checked again, the file placed, opened, linked and, when replacing a
// linked copy, the collection pruned to it.

#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::drive_sync {

namespace fs = std::filesystem;

namespace {

// Brings one revision of a cloud portfolio to this machine and makes it the open one. The download
// half settles which manifest is current, fetches it and its snapshot, and compares the manifest's
// metadata before, between and after, so that both belong to one unchanged revision. The open half
// rechecks the account, places and activates the file, then records the link; with replace it
// finally prunes the cloud collection. The order matters: before activation a failure can discard
// the download, afterwards the file is the user's open portfolio and stays. The download result
// carries the manifest version and records that the pruning relies on.
constexpr std::string_view MANIFEST_MESSAGE = "Downloading current portfolio manifest";

// Does the download for one manifest ID and, if that ID is not the current head, starts over once
// with the head's ID. head_redirects_left bounds this recursion. The operation ID stays the same
// throughout, so progress events from both passes belong to one transfer.
std::expected<DriveManagedPortfolioDownload, std::string> download_managed(
    std::string_view manifest_file_id, std::string_view operation_id, int head_redirects_left) {
    MD_TRY(validate_transfer_operation_id(operation_id));
    if (!is_valid_drive_file_id(manifest_file_id))
        return std::unexpected(std::string("Google Drive manifest file ID is invalid"));
    logging::info(LOG_TARGET, "Google Drive managed portfolio download started operation_id={}",
                  operation_id);
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    const auto client = drive_http_client();

    // This first reading is the reference: both later readings are compared with it, so a change
    // at any point in between shows up.
    MD_ASSIGN_OR_RETURN(auto first, get_drive_download_metadata(client, token, manifest_file_id));
    MD_ASSIGN_OR_RETURN(auto checked, validate_manifest_file_metadata(first, manifest_file_id));
    if (first.parents.empty())
        return std::unexpected(std::string("Google Drive manifest has no collection folder"));
    MD_ASSIGN_OR_RETURN(auto records, load_drive_manifest_records(
                                          client, token, first.parents.front(), std::nullopt));
    // The file's own metadata named this folder, yet the folder's records must also contain the
    // file; the record found here is later compared with the downloaded manifest.
    auto chosen = std::find_if(records.begin(), records.end(), [&](const auto& r) {
        return r.manifest_file.id == manifest_file_id;
    });
    if (chosen == records.end())
        return std::unexpected(
            std::string("Selected Google Drive manifest is missing from its collection"));
    MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(records));
    std::string target;
    // With a single head, an older ID is redirected: asking for revision 3 when the head is
    // revision 5 makes revision 5 the target. With several heads there is no single successor, so
    // the ID is accepted only if it is itself a head. An empty list of heads also ends in the
    // error.
    if (heads.size() == 1) {
        target = heads.front().manifest_file_id;
    } else if (std::any_of(heads.begin(), heads.end(),
                           [&](const auto& h) { return h.manifest_file_id == manifest_file_id; })) {
        target = std::string(manifest_file_id);
    } else {
        return std::unexpected(std::string(
            "Google Drive portfolio has multiple revision branches; select a branch revision"));
    }
    if (target != manifest_file_id) {
        // One pass for the head; a collection that keeps moving is reported, not chased.
        if (head_redirects_left == 0)
            return std::unexpected(
                std::string("Google Drive manifest changed during download; retry the operation"));
        // The public entry starts with 1. An old ID leads here and calls again with 0; if the head
        // has moved once more by then, the check above returns the retry message instead of a
        // third pass.
        return download_managed(target, operation_id, head_redirects_left - 1);
    }

    const std::uint64_t z = checked.size;
    emit_drive_transfer_progress(operation_id, "manifest", 0, z, MANIFEST_MESSAGE);
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(manifest_file_id, true));
    // The declared size and the fixed maximum are both passed in, so the fetch is held to the
    // metadata as well as to the general limit for manifests.
    auto body = fetch_bounded(client, url, token, std::chrono::seconds(30), z,
                              DRIVE_MANIFEST_MAX_BYTES, [&](std::uint64_t received) {
                                  emit_drive_transfer_progress(operation_id, "manifest", received,
                                                               z, MANIFEST_MESSAGE);
                              });
    if (!body) {
        const auto& e = body.error();
        // Status, length, size and read failures get their own wording; the remaining kinds share
        // the default, which passes the detail on.
        switch (e.kind) {
            case BoundedFetchError::Status:
                return std::unexpected("Google Drive manifest download failed with HTTP " +
                                       http_status_text(e.status));
            case BoundedFetchError::Length:
                return std::unexpected(
                    std::string("Google Drive manifest length did not match file metadata"));
            case BoundedFetchError::Exceeded:
                return std::unexpected(
                    std::string("Google Drive manifest exceeded the declared size"));
            case BoundedFetchError::Read:
                return std::unexpected("failed to read Google Drive manifest bytes: " + e.detail);
            default:
                return std::unexpected("Google Drive manifest download failed: " + e.detail);
        }
    }
    if (body->size() != z)
        return std::unexpected(
            std::string("Google Drive manifest size did not match file metadata"));
    // The checksum is optional in the metadata. Without one, the content is still held to the
    // collection's record by the comparison further down.
    if (checked.sha256 && sha256_hex(*body) != *checked.sha256)
        return std::unexpected(std::string("Google Drive manifest checksum verification failed"));
    if (!models::is_valid_utf8(*body))
        return std::unexpected(
            std::string("Google Drive manifest is not valid UTF-8: invalid UTF-8 sequence"));
    MD_ASSIGN_OR_RETURN(auto manifest, DriveManifest::parse_current_json(*body));
    // Filled in before the comparison below, and kept in the result, so later users of the
    // manifest find its file ID there.
    if (!manifest.manifest_file_id) manifest.manifest_file_id = std::string(manifest_file_id);
    // The choice of head was made from the collection's records, so the bytes just downloaded must
    // say the same as the record that was chosen.
    if (!(manifest == chosen->manifest))
        return std::unexpected(
            std::string("Google Drive manifest changed during revision discovery"));

    // Read again before the snapshot is fetched, so a manifest that changed during its own
    // download is noticed before that transfer starts.
    MD_ASSIGN_OR_RETURN(auto second, get_drive_download_metadata(client, token, manifest_file_id));
    MD_TRY(validate_manifest_file_metadata(second, manifest_file_id));
    if (!drive_manifest_metadata_is_unchanged(first, second))
        return std::unexpected(
            std::string("Google Drive manifest changed during download; retry the operation"));

    // From here on there is a file on disk. The mismatch branches below remove it before they
    // return their error.
    MD_ASSIGN_OR_RETURN(auto snapshot,
                        download_drive_portfolio_with_filename(manifest.file_id, operation_id,
                                                               manifest.original_filename));
    // The snapshot is measured against the manifest, not against the metadata of its own file,
    // because the manifest defines what this revision contains.
    if (auto ok = validate_snapshot_matches_manifest(manifest, snapshot.size, snapshot.sha256);
        !ok) {
        remove_downloaded_snapshot(snapshot.path);
        return std::unexpected(ok.error());
    }
    emit_drive_transfer_progress(operation_id, "verifying", 0, std::nullopt,
                                 "Confirming the portfolio manifest is still current");
    MD_ASSIGN_OR_RETURN(auto third, get_drive_download_metadata(client, token, manifest_file_id));
    MD_TRY(validate_manifest_file_metadata(third, manifest_file_id));
    // Compared with the first reading rather than the second, so the check spans the whole
    // download. A newer manifest makes the snapshot outdated even though its hash was right.
    if (!drive_manifest_metadata_is_unchanged(first, third)) {
        remove_downloaded_snapshot(snapshot.path);
        return std::unexpected(std::string(
            "Google Drive manifest advanced during snapshot download; retry the operation"));
    }
    logging::info(LOG_TARGET,
                  "Google Drive managed portfolio download completed operation_id={} bytes={}",
                  operation_id, snapshot.size);
    // checked comes from the first reading; since the metadata has not changed, its version is
    // also the one just confirmed. Cleanup later compares it with the live file.
    return DriveManagedPortfolioDownload{.manifest_file_id = std::string(manifest_file_id),
                                         .manifest_version = checked.version,
                                         .manifest = std::move(manifest),
                                         .snapshot = std::move(snapshot),
                                         .records = std::move(records)};
}

// Whether the account of the open is still the active one.
std::expected<bool, std::string> same_account(std::uint64_t generation, std::string_view subject) {
    // A changed generation settles the matter without loading the subject. Otherwise a missing or
    // different subject gives false, while a failure to load it is an error and not an answer.
    if (DRIVE_SESSION_GENERATION.load() != generation) return false;
    MD_ASSIGN_OR_RETURN(auto now, load_active_subject());
    return now && *now == subject;
}

// Takes the first usable name: the manifest's original filename, then the snapshot's name unless
// it begins with "database-", then one derived from the collection folder. A snapshot called
// "Savings.db" is used as it is; "database-7.db" goes on to the folder, which needs a token and
// two metadata requests and can therefore fail.
std::expected<std::string, std::string> display_name_for(const DriveManagedPortfolioDownload& d) {
    if (d.manifest.original_filename) return *d.manifest.original_filename;
    if (!d.snapshot.name.starts_with("database-")) return d.snapshot.name;
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    const auto client = drive_http_client();
    MD_ASSIGN_OR_RETURN(auto meta, get_drive_download_metadata(client, token, d.manifest_file_id));
    if (meta.parents.empty())
        return std::unexpected(std::string("Drive portfolio has no collection folder"));
    MD_ASSIGN_OR_RETURN(auto folder,
                        get_drive_download_metadata(client, token, meta.parents.front()));
    return drive_portfolio_display_filename(d.manifest, folder.name);
}

}  // namespace

std::string drive_managed_portfolio_download_json_text(const DriveManagedPortfolioDownload& d) {
    return models::write_record(d);
}

std::expected<DriveManagedPortfolioDownload, std::string> download_drive_managed_portfolio(
    std::string_view manifest_file_id, std::string_view operation_id) {
    // One redirect is allowed: enough to get from an older revision to the head, not enough to
    // follow a collection that keeps changing.
    return download_managed(manifest_file_id, operation_id, 1);
}

// Only compares values and leaves the file alone; removing it on a mismatch is up to the caller.
// The hashes are compared as text, so both must use the same letter case.
std::expected<void, std::string> validate_snapshot_matches_manifest(const DriveManifest& manifest,
                                                                    std::uint64_t size,
                                                                    std::string_view sha256) {
    if (size != manifest.size)
        return std::unexpected(
            std::string("Downloaded snapshot size does not match the current manifest"));
    if (sha256 != manifest.sha256)
        return std::unexpected(
            std::string("Downloaded snapshot hash does not match the current manifest"));
    return {};
}

// The baseline fields come from the manifest, not from the local file, so they describe the cloud
// revision even when the local copy already differs. That difference is carried by changed, which
// sets PendingUpload. The path is taken from the snapshot as it stands at the call, so the file
// must be in its final place by then.
link_store::DrivePortfolioLink downloaded_drive_portfolio_link(
    std::string_view account_sub, const DriveManagedPortfolioDownload& d,
    std::string_view display_name, bool changed) {
    return {.account_sub = std::string(account_sub),
            .portfolio_id = d.manifest.portfolio_id,
            .manifest_file_id = d.manifest_file_id,
            .snapshot_folder_id = d.snapshot.parent_folder_id,
            .display_name = std::string(display_name),
            .local_working_copy_path = d.snapshot.path,
            .base_revision = d.manifest.revision,
            .baseline_snapshot_id = d.manifest.file_id,
            .baseline_sha256 = d.manifest.sha256,
            .baseline_size = d.manifest.size,
            .manifest_version = d.manifest_version,
            .local_change_state = changed ? link_store::DriveLocalChangeState::PendingUpload
                                          : link_store::DriveLocalChangeState::Clean,
            .last_successful_sync_at = std::nullopt};
}

// Opens a revision as the local working copy. With replace, the account must already have a link
// to this portfolio, and the cloud collection is pruned at the end. With a destination, the
// download is stored there first and is no longer removed if activation fails or is cancelled. An
// error does not mean that nothing was opened: the later steps can fail with the portfolio already
// active.
std::expected<DriveManagedPortfolioDownload, std::string>
open_drive_managed_portfolio_at_destination(db_store::AppHandle& app,
                                            const ManagedOpenServices& services,
                                            std::string_view manifest_file_id,
                                            std::string_view operation_id, bool replace,
                                            const std::optional<fs::path>& destination) {
    MD_ASSIGN_OR_RETURN(auto subject, load_active_subject());
    if (!subject)
        return std::unexpected(
            std::string("Connect a Google account before opening a Drive portfolio"));
    const std::string account = *subject;
    // Subject and generation are noted before the download, which can take long enough for the
    // user to sign out or switch accounts.
    const std::uint64_t generation = DRIVE_SESSION_GENERATION.load();

    auto download = download_drive_managed_portfolio(manifest_file_id, operation_id);
    if (!download) return std::unexpected(download.error());
    auto& d = *download;
    // A copy, so that the removals below name the file as it was downloaded, whatever later steps
    // do to d.snapshot.
    const std::string staged = d.snapshot.path;

    // Checked before links are read or the file is opened, so a download made for one account is
    // not linked under another that became active meanwhile.
    MD_ASSIGN_OR_RETURN(auto unchanged, same_account(generation, account));
    if (!unchanged) {
        remove_downloaded_snapshot(staged);
        return std::unexpected(
            std::string("Google Drive account changed during portfolio download"));
    }
    auto links = link_store::load_drive_links();
    if (!links) {
        remove_downloaded_snapshot(staged);
        return std::unexpected(links.error());
    }
    // Both fields must match: the same portfolio linked under a different account does not count
    // as a local copy for this one.
    const bool linked = std::any_of(links->begin(), links->end(), [&](const auto& l) {
        return l.account_sub == account && l.portfolio_id == d.manifest.portfolio_id;
    });
    if (replace && !linked) {
        remove_downloaded_snapshot(staged);
        return std::unexpected(std::string("There is no linked local copy to replace"));
    }
    if (destination) {
        // Placement comes before activation because the opener, the baseline check and the link
        // all use d.snapshot.path.
        MD_TRY(store_drive_download(app, d.snapshot, *destination));
    }

    emit_drive_transfer_progress(operation_id, "activating", 0, std::nullopt,
                                 "Opening the verified local portfolio");
    // There are three results: an error means the open failed, false means it was cancelled, true
    // means the portfolio is now open.
    auto opened = services.open_recent_portfolio(d.snapshot.path);
    if (!opened) {
        logging::warn(LOG_TARGET,
                      "drive_sync: failed to activate downloaded Drive portfolio '{}': {}",
                      d.snapshot.path, opened.error());
        // Without a destination the file is only a temporary download and can go; with one it sits
        // where the user asked for it and is kept.
        if (!destination) remove_downloaded_snapshot(staged);
        return std::unexpected("failed to activate downloaded Drive portfolio: " + opened.error());
    }
    if (!*opened) {
        if (!destination) remove_downloaded_snapshot(staged);
        return std::unexpected(std::string("Opening the managed Drive portfolio was cancelled"));
    }

    // The portfolio is open from here on, whatever happens next.
    MD_ASSIGN_OR_RETURN(auto matches, local_portfolio_matches_baseline(
                                          d.snapshot.path, d.manifest.size, d.manifest.sha256));
    // This may go to the network for the folder name. A failure returns with the portfolio open
    // but not yet linked.
    MD_ASSIGN_OR_RETURN(auto display, display_name_for(d));

    emit_drive_transfer_progress(operation_id, "linking", 0, std::nullopt,
                                 "Saving local Drive link metadata");
    // The file is compared with the baseline after opening, since opening may itself alter it. A
    // mismatch is no error here: the link is saved as PendingUpload, so the difference counts as a
    // local change.
    if (auto ok = link_store::save_drive_link(
            downloaded_drive_portfolio_link(account, d, display, !matches));
        !ok)
        return std::unexpected(
            "Drive portfolio opened locally, but its link metadata could not be saved: " +
            ok.error());
    // Pruning comes last, so superseded cloud files are touched only once the chosen revision is
    // open and linked locally. If it fails, the open portfolio and its link remain.
    if (replace) {
        if (auto ok = upload::cleanup_selected_cloud_portfolio(d); !ok)
            return std::unexpected(
                "Cloud portfolio opened locally, but superseded cloud files could not be "
                "removed: " +
                ok.error());
    }
    emit_drive_transfer_progress(operation_id, "complete", d.snapshot.size, d.snapshot.size,
                                 "Drive portfolio is ready");
    return download;
}

namespace upload {

// Prunes the collection down to the revision in d, provided the manifest in the cloud is still the
// one that was downloaded. Every check comes before the pruning call, so a refusal here leaves the
// cloud files untouched.
std::expected<void, std::string> cleanup_selected_cloud_portfolio(
    const DriveManagedPortfolioDownload& d) {
    // Does not wait: if another holder has the permit, the cleanup is refused at once.
    if (!INITIAL_SAVE_LOCK.try_acquire())
        return std::unexpected(std::string("Another Drive transfer is already running"));
    // Gives the permit back on every return below. It must be declared after the successful
    // acquire, or a refused attempt would release a permit it never held.
    struct Permit {
        ~Permit() { INITIAL_SAVE_LOCK.release(); }
    } permit;
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    const auto client = drive_http_client();
    // Read afresh, because time has passed since the download while the file was opened and
    // linked. An empty result means the file no longer exists.
    MD_ASSIGN_OR_RETURN(auto meta, drive_file_state(client, token, d.manifest_file_id));
    if (!meta) return std::unexpected(std::string("Selected cloud portfolio is missing"));
    const auto& m = *meta;
    // An absent version counts as a change. If "41" was downloaded and the file is now at "42",
    // someone has saved since, and pruning to the older revision would discard that work. A
    // trashed manifest or one in a shared drive, which is what a drive ID indicates, is refused as
    // well.
    if (!m.version || *m.version != d.manifest_version || m.trashed || m.drive_id)
        return std::unexpected(std::string("Selected cloud portfolio changed before cleanup"));
    if (m.parents.empty())
        return std::unexpected(std::string("Selected cloud portfolio has no collection folder"));
    if (!d.snapshot.parent_folder_id)
        return std::unexpected(std::string("Selected cloud portfolio has no snapshot folder"));
    // The manifest and snapshot IDs name the pair to keep, and the records seen during the
    // download go along with them. Both the parent list and the snapshot folder were checked
    // above, which makes front() and the dereference valid.
    return prune_drive_collection_to_current_version(
        client, token, m.parents.front(), *d.snapshot.parent_folder_id, d.manifest_file_id,
        d.manifest.file_id, &d.records);
}

}  // namespace upload

}  // namespace morrowdesk::drive_sync
