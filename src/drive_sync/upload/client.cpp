// The per-operation Drive client of a publication: every request carries the bearer token,
// folders are created under ids reserved beforehand and confirmed by reading them back, and a
// missing file (404) is a state, not a failure.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

using drive_sync::upload::CreatedFile;
using drive_sync::upload::GeneratedIds;

MD_RECORD(CreatedFile, "", req("id", &R::id), req("name", &R::name), req("mimeType", &R::mime_type),
          opt("parents", &R::parents), opt("size", &R::size), opt("version", &R::version),
          opt("trashed", &R::trashed), opt("driveId", &R::drive_id));
MD_RECORD(GeneratedIds, "", req("ids", &R::ids));

}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync::upload {

namespace {

// Must cover the members of CreatedFile. If "trashed" or "driveId" were left out, a trashed or
// shared-drive file would pass the checks, and without "parents" the parent checks would fail.
constexpr std::string_view METADATA_FIELDS =
    "id,name,mimeType,parents,size,version,trashed,driveId";
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(60);

bool ok_status(long status) { return status >= 200 && status <= 299; }

// Callers end the prefix with a space, since nothing is put between it and the status text.
std::string status_error(std::string_view prefix, long status) {
    return std::string(prefix) + http_status_text(status);
}

// The files endpoint with a path suffix and a query, as text.
std::string files_endpoint_with(std::string_view suffix, const FormFields& query) {
    // The query goes first, then the trailing slashes: "/files/?a=1" becomes "/files/", then
    // "/files", and the suffix "/generateIds" follows with a single slash. In the other order, a
    // slash before the query would remain.
    std::string base = google_endpoints().drive_files;
    if (auto q = base.find_first_of("?#"); q != std::string::npos) base.erase(q);
    while (base.ends_with('/')) base.pop_back();
    std::string url = base + std::string(suffix);
    if (!query.empty()) url += "?" + form_urlencode(query);
    return url;
}

}  // namespace

// Works on a copy of the shared client's configuration, so the time and size limits set here apply
// to this upload client alone. Exceptions from setting it up become an ordinary error value.
std::expected<DriveUploadApi, std::string> make_drive_upload_api(std::string access_token) {
    try {
        auto config = google_http_client().config();
        config.request_timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(REQUEST_TIME_LIMIT);
        // Read-backs stream; uploads send at most one chunk; bodies kept in memory are small.
        config.max_body_bytes = DRIVE_TRANSFER_LIMIT_BYTES;
        return DriveUploadApi(std::move(access_token),
                              sidecar_runtime::HttpClient(std::move(config)));
    } catch (...) {
        return std::unexpected(std::string("Could not create Drive upload client"));
    }
}

// Succeeds for any HTTP status, 404 and 500 included, so each caller must check the status itself.
// Only a request that got no response, or a token problem, is an error here.
std::expected<sidecar_runtime::HttpResponse, std::string> DriveUploadApi::send(
    sidecar_runtime::HttpRequest request) const {
    // Set here so that no caller can forget it; a redirect then shows up as a status outside 200
    // to 299.
    request.follow_redirects = false;
    // A token Drive rejected is renewed once and kept for the rest of the upload.
    auto response = send_drive_request(http_, std::move(request), access_token_, &access_token_);
    if (!response) {
        return std::unexpected(response.error().token ? response.error().text
                                                      : std::string(SEND_FAILED));
    }
    return std::move(*response);
}

// Hands back the raw response. Callers check the status first and then pass the body to
// parse_generated_ids.
std::expected<sidecar_runtime::HttpResponse, std::string> DriveUploadApi::request_ids(
    int count) const {
    sidecar_runtime::HttpRequest request;
    request.url = files_endpoint_with(
        "/generateIds", {{"count", std::to_string(count)}, {"space", "drive"}, {"type", "files"}});
    return send(std::move(request));
}

// Compares what Drive reports with what was asked for. The parent "root" is accepted without a
// comparison because it is an alias: Drive lists the real id of the root folder in "parents",
// which would never equal that word.
std::expected<void, std::string> validate_created_file(const CreatedFile& file, std::string_view id,
                                                       std::string_view name,
                                                       std::string_view mime_type,
                                                       std::string_view parent_id) {
    const bool parent_ok = parent_id == "root" ||
                           (file.parents && std::find(file.parents->begin(), file.parents->end(),
                                                      parent_id) != file.parents->end());
    if (file.id != id || file.name != name || file.mime_type != mime_type ||
        file.trashed.value_or(false) || file.drive_id || !parent_ok)
        return std::unexpected(std::string(IDENTITY_MISMATCH));
    return {};
}

// Checks only the form of the answer. An empty list or a wrong number of ids passes, so callers
// must test for that.
std::expected<GeneratedIds, std::string> parse_generated_ids(std::string_view body) {
    auto ids = models::parse_record_text<GeneratedIds>(body);
    if (!ids) return std::unexpected(std::string(INVALID_RESPONSE));
    return std::move(*ids);
}

// Has three outcomes: a file, an empty optional for 404, and an error for everything else. Callers
// rely on the difference, since an empty optional leads them to create a folder or to treat an id
// as free.
std::expected<std::optional<CreatedFile>, std::string> DriveUploadApi::metadata(
    std::string_view id) const {
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(id, false));
    std::string address = url;
    // Cuts off the query that build_drive_file_url added, so that the field list can take its
    // place. The "?" must be present, because erase throws when given npos.
    address.erase(address.find('?'));
    address += "?" + form_urlencode({{"fields", std::string(METADATA_FIELDS)}});
    sidecar_runtime::HttpRequest request;
    request.url = std::move(address);
    MD_ASSIGN_OR_RETURN(auto response, send(std::move(request)));
    if (response.status == 404) return std::optional<CreatedFile>{};
    if (!ok_status(response.status))
        return std::unexpected(
            status_error("Google Drive request failed with HTTP ", response.status));
    auto file = models::parse_record_text<CreatedFile>(response.body);
    if (!file) return std::unexpected(std::string(INVALID_RESPONSE));
    return std::optional<CreatedFile>(std::move(*file));
}

