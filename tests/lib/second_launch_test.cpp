// The running instance's side of a second launch, with the other modules' steps recorded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib/host_internal.hpp"
#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

struct Recorder {
    std::vector<std::string> recorded, activated, events;
    int menus = 0, presented = 0;
    std::optional<std::string> activation_error;

    cli_ops::RuntimeOpenSteps steps() {
        return {.record_recent = [this](const std::string& p) -> std::expected<void, std::string> {
                    recorded.push_back(p);
                    return {};
                },
                .activate_portfolio_path =
                    [this](const std::string& p) -> std::expected<void, std::string> {
                    activated.push_back(p);
                    if (activation_error) return std::unexpected(*activation_error);
                    return {};
                },
                .refresh_menu = [this] { ++menus; },
                .present_windows = [this] { ++presented; }};
    }
};

class SecondLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        logging::init({.log_dir = logs_.path(), .to_stderr = false});
        platform::set_event_sink([this](std::string_view name, const nlohmann::ordered_json&) {
            rec_.events.emplace_back(name);
        });
        (void)cli_ops::take_pending_portfolio_open_path();
    }
    void TearDown() override { platform::set_event_sink(nullptr); }

    std::string log() const {
        std::ifstream in(logs_.path() / logging::LOG_FILE_NAME);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void hand_over(std::string cwd, std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/morrowdesk");
        handle_second_launch({.working_dir = std::move(cwd), .args = std::move(args)},
                             rec_.steps());
    }

    test::TempDir logs_;
    Recorder rec_;
};

TEST_F(SecondLaunch, OpensTheNamedPortfolioResolvedAgainstTheSendersFolder) {
    hand_over("  /home/u/elsewhere \n", {"--update", "sub/a|b.mwdb"});
    const std::string path = "/home/u/elsewhere/sub/a|b.mwdb";
    // Recorded once by the selection and once more by the open request, as absolute path.
    EXPECT_EQ(rec_.recorded, (std::vector<std::string>{path, path}));
    EXPECT_EQ(rec_.activated, std::vector<std::string>{path});
    EXPECT_EQ(rec_.menus, 1);
    EXPECT_EQ(rec_.events, std::vector<std::string>{"menu:portfolio-changed"});
    EXPECT_EQ(rec_.presented, 1);
    EXPECT_EQ(cli_ops::take_pending_portfolio_open_path(), path);
    EXPECT_NE(log().find("[app_lib][INFO] Application already running; exiting secondary instance"),
              std::string::npos);
}

TEST_F(SecondLaunch, BlankFolderResolvesAgainstOurOwnWorkingFolder) {
    hand_over(" ", {"--file", "x.mwdb"});
    char* cwd = ::getcwd(nullptr, 0);
    const std::string expected = (std::filesystem::path(cwd) / "x.mwdb").string();
    std::free(cwd);
    EXPECT_EQ(rec_.activated, std::vector<std::string>{expected});
}

TEST_F(SecondLaunch, WithoutAPortfolioOrWithBadArgumentsNothingHappens) {
    hand_over("/w", {});
    hand_over("/w", {"--help", "--update"});
    hand_over("/w", {"--update", "--file"});
    EXPECT_TRUE(rec_.recorded.empty());
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_EQ(rec_.presented, 0);
    EXPECT_NE(log().find("[app_lib][ERROR] failed to parse single-instance launch arguments: "
                         "missing value for --file"),
              std::string::npos)
        << log();
}

TEST_F(SecondLaunch, FailuresAreLoggedAndStopTheOpen) {
    rec_.activation_error = "PORTFOLIO_FILE_BUSY: held";
    hand_over("/w", {"p.mwdb"});
    EXPECT_EQ(rec_.menus, 0);
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_EQ(rec_.presented, 0);
    EXPECT_NE(log().find("[app_lib][ERROR] failed to handle single-instance portfolio open request "
                         "'/w/p.mwdb': PORTFOLIO_FILE_BUSY: held"),
              std::string::npos)
        << log();

    auto steps = rec_.steps();
    steps.record_recent = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("failed to write settings: disk full");
    };
    handle_second_launch({.working_dir = "/w", .args = {"md", "q.mwdb"}}, steps);
    EXPECT_NE(log().find("[app_lib][ERROR] failed to apply single-instance portfolio selection "
                         "'q.mwdb': failed to write settings: disk full"),
              std::string::npos)
        << log();
}

TEST_F(SecondLaunch, InvalidUtf8IsReplacedBeforeUse) {
    hand_over("/w", {std::string("caf\xE9.mwdb")});
    EXPECT_EQ(rec_.activated, std::vector<std::string>{"/w/caf\xEF\xBF\xBD.mwdb"});
}

}  // namespace
}  // namespace morrowdesk::lib
