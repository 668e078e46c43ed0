#pragma once
// Linked local portfolios: which local documents belong to which Drive portfolio, kept in
// "drive-links-v1.json" in the roaming configuration folder; every change is a whole-file atomic
// rewrite under one lock.
//
//   auto links = drive_sync::link_store::load_drive_links();
//   drive_sync::link_store::save_drive_link(link);
//
// Included by drive_sync/drive_sync.hpp; other modules include that.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::drive_sync::link_store {

inline constexpr std::string_view DRIVE_LINK_STORE_FILE_NAME = "drive-links-v1.json";
inline constexpr std::string_view LOCK_POISONED = "Drive link metadata lock poisoned";

enum class DriveLocalChangeState { Clean, PendingUpload };

struct DrivePortfolioLink {
    std::string account_sub;
    std::string portfolio_id;
    std::string manifest_file_id;
    std::optional<std::string> snapshot_folder_id;
    std::string display_name;
    std::string local_working_copy_path;
    std::uint64_t base_revision = 0;
    std::string baseline_snapshot_id;
    std::string baseline_sha256;
    std::uint64_t baseline_size = 0;
    std::string manifest_version;
    DriveLocalChangeState local_change_state = DriveLocalChangeState::Clean;
    std::optional<std::string> last_successful_sync_at;
    bool operator==(const DrivePortfolioLink&) const = default;
};

struct DriveLinkMetadataStore {
    std::uint32_t schema_version = 1;
    std::vector<DrivePortfolioLink> links;
    bool operator==(const DriveLinkMetadataStore&) const = default;
};

// Numbers the temporary files of every Drive metadata write of this process.
extern std::atomic<std::uint64_t> DRIVE_LINK_STORE_WRITE_ID;

// Whole-file replacement of a small metadata file: a new temporary sibling
// ("<target>.<pid>.<n>.tmp", the extension "json" kept), written and fsynced, renamed over the
// target, then the folder fsynced. `content` is the record's indented JSON text.
std::expected<void, std::string> write_drive_metadata_text(const std::filesystem::path& target,
                                                           std::string_view content);
// The temporary sibling name for counter value n (exposed for tests).
std::filesystem::path staged_metadata_path(const std::filesystem::path& target, std::uint64_t n);

std::expected<std::filesystem::path, std::string> drive_link_store_path();

bool same_local_path(std::string_view a, std::string_view b);
std::expected<void, std::string> validate_drive_link(const DrivePortfolioLink& link);
std::expected<void, std::string> validate_drive_links(const std::vector<DrivePortfolioLink>& links);
bool existing_drive_link_has_local_copy(const std::vector<DrivePortfolioLink>& links,
                                        std::string_view account_sub,
                                        std::string_view portfolio_id);

// Without the lock: for the operations below (and tests).
std::expected<DriveLinkMetadataStore, std::string> read_drive_link_store(
    const std::filesystem::path& file);
std::expected<void, std::string> write_drive_link_store(const std::filesystem::path& file,
                                                        const DriveLinkMetadataStore& store);
std::expected<void, std::string> upsert_drive_link(const std::filesystem::path& file,
                                                   DrivePortfolioLink link);
std::expected<DriveLinkMetadataStore, std::string> recover_drive_link_store(
    const std::filesystem::path& file, const std::optional<std::string>& active_path);
std::expected<void, std::string> remove_drive_links_at_path(const std::filesystem::path& file,
                                                            std::string_view local_path);

// Each takes DRIVE_LINK_STORE_LOCK for its whole read-modify-write.
std::expected<void, std::string> save_drive_link(DrivePortfolioLink link);
std::expected<std::vector<DrivePortfolioLink>, std::string> load_drive_links();
// A damaged store does not stop the activation: it is renamed aside
// ("drive-links-v1.json.damaged-<UTC time>"), reported at Error, and the activation goes on.
std::expected<void, std::string> prepare_drive_link_for_activation(const std::string& path);
std::expected<void, std::string> remove_drive_links_for_local_path(const std::string& path);
std::expected<void, std::string> mark_drive_link_pending_upload(const std::string& path);

// The compact JSON array of links as the command boundary carries it.
std::string links_json_text(const std::vector<DrivePortfolioLink>& links);

// Tests: replaces the baseline test the recovery runs (empty restores the real one).
using BaselineTest = std::function<std::expected<bool, std::string>(
    const std::filesystem::path&, std::uint64_t, std::string_view)>;
void set_baseline_test_for_testing(BaselineTest test);
// Tests: clears the poisoned mark of the store lock.
void clear_lock_poison_for_testing();
}  // namespace morrowdesk::drive_sync::link_store
