/*
 * Records that a portfolio was changed and passes the news on. Each mark_dirty call with an active
 * entry raises that workspace's change counter and announces a new data revision; only when the
 * entry is not dirty yet does it go on to save the flag in the registry, announce the unsaved
 * state and mark matching Drive links. The menu and Drive steps run through callbacks installed at
 * run time; without a Drive callback the link file is edited here directly. Change counters and
 * paused workspaces live in the state behind lock_state(), which the export shares.
 */
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "logging/logging.hpp"
#include "platform/page.hpp"
#include "platform/platform.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::workspace_store {

namespace {

constexpr std::string_view DRIVE_TARGET = "app_lib::drive_sync::link_store";

// The mutex guards both callbacks. Callers copy one out under it and run the copy after releasing
// it, so a callback may itself install another without deadlocking.
struct Hooks {
    std::mutex mutex;
    MenuRefresher menu;
    DriveLinkMarker drive;
};
// Built on first use, so a callback can be installed even while other static objects are still
// being initialised.
Hooks& hooks() {
    static Hooks h;
    return h;
}

// Stands for the Drive link store's own lock until the Drive module installs its marker.
std::mutex& link_store_lock() {
    static std::mutex m;
    return m;
}

std::expected<void, std::string> default_drive_marker(const WorkspaceEntry& entry) {
    return mark_drive_links_in_file(platform::resolve_folders().config_dir / DRIVE_LINK_STORE_FILE,
                                    entry);
}

std::atomic<std::uint64_t> g_data_revision{0};

void announce_data_changed() {
    // fetch_add returns the old value, so the first change announces 1. Loading the counter
    // afterwards instead could pick up another thread's number.
    const std::uint64_t revision = g_data_revision.fetch_add(1) + 1;
    platform::emit_event(DATA_CHANGED_EVENT, nlohmann::ordered_json{
                                                 {"revision", revision},
                                                 {"page", platform::current_page()},
                                             });
}

}  // namespace

std::uint64_t data_revision() { return g_data_revision.load(); }

void set_menu_refresher(MenuRefresher refresher) {
    std::lock_guard lock(hooks().mutex);
    hooks().menu = std::move(refresher);
}

void set_drive_link_marker(DriveLinkMarker marker) {
    std::lock_guard lock(hooks().mutex);
    hooks().drive = std::move(marker);
}

// An id with no recorded change gives 0; find is used so that asking adds no entry.
std::uint64_t change_counter(std::string_view id) {
    auto locked = lock_state();
    auto it = locked.state.change_counters.find(std::string(id));
    return it == locked.state.change_counters.end() ? 0 : it->second;
}

// export_entry pauses a workspace when its document changed outside, and a successful export lifts
// the pause.
bool is_paused(std::string_view id) {
    auto locked = lock_state();
    return locked.state.paused_workspaces.contains(std::string(id));
}

void emit_dirty_changed(AppContext&, bool dirty) {
    platform::emit_event(DIRTY_CHANGED_EVENT, nlohmann::ordered_json{{"dirty", dirty}});
    MenuRefresher refresher;
    {
        std::lock_guard lock(hooks().mutex);
        refresher = hooks().menu;
    }
    if (!refresher) {
        // The menu lies above this module; a run that forgot it shows a stale saved state.
        logging::error(LOG_TARGET, "workspace service `menu_refresher` is not installed");
        return;
    }
    try {
        // The refresher is captured by value because the task may run after this function has
        // returned.
        platform::post_to_command_thread([refresher] {
            if (auto r = refresher(); !r) {
                logging::warn(LOG_TARGET,
                              "file_io: failed to refresh the menu after a change of the saved "
                              "state: {}",
                              r.error());
            }
        });
    } catch (const std::exception& e) {
        logging::warn(LOG_TARGET, "file_io: failed to schedule the menu refresh: {}", e.what());
    }
}

