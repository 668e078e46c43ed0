/*
 * Tests how server records move between the local configuration lists and the snapshot inside the
 * portfolio database. A refresh copies the local servers named by portfolio items into the
 * snapshot and schedules a flush if that changed it; an apply copies snapshot servers into the
 * local lists where they are missing or older. The fixture seeds stamped local servers, and the
 * tests add items or a snapshot before running the operations. Recorded flushes reveal portfolio
 * changes, while recorded events reveal changes to the local lists.
 */
#include "models/servers.hpp"
#include "server_config_store/server_config_store.hpp"
#include "server_test_support.hpp"

namespace as = morrowdesk::app_state_ops;
namespace scs = morrowdesk::server_config_store;
namespace models = morrowdesk::models;
using morrowdesk::test::import_server;
using morrowdesk::test::names;
using morrowdesk::test::quote_server;
using morrowdesk::test::ServerStateTest;
using morrowdesk::test::statistics_server;

namespace {

// Takes the record by value, so a factory result can be stamped inline and handed on.
template <class R>
R stamped(R r, std::string stamp) {
    r.updated_at = std::move(stamp);
    return r;
}

class SnapshotTest : public ServerStateTest {
protected:
    // The base set-up must come first, since it points the configuration home at the temporary
    // folder these writes go to. The store functions are used instead of the save commands because
    // a save would replace the chosen stamps with the current time.
    void SetUp() override {
        ServerStateTest::SetUp();
        ASSERT_TRUE(scs::write_servers({stamped(quote_server("Q1"), "2025-03-01T00:00:00.000Z"),
                                        stamped(quote_server("Q2"), "2025-03-01T00:00:00.000Z")}));
        ASSERT_TRUE(
            scs::write_import_servers({stamped(import_server("I1"), "2025-03-01T00:00:00.000Z")}));
        ASSERT_TRUE(scs::write_statistics_servers(
            {stamped(statistics_server("S1"), "2025-03-01T00:00:00.000Z")}));
        exec("SELECT 1");  // creates the portfolio with its schema
    }
};

}  // namespace

TEST_F(SnapshotTest, RefreshStoresTheUsedServersOnlyAndOnlyWhenTheyChange) {
    // A nullptr becomes SQL NULL and "" an empty string; neither contributes a name to the
    // snapshot.
    add_item(10, "Q1", "I1", nullptr);
    add_item(11, "Q1", "", nullptr);         // the same quote server twice
    add_item(12, "Missing", nullptr, "S1");  // a name with no local server

    as::refresh_server_config_snapshot(app);
    auto snap = snapshot();
    // Q2 is stored locally but used by no item, and "Missing" is used but not stored locally, so
    // only Q1 qualifies.
    EXPECT_EQ(names(snap.quote_servers), std::vector<std::string>{"Q1"});
    EXPECT_EQ(names(snap.import_servers), std::vector<std::string>{"I1"});
    EXPECT_EQ(names(snap.statistics_servers), std::vector<std::string>{"S1"});
    // The whole record is compared, so the copy in the snapshot must carry the local stamp rather
    // than the time of the refresh.
    EXPECT_EQ(snap.quote_servers[0], scs::read_servers()[0]);
    EXPECT_EQ(flushes, std::vector<std::string>{"refresh_server_config_snapshot"});
    EXPECT_TRUE(
        logged("[INFO] server_config snapshot updated — quote servers: [Q1]; import "
               "servers: [I1]; statistics servers: [S1]\n"));

    // Unchanged: nothing written, no write-back.
    as::refresh_server_config_snapshot(app);
    EXPECT_EQ(flushes.size(), 1u);

    // Saving a used server gives it a new stamp, so the command's refresh rewrites the snapshot.
    auto saved = as::save_server(app, quote_server("Q1", "https://new/{symbol}"));
    ASSERT_TRUE(saved);
    // No explicit refresh was called here: the save command did it, and the snapshot holds the
    // same stamp that the command returned.
    EXPECT_EQ(snapshot().quote_servers, std::vector<models::QuoteServer>{*saved});
    EXPECT_EQ(flushes.size(), 2u);
    // Saving an unused one leaves the snapshot as it was.
    ASSERT_TRUE(as::save_server(app, quote_server("Q2")));
    EXPECT_EQ(flushes.size(), 2u);

    // The last item using the import server goes: the server leaves the snapshot.
    exec("DELETE FROM items WHERE id = 10");
    as::refresh_server_config_snapshot(app);
    EXPECT_TRUE(snapshot().import_servers.empty());
    EXPECT_EQ(flushes.size(), 3u);
}

TEST_F(SnapshotTest, WithoutAPortfolioBothOperationsOnlyLog) {
    // Switched off only now, because the fixture's set-up has to open the portfolio to create its
    // schema.
    app.available = false;
    as::refresh_server_config_snapshot(app);
    as::apply_server_config_snapshot(app);
    ASSERT_TRUE(as::save_server(app, quote_server("Q3")));  // the command still succeeds
    EXPECT_TRUE(flushes.empty());
    EXPECT_TRUE(
        logged("[DEBUG] refresh_server_config_snapshot: portfolio unavailable: no "
               "portfolio is open\n"));
    EXPECT_TRUE(
        logged("[DEBUG] apply_server_config_snapshot: portfolio unavailable: no "
               "portfolio is open\n"));
    EXPECT_EQ(take_events(), std::vector<std::string>{"menu:servers-reload"});
}

