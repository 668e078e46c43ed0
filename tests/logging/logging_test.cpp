/*
 * Checks the layout of a log line, the level filter, the size limit of the log file and the choice
 * between file and standard error. Apart from the layout test, the tests go through the logger
 * shared by the whole process: `init` sets it up, records are written, and the result is read back
 * from a temporary directory. Each of them ends with an `init` that names no directory and turns
 * the console off, so its settings do not reach the next test or outlive its directory.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace lg = morrowdesk::logging;
namespace fs = std::filesystem;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

// Points one standard stream at a file for the lifetime of the object.
class StreamToFile {
public:
    // `saved_` duplicates the original stream before `dup2` replaces it, or there would be nothing
    // to restore. `to` can be closed at once because `fd_` now refers to the same open file.
    StreamToFile(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
        const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(to, fd_);
        ::close(to);
    }
    // `dup2` closes the file on `fd_` as it puts the original back, so only the spare descriptor
    // is left to close.
    ~StreamToFile() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

}  // namespace

TEST(LogLine, FormatIsBracketedUtcDateTimeTargetLevel) {
    struct Case {
        std::int64_t secs;
        lg::Level level;
        const char* expected;
    };
    // 86399 and 86400 lie on either side of midnight. 951825599 is 11016 whole days plus 43199
    // seconds, one second before noon on the leap day of 2000.
    const Case cases[] = {
        {0, lg::Level::Info, "[1970-01-01][00:00:00][app_lib][INFO] hello\n"},
        {1765846205, lg::Level::Error, "[2025-12-16][00:50:05][app_lib][ERROR] hello\n"},
        {951825599, lg::Level::Warn, "[2000-02-29][11:59:59][app_lib][WARN] hello\n"},
        {86399, lg::Level::Debug, "[1970-01-01][23:59:59][app_lib][DEBUG] hello\n"},
        {86400, lg::Level::Trace, "[1970-01-02][00:00:00][app_lib][TRACE] hello\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lg::format_line(c.secs, "app_lib", c.level, "hello"), c.expected);
    }
}

TEST(LogFile, WritesLinesAndFiltersBelowInfo) {
    morrowdesk::test::TempDir dir;
    // Nothing here creates `logs`, so the logger has to. No level is given either, so the default
    // one decides that Info passes and Debug does not.
    lg::init({.log_dir = dir.path() / "logs", .to_stderr = false});
    lg::info("app_lib::command_ops", "x={}", 1);
    lg::debug("app_lib", "hidden");
    const std::string text = read_file(dir.path() / "logs" / "Morrowdesk.log");
    EXPECT_NE(text.find("][app_lib::command_ops][INFO] x=1\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    lg::init({.to_stderr = false});
}

TEST(LogFile, RestartsWhenALineWouldPassTheLimit) {
    morrowdesk::test::TempDir dir;
    const fs::path file = dir.path() / "Morrowdesk.log";
    lg::init({.log_dir = dir.path(), .to_stderr = false});
    // Fill the file to exactly 40000 bytes: each line is 40 bytes of prefix+message.
    const std::string prefix_line = lg::format_line(0, "t", lg::Level::Info, "");
    const std::size_t overhead = prefix_line.size();  // "[date][time][t][INFO] \n"
    // The empty line takes 33 bytes, so the message gets 67 and each line is 100 bytes long; 400
    // of them make exactly 40000.
    const std::size_t msg_len = 100 - overhead;
    for (int i = 0; i < 400; ++i) lg::write(lg::Level::Info, "t", std::string(msg_len, 'a'));
    EXPECT_EQ(fs::file_size(file), 40000u) << "the file may grow to exactly the limit";
    lg::write(lg::Level::Info, "t", "next");
    const std::string text = read_file(file);
    // The line that would pass the limit is the only one in the new file: 33 + 4 = 37 bytes.
    EXPECT_EQ(text.size(), overhead + 4);
    EXPECT_NE(text.find("[t][INFO] next\n"), std::string::npos);
    lg::init({.to_stderr = false});
}

TEST(LogFile, FileAtTheLimitIsDeletedAtStartButSmallerOneIsKept) {
    morrowdesk::test::TempDir dir;
    const fs::path file = dir.path() / "Morrowdesk.log";
    std::ofstream(file) << std::string(40000, 'x');
    lg::init({.log_dir = dir.path(), .to_stderr = false});
    // At start a file of exactly 40000 bytes is already emptied, while writing may fill it up to
    // that size.
    EXPECT_EQ(fs::file_size(file), 0u);
    lg::init({.to_stderr = false});

    // Written only after the `init` above has dropped the directory, so the logger is not using
    // the file while it is replaced.
    std::ofstream(file, std::ios::trunc) << std::string(39999, 'x');
    lg::init({.log_dir = dir.path(), .to_stderr = false});
    EXPECT_EQ(fs::file_size(file), 39999u);
    lg::write(lg::Level::Info, "t", "y");  // would pass the limit: restarts
    // 39999 bytes plus a 34-byte line would pass 40000, so only the new line remains.
    EXPECT_LT(fs::file_size(file), 100u);
    lg::init({.to_stderr = false});
}

TEST(LogFile, WriteDropsRecordsAboveTheLevel) {
    // The modules that log Trace through write() must not fill the capped file at Info.
    morrowdesk::test::TempDir dir;
    lg::init({.log_dir = dir.path(), .to_stderr = false});
    lg::write(lg::Level::Trace, "app_lib::item_ops", "save_item: saving");
    lg::write(lg::Level::Debug, "app_lib::item_ops", "detail");
    lg::write(lg::Level::Info, "app_lib::item_ops", "kept");
    const std::string text = read_file(dir.path() / "Morrowdesk.log");
    EXPECT_EQ(text.find("][TRACE]"), std::string::npos) << text;
    EXPECT_EQ(text.find("][DEBUG]"), std::string::npos) << text;
    EXPECT_NE(text.find("[app_lib::item_ops][INFO] kept\n"), std::string::npos) << text;

    // The same directory is opened again with only the level changed, so Trace being shown now is
    // due to `max_level` alone.
    lg::init({.log_dir = dir.path(), .to_stderr = false, .max_level = lg::Level::Trace});
    lg::write(lg::Level::Trace, "app_lib::item_ops", "now shown");
    EXPECT_NE(read_file(dir.path() / "Morrowdesk.log").find("[TRACE] now shown"),
              std::string::npos);
    lg::init({.to_stderr = false});
}

TEST(LogConsole, LinesGoToStandardErrorAndNeverToStandardOutput) {
    morrowdesk::test::TempDir dir;
    {
        StreamToFile out(STDOUT_FILENO, dir.path() / "out");
        StreamToFile err(STDERR_FILENO, dir.path() / "err");
        lg::init({});
        lg::info("app_lib", "to the console");
        // Flushes while the streams still point at the files. Text left in a buffer would
        // otherwise reach the restored stream, and a stray line on standard output would go
        // unnoticed.
        std::fflush(stdout);
        std::fflush(stderr);
        lg::init({.to_stderr = false});
    }
    EXPECT_EQ(read_file(dir.path() / "out"), "");
    EXPECT_NE(read_file(dir.path() / "err").find("[app_lib][INFO] to the console\n"),
              std::string::npos);
}
