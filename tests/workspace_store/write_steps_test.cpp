// Stops each durable write at every one of its write steps, by SIGKILL and by an injected
// full disk or read-only folder, and checks what is left: the document is the old or the new
// complete file, the registry and the configuration parse, nothing acknowledged is lost, no
// temporary sibling outlives a reported failure, and the next start knows a written-back
// document as its own.

#include "support/write_steps.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <set>

#include "settings_store/settings_store.hpp"
#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

using ws::ExportMode;

bool integrity_ok(const fs::path& p) {
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            ok = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ok;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
}

const std::vector<std::string> OLD = {"original"};
const std::vector<std::string> NEW = {"original", "acknowledged"};

const std::vector<WriteStepFault> FAULTS = {{}, {ENOSPC}, {EROFS}};

std::string fault_name(const WriteStepFault& f) {
    if (!f.fail_with) return "SIGKILL";
    return *f.fail_with == ENOSPC ? "full disk" : "read-only folder";
}

class WriteSteps : public ::testing::Test, public WorkspaceFixture {
protected:
    void SetUp() override {
        doc = docs() / "Growth.mwdb";
        make_db(doc, {"original"});
        entry = activate(doc);
        // An acknowledged change: stored in the working copy, not yet written back.
        add_note(copy_of(entry.id), "acknowledged");
        ws::mark_dirty(app);
        baseline_doc = read_bytes(doc);
        baseline_registry = read_bytes(root() / "workspaces.json");
    }
    void restore() {
        for (const auto& name : names_in(docs())) fs::remove_all(docs() / name);
        write_bytes(doc, baseline_doc);
        write_bytes(root() / "workspaces.json", baseline_registry);
        fs::remove_all(root() / "staging");
        fs::remove(ws::last_export_record_path(root(), entry.id));
        // The next run reads the registry from the disk, as a new process would.
        ws::reset_state_for_testing();
    }
    // The next start after the stop: the document is ours whatever step the stop hit, never
    // taken for another program's change (which would pause the write-back and offer to drop
    // the working copy's changes for the file's).
    void check_next_start(const std::string& where) {
        ws::reset_state_for_testing();
        auto prepared = ws::prepare_for_activation(app, doc);
        ASSERT_TRUE(prepared) << where << ": " << prepared.error();
        EXPECT_FALSE(ws::is_paused(entry.id)) << where << ": a false outside change at start";
        EXPECT_EQ(read_notes(copy_of(entry.id)), NEW) << where << ": the next start lost changes";
    }
    // What must hold after any stop, at any step.
    void check_document(const fs::path& path, const std::vector<std::vector<std::string>>& allowed,
                        const std::string& where) {
        if (!fs::exists(path)) {
            EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), std::vector<std::string>{}) !=
                        allowed.end())
                << where << ": the document vanished";
            return;
        }
        EXPECT_TRUE(integrity_ok(path)) << where << ": the document is damaged";
        const auto notes = read_notes(path);
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), notes) != allowed.end())
            << where << ": neither the old nor the new document (" << notes.size() << " notes)";
        EXPECT_TRUE(ws::registry_from_text(read_bytes(root() / "workspaces.json")))
            << where << ": the registry does not parse";
        EXPECT_EQ(read_notes(copy_of(entry.id)),
                  (std::vector<std::string>{"original", "acknowledged"}))
            << where << ": the working copy lost the acknowledged change";
    }

    fs::path doc;
    ws::WorkspaceEntry entry;
    std::string baseline_doc;
    std::string baseline_registry;
};

// Runs `operation` to every write step under every fault; `check` sees the outcome.
template <class Operation, class Check>
int every_step(Operation operation, Check check, std::function<void()> restore) {
    int total_steps = 0;
    for (const auto& fault : FAULTS) {
        for (int step = 1; step < 1000; ++step) {
            restore();
            auto outcome = run_to_write_step(operation, step, fault);
            const std::string where = fault_name(fault) + " at step " + std::to_string(step);
            check(outcome, fault, where);
            if (outcome.completed) {
                EXPECT_EQ(outcome.exit_code, 0) << where << ": the operation failed by itself";
                total_steps = std::max(total_steps, step - 1);
                break;
            }
            if (::testing::Test::HasFailure()) return total_steps;
        }
    }
    return total_steps;
}

