/*
 * Checks where the application places its folders, which home folder it accepts, how events reach
 * a sink and in what order background work runs. The folder tests steer the code through
 * environment variables, which belong to the whole process, so they set or clear the ones they
 * rely on before each resolve_folders call. The event sink is global as well and has to be removed
 * when its test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/runtime.hpp"
#include "support/temp_dir.hpp"

namespace pf = morrowdesk::platform;

TEST(Folders, FollowXdgVariablesAndUserDirs) {
    morrowdesk::test::TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    // With the XDG variables cleared, every path has to come from the defaults below HOME.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    auto f = pf::resolve_folders();
    EXPECT_EQ(f.config_dir, home.path() / ".config" / "app.morrowdesk.desktop");
    EXPECT_EQ(f.data_dir, home.path() / ".local/share/app.morrowdesk.desktop");
    EXPECT_EQ(f.log_dir, home.path() / ".local/state/app.morrowdesk.desktop/logs");
    EXPECT_EQ(f.documents_dir, home.path() / "Documents");
    // Without a runtime folder the single-instance files lie in the data folder itself.
    EXPECT_EQ(pf::single_instance_folder(f), f.data_dir);

    std::filesystem::create_directories(home.path() / ".config");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // resolve_folders reads it.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs")
        << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    // Folders are resolved anew because the earlier result does not follow later changes to the
    // environment.
    f = pf::resolve_folders();
    EXPECT_EQ(f.log_dir, home.path() / "state/app.morrowdesk.desktop/logs");
    EXPECT_EQ(f.documents_dir, home.path() / "Dokumente");
    EXPECT_EQ(f.data_dir, home.path() / "data" / "app.morrowdesk.desktop");
    EXPECT_EQ(f.runtime_dir, home.path() / "run");
    // The runtime folder is shared by all of the user's programs, so the files go into a subfolder
    // named after the application.
    EXPECT_EQ(pf::single_instance_folder(f), home.path() / "run" / "app.morrowdesk.desktop");
    unsetenv("XDG_STATE_HOME");
}

// A relative or empty HOME must never send settings into a shared folder such as /tmp.
TEST(Folders, HomeIsAbsoluteHomeElseTheAccountsElseAnError) {
    struct Case {
        const char* env;
        const char* account;
        const char* want;  // nullptr: no usable home
    } cases[] = {
        {"/home/ann", "/home/acct", "/home/ann"},
        {"", "/home/acct", "/home/acct"},
        {"relative/dir", "/home/acct", "/home/acct"},
        {".", "/home/acct", "/home/acct"},
        {"", "", nullptr},
        {"rel", "also/relative", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " | " + c.account);
        // A path is taken only if it is absolute: "." gives way to the account's folder, and two
        // unusable values give an error.
        auto home = pf::choose_home(c.env, c.account);
        if (c.want == nullptr) {
            ASSERT_FALSE(home.has_value());
            EXPECT_NE(home.error().find("no usable home folder"), std::string::npos);
        } else {
            ASSERT_TRUE(home.has_value());
            EXPECT_EQ(*home, std::filesystem::path(c.want));
        }
    }

    // Through the environment: a relative HOME takes the account's home, not the temp folder.
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    // These variables would otherwise take precedence and hide which home the config folder was
    // built from.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    for (const char* bad : {"", "relative"}) {
        setenv("HOME", bad, 1);
        const auto f = pf::resolve_folders();
        EXPECT_TRUE(f.home_dir.is_absolute()) << f.home_dir;
        EXPECT_NE(f.home_dir, std::filesystem::temp_directory_path());
        EXPECT_FALSE(
            f.config_dir.string().starts_with(std::filesystem::temp_directory_path().string()))
            << f.config_dir;
    }
    setenv("HOME", saved.c_str(), 1);
}

TEST(Events, SinkReceivesNameAndPayloadAndNoSinkDrops) {
    pf::emit_event("dropped", nullptr);  // no sink yet: must not fail
    std::string got;
    nlohmann::ordered_json payload;
    pf::set_event_sink([&](std::string_view n, const nlohmann::ordered_json& p) {
        got = n;
        payload = p;
    });
    pf::emit_event("portfolio:dirty-changed", {{"dirty", true}});
    // There is no wait before this check, so the sink must have run by the time emit_event
    // returns.
    EXPECT_EQ(got, "portfolio:dirty-changed");
    EXPECT_EQ(payload, (nlohmann::ordered_json{{"dirty", true}}));
    // The sink refers to local variables, so it must be gone before the test returns.
    pf::set_event_sink(nullptr);
}

TEST(Runtime, BlockingPoolAndCommandThreadRunWorkInOrder) {
    EXPECT_EQ(pf::post_blocking([] { return 42; }).get(), 42);
    std::vector<int> order;
    std::promise<void> done;
    // The index is captured by value, because the task may run after the loop has moved on.
    for (int i = 0; i < 5; ++i) pf::post_to_command_thread([&order, i] { order.push_back(i); });
    pf::post_to_command_thread([&] { done.set_value(); });
    // The promise is fulfilled by the last task posted, so with tasks run in order all five
    // numbers are in place. Waiting on it also makes it correct to read the vector from this
    // thread without a lock.
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}
