/*
 * Drives the application menu by item id and checks what comes of a click: a document opened or
 * saved, a window toggled, or an event sent to the front end. The fixture puts a fake window host
 * and scripted file dialogs behind the platform layer and records the events, while settings and
 * portfolio files are real ones in a private directory. A test sets the recent list or the dialog
 * answers, calls handle_menu_event and then looks at the active document, the recorded events or
 * the bytes on disk. Saving an open document finishes on another thread, so those checks poll.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../portfolio_ops/ops_support.hpp"
#include "app_menu/app_menu.hpp"
#include "app_menu/support.hpp"
#include "models/app_settings.hpp"
#include "platform/page.hpp"
#include "support/activation.hpp"

namespace am = morrowdesk::app_menu;
namespace platform = morrowdesk::platform;
namespace po = morrowdesk::portfolio_ops;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The menu connected to the real settings store, workspace store and portfolio_ops in a private
// home, with three portfolio documents and scripted file dialogs; the edges above portfolio_ops
// do nothing.
class MenuHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<am::test::FakeWindowHost>();
        platform::set_host(host);
        platform::set_dialogs(dialogs);
        // A delay of ten minutes keeps the timed write-back out of a test, so the file on disk
        // changes through the save being tested. The 1 ms pauses let a save that keeps failing
        // give up quickly.
        po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
        for (const char* name : {"a", "b", "c"}) {
            morrowdesk::test::ops::make_portfolio(doc(name));
        }
        set_recent({doc("c"), doc("b"), doc("a")});
        am::connect_menu_portfolio(*stack.app, edges);
    }
    // The host, dialogs, timing and menu connection are set outside the fixture object, so they
    // must be undone before its members are destroyed. The pending flush is cancelled because a
    // test may end with unsaved changes, and its ten-minute timer would otherwise outlast the
    // stack.
    void TearDown() override {
        am::disconnect_menu_portfolio();
        po::cancel_pending_portfolio_flush_timer("test end");
        po::set_writeback_timing_for_testing({});
        platform::set_dialogs(nullptr);
        platform::set_host(nullptr);
    }
    std::string doc(const std::string& name) const {
        return (stack.root() / "docs" / (name + ".mwdb")).string();
    }
    void set_recent(std::vector<std::string> paths) {
        auto s = stack.settings();
        s.recent_portfolios = std::move(paths);
        stack.write_settings(s);
    }
    std::optional<std::string> active() { return po::active_document_text(*stack.app); }
    std::vector<am::test::Event> action_errors() const {
        std::vector<am::test::Event> out;
        for (auto& e : events.events())
            if (e.name == "menu:portfolio-action-error") out.push_back(e);
        return out;
    }
    // Waits up to five seconds for `done` (work the menu left to the blocking pool).
    template <class F>
    static bool eventually(F done) {
        // 500 pauses of 10 ms make the five seconds. The condition is asked once more at the end,
        // so success during the last pause still counts; `done` must therefore bear being called
        // again after it has returned true.
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    }

    // Declared first, so it is built before the other members and destroyed after them.
    morrowdesk::test::ops::PrivateStack stack;
    po::DocumentEdges edges = morrowdesk::test::edges_without_upper_modules();
    std::shared_ptr<am::test::FakeWindowHost> host;
    std::shared_ptr<am::test::ScriptedDialogs> dialogs =
        std::make_shared<am::test::ScriptedDialogs>();
    am::test::EventRecorder events;
};

using Steps = std::vector<std::string>;

}  // namespace

TEST_F(MenuHandlerTest, OpenRecentReadsTheCurrentListByPosition) {
    struct Case {
        std::string id;
        std::optional<std::string> opened;  // none: the active document stays
    };
    // The part after the prefix must be a number as a whole: "+1" counts as 1 and opens "b", while
    // an empty, negative or partly numeric one opens nothing. 18446744073709551616 is 2^64, one
    // more than 64 bits can hold; wrapped round to 0 it would open "c".
    const std::vector<Case> cases = {
        {"menu_open_recent_0", doc("c")},
        {"menu_open_recent_2", doc("a")},
        {"menu_open_recent_+1", doc("b")},
        {"menu_open_recent_3", std::nullopt},
        {"menu_open_recent_", std::nullopt},
        {"menu_open_recent_x", std::nullopt},
        {"menu_open_recent_-1", std::nullopt},
        {"menu_open_recent_1x", std::nullopt},
        {"menu_open_recent_18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Written afresh for each case, so a position means the same document whatever an earlier
        // open did to the list.
        set_recent({doc("c"), doc("b"), doc("a")});
        const auto before = active();
        am::handle_menu_event(c.id);
        EXPECT_EQ(active(), c.opened ? c.opened : before);
    }
    // The list shrank after the menu was built: position 2 no longer exists.
    set_recent({doc("c"), doc("b")});
    am::handle_menu_event("menu_open_recent_2");
    // Still "b", left active by the "+1" case, the last one in the table that opened something.
    EXPECT_EQ(active(), doc("b"));
    EXPECT_TRUE(action_errors().empty());
}

TEST_F(MenuHandlerTest, FailedOpenAndSaveActionsAreSentToTheFrontEnd) {
    // Not a portfolio, and a place below a file where no file can be written.
    const fs::path junk = stack.root() / "docs" / "junk.mwdb";
    morrowdesk::test::write_file(junk, "not a database");
    // A regular file as the parent directory makes the write fail even for root, which missing
    // permissions would not.
    const fs::path nowhere = junk / "x.mwdb";
    set_recent({doc("c"), junk.string()});
    struct Case {
        std::string id;
        std::optional<fs::path> answer;  // what the file dialog answers, if it is asked
        std::string action;
    };
    const std::vector<Case> cases = {
        {"menu_open_portfolio", junk, "open"},
        {"menu_open_recent_1", std::nullopt, "open"},
        {"menu_save_portfolio_as", nowhere, "save"},
        {"menu_save_portfolio", nowhere, "save"},  // no document yet: Save is Save As
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Drops an answer that an earlier case did not use up, so it cannot serve the dialog of
        // the next one.
        dialogs->answers.clear();
        if (c.answer) dialogs->answers.push_back(c.answer);
        const auto before = action_errors().size();
        am::handle_menu_event(c.id);
        // The last case depends on this: Save acts as Save As only while no document is open.
        EXPECT_EQ(active(), std::nullopt);
        const auto all = action_errors();
        // One click must give one error, no more. The assertion also keeps back() away from an
        // empty list.
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().payload["action"], c.action);
        EXPECT_FALSE(all.back().payload["message"].get<std::string>().empty());
        EXPECT_EQ(all.back().payload["retryable"], false);
    }
    // New reports its own outcome.
    dialogs->answers = {nowhere};
    // Earlier errors stay in the recorder, so the test compares counts and does not expect an
    // empty list.
    const auto before = action_errors().size();
    am::handle_menu_event("menu_new_portfolio");
    EXPECT_EQ(action_errors().size(), before);
}

TEST_F(MenuHandlerTest, SaveWithADocumentRunsOnTheBlockingPool) {
    am::handle_menu_event("menu_open_recent_0");
    ASSERT_EQ(active(), doc("c"));
    // Changes the open portfolio directly in its database and then marks the workspace dirty, so
    // that the next save has something to write.
    auto change = [&](const std::string& symbol) {
        auto conn = morrowdesk::db_store::open_portfolio_db(*stack.app);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(
            conn->db().exec("INSERT INTO items (symbol, name, category, is_system) VALUES ('" +
                            symbol + "', 'x', 'stock', 0)"));
        morrowdesk::workspace_store::mark_dirty(*stack.app);
    };
    // The symbol is stored as plain text, so a search of the raw bytes shows whether the row has
    // reached the document, without opening it as a database.
    auto saved_rows = [&] {
        return morrowdesk::test::ops::bytes_of(doc("c")).find("SAVED") != std::string::npos;
    };
    change("SAVED");
    {
        // The save waits for the flush lock on the blocking pool; the click does not.
        std::lock_guard held(po::portfolio_flush_execution_lock());
        am::handle_menu_event("menu_save_portfolio");
        // Gives the pool time to reach the lock, so a save that did not wait for it would most
        // likely show in the file. Had the click itself waited, the test would hang on the line
        // above, as this thread holds the lock.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(saved_rows());
    }
    EXPECT_TRUE(eventually(saved_rows));
    EXPECT_TRUE(action_errors().empty());

    // A save that cannot write is sent to the front end.
    change("LOST");
    fs::remove(doc("c"));
    // A directory that is not empty now stands at the document's path, and a file can neither be
    // written there nor renamed over it.
    fs::create_directories(fs::path(doc("c")) / "in-the-way");
    am::handle_menu_event("menu_save_portfolio");
    // The error is raised on the pool after the click has returned, so it has to be waited for.
    ASSERT_TRUE(eventually([&] { return !action_errors().empty(); }));
    EXPECT_EQ(action_errors()[0].payload["action"], "save");
}

TEST_F(MenuHandlerTest, ForwardedClicksBecomeEventsWithoutPayload) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"menu_update_quotes", "menu:update-quotes"},
        {"menu_import_historical_quotes", "menu:import-historical-quotes"},
        {"menu_global_transactions_history", "menu:global-transactions-history"},
        {"menu_show_logs", "menu:show-logs"},
        {"menu_open_settings", "menu:open-settings"},
        {"menu_portfolio_reload", "menu:portfolio-reload"},
        {"menu_import_quotes_csv", "menu:import-quotes-csv"},
        {"menu_import_transactions_csv", "menu:import-transactions-csv"},
        {"menu_export_quotes_csv", "menu:export-quotes-csv"},
        {"menu_export_transactions_csv", "menu:export-transactions-csv"},
        {"menu_export_excel", "menu:export-excel"},
    };
    Steps expected;
    for (const auto& [id, event] : cases) {
        am::handle_menu_event(id);
        expected.push_back(event);
    }
    // Neither id is added to `expected`, so the comparison below also shows that an unknown or
    // empty id sends nothing.
    am::handle_menu_event("menu_unknown");
    am::handle_menu_event("");
    EXPECT_EQ(events.names(), expected);
    for (const auto& e : events.events()) EXPECT_TRUE(e.payload.is_null()) << e.name;
    EXPECT_EQ(active(), std::nullopt);
}

TEST_F(MenuHandlerTest, FullScreenTogglesBackAndTheLabelStays) {
    am::handle_menu_event("menu_toggle_fullscreen");
    EXPECT_TRUE(host->fullscreen);
    am::handle_menu_event("menu_toggle_fullscreen");
    EXPECT_FALSE(host->fullscreen);

    // Looks at the menus the refresh hands to the host, after full screen has been switched on and
    // off again. The search runs over the items of all menus, so it does not matter which menu
    // holds the entry.
    ASSERT_TRUE(am::refresh_app_menu_impl());
    bool found = false;
    for (const auto& m : host->installed) {
        for (const auto& i : m.items)
            found |= i.id == "menu_toggle_fullscreen" && i.label == "Enter full screen";
    }
    EXPECT_TRUE(found);

    host->window = false;  // nothing to toggle; the click is only logged
    am::handle_menu_event("menu_toggle_fullscreen");
    EXPECT_FALSE(host->fullscreen);
}

TEST_F(MenuHandlerTest, HelpAndAboutCarryTheirRecords) {
    am::handle_menu_event("menu_help");
    am::handle_menu_event("menu_about");
    const auto all = events.events();
    // Stops the test unless there are exactly two events, which makes the reads of all[0] and
    // all[1] valid.
    ASSERT_EQ(events.names(), (Steps{"menu:help", "menu:about"}));
    EXPECT_GT(all[0].payload["content"].get<std::string>().size(), 0u);

    const auto& about = all[1].payload;
    std::vector<std::string> keys;
    for (const auto& [k, v] : about.items()) keys.push_back(k);
    // The order of the fields counts too. It holds because the payload keeps insertion order; a
    // JSON type that sorts its keys would put buildNumber second.
    EXPECT_EQ(keys, (Steps{"appName", "version", "buildNumber", "iconDataUrl"}));
    EXPECT_EQ(about["appName"], "Morrowdesk");
    EXPECT_EQ(about["version"], "5.1.2");

    // The icon decodes to a 128 by 128 PNG (width and height sit in the IHDR chunk).
    const std::string url = about["iconDataUrl"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string b64 = url.substr(prefix.size());
    // Base64 turns four characters into three bytes, so a buffer as long as the input is large
    // enough.
    std::string png(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    // EVP_DecodeBlock returns -1 for bad input, so this catches a failed decode as well as a short
    // one. The reads below go up to byte 23.
    ASSERT_GT(n, 24);
    // The first signature byte is not a letter, so the name starts at index 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // Reads four bytes, highest first. A PNG has 8 bytes of signature, 4 of chunk length and 4 of
    // chunk type before the width, hence 16 for the width and 20 for the height. The casts matter
    // for 128 itself: its last byte is 0x80, which a signed char would turn into -128.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 128u);
    EXPECT_EQ(be32(20), 128u);
}

TEST_F(MenuHandlerTest, AChoiceMadeInOnePageAnswersThatPageOnly) {
    std::vector<std::string> sent;  // "<page> <event>"
    platform::set_page_event_sink(
        [&sent](std::string_view page, std::string_view name, const nlohmann::ordered_json&) {
            sent.push_back(std::string(page) + " " + std::string(name));
        });
    // A place below a file, where the Save As cannot write.
    const fs::path junk = stack.root() / "docs" / "junk.mwdb";
    morrowdesk::test::write_file(junk, "not a database");
    dialogs->answers = {junk / "x.mwdb"};
    {
        // Clicks made before the closing brace count as coming from tab-A. The failing Save As
        // reports within its own click, so its error still carries the page.
        platform::PageScope scope("tab-A");
        for (const char* id : {"menu_export_excel", "menu_global_transactions_history",
                               "menu_about", "menu_save_portfolio_as"})
            am::handle_menu_event(id);
    }
    // The sink refers to the local `sent`, so it must be removed before the test returns.
    platform::set_page_event_sink({});
    // Four clicks give four events; the last is the error, since the Save As could not write.
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "tab-A menu:export-excel", "tab-A menu:global-transactions-history",
                        "tab-A menu:about", "tab-A menu:portfolio-action-error"}));
    EXPECT_TRUE(action_errors().empty()) << "nothing went to the other pages";
}
