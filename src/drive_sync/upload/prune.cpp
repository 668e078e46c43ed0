// Pruning a collection to its current revision after a replacing open: the plan is made from a
// fresh reading before anything is deleted, and only files inside the managed collection that
// carry a manifest or snapshot name are ever deleted.

#include <algorithm>
#include <set>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::drive_sync::upload {

namespace {

// Deletes the manifests and snapshots of a collection that the current revision replaces. A plan
// is drawn from freshly loaded records, by one of two rules: with a selection the records must
// still equal it, without one the current manifest must be the sole head. Manifests go first, then
// the snapshots are listed and the planned ones deleted, each file being looked up again just
// before its deletion. The first failure ends the run, and what was deleted until then stays
// deleted. A last listing confirms that the current snapshot is still there.
struct CloudCleanupPlan {
    std::vector<std::string> manifest_ids;
    // A set, because several old manifests may name the same snapshot, which should be planned
    // once.
    std::set<std::string> snapshot_ids;
};

constexpr std::string_view CHANGED_AFTER_SELECTION =
    "Google Drive changed after the cloud copy was selected; concurrent publications were "
    "preserved";

// Both the content and the Drive entry must agree, so a manifest rewritten under the same id
// counts as changed.
bool same_record(const DriveManifestRecord& a, const DriveManifestRecord& b) {
    return a.manifest == b.manifest && a.manifest_file == b.manifest_file;
}

// Shared last step of both planning rules. It refuses to plan unless the current manifest is among
// the records and names the expected snapshot, since everything else is about to be listed for
// deletion.
std::expected<CloudCleanupPlan, std::string> cloud_cleanup_candidates(
    const std::vector<DriveManifestRecord>& records, std::string_view manifest_id,
    std::string_view snapshot_id) {
    auto current = std::find_if(records.begin(), records.end(),
                                [&](const auto& r) { return r.manifest_file.id == manifest_id; });
    if (current == records.end())
        return std::unexpected(std::string("Current Google Drive manifest is missing"));
    if (current->manifest.file_id != snapshot_id)
        return std::unexpected(
            std::string("Current Google Drive snapshot identity changed before cleanup"));
    CloudCleanupPlan plan;
    for (const auto& r : records) {
        if (r.manifest_file.id == manifest_id) continue;
        plan.manifest_ids.push_back(r.manifest_file.id);
        // An older manifest may point at the snapshot being kept, which then must not be planned.
        // With m3 current on s3, m1 on s1 and m2 on s3, the plan holds manifests m1 and m2 but
        // just snapshot s1.
        if (r.manifest.file_id != snapshot_id) plan.snapshot_ids.insert(r.manifest.file_id);
    }
    return plan;
}

std::expected<CloudCleanupPlan, std::string> selected_cloud_cleanup_files(
    const std::vector<DriveManifestRecord>& selected, const std::vector<DriveManifestRecord>& fresh,
    std::string_view manifest_id, std::string_view snapshot_id) {
    // Equal counts together with every selected record being found again reveal a publication
    // added, removed or altered since the selection. Testing the records alone would miss an added
    // one, and its files would escape notice.
    if (selected.size() != fresh.size() ||
        !std::all_of(selected.begin(), selected.end(), [&](const auto& s) {
            return std::any_of(fresh.begin(), fresh.end(),
                               [&](const auto& f) { return same_record(s, f); });
        }))
        return std::unexpected(std::string(CHANGED_AFTER_SELECTION));
    MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(fresh));
    // The chosen manifest must be a head, but other heads may stand beside it: they were part of
    // the selection, so they are planned for deletion like older revisions.
    if (std::none_of(heads.begin(), heads.end(),
                     [&](const auto& h) { return h.manifest_file_id == manifest_id; }))
        return std::unexpected(std::string(CHANGED_AFTER_SELECTION));
    return cloud_cleanup_candidates(selected, manifest_id, snapshot_id);
}

std::expected<CloudCleanupPlan, std::string> superseded_cloud_files(
    const std::vector<DriveManifestRecord>& records, std::string_view manifest_id,
    std::string_view snapshot_id) {
    MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(records));
    // Without a selection nobody has chosen between competing heads. A second head means a
    // concurrent publication, so nothing is planned and both stay.
    if (heads.size() != 1 || heads.front().manifest_file_id != manifest_id)
        return std::unexpected(std::string(
            "Google Drive changed before cleanup; concurrent publications were preserved"));
    return cloud_cleanup_candidates(records, manifest_id, snapshot_id);
}

// The folder is the one whose listing showed the file, and it is later required among the file's
// parents before deletion.
struct Snapshot {
    std::string id;
    std::string folder;
};

