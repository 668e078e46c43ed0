/*
 * Pins the JSON form of the settings record in both directions. Defaults are written and compared
 * as whole text, altered objects are read through `read_record`, and written text goes back
 * through `parse_record_text`. Both readers return either a record or a message, and the exact
 * messages are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/app_settings_codec.hpp"

namespace md = morrowdesk::models;
using nlohmann::json;

namespace {

// The base for the reading tests: nine keys, with the ones that default to null left out. Tests
// change a copy, so one case cannot affect another.
const json FULL = json::parse(
    R"({"proxyUseSystem":true,"proxyEnabled":false,"proxyUrl":"","proxyBypass":"localhost,127.0.0.1",)"
    R"("disableIntradayQuoteStorage":true,"autoMirrorClearingTransaction":true,"locale":"",)"
    R"("recentPortfolios":[],"portfolioChartDefaultRange":"1Y"})");

}  // namespace

// Comparing the whole text catches a renamed, moved or added key. Unset values are written as
// null, not omitted.
TEST(AppSettingsRecord, DefaultsAreWrittenWithAll25KeysInRecordOrder) {
    EXPECT_EQ(
        md::write_record(md::app_settings_defaults()),
        R"({"proxyUseSystem":true,"proxyEnabled":false,"proxyUrl":"","proxyBypass":"localhost,127.0.0.1",)"
        R"("disableIntradayQuoteStorage":true,"autoMirrorClearingTransaction":true,"locale":"",)"
        R"("lastPortfolioPath":null,"recentPortfolios":[],"bundledServersVersion":null,)"
        R"("lastHistoricalImportServerName":null,"lastServerName":null,"portfolioColumnOrder":null,)"
        R"("portfolioColumnWidthsPct":null,"portfolioSortColumn":null,"portfolioSortDirection":null,)"
        R"("portfolioPanelSplitPct":null,"portfolioZoomPct":null,"portfolioChartDefaultRange":"1Y",)"
        R"("portfolioStatisticKey":null,"appWindowWidth":null,"appWindowHeight":null,)"
        R"("macInstallerLicenseAccepted":null,"macReleaseNotesShown":null,"releaseNotesShownVersion":null})");
}

TEST(AppSettingsRecord, DecodingIsStrictAboutKinds) {
    struct Case {
        const char* key;
        json value;
        const char* error;  // empty: accepted
    };
    // The kind decides, not the value: 125.0 is whole but still a floating-point number, so a u32
    // field refuses it. 4294967295 is 2^32 - 1, the largest value accepted. The other way round is
    // allowed, and the width map takes the integer 1 as an f64.
    const Case cases[] = {
        {"portfolioZoomPct", 125.5, "invalid type: floating point `125.5`, expected u32"},
        {"portfolioZoomPct", 125.0, "invalid type: floating point `125.0`, expected u32"},
        {"appWindowWidth", -1, "invalid value: integer `-1`, expected u32"},
        {"appWindowHeight", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"appWindowHeight", 4294967295u, ""},
        {"portfolioPanelSplitPct", 40, ""},
        {"portfolioColumnWidthsPct", json{{"a", 1}, {"b", 2.5}}, ""},
        {"portfolioColumnWidthsPct", json{{"a", "x"}}, "invalid type: string \"x\", expected f64"},
        {"portfolioColumnWidthsPct", json::array(), "invalid type: sequence, expected a map"},
        {"recentPortfolios", json::array({1}), "invalid type: integer `1`, expected a string"},
        {"proxyEnabled", nullptr, "invalid type: null, expected a boolean"},
        {"locale", 1, "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // A fresh copy for each case keeps the bad value of one from causing the error of the
        // next.
        json args = FULL;
        args[c.key] = c.value;
        const auto r = md::read_record<md::AppSettings>(args);
        if (*c.error == '\0') {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    json missing = FULL;
    missing.erase("proxyUrl");
    EXPECT_EQ(md::read_record<md::AppSettings>(missing).error(), "missing field `proxyUrl`");

    // Optional keys may be missing and then read as null, not as their defaults.
    json minimal = FULL;
    // The defaults of these two are an empty list and "1Y", so a reader that filled in defaults
    // would return values here.
    minimal.erase("recentPortfolios");
    minimal.erase("portfolioChartDefaultRange");
    const auto r = md::read_record<md::AppSettings>(minimal);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->recent_portfolios.has_value());
    EXPECT_FALSE(r->portfolio_chart_default_range.has_value());
}

TEST(AppSettingsRecord, WidthMapReadsFromTextAndWritesInKeyOrder) {
    md::AppSettings s = md::app_settings_defaults();
    // `std::map` sorts by character code, so "Price" comes before "name" although it was added
    // second: capitals precede small letters. The whole number 30 is written as 30.0, which keeps
    // it a floating-point value in the text.
    s.portfolio_column_widths_pct = std::map<std::string, double>{{"name", 30}, {"Price", 12.5}};
    const std::string text = md::write_record(s);
    EXPECT_NE(text.find(R"("portfolioColumnWidthsPct":{"Price":12.5,"name":30.0})"),
              std::string::npos);
    const auto back = md::parse_record_text<md::AppSettings>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);

    const auto bad = md::parse_record_text<md::AppSettings>(
        R"({"proxyUseSystem":true,"portfolioColumnWidthsPct":{"a":true}})");
    ASSERT_FALSE(bad.has_value());
    // Column 59 is the last letter of the inner `true`, so the position marks the end of the bad
    // value. Required keys such as `proxyUrl` are missing from this text as well, but the wrong
    // kind is reported first.
    EXPECT_EQ(bad.error(), "invalid type: boolean `true`, expected f64 at line 1 column 59");
}
