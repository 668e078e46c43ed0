/*
 * Fills service tables with callbacks that forward to the workspace store and to this module's
 * activation, side-file cleanup and compaction. The start-up table is completed first and then
 * becomes the base of the document table. The callbacks that need the application handle hold it
 * by reference, so the handle must outlive every table and resolver made here.
 */
#include "portfolio_ops/document_wiring.hpp"

#include "portfolio_ops/portfolio_ops.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::portfolio_ops {

namespace ws = workspace_store;
using Result = std::expected<void, std::string>;

namespace {

// Keeps the error and discards the value, so that operations with different results fit callbacks
// that report only success or failure.
template <class T>
Result drop_value(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

StartupServices workspace_startup_services(db_store::AppHandle& app, StartupServices base) {
    // Only an empty slot is filled, so a callback supplied by the caller takes precedence over the
    // default.
    if (!base.activate) {
        base.activate = [&app](const std::string& path) {
            return activate_portfolio_path(app, path);
        };
    }
    if (!base.clear_sidecars) {
        base.clear_sidecars = [](const std::filesystem::path& p) {
            return clear_sqlite_sidecars(p);
        };
    }
    return base;
}

DocumentServices workspace_document_services(db_store::AppHandle& app, StartupServices base) {
    DocumentServices s;
    s.base = workspace_startup_services(app, std::move(base));
    // Looks the document up on each call, so the answer follows a later switch; nullopt means that
    // no document is recorded.
    s.active_document_path = [&app]() -> std::optional<std::string> {
        auto doc = ws::active_document_path(app);
        if (!doc) return std::nullopt;
        return ws::path_text(*doc);
    };
    s.is_dirty = [&app] { return ws::is_dirty(app); };
    // The strict and forced exports differ only in the mode passed on; both drop the store's
    // answer and keep its error.
    s.export_active_strict = [&app] {
        return drop_value(ws::export_active(app, ws::ExportMode::Strict));
    };
    s.export_active_forced = [&app] {
        return drop_value(ws::export_active(app, ws::ExportMode::Forced));
    };
    s.export_active_as = [&app](const std::filesystem::path& t) {
        return ws::export_active_as(app, t);
    };
    s.export_unlinked_as = [&app](const std::filesystem::path& src,
                                  const std::filesystem::path& t) {
        return ws::export_unlinked_as(app, src, t);
    };
    s.discard_working_copy = [&app](const std::filesystem::path& d) {
        return ws::discard_working_copy(app, d);
    };
    s.prepare_for_activation = [&app](const std::filesystem::path& d) {
        return ws::prepare_for_activation(app, d);
    };
    // The sizes before and after compaction are dropped here; only the error text gets through.
    s.compact_working_copy = [](const std::filesystem::path& p) {
        return drop_value(compact_working_copy(p));
    };
    return s;
}

ConflictResolver workspace_conflict_resolver(db_store::AppHandle& app) {
    return [&app](bool keep_mine) { return ws::resolve_document_conflict_command(app, keep_mine); };
}

}  // namespace morrowdesk::portfolio_ops
