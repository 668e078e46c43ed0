// The pieces of the upload side that the portfolio listing and the managed open use: the
// transfer guard, snapshot names, the consolidation of same-named entries, the application
// folder lookup, the file state read and the upload side's progress event.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/codec.hpp"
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

// The name rules, the consolidation of same-named entries and the application-folder lookup
// live in upload/ beside the publishing code that shares them.

std::expected<std::optional<DriveFileState>, std::string> drive_file_state(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view file_id) {
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(file_id, false));
    // The metadata form with "trashed" in place of the download fields.
    const std::string fields_url =
        url.substr(0, url.find('?')) +
        "?fields=id%2Cname%2CmimeType%2Cparents%2Csize%2Cversion%2Ctrashed%2CdriveId";
    sidecar_runtime::HttpRequest request;
    request.url = fields_url;
    request.timeout = std::chrono::seconds(30);
    auto response = send_drive_request(client, std::move(request), access_token);
    if (!response)
        return std::unexpected(
            drive_send_failure_text("Google Drive request failed: ", response.error()));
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
                      phase, base::quoted_for_log(operation_id), transferred_bytes,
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
