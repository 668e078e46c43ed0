// Download of one Drive portfolio file: metadata checked before and after the transfer, the
// bytes held in memory and verified, then staged under "drive-imports" and tested as a portfolio
// database before the file gets its final name.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "platform/runtime.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "storage_location/storage_location.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::drive_sync {

namespace fs = std::filesystem;

namespace {

constexpr auto DOWNLOAD_METADATA_TIMEOUT = std::chrono::seconds(30);
constexpr auto CONTENT_TIMEOUT = std::chrono::seconds(120);
constexpr std::string_view FLUSH_CANCEL_REASON = "Drive download replaces the active portfolio";

// Accepts 1 to 255 bytes without path separators or control characters, ending in ".mwdb" in any
// letter case. The name comes from Drive or the caller and becomes a path component, so a
// separator could lead out of the import folder.
bool valid_portfolio_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == 127) return false;
        // In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to
        // 0x9F. For example, C2 85 is refused, while C2 A0, a no-break space, passes.
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            return false;
    }
    return base::ascii_lower(name).ends_with(".mwdb");
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += std::string(suffix);
    return out;
}

// For clean-up after a failure that is already being reported, so its own errors are dropped and
// do not hide the first one.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    (void)base::remove_sqlite_side_files(p, 1, 0);
}

// Writes the bytes to a new staging file, tests it as a portfolio database and renames it to
// its final name; the staging file and its companions are removed on any failure after the
// folder exists.
std::expected<void, std::string> stage_download(const fs::path& folder, const fs::path& staging,
                                                const std::string& bytes,
                                                const fs::path& final_path) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("failed to create Drive import directory: " + ec.message());
    // The download is the user's data: its folder is private.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    // The steps run in a lambda called on the spot, so that every early return passes the one
    // clean-up below it.
    auto staged = [&]() -> std::expected<void, std::string> {
        // O_EXCL refuses an existing file instead of writing into it, and mode 0600 keeps the data
        // readable by its owner alone.
        base::UniqueFd file(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.ok())
            return std::unexpected("failed to create staged Drive file: " +
                                   base::os_error_text(errno));
        if (auto written = base::write_all(file.get(), bytes); !written)
            return std::unexpected("failed to write staged Drive file: " +
                                   base::os_error_text(written.error()));
        // The bytes are forced to disk before the rename, so the final name is not given to
        // content that is still only in memory. Closing can report a late write error, so its
        // result counts as well.
        if (::fsync(file.get()) != 0 || file.close() != 0)
            return std::unexpected("failed to write staged Drive file: " +
                                   base::os_error_text(errno));
        {
            // The block closes the connection before the side files are examined and the file is
            // renamed.
            auto conn = db_store::open_read_only_connection(staging);
            if (!conn)
                return std::unexpected("downloaded file is not a readable SQLite database: " +
                                       conn.error());
            // Opening reads nothing; the first statement tells a database from other bytes.
            if (auto probe = conn->exec("SELECT count(*) FROM sqlite_master"); !probe)
                return std::unexpected("downloaded file is not a readable SQLite database: " +
                                       probe.error().message);
            if (auto ok = db_store::verify_recovered_portfolio_db(*conn); !ok) return ok;
        }
        // A missing -wal sets the error code and passes. Content in it would be lost, since the
        // rename moves only the main file. For the staging file "book.mwdb.part" the name tested
        // is "book.mwdb.part-wal".
        if (auto wal = fs::file_size(with_suffix(staging, "-wal"), ec); !ec && wal > 0)
            return std::unexpected(std::string("downloaded portfolio has uncheckpointed WAL data"));
        // The check of a WAL-mode file leaves an empty -wal and a -shm under the staging name;
        // only the file itself is renamed, so they would stay in the folder for good.
        if (auto side = base::remove_sqlite_side_files(staging, 1, 0); !side)
            logging::warn(LOG_TARGET,
                          "drive_sync: failed to remove staged download file '{}' "
                          "(os_error=Some({})): {}",
                          side.error().path.string(), side.error().error.value(),
                          side.error().error.message());
        // Both names are in the same folder, so this is a plain rename within one file system, and
        // the final name appears only with the complete, tested file behind it.
        if (::rename(staging.c_str(), final_path.c_str()) != 0)
            return std::unexpected("failed to finalize downloaded portfolio: " +
                                   base::os_error_text(errno));
        return {};
    }();
    if (!staged) remove_quietly(staging);
    return staged;
}

}  // namespace

// Accepts 1 to 1024 ASCII letters, digits, "_" and "-". The test against 0x80 keeps out letters
// that isalnum may accept in some locales, and the unsigned type keeps its argument in the range
// it requires.
bool is_valid_drive_file_id(std::string_view id) {
    if (id.empty() || id.size() > 1024) return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
    return true;
}

