// The import, export and log-file commands as the front end calls them through the dispatcher.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "command_ops/command_ops.hpp"
#include "io_ops/fake_dialogs.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using plain_json = nlohmann::json;

using cmdtest::call;

// Walks the import, export, link and log commands through the dispatcher in one sequence, with
// scripted dialogs and a recording opener in place of the desktop. The data and state folders are
// redirected before the operations are installed, so files land in the temporary home. The steps
// share the dialog answers and the list of opened targets, so their order matters.
TEST(IoCommands, RoutedThroughTheDispatcher) {
    test::TempDir home;
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // The log folder too: a log left in the real home by another run must not be read here.
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    test::DialogsScope scope;
    std::vector<std::string> opened;
    platform::set_default_opener_for_testing(
        [&](const std::string& t) -> std::expected<void, std::string> {
            opened.push_back(t);
            return {};
        });
    install_operations();

    const auto csv = home.path() / "out.csv";
    const auto pick = home.path() / "in.csv";
    test::write_file(pick,
                     "\xEF\xBB\xBF"
                     "a,b");
    // Answers for the three dialogs in call order: the CSV save, the CSV pick, then a cancelled
    // Excel save. An extra dialog in between would shift them.
    scope.dialogs->answers = {csv, pick, std::nullopt};

    // A missing name fails in decoding, before any dialog.
    auto r = call("export_csv", {{"payload", {{"columns", {"a"}}}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(scope.dialogs->saves.empty());

    r = call("export_csv", {{"payload", {{"columns", {"a"}}, {"rows", {{{"a", 1}}}}}},
                            {"suggestedName", "x.csv"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, csv.string());
    // Lines are joined by CRLF, with none after the last row.
    EXPECT_EQ(test::read_file(csv), "a\r\n1");

    r = call("pick_csv_file", {{"title", "Import"}});
    ASSERT_TRUE(r) << r.error();
    // The file starts with a UTF-8 byte order mark, which must not appear in the content.
    EXPECT_EQ(
        plain_json::parse(r->dump()),
        plain_json({{"filePath", pick.string()}, {"fileName", "in.csv"}, {"content", "a,b"}}));

    r = call("export_excel", {{"payload", plain_json::object()}, {"suggestedName", "x.xlsx"}});
    ASSERT_TRUE(r) << r.error();
    // Cancelling the dialog is a success with a null result, not an error.
    EXPECT_TRUE(r->is_null());

    r = call("open_url", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to open URL: ")) << r.error();
    r = call("show_log_file", plain_json::object());
    ASSERT_TRUE(r) << r.error();
    const auto log_path = call("get_log_path", plain_json::object());
    ASSERT_TRUE(log_path) << log_path.error();
    // Only the log path is here, so the refused file URL never reached the opener.
    EXPECT_EQ(opened, std::vector<std::string>{log_path->get<std::string>()});
    const auto content = call("read_log_content", plain_json::object());
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, "");

    platform::set_default_opener_for_testing(nullptr);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace morrowdesk::lib
