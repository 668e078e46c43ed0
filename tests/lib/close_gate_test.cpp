// The close as the last write, in this process: what the page runs is counted, the close waits
// for it (bounded), and what comes after is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/host_internal.hpp"
#include "platform/platform.hpp"

namespace lib = morrowdesk::lib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct CloseGate : ::testing::Test {
    void TearDown() override { lib::reopen_after_cancelled_close(); }
    // The close's wait, on its own thread as the application runs it.
    static std::future<bool> close_in_background(lib::SettleLimits limits = {}) {
        return std::async(std::launch::async,
                          [limits] { return lib::settle_before_close(limits); });
    }
    static bool still_waiting(std::future<bool>& f) {
        return f.wait_for(150ms) == std::future_status::timeout;
    }
};

TEST_F(CloseGate, TheCloseWaitsForARunningCommandAndRefusesNewOnes) {
    ASSERT_TRUE(lib::admit_page_command("save_transaction", ""));
    auto closing = close_in_background();
    EXPECT_TRUE(still_waiting(closing)) << "wrote back while a command still ran";
    EXPECT_FALSE(lib::admit_page_command("save_transaction", ""));
    EXPECT_FALSE(lib::begin_page_action("paste", "").has_value());
    lib::page_command_done();
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(lib::admit_page_command("list_items", "")) << "a command after the write-back";
}

// A paste begun before the close runs its remaining steps while the close waits, and the
// write-back comes after its end: the document never holds half a paste.
TEST_F(CloseGate, AnActionBegunBeforeTheCloseEndsWholeBeforeTheWriteBack) {
    auto action = lib::begin_page_action("paste", "");
    ASSERT_TRUE(action) << action.error();
    auto closing = close_in_background();
    for (const char* step : {"save_item", "save_bulk_transactions", "save_bulk_quotes"}) {
        EXPECT_TRUE(still_waiting(closing)) << "wrote back before " << step;
        ASSERT_TRUE(lib::admit_page_command(step, "")) << step << " was cut off";
        lib::page_command_done();
    }
    EXPECT_TRUE(still_waiting(closing));
    lib::end_page_action(*action);
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(lib::admit_page_command("save_item", ""));
    const auto refused = lib::begin_page_action("paste", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Morrowdesk is closing: the paste was refused and changed nothing");
}

// The wait is bounded: an action whose end never comes (the page went away) holds the close
// only for the limit; then everything is refused.
TEST_F(CloseGate, TheWaitIsBoundedAndWhatRunsOnIsRefusedAfterwards) {
    auto action = lib::begin_page_action("paste", "");
    ASSERT_TRUE(action);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib::settle_before_close({.quiet = 300ms}));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_FALSE(lib::admit_page_command("save_item", "")) << "a step after the write-back";
    lib::end_page_action(*action);
}

// The user kept the program open after a failed write-back: the page works again.
TEST_F(CloseGate, ACancelledCloseAcceptsAgain) {
    EXPECT_TRUE(lib::settle_before_close({.quiet = 1000ms}));
    EXPECT_FALSE(lib::admit_page_command("save_item", ""));
    lib::reopen_after_cancelled_close();
    ASSERT_TRUE(lib::admit_page_command("save_item", ""));
    lib::page_command_done();
    auto action = lib::begin_page_action("paste", "");
    ASSERT_TRUE(action);
    lib::end_page_action(*action);
}

// While the close waits for page A's paste, page B, a command naming no page, a menu choice and
// a later launch's hand-over are refused; only A's steps get through.
TEST_F(CloseGate, DuringTheWaitOnlyThePageWhoseActionIsOpenIsAdmitted) {
    auto action = lib::begin_page_action("paste", "tab-A");
    ASSERT_TRUE(action);
    auto closing = close_in_background();
    EXPECT_TRUE(still_waiting(closing));
    EXPECT_FALSE(lib::admit_page_command("save_item", "tab-B"));
    EXPECT_FALSE(lib::admit_page_command("save_item", ""));
    EXPECT_FALSE(lib::admit_host_work("the menu choice 'menu_save_portfolio'"));
    EXPECT_FALSE(lib::admit_host_work("a later launch's hand-over"));
    ASSERT_TRUE(lib::admit_page_command("save_item", "tab-A"));
    lib::page_command_done();
    lib::end_page_action(*action);
    EXPECT_TRUE(closing.get());
}

