#pragma once
// Portfolio document operations: activation of a document, compaction of the working copy,
// the SQLite side files and the consistent copy of one database into another.
//
//   MD_TRY(portfolio_ops::activate_portfolio_path(app, edges, path));
//   auto sizes = portfolio_ops::compact_working_copy(working_copy);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "db_store/db_store.hpp"
#include "file_io/file_io.hpp"
#include "portfolio_ops/document_edges.hpp"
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

// The application handle the database layer and the workspace store use, with the settings
// store behind "lastPortfolioPath" and "recentPortfolios". The shell installs one at start-up.
std::unique_ptr<workspace_store::DocumentsAppHandle> make_documents_app_handle();

// Makes the document the active portfolio: the Drive link, the working copy, the settings
// ("lastPortfolioPath" and the front of "recentPortfolios"), the server-list snapshot, the seed
// items and the derived series, then the metrics cache. Fails with "activation service `<name>`
// is not installed" before it changes anything when an edge it needs is unset; on a failure
// after the settings were switched, writes the previous settings back.
std::expected<void, std::string> activate_portfolio_path(workspace_store::AppContext& app,
                                                         const DocumentEdges& edges,
                                                         const std::string& path);

}  // namespace morrowdesk::portfolio_ops

// The write-back, the flush guard, the document commands and the start-up plan.
#include "portfolio_ops/documents.hpp"
#include "portfolio_ops/flush_guard.hpp"
#include "portfolio_ops/startup_plan.hpp"
#include "portfolio_ops/writeback.hpp"
