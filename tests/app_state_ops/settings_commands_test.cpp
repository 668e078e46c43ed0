/*
 * Runs the get and save settings commands in a temporary configuration home and checks the
 * returned record, the file, the log and the error text. The steps build on one another: a first
 * save, an identical save after the file was deleted, and a changed save over a damaged file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app_state_ops/app_state_ops.hpp"
#include "logging/logging.hpp"
#include "models/app_settings.hpp"
#include "settings_store/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace as = morrowdesk::app_state_ops;
namespace ss = morrowdesk::settings_store;
namespace lg = morrowdesk::logging;
namespace fs = std::filesystem;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {}  // namespace

TEST(SettingsCommands, GetReturnsTheRecordAndSaveEchoesItAndLogsEvenWhenUnchanged) {
    morrowdesk::test::TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    lg::init({.log_dir = dir.path() / "logs", .to_stderr = false, .max_level = lg::Level::Trace});
    const fs::path path = dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json";

    auto s = as::get_settings();
    EXPECT_EQ(s, morrowdesk::models::app_settings_defaults());
    s.locale = "de-CH";
    auto saved = as::save_settings(s);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, s);
    // With the file gone, a write by the next save would create it again, so its absence
    // afterwards proves that the write was skipped.
    fs::remove(path);
    ASSERT_TRUE(as::save_settings(s).has_value());  // unchanged: nothing written, still logged
    EXPECT_FALSE(fs::exists(path));

    const std::string log = read_file(dir.path() / "logs" / "Morrowdesk.log");
    EXPECT_NE(
        log.find("[app_lib::app_state_ops][TRACE] get_settings: retrieving application settings\n"),
        std::string::npos);
    const std::string info =
        "[app_lib::app_state_ops][INFO] save_settings: successfully saved settings file '" +
        path.string() + "'\n";
    // The second search starts one character later, so it can only match another line, the one
    // logged by the unchanged save.
    const auto first = log.find(info);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(info, first + 1), std::string::npos);

    // A damaged file: the text of the configuration store reaches the caller.
    std::ofstream(path) << "{";
    // The locale has to differ from the last saved one; an equal record would skip the write and
    // never meet the damaged file.
    s.locale = "fr-CH";
    const auto failed = as::save_settings(s);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "invalid configuration JSON: EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(read_file(path), "{");

    lg::init({.to_stderr = false});
    unsetenv("XDG_CONFIG_HOME");
}
