// The resumable upload of a staged file under its reserved Drive id: the session lives in the
// publication journal so a later attempt continues where Drive's acknowledgement stands, and
// every upload ends by reading the file back and comparing its SHA-256.

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"

namespace morrowdesk::drive_sync::upload {

namespace fs = std::filesystem;

namespace {

// Bounds one read-back attempt, not the attempts together, since each request in verify_file gets
// the full limit again.
constexpr auto READ_BACK_TIME_LIMIT = std::chrono::seconds(300);
// Counts the first try, so a failed download is repeated at most twice.
constexpr int READ_BACK_ATTEMPTS = 3;

bool resumable_ok_status(long status) { return status >= 200 && status <= 299; }

// Accepts a tab and the bytes 0x20 to 0x7e, so control characters and non-ASCII bytes are refused.
// Reading the bytes as unsigned char keeps those above 0x7f from turning negative where char is
// signed.
bool printable_header(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

// An unprintable header counts as absent, which the callers turn into an outcome: without a
// Location the upload stops, and without a Range nothing counts as acknowledged.
std::optional<std::string> printable(const sidecar_runtime::HttpResponse& response,
                                     std::string_view name) {
    auto v = response.header(name);
    if (!v || !printable_header(*v)) return std::nullopt;
    return std::string(*v);
}

// Takes decimal digits with one optional leading plus. Empty text, any other character, more than
// 20 digits or a value beyond 64 bits gives nullopt, so no caller works with a wrapped number.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying so that v cannot wrap. UINT64_MAX is 18446744073709551615:
        // with v at 1844674407370955161 a last digit of 5 still passes, while 6 lowers the bound
        // to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Incremental, so a download can be hashed piece by piece without being kept in memory. hex()
// finalizes the context: call it once, after the last update, and use a new object for each file
// or attempt.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    std::string hex() {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), d, &n);
        return encode_hex(std::span<const unsigned char>(d, n));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// An empty file gives an empty string, not nullopt, so callers must refuse it themselves:
// verify_file does so by size, upload by the JSON parse.
std::optional<std::string> resumable_read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// Result of one download attempt in verify_file; retryable matters only when error is set.
struct ReadBack {
    std::optional<std::string> error;  // none: success
    bool retryable = false;
};

}  // namespace

// Turns the inclusive last byte Drive reports into the next offset to send. With a total of
// 1000000, "bytes=0-524287" gives 524288 and "bytes=0-999999" gives 1000000, which the upload loop
// reads as complete. No header means nothing is stored yet, so 0. A range that starts elsewhere or
// ends at or past the total is an error.
std::expected<std::uint64_t, std::string> acknowledged_offset(
    const std::optional<std::string>& range, std::uint64_t total) {
    if (!range) return 0;
    constexpr std::string_view prefix = "bytes=0-";
    const std::string invalid = "Drive returned an invalid resumable upload range";
    if (!range->starts_with(prefix)) return std::unexpected(invalid);
    auto last = parse_unsigned(std::string_view(*range).substr(prefix.size()));
    if (!last || *last >= total) return std::unexpected(invalid);
    return *last + 1;
}

// Applied to a session fresh from Drive and again to one read from the journal, before any request
// goes to it. The query is left out of the comparison because it differs from session to session.
std::expected<void, std::string> validate_upload_session(std::string_view url) {
    auto session = parse_url(std::string(url));
    if (!session || session->scheme.empty() || session->host.empty())
        return std::unexpected(std::string("Invalid Drive upload session"));
    const std::string unexpected = "Unexpected Drive upload session destination";
    auto endpoint = parse_url(google_endpoints().drive_upload);
    if (!endpoint) return std::unexpected(unexpected);
    // Makes an implied port equal to the same port written out, so https with no port matches
    // https with :443. Other schemes have no default and compare as written.
    const auto default_port = [](const std::string& scheme) {
        return scheme == "https"  ? std::string("443")
               : scheme == "http" ? std::string("80")
                                  : std::string();
    };
    const std::string port = session->port.value_or(default_port(session->scheme));
    const std::string endpoint_port = endpoint->port.value_or(default_port(endpoint->scheme));
    // The session must sit on the configured upload endpoint itself (https in production): the
    // bearer token is sent to it with every chunk.
    if (session->scheme != endpoint->scheme || session->host != endpoint->host ||
        session->path != "/upload/drive/v3/files" || session->path != endpoint->path ||
        port != endpoint_port || (session->user && !session->user->empty()) || session->password ||
        session->fragment)
        return std::unexpected(unexpected);
    return {};
}

// Drive sends the size as text and omits it for folders, so a missing size fails. drive_id is set
// for items in shared drives, which are refused even when the size is right. A missing trashed
// flag counts as not trashed.
bool uploaded_file_matches_expected_size_and_location(const CreatedFile& file,
                                                      std::uint64_t expected_size) {
    if (file.trashed.value_or(false) || file.drive_id || !file.size) return false;
    auto size = parse_unsigned(*file.size);
    return size && *size == expected_size;
}

// Proves that Drive holds the staged bytes: metadata is compared first as a cheap test, then the
// file is downloaded and its SHA-256 compared with that of the staged file. Returns the metadata
// fetched before the download.
std::expected<CreatedFile, std::string> DriveUploadApi::verify_file(std::string_view file_id,
                                                                    const fs::path& staged) const {
    auto bytes = resumable_read_whole(staged);
    if (!bytes)
        return std::unexpected(std::string("Could not read staged upload for verification"));
    if (bytes->empty() || bytes->size() > DRIVE_TRANSFER_LIMIT_BYTES)
        return std::unexpected(std::string("Staged upload has an invalid size"));
    auto file = metadata(file_id);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::unexpected(std::string("Uploaded Drive file is missing"));
    // upload() compares against this exact error text to decide on a replacement id, so rewording
    // or wrapping it here would turn that recovery off.
    if (!uploaded_file_matches_expected_size_and_location(**file, bytes->size()))
        return std::unexpected(std::string(SIZE_OR_LOCATION_MISMATCH));
    Sha256 staged_hash;
    staged_hash.update(*bytes);
    const std::string expected = staged_hash.hex();
    const std::uint64_t length = bytes->size();
    // Only the hash and length are needed from here on, so the staged copy is freed before the
    // download starts.
    bytes.reset();

    auto read_back_once = [&]() -> ReadBack {
        auto url = build_drive_file_url(file_id, true);
        if (!url) return {url.error(), false};
        // Hash and counter belong to one attempt; carried over, the bytes of a broken download
        // would spoil the next one.
        Sha256 hash;
        std::uint64_t received = 0;
        long status = 0;
        bool exceeded = false;
        sidecar_runtime::HttpRequest request;
        request.url = *url;
        request.timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(READ_BACK_TIME_LIMIT);
        request.keep_partial_body = true;
        request.max_body_bytes = 0;
        // Records the status before the body arrives, because on_body needs it to tell file
        // content from an error page.
        request.on_response = [&](long s, const auto&) {
            status = s;
            return true;
        };
        request.on_body = [&](std::string_view piece) {
            if (!resumable_ok_status(status)) return true;  // an error page is not the file
            received += piece.size();
            // Ends the transfer at the first surplus byte, since a file longer than the staged one
            // can no longer match.
            if (received > length) {
                exceeded = true;
                return false;
            }
            hash.update(piece);
            return true;
        };
        auto response = send(std::move(request));
        // Checked before the response, because on_body cut this transfer off itself; a transport
        // error reported for it would otherwise be retried.
        if (exceeded) return {"Drive upload read-back exceeded the staged size", false};
        if (!response) return {response.error(), true};
        if (!resumable_ok_status(response->status)) {
            const long s = response->status;
            // Drive answers rate limits with 403 as well as 429, so both are retried along with
            // server errors. Any other status, such as 404, fails at once.
            return {"Drive upload read-back failed with HTTP " + http_status_text(s),
                    s == 403 || s == 429 || (s >= 500 && s <= 599)};
        }
        if (response->body_error) return {"Drive upload read-back was interrupted", true};
        // A transfer that completed with the wrong content is final, unlike an interrupted one.
        if (received != length || hash.hex() != expected)
            return {"Drive upload read-back hash did not match the staged file", false};
        return {};
    };

    for (int attempt = 1;; ++attempt) {
        const ReadBack r = read_back_once();
        if (!r.error) return std::move(**file);
        if (!r.retryable || attempt == READ_BACK_ATTEMPTS) return std::unexpected(*r.error);
        logging::warn(ACCESS_LOG_TARGET, "Google Drive upload read-back attempt {} failed: {}",
                      attempt, *r.error);
        // Waits 2 seconds after the first failure and 4 after the second; the third returns above
        // without waiting.
        drive_sleep(std::chrono::seconds(2 * attempt));
    }
}

// One attempt at bringing the staged file to Drive under file_id. It first looks for a finished
// file, then opens or resumes the journaled session, asks Drive how much it holds and sends the
// rest in chunks. An error leaves the journal usable, so calling again continues from what Drive
// has acknowledged.
std::expected<CreatedFile, std::string> DriveUploadApi::upload_once(
    const fs::path& journal_path, InitialSaveJournal& journal, std::string_view file_id,
    std::string_view name, std::string_view parent_id, const fs::path& staged,
    std::string_view mime_type, std::string_view operation_id) const {
    logging::info(ACCESS_LOG_TARGET, "Google Drive upload started operation_id={} mime={}",
                  base::quoted_for_log(operation_id), mime_type);
    MD_ASSIGN_OR_RETURN(auto existing, metadata(file_id));
    // An earlier attempt may have sent the last byte and stopped before its caller could record
    // it. The file is then verified instead of being sent a second time.
    if (existing) {
        auto verified = verify_file(file_id, staged);
        if (!verified) return std::unexpected(verified.error());
        MD_TRY(validate_created_file(*verified, file_id, name, mime_type, parent_id));
        logging::info(ACCESS_LOG_TARGET,
                      "Google Drive previously uploaded file verified operation_id={}",
                      base::quoted_for_log(operation_id));
        return verified;
    }

    std::error_code ec;
    const auto size = fs::file_size(staged, ec);
    if (ec) return std::unexpected(std::string("Staged upload is missing"));
    if (size == 0 || size > DRIVE_TRANSFER_LIMIT_BYTES)
        return std::unexpected(std::string("Staged upload size is outside the supported limit"));

    const std::string key(file_id);
    // Sessions are keyed by Drive file id, so the snapshot and the manifest of one publication
    // each keep their own.
    if (!journal.sessions.contains(key)) {
        nlohmann::ordered_json body;
        // Naming the reserved id makes Drive create the file under it, which lets a repeated
        // attempt find the same file through metadata().
        body["id"] = file_id;
        body["mimeType"] = mime_type;
        body["name"] = name;
        body["parents"] = nlohmann::ordered_json::array({parent_id});
        sidecar_runtime::HttpRequest request;
        request.method = "POST";
        std::string endpoint = google_endpoints().drive_upload;
        // Drops a query or fragment from the configured endpoint, so that the parameter added next
        // starts a well-formed query.
        if (auto q = endpoint.find_first_of("?#"); q != std::string::npos) endpoint.erase(q);
        request.url = endpoint + "?" + form_urlencode({{"uploadType", "resumable"}});
        request.headers = {{"X-Upload-Content-Type", std::string(mime_type)},
                           {"X-Upload-Content-Length", std::to_string(size)},
                           {"Content-Type", "application/json"}};
        request.body = body.dump();
        MD_ASSIGN_OR_RETURN(auto response, send(std::move(request)));
        if (!resumable_ok_status(response.status))
            return std::unexpected("Drive resumable upload initialization failed with HTTP " +
                                   http_status_text(response.status));
        auto location = printable(response, "Location");
        if (!location)
            return std::unexpected(std::string("Drive did not return an upload session"));
        MD_TRY(validate_upload_session(*location));
        journal.sessions[key] = *location;
        // Journaled before the first byte is sent; otherwise an interrupted upload would have no
        // session to return to.
        MD_TRY(write_initial_save_journal(journal_path, journal));
    } else {
        logging::info(ACCESS_LOG_TARGET, "Google Drive resumable upload resumed operation_id={}",
                      base::quoted_for_log(operation_id));
    }

    // A copy, because the 404 branch erases the map entry.
    const std::string session = journal.sessions.at(key);
    MD_TRY(validate_upload_session(session));
    sidecar_runtime::HttpRequest query;
    query.method = "PUT";
    query.url = session;
    query.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Expect", ""}};
    auto status = send(std::move(query));
    if (!status) return std::unexpected(status.error());
    // Success here means that Drive already has every byte, so no chunk is sent.
    if (resumable_ok_status(status->status)) return verify_file(file_id, staged);
    if (status->status == 404) {
        // Forgotten on disk first, so the next attempt opens a new session for the same id.
        journal.sessions.erase(key);
        MD_TRY(write_initial_save_journal(journal_path, journal));
        return std::unexpected(std::string(
            "Drive upload session expired; retry to restart with the same file identity"));
    }
    if (status->status != 308)
        return std::unexpected("Drive upload status check failed with HTTP " +
                               http_status_text(status->status));
    auto offset = acknowledged_offset(printable(*status, "Range"), size);
    if (!offset) return std::unexpected(offset.error());

    std::ifstream in(staged, std::ios::binary);
    if (!in) return std::unexpected(std::string("Could not open staged upload"));
    for (;;) {
        if (*offset >= size) return verify_file(file_id, staged);
        in.clear();
        // Each round seeks to the acknowledged offset instead of reading on, because Drive may
        // keep less of a chunk than was sent.
        if (!in.seekg(static_cast<std::streamoff>(*offset)))
            return std::unexpected(std::string("Could not seek staged upload"));
        const std::uint64_t length = std::min<std::uint64_t>(size - *offset, UPLOAD_CHUNK_BYTES);
        std::string chunk(length, '\0');
        if (!in.read(chunk.data(), static_cast<std::streamsize>(length)) ||
            static_cast<std::uint64_t>(in.gcount()) != length)
            return std::unexpected(std::string("Could not read staged upload"));
        // end is exclusive while Content-Range is inclusive, hence end - 1. For a 10 byte file in
        // chunks of 4, the headers would read "bytes 0-3/10", "bytes 4-7/10" and "bytes 8-9/10".
        const std::uint64_t end = *offset + length;

        sidecar_runtime::HttpRequest put;
        put.method = "PUT";
        put.url = session;
        put.headers = {{"Content-Type", std::string(mime_type)},
                       {"Content-Range", "bytes " + std::to_string(*offset) + "-" +
                                             std::to_string(end - 1) + "/" + std::to_string(size)},
                       {"Expect", ""}};
        put.body = std::move(chunk);
        MD_ASSIGN_OR_RETURN(auto response, send(std::move(put)));
        if (resumable_ok_status(response.status)) {
            upload_progress(operation_id, "verifying", size, size, "Verifying uploaded file");
            auto verified = verify_file(file_id, staged);
            if (!verified) return std::unexpected(verified.error());
            MD_TRY(validate_created_file(*verified, file_id, name, mime_type, parent_id));
            return verified;
        }
        // The session stays in the journal, so the next attempt starts with the status query and
        // learns there how far this one got.
        if (response.status != 308)
            return std::unexpected("Drive upload failed with HTTP " +
                                   http_status_text(response.status) + "; retry to resume");
        auto next = acknowledged_offset(printable(response, "Range"), size);
        if (!next) return std::unexpected(next.error());
        // The offset must grow, or the loop might never end, and cannot pass what was sent. After
        // sending bytes 4 to 7, an acknowledged offset of 6 is accepted and sending goes on from
        // there, while 4 or 9 is an error.
        if (*next <= *offset || *next > end)
            return std::unexpected(
                std::string("Drive returned an inconsistent upload acknowledgement"));
        offset = next;
        upload_progress(operation_id, "uploading", *offset, size, "Uploading portfolio snapshot");
    }
}

// Runs upload_once and, on a size or location mismatch alone, once more under a new id. file_id
// and name are updated in place, so callers must use their values after the call in whatever
// refers to the file.
std::expected<CreatedFile, std::string> DriveUploadApi::upload(
    const fs::path& journal_path, InitialSaveJournal& journal, std::string& file_id,
    std::string& name, std::string_view parent_id, const fs::path& staged,
    std::string_view mime_type, std::string_view operation_id) const {
    auto first = upload_once(journal_path, journal, file_id, name, parent_id, staged, mime_type,
                             operation_id);
    if (first || first.error() != SIZE_OR_LOCATION_MISMATCH) return first;

    // Drive holds a file under the reserved id that is not ours to finish: take a new id once.
    MD_ASSIGN_OR_RETURN(auto fresh, generate_replacement_id());
    const std::string old = file_id;
    if (journal.snapshot_file_id == old)
        journal.snapshot_file_id = fresh;
    else if (journal.manifest_file_id == old)
        journal.manifest_file_id = fresh;
    else
        return std::unexpected(
            std::string("Mismatched Drive file is not part of the saved upload"));
    // The old session would write to the old id. The journal is saved before the second upload so
    // that a later attempt also uses the new id.
    journal.sessions.erase(old);
    MD_TRY(write_initial_save_journal(journal_path, journal));
    file_id = fresh;
    if (mime_type == MANIFEST_MIME_TYPE) {
        // Only a name that contains the old id changes; a fixed name stays as it is.
        if (auto at = name.find(old); at != std::string::npos) name.replace(at, old.size(), fresh);
        auto text = resumable_read_whole(staged);
        if (!text) return std::unexpected(std::string("Could not read the staged Drive manifest"));
        auto manifest = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (manifest.is_discarded() || !manifest.is_object() ||
            !manifest.contains("manifestFileId"))
            return std::unexpected(std::string("The staged Drive manifest is invalid"));
        // A manifest states its own file id, so its text must follow the replacement before it is
        // uploaded. A snapshot holds no such reference and is sent unchanged.
        manifest["manifestFileId"] = fresh;
        MD_TRY(link_store::write_drive_metadata_text(staged, manifest.dump(2)));
    }
    // A second mismatch goes back to the caller, so one call replaces an id at most once.
    return upload_once(journal_path, journal, file_id, name, parent_id, staged, mime_type,
                       operation_id);
}

}  // namespace morrowdesk::drive_sync::upload
