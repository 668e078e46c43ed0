#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "logging/logging.hpp"
#include "models/servers_codec.hpp"
#include "server_config_store/server_config_store.hpp"
#include "support/temp_dir.hpp"

namespace scs = morrowdesk::server_config_store;
namespace models = morrowdesk::models;
namespace lg = morrowdesk::logging;
namespace fs = std::filesystem;
using nlohmann::json;

using morrowdesk::test::read_file;
using morrowdesk::test::write_file;

namespace {

template <class R>
std::vector<std::string> names(const std::vector<R>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.name);
    return out;
}

// A configuration folder of its own, and the log of the test.
class ServerListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        lg::init(
            {.log_dir = dir.path() / "logs", .to_stderr = false, .max_level = lg::Level::Trace});
    }
    void TearDown() override {
        lg::init({.to_stderr = false});
        unsetenv("XDG_CONFIG_HOME");
    }
    void put(const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string log_text() { return read_file(dir.path() / "logs" / "Morrowdesk.log"); }

    morrowdesk::test::TempDir dir;
    fs::path path = dir.path() / "app.morrowdesk.desktop" / "morrowdesk-config.json";
};

const std::string QUOTE_A =
    R"({"name":"A","url":"https://a.example/{symbol}","numberFormat":"en-US","jsRendered":false,"updated_at":"2025-01-01T00:00:00.000Z"})";
const std::string INVALID_STATISTICS = R"({"name":"S","url":"u"})";  // no numberFormat

}  // namespace

// ---- built-in lists ------------------------------------------------------------------------

TEST(BuiltInServers, ListsHoldTheDocumentEntriesInOrderWithTheirStamps) {
    const auto file = scs::default_server_config();
    EXPECT_EQ(names(scs::default_servers()),
              (std::vector<std::string>{"Yahoo Finance", "DE-Tradegate", "Oanda FX to USD",
                                        "Oanda FX to BRL", "Yahoo Currencies", "DE-Gettex",
                                        "DE-Onvista Anleihen"}));
    EXPECT_EQ(names(scs::default_import_servers()),
              (std::vector<std::string>{"Yahoo Finance History", "Yahoo Currencies History",
                                        "Finanzfluss"}));
    EXPECT_EQ(
        names(scs::default_statistics_servers()),
        (std::vector<std::string>{"Yahoo Finance Statistics", "Yahoo Finance ETF Statistics"}));
    for (const auto& q : file.quote_servers) EXPECT_EQ(q.updated_at, "2026-08-13T6:00:00Z");
    std::vector<std::optional<std::string>> import_stamps;
    for (const auto& i : file.import_servers) import_stamps.push_back(i.updated_at);
    EXPECT_EQ(import_stamps,
              (std::vector<std::optional<std::string>>{
                  "2026-08-05T12:00:00Z", "2026-08-13T6:00:00Z", "2026-08-13T6:00:00Z"}));
    EXPECT_EQ(file.statistics_servers[0].updated_at, "2026-10-29T00:00:00Z");
    EXPECT_EQ(file.statistics_servers[1].updated_at, "2026-10-27T00:00:00Z");

    // The stamp is read from "updated_at" and stored as "updatedAt".
    const json stored = models::write_record_value(file.quote_servers[0]);
    EXPECT_EQ(stored.at("updatedAt"), "2026-08-13T6:00:00Z");
    EXPECT_FALSE(stored.contains("updated_at"));
}

TEST(BuiltInServers, QuoteEntriesCarryTheirExtractionRules) {
    using M = models::QuoteSelectorMode;
    struct Row {
        M mode;
        std::string selector;  // html rule selector, or the JSONPath of the price
        std::string regex;
        std::string format;
        bool js;
        bool search;
    };
    const Row rows[] = {
        {M::json_path, "$.chart.result[0].meta.regularMarketPrice", "", "en-US", false, true},
        {M::html, "#bid", "[\\d.,]+", "de-DE", false, true},
        {M::html, ".cc-rates", "[\\d.,]+", "en-US", true, true},
        {M::html, ".cc-rates", "[\\d.,]+", "en-US", true, false},
        {M::json_path, "$.chart.result[0].meta.regularMarketPrice", "", "en-US", false, true},
        {M::html, ".last-price .v-tick-flash", "[0-9.,]+", "en-US", true, true},
        {M::html, "data[value]", "[\\d.,]+", "de-DE", false, false},
    };
    const auto quotes = scs::default_servers();
    ASSERT_EQ(quotes.size(), std::size(rows));
    for (std::size_t i = 0; i < quotes.size(); ++i) {
        SCOPED_TRACE(quotes[i].name);
        const auto& q = quotes[i];
        EXPECT_EQ(q.selector_mode, rows[i].mode);
        if (rows[i].mode == M::json_path) {
            ASSERT_TRUE(q.json_path);
            EXPECT_EQ(q.json_path->price, rows[i].selector);
            EXPECT_FALSE(q.html_selector);
            EXPECT_TRUE(q.html_rules.empty());
        } else {
            ASSERT_EQ(q.html_rules.size(), 1u);
            EXPECT_EQ(q.html_rules[0].field, "price");
            EXPECT_EQ(q.html_rules[0].selector, rows[i].selector);
            EXPECT_EQ(q.html_rules[0].regex, rows[i].regex);
        }
        EXPECT_EQ(q.number_format, rows[i].format);
        EXPECT_EQ(q.js_rendered, rows[i].js);
        EXPECT_EQ(q.symbol_search_url.has_value(), rows[i].search);
        if (q.symbol_search_url && q.symbol_search_url->find('{') != std::string::npos) {
            EXPECT_NE(q.symbol_search_url->find("{name}"), std::string::npos);
        }
        EXPECT_NE(q.url.find("{symbol}"), std::string::npos);
        EXPECT_TRUE(q.url.starts_with("https://"));
        EXPECT_TRUE(q.info && !q.info->empty());
    }
}

