#pragma once
// Private to the publications: the transfer permit held for one command, canonical paths and
// the outcome's JSON form.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/base.hpp"
#include "drive_sync/drive_sync.hpp"

namespace morrowdesk::drive_sync::upload::detail {

// Holds the single Drive transfer permit until released or destroyed.
class TransferPermit {
public:
    static std::optional<TransferPermit> try_take() {
        if (!INITIAL_SAVE_LOCK.try_acquire()) return std::nullopt;
        return TransferPermit();
    }
    TransferPermit(TransferPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    TransferPermit& operator=(TransferPermit&&) = delete;
    ~TransferPermit() { release(); }
    void release() {
        if (std::exchange(held_, false)) INITIAL_SAVE_LOCK.release();
    }

private:
    TransferPermit() = default;
    bool held_ = true;
};

inline std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

inline std::string now_text() { return journal_time_text(std::chrono::system_clock::now()); }

// Writes the manifest of one publication of the journal's snapshot beside it for upload: the
// first (no parent) or a revision following `parent_revision` and its head manifests.
inline std::expected<void, std::string> stage_publication_manifest(
    const InitialSaveJournal& j, const std::string& snapshot_id, const std::string& file_name,
    std::uint64_t revision, std::optional<std::uint64_t> parent_revision,
    std::vector<std::string> parent_ids, const std::filesystem::path& staged) {
    DriveManifest manifest{
        .schema_version = 1,
        .portfolio_id = j.portfolio_id,
        .revision = revision,
        .parent_revision = parent_revision,
        .manifest_file_id = j.manifest_file_id,
        .parent_manifest_file_ids = std::move(parent_ids),
        .snapshot_id = snapshot_id,
        .file_id = snapshot_id,
        .file = file_name,
        .original_filename = file_name,
        .source_operating_system = j.source_operating_system,
        .source_computer_name = j.source_computer_name,
        .sha256 = j.snapshot_sha256,
        .size = j.snapshot_size,
        .device_id = j.device_id,
        .created_at = j.created_at,
    };
    MD_TRY(manifest.validate(j.portfolio_id));
    return link_store::write_drive_metadata_text(staged, drive_manifest_file_text(manifest));
}

// A document linked to a same-named Drive portfolio whose copy differs from it waits for the
// user's choice. Until the user uploads this copy or opens the Drive copy, a sync must answer
// with the conflict again instead of publishing over the Drive copy (the link alone says the
// local copy descends from that revision, which it does not). One file per account and
// document, keyed like the save journal, holding the portfolio id as a JSON string.
inline constexpr std::string_view UNRESOLVED_LINKS_DIR = "drive-unresolved-links";

inline std::filesystem::path unresolved_link_marker(const std::filesystem::path& app_dir,
                                                    std::string_view subject,
                                                    std::string_view path_text) {
    return app_dir / UNRESOLVED_LINKS_DIR / (save_journal_key(subject, path_text) + ".json");
}

inline std::expected<void, std::string> mark_link_unresolved(const std::filesystem::path& app_dir,
                                                             std::string_view subject,
                                                             std::string_view path_text,
                                                             std::string_view portfolio_id) {
    const auto file = unresolved_link_marker(app_dir, subject, path_text);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(std::string("Could not create Drive save staging directory"));
    return link_store::write_drive_metadata_text(file,
                                                 nlohmann::json(std::string(portfolio_id)).dump());
}

// True while the marker names this portfolio; a marker that cannot be read counts as set, so
// a damaged file never lets a sync publish without asking.
inline bool link_is_unresolved(const std::filesystem::path& app_dir, std::string_view subject,
                               std::string_view path_text, std::string_view portfolio_id) {
    const auto file = unresolved_link_marker(app_dir, subject, path_text);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return false;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return true;
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (!parsed.is_string()) return true;
    return parsed.get<std::string>() == portfolio_id;
}

inline void clear_unresolved_link(const std::filesystem::path& app_dir, std::string_view subject,
                                  std::string_view path_text) {
    std::error_code ignored;
    std::filesystem::remove(unresolved_link_marker(app_dir, subject, path_text), ignored);
}

}  // namespace morrowdesk::drive_sync::upload::detail