std::string drive_downloaded_file_json_text(const DriveDownloadedFile& f) {
    return models::write_record(f);
}

// Fetches and parses the metadata without judging it; validate_download_metadata does that. A
// download calls it twice, before and after the transfer.
std::expected<DriveDownloadMetadata, std::string> get_drive_download_metadata(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view file_id) {
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(file_id, false));
    sidecar_runtime::HttpRequest request;
    request.url = url;
    request.timeout = DOWNLOAD_METADATA_TIMEOUT;
    request.keep_partial_body = true;
    auto response = send_drive_request(client, std::move(request), access_token);
    if (!response)
        return std::unexpected(drive_send_failure_text(
            "Google Drive file metadata request failed: ", response.error()));
    // Tested ahead of the status, so a response whose body broke off is reported as a read failure
    // even if its status was an error too.
    if (response->body_error)
        return std::unexpected("failed to read Google Drive file metadata: " +
                               *response->body_error);
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Google Drive file metadata request failed with HTTP " +
                               http_status_text(response->status));
    auto metadata = read_drive_download_metadata(response->body);
    if (!metadata)
        return std::unexpected("invalid Google Drive file metadata: " + metadata.error());
    return metadata;
}

// Turns the raw metadata into a size and an optional lower-case checksum, or refuses the file. The
// id is compared first, so the later checks are known to concern the file that was asked for.
std::expected<ValidatedDownloadMetadata, std::string> validate_download_metadata(
    const DriveDownloadMetadata& m, std::string_view expected_file_id) {
    auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (m.id != expected_file_id)
        return fail("Google Drive returned metadata for a different file");
    if (m.drive_id) return fail("Shared Drive portfolios are not supported");
    // The name alone is not enough: Google's own document types have no stored bytes to download,
    // whatever they are called.
    if (!base::ascii_lower(m.name).ends_with(".mwdb") ||
        m.mime_type.starts_with("application/vnd.google-apps."))
        return fail("Selected Google Drive file is not a supported .mwdb portfolio");
    // Only an explicit true passes; missing capabilities count as a refusal.
    if (!m.capabilities || m.capabilities->can_download != true)
        return fail("Google Drive does not allow this portfolio to be downloaded");
    // The version is required because the download compares it before and after the transfer to
    // notice a change.
    if (!m.version || m.version->empty())
        return fail("Google Drive file is missing version metadata");
    // The size arrives as text. With at most 19 digits the largest value is
    // 9,999,999,999,999,999,999, which fits in 64 bits, so stoull cannot overflow. The check also
    // keeps out signs and spaces, which stoull would accept.
    const bool digits =
        m.size && !m.size->empty() && m.size->size() <= 19 &&
        std::all_of(m.size->begin(), m.size->end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::uint64_t size = digits ? std::stoull(*m.size) : 0;
    if (!digits || size < 1 || size > DRIVE_TRANSFER_LIMIT_BYTES)
        return fail("Google Drive portfolio size is missing or exceeds the download limit");
    // A missing checksum is allowed and leaves the value empty, but one that is present must be 64
    // hex digits. It is lowered first, so upper-case digits do not cause a mismatch later.
    std::optional<std::string> sha;
    if (m.sha256_checksum) {
        sha = base::ascii_lower(*m.sha256_checksum);
        const bool hex = sha->size() == 64 && std::all_of(sha->begin(), sha->end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
        if (!hex) return fail("Google Drive returned an invalid SHA-256 checksum");
    }
    return ValidatedDownloadMetadata{.size = size, .sha256 = std::move(sha)};
}

// Joins the folder and the name only after the name has passed. store_drive_download calls it with
// an empty folder just to have a name checked.
std::expected<fs::path, std::string> drive_download_target(const fs::path& folder,
                                                           std::string_view file_name) {
    if (!valid_portfolio_file_name(file_name))
        return std::unexpected(std::string("Google Drive portfolio filename is invalid"));
    return folder / std::string(file_name);
}

// Runs the whole download in a fixed order: check the arguments, read the metadata, fetch and
// verify the bytes, read the metadata again, then stage the file. Nothing is written to the import
// folder until both metadata reads agree. An absent file name means the one from Drive is used.
std::expected<DriveDownloadedFile, std::string> download_drive_portfolio_with_filename(
    std::string_view file_id, std::string_view operation_id,
    const std::optional<std::string>& file_name) {
    // Both checks come before the token and the network are used, and before the operation id is
    // logged or sent with progress.
    MD_TRY(validate_transfer_operation_id(operation_id));
    if (!is_valid_drive_file_id(file_id))
        return std::unexpected(std::string("Google Drive file ID is invalid"));
    logging::info(LOG_TARGET, "Google Drive portfolio download started operation_id={}",
                  operation_id);
    MD_ASSIGN_OR_RETURN(auto token, get_drive_access_token());
    const auto client = drive_http_client();

    MD_ASSIGN_OR_RETURN(auto first, get_drive_download_metadata(client, token, file_id));
    MD_ASSIGN_OR_RETURN(auto checked, validate_download_metadata(first, file_id));
    const std::uint64_t size = checked.size;

    emit_drive_transfer_progress(operation_id, "snapshot", 0, size,
                                 "Downloading portfolio snapshot");
    MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(file_id, true));
    // Declared outside the callback because the same rule object has to serve every progress call
    // of this transfer.
    SnapshotProgressRule rule;
    // Passes both the size Drive declared and the fixed transfer limit. The bytes come back as one
    // buffer, so memory use grows with the file.
    auto bytes =
        fetch_bounded(client, url, token, CONTENT_TIMEOUT, size, DRIVE_TRANSFER_LIMIT_BYTES,
                      [&](std::uint64_t received) {
                          if (rule.should_emit(received, size))
                              emit_drive_transfer_progress(operation_id, "snapshot", received, size,
                                                           "Downloading portfolio snapshot");
                      });
    if (!bytes) {
        const auto& e = bytes.error();
        switch (e.kind) {
            case BoundedFetchError::Status:
                return std::unexpected("Google Drive portfolio download failed with HTTP " +
                                       http_status_text(e.status));
            case BoundedFetchError::Length:
                return std::unexpected(
                    std::string("Google Drive download length did not match file metadata"));
            case BoundedFetchError::Exceeded:
                return std::unexpected(
                    std::string("Google Drive download exceeded the declared size"));
            case BoundedFetchError::Read:
                return std::unexpected("failed to read Google Drive portfolio bytes: " + e.detail);
            default:
                return std::unexpected("Google Drive portfolio download failed: " + e.detail);
        }
    }
    // Tested again on the buffer itself, since everything after this reports the declared size as
    // the true one.
    if (bytes->size() != size)
        return std::unexpected(
            std::string("Google Drive download size did not match file metadata"));
    // Computed even when Drive gave no checksum, because the digest is also part of the answer.
    const std::string digest = sha256_hex(*bytes);
    if (checked.sha256 && digest != *checked.sha256)
        return std::unexpected(std::string("Google Drive portfolio SHA-256 verification failed"));
    emit_drive_transfer_progress(operation_id, "verifying", size, size,
                                 "Verifying snapshot hash and SQLite database");

    // A file replaced during the transfer could pair old metadata with new bytes. The second read
    // goes through the same validation, so a file that has lost its download permission meanwhile
    // is refused as well.
    MD_ASSIGN_OR_RETURN(auto second, get_drive_download_metadata(client, token, file_id));
    MD_ASSIGN_OR_RETURN(auto rechecked, validate_download_metadata(second, file_id));
    // The versions are present on both sides, as validation requires them. The checksums are
    // compared as optionals, so one that is present in only one of the two reads also counts as a
    // change.
    if (second.version != first.version || rechecked.size != size ||
        rechecked.sha256 != checked.sha256)
        return std::unexpected(
            std::string("Google Drive portfolio changed during download; retry the operation"));

    MD_ASSIGN_OR_RETURN(auto root, storage_location::local_data_root());
    // A random folder for each download lets two files of the same name exist side by side without
    // one replacing the other.
    const fs::path folder = root / std::string(DRIVE_IMPORTS_FOLDER) / random_url_safe_token();
    MD_ASSIGN_OR_RETURN(auto final_path,
                        drive_download_target(folder, file_name.value_or(first.name)));
    // Only the extension is replaced, so "book.mwdb" is staged as "book.mwdb.part" in the same
    // folder, which the later rename relies on.
    fs::path staging = final_path;
    staging.replace_extension("mwdb.part");

    emit_drive_transfer_progress(operation_id, "validating", size, size,
                                 "Validating local SQLite schema");
    // The task refers to the locals of this function, so they must outlive it. Its result is
    // collected below before the function returns.
    auto staged = platform::post_blocking(
        [&] { return stage_download(folder, staging, *bytes, final_path); });
    std::expected<void, std::string> staged_result;
    // An exception thrown in the task surfaces at get() and is turned into an error text here,
    // like the other failures.
    try {
        staged_result = staged.get();
    } catch (const std::exception& e) {
        return std::unexpected("Drive download validation task failed: " + std::string(e.what()));
    }
    if (!staged_result) return std::unexpected(staged_result.error());

    emit_drive_transfer_progress(operation_id, "complete", size, size,
                                 "Portfolio snapshot verified");
    logging::info(LOG_TARGET, "Google Drive portfolio download completed operation_id={} bytes={}",
                  operation_id, size);
    // The name is the one from Drive, even if the caller gave another for the local file. Of
    // several parents only the first is reported, and none gives an empty value.
    return DriveDownloadedFile{.path = models::to_valid_utf8(final_path.string()),
                               .name = first.name,
                               .size = size,
                               .sha256 = digest,
                               .parent_folder_id = first.parents.empty()
                                                       ? std::nullopt
                                                       : std::optional(first.parents.front())};
}

// Copies the staged download to the destination and makes the record point there. On any error the
// record still names the staged file, which has not been removed by then.
std::expected<void, std::string> copy_drive_download(DriveDownloadedFile& download,
                                                     const fs::path& destination) {
    if (auto ok = portfolio_ops::backup_portfolio_with_sqlite(download.path, destination); !ok)
        return ok;
    std::error_code ec;
    // Resolved after the copy, since canonical needs an existing path, and before the staged file
    // is removed, so a failure here leaves the staged file in place.
    const auto canonical = fs::canonical(destination, ec);
    if (ec) return std::unexpected("failed to resolve saved Drive portfolio path: " + ec.message());
    remove_downloaded_snapshot(download.path);
    download.path = models::to_valid_utf8(canonical.string());
    return {};
}

// Saves a download as a plain local portfolio, possibly over an existing one. The checks, the
// flush and the loading of the links come before the copy, so a failure in any of them leaves the
// destination without the download.
std::expected<void, std::string> store_drive_download(db_store::AppHandle& app,
                                                      DriveDownloadedFile& download,
                                                      const fs::path& destination) {
    // The last component is empty for a path such as "folder/", which names no file.
    const auto last = destination.filename().string();
    if (last.empty() || last == "." || last == ".." || !models::is_valid_utf8(last))
        return std::unexpected(std::string("Choose a valid local portfolio filename"));
    MD_TRY(drive_download_target({}, last));
    std::error_code ec;
    // Fails for a destination that does not exist yet. The checks inside are then skipped, as a
    // new file can be neither the staged download nor the active portfolio.
    const auto canonical = fs::canonical(destination, ec);
    if (!ec) {
        fs::path active;
        if (auto a = workspace_store::active_document_path(app)) {
            active = *a;
        } else {
            MD_ASSIGN_OR_RETURN(auto db, db_store::portfolio_db_path(app));
            active = db;
        }
        // Copying a file onto itself and then removing the staged one would destroy the download.
        if (db_store::portfolio_paths_match(download.path, canonical))
            return std::unexpected(
                std::string("The local destination cannot be the staged Drive download"));
        // When the destination is the active portfolio, its pending changes are flushed before the
        // file is replaced. The timer is cancelled first, so no timed flush is left to run after
        // the copy.
        if (db_store::portfolio_paths_match(active, canonical)) {
            portfolio_ops::cancel_pending_portfolio_flush_timer(FLUSH_CANCEL_REASON);
            if (auto ok = portfolio_ops::flush_active_portfolio_to_disk(app); !ok) return ok;
        }
    }
    // The loaded links are not used here. The call makes an unreadable link store fail before the
    // destination is overwritten, rather than at the last step.
    MD_TRY(link_store::load_drive_links());
    if (auto ok = copy_drive_download(download, destination); !ok) return ok;
    // From here on download.path is the destination, because copy_drive_download has rewritten it.
    // The working copy and the links dropped are therefore those of the saved file, not of the
    // staged one.
    if (auto ok = workspace_store::discard_working_copy(app, download.path); !ok) return ok;
    // A plain file downloaded over a local portfolio belongs to no Drive collection.
    return link_store::remove_drive_links_for_local_path(download.path);
}

// Removes a staged file and its SQLite companions. Failures are only logged, so a caller whose
// copy has already succeeded does not fail over leftovers.
void remove_downloaded_snapshot(const fs::path& path) {
    auto warn = [](const fs::path& p, const std::error_code& ec) {
        logging::warn(
            LOG_TARGET,
            "drive_sync: failed to remove staged download file '{}' (os_error=Some({})): {}",
            p.string(), ec.value(), ec.message());
    };
    std::error_code ec;
    // A file that is already gone is no reason for a warning. The side files are tried in either
    // case, even when removing the main file failed.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) warn(path, ec);
    if (auto side = base::remove_sqlite_side_files(path, 1, 0); !side)
        warn(side.error().path, side.error().error);
}

}  // namespace morrowdesk::drive_sync
