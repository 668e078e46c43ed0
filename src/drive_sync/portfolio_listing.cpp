// The Drive picker's listing: every page of My Drive, the plain portfolio files as they are and
// the managed collections (inside an application folder) as one entry per head, then one entry
// per portfolio name.

#include <map>
#include <set>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::drive_sync {

// Builds the complete list of portfolios the user can pick from Google Drive.
// list_drive_files_page walks the pages of the file search, keeps the files accepted by
// is_drive_file_listing_candidate and hands them over in one batch.
// resolve_drive_portfolio_entries then looks up parent folders to tell loose files from those of a
// collection, and replaces a collection's files with entries for its manifest heads. Consolidation
// comes last, because it needs loose files and heads side by side. Apart from a failed parent
// lookup for a plain file, a failed request ends the whole listing.
bool is_drive_file_listing_candidate(const DriveFile& file) {
    if (file.shared_with_me_time) return false;  // shared with the user, not the user's own
    return upload::is_portfolio_snapshot_name(file.name) || is_drive_manifest_name(file.name);
}

// The folder must sit directly in the application folder: a grandchild fails, since only its own
// parents are searched. Without an application folder id the answer is false, and a set drive_id,
// which marks an item of a shared drive, also rules it out.
bool is_app_drive_collection(const DriveDownloadMetadata& folder,
                             const std::optional<std::string>& app_folder_id) {
    return app_folder_id && folder.mime_type == DRIVE_FOLDER_MIME_TYPE && !folder.drive_id &&
           std::find(folder.parents.begin(), folder.parents.end(), *app_folder_id) !=
               folder.parents.end();
}

