// The manifest of one revision of a managed portfolio: its reader, its rules, its two written
// forms, the checks of a manifest file's Drive metadata and the revision graph.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base.hpp"
#include "drive_sync/answer_codec.hpp"
#include "drive_sync/drive_sync.hpp"
#include "drive_sync/internal.hpp"
#include "models/codec.hpp"
#include "native_utils/native_utils.hpp"

namespace morrowdesk::drive_sync {

namespace {

// Turns manifest text into a checked record, writes such records back as JSON, and works out which
// revisions of a collection are its heads. Parsing validates the fields of a single manifest,
// while the metadata checks judge the Drive file around its download. The graph step then takes
// the loaded records, tests each parent link it can resolve and returns the records that no other
// record names as a parent. The parent state for a sync is built from those heads. Failures travel
// as the error text of std::expected, and the functions share no mutable state.
constexpr std::size_t MAX_PARENTS = 32;
constexpr std::size_t MAX_ID_BYTES = 256;
constexpr std::size_t MAX_NAME_BYTES = 255;

// Code points below 32 and 127 to 159 (the latter as two-byte UTF-8: C2 80 to C2 9F).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Without the cast a signed char holding a UTF-8 byte would be negative and pass for a
        // code point below 32.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return true;
        if (c == 0xc2 && i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

// Upper-case digits are refused, so a checksum of unknown case has to be lowered first, as
// validate_manifest_file_metadata does.
bool is_lower_hex_64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Both kinds of slash count on every platform, so a\b.mwdb is refused on Linux too.
bool has_separator(std::string_view s) {
    return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of both
// written forms; moving a line changes the bytes and with them any hash of the file. Absent
// optional fields and an empty parent list leave no key at all.
nlohmann::ordered_json manifest_json(const DriveManifest& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["schemaVersion"] = m.schema_version;
    j["portfolioId"] = m.portfolio_id;
    j["revision"] = m.revision;
    // Unlike the other optional fields, a missing parent revision is written as an explicit null.
    j["parentRevision"] = m.parent_revision ? nlohmann::ordered_json(*m.parent_revision)
                                            : nlohmann::ordered_json(nullptr);
    if (m.manifest_file_id) j["manifestFileId"] = *m.manifest_file_id;
    if (!m.parent_manifest_file_ids.empty())
        j["parentManifestFileIds"] = m.parent_manifest_file_ids;
    j["snapshotId"] = m.snapshot_id;
    j["fileId"] = m.file_id;
    j["file"] = m.file;
    if (m.original_filename) j["originalFilename"] = *m.original_filename;
    if (m.source_operating_system) j["sourceOperatingSystem"] = *m.source_operating_system;
    if (m.source_computer_name) j["sourceComputerName"] = *m.source_computer_name;
    j["sha256"] = m.sha256;
    j["size"] = m.size;
    j["deviceId"] = m.device_id;
    j["createdAt"] = m.created_at;
    return j;
}

// Older or sparse records still give a full head: a fixed name replaces a missing original
// filename, and the manifest's own creation time replaces a missing Drive modification time.
DriveRevisionHead head_of(const DriveManifestRecord& r) {
    return {.manifest_file_id = r.manifest_file.id,
            .revision = r.manifest.revision,
            .name = r.manifest.original_filename.value_or("Portfolio.mwdb"),
            .modified_time = r.manifest_file.modified_time.value_or(r.manifest.created_at),
            .source_operating_system = r.manifest.source_operating_system,
            .source_computer_name = r.manifest.source_computer_name};
}

}  // namespace

std::expected<DriveManifest, std::string> read_drive_manifest(std::string_view text) {
    return models::parse_record_text<DriveManifest>(text);
}

// Parses the text twice: a generic pass separates broken syntax from a missing portfolio id, then
// the typed reader fills the record. The rules are checked against the manifest's own portfolio
// id, so that comparison cannot fail here; a caller that wants a particular portfolio must compare
// the id itself.
std::expected<DriveManifest, std::string> DriveManifest::parse_current_json(std::string_view text) {
    // The false turns exceptions off, so malformed text comes back as a discarded value.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // The record reader names the position of the syntax failure.
        auto r = read_drive_manifest(text);
        return std::unexpected("invalid Drive manifest JSON: " +
                               (r ? std::string("malformed JSON") : r.error()));
    }
    // The order of the tests matters: indexing a value that is not an object, or reading a string
    // from another type, makes nlohmann throw.
    if (!value.is_object() || !value.contains("portfolioId") || !value["portfolioId"].is_string() ||
        is_blank(value["portfolioId"].get<std::string>()))
        return std::unexpected(std::string("Drive manifest portfolio identity is missing"));
    auto manifest = read_drive_manifest(text);
    if (!manifest) return std::unexpected("invalid Drive manifest JSON: " + manifest.error());
    MD_TRY(manifest->validate(manifest->portfolio_id));
    return manifest;
}

// The first broken rule is the one reported, and some later tests rely on earlier ones having
// passed.
std::expected<void, std::string> DriveManifest::validate(std::string_view expected) const {
    auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
    if (schema_version != 1)
        return fail("unsupported Drive manifest schema version: " + std::to_string(schema_version));
    if (portfolio_id != expected)
        return fail("Drive manifest portfolio identity does not match the selected portfolio");
    if (revision == 0) return fail("Drive manifest revision must be greater than zero");
    // Revision 0 is already refused, so the subtraction cannot wrap. Revision 5 needs parent
    // revision 4; revision 1 needs none, and even an explicit parent of 0 is refused for it.
    if (parent_revision ? (revision == 1 || *parent_revision != revision - 1) : revision != 1)
        return fail("Drive manifest parent revision is inconsistent");
    // An empty list is allowed for later revisions too: revision 4 may name parent revision 3
    // without giving any file id.
    if ((revision == 1 && !parent_manifest_file_ids.empty()) ||
        parent_manifest_file_ids.size() > MAX_PARENTS)
        return fail("Drive manifest parent identities are inconsistent");
    // The views point into the manifest's own strings, which outlive the set. A failed insert
    // reveals a repeated id.
    std::set<std::string_view> seen;
    for (const auto& id : parent_manifest_file_ids)
        if (is_blank(id) || id.size() > MAX_ID_BYTES || !seen.insert(id).second)
            return fail("Drive manifest parent identity is invalid");
    // This id alone must be pure ASCII; the parent ids above are only tested for blankness, length
    // and repetition.
    if (manifest_file_id &&
        (is_blank(*manifest_file_id) || manifest_file_id->size() > MAX_ID_BYTES ||
         std::any_of(manifest_file_id->begin(), manifest_file_id->end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; })))
        return fail("Drive manifest identity is invalid");
    for (const auto& [name, value] :
         {std::pair{"snapshotId", &snapshot_id}, std::pair{"fileId", &file_id},
          std::pair{"deviceId", &device_id}})
        if (is_blank(*value) || value->size() > MAX_ID_BYTES)
            return fail("Drive manifest " + std::string(name) + " is invalid");
    if (file.empty() || file.size() > MAX_NAME_BYTES || has_separator(file) ||
        !file.ends_with(".mwdb"))
        return fail("Drive manifest snapshot filename is invalid");
    // The limit counts bytes, not characters: 125 two-byte letters plus the five bytes of the
    // suffix reach exactly 255. The suffix test is case-sensitive.
    if (original_filename &&
        (original_filename->empty() || original_filename->size() > MAX_NAME_BYTES ||
         has_separator(*original_filename) || has_control_character(*original_filename) ||
         !original_filename->ends_with(".mwdb")))
        return fail("Drive manifest original filename is invalid");
    // One star gives the optional, two give its string, so an absent value is skipped and a
    // present one must not be blank.
    for (const auto* source : {&source_operating_system, &source_computer_name})
        if (*source && ((*source)->size() > MAX_NAME_BYTES || is_blank(**source) ||
                        has_control_character(**source)))
            return fail("Drive manifest source computer metadata is invalid");
    if (size == 0) return fail("Drive manifest snapshot size must be greater than zero");
    if (!is_lower_hex_64(sha256))
        return fail("Drive manifest SHA-256 must be 64 lowercase hexadecimal characters");
    // Only the success of the parse counts; the timestamp stays in its original text form.
    if (!native_utils::parse_rfc3339(created_at))
        return fail("Drive manifest createdAt must be an RFC 3339 timestamp");
    return {};
}

// The strings must be valid UTF-8, since nlohmann's dump throws on anything else; the compact form
// below has the same need.
std::string drive_manifest_file_text(const DriveManifest& manifest) {
    return manifest_json(manifest).dump(2);
}

std::string drive_manifest_result_text(const DriveManifest& manifest) {
    return manifest_json(manifest).dump();
}

// Revision 42 with id X gives database-revision-000042-X.json. Numbers beyond six digits are
// written in full, and the size test keeps the unsigned subtraction from wrapping. Revision 1 has
// a fixed name, so its id is ignored.
std::string drive_manifest_file_name(std::uint64_t revision, std::string_view manifest_file_id) {
    if (revision == 1) return std::string(DRIVE_CURRENT_MANIFEST_NAME);
    std::string number = std::to_string(revision);
    if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
    return "database-revision-" + number + "-" + std::string(manifest_file_id) + ".json";
}

std::string drive_revision_head_json_text(const DriveRevisionHead& h) {
    return models::write_record(h);
}

// Decides whether a file may be downloaded as a manifest and hands back the size, version and
// checksum that the download is held to. A missing checksum is accepted and leaves sha256 empty.
std::expected<ValidatedManifestMetadata, std::string> validate_manifest_file_metadata(
    const DriveDownloadMetadata& m, std::string_view expected_file_id) {
    auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
    if (m.id != expected_file_id)
        return fail("Google Drive returned metadata for a different manifest");
    if (m.drive_id) return fail("Shared Drive portfolios are not supported");
    // Types with this prefix are Google's own document kinds, which have no plain file content to
    // download.
    if (!is_drive_manifest_name(m.name) || m.mime_type.starts_with("application/vnd.google-apps."))
        return fail("Selected Google Drive file is not an Morrowdesk portfolio manifest");
    if (!m.capabilities || m.capabilities->can_download != true)
        return fail("Google Drive does not allow this portfolio manifest to be downloaded");
    if (!m.version || is_blank(*m.version))
        return fail("Google Drive manifest is missing version metadata");
    std::uint64_t size = 0;
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull cannot
    // throw for range. The digit test also shuts out the signs and leading spaces stoull would
    // accept.
    const bool digits =
        m.size && !m.size->empty() && m.size->size() <= 19 &&
        std::all_of(m.size->begin(), m.size->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) size = std::stoull(*m.size);
    if (!digits || size < 1 || size > DRIVE_MANIFEST_MAX_BYTES)
        return fail("Google Drive manifest size is missing or exceeds the limit");
    std::optional<std::string> sha;
    if (m.sha256_checksum) {
        sha = base::ascii_lower(*m.sha256_checksum);
        if (!is_lower_hex_64(*sha))
            return fail("Google Drive returned an invalid manifest checksum");
    }
    return ValidatedManifestMetadata{.size = size, .version = *m.version, .sha256 = std::move(sha)};
}

// The version is not compared, so a version bump that leaves these five fields alone does not
// count as a change.
bool drive_manifest_metadata_is_unchanged(const DriveDownloadMetadata& a,
                                          const DriveDownloadMetadata& b) {
    return a.id == b.id && a.name == b.name && a.parents == b.parents && a.size == b.size &&
           a.sha256_checksum == b.sha256_checksum;
}

// With A at revision 1 and B and C both at revision 2 naming A as parent, A is referenced and the
// heads are B and C.
std::expected<std::vector<DriveRevisionHead>, std::string> drive_manifest_heads(
    const std::vector<DriveManifestRecord>& records) {
    std::map<std::string, const DriveManifestRecord*> index;
    // The pointers stay valid because the records are not changed while the index lives.
    for (const auto& r : records) index[r.manifest_file.id] = &r;  // a repeated id: the later one
    std::set<std::string> referenced;
    for (const auto& r : records) {
        const auto& m = r.manifest;
        if (m.revision == 1 && !m.parent_manifest_file_ids.empty())
            return std::unexpected(std::string("Revision 1 cannot have parent manifests"));
        std::optional<std::uint64_t> highest;
        for (const auto& id : m.parent_manifest_file_ids) {
            auto it = index.find(id);
            if (it == index.end()) continue;  // a parent outside the collection asks nothing more
            const auto& parent = it->second->manifest;
            // Demanding a lower revision for each parent rules out cycles, including a manifest
            // that names itself.
            if (parent.portfolio_id != m.portfolio_id || parent.revision >= m.revision)
                return std::unexpected(
                    std::string("Drive revision parent identity is inconsistent"));
            referenced.insert(id);
            highest = std::max(highest.value_or(0), parent.revision);
        }
        // Only the highest known parent must sit directly below: a merge of revisions 4 and 6 has
        // to be revision 7 with parent revision 6. With no parent in the collection nothing is
        // compared.
        if (highest && (m.parent_revision != highest || m.revision != *highest + 1))
            return std::unexpected(std::string("Drive revision chain is inconsistent"));
    }
    std::vector<DriveRevisionHead> heads;
    for (const auto& r : records)
        if (!referenced.contains(r.manifest_file.id)) heads.push_back(head_of(r));
    // Newest first, with ties settled by file id, so the result does not depend on the listing
    // order.
    std::stable_sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
        if (a.revision != b.revision) return a.revision > b.revision;
        return a.manifest_file_id < b.manifest_file_id;
    });
    // Links point to lower revisions only, so with distinct file ids this is reached just for an
    // empty collection.
    if (heads.empty())
        return std::unexpected(std::string("Google Drive portfolio has no manifest head"));
    return heads;
}

