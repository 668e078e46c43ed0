#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_menu/app_menu.hpp"
#include "app_menu/support.hpp"
#include "models/app_settings.hpp"

namespace am = morrowdesk::app_menu;
namespace platform = morrowdesk::platform;
using morrowdesk::portfolio_ops::SwitchResult;

namespace {

// Records what the portfolio actions were asked to do; each answers as scripted.
class MenuHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<am::test::FakeWindowHost>();
        platform::set_host(host);
        settings.recent_portfolios =
            std::vector<std::string>{"/p/c.mwdb", "/p/b.mwdb", "/p/a.mwdb"};
        am::MenuServices s;
        s.read_settings = [this] { return settings; };
        s.active_document_path = [this] { return document; };
        s.is_dirty = [] { return false; };
        s.new_portfolio = [this]() -> SwitchResult { return step("new", answer); };
        s.open_portfolio = [this]() -> SwitchResult { return step("open", answer); };
        s.open_recent_portfolio = [this](const std::string& p) -> SwitchResult {
            return step("open_recent " + p, answer);
        };
        s.save_portfolio_as = [this]() -> SwitchResult { return step("save_as", answer); };
        s.save_portfolio = [this]() -> std::expected<std::string, std::string> {
            steps.push_back("save");
            if (!answer) return std::unexpected(answer.error());
            return std::string("saved");
        };
        s.run_blocking = [this](std::function<void()> task) {
            steps.push_back("on blocking pool");
            task();
        };
        am::set_menu_services(std::move(s));
    }
    void TearDown() override {
        am::set_menu_services({});
        platform::set_host(nullptr);
    }
    SwitchResult step(std::string what, SwitchResult r) {
        steps.push_back(std::move(what));
        return r;
    }

    std::shared_ptr<am::test::FakeWindowHost> host;
    morrowdesk::models::AppSettings settings;
    std::optional<std::string> document;
    SwitchResult answer = std::optional<std::string>("/p/x.mwdb");
    std::vector<std::string> steps;
    am::test::EventRecorder events;
};

using Steps = std::vector<std::string>;

}  // namespace

TEST_F(MenuHandlerTest, OpenRecentReadsTheCurrentListByPosition) {
    struct Case {
        std::string id;
        Steps expected;
    };
    const std::vector<Case> cases = {
        {"menu_open_recent_0", {"open_recent /p/c.mwdb"}},
        {"menu_open_recent_2", {"open_recent /p/a.mwdb"}},
        {"menu_open_recent_+1", {"open_recent /p/b.mwdb"}},
        {"menu_open_recent_3", {}},
        {"menu_open_recent_", {}},
        {"menu_open_recent_x", {}},
        {"menu_open_recent_-1", {}},
        {"menu_open_recent_1x", {}},
        {"menu_open_recent_18446744073709551616", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        steps.clear();
        am::handle_menu_event(c.id);
        EXPECT_EQ(steps, c.expected);
    }
    // The list shrank after the menu was built: position 2 no longer exists.
    settings.recent_portfolios = std::vector<std::string>{"/p/c.mwdb", "/p/b.mwdb"};
    steps.clear();
    am::handle_menu_event("menu_open_recent_2");
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(events.events().empty());
}

TEST_F(MenuHandlerTest, FailedOpenAndSaveActionsAreSentToTheFrontEnd) {
    answer = std::unexpected(std::string("failed to open portfolio: denied"));
    struct Case {
        std::string id;
        std::string step;
        std::string action;
    };
    const std::vector<Case> cases = {
        {"menu_open_portfolio", "open", "open"},
        {"menu_open_recent_1", "open_recent /p/b.mwdb", "open"},
        {"menu_save_portfolio_as", "save_as", "save"},
        {"menu_save_portfolio", "save_as", "save"},  // no document yet: Save is Save As
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        steps.clear();
        const auto before = events.events().size();
        am::handle_menu_event(c.id);
        EXPECT_EQ(steps, Steps{c.step});
        const auto all = events.events();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().name, "menu:portfolio-action-error");
        EXPECT_EQ(all.back().payload.dump(),
                  nlohmann::ordered_json({{"action", c.action},
                                          {"message", "failed to open portfolio: denied"},
                                          {"retryable", false}})
                      .dump());
    }
    // New reports its own outcome.
    steps.clear();
    const auto before = events.events().size();
    am::handle_menu_event("menu_new_portfolio");
    EXPECT_EQ(steps, Steps{"new"});
    EXPECT_EQ(events.events().size(), before);
}

TEST_F(MenuHandlerTest, SaveWithADocumentRunsOnTheBlockingPool) {
    document = "/p/x.mwdb";
    am::handle_menu_event("menu_save_portfolio");
    EXPECT_EQ(steps, (Steps{"on blocking pool", "save"}));
    EXPECT_TRUE(events.events().empty());

    // The user stopped waiting for a locked file: nothing is reported.
    answer = std::unexpected(std::string("FILE_OPERATION_CANCELLED: write portfolio file"));
    am::handle_menu_event("menu_save_portfolio");
    EXPECT_TRUE(events.events().empty());

    answer = std::unexpected(std::string("failed to write portfolio: disk full"));
    am::handle_menu_event("menu_save_portfolio");
    ASSERT_EQ(events.names(), Steps{"menu:portfolio-action-error"});
    EXPECT_EQ(events.events()[0].payload["action"], "save");
    EXPECT_EQ(events.events()[0].payload["message"], "failed to write portfolio: disk full");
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
    am::handle_menu_event("menu_unknown");
    am::handle_menu_event("");
    EXPECT_EQ(events.names(), expected);
    for (const auto& e : events.events()) EXPECT_TRUE(e.payload.is_null()) << e.name;
    EXPECT_TRUE(steps.empty());
}

TEST_F(MenuHandlerTest, FullScreenTogglesBackAndTheLabelStays) {
    am::handle_menu_event("menu_toggle_fullscreen");
    EXPECT_TRUE(host->fullscreen);
    am::handle_menu_event("menu_toggle_fullscreen");
    EXPECT_FALSE(host->fullscreen);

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
    ASSERT_EQ(events.names(), (Steps{"menu:help", "menu:about"}));
    EXPECT_GT(all[0].payload["content"].get<std::string>().size(), 0u);

    const auto& about = all[1].payload;
    std::vector<std::string> keys;
    for (const auto& [k, v] : about.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Steps{"appName", "version", "buildNumber", "iconDataUrl"}));
    EXPECT_EQ(about["appName"], "Morrowdesk");
    EXPECT_EQ(about["version"], "5.1.2");

    // The icon decodes to a 128 by 128 PNG (width and height sit in the IHDR chunk).
    const std::string url = about["iconDataUrl"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    const std::string b64 = url.substr(prefix.size());
    std::string png(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    ASSERT_GT(n, 24);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 128u);
    EXPECT_EQ(be32(20), 128u);
}
