// The system handler is started directly with an argument vector: whatever the text holds, it
// arrives as one argument and no shell ever reads it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;

// Reads the FIFO until the writer closes it; opening it waits for the fake handler.
std::string read_fifo(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(DefaultProgram, XdgOpenGetsTheTargetAsOneArgument) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "calls";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path bin = dir.path() / "bin";
    fs::create_directory(bin);
    test::write_file(bin / "xdg-open",
                     "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$MORROWDESK_TEST_FIFO\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);

    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    setenv("MORROWDESK_TEST_FIFO", fifo.c_str(), 1);

    const std::string target =
        "https://x.test/a b?q=1;touch " + (dir.path() / "pwned").string() + "&r=$(id)`id`'\"";
    ASSERT_TRUE(platform::open_with_default_program(target));
    EXPECT_EQ(read_fifo(fifo), "1|" + target);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    setenv("PATH", old_path.c_str(), 1);
    unsetenv("MORROWDESK_TEST_FIFO");
}

// xdg-open tells of a missing or failing program only through its exit status and standard
// error; the caller gets that as the failure.
TEST(DefaultProgram, AHandlerThatFailsIsReported) {
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    fs::create_directory(bin);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    struct Case {
        const char* script;
        const char* error;  // empty: success
    };
    const Case cases[] = {
        {"echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n",
         "xdg-open: no method available for opening '/logs/Morrowdesk.log'"},
        {"echo 'first line' >&2\necho '  last line  ' >&2\nexit 4\n", "last line"},
        {"exit 4\n", "xdg-open exited with code 4"},
        {"echo 'opening' >&2\nexit 0\n", ""},
        // A handler that keeps running counts as opened once the wait is over.
        {"exec sleep 5\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fs::remove(bin / "xdg-open");
        test::write_file(bin / "xdg-open", std::string("#!/bin/sh\n") + c.script);
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const auto r = platform::open_with_default_program("/logs/Morrowdesk.log");
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    setenv("PATH", old_path.c_str(), 1);
}

TEST(DefaultProgram, AProgramThatCannotStartFails) {
    const auto r = platform::spawn_detached("/nonexistent/morrowdesk-opener", {"x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

    // A replaced opener takes every call until it is removed again.
    std::vector<std::string> seen;
    platform::set_default_opener_for_testing(
        [&](const std::string& t) -> std::expected<void, std::string> {
            seen.push_back(t);
            return {};
        });
    EXPECT_TRUE(platform::open_with_default_program("/tmp/a"));
    platform::set_default_opener_for_testing(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"/tmp/a"});
}

}  // namespace
}  // namespace morrowdesk
