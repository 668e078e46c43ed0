// The real executable: exit codes and texts of the ways a run ends, the banner, and the hand-over
// of a second launch to a running instance.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_info_ops/app_info_ops.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::without_log_lines;

std::string exe() {
    const char* e = std::getenv("MORROWDESK_EXE");
    // Absolute: children may start in another working folder.
    return e ? fs::absolute(e).string() : "";
}

// Private folders for one user of the application.
struct UserHome {
    test::TempDir dir;
    std::vector<std::string> env(bool browser_host = true) const {
        const std::string h = dir.path().string();
        std::vector<std::string> e{"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config",
                                   "XDG_DATA_HOME=" + h + "/data", "XDG_STATE_HOME=" + h + "/state",
                                   "XDG_RUNTIME_DIR=" + h + "/run"};
        if (browser_host) e.push_back("MORROWDESK_HOST=browser");
        return e;
    }
    std::string log() const {
        std::ifstream in(dir.path() / "state/app.morrowdesk.desktop/logs/Morrowdesk.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

std::string help() { return std::string(app_info_ops::cli_help_text()); }

std::string setup_failure(const std::string& error) {
    return "Failed to setup app: error encountered during setup hook: " + error + "\n\n" + help() +
           "\n";
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

constexpr const char* BANNER_TAIL =
    "[app_lib][INFO] Morrowdesk Morrowdesk shell (WebKitGTK) application started v5.1.2 build=";

class Startup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(exe().empty()) << "MORROWDESK_EXE is not set"; }
};

TEST_F(Startup, RunsThatEndInSetupGiveTheirExitCodeAndText) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string stdout_text;  // standard output carries no log line
        std::string stderr_text;  // besides the log lines
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, help() + "\n", ""},
        {{"-h"}, 0, help() + "\n", ""},
        {{"--help", "--update"}, 0, help() + "\n", ""},
        {{"--update", "--help", "--file=x.mwdb"}, 0, help() + "\n", ""},
        {{"--update", "--file"}, 101, "", setup_failure("missing value for --file")},
        {{"--help", "--file"}, 101, "", setup_failure("missing value for --file")},
        {{"--export-transactions-csv"},
         101,
         "",
         setup_failure("missing value for --export-transactions-csv")},
        // A fresh user's default portfolio has no item with a quote server: nothing fails.
        {{"--update"}, 0, "", ""},
        {{"--export-quotes-csv-next-to-file"},
         1,
         "",
         "Morrowdesk CLI error: --export-quotes-csv-next-to-file requires --file <path>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        UserHome home;
        ChildProcess p(exe(), c.args, home.env(false));
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.finish(), c.code) << p.out() << p.err();
        EXPECT_EQ(without_log_lines(p.err()), c.stderr_text);
        // Only the help reaches standard output, so the output of a run can be piped.
        EXPECT_EQ(p.out(), c.stdout_text);
        // Every run that reaches the setup hook starts its log with the banner, in the file
        // and on standard error.
        EXPECT_NE(first_line(home.log()).find(BANNER_TAIL), std::string::npos) << home.log();
        EXPECT_NE(first_line(p.err()).find(BANNER_TAIL), std::string::npos) << p.err();
    }
}

TEST_F(Startup, RelativeFileWithAnActionIsResolvedAgainstTheWorkingFolder) {
    UserHome home;
    const fs::path work = home.dir.path() / "work";
    fs::create_directories(work);
    ChildProcess p(exe(), {"--file", "sub/book.mwdb", "--update"}, home.env(false), work);
    EXPECT_EQ(p.finish(), 1);
    // The document does not exist: the run fails instead of updating the default portfolio.
    EXPECT_EQ(without_log_lines(p.err()), "Morrowdesk CLI error: portfolio file does not exist: " +
                                              (work / "sub/book.mwdb").string() + "\n");
    EXPECT_NE(home.log().find("[app_lib][INFO] CLI selected portfolio: " +
                              (work / "sub/book.mwdb").string() + "\n"),
              std::string::npos)
        << home.log();
}