TEST_F(SnapshotTest, ApplyAddsMissingServersAndReplacesOlderOnes) {
    struct Case {
        const char* label;
        std::optional<std::string> local_stamp;     // of the local "Q1"
        std::optional<std::string> snapshot_stamp;  // of the snapshot's "Q1"
        bool replaced;
    };
    // Stamps are compared as text. "2025-03-07T09:00:00" is a prefix of
    // "2025-03-07T09:00:00.000Z", so the longer one counts as newer. A tie keeps the local record,
    // a missing local stamp loses to a present one, and a snapshot without a stamp does not
    // replace a stamped local record. The year 9999 is greater as text but is refused for lying in
    // the future.
    const Case cases[] = {
        {"snapshot newer", "2025-03-07T09:00:00.000Z", "2025-03-08T09:00:00.000Z", true},
        {"local newer", "2025-03-08T09:00:00.000Z", "2025-03-07T09:00:00.000Z", false},
        {"equal stamps", "2025-03-07T09:00:00.000Z", "2025-03-07T09:00:00.000Z", false},
        {"longer text is greater", "2025-03-07T09:00:00", "2025-03-07T09:00:00.000Z", true},
        {"snapshot without stamp", "2025-03-07T09:00:00.000Z", std::nullopt, false},
        {"local without stamp", std::nullopt, "2025-03-07T09:00:00.000Z", true},
        {"snapshot stamp in the future", "2025-03-07T09:00:00.000Z", "9999-12-31T23:59:59.999Z",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto local = quote_server("Q1", "https://local/{symbol}");
        local.updated_at = c.local_stamp;
        // Rewrites the whole list, so no case sees the result of the one before. Q0 stands first
        // to show that a replacement happens in place, at index 1.
        ASSERT_TRUE(scs::write_servers({quote_server("Q0"), local}));
        auto incoming = quote_server("Q1", "https://portfolio/{symbol}");
        incoming.updated_at = c.snapshot_stamp;
        put_snapshot({{incoming}, {}, {}});
        // Empties the recorder so that the count below covers the apply alone.
        take_events();

        as::apply_server_config_snapshot(app);
        const auto quotes = scs::read_servers();
        ASSERT_EQ(names(quotes), (std::vector<std::string>{"Q0", "Q1"}));
        EXPECT_EQ(quotes[1], c.replaced ? incoming : local);
        EXPECT_EQ(take_events().size(), c.replaced ? 1u : 0u);
    }
    EXPECT_TRUE(
        logged("[WARN] apply_server_config_snapshot: kept local server 'Q1': snapshot "
               "updatedAt '9999-12-31T23:59:59.999Z' lies in the future\n"));
}

// The snapshot's Q1 is older than the local one, and "New import" exists only in the snapshot. The
// apply therefore keeps Q1 and adds the import server; the refresh that follows can find that
// server locally only because the apply ran first, and it puts the newer Q1 into the snapshot.
TEST_F(SnapshotTest, ActivationOrderAppliesThenRefreshesWithTheNewerLocalCopy) {
    add_item(10, "Q1", "New import", nullptr);
    const auto local_q1 = scs::read_servers()[0];  // stamped 1 March
    put_snapshot({{stamped(quote_server("Q1", "https://old/{symbol}"), "2025-02-01T00:00:00.000Z")},
                  {stamped(import_server("New import"), "2025-02-01T00:00:00.000Z")},
                  {}});

    as::apply_server_config_snapshot(app);
    EXPECT_EQ(names(scs::read_import_servers()), (std::vector<std::string>{"I1", "New import"}));
    EXPECT_EQ(scs::read_servers()[0], local_q1);
    EXPECT_EQ(take_events(), std::vector<std::string>{"menu:servers-reload"});
    // The message names only the servers that were taken over, so the quote list is empty although
    // the snapshot contained Q1.
    EXPECT_TRUE(
        logged("[INFO] local server_config updated from portfolio snapshot — quote "
               "servers: []; import servers: [New import]; statistics servers: []\n"));
    EXPECT_TRUE(flushes.empty());  // the apply writes nothing into the portfolio

    as::refresh_server_config_snapshot(app);
    EXPECT_EQ(snapshot().quote_servers, std::vector<models::QuoteServer>{local_q1});
    EXPECT_EQ(flushes.size(), 1u);
}

TEST_F(SnapshotTest, AnEmptySnapshotChangesNothingLocally) {
    const std::string before = morrowdesk::test::read_text(config);
    as::apply_server_config_snapshot(app);
    EXPECT_EQ(morrowdesk::test::read_text(config), before);
    EXPECT_TRUE(take_events().empty());
}
