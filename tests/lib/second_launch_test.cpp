// The running instance's side of a second launch on the real settings store, workspace store,
// portfolio_ops and menu in a private home, with a window that only counts what it is asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../portfolio_ops/ops_support.hpp"
#include "app_menu/app_menu.hpp"
#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "support/activation.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

namespace fs = std::filesystem;

// Plays the running instance that receives another launch's folder and arguments. Each test feeds
// them through hand_over into handle_second_launch and then reads the effects: active document,
// recent list, pending open path, emitted events, host counters and log text. The host, the event
// sink and the pending path are process-wide, so SetUp installs or empties them and TearDown
// detaches the host and the sink again.
class CountingHost final : public platform::Host {
public:
    int menus = 0, presented = 0;
    std::string_view kind() const override { return "window"; }
    void set_menu(platform::MenuModel) override { ++menus; }
    platform::MenuModel menu() const override { return {}; }
    void set_title(std::string) override {}
    void set_background_color(std::string) override {}
    void show() override {}
    void hide() override {}
    void request_exit(int) override {}
    void focus() override { ++presented; }
};

class SecondLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        logging::init({.log_dir = logs_.path(), .to_stderr = false});
        // The sink captures this fixture, so TearDown has to clear it before events_ is destroyed.
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json&) {
            events_.emplace_back(name);
        });
        platform::set_host(host_);
        // Connecting adds nothing to the menu count: the tests expect exactly 1 after a successful
        // open and 0 after a failed one.
        app_menu::connect_menu_portfolio(*stack_.app, edges_);
        (void)cli_ops::take_pending_portfolio_open_path();
    }
    void TearDown() override {
        app_menu::disconnect_menu_portfolio();
        platform::set_host(nullptr);
        platform::set_event_sink(nullptr);
    }

    std::string log() const {
        std::ifstream in(logs_.path() / logging::LOG_FILE_NAME);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A portfolio document at `relative` below the private home; answers its path.
    std::string portfolio(const std::string& relative) {
        const fs::path p = stack_.root() / relative;
        test::ops::make_portfolio(p);
        return p.string();
    }
    // Puts a program path in front, as in argv, so the tests list only what the user typed.
    void hand_over(std::string cwd, std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/morrowdesk");
        handle_second_launch({.working_dir = std::move(cwd), .args = std::move(args)}, *stack_.app,
                             edges_);
    }
    std::optional<std::string> active() { return portfolio_ops::active_document_text(*stack_.app); }
    // An unset list reads as empty, so recent().at(0) throws and fails the test when nothing was
    // recorded.
    std::vector<std::string> recent() {
        return stack_.settings().recent_portfolios.value_or(std::vector<std::string>{});
    }
    std::vector<std::string> changed_events() const {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e == "menu:portfolio-changed") out.push_back(e);
        return out;
    }

    // Members are destroyed in reverse order, so the log folder declared first outlives the stack
    // and the host.
    test::TempDir logs_;
    test::ops::PrivateStack stack_;
    portfolio_ops::DocumentEdges edges_ = test::edges_without_upper_modules();
    // Shared ownership lets the test read the counters while the platform uses the same host.
    std::shared_ptr<CountingHost> host_ = std::make_shared<CountingHost>();
    std::vector<std::string> events_;
};

TEST_F(SecondLaunch, OpensTheNamedPortfolioResolvedAgainstTheSendersFolder) {
    const std::string path = portfolio("elsewhere/sub/a|b.mwdb");
    // The blanks and the newline around the folder must be trimmed, and the bar in the name must
    // survive. The expected path is the root plus elsewhere/sub/a|b.mwdb, while --update does not
    // keep the document from opening.
    hand_over("  " + (stack_.root() / "elsewhere").string() + " \n", {"--update", "sub/a|b.mwdb"});
    EXPECT_EQ(active(), path);
    EXPECT_EQ(recent().at(0), path);  // recorded as absolute path
    EXPECT_EQ(host_->menus, 1);
    EXPECT_EQ(changed_events().size(), 1u);
    EXPECT_EQ(host_->presented, 1);
    EXPECT_EQ(cli_ops::take_pending_portfolio_open_path(), path);
    EXPECT_NE(log().find("[app_lib][INFO] Application already running; exiting secondary instance"),
              std::string::npos);
}