// The caller chooses the id, which makes a repeated call harmless: a second attempt with the same
// id gets 409 instead of making another folder, and the read-back then confirms the first one.
std::expected<void, std::string> DriveUploadApi::create_folder(std::string_view id,
                                                               std::string_view name,
                                                               std::string_view parent_id) const {
    nlohmann::ordered_json body;
    body["id"] = id;
    body["mimeType"] = DRIVE_FOLDER_MIME_TYPE;
    body["name"] = name;
    body["parents"] = nlohmann::ordered_json::array({parent_id});
    sidecar_runtime::HttpRequest request;
    request.method = "POST";
    // With an empty suffix and no query this is the bare files endpoint, to which new files are
    // posted.
    request.url = files_endpoint_with("", {});
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    MD_ASSIGN_OR_RETURN(auto response, send(std::move(request)));
    // 409: the id is taken, as when an earlier attempt's answer was lost; the read-back decides.
    if (!ok_status(response.status) && response.status != 409)
        return std::unexpected(
            status_error("Google Drive folder creation failed with HTTP ", response.status));
    // Success rests on this read-back, not on the answer to the POST. After a 409 it also detects
    // an id that belongs to something with another name, type or parent.
    MD_ASSIGN_OR_RETURN(auto created, metadata(id));
    if (!created)
        return std::unexpected(std::string("Created Drive folder could not be confirmed"));
    return validate_created_file(*created, id, name, DRIVE_FOLDER_MIME_TYPE, parent_id);
}

