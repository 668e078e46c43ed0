// The pieces of the upload side that the portfolio listing and the managed open use: the
// transfer guard, snapshot names, the consolidation of same-named entries, the application
// folder lookup, the file state read and the upload side's progress event.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/models.hpp"
#include "native_utils/native_utils.hpp"
#include "platform/platform.hpp"

namespace morrowdesk::drive_sync {
struct AppDriveFolderList {
    std::vector<AppDriveFolderFile> files;
    std::optional<std::string> next_page_token;
    bool incomplete_search = false;
};
struct DriveFileStateRecord {
    std::string id;
    std::string name;
    std::string mime_type;
    std::vector<std::string> parents;
    std::optional<std::string> size;
    std::optional<std::string> version;
    std::optional<bool> trashed;
    std::optional<std::string> drive_id;
};
}  // namespace morrowdesk::drive_sync

namespace morrowdesk::models {
using drive_sync::AppDriveFolderFile;
using drive_sync::AppDriveFolderList;
using drive_sync::DriveFileStateRecord;
MD_RECORD(AppDriveFolderFile, "", opt("id", &R::id), req("name", &R::name),
          req("mimeType", &R::mime_type), opt("trashed", &R::trashed),
          opt("driveId", &R::drive_id));
MD_RECORD(AppDriveFolderList, "", req("files", &R::files),
          opt("nextPageToken", &R::next_page_token),
          dft("incompleteSearch", &R::incomplete_search));
MD_RECORD(DriveFileStateRecord, "", req("id", &R::id), req("name", &R::name),
          req("mimeType", &R::mime_type), dft("parents", &R::parents), opt("size", &R::size),
          opt("version", &R::version), opt("trashed", &R::trashed), opt("driveId", &R::drive_id));
}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync {

void collect_app_folder_candidates(const std::vector<AppDriveFolderFile>& entries,
                                   std::vector<std::string>& ids) {
    for (const auto& e : entries)
        if (e.name == APP_DRIVE_FOLDER_NAME && e.mime_type == DRIVE_FOLDER_MIME_TYPE &&
            e.trashed != true && !e.drive_id && e.id)
            ids.push_back(*e.id);
}

namespace upload {

std::counting_semaphore<1> INITIAL_SAVE_LOCK{1};

bool is_portfolio_snapshot_name(std::string_view name) {
    return ascii_lower_text(name).ends_with(".mwdb");
}

std::string normalize_portfolio_match_name(std::string_view name) {
    std::string out = ascii_lower_text(trim_ascii(name));
    if (out.ends_with(".mwdb")) out.resize(out.size() - 5);
    return out;
}

std::expected<std::vector<DriveFile>, std::string> consolidate_drive_portfolio_entries(
    std::vector<DriveFile> entries) {
    std::map<std::string, std::vector<DriveFile>> groups;  // ascending byte order of the keys
    for (auto& e : entries)
        groups[normalize_portfolio_match_name(e.original_filename.value_or(e.name))].push_back(
            std::move(e));
    std::vector<DriveFile> out;
    for (auto& [key, group] : groups) {
        if (std::any_of(group.begin(), group.end(),
                        [](const auto& e) { return is_drive_manifest_name(e.name); }))
            std::erase_if(group, [](const auto& e) { return !is_drive_manifest_name(e.name); });
        if (group.size() == 1) {
            out.push_back(std::move(group.front()));
            continue;
        }
        const DriveFile* newest = nullptr;
        std::int64_t newest_time = 0;
        for (const auto& e : group) {
            std::optional<std::string> stamp = e.uploaded_at;
            if (!stamp && !is_drive_manifest_name(e.name)) stamp = e.created_time;
            auto instant =
                stamp
                    ? native_utils::parse_rfc3339(*stamp)
                    : std::expected<native_utils::ParsedInstant, std::string>(std::unexpected(""));
            if (!instant)
                return std::unexpected(std::string(
                    "Could not determine the newest same-named Google Drive portfolio"));
            // Nanoseconds since the epoch fit 64 bits until 2262.
            const std::int64_t t = instant->seconds * 1'000'000'000 + instant->nanos;
            if (!newest || t > newest_time || (t == newest_time && e.id > newest->id)) {
                newest = &e;
                newest_time = t;
            }
        }
        if (!newest) return std::unexpected(std::string("Google Drive portfolio entry is missing"));
        out.push_back(*newest);
    }
    return out;
}

std::expected<std::string, std::string> build_app_drive_folder_query_url(
    const std::optional<std::string>& page_token) {
    auto base = build_drive_files_url(std::nullopt);
    if (!base) return std::unexpected(base.error());
    const std::string endpoint = base->substr(0, base->find('?'));
    FormFields pairs = {
        {"corpora", "user"},
        {"spaces", "drive"},
        {"q", "'root' in parents and name = '" + std::string(APP_DRIVE_FOLDER_NAME) +
                  "' and mimeType = 'application/vnd.google-apps.folder' and trashed = false"},
        {"pageSize", "100"},
        {"orderBy", "createdTime"},
        {"fields",
         "nextPageToken,incompleteSearch,files(id,name,mimeType,parents,trashed,driveId)"}};
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    return endpoint + "?" + form_urlencode(pairs);
}

std::expected<std::vector<std::string>, std::string> find_app_drive_folder_ids(
    const sidecar_runtime::HttpClient& client, std::string_view access_token) {
    std::vector<std::string> ids;
    std::optional<std::string> token;
    for (;;) {
        auto url = build_app_drive_folder_query_url(token);
        if (!url) return std::unexpected(url.error());
        sidecar_runtime::HttpRequest request;
        request.url = *url;
        request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
        request.timeout = std::chrono::seconds(30);
        request.keep_partial_body = true;
        auto response = client.send(request);
        if (!response) return std::unexpected(std::string("Google Drive app-folder lookup failed"));
        if (response->body_error)
            return std::unexpected(
                std::string("Could not read the Google Drive app-folder listing"));
        if (response->status < 200 || response->status > 299)
            return std::unexpected(
                format_drive_file_listing_error(response->status, response->body));
        auto page = models::parse_record_text<AppDriveFolderList>(response->body);
        if (!page)
            return std::unexpected(
                std::string("Google Drive returned an invalid app-folder listing"));
        if (page->incomplete_search)
            return std::unexpected(
                std::string("Google Drive returned an incomplete app-folder search"));
        collect_app_folder_candidates(page->files, ids);
        if (!page->next_page_token) return ids;
        if (page->next_page_token->empty() ||
            page->next_page_token->size() > DRIVE_PAGE_TOKEN_MAX_BYTES)
            return std::unexpected(
                std::string("Google Drive returned an invalid app-folder page token"));
        token = std::move(page->next_page_token);
    }
}

std::expected<std::optional<DriveFileState>, std::string> drive_file_state(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view file_id) {
    auto url = build_drive_file_url(file_id, false);
    if (!url) return std::unexpected(url.error());
    // The metadata form with "trashed" in place of the download fields.
    const std::string fields_url =
        url->substr(0, url->find('?')) +
        "?fields=id%2Cname%2CmimeType%2Cparents%2Csize%2Cversion%2Ctrashed%2CdriveId";
    sidecar_runtime::HttpRequest request;
    request.url = fields_url;
    request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
    request.timeout = std::chrono::seconds(30);
    auto response = client.send(request);
    if (!response) return std::unexpected("Google Drive request failed: " + response.error());
    if (response->status == 404) return std::optional<DriveFileState>();
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Google Drive request failed with HTTP " +
                               http_status_text(response->status));
    auto r = models::parse_record_text<DriveFileStateRecord>(response->body);
    if (!r) return std::unexpected(std::string("Invalid Google Drive response"));
    return std::optional(DriveFileState{.id = r->id,
                                        .name = r->name,
                                        .mime_type = r->mime_type,
                                        .parents = r->parents,
                                        .size = r->size,
                                        .version = r->version,
                                        .trashed = r->trashed.value_or(false),
                                        .drive_id = r->drive_id});
}

void upload_progress(std::string_view operation_id, std::string_view phase,
                     std::uint64_t transferred_bytes, std::optional<std::uint64_t> total_bytes,
                     std::string_view message) {
    if (phase != "uploading") {
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive upload phase={} operation_id={} transferred_bytes={} "
                      "total_bytes={}",
                      phase, quoted_log_text(operation_id), transferred_bytes,
                      optional_total_text(total_bytes));
    }
    // The upload side writes its keys in this order; readers take them by name.
    nlohmann::ordered_json payload = {
        {"direction", "upload"},
        {"message", message},
        {"operationId", operation_id},
        {"phase", phase},
        {"totalBytes",
         total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr)},
        {"transferredBytes", transferred_bytes}};
    try {
        platform::emit_event(DRIVE_TRANSFER_PROGRESS_EVENT, payload);
    } catch (...) {
        // An emission failure never reaches the upload.
    }
}

}  // namespace upload

}  // namespace morrowdesk::drive_sync
