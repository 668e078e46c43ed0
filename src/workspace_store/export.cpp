#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "platform/platform.hpp"
#include "workspace_store/detail.hpp"

namespace morrowdesk::workspace_store {

using db_store::OsError;
using detail::os_error_text;

std::string_view export_outcome_name(ExportOutcome outcome) {
    switch (outcome) {
        case ExportOutcome::Exported:
            return "exported";
        case ExportOutcome::Unchanged:
            return "unchanged";
        case ExportOutcome::ChangedOutside:
            return "changedOutside";
        case ExportOutcome::NoWorkingCopy:
            return "noWorkingCopy";
    }
    return "exported";
}

std::mutex& flush_execution_lock() {
    static std::mutex m;
    return m;
}

std::string document_changed_error(const fs::path& document) {
    return "PORTFOLIO_DOCUMENT_CHANGED: the file '" + document.string() +
           "' was changed outside Morrowdesk";
}

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".morrowdesk-tmp";

// FNV-1a: a stable short tag of a name.
std::string name_tag(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = digits[h & 0xf];
    return out;
}

}  // namespace

fs::path temporary_document_path(const fs::path& document) {
    std::string name = path_text(document.filename());
    if (name.empty()) name = "portfolio.mwdb";
    fs::path usual = document.parent_path() / ("." + name + std::string(TEMPORARY_SUFFIX));
    if (usual.filename().native().size() <= NAME_MAX && usual.native().size() < PATH_MAX) {
        return usual;
    }
    // A name at the system's limits, or a path there: the temporary name is no longer than the
    // document's own, so it fits wherever the document does.
    const std::string own = document.filename().native();
    if (own.size() < 2) return usual;
    std::string short_name = "." + name_tag(own) + std::string(TEMPORARY_SUFFIX);
    if (short_name.size() > own.size()) short_name.resize(own.size());
    if (short_name == own) short_name.back() = short_name.back() == '_' ? '-' : '_';
    return document.parent_path() / short_name;
}

