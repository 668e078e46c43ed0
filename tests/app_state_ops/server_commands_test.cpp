/*
 * Runs the same save, delete and list scenarios against three server lists; a small adapter per
 * list supplies the record factory, the commands and the JSON key. Tests either save through a
 * command or write the configuration file directly, then read the result back through the list
 * command or as raw text. The events and flushes recorded by the fixture show which side effects a
 * command had. Separate tests cover the timestamp text and the trace lines of the quote and import
 * commands.
 */
#include <regex>

#include "models/servers_codec.hpp"
#include "server_config_store/server_config_store.hpp"
#include "server_test_support.hpp"

namespace as = morrowdesk::app_state_ops;
namespace scs = morrowdesk::server_config_store;
namespace models = morrowdesk::models;
using morrowdesk::test::names;
using morrowdesk::test::ServerStateTest;

namespace {

// The three kinds behind one face, so each behaviour is checked on every list.
struct QuoteKind {
    using Record = models::QuoteServer;
    static Record make(std::string n) { return morrowdesk::test::quote_server(std::move(n)); }
    static auto list() { return as::list_servers(); }
    static auto builtin() { return scs::default_servers(); }
    static auto save(morrowdesk::db_store::AppHandle& a, Record r) { return as::save_server(a, r); }
    static auto remove(morrowdesk::db_store::AppHandle& a, std::string_view n) {
        return as::delete_server(a, n);
    }
    static const char* key() { return "quoteServers"; }
};
struct ImportKind {
    using Record = models::ImportServer;
    static Record make(std::string n) { return morrowdesk::test::import_server(std::move(n)); }
    static auto list() { return as::list_import_servers(); }
    static auto builtin() { return scs::default_import_servers(); }
    static auto save(morrowdesk::db_store::AppHandle& a, Record r) {
        return as::save_import_server(a, r);
    }
    static auto remove(morrowdesk::db_store::AppHandle& a, std::string_view n) {
        return as::delete_import_server(a, n);
    }
    static const char* key() { return "importServers"; }
};
struct StatisticsKind {
    using Record = models::StatisticsServer;
    static Record make(std::string n) { return morrowdesk::test::statistics_server(std::move(n)); }
    static auto list() { return as::list_statistics_servers(); }
    static auto builtin() { return scs::default_statistics_servers(); }
    static auto save(morrowdesk::db_store::AppHandle& a, Record r) {
        return as::save_statistics_server(a, r);
    }
    static auto remove(morrowdesk::db_store::AppHandle& a, std::string_view n) {
        return as::delete_statistics_server(a, n);
    }
    static const char* key() { return "statisticsServers"; }
};

// Each TYPED_TEST body is instantiated once per kind. Its base class then depends on the type
// parameter, which is why the bodies must reach fixture members through this->.
template <class K>
class ServerCommandsTest : public ServerStateTest {};
using Kinds = ::testing::Types<QuoteKind, ImportKind, StatisticsKind>;
TYPED_TEST_SUITE(ServerCommandsTest, Kinds);

}  // namespace

// The fixed-width form makes plain string comparison agree with time order, which the stamp checks
// in the save test rely on. The comparison is "less or equal" because both calls can fall into the
// same millisecond.
TEST(CurrentUtcIso, HasMillisecondsAndTheZoneLetter) {
    const std::string before = as::current_utc_iso();
    const std::string now = as::current_utc_iso();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << now;
    EXPECT_LE(before, now);
}

TYPED_TEST(ServerCommandsTest, SaveReplacesByExactNameOrAppendsAndStampsTheRecord) {
    using K = TypeParam;
    auto& a = this->app;
    auto first = K::make("Alpha");
    first.updated_at = "1999-01-01T00:00:00.000Z";  // what the caller sends is ignored
    // The clock is read before and after the save, so the stamp must lie between the two readings.
    // The 1999 value set above would fall below the lower bound.
    const std::string before = as::current_utc_iso();
    auto saved = K::save(a, first);
    ASSERT_TRUE(saved) << saved.error();
    const std::string after = as::current_utc_iso();
    ASSERT_TRUE(saved->updated_at);
    EXPECT_GE(*saved->updated_at, before);
    EXPECT_LE(*saved->updated_at, after);
    ASSERT_TRUE(K::save(a, K::make("Beta")));
    ASSERT_TRUE(K::save(a, K::make("alpha")));  // differs in case only: a new server

    // Saving "Alpha" again must keep its position: the list stays Alpha, Beta, alpha, where a
    // delete followed by an append would give Beta, alpha, Alpha.
    auto changed = K::make("Alpha");
    changed.url = "https://changed/{symbol}";
    auto resaved = K::save(a, changed);
    ASSERT_TRUE(resaved);
    const auto list = K::list();
    EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "Beta", "alpha"}));
    EXPECT_EQ(list[0], *resaved);  // stored with the returned stamp
    EXPECT_EQ(list[0].url, "https://changed/{symbol}");
    // Four successful saves, three that append and one that replaces, give one reload event each.
    EXPECT_EQ(this->take_events(), std::vector<std::string>(4, "menu:servers-reload"));
}