TEST_F(SecondLaunch, BlankFolderResolvesAgainstOurOwnWorkingFolder) {
    // A single space trims to nothing, which selects the fallback folder. No document is created
    // here, so the checks also show that the recent list and the pending path are filled even if
    // the file cannot be opened.
    hand_over(" ", {"--file", "x.mwdb"});
    // With a null buffer and size 0, getcwd allocates the result itself, hence the free below.
    char* cwd = ::getcwd(nullptr, 0);
    const std::string expected = (std::filesystem::path(cwd) / "x.mwdb").string();
    std::free(cwd);
    EXPECT_EQ(recent().at(0), expected);
    EXPECT_EQ(cli_ops::take_pending_portfolio_open_path(), expected);
}

TEST_F(SecondLaunch, WithoutAPortfolioOrWithBadArgumentsNothingHappens) {
    hand_over("/w", {});
    // This parses but names no portfolio, so it is ignored; the next call, with no value after
    // --file, is the one that logs an error.
    hand_over("/w", {"--help", "--update"});
    hand_over("/w", {"--update", "--file"});
    EXPECT_TRUE(recent().empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(host_->presented, 0);
    EXPECT_NE(log().find("[app_lib][ERROR] failed to parse single-instance launch arguments: "
                         "missing value for --file"),
              std::string::npos)
        << log();
}

TEST_F(SecondLaunch, FailuresAreLoggedAndStopTheOpen) {
    // A document that is not there cannot be activated.
    const std::string missing = (stack_.root() / "p.mwdb").string();
    // The folder exists but p.mwdb was never made, so activation fails, and the menu update, the
    // change event and the focus that follow a successful open must not happen. The log names the
    // resolved path.
    hand_over(stack_.root().string(), {"p.mwdb"});
    EXPECT_EQ(active(), std::nullopt);
    EXPECT_EQ(host_->menus, 0);
    EXPECT_TRUE(changed_events().empty());
    EXPECT_EQ(host_->presented, 0);
    EXPECT_NE(log().find("[app_lib][ERROR] failed to handle single-instance portfolio open request "
                         "'" +
                         missing + "': "),
              std::string::npos)
        << log();

    // The settings cannot be written: a file stands where their folder belongs.
    const fs::path config_dir = stack_.config_file().parent_path();
    fs::remove_all(config_dir);
    // With a plain file in place of the folder, no settings file can be created below it, so
    // recording the selection fails before activation is tried. This message quotes the argument
    // as typed, q.mwdb.
    test::write_file(config_dir, "in the way");
    hand_over(stack_.root().string(), {"q.mwdb"});
    EXPECT_NE(log().find("[app_lib][ERROR] failed to apply single-instance portfolio selection "
                         "'q.mwdb': "),
              std::string::npos)
        << log();
    // Only q.mwdb is ruled out, because the earlier hand-over of p.mwdb may have left its own path
    // pending.
    EXPECT_NE(cli_ops::take_pending_portfolio_open_path(), (stack_.root() / "q.mwdb").string());
}

TEST_F(SecondLaunch, InvalidUtf8IsReplacedBeforeUse) {
    // In UTF-8 the byte E9 opens a three-byte sequence, but a dot follows, so it is invalid and
    // becomes U+FFFD, the bytes EF BF BD. The name is given without --file and still counts as the
    // portfolio.
    hand_over("/w", {std::string("caf\xE9.mwdb")});
    EXPECT_EQ(cli_ops::take_pending_portfolio_open_path(), "/w/caf\xEF\xBF\xBD.mwdb");
}

}  // namespace
}  // namespace morrowdesk::lib
