/*
 * Decides whether a folder lies on local disk, inside a cloud sync folder or on a network mount,
 * and picks a local data folder accordingly. A LocationContext is first built from the
 * environment, the home folder and Dropbox's info.json, which gives a list of candidate sync roots
 * and a network test. Its classify resolves symlinks in the path and in each root, compares them
 * component by component, and asks the network test only if no root matches.
 * choose_local_data_root uses that verdict to keep the default folder or move to one under the
 * home folder.
 */
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "platform/platform.hpp"
#include "storage_location/storage_location.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace morrowdesk::storage_location {

std::string_view sync_client_name(SyncClient client) {
    switch (client) {
        case SyncClient::OneDrive:
            return "OneDrive";
        case SyncClient::Dropbox:
            return "Dropbox";
        case SyncClient::GoogleDrive:
            return "Google Drive";
    }
    // Reached only by a value outside the enumerators; the return keeps the function defined for
    // it.
    return "OneDrive";
}

// The phrases carry their own article because they are put into running text, as in "is inside a
// Dropbox folder". The client is read only for the sync folder tag.
std::string LocationKind::describe() const {
    switch (tag) {
        case Tag::Local:
            return "local storage";
        case Tag::SyncFolder:
            return "a " + std::string(sync_client_name(client)) + " folder";
        case Tag::Network:
            return "a network location";
    }
    return "local storage";
}

Environment Environment::from_process() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
        // "b=c". Entries without one are skipped.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// A variable set to the empty string counts as unset, which keeps callers from building paths out
// of an empty base.
std::optional<std::string> Environment::get(const std::string& name) const {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Comparison text only: bytes that are not valid UTF-8 are changed, so both sides of a match must
// go through it. Case is kept.
std::string normalize_for_matching(const fs::path& path) {
    return models::to_valid_utf8(path.native());
}

// Resolves symlinks for paths that need not exist yet. It drops trailing names until the remainder
// can be resolved, then appends them again: if /data links to /mnt/x and has no "new" in it,
// /data/new becomes /mnt/x/new. If nothing resolves, the path comes back unchanged.
fs::path canonicalize_existing_prefix(const fs::path& path) {
    std::error_code ec;
    fs::path candidate = path;
    fs::path rest;
    for (;;) {
        // A relative path runs out of names and ends at the empty path, which stands for the
        // current directory.
        fs::path probe = candidate.empty() ? fs::path(".") : candidate;
        auto canon = fs::canonical(probe, ec);
        if (!ec) {
            // canonical/"" adds the trailing separator that marks an existing path.
            return rest.empty() ? canon / "" : canon / rest;
        }
        if (candidate.empty()) return path;
        fs::path parent = candidate.parent_path();
        fs::path name = candidate.filename();
        // The root is its own parent; without this check a failure there would loop forever.
        if (parent == candidate) return path;
        rest = rest.empty() ? name : name / rest;
        candidate = parent;
    }
}

namespace {

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const auto& s = part.native();
        // Skips the empty part that a trailing separator produces, so "/a/b/" and "/a/b" compare
        // equal and have the same depth. The root "/" counts as a component, so "/a/b" has three.
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::size_t component_count(const fs::path& path) { return components(path).size(); }

// Compares whole names, so /home/u/OneDriveOld is not inside /home/u/OneDrive. An empty root
// matches nothing. Neither ".." nor symlinks are resolved here, so callers canonicalize first.
bool path_starts_with(const fs::path& path, const fs::path& root) {
    auto p = components(path);
    auto r = components(root);
    if (r.empty() || r.size() > p.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (p[i] != r[i]) return false;
    }
    return true;
}

namespace {

void add_dropbox_info(const fs::path& file, std::vector<std::pair<SyncClient, fs::path>>& roots) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions: malformed JSON gives a discarded value, and the file then adds
    // no roots, just like a missing one.
    auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    for (const char* key : {"personal", "business"}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_object()) continue;
        auto p = it->find("path");
        if (p == it->end() || !p->is_string()) continue;
        const auto& text = p->get_ref<const std::string&>();
        if (!text.empty()) roots.emplace_back(SyncClient::Dropbox, fs::path(text));
    }
}

}  // namespace

LocationContext LocationContext::from_environment() {
    return from_environment(Environment::from_process(), path_is_on_network_mount);
}

// Collects candidates without checking that they exist; one that is not there simply matches no
// path. The order matters, since classify lets the later of two equally deep roots win.
LocationContext LocationContext::from_environment(const Environment& env, NetworkTest network) {
    LocationContext ctx;
    ctx.is_network = std::move(network);
    // HOME stands where the Windows build reads USERPROFILE.
    std::optional<fs::path> home;
    if (auto h = env.get("HOME")) home = fs::path(*h);

    for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        if (auto v = env.get(var)) ctx.sync_roots.emplace_back(SyncClient::OneDrive, fs::path(*v));
    }
    if (home) {
        ctx.sync_roots.emplace_back(SyncClient::Dropbox, *home / "Dropbox");
        ctx.sync_roots.emplace_back(SyncClient::GoogleDrive, *home / "Google Drive");
        ctx.sync_roots.emplace_back(SyncClient::OneDrive, *home / "OneDrive");
        // Business accounts sync to folders with the organisation's name appended, which can only
        // be found by listing the home folder. If it cannot be listed, the fixed names above still
        // apply.
        std::error_code ec;
        fs::directory_iterator it(*home, ec);
        if (!ec) {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                const std::string name = it->path().filename().native();
                if (name.rfind("OneDrive - ", 0) == 0) {
                    ctx.sync_roots.emplace_back(SyncClient::OneDrive, it->path());
                } else if (name.rfind("Dropbox (", 0) == 0) {
                    ctx.sync_roots.emplace_back(SyncClient::Dropbox, it->path());
                }
            }
        }
    }
    if (auto v = env.get("LOCALAPPDATA"))
        add_dropbox_info(fs::path(*v) / "Dropbox" / "info.json", ctx.sync_roots);
    if (auto v = env.get("APPDATA"))
        add_dropbox_info(fs::path(*v) / "Dropbox" / "info.json", ctx.sync_roots);
    if (home) add_dropbox_info(*home / ".dropbox" / "info.json", ctx.sync_roots);
    return ctx;
}