std::expected<DriveSyncParentState, std::string> drive_sync_parent_state(
    const link_store::DrivePortfolioLink& link, const std::vector<DriveManifestRecord>& records) {
    // An empty collection has no heads to ask, so the link's base revision stands in as the
    // highest one. Otherwise the link is not consulted.
    if (records.empty())
        return DriveSyncParentState{.highest_revision = link.base_revision,
                                    .is_new_collection = true};
    MD_ASSIGN_OR_RETURN(auto heads, drive_manifest_heads(records));
    DriveSyncParentState state;
    for (const auto& h : heads) {
        state.head_manifest_file_ids.push_back(h.manifest_file_id);
        state.highest_revision = std::max(state.highest_revision, h.revision);
    }
    // The ids are sorted by text while heads stays newest first, so equal positions in the two
    // lists need not match.
    std::sort(state.head_manifest_file_ids.begin(), state.head_manifest_file_ids.end());
    state.heads = std::move(heads);
    return state;
}

// A generated name starting with database- gives way to the folder's name: folder Savings shows as
// Savings.mwdb, and a folder already ending in the suffix does not get it twice.
std::string drive_portfolio_display_filename(const DriveManifest& manifest,
                                             std::string_view folder_name) {
    if (manifest.original_filename) return *manifest.original_filename;
    if (manifest.file.size() >= 9 && manifest.file.starts_with("database-")) {
        if (folder_name.ends_with(".mwdb")) return std::string(folder_name);
        return std::string(folder_name) + ".mwdb";
    }
    return manifest.file;
}

}  // namespace morrowdesk::drive_sync
