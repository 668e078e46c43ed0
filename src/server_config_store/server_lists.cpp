/*
 * Reads and changes the three server lists kept in the shared configuration file. Reads load the
 * root object, decode all three lists and pick one, choosing the built-in list when no path is
 * known or the lists do not decode. Writes go through one helper that decodes the lists inside the
 * settings store's locked update, changes them and puts all three back into the same root object.
 * Since a write starts from what is stored at that moment, it does not undo an earlier change to
 * another list.
 */
#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/servers_codec.hpp"
#include "server_config_store/server_config_store.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::server_config_store {

namespace fs = std::filesystem;
using models::ImportServer;
using models::QuoteServer;
using models::ServerConfigFile;
using models::StatisticsServer;

namespace {

// Taking fmt::format_string keeps the format check at compile time; with a plain string parameter
// a mismatch between placeholders and arguments would no longer be caught there.
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
    logging::log(logging::Level::Trace, LOG_TARGET, f, std::forward<Args>(args)...);
}

// The three lists of a configuration root. Other root keys are skipped; a missing list is
// empty; a root that is not an object cannot be read.
std::expected<ServerConfigFile, std::string> lists_of_root(const nlohmann::json& root) {
    // Checked before decoding so that an array or a bare value as root gives this message and not
    // whatever the record reader would say.
    if (!root.is_object())
        return std::unexpected(
            std::string("invalid type: the configuration root is not an "
                        "object, expected struct ServerConfigFile"));
    return models::read_record<ServerConfigFile>(root);
}

// The reader of one kind: `pick` selects its list, `fallback` is the built-in list.
template <class List, class Pick, class Fallback>
List read_list(std::string_view op, std::string_view noun, Pick pick, Fallback fallback) {
    // An empty noun switches off the trace lines; the statistics reader uses this.
    const bool logged = !noun.empty();
    if (logged) trace("{}: loading {} from config", op, noun);
    auto path = settings_store::config_store_path();
    if (!path) {
        if (logged) trace("{}: failed to resolve config path, using defaults", op);
        return fallback();
    }
    // A missing or unparsable file arrives here as an empty object, which decodes to three empty
    // lists. The fallback below therefore applies only to a file that parses but whose lists do
    // not decode.
    const nlohmann::json root = settings_store::load_config_json(*path);
    auto lists = lists_of_root(root);
    List out = lists ? pick(*lists) : fallback();
    if (logged) trace("{}: loaded {} {}", op, out.size(), noun);
    return out;
}

// The list change of the configuration file: reads the stored lists, lets `replace` change
// one of them, and stores all three.
template <class Replace>
std::expected<void, std::string> write_lists(Replace replace) {
    MD_ASSIGN_OR_RETURN(auto path, settings_store::config_store_path());
    return settings_store::update_config_json(
        path, [&](nlohmann::json& root) -> std::expected<void, std::string> {
            // Runs while the settings store holds its non-recursive mutex, so `replace` must not
            // call any function that writes the configuration.
            auto lists = lists_of_root(root);
            if (!lists)
                return std::unexpected(
                    "Invalid server configuration; existing file was not modified: " +
                    lists.error());
            // Reached only after all three lists have decoded; an error return above leaves the
            // file as it was.
            replace(*lists);
            // The three keys are assigned whichever list changed, so saving quote servers to a
            // file without "importServers" adds that key too. Other keys in root are not touched.
            root["quoteServers"] = models::write_record_value(lists->quote_servers);
            root["importServers"] = models::write_record_value(lists->import_servers);
            root["statisticsServers"] = models::write_record_value(lists->statistics_servers);
            return {};
        });
}

}  // namespace

std::vector<QuoteServer> read_servers() {
    return read_list<std::vector<QuoteServer>>(
        "read_servers", "servers", [](ServerConfigFile& f) { return std::move(f.quote_servers); },
        default_servers);
}

std::vector<ImportServer> read_import_servers() {
    return read_list<std::vector<ImportServer>>(
        "read_import_servers", "import servers",
        [](ServerConfigFile& f) { return std::move(f.import_servers); }, default_import_servers);
}

std::vector<StatisticsServer> read_statistics_servers() {
    return read_list<std::vector<StatisticsServer>>(
        "read_statistics_servers", "",
        [](ServerConfigFile& f) { return std::move(f.statistics_servers); },
        default_statistics_servers);
}

std::expected<void, std::string> write_servers(const std::vector<QuoteServer>& servers) {
    trace("write_servers: saving {} servers to config", servers.size());
    // Capturing by reference is fine because write_lists runs the lambda before it returns.
    auto r = write_lists([&](ServerConfigFile& f) { f.quote_servers = servers; });
    if (r) trace("write_servers: successfully saved {} servers", servers.size());
    return r;
}

std::expected<void, std::string> write_import_servers(const std::vector<ImportServer>& servers) {
    trace("write_import_servers: saving {} import servers to config", servers.size());
    auto r = write_lists([&](ServerConfigFile& f) { f.import_servers = servers; });
    if (r) trace("write_import_servers: successfully saved {} import servers", servers.size());
    return r;
}

std::expected<void, std::string> write_statistics_servers(
    const std::vector<StatisticsServer>& servers) {
    return write_lists([&](ServerConfigFile& f) { f.statistics_servers = servers; });
}

std::expected<void, std::string> merge_server_lists(const ServerConfigFile& imported) {
    return write_lists([&](ServerConfigFile& f) {
        // With A and B stored and B, C, C imported, B is replaced at index 1, the first C is
        // appended at index 2, and the second C then overwrites index 2.
        merge_servers_by_name(f.quote_servers, imported.quote_servers);
        merge_servers_by_name(f.import_servers, imported.import_servers);
        merge_servers_by_name(f.statistics_servers, imported.statistics_servers);
    });
}

std::optional<ServerConfigFile> read_server_config_file(const fs::path& path) {
    // Uses the reader that reports errors, so a broken file gives nothing. A missing file still
    // reads as an empty object and gives three empty lists.
    auto root = settings_store::read_config_json(path);
    if (!root) return std::nullopt;
    auto lists = lists_of_root(*root);
    if (!lists) return std::nullopt;
    return std::move(*lists);
}

}  // namespace morrowdesk::server_config_store
