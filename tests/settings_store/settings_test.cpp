#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "models/app_settings_codec.hpp"
#include "settings_store/settings_store.hpp"
#include "support/private_home.hpp"
#include "support/temp_dir.hpp"

namespace ss = morrowdesk::settings_store;
namespace lg = morrowdesk::logging;
namespace md = morrowdesk::models;
namespace fs = std::filesystem;
using nlohmann::json;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

constexpr const char* DEFAULTS_TEXT =
    R"({"proxyUseSystem":true,"proxyEnabled":false,"proxyUrl":"","proxyBypass":"localhost,127.0.0.1",)"
    R"("disableIntradayQuoteStorage":true,"autoMirrorClearingTransaction":true,"locale":"",)"
    R"("lastPortfolioPath":null,"recentPortfolios":[],"bundledServersVersion":null,)"
    R"("lastHistoricalImportServerName":null,"lastServerName":null,"portfolioColumnOrder":null,)"
    R"("portfolioColumnWidthsPct":null,"portfolioSortColumn":null,"portfolioSortDirection":null,)"
    R"("portfolioPanelSplitPct":null,"portfolioZoomPct":null,"portfolioChartDefaultRange":"1Y",)"
    R"("portfolioStatisticKey":null,"appWindowWidth":null,"appWindowHeight":null,)"
    R"("macInstallerLicenseAccepted":null,"macReleaseNotesShown":null,"releaseNotesShownVersion":null})";

// Each test starts with an empty cache and its own configuration folder.
class Settings : public ::testing::Test {
protected:
    morrowdesk::test::ScopedEnv env_;
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir.path().c_str());
        reset_cache();
        lg::init(
            {.log_dir = dir.path() / "logs", .to_stderr = false, .max_level = lg::Level::Trace});
    }
    void TearDown() override {
        lg::init({.to_stderr = false});
        reset_cache();
    }
    static void reset_cache() {
        auto& cache = ss::settings_cache();
        std::unique_lock lock(cache.mutex);
        cache.value.reset();
    }
    std::string log_text() { return read_file(dir.path() / "logs" / "Morrowdesk.log"); }
    json stored_settings() { return json::parse(read_file(path))["settings"]; }

    morrowdesk::test::TempDir dir;
    fs::path path = dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json";
};

}  // namespace

TEST_F(Settings, NoFileGivesTheDefaultsWithAll25KeysInRecordOrder) {
    const auto s = ss::read_settings();
    EXPECT_EQ(md::write_record(s), DEFAULTS_TEXT);
    EXPECT_EQ(s, md::app_settings_defaults());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(
        log_text().find(
            "[app_lib::settings_store][INFO] read_settings: successfully loaded settings file '" +
            path.string() + "'\n"),
        std::string::npos);
}

TEST_F(Settings, StoredObjectIsMergedOverTheDefaultsOrFallsBackWhole) {
    const md::AppSettings defaults = md::app_settings_defaults();
    auto with = [&](auto change) {
        md::AppSettings s = defaults;
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        std::string file;
        md::AppSettings expected;
    };
    const Case cases[] = {
        {"one member", R"({"settings":{"proxyEnabled":true}})",
         with([](auto& s) { s.proxy_enabled = true; })},
        {"fraction in a 32-bit key", R"({"settings":{"portfolioZoomPct":125.0,"locale":"de-CH"}})",
         defaults},
        {"exponent in a 32-bit key", R"({"settings":{"appWindowWidth":1e3}})", defaults},
        {"negative 32-bit key", R"({"settings":{"appWindowHeight":-1}})", defaults},
        {"null list stays null", R"({"settings":{"recentPortfolios":null}})",
         with([](auto& s) { s.recent_portfolios.reset(); })},
        {"null required key", R"({"settings":{"proxyUseSystem":null,"locale":"de-CH"}})", defaults},
        {"wrong kind", R"({"settings":{"proxyEnabled":"yes"}})", defaults},
        {"unknown member ignored", R"({"settings":{"colour":"red","locale":"de-CH"}})",
         with([](auto& s) { s.locale = "de-CH"; })},
        {"settings is an array", R"({"settings":[1]})", defaults},
        {"settings is a text", R"({"settings":"x"})", defaults},
        {"root is an array", R"([{"settings":{"proxyEnabled":true}}])", defaults},
        {"damaged file", R"({"settings":{"proxyEnabled":true})", defaults},
        {"all kinds of values", R"({"settings":{"portfolioZoomPct":125,"appWindowWidth":4294967295,
            "portfolioColumnWidthsPct":{"name":30,"Price":12.5},"portfolioPanelSplitPct":55.5,
            "portfolioColumnOrder":["b","a"],"macReleaseNotesShown":false}})",
         with([](auto& s) {
             s.portfolio_zoom_pct = 125;
             s.app_window_width = 4294967295u;
             s.portfolio_column_widths_pct =
                 std::map<std::string, double>{{"name", 30}, {"Price", 12.5}};
             s.portfolio_panel_split_pct = 55.5;
             s.portfolio_column_order = std::vector<std::string>{"b", "a"};
             s.mac_release_notes_shown = false;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_cache();
        write_file(path, c.file);
        EXPECT_EQ(md::write_record(ss::read_settings()), md::write_record(c.expected));
        EXPECT_EQ(read_file(path), c.file);  // reading never writes
    }
}

