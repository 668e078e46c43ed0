// The close as the last write, in this process: what the page runs is counted, the close waits
// for it (bounded), and what comes after is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/host_internal.hpp"

namespace lib = morrowdesk::lib;
using namespace std::chrono_literals;

namespace {

struct CloseGate : ::testing::Test {
    void TearDown() override { lib::reopen_after_cancelled_close(); }
    // The close's wait, on its own thread as the application runs it.
    static std::future<bool> close_in_background(std::chrono::milliseconds limit = 5000ms) {
        return std::async(std::launch::async, [limit] { return lib::settle_before_close(limit); });
    }
    static bool still_waiting(std::future<bool>& f) {
        return f.wait_for(150ms) == std::future_status::timeout;
    }
};

TEST_F(CloseGate, TheCloseWaitsForARunningCommandAndRefusesNewOnes) {
    ASSERT_TRUE(lib::admit_page_command("save_transaction"));
    auto closing = close_in_background();
    EXPECT_TRUE(still_waiting(closing)) << "wrote back while a command still ran";
    EXPECT_FALSE(lib::admit_page_command("save_transaction"));
    EXPECT_FALSE(lib::begin_page_action("paste").has_value());
    lib::page_command_done();
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(lib::admit_page_command("list_items")) << "a command after the write-back";
}

// A paste begun before the close runs its remaining steps while the close waits, and the
// write-back comes after its end: the document never holds half a paste.
TEST_F(CloseGate, AnActionBegunBeforeTheCloseEndsWholeBeforeTheWriteBack) {
    auto action = lib::begin_page_action("paste");
    ASSERT_TRUE(action) << action.error();
    auto closing = close_in_background();
    for (const char* step : {"save_item", "save_bulk_transactions", "save_bulk_quotes"}) {
        EXPECT_TRUE(still_waiting(closing)) << "wrote back before " << step;
        ASSERT_TRUE(lib::admit_page_command(step)) << step << " was cut off";
        lib::page_command_done();
    }
    EXPECT_TRUE(still_waiting(closing));
    lib::end_page_action(*action);
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(lib::admit_page_command("save_item"));
    const auto refused = lib::begin_page_action("paste");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Morrowdesk is closing: the paste was refused and changed nothing");
}

// The wait is bounded: an action whose end never comes (the page went away) holds the close
// only for the limit; then everything is refused.
TEST_F(CloseGate, TheWaitIsBoundedAndWhatRunsOnIsRefusedAfterwards) {
    auto action = lib::begin_page_action("paste");
    ASSERT_TRUE(action);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lib::settle_before_close(300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_FALSE(lib::admit_page_command("save_item")) << "a step after the write-back";
    lib::end_page_action(*action);
}

// The user kept the program open after a failed write-back: the page works again.
TEST_F(CloseGate, ACancelledCloseAcceptsAgain) {
    EXPECT_TRUE(lib::settle_before_close(1000ms));
    EXPECT_FALSE(lib::admit_page_command("save_item"));
    lib::reopen_after_cancelled_close();
    ASSERT_TRUE(lib::admit_page_command("save_item"));
    lib::page_command_done();
    auto action = lib::begin_page_action("paste");
    ASSERT_TRUE(action);
    lib::end_page_action(*action);
}

}  // namespace