// Picks the deepest sync root that contains the path, so a Dropbox folder nested in a OneDrive
// folder is reported as Dropbox. Sync roots take precedence over the network test, which may be
// unset and then counts as "not network".
LocationKind LocationContext::classify(const fs::path& path) const {
    // Target and roots are resolved in the same way; otherwise a symlink on one side would hide a
    // match.
    const fs::path target(normalize_for_matching(canonicalize_existing_prefix(path)));
    const std::pair<SyncClient, fs::path>* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& root : sync_roots) {
        const fs::path canon(normalize_for_matching(canonicalize_existing_prefix(root.second)));
        if (canon.empty() || !path_starts_with(target, canon)) continue;
        // Depth counts the root as listed; the later one wins a tie.
        std::size_t depth = component_count(root.second);
        if (best == nullptr || depth >= best_depth) {
            best = &root;
            best_depth = depth;
        }
    }
    if (best != nullptr) return LocationKind::sync_folder(best->first);
    if (is_network && is_network(target)) return LocationKind::network();
    return LocationKind::local();
}

// Returns a path without creating or moving anything. The default stays the answer when it is
// local, when no alternative can be formed, and when the alternative is not local either.
fs::path choose_local_data_root(const fs::path& default_root, const Environment& env,
                                const LocationContext& context) {
    auto kind = context.classify(default_root);
    if (kind.is_local()) return default_root;
    logging::warn(LOG_TARGET,
                  "local_data_root: '{}' is inside {}; looking for an alternative local directory",
                  default_root.string(), kind.describe());
    // The Linux counterpart of the per-user local application-data folder under the home
    // folder: ~/.local/share/<identifier>.
    auto home = env.get("HOME");
    fs::path last = default_root.filename();
    // A trailing separator leaves the filename empty; the name is then taken one level up, so
    // "/x/app/" still gives "app".
    if (last.empty()) last = default_root.parent_path().filename();
    if (!home || last.empty()) return default_root;
    fs::path alternative = fs::path(*home) / ".local" / "share" / last;
    if (context.classify(alternative).is_local()) return alternative;
    return default_root;
}

std::expected<fs::path, std::string> local_data_root() {
    auto folders = platform::resolve_folders();
    if (folders.data_dir.empty()) {
        return std::unexpected(std::string("failed to resolve local app data directory: ") +
                               "no data folder");
    }
    auto env = Environment::from_process();
    return choose_local_data_root(folders.data_dir, env,
                                  LocationContext::from_environment(env, path_is_on_network_mount));
}

// ---- network mounts ------------------------------------------------------------------------

bool fs_type_is_network(std::string_view t) {
    // Matches full type names as the kernel reports them, so a FUSE file system counts only if its
    // own "fuse." name is listed.
    static const std::set<std::string_view> kinds = {
        "nfs",         "nfs4",          "cifs",      "smb",
        "smb3",        "smbfs",         "ncpfs",     "afs",
        "ceph",        "glusterfs",     "9p",        "davfs",
        "fuse.sshfs",  "fuse.rclone",   "fuse.s3fs", "fuse.glusterfs",
        "fuse.davfs2", "fuse.curlftpfs"};
    return kinds.contains(t);
}

namespace {

// Mount points are written with octal escapes for characters such as the space, so
// "/mnt/my\040disk" becomes "/mnt/my disk". A backslash not followed by three octal digits is kept
// as it is.
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(oct), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// Finds the mount that holds the path by the longest matching mount point. With "/" on ext4 and
// /mnt/nas on nfs4, /mnt/nas/app matches both at depths 1 and 3, and the result is "nfs4". The
// path should be absolute and resolved, as classify passes it.
std::optional<std::string> mount_fs_type_for(const fs::path& path, std::string_view mountinfo) {
    std::optional<std::string> best;
    std::size_t best_depth = 0;
    bool found = false;
    std::istringstream in{std::string(mountinfo)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string f;
        while (fields >> f) parts.push_back(f);
        std::size_t dash = 0;
        // A variable number of optional fields starts at index 6 and ends with a lone "-"; the
        // type comes right after it. Zero can mean "not found" because the search starts later
        // than that.
        for (std::size_t i = 6; i < parts.size(); ++i) {
            if (parts[i] == "-") {
                dash = i;
                break;
            }
        }
        if (parts.size() < 5 || dash == 0 || dash + 1 >= parts.size()) continue;
        // Unescaped only after the line was split, since a decoded space would break the field
        // apart.
        fs::path mount_point(unescape_mount_field(parts[4]));
        std::size_t depth = component_count(mount_point);
        bool matches = mount_point == "/" || path_starts_with(path, mount_point);
        // On equal depth the later line wins, because a newer mount on the same point hides the
        // older one.
        if (matches && (!found || depth >= best_depth)) {
            found = true;
            best_depth = depth;
            best = parts[dash + 1];
        }
    }
    return best;
}

bool path_is_on_network_mount(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    // Without a readable mount table, the path counts as not being on a network.
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    auto type = mount_fs_type_for(path, ss.str());
    return type && fs_type_is_network(*type);
}

}  // namespace morrowdesk::storage_location
