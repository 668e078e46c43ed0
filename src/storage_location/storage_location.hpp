#pragma once
// Where working copies may live: the local data root, kept out of cloud-synchronised folders and
// network mounts, and the classification of a path behind that choice.
//
//   auto root = storage_location::local_data_root();          // expected<path, string>
//   auto kind = storage_location::LocationContext::from_environment().classify(doc);
//   logging::info(target, "'{}' is {}", doc.string(), kind.describe());

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morrowdesk::storage_location {

namespace fs = std::filesystem;

inline constexpr std::string_view LOG_TARGET = "app_lib::storage_location";

enum class SyncClient { OneDrive, Dropbox, GoogleDrive };
std::string_view sync_client_name(SyncClient client);

struct LocationKind {
    enum class Tag { Local, SyncFolder, Network };
    Tag tag = Tag::Local;
    SyncClient client = SyncClient::OneDrive;  // meaningful for SyncFolder only

    static LocationKind local() { return {}; }
    static LocationKind sync_folder(SyncClient c) { return {Tag::SyncFolder, c}; }
    static LocationKind network() { return {Tag::Network, SyncClient::OneDrive}; }
    bool is_local() const { return tag == Tag::Local; }
    // "local storage", "a Dropbox folder", "a network location".
    std::string describe() const;
    bool operator==(const LocationKind& o) const {
        return tag == o.tag && (tag != Tag::SyncFolder || client == o.client);
    }
};

// A snapshot of the environment variables the classification reads. Empty values count as
// unset.
struct Environment {
    std::map<std::string, std::string> vars;
    static Environment from_process();
    std::optional<std::string> get(const std::string& name) const;
};

// Answers whether a path lies on a network file system (NFS, SMB/CIFS, sshfs and the like).
using NetworkTest = std::function<bool(const fs::path&)>;

struct LocationContext {
    // (client, root folder) in the order found; may repeat and name folders that do not exist.
    std::vector<std::pair<SyncClient, fs::path>> sync_roots;
    NetworkTest is_network;  // empty: never network

    // From the process environment, with the mount table as the network test.
    static LocationContext from_environment();
    static LocationContext from_environment(const Environment& env, NetworkTest is_network);

    LocationKind classify(const fs::path& path) const;
};

// The folder that holds the workspace registry, the working copies and the staging copies.
// Not created here. Fails only when the per-user data folder cannot be named.
std::expected<fs::path, std::string> local_data_root();
// The same decision for a given default root and environment (tests, and the shell's wiring).
fs::path choose_local_data_root(const fs::path& default_root, const Environment& env,
                                const LocationContext& context);

// The path as text for comparisons (invalid UTF-8 replaced); paths are case-sensitive here.
std::string normalize_for_matching(const fs::path& path);
// The canonical form of the longest existing leading part with the rest appended; an existing
// path gets a trailing separator. The path unchanged when nothing of it exists.
fs::path canonicalize_existing_prefix(const fs::path& path);
// Component-wise "root is a leading part of path" (doubled and trailing separators ignored).
bool path_starts_with(const fs::path& path, const fs::path& root);
std::size_t component_count(const fs::path& path);

// Network file systems by type name as the mount table writes it ("nfs4", "cifs",
// "fuse.sshfs", ...).
bool fs_type_is_network(std::string_view fs_type);
// The file-system type of the mount that holds `path` (already canonical), from the text of
// /proc/self/mountinfo; none when no mount matches.
std::optional<std::string> mount_fs_type_for(const fs::path& path, std::string_view mountinfo);
// The default network test: the mount table of this process.
bool path_is_on_network_mount(const fs::path& path);

}  // namespace morrowdesk::storage_location
