/*
 * Checks reading and saving the settings through the command dispatcher, the way a caller of the
 * application would. The answer of get_settings is the starting point: the saves that follow send
 * an edited copy of it. Refused saves come first, so that the settings file can be shown not to
 * exist before one accepted save creates it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "command_ops/command_ops.hpp"
#include "support/temp_dir.hpp"

namespace co = morrowdesk::command_ops;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns the callback style of the dispatcher into a plain call: the responder fulfils a promise
// and this thread waits on its future. The promise is shared so that it outlives this call if the
// answer comes after the wait has ended.
co::ValueResult call_settings(std::string_view name, json args) {
    auto promise = std::make_shared<std::promise<co::CommandResult>>();
    auto future = promise->get_future();
    const bool handled = co::dispatch_command(
        {.name = name, .args = std::move(args), .respond = [promise](co::CommandResult r) {
             promise->set_value(std::move(r));
         }});
    // An unknown name never reaches the responder, so waiting on the future here would only run
    // into the limit.
    if (!handled) return std::unexpected(std::string("not handled"));
    // A command that never answers fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return co::ValueResult(std::unexpected(std::string("no answer within 60 s")));
    return co::answer_value(future.get());
}

}  // namespace

TEST(SettingsCommands, GetAnswersAll25KeysAndSaveDecodesStrictly) {
    morrowdesk::test::TempDir dir;
    // Must be set before the first command, so that the settings are looked up in the empty
    // temporary folder.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const fs::path path = dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json";

    auto got = call_settings("get_settings", json::object());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 25u);
    // appWindowWidth would come first alphabetically, so this shows that the answer keeps its own
    // key order.
    EXPECT_EQ(got->begin().key(), "proxyUseSystem");
    EXPECT_EQ((*got)["proxyBypass"], "localhost,127.0.0.1");
    EXPECT_EQ((*got)["portfolioChartDefaultRange"], "1Y");
    EXPECT_TRUE((*got)["appWindowWidth"].is_null());

    const struct {
        const char* key;
        json value;
        const char* error;
    } refused[] = {
        {"portfolioZoomPct", 125.5,
         "invalid args `settings` for command `save_settings`: invalid type: floating point "
         "`125.5`, expected u32"},
        {"appWindowWidth", -1,
         "invalid args `settings` for command `save_settings`: invalid value: integer `-1`, "
         "expected u32"},
    };
    for (const auto& c : refused) {
        // Each case changes one field of a complete set, so the error can only come from that
        // field.
        json settings = json::parse(got->dump());
        settings[c.key] = c.value;
        auto r = call_settings("save_settings", {{"settings", settings}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    json no_proxy_url = json::parse(got->dump());
    no_proxy_url.erase("proxyUrl");
    EXPECT_EQ(call_settings("save_settings", {{"settings", no_proxy_url}}).error(),
              "invalid args `settings` for command `save_settings`: missing field `proxyUrl`");
    // Neither the read nor the three refused saves may have written the file.
    EXPECT_FALSE(fs::exists(path));

    json changed = json::parse(got->dump());
    changed["locale"] = "de-CH";
    changed["unknown"] = 1;
    auto saved = call_settings("save_settings", {{"settings", changed}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // The unknown key is accepted but not kept, so it is dropped from the expectation too. Parsing
    // the dump again makes the comparison independent of key order.
    changed.erase("unknown");
    EXPECT_EQ(json::parse(saved->dump()), changed);
    EXPECT_EQ((*call_settings("get_settings", json::object()))["locale"], "de-CH");
    ASSERT_TRUE(fs::exists(path));
    unsetenv("XDG_CONFIG_HOME");
}
