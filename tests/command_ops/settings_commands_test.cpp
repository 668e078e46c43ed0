#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "command_ops/command_ops.hpp"
#include "support/dispatch.hpp"
#include "support/private_home.hpp"

namespace co = morrowdesk::command_ops;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

co::CommandResult call_settings(std::string_view name, json args) {
    auto answer = morrowdesk::test::dispatch_and_wait(name, std::move(args));
    if (!answer) return std::unexpected(std::string("not handled"));
    return std::move(*answer);
}

}  // namespace

TEST(SettingsCommands, GetAnswersAll25KeysAndSaveDecodesStrictly) {
    morrowdesk::test::PrivateHome home(morrowdesk::test::PrivateHome::ConfigOnly{});
    const fs::path path = home.root() / "app.morrowdesk.desktop" / "morrowdesk-config.json";

    auto got = call_settings("get_settings", json::object());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), 25u);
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
    EXPECT_FALSE(fs::exists(path));

    json changed = json::parse(got->dump());
    changed["locale"] = "de-CH";
    changed["unknown"] = 1;
    auto saved = call_settings("save_settings", {{"settings", changed}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    changed.erase("unknown");
    EXPECT_EQ(json::parse(saved->dump()), changed);
    EXPECT_EQ((*call_settings("get_settings", json::object()))["locale"], "de-CH");
    ASSERT_TRUE(fs::exists(path));
}
