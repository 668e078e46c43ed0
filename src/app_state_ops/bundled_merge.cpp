/*
 * Merges the built-in server definitions into the three stored lists, keyed by a version text in
 * the settings. A matching key ends the run at once. Otherwise the lists are read, merged in
 * memory by one shared template and written back if at least one of them changed. The key is
 * stored last, so a run that is cut short before that point starts over at the next call.
 */
#include <algorithm>

#include "app_state_ops/app_state_ops.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "models/servers.hpp"
#include "platform/platform.hpp"
#include "server_config_store/server_config_store.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::app_state_ops {

namespace scs = server_config_store;

namespace {

// Copies the built-in records of one kind into the stored list; `noun` names the kind in the
// Debug lines (empty: none, as for statistics servers). Answers whether the list changed.
template <class R>
bool merge_kind(std::vector<R>& stored, const std::vector<R>& bundled, std::string_view noun) {
    // Stored servers whose name is not among the built-in ones are left alone, so the user's own
    // entries survive the merge.
    bool changed = false;
    for (const R& builtin : bundled) {
        // Only the first record of a name is compared and replaced; a later duplicate stays as it
        // is.
        auto same = std::find_if(stored.begin(), stored.end(),
                                 [&](const R& r) { return r.name == builtin.name; });
        if (same != stored.end() && *same == builtin) continue;
        // The stamp goes on a copy because the built-in list is const. The fresh time also makes
        // the merged record outrank an older stamp when a portfolio snapshot is applied later.
        R copy = builtin;
        copy.updated_at = current_utc_iso();
        if (same != stored.end()) {
            if (!noun.empty())
                logging::debug(LOG_TARGET, "overwriting {} from bundle: {}", noun, builtin.name);
            *same = std::move(copy);
        } else {
            if (!noun.empty())
                logging::debug(LOG_TARGET, "adding {} from bundle: {}", noun, builtin.name);
            stored.push_back(std::move(copy));
        }
        changed = true;
    }
    return changed;
}

}  // namespace

void ensure_bundled_servers_applied_for_version(std::string_view version_key) {
    if (settings_store::read_settings().bundled_servers_version == version_key) {
        logging::debug(LOG_TARGET, "bundled servers already applied for version {}; skipping",
                       version_key);
        return;
    }
    logging::info(LOG_TARGET, "applying bundled servers.json for app version {}", version_key);

    const models::ServerConfigFile bundled = scs::default_server_config();
    auto quotes = scs::read_servers();
    auto imports = scs::read_import_servers();
    auto statistics = scs::read_statistics_servers();
    bool changed = merge_kind(quotes, bundled.quote_servers, "quote server");
    // The call stands left of `||` on purpose: with `changed` first, short-circuiting would skip
    // this merge as soon as an earlier list had changed.
    changed = merge_kind(imports, bundled.import_servers, "import server") || changed;
    changed = merge_kind(statistics, bundled.statistics_servers, "") || changed;

    // One flag covers all the lists, so a change in one rewrites all three. Each write is tried
    // whatever became of the one before.
    if (changed) {
        if (auto r = scs::write_servers(quotes); !r)
            logging::warn(LOG_TARGET,
                          "failed to write quote servers while applying bundled servers: {}",
                          r.error());
        if (auto r = scs::write_import_servers(imports); !r)
            logging::warn(LOG_TARGET,
                          "failed to write import servers while applying bundled servers: {}",
                          r.error());
        if (auto r = scs::write_statistics_servers(statistics); !r)
            logging::warn(LOG_TARGET,
                          "failed to write statistics servers while applying bundled servers: {}",
                          r.error());
        platform::emit_event(SERVERS_RELOAD_EVENT);
        logging::info(LOG_TARGET, "bundled servers merged successfully for version {}",
                      version_key);
    } else {
        logging::debug(LOG_TARGET, "bundled servers already match stored config");
    }

    // Read again instead of kept from the check above: the whole record is written back, so its
    // other fields should be as recent as possible.
    models::AppSettings settings = settings_store::read_settings();
    settings.bundled_servers_version = std::string(version_key);
    if (auto r = settings_store::write_settings(settings); !r)
        logging::warn(LOG_TARGET, "failed to persist bundledServersVersion={} in settings: {}",
                      version_key, r.error());
}

}  // namespace morrowdesk::app_state_ops
