#pragma once
// Portfolio document operations: activation of a document, compaction of the working copy,
// the SQLite side files and the consistent copy of one database into another.
//
//   portfolio_ops::set_activation_services(services);      // once, at start-up
//   if (auto r = portfolio_ops::activate_portfolio_path(app, path); !r) return r;
//   auto sizes = portfolio_ops::compact_working_copy(working_copy);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "db_store/db_store.hpp"
#include "file_io/file_io.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace fs = std::filesystem;

inline constexpr std::string_view LOG_TARGET = "app_lib::portfolio_ops";

// Serialises every write-back of the working copy (shared with the workspace store, whose
// conflict resolution takes it too).
inline std::mutex& PORTFOLIO_FLUSH_EXECUTION_LOCK = workspace_store::flush_execution_lock();

using workspace_store::clear_sqlite_sidecars;

// ---- compaction and backup -----------------------------------------------------------------

struct CompactionSizes {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};
// Takes the exclusive claim (asking 6 times, 100/200/400/800/1600 ms apart), then checkpoints,
// vacuums and optimises.
std::expected<CompactionSizes, std::string> compact_working_copy(const fs::path& path);
std::expected<void, std::string> backup_portfolio_with_sqlite(const fs::path& source,
                                                              const fs::path& destination);

// The pause between the compaction's attempts (none: a plain sleep). Tests count instead.
void set_compaction_pause_for_testing(std::function<void(std::uint64_t ms)> pause);

// ---- activation ----------------------------------------------------------------------------

// The settings record as the whole JSON object ("lastPortfolioPath", "recentPortfolios", ...).
struct SettingsPort {
    std::function<nlohmann::json()> read;
    std::function<std::expected<void, std::string>(const nlohmann::json&)> write;
};

// What activation calls in modules above this one (the Drive link store, the server-list
// snapshot, the quote metrics cache). The shell installs all four; activation fails with
// "activation service `<name>` is not installed" before it changes anything when one is unset,
// instead of skipping the step. Empty `settings` means the settings store, empty
// `prepare_working_copy` workspace_store::prepare_for_activation and empty `seed_system_items`
// db_store::ensure_seed_system_items (modules below, called directly; tests replace them). The
// cash quote history and the TOTAL snapshot are refreshed through native_utils directly.
struct ActivationServices {
    SettingsPort settings;
    std::function<std::expected<void, std::string>(const std::string& path)> prepare_drive_link;
    std::function<std::expected<void, std::string>(workspace_store::AppContext&, const fs::path&)>
        prepare_working_copy;
    std::function<void(workspace_store::AppContext&)> apply_server_config_snapshot;
    std::function<std::expected<void, std::string>(const db_store::Connection&)> seed_system_items;
    std::function<void(workspace_store::AppContext&)> refresh_server_config_snapshot;
    std::function<void(std::string_view reason)> clear_quote_metrics_cache;
};
void set_activation_services(ActivationServices services);

// The settings store as a SettingsPort (the whole AppSettings record as JSON).
SettingsPort settings_store_port();

// The application handle the database layer and the workspace store use, with the settings
// store behind "lastPortfolioPath" and "recentPortfolios". The shell installs one at start-up.
std::unique_ptr<workspace_store::DocumentsAppHandle> make_documents_app_handle();

// Moves the path to the front of "recentPortfolios" (exact-text duplicates removed, at most 10)
// and makes it "lastPortfolioPath".
void track_recent_portfolio(nlohmann::json& settings, const std::string& path);

// Makes the document the active portfolio; on a failure after the settings were switched,
// writes the previous settings back.
std::expected<void, std::string> activate_portfolio_path(workspace_store::AppContext& app,
                                                         const std::string& path);

}  // namespace morrowdesk::portfolio_ops

// The write-back, the flush guard, the document commands and the start-up plan.
#include "portfolio_ops/document_wiring.hpp"
#include "portfolio_ops/documents.hpp"
#include "portfolio_ops/flush_guard.hpp"
#include "portfolio_ops/startup_plan.hpp"
#include "portfolio_ops/writeback.hpp"
