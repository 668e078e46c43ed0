#pragma once
// Workspaces: every portfolio document gets a private working copy under the local data root,
// listed in workspaces.json; the copy is imported from the document, marked dirty on change and
// exported back to the document through a verified staging copy and one rename.
//
//   auto copy = workspace_store::working_copy_for_document(app, doc);   // imports when needed
//   workspace_store::mark_dirty(app);                                   // after a data change
//   auto outcome = workspace_store::export_active(app, workspace_store::ExportMode::Automatic);

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "file_io/file_io.hpp"

namespace morrowdesk::workspace_store {

namespace fs = std::filesystem;

// The application context: settings (last portfolio), the local data root and the working
// copies. DocumentsAppHandle below is the implementation the shell installs.
using AppContext = db_store::AppHandle;

inline constexpr std::string_view LOG_TARGET = "app_lib::workspace_store";
inline constexpr std::string_view REGISTRY_FILE = "workspaces.json";
inline constexpr std::string_view DOCUMENT_CHANGED_EVENT = "portfolio:document-changed";
inline constexpr std::string_view DIRTY_CHANGED_EVENT = "portfolio:dirty-changed";
inline constexpr std::string_view DATA_CHANGED_EVENT = "portfolio:data-changed";
inline constexpr std::string_view DRIVE_LINK_STORE_FILE = "drive-links-v1.json";

// ---- registry records ----------------------------------------------------------------------

struct WorkspaceEntry {
    std::string id;             // 24 lower-case hex digits
    std::string document_path;  // as the caller gave it, as text
    std::string document_key;   // document_key(document_path) at creation
    std::optional<file_io::FileStamp> synced;
    bool dirty = false;
    bool operator==(const WorkspaceEntry&) const = default;
};

struct Registry {
    std::uint32_t version = 0;  // a file without "version" reads as 0; new registries get 1
    std::vector<WorkspaceEntry> workspaces;
    bool operator==(const Registry&) const = default;
};
Registry new_registry();  // version 1, no workspaces

struct StoreState {
    std::map<fs::path, Registry> registries;  // by the root they were loaded from
    std::map<std::string, std::uint64_t> change_counters;
    std::set<std::string> paused_workspaces;
};

// The guard of the one store lock together with the state it guards.
struct LockedState {
    std::unique_lock<std::mutex> guard;
    StoreState& state;
};
LockedState lock_state();
Registry& cached_registry(LockedState& locked, const fs::path& root);

Registry load_registry(const fs::path& root);
std::expected<void, std::string> save_registry(const fs::path& root, const Registry& registry);
std::string registry_to_text(const Registry& registry);
std::expected<Registry, std::string> registry_from_text(std::string_view text);

std::string document_key(const fs::path& document);
// Keys name one document whether or not its file existed when they were taken (an existing
// file's key ends with a separator): a deleted document keeps its workspace, and one created
// after its workspace finds it.
bool keys_match(std::string_view a, std::string_view b);
std::string new_workspace_id();
fs::path working_copy_path(const fs::path& root, std::string_view id);
std::string path_text(const fs::path& path);  // invalid UTF-8 replaced by U+FFFD

std::optional<WorkspaceEntry> find_existing(AppContext& app, const fs::path& document);
std::expected<WorkspaceEntry, std::string> find_or_create(AppContext& app,
                                                          const fs::path& document);
std::optional<WorkspaceEntry> active_entry(AppContext& app);
// The working copy of a document whose file is gone (deleted, or its folder renamed) while
// its workspace still has a copy; none otherwise. Such a document stays the active one and the
// export writes it anew at its recorded path.
std::optional<fs::path> working_copy_of_missing_document(AppContext& app, const fs::path& document);
std::optional<fs::path> active_document_path(AppContext& app);
fs::path active_portfolio_file(AppContext& app);
bool is_dirty(AppContext& app);

// ---- dirty state ---------------------------------------------------------------------------

// Counts a change of the active document's data. Every change, not only the first, is told to
// every page as DATA_CHANGED_EVENT {"revision": n, "page": id}: n counts the changes of this
// process, id is the page the change came from (empty when none). That page has shown the
// change already; every other page reloads its data.
void mark_dirty(AppContext& app);
void emit_dirty_changed(AppContext& app, bool dirty);
// The revision the last DATA_CHANGED_EVENT carried (0 before the first change).
std::uint64_t data_revision();
std::uint64_t change_counter(std::string_view id);
bool is_paused(std::string_view id);

// Rebuilds the native menu after the saved state changed; run on the command thread. Installed
// by the shell; while none is, each change of the saved state logs the error
// "workspace service `menu_refresher` is not installed".
using MenuRefresher = std::function<std::expected<void, std::string>()>;
void set_menu_refresher(MenuRefresher refresher);

// Marks the Drive links of a changed document as waiting for upload. The default works on the
// link store file (drive-links-v1.json in the configuration folder) and does nothing while that
// file does not exist; the Drive module installs its own.
using DriveLinkMarker = std::function<std::expected<void, std::string>(const WorkspaceEntry&)>;
void set_drive_link_marker(DriveLinkMarker marker);
std::expected<void, std::string> mark_drive_links_in_file(const fs::path& store,
                                                          const WorkspaceEntry& entry);

// ---- export --------------------------------------------------------------------------------

enum class ExportMode { Automatic, Strict, Forced };
enum class ExportOutcome { Exported, Unchanged, ChangedOutside, NoWorkingCopy };
std::string_view export_outcome_name(ExportOutcome outcome);

struct PreparedCopy {
    fs::path path;
    std::uint64_t counter_before = 0;
};

// Serialises every write-back of a working copy (flushes, Save, Save As, conflict resolution,
// the Drive snapshot). portfolio_ops names it PORTFOLIO_FLUSH_EXECUTION_LOCK.
std::mutex& flush_execution_lock();

std::expected<ExportOutcome, std::string> export_entry(
    AppContext& app, const WorkspaceEntry& entry, const fs::path& document, ExportMode mode,
    const std::optional<PreparedCopy>& prepared = {});
std::expected<ExportOutcome, std::string> export_active(AppContext& app, ExportMode mode);
std::expected<void, std::string> export_active_as(AppContext& app, const fs::path& target);
std::expected<void, std::string> export_unlinked_as(AppContext& app, const fs::path& source,
                                                    const fs::path& target);
std::expected<file_io::FileStamp, std::string> write_document(const fs::path& root,
                                                              std::string_view id,
                                                              const fs::path& working_copy,
                                                              const fs::path& document);
std::expected<file_io::FileStamp, std::string> place_staged_document(
    std::string_view id, const fs::path& staged, const file_io::FileStamp& staged_stamp,
    const fs::path& document);
std::expected<void, std::string> copy_database_via_backup(const fs::path& source,
                                                          const fs::path& destination);
std::expected<void, std::string> verify_database(const fs::path& path);
// The online backup loop: 128 pages per step, 25 ms between steps. A busy or locked source is
// given up after a few steps (each waits the busy timeout) with "failed to complete SQLite
// backup: database is locked", so the blocked-file wait takes over instead of spinning.
std::expected<void, std::string> run_sqlite_backup(sqlite3* destination, sqlite3* source);
// The busy timeout the backup connections use (5 s unless a test shortened it).
int backup_busy_timeout_ms();
std::expected<bool, db_store::OsError> document_changed(const fs::path& document,
                                                        const file_io::FileStamp& stamp);
std::string document_changed_error(const fs::path& document);
fs::path temporary_document_path(const fs::path& document);
// The file a write-back replaces: the document, or when it is a symbolic link the file its
// chain of links ends at (relative targets taken from each link's folder; a dangling link's
// target, which the write-back creates). Replacing the link itself would turn it into a copy
// and leave its target behind. A loop of links fails.
std::expected<fs::path, std::string> document_write_target(const fs::path& document);

// The write-back records the stamp a document is about to get (LAST_EXPORT_FILE beside the
// working copy) before renaming the new file over it, and drops the record once the registry
// holds that stamp. After a crash between the two, a document with the recorded size and digest
// is our own export, not an outside change: adopt_last_export then stores that stamp as the
// entry's "synced" (the dirty flag stays) and answers that stamp.
inline constexpr std::string_view LAST_EXPORT_FILE = "last-export.json";
fs::path last_export_record_path(const fs::path& root, std::string_view id);
std::optional<file_io::FileStamp> recognise_last_export(const fs::path& root, std::string_view id,
                                                        const fs::path& document);
std::expected<std::optional<file_io::FileStamp>, std::string> adopt_last_export(
    AppContext& app, const WorkspaceEntry& entry, const fs::path& document);
void forget_last_export(const fs::path& root, std::string_view id);

// ---- import, activation, conflicts ---------------------------------------------------------

std::expected<file_io::FileStamp, std::string> import_document(const fs::path& root,
                                                               std::string_view id,
                                                               const fs::path& document,
                                                               std::string_view reason);
std::expected<void, std::string> prepare_for_activation(AppContext& app, const fs::path& document);
std::expected<fs::path, std::string> working_copy_for_document(AppContext& app,
                                                               const fs::path& document);
std::expected<void, std::string> discard_working_copy(AppContext& app, const fs::path& document);
std::expected<void, std::string> remove_working_copy_files(const fs::path& working_copy);
bool backup_error_is_blocked(std::string_view error);
std::expected<void, std::string> resolve_document_conflict(AppContext& app, bool keep_mine);
// The command: runs the resolution and emits "menu:portfolio-changed" after a successful load.
std::expected<void, std::string> resolve_document_conflict_command(AppContext& app, bool keep_mine);

// Deletes path + "-wal", "-shm", "-journal" in this order; a missing file is done; another
// failure is tried 6 times, 100 ms apart.
std::expected<void, std::string> clear_sqlite_sidecars(const fs::path& path);

// Writes `bytes` to a temporary sibling, syncs it, renames it over `target` and syncs the
// folder.
std::expected<void, std::string> write_file_durably(const fs::path& target, const fs::path& tmp,
                                                    std::string_view bytes);
std::expected<void, db_store::OsError> sync_folder(const fs::path& folder);

// ---- the application handle ----------------------------------------------------------------

// The settings the handle reads and clears; the shell wires them to the settings store.
struct SettingsAccess {
    std::function<std::optional<std::string>()> last_portfolio_path;
    std::function<void(const std::string& path, bool drop_from_recent)> forget_last_portfolio_path;
    std::function<bool()> disable_intraday_quote_storage;  // empty: the setting's default
};

class DocumentsAppHandle : public db_store::AppHandle {
public:
    explicit DocumentsAppHandle(SettingsAccess settings) : settings_(std::move(settings)) {}
    std::optional<std::string> last_portfolio_path() override;
    void forget_last_portfolio_path(const std::string& path, bool drop_from_recent) override;
    std::expected<fs::path, std::string> working_copy_for_document(
        const fs::path& document) override;
    std::optional<fs::path> working_copy_of_missing_document(const fs::path& document) override;
    std::expected<fs::path, std::string> local_data_root() override;
    bool one_quote_per_day() override;

private:
    SettingsAccess settings_;
};

// ---- test seams ----------------------------------------------------------------------------

// The pause of every blocked-file wait (none: the real interruptible sleep).
void set_retry_pause_for_testing(file_io::PauseFn pause);
// Busy timeout of the backup connections (none: 5 s).
void set_backup_busy_timeout_for_testing(std::optional<int> ms);
// Called at named points of placing a document ("temporary-written", "renamed").
void set_place_hook_for_testing(std::function<void(std::string_view stage)> hook);
// Clears the in-memory store (registries, counters, paused set).
void reset_state_for_testing();

}  // namespace morrowdesk::workspace_store
