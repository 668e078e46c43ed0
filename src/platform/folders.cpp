#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace morrowdesk::platform {
namespace fs = std::filesystem;

namespace {

fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    fs::path p(v);
    return p.is_absolute() ? p : fs::path{};
}

// The documents folder from user-dirs.dirs ("XDG_DOCUMENTS_DIR="$HOME/Docs""), when set.
fs::path documents_from_user_dirs(const fs::path& config_home, const fs::path& home) {
    std::ifstream in(config_home / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
        if (!v.empty() && v.front() == '/') return fs::path(v);
    }
    return {};
}

// The home folder the account database names for our user; empty when there is none.
std::string passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found != nullptr && found->pw_dir != nullptr ? std::string(found->pw_dir) : "";
}

}  // namespace

std::expected<fs::path, std::string> choose_home(std::string_view home_env,
                                                 std::string_view account_home) {
    // Never a shared folder such as /tmp: another local user could plant settings or links
    // there before we start.
    if (!home_env.empty() && fs::path(home_env).is_absolute()) return fs::path(home_env);
    if (!account_home.empty() && fs::path(account_home).is_absolute())
        return fs::path(account_home);
    return std::unexpected(
        "no usable home folder: HOME is empty or not an absolute path and the user account "
        "names no absolute home folder; set HOME to your home folder");
}

std::expected<fs::path, std::string> resolve_home() {
    const char* env = std::getenv("HOME");
    return choose_home(env != nullptr ? env : "", passwd_home());
}

Folders resolve_folders() {
    Folders f;
    // The start stops on a missing home (lib::run); a path that cannot be written keeps any
    // other caller from writing relative to the working folder.
    f.home_dir = resolve_home().value_or(fs::path("/nonexistent"));
    fs::path config_home = env_path("XDG_CONFIG_HOME");
    if (config_home.empty()) config_home = f.home_dir / ".config";
    fs::path data_home = env_path("XDG_DATA_HOME");
    if (data_home.empty()) data_home = f.home_dir / ".local" / "share";
    f.config_dir = config_home / APP_IDENTIFIER;
    f.data_dir = data_home / APP_IDENTIFIER;
    fs::path state_home = env_path("XDG_STATE_HOME");
    if (state_home.empty()) state_home = f.home_dir / ".local" / "state";
    f.log_dir = state_home / APP_IDENTIFIER / "logs";
    f.documents_dir = env_path("XDG_DOCUMENTS_DIR");
    if (f.documents_dir.empty())
        f.documents_dir = documents_from_user_dirs(config_home, f.home_dir);
    if (f.documents_dir.empty()) f.documents_dir = f.home_dir / "Documents";
    f.runtime_dir = env_path("XDG_RUNTIME_DIR");
    // Without a runtime folder the application's own folder in it is the data folder: one
    // level with the identifier, not two, keeps the socket's path short.
    if (f.runtime_dir.empty()) f.runtime_dir = data_home;
    return f;
}

fs::path resource_root() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    const fs::path here = exe.parent_path();
    if (fs::is_directory(here / "resources", ec)) return here;
    // The install layout keeps architecture-independent files under share/, per the FHS.
    const fs::path installed = (here / ".." / "share" / "morrowdesk").lexically_normal();
    if (fs::is_directory(installed, ec)) return installed;
    return here;
}

}  // namespace morrowdesk::platform