namespace {

// Linux gives up on a chain of links at this many; so does the save.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

std::expected<fs::path, std::string> document_write_target(const fs::path& document) {
    fs::path current = document;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        auto fail = [&](int err) -> std::expected<fs::path, std::string> {
            return std::unexpected("failed to save portfolio file '" + document.string() +
                                   "': " + os_error_text(err));
        };
        if (hops == MAX_LINK_HOPS) return fail(ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return fail(errno);
        if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        // A relative target names a file from the link's own folder, not from ours.
        const fs::path next(target);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

std::expected<bool, OsError> document_changed(const fs::path& document,
                                              const file_io::FileStamp& stamp) {
    struct stat st {};
    if (::stat(document.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(OsError{errno});
    }
    // A commit another program keeps in the document's -wal counts: its size and digest are
    // those of the document with the commit in it.
    MD_ASSIGN_OR_RETURN(const auto content, file_io::document_content(document));
    if (content.size != stamp.size) return true;
    MD_ASSIGN_OR_RETURN(auto hash, file_io::content_sha256(document, content));
    return hash != stamp.sha256;
}

namespace {

std::expected<void, OsError> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(OsError{ec.value()});
    return {};
}

// Copies the bytes and syncs them to the disk before anyone renames the copy into place. The
// copy gets the permission bits and group of `like` where that file exists: it takes its place.
std::expected<void, OsError> copy_file_synced(const fs::path& from, const fs::path& to,
                                              const fs::path& like) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(OsError{errno});
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return std::unexpected(OsError{err});
    }
    if (struct stat kept{}; ::stat(like.c_str(), &kept) == 0) {
        // A group the file had but we are not in cannot be kept; the bits can.
        (void)!::fchown(out, static_cast<uid_t>(-1), kept.st_gid);
        if (::fchmod(out, kept.st_mode & 07777) != 0) {
            const int err = errno;
            ::close(in);
            ::close(out);
            ::unlink(to.c_str());
            return std::unexpected(OsError{err});
        }
    }
    // A partial copy (a full disk) is removed at once: left beside the document it would
    // keep the disk full until a later save succeeds.
    auto fail = [&](int err) -> std::expected<void, OsError> {
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        return std::unexpected(OsError{err});
    };
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
    }
    if (::fsync(out) != 0) return fail(errno);
    ::close(in);
    if (::close(out) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return std::unexpected(OsError{err});
    }
    return {};
}

// A file as the export last saw it: enough to tell the same, untouched file again.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Filesystems without the exchanging rename answer one of these; the plain rename is used there.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

enum class Placement {
    Replaced,   // the document was replaced, or written where there was none
    Exchanged,  // the document was swapped with the temporary file, which now holds the old one
    Appeared,   // a file turned up where no document was; nothing was replaced
};

// The document the export tested and found to be the version the registry knows. Placing the
// new file swaps it with whatever lies at the path then, so another program's version renamed
// over the document after the test is caught instead of silently replaced.
struct KnownDocument {
    file_io::FileStamp stamp;
    std::optional<FileIdentity> identity;  // none: there was no document to test
};

std::expected<Placement, OsError> put_in_place(const fs::path& from, const fs::path& to,
                                               const KnownDocument* known) {
    // Another program holding the target under a lock is waited for, as on other systems.
    MD_TRY(file_io::check_not_held(to, file_io::LockProbe::Write));
    MD_TRY(file_io::probe_sqlite_users(to));
    auto placed = [&](Placement p) -> std::expected<Placement, OsError> {
        (void)sync_folder(to.parent_path());
        return p;
    };
    if (known) {
        bool supported = true;
        if (known->identity) {
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
                return placed(Placement::Exchanged);
            if (exchange_unsupported(errno)) {
                supported = false;
            } else if (errno != ENOENT) {
                return std::unexpected(OsError{errno});
            }
            // ENOENT: the document went meanwhile; it is written anew as a deleted one is.
        }
        if (supported) {
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
                return placed(Placement::Replaced);
            if (errno == EEXIST) return Placement::Appeared;
            if (!exchange_unsupported(errno)) return std::unexpected(OsError{errno});
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError{errno});
    return placed(Placement::Replaced);
}

// Whether the file swapped out of the document's place is the version the export tested.
bool displaced_is_known(const fs::path& displaced, const KnownDocument& known) {
    const auto identity = identity_of(displaced);
    if (!identity) return false;
    if (known.identity && *identity == *known.identity) return true;
    if (static_cast<std::uint64_t>(identity->size) != known.stamp.size) return false;
    auto hash = file_io::sha256_file(displaced);
    return hash && *hash == known.stamp.sha256;
}

}  // namespace

namespace {

// Steps 1–3 of placing: the document's folder and the staged bytes in the temporary sibling.
std::expected<fs::path, std::string> write_temporary_document(const fs::path& staged,
                                                              const fs::path& document) {
    if (document.has_parent_path()) {
        const fs::path folder = document.parent_path();
        MD_TRY(detail::retry<std::monostate>("create folder", folder,
                                             [&] { return detail::unit(create_folder(folder)); }));
    }
    // A document its owner made read-only is not replaced behind their back: the save fails
    // saying so, and the changes stay in the working copy (Save As writes them elsewhere).
    if (struct stat st{};
        ::stat(document.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) {
        return std::unexpected("failed to save portfolio file '" + document.string() +
                               "': the file is read-only; your changes are kept in Morrowdesk "
                               "until it may be written or they are saved under another name");
    }
    const fs::path tmp = temporary_document_path(document);
    // A failure names the document: the hidden temporary file beside it means nothing to the
    // user, and the document is what could not be saved.
    MD_TRY(detail::retry<std::monostate>("save portfolio file", document, [&] {
        return detail::unit(copy_file_synced(staged, tmp, document));
    }));
    detail::place_hook("temporary-written");
    return tmp;
}

// The stamp the document is about to get, written where the workspace keeps its copy before
// the rename can make the new document visible. A crash after the rename and before the
// registry save then leaves a document the next start still knows as ours, not one that
// looks changed by another program. The rename keeps the temporary file's modification time.
std::expected<void, std::string> record_last_export(const fs::path& record, const fs::path& tmp,
                                                    const file_io::FileStamp& staged_stamp) {
    struct stat st {};
    if (::stat(tmp.c_str(), &st) != 0) {
        return std::unexpected("failed to read '" + tmp.string() + "': " + os_error_text(errno));
    }
    file_io::FileStamp stamp = staged_stamp;
    stamp.modified_ms = file_io::modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    std::error_code ec;
    fs::create_directories(record.parent_path(), ec);
    if (ec) {
        return std::unexpected("failed to create '" + record.parent_path().string() +
                               "': " + os_error_text(ec.value()));
    }
    fs::path record_tmp = record;
    record_tmp += ".tmp";
    return write_file_durably(record, record_tmp, file_io::file_stamp_to_json(stamp));
}

// The rest of placing: the document's sidecars go, the temporary file is renamed over it.
// With a record path, the coming stamp is recorded there first.
std::expected<file_io::FileStamp, std::string> replace_with_temporary(
    std::string_view id, const fs::path& tmp, const file_io::FileStamp& staged_stamp,
    const fs::path& document, const std::optional<fs::path>& record = std::nullopt,
    const KnownDocument* known = nullptr) {
    auto drop_tmp = [&] {
        std::error_code ec;
        fs::remove(tmp, ec);
    };
    // The side files of a document that another program has open through SQLite are its own,
    // and it may commit at any moment: the save waits for it as for any program that holds the
    // file. Side files nobody holds go, or SQLite would lay them over the new file.
    if (auto free = detail::retry<std::monostate>(
            "save portfolio file", document,
            [&] { return detail::unit(file_io::probe_sqlite_users(document)); });
        !free) {
        drop_tmp();
        return std::unexpected(free.error());
    }
    if (auto sidecars = clear_sqlite_sidecars(document); !sidecars) {
        drop_tmp();
        return std::unexpected(sidecars.error());
    }
    if (record) {
        if (auto recorded = record_last_export(*record, tmp, staged_stamp); !recorded) {
            drop_tmp();
            return std::unexpected(recorded.error());
        }
    }
    auto renamed = detail::retry<Placement>("save portfolio file", document,
                                            [&] { return put_in_place(tmp, document, known); });
    if (!renamed) {
        drop_tmp();
        // The document keeps its old content: the record names bytes it never got.
        if (record) ::unlink(record->c_str());
        return std::unexpected(renamed.error());
    }
    if (*renamed == Placement::Exchanged && !displaced_is_known(tmp, *known)) {
        // Another program put its version in place after the test: it goes back, ours is
        // dropped, and the caller treats the document as changed outside.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, document.c_str(), RENAME_EXCHANGE) != 0) {
            const int err = errno;
            if (record) ::unlink(record->c_str());
            return std::unexpected("failed to restore '" + document.string() +
                                   "' after another program changed it: " + os_error_text(err) +
                                   "; its version is kept as '" + tmp.string() + "'");
        }
        (void)sync_folder(document.parent_path());
        *renamed = Placement::Appeared;
    }
    if (*renamed == Placement::Appeared) {
        drop_tmp();
        if (record) ::unlink(record->c_str());
        return std::unexpected(document_changed_error(document));
    }
    if (*renamed == Placement::Exchanged) {
        // The old document, now swapped out. Its folder took a rename a moment ago, so a removal
        // that fails can only be passing: one more try, then it is left for the next write-back
        // to overwrite.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && ::unlink(tmp.c_str()) != 0 &&
            errno != ENOENT) {
            logging::warn(LOG_TARGET, "file_io: failed to remove the replaced document '{}': {}",
                          tmp.string(), os_error_text(errno));
        }
    }
    detail::place_hook("renamed");
    struct stat st {};
    if (::stat(document.c_str(), &st) != 0) {
        return std::unexpected("failed to read '" + document.string() +
                               "': " + os_error_text(errno));
    }
    logging::debug(LOG_TARGET, "file_io: placed id={} document='{}'", id, document.string());
    return file_io::FileStamp{
        .size = staged_stamp.size,
        .modified_ms = file_io::modified_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
        .sha256 = staged_stamp.sha256};
}

}  // namespace