// Can be repeated after an interruption: a folder already present under the id is checked and
// kept, and only a missing one is created.
std::expected<void, std::string> DriveUploadApi::create_portfolio_folder(
    std::string_view folder_id, std::string_view name, std::string_view parent_id) const {
    MD_ASSIGN_OR_RETURN(auto existing, metadata(folder_id));
    if (existing) {
        // The user may have renamed the collection; only its identity and place count.
        return validate_created_file(*existing, folder_id, existing->name, DRIVE_FOLDER_MIME_TYPE,
                                     parent_id);
    }
    // The name is validated only on this path, so an existing folder is never refused for the name
    // it now has.
    MD_ASSIGN_OR_RETURN(auto folder_name, validate_save_name(name));
    return create_folder(folder_id, folder_name, parent_id);
}

// Returns one id that is well formed and that Drive reports as unused. It costs two requests, one
// to reserve the id and one to look it up.
std::expected<std::string, std::string> DriveUploadApi::generate_replacement_id() const {
    MD_ASSIGN_OR_RETURN(auto response, request_ids(1));
    if (!ok_status(response.status))
        return std::unexpected(
            status_error("Google Drive request failed with HTTP ", response.status));
    auto ids = parse_generated_ids(response.body);
    if (!ids) return std::unexpected(ids.error());
    if (ids->ids.empty())
        return std::unexpected(std::string("Drive did not return a replacement file identity"));
    const std::string id = ids->ids.front();
    const std::string invalid = "Drive returned an invalid replacement file identity";
    if (!build_drive_file_url(id, false)) return std::unexpected(invalid);
    // An empty result is the good case here. An id that already has a file would make
    // create_folder run into 409 and then compare against that other file.
    MD_ASSIGN_OR_RETURN(auto existing, metadata(id));
    if (existing) return std::unexpected(invalid);
    return id;
}

// Finds snapshots lying directly in the collection as well as those in its snapshot folders. Each
// result carries the id of the folder it was found in, and one failed listing fails the whole
// call.
std::expected<std::vector<CollectionSnapshot>, std::string> DriveUploadApi::collection_snapshots(
    std::string_view folder_id, std::string_view snapshot_folder_id) const {
    MD_ASSIGN_OR_RETURN(auto listing, list_drive_folder_files(http_, access_token_, folder_id));
    // The set keeps a folder from being listed twice. If the journal names A and the collection
    // holds snapshot folders A and B, the set is A and B, and the files in A are reported once.
    // The given id is searched even when the listing does not show it.
    std::set<std::string> folders{std::string(snapshot_folder_id)};
    std::vector<CollectionSnapshot> out;
    for (auto& f : listing) {
        if (f.mime_type == DRIVE_FOLDER_MIME_TYPE && f.name == SNAPSHOTS_FOLDER_NAME)
            folders.insert(f.id);
        else if (is_portfolio_snapshot_name(f.name))
            out.push_back({std::move(f), std::string(folder_id)});
    }
    for (const auto& folder : folders) {
        MD_ASSIGN_OR_RETURN(auto files, list_drive_folder_files(http_, access_token_, folder));
        for (auto& f : files)
            if (is_portfolio_snapshot_name(f.name)) out.push_back({std::move(f), folder});
    }
    return out;
}

// Reserves several ids in one request. The caller supplies the message for an unusable set, while
// HTTP and parsing failures keep their own texts.
std::expected<std::vector<std::string>, std::string> reserve_publication_ids(
    const DriveUploadApi& api, int count, std::string_view wrong_ids_error) {
    MD_ASSIGN_OR_RETURN(auto response, api.request_ids(count));
    if (!ok_status(response.status))
        return std::unexpected(
            status_error("Google Drive request failed with HTTP ", response.status));
    auto ids = parse_generated_ids(response.body);
    if (!ids) return std::unexpected(ids.error());
    const std::set<std::string> distinct(ids->ids.begin(), ids->ids.end());
    // Each id will name a different file, so the set is taken whole or not at all. With a count of
    // 4, the ids a, b, b, c pass the size test but leave only 3 distinct values and are refused.
    if (ids->ids.size() != static_cast<std::size_t>(count) || distinct.size() != ids->ids.size() ||
        any_drive_file_id_rejected(ids->ids))
        return std::unexpected(std::string(wrong_ids_error));
    return std::move(ids->ids);
}

}  // namespace morrowdesk::drive_sync::upload