std::expected<std::vector<DriveFile>, std::string> resolve_drive_portfolio_entries(
    const sidecar_runtime::HttpClient& client, std::string_view token,
    const std::vector<DriveFile>& candidates, const std::vector<std::string>& app_folder_ids) {
    std::vector<DriveFile> entries;
    std::map<std::string, std::vector<DriveManifestRecord>> cache;
    std::set<std::string> emitted;
    for (const auto& file : candidates) {
        const bool manifest = is_drive_manifest_name(file.name);
        if (file.parents.empty()) {
            // With no visible parent a file cannot be tied to a collection. A snapshot can still
            // be listed on its own, but a manifest only describes other files, so it is dropped.
            if (!manifest) entries.push_back(file);
            continue;
        }
        auto parent = get_drive_download_metadata(client, token, file.parents.front());
        if (!parent) {
            // A plain file can still be listed when its folder is unreadable, but a manifest needs
            // its collection, so here the error goes to the caller.
            if (manifest) return std::unexpected(parent.error());
            logging::warn(ACCESS_LOG_TARGET,
                          "Google Drive snapshot-folder discovery unavailable: {}", parent.error());
            entries.push_back(file);
            continue;
        }
        std::string collection_id;
        if (manifest) {
            collection_id = file.parents.front();
        } else {
            // A manifest lies directly in the collection folder, while a snapshot lies one level
            // deeper, in a folder named "snapshots". For a collection C holding snapshots/a, the
            // parent of a is the snapshots folder, and the first parent of that folder is C. Any
            // other location makes the file a loose one, listed as it is.
            const bool snapshots_folder = parent->name == "snapshots" &&
                                          parent->mime_type == DRIVE_FOLDER_MIME_TYPE &&
                                          !parent->drive_id && !parent->parents.empty();
            if (!snapshots_folder) {
                entries.push_back(file);
                continue;
            }
            collection_id = parent->parents.front();
        }
        MD_ASSIGN_OR_RETURN(auto collection,
                            get_drive_download_metadata(client, token, collection_id));
        if (std::none_of(app_folder_ids.begin(), app_folder_ids.end(),
                         [&](const auto& id) { return is_app_drive_collection(collection, id); })) {
            logging::warn(
                ACCESS_LOG_TARGET,
                "Google Drive portfolio listing excluded collection outside discovered app folders "
                "app_folder_count={}",
                app_folder_ids.size());
            continue;
        }
        auto cached = cache.find(collection_id);
        if (cached == cache.end()) {
            MD_ASSIGN_OR_RETURN(auto records, load_drive_manifest_records(
                                                  client, token, collection_id, std::nullopt));
            cached = cache.emplace(collection_id, std::move(records)).first;
        }
        const auto& records = cached->second;
        if (records.empty()) {
            logging::warn(
                ACCESS_LOG_TARGET,
                "Google Drive portfolio listing found collection without discoverable manifests");
            continue;
        }
        // The first file that reaches a collection adds all its heads, and the others stop here.
        // Three manifests and three snapshots in one collection with a single head thus make six
        // candidates but one entry.
        if (!emitted.insert(collection_id).second) continue;
        MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(records));
        for (const auto& head : heads) {
            // The result is dereferenced without an end check, so drive_manifest_heads must return
            // only ids found in the records it was given.
            const auto& record = *std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.manifest_file.id == head.manifest_file_id;
            });
            MD_ASSIGN_OR_RETURN(
                auto snapshot, get_drive_download_metadata(client, token, record.manifest.file_id));
            MD_TRY(validate_download_metadata(snapshot, record.manifest.file_id));
            // The entry starts as a copy of the manifest's file, so its id and capabilities are
            // the manifest's; the display name comes from the manifest and the collection, and the
            // upload time from the snapshot.
            DriveFile entry = record.manifest_file;
            entry.original_filename =
                drive_portfolio_display_filename(record.manifest, collection.name);
            entry.uploaded_at = snapshot.created_time;
            entry.source_operating_system = record.manifest.source_operating_system;
            entry.source_computer_name = record.manifest.source_computer_name;
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::expected<DriveFilePage, std::string> list_drive_files_page(
    std::string_view access_token, const std::optional<std::string>& page_token) {
    if (is_blank(access_token))
        return std::unexpected(std::string("Google Drive access token is missing"));
    if (page_token && page_token->size() > DRIVE_PAGE_TOKEN_MAX_BYTES)
        return std::unexpected(std::string("Google Drive page token is invalid"));
    const auto client = drive_http_client();
    MD_ASSIGN_OR_RETURN(auto app_folders, upload::find_app_drive_folder_ids(client, access_token));
    logging::info(ACCESS_LOG_TARGET,
                  "Google Drive portfolio listing started app_folder_count={} continuation={}",
                  app_folders.size(), page_token ? "true" : "false");

    std::set<std::optional<std::string>> requested;
    std::optional<std::string> current = page_token;
    std::vector<DriveFile> candidates;
    for (;;) {
        // The starting token, even an absent one, is recorded too. If the tokens run absent, A, B,
        // A, the fourth round fails before another request is sent, where the loop could otherwise
        // go round for ever.
        if (!requested.insert(current).second)
            return std::unexpected(std::string("Google Drive repeated a pagination token"));
        MD_ASSIGN_OR_RETURN(auto url, build_drive_files_url(current));
        sidecar_runtime::HttpRequest request;
        request.url = url;
        request.timeout = std::chrono::seconds(30);
        request.keep_partial_body = true;
        auto response = send_drive_request(client, std::move(request), access_token);
        if (!response)
            return std::unexpected(drive_send_failure_text(
                "Google Drive file listing request failed: ", response.error()));
        // Checked before the status, so a body cut short is reported as a read failure and never
        // parsed as a page.
        if (response->body_error)
            return std::unexpected("failed to read Google Drive file listing: " +
                                   *response->body_error);
        if (response->status < 200 || response->status > 299)
            return std::unexpected(
                format_drive_file_listing_error(response->status, response->body));
        auto page = read_drive_file_page(response->body);
        if (!page)
            return std::unexpected("invalid Google Drive file listing response: " + page.error());
        if (page->incomplete_search)
            return std::unexpected(
                std::string("Google Drive returned an incomplete My Drive search"));
        if (page->next_page_token && (page->next_page_token->empty() ||
                                      page->next_page_token->size() > DRIVE_PAGE_TOKEN_MAX_BYTES))
            return std::unexpected(
                std::string("Google Drive returned an invalid pagination token"));
        for (const auto& f : page->files)
            if (f.id.empty() || f.name.empty() || f.mime_type.empty())
                return std::unexpected(
                    std::string("Google Drive returned a file with missing identity metadata"));
        for (auto& f : page->files)
            if (is_drive_file_listing_candidate(f)) candidates.push_back(std::move(f));
        if (!page->next_page_token) break;
        current = std::move(page->next_page_token);
    }
    // Runs only after the last page, since files of one collection may be spread over several
    // pages and must share one set of emitted collections.
    MD_ASSIGN_OR_RETURN(auto entries, resolve_drive_portfolio_entries(client, access_token,
                                                                      candidates, app_folders));
    MD_ASSIGN_OR_RETURN(auto consolidated,
                        upload::consolidate_drive_portfolio_entries(std::move(entries)));
    const auto downloadable = std::count_if(
        consolidated.begin(), consolidated.end(),
        [](const auto& e) { return e.capabilities && e.capabilities->can_download == true; });
    logging::info(ACCESS_LOG_TARGET,
                  "Google Drive portfolio listing resolved entry_count={} downloadable_count={}",
                  consolidated.size(), downloadable);
    return DriveFilePage{.files = std::move(consolidated),
                         .next_page_token = std::nullopt,
                         .incomplete_search = false};
}

}  // namespace morrowdesk::drive_sync
