// Where a Node.js executable for the sidecar comes from, the install feature switch and the
// runtime status. Everything is read afresh on every call.

#include <cstdlib>
#include <mutex>

#include "base/base.hpp"
#include "models/json_error.hpp"
#include "models/sidecar.hpp"
#include "platform/platform.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::sidecar_runtime {

// Finds the Node.js executable for the sidecar by trying four places in a fixed order: the
// environment override, the user data folder, the resource folder and a build-time development
// folder. find_node walks that order; the command path and the status report both go through it,
// so they agree on the winner. The resolve functions for single places give nullopt when nothing
// lies there. The one piece of shared state is a resource folder override, guarded by a mutex.
std::string_view js_runtime_dev_resources_dir();  // build setting (build_settings.cpp)

namespace fs = std::filesystem;

namespace {

std::mutex RESOURCE_DIR_MUTEX;
std::optional<fs::path> RESOURCE_DIR_OVERRIDE;

std::string trim_unicode(std::string_view s) {
    return std::string(base::trim_unicode_whitespace(s));
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // Text that is not valid UTF-8 counts as unset. A variable set to nothing still comes back, as
    // an empty string.
    if (v == nullptr || !models::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool location_present(const fs::path& p) {
    std::error_code ec;
    // The status is taken of the entry itself, not of a link's target, so a dangling link counts
    // as present. A failed lookup counts as absent.
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::optional<fs::path> resource_dir() {
    {
        std::lock_guard lock(RESOURCE_DIR_MUTEX);
        if (RESOURCE_DIR_OVERRIDE) return *RESOURCE_DIR_OVERRIDE;
    }
    // Beside the executable in a build tree, <prefix>/share/morrowdesk when installed.
    fs::path root = platform::resource_root();
    // An empty root must not go on to node_in, where the joined path would be relative to the
    // current folder.
    if (root.empty()) return std::nullopt;
    return root;
}

std::optional<fs::path> node_in(const fs::path& base) {
    fs::path p = base / "sidecar-runtime" / std::string(JS_RUNTIME_NODE_RELATIVE_PATH);
    if (location_present(p)) return p;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> js_runtime_resource_dir() { return resource_dir(); }

void set_resource_dir_for_testing(std::optional<fs::path> dir) {
    std::lock_guard lock(RESOURCE_DIR_MUTEX);
    RESOURCE_DIR_OVERRIDE = std::move(dir);
}

std::expected<fs::path, std::string> user_data_runtime_root() {
    const platform::Folders folders = platform::resolve_folders();
    if (folders.data_dir.empty())
        return std::unexpected(std::string("failed to resolve app data dir: no data folder"));
    return folders.data_dir / "sidecar-runtime";
}

std::optional<fs::path> resolve_user_data_runtime_node_path() {
    auto root = user_data_runtime_root();
    if (!root) return std::nullopt;
    fs::path p = *root / "current" / std::string(JS_RUNTIME_NODE_RELATIVE_PATH);
    if (location_present(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> resolve_bundled_runtime_node_path() {
    const auto dir = resource_dir();
    if (!dir) return std::nullopt;
    return node_in(*dir);
}

std::optional<fs::path> resolve_dev_runtime_node_path() {
    const std::string_view dev = js_runtime_dev_resources_dir();
    if (dev.empty()) return std::nullopt;
    return node_in(fs::path(dev));
}

namespace {

struct NodeSource {
    std::string source;
    fs::path path;
};

std::optional<NodeSource> find_node() {
    if (auto v = env_text("MORROWDESK_JS_SIDECAR_NODE")) {
        const std::string t = trim_unicode(*v);
        // The override is taken without a look at the disk, so a path to nothing still wins over
        // the other places. A blank value falls through to them.
        if (!t.empty()) return NodeSource{"envOverride", fs::path(t)};
    }
    if (auto p = resolve_user_data_runtime_node_path()) return NodeSource{"userData", *p};
    if (auto p = resolve_bundled_runtime_node_path()) return NodeSource{"bundled", *p};
    if (auto p = resolve_dev_runtime_node_path()) return NodeSource{"development", *p};
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_js_sidecar_node_command_path() {
    if (auto found = find_node()) return found->path;
    return std::nullopt;
}

bool on_demand_js_runtime_install_enabled() {
    const auto v = env_text("MORROWDESK_FEATURE_ONDEMAND_JS_RUNTIME_INSTALL");
    if (!v) return true;
    std::string t = trim_unicode(*v);
    // Only ASCII letters are lowered, whatever the locale. " OFF " becomes "off" and disables the
    // install; an unset or empty value, or "disabled", leaves it on.
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return !(t == "0" || t == "no" || t == "off" || t == "false");
}

models::JsRuntimeStatus get_js_runtime_status() {
    models::JsRuntimeStatus status;
    status.feature_enabled = on_demand_js_runtime_install_enabled();
    status.supported = true;
    status.platform = std::string(JS_RUNTIME_OS);
    if (auto found = find_node()) {
        status.state = "installed";
        status.source = found->source;
        status.node_command = models::to_valid_utf8(found->path.string());
        status.install_path = status.node_command;
    } else {
        // Nothing here checks that a system node exists; "node" is the same bare command
        // run_js_sidecar falls back to.
        status.state = "notInstalled";
        status.source = "systemNode";
        status.node_command = "node";
    }
    return status;
}

}  // namespace morrowdesk::sidecar_runtime
