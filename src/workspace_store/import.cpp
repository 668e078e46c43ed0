/*
 * Moves a portfolio document into the private working copy that the application edits, and settles
 * what happens when the two drift apart. Activation compares the document with the stamp of the
 * last import; if an import is due, the document is copied to a staging file, verified and renamed
 * over the working copy, and the new stamp is then recorded in the registry. An outside change
 * that meets unsaved edits overwrites neither side: the workspace is paused until the user picks
 * one. The registry and the set of paused workspaces are shared state, touched here only under the
 * state lock.
 */
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "storage_location/storage_location.hpp"
#include "workspace_store/detail.hpp"

namespace morrowdesk::workspace_store {

using db_store::OsError;

// Judges by the error text alone and leaves the rule to db_store, so the two cannot disagree on
// which errors count as transient.
bool backup_error_is_blocked(std::string_view error) {
    return db_store::db_error_is_transient(error);
}

// Succeeds when the working copy is already gone, so a repeated call does no harm. Callers here
// acquire portfolio access first and invalidate the generation afterwards; this function does
// neither.
std::expected<void, std::string> remove_working_copy_files(const fs::path& working_copy) {
    // Sidecars go first: if clearing them fails, the database file is still in place and the
    // caller sees the error.
    if (auto r = clear_sqlite_sidecars(working_copy); !r) return r;
    std::error_code ec;
    if (!fs::remove(working_copy, ec)) {
        // fs::remove returns false with a clear error code when there was no file, so both tests
        // mean "nothing to remove" and skip the log line.
        if (!ec || ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected("failed to remove '" + working_copy.string() +
                               "': " + detail::os_error_text(ec.value()));
    }
    logging::info(LOG_TARGET, "file_io: working copy removed path='{}'", working_copy.string());
    return {};
}

namespace {

// True as soon as stat succeeds, so a zero-byte file counts as present. A symbolic link is
// followed, and one that points nowhere counts as absent.
bool has_metadata(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Wall-clock time, used to make a file name; durations in this code come from the steady clock
// instead.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// An empty document would leave the workspace without its database; a working copy that holds
// data is kept beside it first, so a document truncated by a crash never costs the data.
std::expected<void, std::string> keep_copy_before_empty_import(std::string_view id,
                                                               const fs::path& working_copy) {
    struct stat st {};
    // A missing or zero-byte working copy holds nothing worth keeping, so the import goes on
    // without a copy.
    if (::stat(working_copy.c_str(), &st) != 0 || st.st_size == 0) return {};
    // The millisecond time in the name keeps a later empty import from reusing the name of an
    // earlier kept copy.
    const fs::path kept = working_copy.parent_path() /
                          ("portfolio-before-empty-document-" + std::to_string(now_ms()) + ".db");
    // Failure here stops the import before anything is removed, so the data stays in the working
    // copy.
    if (auto r = copy_database_via_backup(working_copy, kept); !r) {
        return std::unexpected(
            "failed to keep the working copy before importing an empty "
            "document: " +
            r.error());
    }
    logging::warn(LOG_TARGET,
                  "file_io: empty document replaces a working copy id={}; previous content kept "
                  "at '{}'",
                  id, kept.string());
    return {};
}

// A document of size 0 leaves the workspace without a working copy; the next open makes one.
std::expected<file_io::FileStamp, std::string> import_empty_document(
    std::string_view id, const fs::path& document, const fs::path& working_copy,
    const file_io::FileStamp& stamp, std::chrono::steady_clock::time_point start) {
    // Access is held until the function returns, so keeping, removing and invalidating happen as
    // one step for others who acquire it.
    MD_ASSIGN_OR_RETURN(const auto access, db_store::PortfolioAccess::acquire(working_copy, true));
    // Must come before the removal on the next line, which would otherwise destroy the only local
    // copy of the data.
    MD_TRY(keep_copy_before_empty_import(id, working_copy));
    MD_TRY(remove_working_copy_files(working_copy));
    db_store::invalidate_portfolio_generation(working_copy);
    logging::info(LOG_TARGET,
                  "file_io: import done id={} document='{}' size=0 duration_ms={} note='empty "
                  "document'",
                  id, document.string(), detail::elapsed_ms(start));
    return stamp;
}

// Marks the workspace as equal to the document: stores the stamp, clears the dirty flag, lifts the
// pause and forgets the last export. Call it only after import_document has succeeded, with the
// stamp it returned; a stamp recorded earlier would make the next activation take an old working
// copy for current.
std::expected<void, std::string> record_import(AppContext& app, const std::string& id,
                                               const file_io::FileStamp& stamp) {
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    auto locked = lock_state();
    auto& registry = cached_registry(locked, root);
    for (auto& e : registry.workspaces) {
        if (e.id != id) continue;
        e.synced = stamp;
        e.dirty = false;
        // A failed save returns at once, so the pause stays in force and the last export is still
        // remembered.
        if (auto saved = save_registry(root, registry); !saved) return saved;
        break;
    }
    locked.state.paused_workspaces.erase(id);
    forget_last_export(root, id);
    return {};
}

}  // namespace

// Replaces the working copy with the document's content and returns the stamp of what was
// imported. It does not touch the registry, so callers pass the stamp on to record_import. Only an
// empty document causes the old working copy to be kept aside; for any other, the caller must have
// decided beforehand that unsaved edits may go.
std::expected<file_io::FileStamp, std::string> import_document(const fs::path& root,
                                                               std::string_view id,
                                                               const fs::path& document,
                                                               std::string_view reason) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path working_copy = working_copy_path(root, id);
    logging::info(LOG_TARGET,
                  "file_io: import start id={} document='{}' working_copy='{}' reason='{}'", id,
                  document.string(), working_copy.string(), reason);
    auto take_stamp = [&] {
        return detail::retry<file_io::FileStamp>("read portfolio file", document,
                                                 [&] { return file_io::stamp_file(document); });
    };
    // A document with content that nobody holds is read twice, for its digest and for the
    // copy; the digest is taken on a second thread meanwhile. A held or empty document takes
    // its stamp first, waiting as long as it is held. Should the early attempt still fail, the
    // stamp is taken again, with the wait, after the copy.
    std::optional<std::expected<file_io::FileStamp, std::string>> stamp;
    // Holds a result only when the early digest was started. In the other case the stamp is filled
    // at once, so finish_stamp never calls get() on an empty future.
    std::future<std::expected<file_io::FileStamp, db_store::OsError>> early;
    struct stat st {};
    if (::stat(document.c_str(), &st) == 0 && st.st_size > 0 &&
        file_io::check_not_held(document, file_io::LockProbe::Read)) {
        early = detail::beside([&document] { return file_io::stamp_file(document); });
    } else {
        stamp = take_stamp();
        MD_TRY(*stamp);
        // With a document of 0 bytes the import ends here: nothing is staged or verified.
        if ((*stamp)->size == 0) {
            return import_empty_document(id, document, working_copy, **stamp, start);
        }
    }
    auto finish_stamp = [&]() -> const std::expected<file_io::FileStamp, std::string>& {
        if (!stamp) {
            // A future gives its value only once, so the result is stored in the stamp and later
            // calls return that.
            auto first = early.get();
            stamp = first ? std::expected<file_io::FileStamp, std::string>(std::move(*first))
                          : take_stamp();
        }
        return *stamp;
    };

    // Staging lies under the same root as the working copy, because rename cannot move a file
    // across file systems.
    const fs::path staging = root / "staging" / (std::string(id) + "-import.db");
    auto copied = detail::retry<std::monostate>("read portfolio file", document, [&] {
        return detail::unit(detail::copy_document_unsynced(document, staging));
    });
    // The copy reaches the disk while it is checked, and before it becomes the working copy.
    std::expected<void, std::string> verified;
    // If the copy failed there is nothing to check; the untouched result counts as success, and
    // the copy's own error is returned below before it is looked at.
    if (copied) {
        auto synced = detail::beside([&staging] { return detail::sync_copy(staging); });
        verified = verify_database(staging);
        // get() runs whatever the check said, so the sync has ended before the staging path it
        // refers to goes out of scope. A failed check takes precedence over a failed sync.
        if (auto s = synced.get(); verified && !s) verified = std::unexpected(s.error());
    }
    // The digest belongs to the document as found before the copy: its failure comes first.
    MD_TRY(finish_stamp());
    MD_TRY(copied);
    MD_TRY(verified);
    // Example: stat saw 4096 bytes, then another program truncated the file before the digest was
    // taken. The stamp says 0, so the staged bytes are not installed.
    if (stamp->value().size == 0) {
        // Emptied while it was copied: the digest says what the document is now.
        return import_empty_document(id, document, working_copy, **stamp, start);
    }
    {
        std::error_code ec;
        auto size = fs::file_size(staging, ec);
        // The size is only for the log; if it cannot be read, 0 is logged and the import goes on.
        logging::info(LOG_TARGET, "file_io: import staged id={} staging='{}' size={}", id,
                      staging.string(), ec ? 0 : size);
    }
    // Acquired only now, so the slow copying and checking run without keeping others from the
    // working copy. It is held through the rename and the invalidation.
    MD_ASSIGN_OR_RETURN(const auto access, db_store::PortfolioAccess::acquire(working_copy, true));
    {
        std::error_code ec;
        fs::create_directories(working_copy.parent_path(), ec);
        if (ec) {
            return std::unexpected("failed to create '" + working_copy.parent_path().string() +
                                   "': " + detail::os_error_text(ec.value()));
        }
    }
    // Sidecars belong to the old database. SQLite matches them by file name, so a journal left
    // behind could be applied to the new file after the rename.
    MD_TRY(clear_sqlite_sidecars(working_copy));
    MD_TRY(detail::retry<std::monostate>("replace working copy", working_copy, [&] {
        // The rename swaps the file in one step: the path names either the old database or the
        // complete, verified new one, never a half-written file.
        if (::rename(staging.c_str(), working_copy.c_str()) != 0) {
            return std::expected<std::monostate, OsError>(std::unexpected(OsError{errno}));
        }
        (void)sync_folder(working_copy.parent_path());
        return std::expected<std::monostate, OsError>(std::monostate{});
    }));
    db_store::invalidate_portfolio_generation(working_copy);
    logging::info(LOG_TARGET,
                  "file_io: import done id={} document='{}' size={} sha256={} duration_ms={}", id,
                  document.string(), (*stamp)->size, file_io::short_hash((*stamp)->sha256),
                  detail::elapsed_ms(start));
    return *stamp;
}

// Brings the working copy up to date before a document is opened. Success does not always mean
// that both are equal: with unsaved edits and an outside change it also returns success, but
// leaves the workspace paused.
std::expected<void, std::string> prepare_for_activation(AppContext& app, const fs::path& document) {
    MD_TRY(file_io::require_regular_file(document));
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    MD_ASSIGN_OR_RETURN(const WorkspaceEntry entry, find_or_create(app, document));
    const bool has_copy = has_metadata(working_copy_path(root, entry.id));

    std::optional<std::string_view> reason;
    // No working copy is normal after importing an empty document. With a recorded size of 0 the
    // code goes on to the change check; with no stamp, or a size such as 4096, the copy is really
    // missing and is imported.
    if (!has_copy && (!entry.synced || entry.synced->size != 0)) {
        reason = "first open";
    } else if (has_copy && !entry.synced) {
        reason = "never imported";
    } else {
        MD_ASSIGN_OR_RETURN(const bool changed,
                            detail::retry<bool>("read portfolio file", document, [&] {
                                // The stamp is always set here: both cases without one, with and
                                // without a working copy, were taken by the branches above.
                                return document_changed(document, *entry.synced);
                            }));
        if (!changed) return {};
        // Our own export whose registry save a crash cut off is no outside change.
        MD_ASSIGN_OR_RETURN(const auto adopted, adopt_last_export(app, entry, document));
        if (adopted) return {};
        if (!entry.dirty) {
            logging::info(LOG_TARGET,
                          "file_io: document changed outside Morrowdesk id={} document='{}'; "
                          "importing again",
                          entry.id, document.string());
            reason = "changed outside Morrowdesk";
        } else {
            logging::warn(LOG_TARGET,
                          "file_io: document changed outside Morrowdesk while the working copy "
                          "has unsaved changes id={} document='{}'; auto-save paused",
                          entry.id, document.string());
            {
                // The inner block releases the state lock before the event is emitted, so a
                // listener that needs the lock does not wait on this thread.
                auto locked = lock_state();
                locked.state.paused_workspaces.insert(entry.id);
            }
            platform::emit_event(DOCUMENT_CHANGED_EVENT,
                                 nlohmann::ordered_json{{"path", entry.document_path}});
            return {};
        }
    }
    MD_ASSIGN_OR_RETURN(const auto stamp, import_document(root, entry.id, document, *reason));
    return record_import(app, entry.id, stamp);
}

// Prepares the document only if the working copy is missing; an existing one is returned without
// looking for outside changes. For an empty document the returned path may name no file yet.
std::expected<fs::path, std::string> working_copy_for_document(AppContext& app,
                                                               const fs::path& document) {
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    MD_ASSIGN_OR_RETURN(const WorkspaceEntry entry, find_or_create(app, document));
    fs::path copy = working_copy_path(root, entry.id);
    if (!has_metadata(copy)) MD_TRY(prepare_for_activation(app, document));
    return copy;
}

// Drops the working copy together with any unsaved edits, without keeping a copy, and makes the
// registry forget that it was ever imported.
std::expected<void, std::string> discard_working_copy(AppContext& app, const fs::path& document) {
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    MD_ASSIGN_OR_RETURN(const WorkspaceEntry entry, find_or_create(app, document));
    const fs::path copy = working_copy_path(root, entry.id);
    // Portfolio access is taken before the state lock; keep that order in new code, since taking
    // them the other way round elsewhere could deadlock.
    MD_ASSIGN_OR_RETURN(const auto access, db_store::PortfolioAccess::acquire(copy, true));
    MD_TRY(remove_working_copy_files(copy));
    db_store::invalidate_portfolio_generation(copy);
    MD_ASSIGN_OR_RETURN(const fs::path root_again, app.local_data_root());
    auto locked = lock_state();
    auto& registry = cached_registry(locked, root_again);
    for (auto& e : registry.workspaces) {
        if (e.id != entry.id) continue;
        // With neither a stamp nor a working copy, the next prepare_for_activation takes the
        // "first open" branch and imports the document anew.
        e.synced.reset();
        e.dirty = false;
        if (auto saved = save_registry(root_again, registry); !saved) return saved;
        break;
    }
    locked.state.paused_workspaces.erase(entry.id);
    forget_last_export(root_again, entry.id);
    return {};
}

// Settles the conflict that prepare_for_activation paused. Keeping the user's version writes the
// working copy over the document; otherwise the document is imported over the working copy and the
// unsaved edits are lost.
std::expected<void, std::string> resolve_document_conflict(AppContext& app, bool keep_mine) {
    auto document = active_document_path(app);
    if (!document) return std::unexpected(std::string("no portfolio is open"));
    // Looks up an existing entry only: a workspace created here would have no conflict to settle.
    auto entry = find_existing(app, *document);
    if (!entry) return std::unexpected(std::string("no portfolio is open"));
    logging::info(LOG_TARGET, "file_io: document conflict resolved id={} choice='{}'", entry->id,
                  keep_mine ? "keep my version" : "load changed file");
    // Both answers rewrite a file that a flush or Save may be writing: one at a time.
    std::lock_guard flush(flush_execution_lock());
    if (keep_mine) {
        MD_ASSIGN_OR_RETURN(const auto outcome,
                            export_entry(app, *entry, *document, ExportMode::Forced));
        if (outcome == ExportOutcome::NoWorkingCopy) {
            // Nothing was written; saying "kept" would leave the user's choice undone.
            return std::unexpected("failed to keep my version: there is no working copy of '" +
                                   document->string() + "' to write");
        }
        return {};
    }
    MD_ASSIGN_OR_RETURN(const fs::path root, app.local_data_root());
    MD_ASSIGN_OR_RETURN(const auto stamp,
                        import_document(root, entry->id, *document, "user chose the changed file"));
    MD_TRY(record_import(app, entry->id, stamp));
    emit_dirty_changed(app, false);
    return {};
}

// Runs the resolution and announces a changed portfolio only when the document was loaded
// successfully; after keeping the user's version the open data is the same. The event goes out
// after the flush lock has been released.
std::expected<void, std::string> resolve_document_conflict_command(AppContext& app,
                                                                   bool keep_mine) {
    auto r = resolve_document_conflict(app, keep_mine);
    if (r && !keep_mine) platform::emit_event("menu:portfolio-changed");
    return r;
}

// ---- the application handle ----------------------------------------------------------------

std::optional<std::string> DocumentsAppHandle::last_portfolio_path() {
    // Each settings callback may be unset; without this one there is simply no last portfolio.
    return settings_.last_portfolio_path ? settings_.last_portfolio_path() : std::nullopt;
}

// Without a settings callback the answer is true.
bool DocumentsAppHandle::one_quote_per_day() {
    return settings_.disable_intraday_quote_storage ? settings_.disable_intraday_quote_storage()
                                                    : true;
}

void DocumentsAppHandle::forget_last_portfolio_path(const std::string& path,
                                                    bool drop_from_recent) {
    if (settings_.forget_last_portfolio_path) {
        settings_.forget_last_portfolio_path(path, drop_from_recent);
    }
}

std::expected<fs::path, std::string> DocumentsAppHandle::working_copy_for_document(
    const fs::path& document) {
    // The namespace is needed: inside the class the plain name finds this one-argument member, not
    // the free function.
    return workspace_store::working_copy_for_document(*this, document);
}

std::optional<fs::path> DocumentsAppHandle::working_copy_of_missing_document(
    const fs::path& document) {
    return workspace_store::working_copy_of_missing_document(*this, document);
}

std::expected<fs::path, std::string> DocumentsAppHandle::local_data_root() {
    return storage_location::local_data_root();
}

}  // namespace morrowdesk::workspace_store