TEST(BuiltInServers, ImportAndStatisticsEntriesCarryTheirFieldsAndRules) {
    const auto imports = scs::default_import_servers();
    for (const auto& i : imports) {
        SCOPED_TRACE(i.name);
        EXPECT_EQ(i.format, "json");
        EXPECT_EQ(i.interval, "1d");
        EXPECT_EQ(i.number_format, "en-US");
        EXPECT_NE(i.url.find("{symbol}"), std::string::npos);
    }
    for (const char* p : {"{fromEpochSec}", "{toEpochSec}", "{interval}"})
        EXPECT_NE(imports[0].url.find(p), std::string::npos) << p;
    EXPECT_EQ(imports[0].open_field, "chart.result[0].indicators.quote[0].open[]");
    EXPECT_EQ(imports[1].volume_field, "chart.result[0].indicators.quote[0].volume[]");
    for (const char* p :
         {"{fromYear}", "{fromMonth}", "{fromDay}", "{toYear}", "{toMonth}", "{toDay}"})
        EXPECT_NE(imports[2].url.find(p), std::string::npos) << p;
    EXPECT_EQ(imports[2].time_field, "prices[].date");
    EXPECT_EQ(imports[2].price_field, "prices[].value");
    EXPECT_FALSE(imports[2].open_field || imports[2].low_field || imports[2].high_field ||
                 imports[2].volume_field);

    const auto stats = scs::default_statistics_servers();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0].selector_mode, models::QuoteSelectorMode::table);
    EXPECT_EQ(stats[0].html_selector, "table");
    std::vector<std::pair<std::string, std::string>> rules;
    for (const auto& r : stats[0].table_rules) {
        EXPECT_EQ(r.column_index, 1u);
        rules.emplace_back(r.field, r.row_label);
    }
    EXPECT_EQ(rules, (std::vector<std::pair<std::string, std::string>>{
                         {"marketCap", "Market Cap"},
                         {"trailingPE", "Trailing P/E"},
                         {"forwardPE", "Forward P/E"},
                         {"priceToSales", "Price/Sales"},
                         {"priceToBook", "Price/Book"},
                         {"beta", "Beta"},
                         {"dividendYield", "Forward Annual Dividend Yield"},
                         {"exDividendDate", "Ex-Dividend Date"}}));
    EXPECT_EQ(stats[1].selector_mode, models::QuoteSelectorMode::html);
    std::vector<std::pair<std::string, std::optional<std::string>>> html;
    for (const auto& r : stats[1].html_rules) html.emplace_back(r.field, r.regex);
    EXPECT_EQ(html, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                        {"trailingPE", "[\\d.,]+"},
                        {"beta", "[\\d.,]+"},
                        {"dividendYield", "[\\d.,]+[\\s]*%"},
                        {"expenseRatio", "[\\d.,]+[\\s]*%"}}));
    for (const auto& s : stats) {
        EXPECT_EQ(s.number_format, "en-US");
        EXPECT_FALSE(s.js_rendered);
    }
}

TEST(BuiltInServers, RecordsThatDifferOnlyInTheStampAreNotEqual) {
    auto a = scs::default_servers();
    auto b = scs::default_servers();
    EXPECT_EQ(a, b);
    b[3].updated_at = "2026-08-13T06:00:00Z";
    EXPECT_NE(a[3], b[3]);
}

TEST_F(ServerListsTest, AnUnreadableDocumentGivesEmptyListsAndAnErrorLine) {
    const auto file = scs::server_config_from_document("{\"quoteServers\": [");
    EXPECT_EQ(file, models::ServerConfigFile{});
    EXPECT_NE(log_text().find("[app_lib::backend_facade][ERROR] failed to parse bundled "
                              "servers.json: EOF while parsing"),
              std::string::npos)
        << log_text();
}

