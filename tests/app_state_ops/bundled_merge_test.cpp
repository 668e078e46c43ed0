/*
 * Checks how the built-in server lists are merged into the stored configuration when the
 * application version key changes. Each test prepares a configuration, calls the merge with a key,
 * and then looks at the lists, the stored key, the log and the events sent. The stored key decides
 * whether a call does any work: an equal key skips the merge, another one runs it again. Two
 * further tests cover configurations that cannot be read, where the stored data must stay as it
 * is.
 */
#include "server_config_store/server_config_store.hpp"
#include "server_test_support.hpp"

namespace as = morrowdesk::app_state_ops;
namespace scs = morrowdesk::server_config_store;
namespace ss = morrowdesk::settings_store;
namespace models = morrowdesk::models;
using morrowdesk::test::names;
using morrowdesk::test::ServerStateTest;

namespace {

// Expected back unchanged as the stored bundledServersVersion. The log lines below spell it out in
// full, so a change here must be made there as well.
constexpr std::string_view KEY = "5.1.2+2612031942";

class BundledMergeTest : public ServerStateTest {
protected:
    // An absent key and a JSON null both give nullopt. The "settings" object itself must exist,
    // since at() throws without it.
    std::optional<std::string> stored_key() {
        const auto settings = stored().at("settings");
        if (!settings.contains("bundledServersVersion") ||
            settings["bundledServersVersion"].is_null())
            return std::nullopt;
        return settings["bundledServersVersion"].get<std::string>();
    }
};

// Works on a copy, so the caller's list keeps its stamps. They are removed because the merge sets
// them at run time and they cannot equal those of the defaults.
template <class R>
std::vector<R> without_stamps(std::vector<R> list) {
    for (auto& r : list) r.updated_at.reset();
    return list;
}

}  // namespace

TEST_F(BundledMergeTest, FirstStartAppendsEveryBuiltInServerWithAFreshStamp) {
    // Taken on both sides of the call to bracket the stamps. ISO times of one format sort as text
    // in the order of time, so plain string comparison is enough below.
    const std::string before = as::current_utc_iso();
    as::ensure_bundled_servers_applied_for_version(KEY);
    const std::string after = as::current_utc_iso();

    const auto quotes = scs::read_servers();
    const auto imports = scs::read_import_servers();
    const auto statistics = scs::read_statistics_servers();
    EXPECT_EQ(quotes.size() + imports.size() + statistics.size(), 12u);
    EXPECT_EQ(without_stamps(quotes), without_stamps(scs::default_servers()));
    EXPECT_EQ(without_stamps(imports), without_stamps(scs::default_import_servers()));
    EXPECT_EQ(without_stamps(statistics), without_stamps(scs::default_statistics_servers()));
    auto check_stamp = [&](const std::optional<std::string>& s) {
        // Guards the dereferences that follow; a failure leaves only this lambda.
        ASSERT_TRUE(s);
        EXPECT_GE(*s, before);
        EXPECT_LE(*s, after);
    };
    for (const auto& r : quotes) check_stamp(r.updated_at);
    for (const auto& r : imports) check_stamp(r.updated_at);
    for (const auto& r : statistics) check_stamp(r.updated_at);

    EXPECT_EQ(take_events(), std::vector<std::string>{"menu:servers-reload"});
    EXPECT_EQ(stored_key(), std::string(KEY));
    EXPECT_TRUE(logged("[INFO] applying bundled servers.json for app version 5.1.2+2612031942\n"));
    EXPECT_TRUE(logged("[DEBUG] adding quote server from bundle: DE-Gettex\n"));
    EXPECT_TRUE(logged("[DEBUG] adding import server from bundle: Finanzfluss\n"));
    EXPECT_TRUE(
        logged("[INFO] bundled servers merged successfully for version 5.1.2+2612031942\n"));

    // The same key again: only the settings are read.
    const std::string text = morrowdesk::test::read_text(config);
    // Makes the second call find the key in the file and not in memory.
    reset_settings_cache();
    as::ensure_bundled_servers_applied_for_version(KEY);
    EXPECT_EQ(morrowdesk::test::read_text(config), text);
    EXPECT_TRUE(take_events().empty());
    EXPECT_TRUE(
        logged("[DEBUG] bundled servers already applied for version 5.1.2+2612031942; skipping\n"));
}

