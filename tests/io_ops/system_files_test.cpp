// The log-file commands, URL opening and previews, with the system handler replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "io_ops/io_ops.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk {
namespace {

namespace fs = std::filesystem;

// Points the XDG folders at a temporary home and swaps the system opener for one that records its
// targets, so the tests neither touch the user's own files nor start a program.
class SystemFiles : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
        fs::create_directory(home.path() / "run", ec);
        // A runtime folder is meant to belong to its user alone (mode 0700); a folder just created
        // usually lets others read it.
        fs::permissions(home.path() / "run", fs::perms::owner_all);
        platform::set_default_opener_for_testing(
            [this](const std::string& target) -> std::expected<void, std::string> {
                // Recorded before the error is returned, so a failed opening shows up in the list
                // as well.
                opened.push_back(target);
                if (opener_error) return std::unexpected(*opener_error);
                return {};
            });
    }
    void TearDown() override {
        // The opener captures this fixture, so it has to be removed before the fixture is
        // destroyed.
        platform::set_default_opener_for_testing(nullptr);
        // The variables are removed, not put back to earlier values; later tests in this process
        // find them unset.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_RUNTIME_DIR");
    }
    // Builds the path from its parts, without asking io_ops, so that get_log_path is checked
    // against an independent value.
    fs::path log_file() const {
        return home.path() / "state" / platform::APP_IDENTIFIER / "logs" / "Morrowdesk.log";
    }

    test::TempDir home;
    std::error_code ec;
    std::vector<std::string> opened;
    // While set, the opener fails with this text; empty means success.
    std::optional<std::string> opener_error;
};

TEST_F(SystemFiles, LogPathContentAndOpening) {
    EXPECT_EQ(io_ops::get_log_path(), log_file().string());
    EXPECT_EQ(io_ops::read_log_content(), "");  // not written yet

    test::write_file(log_file(), "line one\n\xC3\xA9\n");
    EXPECT_EQ(io_ops::read_log_content(), "line one\n\xC3\xA9\n");
    // 0xFF cannot occur in UTF-8. The log reader refuses such content, where the CSV picker would
    // replace the byte.
    test::write_file(log_file(), "bad \xFF");
    EXPECT_EQ(io_ops::read_log_content(),
              std::unexpected(
                  std::string("failed to read log file: stream did not contain valid UTF-8")));

    ASSERT_TRUE(io_ops::show_log_file());
    EXPECT_EQ(opened, std::vector<std::string>{log_file().string()});
    opener_error = "No such file or directory (os error 2)";
    EXPECT_EQ(io_ops::show_log_file(),
              std::unexpected(
                  std::string("failed to open log file: No such file or directory (os error 2)")));
}

TEST_F(SystemFiles, OnlyHttpAndHttpsUrlsAreOpened) {
    struct Case {
        const char* url;
        const char* handed_over;  // nullptr: refused
    };
    // The scheme decides, in any case of letters: HTTPS is handed over in lower case while the
    // host keeps its capitals. Characters such as $(x) must arrive unchanged. "--help" has no
    // scheme and is refused, so it cannot reach the handler as an option.
    const Case cases[] = {
        {"https://example.com/a?b=1&c=$(x)", "https://example.com/a?b=1&c=$(x)"},
        {"HTTPS://Example.com/", "https://Example.com/"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"file:///etc/passwd", nullptr},
        {"/etc/passwd", nullptr},
        {"example.com", nullptr},
        {"javascript:alert(1)", nullptr},
        {"--help", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // The list belongs to the fixture and would otherwise still hold the targets of earlier
        // rounds.
        opened.clear();
        const auto r = io_ops::open_url(c.url);
        if (c.handed_over) {
            EXPECT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(opened, std::vector<std::string>{c.handed_over}) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(r.error().starts_with("failed to open URL: ")) << r.error();
            EXPECT_TRUE(opened.empty()) << c.url;
        }
    }
    opener_error = "boom";
    EXPECT_EQ(io_ops::open_url("http://x/"),
              std::unexpected(std::string("failed to open URL: boom")));
}

TEST_F(SystemFiles, PreviewsArePrivateUniqueAndReplaced) {
    // Just the exact kind "json" gives a .json file; "JSON" and "application/json" both fall back
    // to .html, which makes the second and third previews share an extension.
    ASSERT_TRUE(io_ops::open_body("{\"a\":1}", "json"));
    ASSERT_TRUE(io_ops::open_body("<p>1</p>", "JSON"));
    ASSERT_TRUE(io_ops::open_body("<p>2</p>", "application/json"));
    ASSERT_EQ(opened.size(), 3u);
    const fs::path json_file = opened[0], html1 = opened[1], html2 = opened[2];
    EXPECT_EQ(json_file.extension(), ".json");
    EXPECT_EQ(html2.extension(), ".html");
    // The names differ even for the same extension, so a new preview is a new file and not the old
    // one rewritten.
    EXPECT_NE(html1, html2);
    EXPECT_TRUE(json_file.filename().string().starts_with("morrowdesk-preview-"));
    EXPECT_EQ(test::read_file(json_file), "{\"a\":1}");
    EXPECT_EQ(test::read_file(html2), "<p>2</p>");
    // Only the newest preview of each extension stays.
    EXPECT_TRUE(fs::exists(json_file));
    EXPECT_FALSE(fs::exists(html1));

    const auto folder = io_ops::preview_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(json_file.parent_path(), *folder);
    EXPECT_TRUE(folder->string().starts_with((home.path() / "run").string()));
    struct stat st {};
    // lstat looks at the entry itself, so a link in its place would not pass for the folder it
    // points to. The mask 0777 leaves the permission bits: 0700 for the folder, 0600 for the file.
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(html2.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    opener_error = "boom";
    EXPECT_EQ(io_ops::open_body("x", "json"),
              std::unexpected(std::string("failed to open preview file: boom")));
}

TEST_F(SystemFiles, PreviewFolderThatIsNotPrivateIsRefused) {
    // Someone left a link where the preview folder goes: nothing is written through it.
    const fs::path app = home.path() / "run" / platform::APP_IDENTIFIER;
    // The parent is made by hand so that the link can be in place before the first preview asks
    // for the folder.
    fs::create_directories(app);
    fs::create_directory(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", app / "previews");
    const auto r = io_ops::open_body("x", "html");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to write preview file: ")) << r.error();
    // The refusal has to come before any write: the folder behind the link stays empty and the
    // opener is not called.
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace morrowdesk
