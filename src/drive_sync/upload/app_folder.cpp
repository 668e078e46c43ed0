// The application folder "Morrowdesk" in the My Drive root (looked up every time, created when
// missing, the oldest one winning), and the guard of a publication's destination.

#include <algorithm>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

using drive_sync::upload::AppDriveFolderFile;
using drive_sync::upload::AppDriveFolderList;

// The "fields" parameter in build_app_drive_folder_query_url names the same members. Drive returns
// only what is asked for, so a member added here must be added there too.
MD_RECORD(AppDriveFolderFile, "", req("id", &R::id), req("name", &R::name),
          req("mimeType", &R::mime_type), opt("parents", &R::parents), opt("trashed", &R::trashed),
          opt("driveId", &R::drive_id));
MD_RECORD(AppDriveFolderList, "", req("files", &R::files),
          opt("nextPageToken", &R::next_page_token),
          dft("incompleteSearch", &R::incomplete_search));

}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync::upload {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Builds the address of one result page. The first page is asked for without a token, later ones
// with the token from the page before, and the other parameters stay the same.
std::expected<std::string, std::string> build_app_drive_folder_query_url(
    const std::optional<std::string>& page_token) {
    // Parsing serves only as a check of the configured endpoint; the address itself is built from
    // the original text.
    auto parsed = parse_url(google_endpoints().drive_files);
    if (!parsed) return std::unexpected("invalid Google Drive files endpoint: " + parsed.error());
    std::string base = google_endpoints().drive_files;
    // Drops a query or fragment from the endpoint, so that "/files?x=1" becomes "/files" and the
    // result holds a single "?".
    if (auto q = base.find_first_of("?#"); q != std::string::npos) base.erase(q);
    // The order by createdTime is ascending, which puts the oldest folder first.
    // find_app_drive_folder_id relies on this when it takes the front of the list.
    FormFields pairs = {
        {"corpora", "user"},
        {"spaces", "drive"},
        {"q", "'root' in parents and name = '" + std::string(APP_FOLDER_NAME) +
                  "' and mimeType = '" + std::string(DRIVE_FOLDER_MIME_TYPE) +
                  "' and trashed = false"},
        {"pageSize", "100"},
        {"orderBy", "createdTime"},
        {"fields",
         "nextPageToken,incompleteSearch,files(id,name,mimeType,parents,trashed,driveId)"},
    };
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    return base + "?" + form_urlencode(pairs);
}

// Checks each hit again on this side, with an exact name comparison. A missing "trashed" counts as
// not trashed, while any driveId means a shared drive and rules the folder out. The parent is not
// tested here, only in the query.
bool is_app_drive_folder_query_result(const AppDriveFolderFile& file) {
    return file.name == APP_FOLDER_NAME && file.mime_type == DRIVE_FOLDER_MIME_TYPE &&
           !file.trashed.value_or(false) && !file.drive_id;
}

// Gathers the ids of all matching folders across the pages, in the order Drive sent them. Any
// failure discards what was gathered, so an empty list means that the search finished and found
// nothing.
std::expected<std::vector<std::string>, std::string> find_app_drive_folder_ids(
    const sidecar_runtime::HttpClient& http, std::string_view access_token) {
    std::vector<std::string> ids;
    std::optional<std::string> page_token;
    for (;;) {
        MD_ASSIGN_OR_RETURN(auto url, build_app_drive_folder_query_url(page_token));
        sidecar_runtime::HttpRequest request;
        request.url = url;
        // A redirect is not followed with the token; it comes back as a 3xx status, which the
        // range check below turns into an error.
        request.follow_redirects = false;
        auto response = send_drive_request(http, std::move(request), access_token);
        // Token errors keep their own text so that the user can learn about the sign-in problem;
        // other transport errors get one fixed message.
        if (!response) {
            return std::unexpected(response.error().token
                                       ? response.error().text
                                       : std::string("Google Drive app-folder lookup failed"));
        }
        if (response->status < 200 || response->status > 299)
            return std::unexpected(
                format_drive_file_listing_error(response->status, response->body));
        auto page = models::parse_record_text<AppDriveFolderList>(response->body);
        if (!page)
            return std::unexpected(
                std::string("Google Drive returned an invalid app-folder listing"));
        // A partial answer must never look like "no folder": a second one would be created.
        if (page->incomplete_search)
            return std::unexpected(
                std::string("Google Drive returned an incomplete app-folder search"));
        for (const auto& f : page->files)
            if (is_app_drive_folder_query_result(f)) ids.push_back(f.id);
        // The last page is the one without a token, and this is the only successful way out of the
        // loop.
        if (!page->next_page_token) return ids;
        // An empty token cannot name a next page, and the size limit keeps an oversized one out of
        // the next address.
        if (page->next_page_token->empty() ||
            page->next_page_token->size() > DRIVE_PAGE_TOKEN_MAX_BYTES)
            return std::unexpected(
                std::string("Google Drive returned an invalid app-folder page token"));
        page_token = std::move(page->next_page_token);
    }
}

// An empty optional means that no folder exists, while a failed lookup is an error.
// ensure_app_drive_folder creates a folder only in the first case.
std::expected<std::optional<std::string>, std::string> find_app_drive_folder_id(
    const sidecar_runtime::HttpClient& http, std::string_view access_token) {
    MD_ASSIGN_OR_RETURN(auto ids, find_app_drive_folder_ids(http, access_token));
    if (ids.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(ids.front());
}

// Reuses the oldest existing folder, or reserves an id, creates the folder under it and looks
// again. The id it returns may therefore belong to a folder created elsewhere.
std::expected<std::string, std::string> ensure_app_drive_folder(const DriveUploadApi& api) {
    MD_ASSIGN_OR_RETURN(auto found, find_app_drive_folder_id(api.http(), api.access_token()));
    if (found) return *found;

    MD_ASSIGN_OR_RETURN(auto response, api.request_ids(1));
    if (response.status < 200 || response.status > 299)
        return std::unexpected("Google Drive request failed with HTTP " +
                               http_status_text(response.status));
    auto ids = parse_generated_ids(response.body);
    if (!ids) return std::unexpected(ids.error());
    // build_drive_file_url doubles as the id check: an id it refuses could not be addressed later
    // either.
    if (ids->ids.empty() || !build_drive_file_url(ids->ids.front(), false))
        return std::unexpected(
            std::string("Google Drive did not return a valid app-folder identity"));
    const std::string id = ids->ids.front();
    MD_TRY(api.create_folder(id, APP_FOLDER_NAME, "root"));

    // Two installations may have created one each meanwhile: both settle on the oldest.
    MD_ASSIGN_OR_RETURN(auto again, find_app_drive_folder_id(api.http(), api.access_token()));
    // If another folder X was created just before ours, the listing is X, then ours, and X is
    // returned. If the listing does not show the new folder yet, the id just confirmed by
    // create_folder is used.
    return again.value_or(id);
}

// One matching parent is enough, and any of the given ids will do, not just the oldest. Missing or
// empty parents count as outside, because the place of the folder is then unknown.
bool collection_is_in_app_folder(const CreatedFile& folder,
                                 const std::vector<std::string>& app_folder_ids) {
    if (folder.mime_type != DRIVE_FOLDER_MIME_TYPE || folder.trashed.value_or(false) ||
        folder.drive_id || !folder.parents || folder.parents->empty() || app_folder_ids.empty())
        return false;
    return std::any_of(folder.parents->begin(), folder.parents->end(),
                       [&](const std::string& p) { return contains(app_folder_ids, p); });
}

// When the collection exists, its real parents decide and the recorded parent is ignored, so a
// folder the user moved away is noticed. Before it is created, only the recorded parent can be
// checked.
bool journal_destination_is_valid(const std::optional<std::string>& parent_folder_id,
                                  const std::optional<CreatedFile>& folder,
                                  const std::vector<std::string>& app_folder_ids) {
    if (folder) return collection_is_in_app_folder(*folder, app_folder_ids);
    return parent_folder_id && contains(app_folder_ids, *parent_folder_id);
}

// Returns false when the journal can be used as it is, and true when it was given a new
// destination and saved. A failed lookup is an error and never causes a replacement.
std::expected<bool, std::string> prepare_upload_destination(
    const DriveUploadApi& api, const std::filesystem::path& journal_path,
    InitialSaveJournal& journal) {
    MD_ASSIGN_OR_RETURN(auto app_ids, find_app_drive_folder_ids(api.http(), api.access_token()));
    MD_ASSIGN_OR_RETURN(auto folder, api.metadata(journal.folder_id));
    if (journal_destination_is_valid(journal.parent_folder_id, folder, app_ids)) return false;

    MD_ASSIGN_OR_RETURN(auto app_folder, ensure_app_drive_folder(api));
    // All four ids are fetched before the journal is touched, so a failure on the third, say,
    // leaves the old destination whole.
    std::vector<std::string> fresh;
    for (int i = 0; i < 4; ++i) {
        MD_ASSIGN_OR_RETURN(auto id, api.generate_replacement_id());
        fresh.push_back(std::move(id));
    }
    journal.folder_id = fresh[0];
    journal.parent_folder_id = app_folder;
    journal.snapshot_folder_id = fresh[1];
    journal.snapshot_file_id = fresh[2];
    journal.manifest_file_id = fresh[3];
    // Sessions of the old ids cannot carry the new ones.
    journal.sessions.clear();
    // Saved before returning true, so the new ids are already on disk when the caller goes on to
    // use them.
    MD_TRY(write_initial_save_journal(journal_path, journal));
    return true;
}

// Stricter than journal_destination_is_valid: a collection that does not exist is an error here,
// because both folders must be in place by now.
std::expected<void, std::string> verify_upload_destination(const DriveUploadApi& api,
                                                           const InitialSaveJournal& journal) {
    MD_ASSIGN_OR_RETURN(auto app_ids, find_app_drive_folder_ids(api.http(), api.access_token()));
    MD_ASSIGN_OR_RETURN(auto folder, api.metadata(journal.folder_id));
    if (!folder || !collection_is_in_app_folder(*folder, app_ids))
        return std::unexpected(
            std::string("Google Drive upload destination is outside Morrowdesk; retry the upload"));
    MD_ASSIGN_OR_RETURN(auto snapshots, api.metadata(journal.snapshot_folder_id));
    // Reuses the parent test with the collection as the only allowed parent, which also requires a
    // folder that is not trashed. Unlike the collection, this folder must keep its exact name.
    if (!snapshots || snapshots->name != SNAPSHOTS_FOLDER_NAME ||
        !collection_is_in_app_folder(*snapshots, {journal.folder_id}))
        return std::unexpected(std::string(
            "Google Drive snapshot folder is outside the upload collection; retry the upload"));
    return {};
}

}  // namespace morrowdesk::drive_sync::upload
