// The browser host's in-page dialogs: answered by the page, or given up with the safe answer
// when no page is there to answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/host_internal.hpp"
#include "platform/page.hpp"

namespace lib = morrowdesk::lib;
namespace platform = morrowdesk::platform;
using namespace std::chrono_literals;

namespace {

struct PageDialogsTest : ::testing::Test {
    void SetUp() override {
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json& p) {
            if (name == "platform:dialog") last_id = p.at("id").get<std::string>();
        });
        lib::set_page_dialog_time_limit_for_testing(300ms);
    }
    void TearDown() override {
        lib::set_page_connected_probe(nullptr);
        lib::set_page_dialog_time_limit_for_testing(lib::PAGE_DIALOG_UNATTENDED_LIMIT);
        platform::set_event_sink(nullptr);
        platform::set_page_event_sink(nullptr);
    }
    platform::MessageRequest question() {
        platform::MessageRequest r;
        r.title = "Save failed";
        r.message = "Retry?";
        r.buttons = platform::MessageButtons::YesNoCancel;
        return r;
    }
    std::atomic<bool> connected{false};
    std::string last_id;
};

}  // namespace

TEST_F(PageDialogsTest, WithoutAPageTheSafeAnswerComesAfterTheTimeLimit) {
    auto dialogs = lib::make_page_dialogs();
    // No probe installed (no bridge) and a probe that says no page: both give up.
    for (bool with_probe : {false, true}) {
        if (with_probe)
            lib::set_page_connected_probe([this](std::string_view) { return connected.load(); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dialogs->message(question()), "Cancel");
        EXPECT_EQ(dialogs->save_file({}), std::nullopt);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 600ms);
        EXPECT_LT(took, 10s);
    }
}

TEST_F(PageDialogsTest, AConnectedPageIsWaitedForAndAnswers) {
    auto dialogs = lib::make_page_dialogs();
    connected = true;
    lib::set_page_connected_probe([this](std::string_view) { return connected.load(); });
    std::thread page([&] {
        // Answer well after the unattended limit: a connected page is never hurried.
        std::this_thread::sleep_for(800ms);
        for (int i = 0; i < 100 && !lib::answer_page_dialog("1", "No"); ++i)
            std::this_thread::sleep_for(20ms);
    });
    EXPECT_EQ(dialogs->message(question()), "No");
    page.join();
    // The page goes away while a dialog waits: the limit starts then.
    std::thread leave([&] {
        std::this_thread::sleep_for(200ms);
        connected = false;
    });
    EXPECT_EQ(dialogs->message(question()), "Cancel");
    leave.join();
}

TEST_F(PageDialogsTest, ADialogIsAskedOfThePageWhoseActionOpenedItAndWaitsForThatPage) {
    auto dialogs = lib::make_page_dialogs();
    std::mutex mutex;
    std::vector<std::string> asked;  // "<page> <id>" of each dialog sent to one page
    platform::set_page_event_sink(
        [&](std::string_view page, std::string_view name, const nlohmann::ordered_json& p) {
            std::lock_guard lock(mutex);
            if (name == "platform:dialog")
                asked.push_back(std::string(page) + " " + p.at("id").get<std::string>());
        });
    // Only the other page is there: the dialog of tab-A is unattended and takes the safe answer.
    lib::set_page_connected_probe([](std::string_view page) { return page == "tab-B"; });
    {
        platform::PageScope scope("tab-A");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dialogs->pick_file({.title = "Import Transactions CSV"}), std::nullopt);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    EXPECT_TRUE(last_id.empty()) << "nothing was broadcast";

    lib::set_page_connected_probe([](std::string_view page) { return page == "tab-A"; });
    std::thread page([&] {
        std::this_thread::sleep_for(600ms);
        for (int i = 0; i < 100 && !lib::answer_page_dialog("2", "/tmp/a.csv"); ++i)
            std::this_thread::sleep_for(20ms);
    });
    {
        platform::PageScope scope("tab-A");
        EXPECT_EQ(dialogs->pick_file({.title = "Import Transactions CSV"}),
                  std::filesystem::path("/tmp/a.csv"));
    }
    page.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"tab-A 1", "tab-A 2"}));
}
