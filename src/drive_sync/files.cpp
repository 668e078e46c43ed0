// Drive's "files" resource: the strict readers of its answers, the request URLs and the listing
// error text (the requests themselves are elsewhere, so the readers stand alone).

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/base.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"

namespace morrowdesk::models {

using drive_sync::DriveDownloadMetadata;

MD_RECORD(DriveDownloadMetadata, "", req("id", &R::id), req("name", &R::name),
          req("mimeType", &R::mime_type), opt("size", &R::size),
          opt("createdTime", &R::created_time), opt("sha256Checksum", &R::sha256_checksum),
          opt("driveId", &R::drive_id), opt("version", &R::version), dft("parents", &R::parents),
          opt("capabilities", &R::capabilities));

}  // namespace morrowdesk::models

namespace morrowdesk::drive_sync {

namespace {

// The `fields` parameter limits what Drive puts in its answer, so a key that a reader expects has
// to be named here or it arrives absent. nextPageToken and incompleteSearch belong to the page
// itself and stand outside `files(...)`.
constexpr std::string_view MY_DRIVE_FIELDS =
    "nextPageToken,incompleteSearch,files(id,name,originalFilename,mimeType,size,createdTime,"
    "modifiedTime,parents,sharedWithMeTime,capabilities(canDownload))";
// Differs from MY_DRIVE_FIELDS in asking for `version` and in leaving out originalFilename and
// sharedWithMeTime, so those two stay unset on files listed from a folder.
constexpr std::string_view COLLECTION_FIELDS =
    "nextPageToken,incompleteSearch,files(id,name,mimeType,size,createdTime,modifiedTime,"
    "version,parents,capabilities(canDownload))";
// A request for one file answers with the file itself, hence no `files(...)` around the names.
// They match the keys of the DriveDownloadMetadata record above; a key added there needs its name
// here as well.
constexpr std::string_view FILE_FIELDS =
    "id,name,mimeType,size,createdTime,sha256Checksum,driveId,version,parents,"
    "capabilities(canDownload)";

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Hands the caller an owned handle holding the configured endpoint already split into parts; the
// unique_ptr frees it on the error returns too. The null test must come before curl_url_set, since
// curl_url answers null when memory runs out.
std::expected<Url, std::string> parse_files_endpoint() {
    Url h(curl_url(), curl_url_cleanup);
    const std::string endpoint = google_endpoints().drive_files;
    if (!h)
        return std::unexpected(std::string("invalid Google Drive files endpoint: out of memory"));
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected("invalid Google Drive files endpoint: " +
                               std::string(curl_url_strerror(rc)));
    return h;
}

// curl allocates the text it hands out, so it is copied into a std::string before curl_free
// releases it. When curl gives no text, `out` stays null and the result is the empty string.
std::string url_text(const Url& h) {
    char* out = nullptr;
    curl_url_get(h.get(), CURLUPART_URL, &out, 0);
    std::string s = out ? out : "";
    curl_free(out);
    return s;
}

// The endpoint without query or fragment; the query is appended as text so its escapes keep
// the upper-case form they were written in.
std::string bare_url(const Url& h) {
    // Setting a part to null removes it. This changes the handle behind the const reference,
    // because only the pointer is const, so the query and fragment are gone for later users of `h`
    // as well.
    curl_url_set(h.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return url_text(h);
}

// The "?" can be added without looking for an earlier one because bare_url has just removed any
// query the endpoint setting carried.
std::expected<std::string, std::string> endpoint_with_query(const FormFields& pairs) {
    MD_ASSIGN_OR_RETURN(auto h, parse_files_endpoint());
    return bare_url(h) + "?" + form_urlencode(pairs);
}

// The id ends up between single quotes in Drive's search expression, so a quote or backslash must
// not get through: it could end the literal and alter the condition. Lengths from 1 to 1024 bytes
// pass; 1025 fails.
bool valid_folder_id(std::string_view id) {
    if (id.empty() || id.size() > 1024) return false;
    // The loop variable is unsigned because std::isalnum is undefined for negative values other
    // than EOF, which a plain char above 0x7f could give.
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

std::expected<DriveFilePage, std::string> read_drive_file_page(std::string_view text) {
    return models::parse_record_text<DriveFilePage>(text);
}

std::expected<DriveDownloadMetadata, std::string> read_drive_download_metadata(
    std::string_view text) {
    return models::parse_record_text<DriveDownloadMetadata>(text);
}

std::string drive_file_json_text(const DriveFile& file) { return models::write_record(file); }
std::string drive_file_page_json_text(const DriveFilePage& page) {
    return models::write_record(page);
}

std::expected<std::string, std::string> build_drive_files_url(
    const std::optional<std::string>& page_token) {
    FormFields pairs = {{"corpora", "user"},
                        {"spaces", "drive"},
                        {"q", "trashed = false"},
                        {"pageSize", "100"},
                        {"orderBy", "modifiedTime desc"},
                        {"fields", std::string(MY_DRIVE_FIELDS)}};
    // The first page goes without a token. Later pages repeat the same parameters beside it,
    // because Drive ties a page token to the query that produced it.
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    return endpoint_with_query(pairs);
}

// Builds the address of one file: its content with `media`, otherwise its metadata limited to
// FILE_FIELDS. With an endpoint path of "/files", the id "a/b" and `media` set, the result ends in
// "/files/a%2Fb?alt=media", so a slash in the id cannot add a path level.
std::expected<std::string, std::string> build_drive_file_url(std::string_view file_id, bool media) {
    MD_ASSIGN_OR_RETURN(auto h, parse_files_endpoint());
    char* scheme = nullptr;
    curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0);
    const std::string scheme_text = scheme ? scheme : "";
    curl_free(scheme);
    // Appending a path segment is meaningful for these two schemes; an endpoint setting with
    // another one is refused before the id is looked at.
    if (scheme_text != "http" && scheme_text != "https")
        return std::unexpected(std::string("Google Drive files endpoint cannot accept a file ID"));
    // The id becomes exactly one segment: every byte but the unreserved ones is escaped.
    char* escaped = curl_easy_escape(nullptr, file_id.data(), static_cast<int>(file_id.size()));
    if (!escaped)
        return std::unexpected(std::string("Google Drive files endpoint cannot accept a file ID"));
    // The query has to go before the id is appended, or the id would land behind the "?" instead
    // of in the path. The slash test below lets the endpoint setting end with or without "/" and
    // still gives exactly one separator.
    std::string url = bare_url(h);
    if (!url.ends_with('/')) url += '/';
    url += escaped;
    curl_free(escaped);
    const FormFields pairs =
        media ? FormFields{{"alt", "media"}} : FormFields{{"fields", std::string(FILE_FIELDS)}};
    return url + "?" + form_urlencode(pairs);
}

std::expected<std::string, std::string> build_drive_collection_files_url(
    std::string_view folder_id, const std::optional<std::string>& page_token) {
    // Must run before the id is pasted into `q` below; the form encoding there protects the URL
    // but not the quoting inside the search expression.
    if (!valid_folder_id(folder_id))
        return std::unexpected(std::string("Google Drive collection folder ID is invalid"));
    FormFields pairs = {{"corpora", "user"},
                        {"spaces", "drive"},
                        {"q", "'" + std::string(folder_id) + "' in parents and trashed = false"},
                        {"pageSize", "100"},
                        {"fields", std::string(COLLECTION_FIELDS)}};
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    return endpoint_with_query(pairs);
}

// The status text is the fallback whenever the body gives nothing usable: not JSON, no
// /error/message, a message that is not a string, or one that is blank after trimming.
std::string format_drive_file_listing_error(long status, std::string_view body) {
    std::string out = "Google Drive file listing failed with HTTP " + http_status_text(status);
    // The `false` turns parse exceptions off, so a body such as an HTML error page yields a
    // discarded value rather than a throw.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return out;
    const auto ptr = nlohmann::json::json_pointer("/error/message");
    if (!json.contains(ptr) || !json.at(ptr).is_string()) return out;
    const std::string message = json.at(ptr).get<std::string>();
    // The first 300 Unicode scalar values, then trimmed.
    std::size_t bytes = 0;
    // Each pass takes one lead byte and the continuation bytes (10xxxxxx) after it, so the cut
    // cannot split a character. "é" is the two bytes c3 a9 and advances `bytes` by 2 in one pass;
    // 300 such characters keep 600 bytes.
    for (std::size_t chars = 0; bytes < message.size() && chars < 300; ++chars) {
        ++bytes;
        while (bytes < message.size() &&
               (static_cast<unsigned char>(message[bytes]) & 0xc0) == 0x80)
            ++bytes;
    }
    // Trimming follows the cut, so a space left at the cut's end goes too and the text may be
    // shorter than 300 characters.
    const auto text = trim_ascii(std::string_view(message).substr(0, bytes));
    if (text.empty()) return out;
    return out + ": " + std::string(text);
}

// Uses the URL builder itself as the test, so this answer cannot drift from what a later request
// accepts. An endpoint setting that does not parse therefore rejects any id, while an empty list
// gives false.
bool any_drive_file_id_rejected(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (!build_drive_file_url(id, false)) return true;
    return false;
}

// The comparison is case-sensitive, and the middle of a revision name is not looked at:
// "database-revision-7.json" matches and so does "database-revision-x.json".
bool is_drive_manifest_name(std::string_view name) {
    return name == "database-current.json" ||
           (name.starts_with("database-revision-") && name.ends_with(".json"));
}

// Starts from the Google client's configuration so that its proxy and trust settings carry over,
// and changes the request timeout alone. Zero leaves requests without an overall limit, so a
// caller that must not wait forever sets `request.timeout` itself, as the folder listing does.
sidecar_runtime::HttpClient drive_http_client() {
    auto config = google_http_client().config();
    config.request_timeout = std::chrono::milliseconds(0);
    return sidecar_runtime::HttpClient(std::move(config));
}

}  // namespace morrowdesk::drive_sync
