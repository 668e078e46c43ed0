// The updater's settings: built in, replaced for a run by the environment (tests point the
// feed at 127.0.0.1 and sign with a key of their own).

#include <cstdlib>

#include "app_info_ops/app_info_ops.hpp"
#include "updater/updater.hpp"

namespace morrowdesk::updater {

// Builds the updater's settings afresh on each call, and works out from such settings where the
// program is installed and which folder the feed lies in.
std::string_view build_update_endpoint();
std::string_view build_update_pubkey();
std::string_view build_update_install_prefix();

namespace {
std::string setting(const char* env_name, std::string_view built_in) {
    const char* value = std::getenv(env_name);
    // A variable set to an empty string counts as unset, so it cannot blank out a built-in value.
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}
}  // namespace

UpdaterConfig current_config() {
    return UpdaterConfig{
        .endpoint = setting("MORROWDESK_UPDATE_ENDPOINT", build_update_endpoint()),
        .pubkey = setting("MORROWDESK_UPDATE_PUBKEY", build_update_pubkey()),
        .current_version = app_info_ops::app_version(),
        .install_prefix =
            setting("MORROWDESK_UPDATE_INSTALL_PREFIX", build_update_install_prefix()),
    };
}

std::filesystem::path installed_executable(const UpdaterConfig& config) {
    // An empty prefix is the case that install_package hands to the package manager, hence the
    // fixed system path.
    if (config.install_prefix.empty()) return "/usr/bin/morrowdesk";
    return config.install_prefix / "bin" / "morrowdesk";
}

std::string downloads_page_url(std::string_view endpoint) {
    const auto slash = endpoint.rfind('/');
    const auto scheme = endpoint.find("://");
    // Without a path the last slash belongs to "://": in an https address it is at 7, below 5 + 3,
    // so a slash is appended instead of the host being cut off.
    if (slash == std::string_view::npos ||
        (scheme != std::string_view::npos && slash < scheme + 3)) {
        return std::string(endpoint) + "/";
    }
    return std::string(endpoint.substr(0, slash + 1));
}

}  // namespace morrowdesk::updater