std::expected<file_io::FileStamp, std::string> place_staged_document(
    std::string_view id, const fs::path& staged, const file_io::FileStamp& staged_stamp,
    const fs::path& document) {
    MD_ASSIGN_OR_RETURN(const fs::path target, document_write_target(document));
    MD_ASSIGN_OR_RETURN(auto tmp, write_temporary_document(staged, target));
    return replace_with_temporary(id, tmp, staged_stamp, target);
}

fs::path last_export_record_path(const fs::path& root, std::string_view id) {
    return working_copy_path(root, id).parent_path() / LAST_EXPORT_FILE;
}

void forget_last_export(const fs::path& root, std::string_view id) {
    ::unlink(last_export_record_path(root, id).c_str());
}

std::optional<file_io::FileStamp> recognise_last_export(const fs::path& root, std::string_view id,
                                                        const fs::path& document) {
    std::ifstream in(last_export_record_path(root, id), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto recorded = file_io::file_stamp_from_text(text.str());
    if (!recorded) return std::nullopt;
    struct stat st {};
    if (::stat(document.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != recorded->size) {
        return std::nullopt;
    }
    auto hash = detail::retry<std::string>("read portfolio file", document,
                                           [&] { return file_io::sha256_file(document); });
    if (!hash || *hash != recorded->sha256) return std::nullopt;
    return *recorded;
}

std::expected<std::optional<file_io::FileStamp>, std::string> adopt_last_export(
    AppContext& app, const WorkspaceEntry& entry, const fs::path& document) {
    MD_ASSIGN_OR_RETURN(auto root, app.local_data_root());
    auto ours = recognise_last_export(root, entry.id, document);
    if (!ours) return std::nullopt;
    logging::info(LOG_TARGET,
                  "file_io: document holds the last export id={} document='{}'; recording it as "
                  "synced",
                  entry.id, document.string());
    {
        auto locked = lock_state();
        auto& registry = cached_registry(locked, root);
        for (auto& e : registry.workspaces) {
            if (e.id != entry.id) continue;
            // The dirty flag stays: changes made after that export still wait for the next.
            e.synced = *ours;
            MD_TRY(save_registry(root, registry));
            break;
        }
    }
    forget_last_export(root, entry.id);
    return ours;
}

namespace {

fs::path export_staging_path(const fs::path& root, std::string_view id) {
    return root / "staging" / (std::string(id) + "-export.db");
}

// Verify, stamp and place a staging copy that has just been made.
std::expected<file_io::FileStamp, std::string> place_export_copy(
    std::string_view id, const fs::path& staging, const fs::path& document,
    std::chrono::steady_clock::time_point start, const std::optional<fs::path>& record,
    const KnownDocument* known = nullptr) {
    // The quick check reads the staging copy on a second thread while the digest is taken and
    // the bytes are written beside the document. Nothing replaces the document before the
    // check has passed, and a temporary file written for a copy that fails it is removed.
    auto checked = detail::beside([&staging] { return verify_database(staging); });
    auto stamp = file_io::stamp_file(staging);
    std::optional<std::expected<fs::path, std::string>> tmp;
    if (stamp) tmp = write_temporary_document(staging, document);
    if (auto verified = checked.get(); !verified) {
        if (tmp && *tmp) {
            std::error_code ec;
            fs::remove(**tmp, ec);
        }
        return std::unexpected(verified.error());
    }
    if (!stamp) {
        return std::unexpected("failed to read '" + staging.string() +
                               "': " + stamp.error().text());
    }
    logging::info(LOG_TARGET, "file_io: export staged id={} size={} sha256={}", id, stamp->size,
                  file_io::short_hash(stamp->sha256));
    MD_TRY(*tmp);
    auto placed = replace_with_temporary(id, **tmp, *stamp, document, record, known);
    if (!placed) return placed;
    std::error_code ec;
    fs::remove(staging, ec);
    logging::info(LOG_TARGET,
                  "file_io: export done id={} document='{}' size={} sha256={} duration_ms={}", id,
                  document.string(), placed->size, file_io::short_hash(placed->sha256),
                  detail::elapsed_ms(start));
    return placed;
}

// The export's staging copy, begun once the export is known to go on: on a second thread
// while the document is tested for outside changes, else in place when it is waited for.
struct StagingCopy {
    std::chrono::steady_clock::time_point start;
    fs::path staging;
    std::future<std::expected<void, std::string>> copied;
};

}  // namespace

std::expected<file_io::FileStamp, std::string> write_document(const fs::path& root,
                                                              std::string_view id,
                                                              const fs::path& working_copy,
                                                              const fs::path& document) {
    const auto start = std::chrono::steady_clock::now();
    MD_ASSIGN_OR_RETURN(const fs::path target, document_write_target(document));
    const fs::path staging = export_staging_path(root, id);
    MD_TRY(detail::copy_database_unsynced(working_copy, staging));
    return place_export_copy(id, staging, target, start, std::nullopt);
}

namespace {

std::uint64_t counter_of(LockedState& locked, const std::string& id) {
    auto it = locked.state.change_counters.find(id);
    return it == locked.state.change_counters.end() ? 0 : it->second;
}

void emit_document_changed(const std::string& document_path) {
    platform::emit_event(DOCUMENT_CHANGED_EVENT, nlohmann::ordered_json{{"path", document_path}});
}

}  // namespace

std::expected<ExportOutcome, std::string> export_entry(
    AppContext& app, const WorkspaceEntry& entry, const fs::path& document, ExportMode mode,
    const std::optional<PreparedCopy>& prepared) {
    MD_ASSIGN_OR_RETURN(auto root, app.local_data_root());
    const fs::path working_copy = working_copy_path(root, entry.id);

    if (mode == ExportMode::Automatic && !entry.dirty) {
        logging::debug(LOG_TARGET, "file_io: auto-save skipped id={} reason='no changes'",
                       entry.id);
        return ExportOutcome::Unchanged;
    }
    {
        struct stat st {};
        if (::stat(working_copy.c_str(), &st) != 0) {
            logging::debug(LOG_TARGET, "file_io: export skipped id={} reason='no working copy yet'",
                           entry.id);
            return ExportOutcome::NoWorkingCopy;
        }
    }
    // A document opened through a link is written where the link leads, and is tested there.
    MD_ASSIGN_OR_RETURN(const fs::path target, document_write_target(document));
    std::uint64_t before = 0;
    std::optional<StagingCopy> copy;
    auto begin_copy = [&](std::launch policy) {
        {
            auto locked = lock_state();
            before = counter_of(locked, entry.id);
        }
        copy =
            StagingCopy{std::chrono::steady_clock::now(), export_staging_path(root, entry.id), {}};
        auto work = [&working_copy, &staging = copy->staging] {
            return detail::copy_database_unsynced(working_copy, staging);
        };
        copy->copied = policy == std::launch::async ? detail::beside(work)
                                                    : std::async(std::launch::deferred, work);
    };
    // The document the test found unchanged; placing the new one checks it is still there.
    std::optional<KnownDocument> known;
    auto stop_changed_outside = [&]() -> std::expected<ExportOutcome, std::string> {
        logging::warn(LOG_TARGET,
                      "file_io: export stopped id={} document='{}' reason='document "
                      "changed outside Morrowdesk'",
                      entry.id, document.string());
        {
            auto locked = lock_state();
            locked.state.paused_workspaces.insert(entry.id);
        }
        emit_document_changed(entry.document_path);
        if (mode == ExportMode::Strict) {
            return std::unexpected(document_changed_error(document));
        }
        return ExportOutcome::ChangedOutside;
    };
    if (mode != ExportMode::Forced) {
        bool paused;
        {
            auto locked = lock_state();
            paused = locked.state.paused_workspaces.contains(entry.id);
        }
        if (paused) {
            logging::info(LOG_TARGET,
                          "file_io: auto-save paused id={} reason='document changed outside "
                          "Morrowdesk'",
                          entry.id);
            if (mode == ExportMode::Strict) {
                return std::unexpected(document_changed_error(document));
            }
            return ExportOutcome::ChangedOutside;
        }
        if (entry.synced) {
            // Testing an unchanged document reads all of it: the staging copy is made
            // meanwhile, and dropped when the document turns out changed.
            if (!prepared) begin_copy(std::launch::async);
            known = KnownDocument{*entry.synced, identity_of(target)};
            auto changed = detail::retry<bool>("read portfolio file", target, [&] {
                return document_changed(target, *entry.synced);
            });
            if (changed && *changed) {
                // Our own export whose registry save a crash cut off is no outside change.
                auto adopted = adopt_last_export(app, entry, target);
                if (!adopted) {
                    changed = std::unexpected(adopted.error());
                } else if (*adopted) {
                    *changed = false;
                    known->stamp = **adopted;
                }
            }
            if (copy && (!changed || *changed)) {
                if (copy->copied.get()) {
                    std::error_code ec;
                    fs::remove(copy->staging, ec);
                }
            }
            MD_TRY(changed);
            if (*changed) return stop_changed_outside();
        }
    }

    {
        // Deleted, or its folder renamed, while open: the changes are written to where it was
        // instead of being dropped; placing the copy makes the missing folders.
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) {
            logging::warn(LOG_TARGET,
                          "file_io: document missing while the working copy has unsaved changes "
                          "id={} document='{}'; writing it anew",
                          entry.id, document.string());
        }
    }
    std::expected<file_io::FileStamp, std::string> stamp;
    if (!prepared && !copy) begin_copy(std::launch::deferred);
    if (copy) {
        auto copied = copy->copied.get();
        stamp = copied ? place_export_copy(entry.id, copy->staging, target, copy->start,
                                           last_export_record_path(root, entry.id),
                                           known ? &*known : nullptr)
                       : std::unexpected(copied.error());
    } else {
        before = prepared->counter_before;
        auto staged = file_io::stamp_file(prepared->path);
        if (!staged) {
            return std::unexpected("failed to read '" + prepared->path.string() +
                                   "': " + staged.error().text());
        }
        auto tmp = write_temporary_document(prepared->path, target);
        stamp = tmp ? replace_with_temporary(entry.id, *tmp, *staged, target,
                                             last_export_record_path(root, entry.id),
                                             known ? &*known : nullptr)
                    : std::unexpected(tmp.error());
    }
    if (!stamp && known && stamp.error() == document_changed_error(target)) {
        // Changed while the new file was being written: the other program's version stays.
        if (copy) {
            std::error_code ec;
            fs::remove(copy->staging, ec);
        }
        return stop_changed_outside();
    }
    MD_TRY(stamp);

    std::uint64_t after = 0;
    {
        auto locked = lock_state();
        after = counter_of(locked, entry.id);
    }
    MD_ASSIGN_OR_RETURN(auto root_again, app.local_data_root());
    {
        auto locked = lock_state();
        auto& registry = cached_registry(locked, root_again);
        for (auto& e : registry.workspaces) {
            if (e.id != entry.id) continue;
            e.synced = *stamp;
            if (after == before) e.dirty = false;
            MD_TRY(save_registry(root_again, registry));
            break;
        }
    }
    // The registry knows the stamp now; the record would only outlive its meaning.
    forget_last_export(root_again, entry.id);
    {
        auto locked = lock_state();
        locked.state.paused_workspaces.erase(entry.id);
    }
    if (after == before) emit_dirty_changed(app, false);
    return ExportOutcome::Exported;
}

std::expected<ExportOutcome, std::string> export_active(AppContext& app, ExportMode mode) {
    auto document = active_document_path(app);
    if (!document) {
        logging::debug(LOG_TARGET, "file_io: export skipped, portfolio has no file");
        return ExportOutcome::NoWorkingCopy;
    }
    auto entry = find_existing(app, *document);
    if (!entry) return ExportOutcome::NoWorkingCopy;
    return export_entry(app, *entry, *document, mode);
}

std::expected<void, std::string> export_active_as(AppContext& app, const fs::path& target) {
    MD_ASSIGN_OR_RETURN(auto root, app.local_data_root());
    auto document = active_document_path(app);
    if (!document) return std::unexpected(std::string("no portfolio is open"));
    MD_ASSIGN_OR_RETURN(auto entry, find_or_create(app, *document));
    MD_ASSIGN_OR_RETURN(auto stamp,
                        write_document(root, entry.id, working_copy_path(root, entry.id), target));
    const std::string key = document_key(target);
    const std::string target_text = path_text(target);
    {
        auto locked = lock_state();
        auto& registry = cached_registry(locked, root);
        std::erase_if(registry.workspaces, [&](const WorkspaceEntry& e) {
            return keys_match(e.document_key, key) && e.id != entry.id;
        });
        for (auto& e : registry.workspaces) {
            if (e.id != entry.id) continue;
            logging::info(LOG_TARGET, "file_io: workspace relinked id={} from='{}' to='{}'", e.id,
                          e.document_path, target_text);
            e.document_path = target_text;
            e.document_key = key;
            e.synced = stamp;
            e.dirty = false;
            break;
        }
        if (auto saved = save_registry(root, registry); !saved) return saved;
        locked.state.paused_workspaces.erase(entry.id);
    }
    emit_dirty_changed(app, false);
    return {};
}

std::expected<void, std::string> export_unlinked_as(AppContext& app, const fs::path& source,
                                                    const fs::path& target) {
    MD_ASSIGN_OR_RETURN(auto root, app.local_data_root());
    MD_ASSIGN_OR_RETURN(auto entry, find_or_create(app, target));
    const fs::path working_copy = working_copy_path(root, entry.id);
    {
        MD_ASSIGN_OR_RETURN(auto access, db_store::PortfolioAccess::acquire(working_copy, true));
        if (auto r = copy_database_via_backup(source, working_copy); !r) return r;
        db_store::invalidate_portfolio_generation(working_copy);
    }
    MD_ASSIGN_OR_RETURN(auto stamp, write_document(root, entry.id, working_copy, target));
    auto locked = lock_state();
    auto& registry = cached_registry(locked, root);
    for (auto& e : registry.workspaces) {
        if (e.id != entry.id) continue;
        e.synced = stamp;
        e.dirty = false;
        if (auto saved = save_registry(root, registry); !saved) return saved;
        break;
    }
    locked.state.paused_workspaces.erase(entry.id);
    return {};
}

}  // namespace morrowdesk::workspace_store
