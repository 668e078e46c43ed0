/*
 * Checks how renderer error messages become log text, what the log file then holds, and which exit
 * code quitting uses. The text cases look at the returned string alone; the log case sends lines
 * through the app functions into a temporary directory and reads the file back. Quitting is tried
 * with a handler installed and, in a child process, with none.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app_info_ops/app_info_ops.hpp"
#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace ai = morrowdesk::app_info_ops;
namespace logging = morrowdesk::logging;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(FrontendErrorText, KeepsAtMost2048CharactersNeverCuttingOne) {
    struct Case {
        const char* name;
        std::string message;
        std::string kept;
    };
    const std::string ascii2048 = repeat("a", 2048);
    const std::string e_acute2048 = repeat("\xC3\xA9", 2048);   // é, 2 bytes
    // 2047 euro signs leave room for one more character. An emoji put next is number 2048 and
    // stays; with "b" in between it is number 2049 and goes.
    const std::string euro2047 = repeat("\xE2\x82\xAC", 2047);  // €, 3 bytes
    const std::string emoji = "\xF0\x9F\x93\x88";               // 📈, 4 bytes
    const Case cases[] = {
        {"empty", "", ""},
        {"short whole", "TypeError: x is undefined", "TypeError: x is undefined"},
        {"exactly 2048 whole", ascii2048, ascii2048},
        {"3000 ascii", repeat("a", 3000), ascii2048},
        {"3000 two-byte", repeat("\xC3\xA9", 3000), e_acute2048},
        {"four-byte char at the boundary kept whole", euro2047 + emoji + "tail", euro2047 + emoji},
        {"four-byte char just past the boundary dropped whole", euro2047 + "b" + emoji,
         euro2047 + "b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai::frontend_error_log_text(c.message), "[renderer] " + c.kept) << c.name;
    }
}

TEST(FrontendLogLines, WrittenWithCommandTargetAndLevels) {
    morrowdesk::test::TempDir dir;
    logging::init({.log_dir = dir.path(), .to_stderr = false});
    ai::log_info("[renderer][startup] bootstrap ok");
    ai::log_info("");
    ai::log_frontend_error(repeat("\xC3\xA9", 3000));
    const std::string log = read_file(logging::log_file_path());
    // The settings passed here have no log_dir, so later tests do not inherit a path whose TempDir
    // ends with this scope.
    logging::init({.to_stderr = false});

    EXPECT_NE(log.find("[app_lib::command_ops][INFO] [renderer][startup] bootstrap ok\n"),
              std::string::npos);
    EXPECT_NE(log.find("[app_lib::command_ops][INFO] \n"), std::string::npos);
    EXPECT_NE(
        log.find("[app_lib::command_ops][ERROR] [renderer] " + repeat("\xC3\xA9", 2048) + "\n"),
        std::string::npos);
}

TEST(QuitApp, AsksTheInstalledHandlerForExitCodeZero) {
    // Starts at -1 so that a handler that is not called cannot pass for exit code 0.
    int seen = -1;
    ai::set_quit_handler([&](int code) { seen = code; });
    ai::quit_app();
    // The handler holds a reference to the local `seen`, so it has to go before the test returns.
    ai::set_quit_handler(nullptr);
    EXPECT_EQ(seen, 0);
}

TEST(QuitAppDeathTest, WithoutAnEventLoopEndsTheProcessWithZero) {
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ai::quit_app(), testing::ExitedWithCode(0), "");
}
