/*
 * Builds the application menu from plain inputs and compares the resulting model with a table kept
 * here, then checks its JSON form and its installation into a fake host. The tests that call the
 * builder directly depend only on the recent paths and the dirty flag they pass in. The last test
 * takes the longer way: settings and workspace state are read through a connected portfolio
 * service, and the finished model lands in the host. That way uses process-wide registrations,
 * which have to be made before the refresh and undone afterwards.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../portfolio_ops/ops_support.hpp"
#include "app_menu/app_menu.hpp"
#include "app_menu/support.hpp"
#include "models/app_settings.hpp"
#include "support/activation.hpp"

namespace am = morrowdesk::app_menu;
namespace platform = morrowdesk::platform;

namespace {

// One row per entry: menu, label, id, accelerator; "-" marks a separator, "Open Recent" the
// submenu and roles the predefined editing entries.
struct Row {
    std::string menu;
    std::string label;
    std::string id;
    std::string accelerator;
};

// Compared index by index with the flattened model, so a new menu entry must be added here at its
// exact place, separators included. The Edit rows have an empty id because those entries carry a
// role instead.
const std::vector<Row> EXPECTED = {
    {"File", "New Portfolio", "menu_new_portfolio", ""},
    {"File", "Open Portfolio...", "menu_open_portfolio", "CmdOrCtrl+O"},
    {"File", "Open Recent", "", ""},
    {"File", "Save Portfolio", "menu_save_portfolio", "CmdOrCtrl+S"},
    {"File", "Save Portfolio As...", "menu_save_portfolio_as", ""},
    {"File", "-", "", ""},
    {"File", "Import Quotes CSV...", "menu_import_quotes_csv", ""},
    {"File", "Import Transactions CSV...", "menu_import_transactions_csv", ""},
    {"File", "-", "", ""},
    {"File", "Export Quotes CSV...", "menu_export_quotes_csv", ""},
    {"File", "Export Transactions CSV...", "menu_export_transactions_csv", ""},
    {"File", "Export to Excel...", "menu_export_excel", ""},
    {"File", "-", "", ""},
    {"File", "Import Server Config...", "menu_server_import", ""},
    {"File", "Export Server Config...", "menu_server_export", ""},
    {"Edit", "Undo", "", "CmdOrCtrl+Z"},
    {"Edit", "Redo", "", "CmdOrCtrl+Shift+Z"},
    {"Edit", "-", "", ""},
    {"Edit", "Cut", "", "CmdOrCtrl+X"},
    {"Edit", "Copy", "", "CmdOrCtrl+C"},
    {"Edit", "Paste", "", "CmdOrCtrl+V"},
    {"Edit", "Select All", "", "CmdOrCtrl+A"},
    {"Quotes", "Update Quotes", "menu_update_quotes", "CmdOrCtrl+U"},
    {"Quotes", "Import Historical Quotes...", "menu_import_historical_quotes", "CmdOrCtrl+H"},
    {"View", "Global Transaction History", "menu_global_transactions_history", ""},
    {"View", "-", "", ""},
    {"View", "Reload portfolio", "menu_portfolio_reload", ""},
    {"View", "Enter full screen", "menu_toggle_fullscreen", ""},
    {"View", "-", "", ""},
    {"View", "Logs", "menu_show_logs", ""},
    {"Tools", "Settings...", "menu_open_settings", ""},
    {"Tools", "Help...", "menu_help", ""},
    {"Help", "About Morrowdesk", "menu_about", ""},
};

// Flattens the menus in order, one row for each top-level item. Submenu contents are not visited,
// so "Open Recent" gives a single row however many paths it holds.
std::vector<Row> rows_of(const platform::MenuModel& model) {
    std::vector<Row> out;
    for (const auto& m : model) {
        for (const auto& i : m.items) {
            out.push_back({m.label, i.separator ? "-" : i.label, i.id, i.accelerator});
        }
    }
    return out;
}

// Returns a reference into `model`, so the model must be a named object that outlives the use; a
// temporary would leave it dangling. The first label that matches wins and submenus are not
// searched. A missing label throws, which fails the calling test with the label in its message.
const platform::MenuItem& entry(const platform::MenuModel& model, std::string_view label) {
    for (const auto& m : model) {
        for (const auto& i : m.items) {
            if (i.label == label) return i;
        }
    }
    throw std::runtime_error("no entry " + std::string(label));
}

}  // namespace

TEST(MenuModel, SixMenusWithTheirEntriesInOrder) {
    const auto model = am::build_menu_model({});
    std::vector<std::string> menus;
    for (const auto& m : model) menus.push_back(m.label);
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "Edit", "Quotes", "View", "Tools", "Help"}));

    const auto rows = rows_of(model);
    // Fatal on purpose: the loop below indexes EXPECTED with the row count of the model, so the
    // sizes must agree first.
    ASSERT_EQ(rows.size(), EXPECTED.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(EXPECTED[i].menu + " / " + EXPECTED[i].label);
        EXPECT_EQ(rows[i].menu, EXPECTED[i].menu);
        EXPECT_EQ(rows[i].label, EXPECTED[i].label);
        EXPECT_EQ(rows[i].id, EXPECTED[i].id);
        EXPECT_EQ(rows[i].accelerator, EXPECTED[i].accelerator);
    }
    // The editing entries are the host's own: they carry a role, never an id of ours.
    for (const auto& i : model[1].items) {
        if (!i.separator) {
            EXPECT_FALSE(i.role.empty()) << i.label;
        }
    }
}

TEST(MenuModel, OnlySaveFollowsTheDirtyState) {
    // Both states are built, so an entry that is enabled or disabled regardless of the flag fails
    // one of the two rounds.
    for (const bool dirty : {false, true}) {
        const auto model = am::build_menu_model({.recent_portfolios = {"/a.mwdb"}, .dirty = dirty});
        EXPECT_EQ(entry(model, "Save Portfolio").enabled, dirty);
        for (const auto& m : model) {
            for (const auto& i : m.items) {
                // Separators are left out because their enabled flag says nothing to the user.
                if (i.label != "Save Portfolio" && !i.separator) {
                    EXPECT_TRUE(i.enabled) << i.label;
                }
            }
        }
    }
}

TEST(MenuModel, OpenRecentListsThePathsByPosition) {
    const auto empty = am::build_menu_model({});
    const auto& none = entry(empty, "Open Recent");
    EXPECT_TRUE(none.submenu);
    EXPECT_TRUE(none.enabled);
    EXPECT_TRUE(none.items.empty());  // no placeholder entry

    std::vector<std::string> paths;
    // Each path holds a space and an underscore, characters a menu label could easily lose or
    // change.
    for (int i = 0; i < 10; ++i)
        paths.push_back("/home/u/my_portfolio " + std::to_string(i) + ".mwdb");
    const auto full = am::build_menu_model({.recent_portfolios = paths});
    const auto& recent = entry(full, "Open Recent");
    ASSERT_EQ(recent.items.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        // The id holds the position and not the path: the fourth path gets "menu_open_recent_3".
        // It therefore has a meaning only together with the list the menu was built from.
        EXPECT_EQ(recent.items[i].id, "menu_open_recent_" + std::to_string(i));
        EXPECT_EQ(recent.items[i].label, paths[i]);  // the stored text, underscores and all
        EXPECT_TRUE(recent.items[i].enabled);
    }
}

TEST(MenuModel, JsonFormCarriesSubmenusAndRoles) {
    const auto json =
        platform::menu_model_to_json(am::build_menu_model({.recent_portfolios = {"/x.mwdb"}}));
    // Menu 0 is File and item 2 is its third entry, after "New Portfolio" and "Open Portfolio...".
    const auto& recent = json[0]["items"][2];
    EXPECT_EQ(recent["label"], "Open Recent");
    // Asserted before the reads below, because operator[] on a const JSON object must not be given
    // a key that is absent.
    ASSERT_TRUE(recent.contains("items"));
    EXPECT_EQ(recent["items"][0]["id"], "menu_open_recent_0");
    EXPECT_EQ(recent["items"][0]["label"], "/x.mwdb");
    EXPECT_EQ(json[1]["items"][0]["role"], "undo");
    // An ordinary entry leaves the key out altogether instead of carrying an empty array.
    EXPECT_FALSE(json[0]["items"][0].contains("items"));
}

TEST(MenuModel, RefreshInstallsTheWholeMenuFromSettingsAndDirtyState) {
    morrowdesk::test::ops::PrivateStack stack;
    // Shared with the platform layer, so the test can look at what was installed after each
    // refresh.
    auto host = std::make_shared<am::test::FakeWindowHost>();
    platform::set_host(host);
    const auto edges = morrowdesk::test::edges_without_upper_modules();
    // Not connected yet: the menu is not built on a guess.
    EXPECT_EQ(am::refresh_app_menu_impl(),
              std::unexpected(std::string("menu service `portfolio` is not installed")));
    am::connect_menu_portfolio(*stack.app, edges);
    auto settings = stack.settings();
    settings.recent_portfolios = std::vector<std::string>{"/b.mwdb", "/a.mwdb"};
    stack.write_settings(settings);

    ASSERT_TRUE(am::refresh_app_menu_impl());
    // Nothing has been marked dirty yet, so Save starts out disabled.
    EXPECT_FALSE(entry(host->installed, "Save Portfolio").enabled);
    EXPECT_EQ(entry(host->installed, "Open Recent").items.size(), 2u);

    const auto document = stack.root() / "a.mwdb";
    morrowdesk::test::ops::make_portfolio(document);
    ASSERT_TRUE(
        morrowdesk::portfolio_ops::activate_portfolio_path(*stack.app, edges, document.string()));
    morrowdesk::workspace_store::mark_dirty(*stack.app);
    // Read afresh instead of reusing the copy taken before the activation; writing that copy would
    // put back older values over anything stored since.
    settings = stack.settings();
    settings.recent_portfolios.reset();  // absent counts as empty
    stack.write_settings(settings);
    ASSERT_TRUE(am::refresh_app_menu_impl());
    EXPECT_TRUE(entry(host->installed, "Save Portfolio").enabled);
    EXPECT_TRUE(entry(host->installed, "Open Recent").items.empty());
    // Three refreshes but two installations: the first one was refused before it reached the host.
    EXPECT_EQ(host->menus_installed, 2);

    // Both registrations outlive the test body unless undone here, while the connected `stack.app`
    // goes away with `stack`.
    am::disconnect_menu_portfolio();
    platform::set_host(nullptr);
}