TYPED_TEST(ServerCommandsTest, DuplicateNamesAndMissingNamesOnDelete) {
    using K = TypeParam;
    auto& a = this->app;
    // The list is written as raw JSON because a save replaces a record of the same name and so
    // could not create the second "Twin". The factories leave updated_at unset, which lets the
    // checks below tell a stamped record from an untouched one.
    auto twin = models::write_record_value(K::make("Twin"));
    auto other = models::write_record_value(K::make("Other"));
    // The outer braces become an object because their one element is a pair starting with a
    // string. The inner braces hold three records and become an array.
    nlohmann::json root = {{K::key(), {twin, other, twin}}};
    this->put_config(root.dump());

    auto saved = K::save(a, K::make("Twin"));
    ASSERT_TRUE(saved);
    auto list = K::list();
    EXPECT_EQ(names(list), (std::vector<std::string>{"Twin", "Other", "Twin"}));
    EXPECT_EQ(list[0].updated_at, saved->updated_at);  // only the first one was replaced
    EXPECT_FALSE(list[2].updated_at);

    // Delete differs from save here: it removes every record with the name, so both twins go and
    // only "Other" remains.
    ASSERT_TRUE(K::remove(a, "Twin"));
    EXPECT_EQ(names(K::list()), std::vector<std::string>{"Other"});

    // A name that is not stored: success, the file is written all the same.
    this->put_config(R"({"extra":   1, )" + std::string("\"") + K::key() + "\": [" + other.dump() +
                     "]}");
    ASSERT_TRUE(K::remove(a, "Nobody"));
    const auto text = morrowdesk::test::read_text(this->config);
    // The input had three spaces before the 1 and no line breaks. The two-space layout proves that
    // the file was serialized again, and "extra" shows that keys outside the server lists survive
    // the rewrite.
    EXPECT_TRUE(text.starts_with("{\n  \"extra\": 1,\n")) << text;
    EXPECT_EQ(names(K::list()), std::vector<std::string>{"Other"});
    // One save and two deletes, so the delete that matched nothing also sent its event.
    EXPECT_EQ(this->take_events(), std::vector<std::string>(3, "menu:servers-reload"));
}

TYPED_TEST(ServerCommandsTest, UnreadableStoredListsFallBackAndRefuseWrites) {
    using K = TypeParam;
    auto& a = this->app;
    const auto builtin = K::builtin();
    struct Case {
        const char* label;
        std::string file;
        bool built_in;  // the list command answers the built-in list (else an empty one)
        std::string error_prefix;
    };
    // The two kinds of damage differ for listing. Text that parses but holds an invalid record
    // gives the built-in list, while text that does not parse gives an empty list. Saving and
    // deleting fail in both cases, even for a kind whose own list is not the broken one.
    const Case cases[] = {
        {"invalid statistics record", R"({"statisticsServers": [{"name": "S", "url": "u"}]})", true,
         "Invalid server configuration; existing file was not modified: missing field "
         "`numberFormat`"},
        {"not JSON", "{\"quoteServers\": [", false, "invalid configuration JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        this->put_config(c.file);
        // Every list falls back to its built-in list, whichever of them is broken.
        const auto listed = K::list();
        EXPECT_EQ(names(listed), c.built_in ? names(builtin) : std::vector<std::string>{});
        auto saved = K::save(a, K::make("New"));
        ASSERT_FALSE(saved);
        // Only the start is compared, because the parser's own detail follows the "invalid
        // configuration JSON: " prefix.
        EXPECT_TRUE(saved.error().starts_with(c.error_prefix)) << saved.error();
        auto removed = K::remove(a, "New");
        ASSERT_FALSE(removed);
        EXPECT_TRUE(removed.error().starts_with(c.error_prefix)) << removed.error();
        // A refused write must leave the damaged file byte for byte as it was, so that its content
        // can still be repaired by hand.
        EXPECT_EQ(morrowdesk::test::read_text(this->config), c.file);
    }
    // Checked after the loop, so it covers both cases: a refused command sends no reload event and
    // schedules no flush.
    EXPECT_TRUE(this->take_events().empty());
    EXPECT_TRUE(this->flushes.empty());
}

TEST_F(ServerStateTest, QuoteAndImportCommandsWriteTheirTraceLines) {
    ASSERT_TRUE(as::save_server(app, morrowdesk::test::quote_server("Q")));
    // Called between save and delete for its log output alone. Exactly one server is stored at
    // this point, which the "retrieved 1 servers" line below depends on.
    as::list_servers();
    ASSERT_TRUE(as::delete_server(app, "Q"));
    ASSERT_TRUE(as::save_import_server(app, morrowdesk::test::import_server("I")));
    as::list_import_servers();
    ASSERT_TRUE(as::delete_import_server(app, "I"));
    for (const char* line : {
             "[TRACE] save_server: saving/updating server: Q\n",
             "[TRACE] save_server: successfully saved server: Q\n",
             "[TRACE] list_servers: retrieving all quote servers\n",
             "[TRACE] list_servers: retrieved 1 servers\n",
             "[TRACE] delete_server: deleting server: Q\n",
             "[TRACE] delete_server: successfully deleted server: Q\n",
             "[TRACE] save_import_server: saving/updating import server: I\n",
             "[TRACE] save_import_server: successfully saved import server: I\n",
             "[TRACE] list_import_servers: retrieved 1 import servers\n",
             "[TRACE] delete_import_server: successfully deleted import server: I\n",
         })
        EXPECT_TRUE(logged(line)) << line;
}