TEST_F(BundledMergeTest, ANewKeyRestoresBuiltInsInPlaceAndLeavesOwnServersAlone) {
    // A first merge under another key gives the lists built-ins with stamps, as an earlier version
    // would have left them.
    as::ensure_bundled_servers_applied_for_version("5.1.1+1");
    auto quotes = scs::read_servers();
    quotes[1].url = "https://mine.example/{symbol}";  // edited built-in "DE-Tradegate"
    // Moves each built-in up by one: "DE-Tradegate" goes from index 1 to 2 and "Oanda FX to USD"
    // from 2 to 3, which is the index read next.
    quotes.insert(quotes.begin(), morrowdesk::test::quote_server("My Own"));
    auto twin = quotes[3];  // a second "Oanda FX to USD", hand-added at the end
    twin.url = "https://twin/{symbol}";
    quotes.push_back(twin);
    ASSERT_TRUE(scs::write_servers(quotes));
    auto imports = scs::read_import_servers();
    imports.erase(imports.begin() + 2);  // the user deleted "Finanzfluss"
    imports.push_back(morrowdesk::test::import_server("Mine"));
    ASSERT_TRUE(scs::write_import_servers(imports));
    const auto statistics = scs::read_statistics_servers();
    // Drops the event of the first merge, so the check at the end sees only the second.
    take_events();

    as::ensure_bundled_servers_applied_for_version(KEY);
    const auto merged = scs::read_servers();
    EXPECT_EQ(names(merged),
              (std::vector<std::string>{"My Own", "Yahoo Finance", "DE-Tradegate",
                                        "Oanda FX to USD", "Oanda FX to BRL", "Yahoo Currencies",
                                        "DE-Gettex", "DE-Onvista Anleihen", "Oanda FX to USD"}));
    EXPECT_EQ(merged[0], quotes[0]);
    // Default 1 is compared with merged 2 because "My Own" still stands in front.
    EXPECT_EQ(merged[2].url, scs::default_servers()[1].url);
    EXPECT_NE(merged[2].updated_at, quotes[2].updated_at);
    EXPECT_EQ(merged[8], twin);  // only the first namesake is compared and replaced
    // A deleted built-in comes back at the end, behind the user's own "Mine", and not at its
    // former place.
    EXPECT_EQ(names(scs::read_import_servers()),
              (std::vector<std::string>{"Yahoo Finance History", "Yahoo Currencies History", "Mine",
                                        "Finanzfluss"}));
    // Every stored built-in carried the stamp of the last merge, so it is replaced too.
    EXPECT_NE(scs::read_statistics_servers()[0].updated_at, statistics[0].updated_at);
    EXPECT_TRUE(logged("[DEBUG] overwriting quote server from bundle: DE-Tradegate\n"));
    EXPECT_EQ(take_events(), std::vector<std::string>{"menu:servers-reload"});
    EXPECT_EQ(stored_key(), std::string(KEY));
}

TEST_F(BundledMergeTest, UnreadableListsGetNoWriteButTheKeyIsStored) {
    const nlohmann::json broken = {{"name", "S"}, {"url", "u"}};  // no numberFormat
    put_config(nlohmann::json({{"statisticsServers", {broken}}}).dump());

    as::ensure_bundled_servers_applied_for_version(KEY);
    EXPECT_TRUE(logged("[DEBUG] bundled servers already match stored config\n"));
    EXPECT_TRUE(take_events().empty());
    const auto root = stored();
    EXPECT_EQ(root.at("statisticsServers"), nlohmann::json::array({broken}));
    // One unreadable record holds back the other lists too: the quote list, absent from the file,
    // is not filled with the built-ins.
    EXPECT_FALSE(root.contains("quoteServers"));
    // With the key stored, the next start under this version skips the merge.
    EXPECT_EQ(stored_key(), std::string(KEY));
}

TEST_F(BundledMergeTest, AnUnparsableFileIsNeverTouched) {
    put_config("{\"settings\": {");
    as::ensure_bundled_servers_applied_for_version(KEY);
    // The writers must parse the existing text before they can change it, so a file cut off in the
    // middle is refused and not replaced.
    EXPECT_EQ(morrowdesk::test::read_text(config), "{\"settings\": {");
    // The readers saw empty lists, so every built-in was new: three failed writes, then the key.
    for (const char* line : {
             "[WARN] failed to write quote servers while applying bundled servers: invalid "
             "configuration JSON: ",
             "[WARN] failed to write import servers while applying bundled servers: invalid "
             "configuration JSON: ",
             "[WARN] failed to write statistics servers while applying bundled servers: invalid "
             "configuration JSON: ",
             "[WARN] failed to persist bundledServersVersion=5.1.2+2612031942 in settings: "
             "invalid configuration JSON: ",
         })
        EXPECT_TRUE(logged(line)) << line;
    // The event follows the attempted merge and not a successful write: it is sent although all
    // three lists failed.
    EXPECT_EQ(take_events(), std::vector<std::string>{"menu:servers-reload"});
}
