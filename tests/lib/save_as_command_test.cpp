// save_portfolio_as as the front end calls it: through the dispatcher with the real document,
// workspace and settings services, onto a file that already exists (the save dialog asked the
// user before it answered with that path).

#include <gtest/gtest.h>

#include <fstream>

#include "db_store/db_store.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "platform/platform.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/temp_dir.hpp"
#include "workspace_store/workspace_store.hpp"

namespace morrowdesk::lib {
namespace {

namespace fs = std::filesystem;
using cmdtest::call;

std::vector<std::string> symbols(const fs::path& file) {
    std::vector<std::string> out;
    auto conn = db_store::open_read_only_connection(file);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return out;
    auto stmt = conn->prepare("SELECT symbol FROM items WHERE id > 2 ORDER BY id");
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
    return out;
}

// The process-wide document state starts and ends empty, so other tests see no active document.
void forget_process_state() {
    portfolio_ops::cancel_pending_portfolio_flush_timer("test");
    workspace_store::reset_state_for_testing();
    auto& cache = settings_store::settings_cache();
    std::unique_lock lock(cache.mutex);
    cache.value.reset();
}

TEST(SaveAsCommand, OntoAnExistingFileReplacesItWithTheWorkingCopy) {
    test::TempDir home;
    cmdtest::ScopedUserFolders folders(home.path());
    forget_process_state();
    install_operations();

    // Another portfolio already lies where the user saves.
    const fs::path target = home.path() / "Depot.mwdb";
    {
        auto other = db_store::open_and_init_db_at_path(target);
        ASSERT_TRUE(other) << other.error();
        ASSERT_TRUE(db_store::ensure_seed_system_items(*other));
        ASSERT_TRUE(other->exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (9, 'OLD', 'Old', 'stock')"));
    }
    // The active portfolio has an item of its own.
    {
        auto conn = db_store::open_portfolio_db(portfolio_app());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->db().exec(
            "INSERT INTO items (id, symbol, name, category) VALUES (3, 'MINE', 'Mine', 'stock')"));
    }
    const fs::path script = home.path() / "dialogs.json";
    std::ofstream(script) << nlohmann::json::array({target.string()}).dump();
    platform::set_dialogs(platform::make_scripted_dialogs(script));

    auto saved = call("save_portfolio_as", nlohmann::ordered_json::object());
    platform::set_dialogs(nullptr);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(symbols(target), std::vector<std::string>{"MINE"}) << "the old file was replaced";
    EXPECT_EQ(call("get_portfolio_path", nlohmann::ordered_json::object()),
              nlohmann::ordered_json(target.string()));
    EXPECT_EQ(settings_store::read_settings().last_portfolio_path, target.string());
    // The replacement went through a temporary sibling that is gone now.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home.path()))
        if (e.is_regular_file()) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"Depot.mwdb", "dialogs.json"}));

    forget_process_state();
}

}  // namespace
}  // namespace morrowdesk::lib
