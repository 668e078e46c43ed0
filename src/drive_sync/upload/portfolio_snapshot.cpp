// The snapshot of the active portfolio for a publication: written back first, snapshotted,
// and the document rewritten from the snapshot so that the document and the uploaded bytes
// are the same file.

#include <exception>

#include "base/base.hpp"
#include "db_store/db_store.hpp"
#include "drive_sync/drive_sync.hpp"
#include "platform/runtime.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::drive_sync::upload {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FLUSH_REASON = "manual retry after flush failure";

bool same_document(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const auto ca = fs::canonical(a, ea);
    const auto cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

}  // namespace

std::expected<DriveSnapshot, std::string> create_portfolio_snapshot(
    db_store::AppHandle& app, const fs::path& destination,
    const std::optional<ExpectedDocument>& expected) {
    // Another document may have become active while the publication talked to Drive; its data
    // must not be journaled or uploaded under this document's collection.
    if (expected) {
        auto active = workspace_store::active_document_path(app);
        if (!active || !same_document(*active, expected->path))
            return std::unexpected(expected->changed_error);
    }
    std::uint64_t counter = 0;
    if (auto entry = workspace_store::active_entry(app))
        counter = workspace_store::change_counter(entry->id);
    MD_ASSIGN_OR_RETURN(auto source, db_store::portfolio_db_path(app));
    auto snapshot = create_snapshot(source, destination);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto document = workspace_store::active_document_path(app);
    if (!document) return snapshot;
    auto entry = workspace_store::find_existing(app, *document);
    if (!entry) return snapshot;
    std::lock_guard lock(workspace_store::flush_execution_lock());
    // Strict: a document changed by another program stops the publication instead of being
    // overwritten by the snapshot.
    MD_TRY(workspace_store::export_entry(
        app, *entry, *document, workspace_store::ExportMode::Strict,
        workspace_store::PreparedCopy{.path = snapshot->path, .counter_before = counter}));
    return snapshot;
}

std::expected<DriveSnapshot, std::string> flush_and_snapshot(
    db_store::AppHandle& app, const fs::path& destination,
    const std::optional<ExpectedDocument>& expected) {
    auto task = platform::post_blocking([&]() -> std::expected<DriveSnapshot, std::string> {
        portfolio_ops::cancel_pending_portfolio_flush_timer(FLUSH_REASON);
        MD_TRY(portfolio_ops::flush_active_portfolio_to_disk(app));
        return create_portfolio_snapshot(app, destination, expected);
    });
    try {
        return task.get();
    } catch (const std::exception&) {
        return std::unexpected(std::string("Portfolio save task failed"));
    }
}

std::expected<bool, std::string> flush_and_check_unsaved(db_store::AppHandle& app) {
    auto task = platform::post_blocking([&app]() -> std::expected<bool, std::string> {
        portfolio_ops::cancel_pending_portfolio_flush_timer(FLUSH_REASON);
        MD_TRY(portfolio_ops::flush_active_portfolio_to_disk(app));
        return workspace_store::is_dirty(app);
    });
    try {
        return task.get();
    } catch (const std::exception&) {
        return std::unexpected(std::string("Portfolio save task failed"));
    }
}

}  // namespace morrowdesk::drive_sync::upload
