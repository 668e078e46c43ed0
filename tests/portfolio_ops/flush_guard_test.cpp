/*
 * Checks the guard that flushes portfolio data before an action that would leave the current
 * portfolio: whether the action may go on, which box a failure brings up and what is logged.
 * ScriptedWriteback stands in for the export step and a JSON script answers the boxes, so a test
 * fixes both the failures and the choices first, then calls the guard and compares its result with
 * the exports counted and the boxes recorded. Dialogs, host, hooks and timing are installed
 * through free functions, so they outlive a test unless they are put back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"

namespace morrowdesk {
namespace {

namespace po = portfolio_ops;
namespace pf = platform;
using namespace std::chrono_literals;

// The scripted answerer, with a record of every box it was asked to answer.
class RecordingDialogs final : public pf::Dialogs {
public:
    explicit RecordingDialogs(std::shared_ptr<pf::Dialogs> inner) : inner_(std::move(inner)) {}
    std::optional<std::filesystem::path> pick_file(const pf::FileDialogRequest& r) override {
        return inner_->pick_file(r);
    }
    std::optional<std::filesystem::path> save_file(const pf::FileDialogRequest& r) override {
        return inner_->save_file(r);
    }
    // The request is stored before it is passed on, so the box is on record even if the inner
    // answerer throws.
    std::string message(const pf::MessageRequest& r) override {
        boxes.push_back(r);
        return inner_->message(r);
    }
    std::vector<pf::MessageRequest> boxes;

private:
    std::shared_ptr<pf::Dialogs> inner_;
};

class RecordingHost final : public pf::Host {
public:
    std::string_view kind() const override { return "browser"; }
    void set_menu(pf::MenuModel) override {}
    pf::MenuModel menu() const override { return {}; }
    void set_title(std::string) override {}
    void set_background_color(std::string) override {}
    void show() override {}
    void hide() override {}
    // Only notes the code, so the test process lives on after a close and can compare what was
    // asked for.
    void request_exit(int code) override { exits.push_back(code); }
    std::vector<int> exits;
};

class FlushGuardTest : public ::testing::Test {
protected:
    // With a ten-minute delay a scheduled flush does not fire by itself during a test, so the
    // exports counted are the ones the guard made. The short pauses keep retries of a timer firing
    // from slowing a test down.
    void SetUp() override {
        po::set_writeback_timing_for_testing({.delay = 10min, .retry_pauses = {1ms, 1ms}});
    }
    void TearDown() override {
        pf::set_dialogs(nullptr);
        po::set_writeback_timing_for_testing({});
    }

    // Installs the scripted answers (JSON array) and returns the recorder.
    std::shared_ptr<RecordingDialogs> answer(const nlohmann::json& answers) {
        const auto file = root.path() / "dialog-script.json";
        // The stream is a temporary: it is closed at the end of this statement, so the script is
        // complete on disk before the answerer is made from it. A second call overwrites the first
        // script.
        std::ofstream(file) << answers.dump();
        auto d = std::make_shared<RecordingDialogs>(pf::make_scripted_dialogs(file));
        pf::set_dialogs(d);
        return d;
    }

    // Must stay ahead of app, which is built from its path and has to be destroyed before the
    // folder goes.
    test::TempDir root;
    test::FakeApp app{root.path()};
    test::LogCapture log;
    // Declared last so that it is destroyed first: its destructor cancels a pending flush timer
    // while app and log still exist.
    test::ops::ScriptedWriteback writeback;
};

struct GuardCase {
    const char* name;
    std::vector<std::string> exports;  // scripted export results; "" succeeds
    nlohmann::json answers;            // the boxes' scripted buttons
    bool proceed;
    // Exports expected in all: the first attempt plus one for each Yes.
    int flushes;
    std::vector<std::string> box_titles;
    std::string log_line;  // expected in the log, when not empty
};

TEST_F(FlushGuardTest, AnswersAccordingToTheBoxChoice) {
    const std::string locked = "PORTFOLIO_FILE_BUSY: the portfolio file '/d/a.mwdb' is in use";
    const std::string corrupt = "database disk image is malformed";
    const std::string cancelled = "FILE_OPERATION_CANCELLED: waiting was cancelled";
    const char* failed = "Flush Portfolio Data Failed";
    const std::vector<GuardCase> cases = {
        {"clean flush", {""}, nlohmann::json::array(), true, 1, {}, ""},
        {"yes retries", {locked, locked, ""}, {"Yes", "Yes"}, true, 3, {failed, failed}, ""},
        {"no proceeds",
         {locked},
         {"No"},
         true,
         1,
         {failed},
         "continuing 'opening another portfolio' despite portfolio flush failure: " + locked},
        {"cancel aborts", {locked}, {"Cancel"}, false, 1, {failed}, ""},
        {"corruption goes on after its box",
         {corrupt},
         {"OK"},
         true,
         1,
         {"Portfolio File Corrupted"},
         ""},
        {"cancelled wait stops without a box",
         {cancelled},
         nlohmann::json::array(),
         false,
         1,
         {},
         "ensure_flushed_before_action: 'opening another portfolio' cancelled by the user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A writeback of its own gives each case a count that starts at zero. Its hooks are the
        // ones in force until the end of the round, when its destructor clears them.
        test::ops::ScriptedWriteback scripted;
        scripted.script(c.exports);
        auto dialogs = answer(c.answers);
        EXPECT_EQ(po::ensure_flushed_before_action(app, "opening another portfolio"), c.proceed);
        // For "yes retries" the first two exports fail, each failure shows a box answered with
        // Yes, and the third export succeeds: 3 exports, 2 boxes.
        EXPECT_EQ(scripted.exports(), c.flushes);
        std::vector<std::string> titles;
        for (const auto& b : dialogs->boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.box_titles);
        // The capture runs on over all rounds, so an expected line must be one that no other case
        // writes.
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.has(c.log_line)) << c.log_line;
        }
    }
}

TEST_F(FlushGuardTest, FailureBoxNamesTheActionAndTheError) {
    writeback.script({"disk full (os error 28)"});
    auto dialogs = answer({"Cancel"});
    EXPECT_FALSE(po::ensure_flushed_before_action(app, "creating a new portfolio"));
    // An assertion that ends the test, because the next line reads the first element.
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    const auto& box = dialogs->boxes[0];
    EXPECT_EQ(box.kind, pf::MessageKind::Warning);
    EXPECT_EQ(box.buttons, pf::MessageButtons::YesNoCancel);
    EXPECT_EQ(box.message,
              "Failed to flush portfolio data before creating a new portfolio.\n\n"
              "Error: disk full (os error 28)\n\n"
              "Choose Yes to retry, No to continue anyway, or Cancel to abort.");
}

TEST_F(FlushGuardTest, CloseCancelsTheTimerFlushesAndExitsZero) {
    auto host = std::make_shared<RecordingHost>();
    pf::set_host(host);
    // An empty script: a close whose flush succeeds asks nothing.
    answer(nlohmann::json::array());
    // Scheduling takes the next number of this counter, so the token is worked out beforehand:
    // with the counter at 7 the timer gets 8, and the log line below must name it.
    const auto token = po::pending_flush_timer_token().load() + 1;
    po::schedule_portfolio_flush_after_change(app, "save_item");

    EXPECT_TRUE(po::close_application(app));
    EXPECT_EQ(host->exits, std::vector<int>{0});
    EXPECT_EQ(writeback.exports(), 1);
    EXPECT_TRUE(log.has(fmt::format(
        "portfolio_flush_timer: cancelled token={} reason='closing the application'", token)));
    EXPECT_FALSE(po::pending_flush_timer_token_value().has_value());

    // Cancel on the failure box keeps the window open.
    writeback.script({"disk full (os error 28)"});
    // No timer is pending now, yet the close still flushes, which is how the scripted error comes
    // up.
    answer({"Cancel"});
    EXPECT_FALSE(po::close_application(app));
    // Still the single entry of the first close: a refused close requests no exit.
    EXPECT_EQ(host->exits, std::vector<int>{0});
    // TearDown resets the dialogs and the timing but not the host, so the test takes it out
    // itself.
    pf::set_host(nullptr);
}

}  // namespace
}  // namespace morrowdesk