// A paste that outlasts the quiet limit is not cut while its steps keep arriving: each step
// renews the limit, so the close writes back after the paste's end.
TEST_F(CloseGate, ArrivingStepsRenewTheQuietLimit) {
    auto action = lib::begin_page_action("paste", "tab-A");
    ASSERT_TRUE(action);
    auto closing = close_in_background({.quiet = 300ms, .overall = 10s});
    const auto t0 = Clock::now();
    for (int step = 0; step < 6; ++step) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(lib::admit_page_command("save_bulk_transactions", "tab-A"))
            << "step " << step << " was cut off";
        std::this_thread::sleep_for(400ms);  // a slow step: longer than the quiet limit
        lib::page_command_done();
    }
    EXPECT_GT(Clock::now() - t0, 1s);
    EXPECT_TRUE(still_waiting(closing));
    lib::end_page_action(*action);
    EXPECT_TRUE(closing.get());
}

// However steadily steps keep coming, the overall limit ends the wait.
TEST_F(CloseGate, TheOverallLimitHoldsHoweverStepsKeepComing) {
    auto action = lib::begin_page_action("paste", "tab-A");
    ASSERT_TRUE(action);
    const auto t0 = Clock::now();
    auto closing = close_in_background({.quiet = 300ms, .overall = 1000ms});
    for (int i = 0; i < 100 && lib::admit_page_command("save_item", "tab-A"); ++i) {
        lib::page_command_done();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(closing.get());
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 5s);
    lib::end_page_action(*action);
}

// A page whose event stream closed sends no further step: its actions end, another page's
// action still holds the close.
TEST_F(CloseGate, APageThatWentAwayNoLongerHoldsTheClose) {
    ASSERT_TRUE(lib::begin_page_action("paste", "tab-A"));
    auto b = lib::begin_page_action("paste", "tab-B");
    ASSERT_TRUE(b);
    auto closing = close_in_background();
    lib::end_page_actions_of("tab-A");
    EXPECT_TRUE(still_waiting(closing));
    lib::end_page_actions_of("tab-B");
    ASSERT_EQ(closing.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(closing.get());
}

// A second termination request ends the wait at once.
TEST_F(CloseGate, CuttingTheWaitShortEndsItAtOnce) {
    auto action = lib::begin_page_action("paste", "");
    ASSERT_TRUE(action);
    auto closing = close_in_background();
    EXPECT_TRUE(still_waiting(closing));
    lib::cut_close_wait_short();
    ASSERT_EQ(closing.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(closing.get());
    lib::end_page_action(*action);
}

class CountingDialogs final : public morrowdesk::platform::Dialogs {
public:
    int shown = 0;
    std::optional<std::filesystem::path> pick_file(
        const morrowdesk::platform::FileDialogRequest&) override {
        ++shown;
        return "/chosen.json";
    }
    std::optional<std::filesystem::path> save_file(
        const morrowdesk::platform::FileDialogRequest&) override {
        ++shown;
        return "/chosen.json";
    }
    std::string message(const morrowdesk::platform::MessageRequest&) override {
        ++shown;
        return "Yes";
    }
};

// Once the close has begun no dialog opens: each takes the safe answer at once. The close's own
// question about a failed write-back is the one that is still asked.
TEST_F(CloseGate, NoDialogOpensOnceTheCloseHasBegunButTheClosesOwnQuestion) {
    namespace platform = morrowdesk::platform;
    auto counting = std::make_shared<CountingDialogs>();
    platform::set_dialogs(counting);
    const platform::MessageRequest question{.title = "Import Server Config",
                                            .message = "?",
                                            .kind = platform::MessageKind::Question,
                                            .buttons = platform::MessageButtons::YesNoCancel};
    EXPECT_TRUE(lib::settle_before_close({.quiet = 50ms}));
    EXPECT_EQ(platform::dialogs().pick_file({.title = "Import Server Config"}), std::nullopt);
    EXPECT_EQ(platform::dialogs().message(question), "Cancel");
    EXPECT_EQ(counting->shown, 0);
    {
        platform::CloseQuestionScope asks;
        EXPECT_EQ(platform::dialogs().message(question), "Yes");
    }
    EXPECT_EQ(counting->shown, 1);
    lib::reopen_after_cancelled_close();
    EXPECT_EQ(platform::dialogs().message(question), "Yes");
    EXPECT_EQ(counting->shown, 2);
    platform::set_dialogs(nullptr);
}

}  // namespace
