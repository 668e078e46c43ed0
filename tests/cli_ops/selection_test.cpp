/*
 * Follows a portfolio choice from the arguments of a second launch to the path that start-up picks
 * up. second_launch_selection yields the file and the sender's folder, resolve_cli_file_path joins
 * the two, and apply_cli_file_selection_with_base_dir records the resolved path before making it
 * pending. The pending path is state shared by the whole process, so a test that uses it must
 * begin and end with nothing pending. The working directory is shared in the same way and has to
 * be put back after a change.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli_ops/cli_ops.hpp"
#include "support/temp_dir.hpp"

namespace cli = morrowdesk::cli_ops;
namespace fs = std::filesystem;

// The result has two layers: an error when the arguments don't parse, and an empty selection when
// they parse but name no portfolio. Actions such as --update are accepted and have no effect on
// the selection.
TEST(SecondLaunch, OnlyThePortfolioCountsWithTheSendersFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string working_dir;
        std::optional<std::string> file;
        // The working directory is trimmed before use, and a blank one gives no base at all, not
        // an empty path.
        std::optional<fs::path> base_dir;
    };
    const Case cases[] = {
        {"file manager open",
         {"/usr/bin/morrowdesk", "/home/u/a.mwdb"},
         "/home/u",
         "/home/u/a.mwdb",
         fs::path("/home/u")},
        {"relative --file with actions ignored",
         {"morrowdesk", "--update", "--file", "b.mwdb", "--help"},
         "  /work/dir \n",
         "b.mwdb",
         fs::path("/work/dir")},
        {"blank working directory: no base",
         {"morrowdesk", "c.mwdb"},
         " \t ",
         "c.mwdb",
         std::nullopt},
        {"a bar inside an argument survives",
         {"morrowdesk", "--file", "x|y.mwdb"},
         "/tmp",
         "x|y.mwdb",
         fs::path("/tmp")},
        {"no portfolio", {"morrowdesk", "--update"}, "/tmp", std::nullopt, std::nullopt},
        {"no arguments at all", {}, "/tmp", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = cli::second_launch_selection(c.args, c.working_dir);
        ASSERT_TRUE(got.has_value()) << c.name;
        ASSERT_EQ(got->has_value(), c.file.has_value()) << c.name;
        if (!c.file) continue;
        EXPECT_EQ((*got)->file, *c.file) << c.name;
        EXPECT_EQ((*got)->base_dir, c.base_dir) << c.name;
    }
    // The valid a.mwdb before the broken option does not rescue the launch.
    const auto bad = cli::second_launch_selection(
        std::vector<std::string>{"morrowdesk", "a.mwdb", "--file"}, "/tmp");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "missing value for --file");
}

// An absolute path ignores the base, a relative one is joined to it, and without a base the
// working directory is used.
TEST(ResolveCliFilePath, AbsoluteBaseOrWorkingDirectory) {
    const auto cwd = fs::current_path();
    EXPECT_EQ(cli::resolve_cli_file_path("/abs/p.mwdb", fs::path("/base")),
              fs::path("/abs/p.mwdb"));
    EXPECT_EQ(cli::resolve_cli_file_path("sub/../p.mwdb", fs::path("/base")),
              fs::path("/base/sub/../p.mwdb"));  // not normalised
    EXPECT_EQ(cli::resolve_cli_file_path("p.mwdb", std::nullopt), cwd / "p.mwdb");
    // Joining an empty name leaves the folder with a trailing slash, which compares unequal to the
    // folder without one.
    EXPECT_EQ(cli::resolve_cli_file_path("", std::nullopt), cwd / "");
}

TEST(ResolveCliFilePath, UnreadableWorkingDirectoryIsAnError) {
    const auto saved = fs::current_path();
    std::optional<std::string> error;
    {
        morrowdesk::test::TempDir dir;
        const auto gone = dir.path() / "gone";
        fs::create_directory(gone);
        ASSERT_EQ(::chdir(gone.c_str()), 0);
        // The process now stands in a folder that no longer exists, so asking for the working
        // directory fails with "No such file or directory", error 2.
        fs::remove(gone);
        const auto got = cli::resolve_cli_file_path("p.mwdb", std::nullopt);
        // Kept for later so that the fatal assertions run after the working directory is restored.
        // An early return from inside the block would leave the following tests in a deleted
        // folder.
        if (!got) error = got.error();
        // A given base folder needs no working directory.
        EXPECT_EQ(cli::resolve_cli_file_path("p.mwdb", fs::path("/b")), fs::path("/b/p.mwdb"));
        fs::current_path(saved);
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(
        *error,
        "failed to resolve current working directory: No such file or directory (os error 2)");
}

// Setting twice keeps the later path alone, and taking it empties the slot, so the same path can't
// be opened twice.
TEST(PendingPortfolioOpenPath, LastSetIsTakenOnce) {
    EXPECT_EQ(cli::take_pending_portfolio_open_path(), std::nullopt);
    cli::set_pending_portfolio_open_path("/a.mwdb");
    cli::set_pending_portfolio_open_path("/b.mwdb");
    EXPECT_EQ(cli::take_pending_portfolio_open_path(), "/b.mwdb");
    EXPECT_EQ(cli::take_pending_portfolio_open_path(), std::nullopt);
}

TEST(ApplyCliFileSelection, RecordsThenMakesPendingAndKeepsPendingOnError) {
    (void)cli::take_pending_portfolio_open_path();
    std::vector<std::string> recorded;
    auto record = [&](const std::string& path) -> std::expected<void, std::string> {
        // Receives the resolved path and not the "Family.mwdb" that was passed in.
        recorded.push_back(path);
        return {};
    };
    auto got =
        cli::apply_cli_file_selection_with_base_dir("Family.mwdb", fs::path("/home/u"), record);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, fs::path("/home/u/Family.mwdb"));
    EXPECT_EQ(recorded, std::vector<std::string>{"/home/u/Family.mwdb"});

    auto failing = [](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("failed to write config: disk full");
    };
    // Recording comes first and its failure ends the call, so Other.mwdb does not become pending.
    got = cli::apply_cli_file_selection_with_base_dir("/x/Other.mwdb", std::nullopt, failing);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "failed to write config: disk full");
    // The earlier choice is still the one the start-up plan takes.
    EXPECT_EQ(cli::take_pending_portfolio_open_path(), "/home/u/Family.mwdb");
}
