// The verified reading of every manifest of one collection folder: metadata, content and
// metadata again for each, one request after another.

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "models/json_error.hpp"

namespace morrowdesk::drive_sync {

// Lists a folder and, for each file with a manifest name, reads its metadata, downloads and parses
// its content, then reads the metadata again, so content is accepted only if the compared fields
// held still around the download. The first failure ends the whole load instead of giving a
// shorter list, since a dropped manifest would make its parents look like heads to
// drive_manifest_heads. Files with other names, or no longer in the folder, are merely skipped.
std::expected<std::vector<DriveManifestRecord>, std::string> load_drive_manifest_records(
    const sidecar_runtime::HttpClient& client, std::string_view access_token,
    std::string_view folder_id, const std::optional<std::string>& expected_portfolio_id) {
    MD_ASSIGN_OR_RETURN(auto listed, list_drive_folder_files(client, access_token, folder_id));
    std::vector<DriveManifestRecord> records;
    for (auto& file : listed) {
        if (!is_drive_manifest_name(file.name)) continue;
        MD_ASSIGN_OR_RETURN(auto first, get_drive_download_metadata(client, access_token, file.id));
        MD_ASSIGN_OR_RETURN(auto checked, validate_manifest_file_metadata(first, file.id));
        // Moved out of the collection since the listing: no longer one of its manifests.
        if (std::find(first.parents.begin(), first.parents.end(), folder_id) == first.parents.end())
            continue;
        // The rules below judge the revision by the listed name, so it must still be the current
        // one.
        if (first.name != file.name)
            return std::unexpected(
                std::string("Google Drive manifest name changed during graph discovery"));
        // The listing entry ends up in the record, so it takes over the fresher values; its
        // modification time stays as listed.
        file.mime_type = first.mime_type;
        file.size = first.size;
        file.version = checked.version;
        file.parents = first.parents;
        file.capabilities = first.capabilities;

        MD_ASSIGN_OR_RETURN(auto url, build_drive_file_url(file.id, true));
        auto body = fetch_bounded(client, url, access_token, std::chrono::seconds(30), checked.size,
                                  DRIVE_MANIFEST_MAX_BYTES, {});
        if (!body) {
            const auto& e = body.error();
            switch (e.kind) {
                case BoundedFetchError::Status:
                    return std::unexpected("Google Drive manifest read failed with HTTP " +
                                           http_status_text(e.status));
                case BoundedFetchError::Length:
                    return std::unexpected(
                        std::string("Google Drive manifest length does not match its metadata"));
                case BoundedFetchError::Exceeded:
                    return std::unexpected(
                        std::string("Google Drive manifest exceeded its declared size"));
                case BoundedFetchError::Read:
                    return std::unexpected("failed to read Drive manifest bytes: " + e.detail);
                default:
                    return std::unexpected("Google Drive manifest read failed: " + e.detail);
            }
        }
        // The checksum is optional, so without one this is the remaining test that the content
        // matches its metadata.
        if (body->size() != checked.size)
            return std::unexpected(
                std::string("Google Drive manifest size does not match its metadata"));
        if (checked.sha256 && sha256_hex(*body) != *checked.sha256)
            return std::unexpected(
                std::string("Google Drive manifest checksum verification failed"));
        if (!models::is_valid_utf8(*body))
            return std::unexpected(
                std::string("Google Drive manifest is not valid UTF-8: invalid UTF-8 sequence"));
        MD_ASSIGN_OR_RETURN(auto manifest, DriveManifest::parse_current_json(*body));
        const bool named_current = file.name == DRIVE_CURRENT_MANIFEST_NAME;
        const bool named_revision = file.name.starts_with("database-revision-");
        // Parsing compared the portfolio id only with itself, so the expected one is tested here.
        // The name must also fit the scheme of drive_manifest_file_name: the fixed name for
        // revision 1, the numbered form for later ones.
        if ((expected_portfolio_id && *expected_portfolio_id != manifest.portfolio_id) ||
            (manifest.manifest_file_id && *manifest.manifest_file_id != file.id) ||
            (named_current && manifest.revision != 1) || (named_revision && manifest.revision == 1))
            return std::unexpected(
                std::string("Google Drive manifest identity does not match its file"));
        // From here on the record carries its file id, even when the manifest text leaves it out.
        if (!manifest.manifest_file_id) manifest.manifest_file_id = file.id;

        MD_ASSIGN_OR_RETURN(auto second,
                            get_drive_download_metadata(client, access_token, file.id));
        // Just the success matters; the values from the first reading stay in use.
        MD_TRY(validate_manifest_file_metadata(second, file.id));
        if (!drive_manifest_metadata_is_unchanged(first, second))
            return std::unexpected(
                std::string("Google Drive manifest changed during revision discovery"));
        // This moves from file, so it has to come after the last use of its id.
        records.push_back({.manifest = std::move(manifest), .manifest_file = std::move(file)});
    }
    return records;
}

}  // namespace morrowdesk::drive_sync