std::expected<std::vector<Snapshot>, std::string> collection_snapshots(
    const sidecar_runtime::HttpClient& client, std::string_view token, std::string_view collection,
    std::string_view recorded_snapshot_folder) {
    MD_ASSIGN_OR_RETURN(auto listed, list_drive_folder_files(client, token, collection));
    // The recorded folder is listed even if the collection's listing does not show it. The set
    // keeps it from being listed twice when it also turns up there under the name "snapshots".
    std::set<std::string> folders{std::string(recorded_snapshot_folder)};
    std::vector<Snapshot> out;
    for (const auto& f : listed) {
        if (f.mime_type == DRIVE_FOLDER_MIME_TYPE && f.name == "snapshots")
            folders.insert(f.id);
        else if (is_portfolio_snapshot_name(f.name))
            out.push_back({f.id, std::string(collection)});
    }
    for (const auto& folder : folders) {
        MD_ASSIGN_OR_RETURN(auto inner, list_drive_folder_files(client, token, folder));
        for (const auto& f : inner)
            if (is_portfolio_snapshot_name(f.name)) out.push_back({f.id, folder});
    }
    return out;
}

// The caller passes the name rule that fits the kind of file, so a manifest id that now belongs to
// a file with a snapshot name is refused, and the other way round.
std::expected<void, std::string> delete_managed_file(const sidecar_runtime::HttpClient& client,
                                                     std::string_view token, const std::string& id,
                                                     std::string_view parent,
                                                     bool (*name_rule)(std::string_view)) {
    MD_ASSIGN_OR_RETURN(auto state, drive_file_state(client, token, id));
    if (!state) return {};  // already gone
    const auto& s = *state;
    // The state was read just now, so a file renamed or moved since the listing is caught. An
    // entry with a drive id, which Drive sets for files in shared drives, is refused as well.
    if (s.id != id || s.drive_id || !name_rule(s.name) ||
        std::find(s.parents.begin(), s.parents.end(), parent) == s.parents.end())
        return std::unexpected(
            std::string("Refusing to delete a file outside the managed cloud collection"));
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(id, false));
    sidecar_runtime::HttpRequest request;
    request.method = "DELETE";
    // Just the part before the query is used for the deletion. A URL without a question mark is
    // kept whole.
    request.url = url.substr(0, url.find('?'));
    request.timeout = std::chrono::seconds(30);
    auto response = send_drive_request(client, std::move(request), token);
    if (!response)
        return std::unexpected(
            drive_send_failure_text("Google Drive request failed: ", response.error()));
    // A 404 means the file vanished between the lookup and the request, which is the wanted result
    // and counts as success.
    if ((response->status >= 200 && response->status <= 299) || response->status == 404) return {};
    return std::unexpected("Google Drive version cleanup failed with HTTP " +
                           http_status_text(response->status));
}

}  // namespace

// A null selection picks the sole-head rule, and a given one must hold the records as they were
// when the choice was made. The token and ids must belong to the collection passed in.
std::expected<void, std::string> prune_drive_collection_to_current_version(
    const sidecar_runtime::HttpClient& client, std::string_view token, std::string_view collection,
    std::string_view snapshot_folder, std::string_view manifest_id, std::string_view snapshot_id,
    const std::vector<DriveManifestRecord>* selected) {
    logging::info(ACCESS_LOG_TARGET, "Google Drive superseded-version cleanup started");
    MD_ASSIGN_OR_RETURN(auto fresh,
                        load_drive_manifest_records(client, token, collection, std::nullopt));
    MD_ASSIGN_OR_RETURN(
        auto plan, selected
                       ? selected_cloud_cleanup_files(*selected, fresh, manifest_id, snapshot_id)
                       : superseded_cloud_files(fresh, manifest_id, snapshot_id));
    // Manifests are deleted before snapshots, so a run that stops halfway leaves no old manifest
    // pointing at a snapshot this run has removed.
    for (const auto& id : plan.manifest_ids)
        if (auto ok = delete_managed_file(client, token, id, collection, &is_drive_manifest_name);
            !ok)
            return ok;
    MD_ASSIGN_OR_RETURN(auto snapshots,
                        collection_snapshots(client, token, collection, snapshot_folder));
    // Snapshots that are listed but not in the plan are left alone, such as one uploaded by
    // another device whose manifest is not yet written.
    for (const auto& s : snapshots)
        if (plan.snapshot_ids.contains(s.id))
            if (auto ok =
                    delete_managed_file(client, token, s.id, s.folder, &is_portfolio_snapshot_name);
                !ok)
                return ok;
    // Listed anew because the earlier listing predates the deletions. Success is reported once the
    // current snapshot has been seen in it.
    MD_ASSIGN_OR_RETURN(auto after,
                        collection_snapshots(client, token, collection, snapshot_folder));
    if (std::none_of(after.begin(), after.end(),
                     [&](const auto& s) { return s.id == snapshot_id; }))
        return std::unexpected(
            std::string("Google Drive snapshot cleanup is incomplete; retry Upload to Cloud"));
    logging::info(ACCESS_LOG_TARGET, "Google Drive superseded-version cleanup completed");
    return {};
}

}  // namespace morrowdesk::drive_sync::upload
