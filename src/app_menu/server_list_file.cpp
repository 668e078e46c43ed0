/*
 * Exports the three stored server lists to a JSON file the user picks, and imports such a file
 * back into the store. Export reads the lists, serializes them and then replaces the target.
 * Import reads the bytes, checks the encoding, parses, merges and finally tells the pages to
 * reload. Each step runs only if the one before it succeeded, so a bad file is turned down before
 * the merge.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app_menu/app_menu.hpp"
#include "base/base.hpp"
#include "io_ops/io_ops.hpp"
#include "models/json_error.hpp"
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"

namespace morrowdesk::app_menu {

namespace {

std::vector<platform::FileFilter> json_filter() { return {platform::FileFilter{"JSON", {"json"}}}; }

// Only a regular file is read: a FIFO would block on its opening until a writer came, and a
// device may never end. It is opened without waiting and tested on the open descriptor.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.ok()) return std::unexpected(base::os_error_text(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string text;
    // The size only saves reallocations. The loop reads until end of file, so a file that grows or
    // shrinks meanwhile is still read to its actual end.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        // With full reads, 150000 bytes arrive as 65536, 65536 and 18928, and then 0 ends the
        // loop.
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            return std::unexpected(base::os_error_text(errno));
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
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
        // The whole text is made in memory before the target is touched, so a serialization error
        // leaves an existing file alone.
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
    // Checked ahead of parsing, so wrongly encoded input gets a read error and not a JSON error.
    if (!models::is_valid_utf8(*text)) {
        return std::unexpected(
            std::string("failed to read server config: stream did not contain valid UTF-8"));
    }
    auto imported = models::parse_server_config_json(*text);
    if (!imported)
        return std::unexpected("invalid server config JSON: " + imported.error().display());

    // A failed merge returns its own error text, and no reload event is sent.
    if (auto r = server_config_store::merge_server_lists(*imported); !r) return r;

    try {
        platform::emit_event("menu:servers-reload", nullptr);
    } catch (...) {
        // The lists are stored; a front end that misses the event reloads on its next open.
    }
    return {};
}

}  // namespace morrowdesk::app_menu
