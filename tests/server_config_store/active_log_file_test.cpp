/*
 * Checks how the active log file is chosen in a log folder below a temporary XDG_STATE_HOME. The
 * fixture points that variable at its own directory, make() writes candidates of a given size and
 * age, and the tests compare the path that resolve_active_log_file_path returns. The variable
 * belongs to the whole process, so it is set before each test and removed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server_config_store/server_config_store.hpp"
#include "support/temp_dir.hpp"

namespace scs = morrowdesk::server_config_store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ActiveLogFile : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_STATE_HOME", home.path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_STATE_HOME"); }

    // A candidate file of `size` bytes written `age` before a fixed instant.
    void make(const std::string& name, std::size_t size, std::chrono::seconds age) {
        fs::create_directories(logs);
        std::ofstream(logs / name, std::ios::binary) << std::string(size, 'x');
        // Ages count back from one shared instant, so two files given 5s have equal times and the
        // tie rules decide.
        fs::last_write_time(logs / name, base - age);
    }

    morrowdesk::test::TempDir home;
    // Built from `home`, which therefore has to be declared first.
    fs::path logs = home.path() / "app.morrowdesk.desktop" / "logs";
    fs::file_time_type base = fs::file_time_type::clock::now();
};

}  // namespace

TEST_F(ActiveLogFile, MissingFolderIsCreatedAndTheLogFileOfTheLoggingSetUpIsTheDefault) {
    auto p = scs::resolve_active_log_file_path();
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(*p, logs / "Morrowdesk.log");
    EXPECT_TRUE(fs::is_directory(logs));
    // Only the folder is created. The returned path names a file that does not exist yet.
    EXPECT_FALSE(fs::exists(*p));
}

TEST_F(ActiveLogFile, NewestCandidateWinsThenTheLargerThenTheFirstInByteOrder) {
    struct File {
        const char* name;
        std::size_t size;
        std::chrono::seconds age;
    };
    struct Case {
        const char* title;
        std::vector<File> files;
        const char* expected;
    };
    // In byte order capitals come before small letters, so "Morrowdesk.log" precedes "app.log".
    const Case cases[] = {
        {"only app.log", {{"app.log", 1, 5s}}, "app.log"},
        {"later write wins", {{"Morrowdesk.log", 9, 60s}, {"app.log", 1, 5s}}, "app.log"},
        {"same time, larger wins",
         {{"app.log", 3, 5s}, {"morrowdesk.log", 4, 5s}},
         "morrowdesk.log"},
        {"same time and size, first name",
         {{"morrowdesk.log", 4, 5s}, {"Morrowdesk.log", 4, 5s}, {"app.log", 4, 5s}},
         "Morrowdesk.log"},
        {"other names ignored",
         {{"Morrowdesk.log", 1, 60s}, {"other.log", 1, 1s}},
         "Morrowdesk.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Files left from the previous case would compete in this one.
        fs::remove_all(logs);
        for (const auto& f : c.files) make(f.name, f.size, f.age);
        auto p = scs::resolve_active_log_file_path();
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(*p, logs / c.expected);
    }
}

TEST_F(ActiveLogFile, FolderThatCannotBeCreatedFails) {
    fs::create_directories(logs.parent_path());
    // A plain file at this path keeps the directory from being created.
    std::ofstream(logs) << "a file where the folder belongs";
    auto p = scs::resolve_active_log_file_path();
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().starts_with("failed to create log directory: ")) << p.error();
}