TEST_F(WriteSteps, TimedWriteBack) {
    const int steps = every_step(
        [&] {
            auto r = ws::export_entry(app, entry_for(doc), doc, ExportMode::Automatic);
            return r && *r == ws::ExportOutcome::Exported ? 0 : 1;
        },
        [&](const WriteStepOutcome& o, const WriteStepFault& f, const std::string& where) {
            check_document(doc, {OLD, NEW}, where);
            if (f.fail_with && o.injected) {
                // A reported failure leaves nothing beside the document.
                EXPECT_EQ(names_in(docs()), std::set<std::string>{"Growth.mwdb"}) << where;
            }
            if (o.completed) {
                EXPECT_EQ(read_notes(doc), NEW) << where;
            }
            check_next_start(where);
        },
        [&] { restore(); });
    EXPECT_GT(steps, 5);
    // After the worst stop the next write-back still delivers the acknowledged change.
    restore();
    auto again = ws::export_entry(app, entry_for(doc), doc, ExportMode::Forced);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_notes(doc), NEW);
}

TEST_F(WriteSteps, SaveAs) {
    const fs::path target = docs() / "Copy.mwdb";
    const int steps = every_step(
        [&] { return ws::export_active_as(app, target) ? 0 : 1; },
        [&](const WriteStepOutcome& o, const WriteStepFault& f, const std::string& where) {
            check_document(doc, {OLD, NEW}, where + " (source)");
            check_document(target, {{}, NEW}, where + " (target)");
            if (f.fail_with && o.injected) {
                auto left = names_in(docs());
                left.erase("Growth.mwdb");
                left.erase("Copy.mwdb");
                EXPECT_TRUE(left.empty()) << where << ": left " << *left.begin();
            }
            if (o.completed) {
                EXPECT_EQ(read_notes(target), NEW) << where;
            }
        },
        [&] { restore(); });
    EXPECT_GT(steps, 5);
}

TEST_F(WriteSteps, WorkspaceRegistry) {
    auto registry = ws::registry_from_text(baseline_registry);
    ASSERT_TRUE(registry);
    ws::Registry changed = *registry;
    changed.workspaces.at(0).dirty = !changed.workspaces.at(0).dirty;
    const int steps = every_step(
        [&] { return ws::save_registry(root(), changed) ? 0 : 1; },
        [&](const WriteStepOutcome& o, const WriteStepFault& f, const std::string& where) {
            auto on_disk = ws::registry_from_text(read_bytes(root() / "workspaces.json"));
            ASSERT_TRUE(on_disk) << where << ": the registry does not parse";
            EXPECT_TRUE(*on_disk == *registry || *on_disk == changed) << where;
            if (f.fail_with && o.injected) {
                EXPECT_FALSE(fs::exists(root() / "workspaces.json.tmp")) << where;
            }
            if (o.completed) {
                EXPECT_EQ(*on_disk, changed) << where;
            }
        },
        [&] { restore(); });
    EXPECT_GE(steps, 4);
}

TEST_F(WriteSteps, ConfigurationFile) {
    const fs::path config = tmp.path() / "config" / "config.json";
    const nlohmann::json before = {{"theme", "light"}, {"recentPortfolios", {"/a.mwdb"}}};
    const nlohmann::json after = {{"theme", "dark"}, {"recentPortfolios", {"/a.mwdb", "/b.mwdb"}}};
    auto reset = [&] {
        fs::remove_all(config.parent_path());
        ASSERT_TRUE(settings_store::write_config_json(config, before));
    };
    const int steps = every_step(
        [&] { return settings_store::write_config_json(config, after) ? 0 : 1; },
        [&](const WriteStepOutcome& o, const WriteStepFault& f, const std::string& where) {
            auto read = settings_store::read_config_json(config);
            ASSERT_TRUE(read) << where << ": " << read.error();
            EXPECT_TRUE(*read == before || *read == after) << where;
            if (f.fail_with && o.injected) {
                EXPECT_EQ(names_in(config.parent_path()), std::set<std::string>{"config.json"})
                    << where;
            }
            if (o.completed) {
                EXPECT_EQ(*read, after) << where;
            }
        },
        reset);
    EXPECT_GE(steps, 4);
}

}  // namespace
}  // namespace morrowdesk::test