TEST_F(Startup, InteractiveRunLogsTheBannerFirstAndEndsWithZeroOnTerminate) {
    UserHome home;
    ChildProcess p(exe(), {}, home.env());
    ASSERT_TRUE(p.wait_for_output("Morrowdesk is running at")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for_error(BANNER_TAIL)) << p.err();
    EXPECT_NE(first_line(p.err()).find(BANNER_TAIL), std::string::npos) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(), 0) << p.out() << p.err();
}

TEST_F(Startup, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
    UserHome home;
    ChildProcess first(exe(), {}, home.env());
    ASSERT_TRUE(first.wait_for_output("Morrowdesk is running at")) << first.out() << first.err();

    const fs::path elsewhere = home.dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string handed_over = "Application already running; exiting secondary instance";

    // A relative portfolio with a "|" in its name, from another working folder.
    {
        ChildProcess second(exe(), {"--file", "sub/a|b.mwdb"}, home.env(), elsewhere);
        EXPECT_EQ(second.finish(), 0) << second.out() << second.err();
        // The user gets the running instance's address again, token included.
        EXPECT_EQ(second.out(), first_line(first.out()) + "\n");
        EXPECT_NE(second.err().find("[platform::single_instance][INFO] " + handed_over),
                  std::string::npos)
            << second.err();
        EXPECT_EQ(second.err().find("application started"), std::string::npos)
            << "a second launch ends before the setup hook";
        const std::string expected_path = (elsewhere / "sub/a|b.mwdb").string();
        EXPECT_TRUE(first.wait_for_error("'" + expected_path + "'")) << first.err();
        EXPECT_NE(first.err().find("[app_lib][INFO] " + handed_over), std::string::npos);
    }
    // Arguments that don't parse still hand over; the running instance logs the failure.
    {
        ChildProcess second(exe(), {"--update", "--file"}, home.env(), elsewhere);
        EXPECT_EQ(second.finish(), 0) << second.out() << second.err();
        EXPECT_TRUE(first.wait_for_error(
            "[app_lib][ERROR] failed to parse single-instance launch arguments: missing value for "
            "--file"))
            << first.err();
    }
    // A headless launch never hands over: it runs by itself.
    {
        ChildProcess headless(exe(), {"--update", "--file", "c.mwdb"}, home.env(), elsewhere);
        EXPECT_EQ(headless.finish(), 1) << headless.out() << headless.err();
        EXPECT_EQ(headless.err().find(handed_over), std::string::npos);
        EXPECT_NE(headless.err().find("application started"), std::string::npos);
    }

    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0) << first.out() << first.err();
    EXPECT_EQ(first.err().find("c.mwdb"), std::string::npos)
        << "the headless run was not handed over";

    // Once the first instance has ended, the next launch becomes the running instance.
    ChildProcess next(exe(), {}, home.env());
    EXPECT_TRUE(next.wait_for_output("Morrowdesk is running at")) << next.out() << next.err();
    next.signal(SIGTERM);
    EXPECT_EQ(next.finish(), 0);
}

// Without a runtime folder (su shells, cron, some remote sessions) the lock and the socket lie
// in the data folder; a deep home folder must not let a second instance start beside the first.
TEST_F(Startup, SecondLaunchHandsOverWithoutARuntimeFolderUnderADeepHome) {
    test::TempDir root;
    const fs::path home = root.path() / std::string(64, 'u');
    fs::create_directories(home);
    const std::vector<std::string> env{"HOME=" + home.string(), "MORROWDESK_HOST=browser"};
    ChildProcess first(exe(), {}, env);
    ASSERT_TRUE(first.wait_for_output("Morrowdesk is running at")) << first.out() << first.err();

    ChildProcess second(exe(), {}, env);
    EXPECT_EQ(second.finish(std::chrono::seconds(20)), 0) << second.out() << second.err();
    EXPECT_EQ(second.out(), first_line(first.out()) + "\n");
    EXPECT_TRUE(
        fs::exists(home / ".local/share/app.morrowdesk.desktop/app.morrowdesk.desktop-sim"));

    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0) << first.out() << first.err();
}

}  // namespace
}  // namespace morrowdesk
