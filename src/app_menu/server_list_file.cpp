#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app_menu/app_menu.hpp"
#include "base/base.hpp"
#include "io_ops/io_ops.hpp"
#include "models/json_error.hpp"
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::app_menu {

namespace {

std::vector<platform::FileFilter> json_filter() { return {platform::FileFilter{"JSON", {"json"}}}; }

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int code = errno;
        return std::unexpected(base::os_error_text(code));
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected(std::string("read error"));
    return text;
}

}  // namespace

Result export_servers_to_file() {
    auto target = platform::dialogs().save_file(platform::FileDialogRequest{
        .title = "Export Server Config", .default_name = "servers.json", .filters = json_filter()});
    if (!target) return {};

    models::ServerConfigFile file{
        .quote_servers = server_config_store::read_servers(),
        .import_servers = server_config_store::read_import_servers(),
        .statistics_servers = server_config_store::read_statistics_servers()};
    std::string text;
    try {
        text = models::write_server_config_file(file);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("failed to serialize server config: ") + e.what());
    }
    // A failed write leaves whatever the file held before.
    if (auto written = io_ops::replace_file_contents(*target, text); !written) {
        return std::unexpected("failed to write server config: " + written.error());
    }
    return {};
}

Result import_servers_from_file() {
    auto source = platform::dialogs().pick_file(
        platform::FileDialogRequest{.title = "Import Server Config", .filters = json_filter()});
    if (!source) return {};

    auto text = read_whole_file(*source);
    if (!text) return std::unexpected("failed to read server config: " + text.error());
    if (!models::is_valid_utf8(*text)) {
        return std::unexpected(
            std::string("failed to read server config: stream did not contain valid UTF-8"));
    }
    auto imported = models::parse_server_config_json(*text);
    if (!imported)
        return std::unexpected("invalid server config JSON: " + imported.error().display());

    auto quotes = server_config_store::read_servers();
    merge_servers_by_name(quotes, imported->quote_servers);
    auto imports = server_config_store::read_import_servers();
    merge_servers_by_name(imports, imported->import_servers);
    auto statistics = server_config_store::read_statistics_servers();
    merge_servers_by_name(statistics, imported->statistics_servers);

    if (auto r = server_config_store::write_servers(quotes); !r) return r;
    if (auto r = server_config_store::write_import_servers(imports); !r) return r;
    if (auto r = server_config_store::write_statistics_servers(statistics); !r) return r;

    try {
        platform::emit_event("menu:servers-reload", nullptr);
    } catch (...) {
        // The lists are stored; a front end that misses the event reloads on its next open.
    }
    return {};
}

}  // namespace morrowdesk::app_menu