TEST_F(Settings, FirstReadIsCachedForTheRun) {
    write_file(path, R"({"settings":{"locale":"fr-CH"}})");
    EXPECT_EQ(ss::read_settings().locale, "fr-CH");
    write_file(path, R"({"settings":{"locale":"it-CH"}})");
    EXPECT_EQ(ss::read_settings().locale, "fr-CH");
}

TEST_F(Settings, WriteStoresTheWholeRecordUnderSettingsAndKeepsOtherKeys) {
    write_file(path,
               R"({"quoteServers":[{"name":"Q"}],"settings":{"colour":"red","locale":"de-CH"}})");
    md::AppSettings s = ss::read_settings();
    s.portfolio_column_widths_pct = std::map<std::string, double>{{"b", 1}, {"a", 2.5}};
    s.app_window_width = 1280;
    ASSERT_TRUE(ss::write_settings(s).has_value());

    const json root = json::parse(read_file(path));
    EXPECT_EQ(root["quoteServers"], json::parse(R"([{"name":"Q"}])"));
    const json stored = root["settings"];
    EXPECT_EQ(stored.size(), 25u);
    EXPECT_FALSE(stored.contains("colour"));  // members the record does not define are gone
    EXPECT_EQ(stored["locale"], "de-CH");
    EXPECT_EQ(stored["appWindowWidth"], 1280);
    EXPECT_TRUE(stored["lastServerName"].is_null());
    EXPECT_NE(read_file(path).find(
                  "\"portfolioColumnWidthsPct\": {\n      \"a\": 2.5,\n      \"b\": 1.0\n    }"),
              std::string::npos);
    EXPECT_EQ(ss::read_settings(), s);
}

TEST_F(Settings, UnchangedRecordIsNotRewrittenButNullAndEmptyListDiffer) {
    md::AppSettings s = ss::read_settings();
    s.proxy_url = "http://user:secret@proxy.example:8080";
    ASSERT_TRUE(ss::write_settings(s).has_value());
    fs::remove(path);
    ASSERT_TRUE(ss::write_settings(s).has_value());
    EXPECT_FALSE(fs::exists(path));  // equal to the cached record: nothing written

    s.recent_portfolios.reset();  // null differs from []
    ASSERT_TRUE(ss::write_settings(s).has_value());
    EXPECT_TRUE(stored_settings()["recentPortfolios"].is_null());

    const std::string log = log_text();
    EXPECT_NE(
        log.find("[TRACE] write_settings: persisting settings payload={\"proxyUseSystem\":true"),
        std::string::npos);
    EXPECT_NE(
        log.find("[TRACE] write_settings: skipped write because settings are unchanged, payload="),
        std::string::npos);
    EXPECT_NE(log.find("[TRACE] write_settings: successfully persisted settings payload="),
              std::string::npos);
    EXPECT_NE(log.find("\"proxyUrl\":\"http://proxy.example:8080\""), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    // The file keeps the credentials the user entered; it is owner-only.
    EXPECT_EQ(stored_settings()["proxyUrl"], "http://user:secret@proxy.example:8080");
}

TEST_F(Settings, WriteBeforeAnyReadAlwaysStoresAndAFailedWriteKeepsTheCache) {
    write_file(path, R"({"settings":{"locale":"de-CH"}})");
    md::AppSettings s = md::app_settings_defaults();
    s.locale = "de-CH";
    ASSERT_TRUE(ss::write_settings(s).has_value());
    EXPECT_EQ(stored_settings().size(), 25u);  // written although the stored values match

    write_file(path, "[]");
    md::AppSettings changed = s;
    changed.locale = "en-US";
    const auto failed = ss::write_settings(changed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "Configuration root must be an object; existing file was not modified");
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(ss::read_settings().locale, "de-CH");
}

TEST(RecentPortfolios, NewestFirstAtMostTenExactTextOnly) {
    auto list = [](std::initializer_list<const char*> items) {
        return std::vector<std::string>(items.begin(), items.end());
    };
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> before;
        const char* path;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"null list", std::nullopt, "/p/a.mwdb", list({"/p/a.mwdb"})},
        {"third moves to the front", list({"a", "b", "c", "d"}), "c", list({"c", "a", "b", "d"})},
        {"oldest dropped", list({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), "new",
         list({"new", "1", "2", "3", "4", "5", "6", "7", "8", "9"})},
        {"case differs", list({"/p/A.mwdb"}), "/p/a.mwdb", list({"/p/a.mwdb", "/p/A.mwdb"})},
        {"duplicates removed", list({"x", "a", "x"}), "x", list({"x", "a"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        md::AppSettings s = md::app_settings_defaults();
        s.recent_portfolios = c.before;
        ss::track_recent_portfolio(s, c.path);
        EXPECT_EQ(s.recent_portfolios, c.after);
        EXPECT_EQ(s.last_portfolio_path, c.path);
    }
}

TEST(SettingsLog, ProxyCredentialsAreLeftOut) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@proxy:8080", "http://proxy:8080"},
        {"socks5://u@p.example:1080/x?y", "socks5://p.example:1080/x?y"},
        {"user:pw@proxy:3128", "proxy:3128"},
        {"http://proxy:8080/a@b", "http://proxy:8080/a@b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ss::without_url_credentials(in), out) << in;
}