void mark_dirty(AppContext& app) {
    auto entry = active_entry(app);
    if (!entry) return;
    {
        auto locked = lock_state();
        // Counted even when the entry is already dirty, since the export compares the counter from
        // before its copy with the one after placing it. With 4 before and a change making it 5
        // meanwhile, the entry stays dirty and the new change waits for the next export.
        locked.state.change_counters[entry->id] += 1;
    }
    announce_data_changed();
    if (entry->dirty) return;

    auto root = app.local_data_root();
    if (!root) {
        logging::warn(LOG_TARGET, "file_io: failed to persist dirty marker id={}: {}", entry->id,
                      root.error());
        return;
    }
    std::expected<void, std::string> saved;
    {
        auto locked = lock_state();
        auto& registry = cached_registry(locked, *root);
        // `entry` was fetched under an earlier lock, so the live entry is looked up again by id.
        // If it is gone, `saved` keeps its initial success value and the announcements below still
        // go out.
        for (auto& e : registry.workspaces) {
            if (e.id != entry->id) continue;
            e.dirty = true;
            saved = save_registry(*root, registry);
            break;
        }
    }
    if (!saved) {
        logging::warn(LOG_TARGET, "file_io: failed to persist dirty marker id={}: {}", entry->id,
                      saved.error());
        return;
    }
    logging::info(LOG_TARGET, "file_io: portfolio changed id={} document='{}'", entry->id,
                  entry->document_path);
    emit_dirty_changed(app, true);

    // The store lock is released above: it is never held together with the link store lock.
    DriveLinkMarker marker;
    {
        std::lock_guard lock(hooks().mutex);
        marker = hooks().drive;
    }
    auto marked = marker ? marker(*entry) : default_drive_marker(*entry);
    if (!marked) {
        logging::warn(LOG_TARGET, "file_io: failed to mark the cloud link as changed id={}: {}",
                      entry->id, marked.error());
    }
}

std::expected<void, std::string> mark_drive_links_in_file(const fs::path& store,
                                                          const WorkspaceEntry& entry) {
    std::lock_guard lock(link_store_lock());
    std::error_code ec;
    // No link store yet (the Drive features were never used): nothing to mark.
    if (!fs::exists(store, ec)) return {};
    std::ifstream in(store, std::ios::binary);
    if (!in) return std::unexpected("failed to read Drive link metadata: " + store.string());
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, malformed text comes back as a discarded value, tested next.
    auto doc = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::unexpected(std::string("invalid Drive link metadata: not a JSON object"));
    }
    auto version = doc.find("schemaVersion");
    if (version == doc.end() || *version != 1) {
        return std::unexpected(std::string("unsupported Drive link metadata schema: ") +
                               (version == doc.end() ? "missing" : version->dump()));
    }
    auto links = doc.find("links");
    if (links == doc.end() || !links->is_array()) return {};

    const fs::path document(entry.document_path);
    std::error_code cec;
    // Fails when the document does not exist; links are then compared by their written path alone.
    const auto canonical_doc = fs::canonical(document, cec);
    bool changed = false;
    for (auto& link : *links) {
        if (!link.is_object()) continue;
        auto state = link.find("localChangeState");
        // Any state other than "clean" is left as it is.
        if (state == link.end() || *state != "clean") continue;
        auto local = link.find("localWorkingCopyPath");
        if (local == link.end() || !local->is_string()) continue;
        const fs::path linked(local->get<std::string>());
        // Compares without touching the disk: "/a/./b" equals "/a/b". Paths that differ through
        // symbolic links need the canonical comparison below.
        bool matches = linked.lexically_normal() == document.lexically_normal();
        if (!matches && !cec) {
            std::error_code lec;
            auto canonical_link = fs::canonical(linked, lec);
            matches = !lec && canonical_link == canonical_doc;
        }
        if (matches) {
            *state = "pendingUpload";
            changed = true;
        }
    }
    if (!changed) return {};
    logging::info(DRIVE_TARGET,
                  "drive_sync: portfolio changed since the last sync, marking '{}' as pending "
                  "upload",
                  entry.document_path);
    fs::path tmp = store;
    tmp += ".tmp";
    auto written = write_file_durably(store, tmp, doc.dump(2));
    if (!written)
        return std::unexpected("failed to replace Drive link metadata: " + written.error());
    return {};
}

}  // namespace morrowdesk::workspace_store
