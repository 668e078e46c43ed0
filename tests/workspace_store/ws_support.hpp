/*
 * Gives each test private folders and replaces the store's process-wide hooks with ones that
 * record instead of act. The fixture's constructor resets the store and installs the hooks, and
 * its destructor takes them out again, so one test's state does not reach the next in the same
 * process. A typical test writes a document with make_db, calls activate to import it, and then
 * inspects the files. Notes are written and read through SQLite directly, so those checks do not
 * depend on the store under test.
 */
#pragma once
// Shared by the workspace tests: an application handle over a temporary data root, an event
// recorder, small real portfolios and a process that holds a document with SQLite's own lock.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_store/db_test_support.hpp"
#include "platform/platform.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::test {

namespace ws = morrowdesk::workspace_store;
namespace fs = std::filesystem;

class DocApp : public db_store::AppHandle {
public:
    explicit DocApp(fs::path root) : root_(std::move(root)) {}
    std::optional<std::string> last;
    // Checked on every local_data_root call, so a test can switch it midway; root() ignores it and
    // still gives the path.
    bool root_fails = false;
    std::optional<std::string> last_portfolio_path() override { return last; }
    // Clears the path whatever arguments are passed, without comparing them with the stored one.
    void forget_last_portfolio_path(const std::string&, bool) override { last.reset(); }
    std::expected<fs::path, std::string> working_copy_for_document(const fs::path& doc) override {
        return ws::working_copy_for_document(*this, doc);
    }
    std::optional<fs::path> working_copy_of_missing_document(const fs::path& doc) override {
        return ws::working_copy_of_missing_document(*this, doc);
    }
    std::expected<fs::path, std::string> local_data_root() override {
        if (root_fails)
            return std::unexpected(std::string("failed to resolve local app data directory: test"));
        return root_;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

// Records every broadcast event while alive.
class EventRecorder {
public:
    EventRecorder() {
        // The sink captures this, so the destructor must remove it before the mutex and the list
        // go away. The lock covers events broadcast from one thread while another reads them.
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json& p) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(name), p});
        });
    }
    ~EventRecorder() { platform::set_event_sink(nullptr); }
    std::vector<Event> named(std::string_view name) {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Replaces the whole content but does not create the parent folder, so callers make it first. The
// stream closes on return, so a following read sees the bytes.
inline void write_bytes(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A portfolio file with one table "notes" holding the given texts, in the given journal mode
// (a rollback journal unless asked otherwise).
inline void make_db(const fs::path& p, const std::vector<std::string>& notes,
                    std::string_view journal_mode = "DELETE") {
    fs::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    const std::string setup = "PRAGMA journal_mode=" + std::string(journal_mode) +
                              "; CREATE TABLE IF NOT EXISTS notes(t TEXT);";
    sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    for (const auto& n : notes) {
        // The text goes into the SQL as it is, so a note must not contain a single quote.
        std::string sql = "INSERT INTO notes VALUES('" + n + "');";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

inline void make_wal_db(const fs::path& p, const std::vector<std::string>& notes) {
    make_db(p, notes, "WAL");
}

inline std::vector<std::string> read_notes(const fs::path& p) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, so it is closed here too;
        // closing a null one does nothing.
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    // Row order is insertion order here, which lets tests compare against a plain list. A file
    // without the table gives an empty list, just like an empty table.
    if (sqlite3_prepare_v2(db, "SELECT t FROM notes ORDER BY rowid", -1, &st, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    // The statement must go first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// make_db keeps an existing table, so the note becomes one more row: "original" followed by
// "acknowledged" reads back as both, in that order. It also asks for the rollback journal again,
// which matters when the file is in WAL mode.
inline void add_note(const fs::path& p, const std::string& note) { make_db(p, {note}); }

// Per-test state: a fresh store, a data root and a documents folder, no real waits.
class WorkspaceFixture {
public:
    // Only the documents folder is created here; a test that writes into the data root itself
    // creates that first.
    WorkspaceFixture() : app(tmp.path() / "data") {
        ws::reset_state_for_testing();
        ws::set_retry_pause_for_testing(
            [this](const std::atomic<std::uint64_t>&, std::uint64_t ms, std::uint64_t) {
                // Keeps the requested length and returns at once, so tests can check the pauses
                // without spending the time.
                pauses.push_back(ms);
                return false;
            });
        fs::create_directories(docs());
    }
    ~WorkspaceFixture() {
        // The pause hook points into this object and must not outlive it. The other two settings
        // are cleared as well, in case a test set them.
        ws::set_retry_pause_for_testing(nullptr);
        ws::set_place_hook_for_testing(nullptr);
        ws::set_backup_busy_timeout_for_testing(std::nullopt);
        ws::reset_state_for_testing();
    }
    fs::path docs() const { return tmp.path() / "docs"; }
    fs::path root() const { return app.root(); }
    fs::path copy_of(const std::string& id) const { return ws::working_copy_path(root(), id); }
    // Dereferences without a check, so the document must already have an entry.
    ws::WorkspaceEntry entry_for(const fs::path& doc) { return *ws::find_existing(app, doc); }
    ws::Registry registry_on_disk() const {
        // Parses the file itself rather than asking the store, and needs it to exist and be valid.
        return *ws::registry_from_text(read_bytes(root() / "workspaces.json"));
    }
    // Makes `doc` the active document and imports it.
    ws::WorkspaceEntry activate(const fs::path& doc) {
        app.last = doc.string();
        auto r = ws::prepare_for_activation(app, doc);
        // Throws because ASSERT macros only work in functions returning void; GoogleTest reports
        // the exception as a failure of the test.
        if (!r) throw std::runtime_error(r.error());
        return entry_for(doc);
    }

    // Declared first because app takes its root from it; it is also destroyed last, after
    // everything that uses the folder.
    TempDir tmp;
    DocApp app;
    std::vector<std::uint64_t> pauses;
    LogCapture log;
    EventRecorder events;
};

// A second process that keeps a SQLite exclusive lock on a database until released.
class SqliteLockHolder : public LockHoldingChild {
public:
    explicit SqliteLockHolder(const fs::path& path)
        : LockHoldingChild([&path] {
              sqlite3* db = nullptr;
              // The connection is deliberately left open, since closing it would end the
              // transaction and drop the lock. The insert needs an existing notes table, and its
              // row is never committed, so readers do not see "held".
              return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                     sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO notes VALUES('held');", nullptr,
                                  nullptr, nullptr) == SQLITE_OK;
          }) {}
};

}  // namespace morrowdesk::test