// ---- readers -------------------------------------------------------------------------------

TEST_F(ServerListsTest, ReadersFallBackByTheStateOfTheFile) {
    struct Case {
        const char* label;
        std::optional<std::string> file;  // none: no file at all
        std::size_t quotes, imports, statistics;
    };
    const std::size_t Q = 7, I = 3, S = 2;  // the built-in counts
    const Case cases[] = {
        {"no file", std::nullopt, 0, 0, 0},
        {"not JSON", "{\"quoteServers\": [", 0, 0, 0},
        {"byte-order mark", "\xEF\xBB\xBF{\"quoteServers\": [" + QUOTE_A + "]}", 0, 0, 0},
        {"only settings", R"({"settings": {"locale": "de-CH"}})", 0, 0, 0},
        {"one stored quote server", "{\"quoteServers\": [" + QUOTE_A + "], \"other\": 1}", 1, 0, 0},
        {"invalid statistics record",
         "{\"quoteServers\": [" + QUOTE_A + "], \"statisticsServers\": [" + INVALID_STATISTICS +
             "]}",
         Q, I, S},
        {"list that is not an array", R"({"importServers": {}})", Q, I, S},
        {"root is a string", R"("servers")", Q, I, S},
        {"root is an array", "[]", Q, I, S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        if (c.file) put(*c.file);
        EXPECT_EQ(scs::read_servers().size(), c.quotes);
        EXPECT_EQ(scs::read_import_servers().size(), c.imports);
        EXPECT_EQ(scs::read_statistics_servers().size(), c.statistics);
        if (c.file) {
            EXPECT_EQ(read_file(path), *c.file);  // readers never write
        }
    }
    const auto stored = scs::read_servers();  // the last case: built-ins, by trace
    EXPECT_NE(log_text().find("[TRACE] read_servers: loaded 7 servers"), std::string::npos);
}

TEST_F(ServerListsTest, ReadServerConfigFileGivesAllListsOrNothing) {
    EXPECT_EQ(scs::read_server_config_file(path), models::ServerConfigFile{});  // missing
    put("{\"quoteServers\": [" + QUOTE_A + "]}");
    auto file = scs::read_server_config_file(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(names(file->quote_servers), std::vector<std::string>{"A"});
    put("{");
    EXPECT_FALSE(scs::read_server_config_file(path));
    put("{\"statisticsServers\": [" + INVALID_STATISTICS + "]}");
    EXPECT_FALSE(scs::read_server_config_file(path));
}

// ---- writers -------------------------------------------------------------------------------

TEST_F(ServerListsTest, WritingOneListStoresAllThreeAndKeepsOtherKeys) {
    put(R"({"settings": {"locale": "de-CH"}, "googleDriveCredentials": {"activeSubject": "x"}})");
    auto quotes = scs::default_servers();
    quotes.resize(2);
    ASSERT_TRUE(scs::write_servers(quotes));

    const json root = json::parse(read_file(path));
    EXPECT_EQ(root.at("settings"), json({{"locale", "de-CH"}}));
    EXPECT_EQ(root.at("googleDriveCredentials"), json({{"activeSubject", "x"}}));
    EXPECT_EQ(root.at("importServers"), json::array());
    EXPECT_EQ(root.at("statisticsServers"), json::array());
    ASSERT_EQ(root.at("quoteServers").size(), 2u);
    EXPECT_EQ(root["quoteServers"][0].at("updatedAt"), "2026-08-13T6:00:00Z");
    EXPECT_EQ(scs::read_servers(), quotes);

    // The next writer keeps the list written before.
    ASSERT_TRUE(scs::write_statistics_servers(scs::default_statistics_servers()));
    ASSERT_TRUE(scs::write_import_servers({}));
    EXPECT_EQ(scs::read_servers(), quotes);
    EXPECT_EQ(scs::read_statistics_servers(), scs::default_statistics_servers());
    EXPECT_NE(log_text().find("[TRACE] write_servers: successfully saved 2 servers"),
              std::string::npos);
}

TEST_F(ServerListsTest, WritersRefuseFilesTheyCannotReadAndLeaveThemUnchanged) {
    struct Case {
        const char* label;
        std::string file;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"invalid statistics record",
         "{\"quoteServers\": [], \"statisticsServers\": [" + INVALID_STATISTICS + "]}",
         "Invalid server configuration; existing file was not modified: missing field "
         "`numberFormat`"},
        {"not JSON", "{\"quoteServers\": [", "invalid configuration JSON: "},
        {"root is an array", "[]",
         "Configuration root must be an object; existing file was not modified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(c.file);
        for (const auto& r : {scs::write_servers(scs::default_servers()),
                              scs::write_import_servers({}), scs::write_statistics_servers({})}) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        }
        EXPECT_EQ(read_file(path), c.file);
    }
}
