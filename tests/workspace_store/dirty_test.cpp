/*
 * Checks what ws::mark_dirty does to the change counter, the registry on disk, the drive link
 * store and the events, for the first change and for later ones. The fixture opens one document
 * and connects a link marker that writes to a JSON store in the temporary folder. The tests then
 * call mark_dirty and compare files, counters and events with what was there before. Two cases
 * take away the active document or the data root to show which effects remain.
 */
#include <gtest/gtest.h>

#include "platform/page.hpp"
#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

class DirtyTest : public ::testing::Test, public WorkspaceFixture {
protected:
    void SetUp() override {
        doc = docs() / "Growth.mwdb";
        make_db(doc, {"a"});
        entry = activate(doc);
        store = tmp.path() / "drive-links-v1.json";
        // The marker is a global hook that holds this fixture's address, so TearDown must take it
        // out before the fixture is destroyed.
        ws::set_drive_link_marker(
            [this](const ws::WorkspaceEntry& e) { return ws::mark_drive_links_in_file(store, e); });
    }
    void TearDown() override { ws::set_drive_link_marker(nullptr); }

    fs::path doc;
    fs::path store;
    ws::WorkspaceEntry entry;
};

TEST_F(DirtyTest, FirstChangePersistsAndAnnouncesSecondOnlyCounts) {
    const std::string spelled = (docs() / "." / "Growth.mwdb").string();
    // Links 0 and 1 spell the open document's path with a double slash and with a dot folder, so a
    // plain string comparison would miss both. Link 2 names another document and must keep its
    // state.
    nlohmann::ordered_json links = {
        {"schemaVersion", 1},
        {"links",
         {{{"localWorkingCopyPath", docs().string() + "//Growth.mwdb"},
           {"localChangeState", "clean"},
           {"fileId", "f1"}},
          {{"localWorkingCopyPath", spelled}, {"localChangeState", "pendingUpload"}},
          {{"localWorkingCopyPath", (docs() / "Other.mwdb").string()},
           {"localChangeState", "clean"}}}}};
    write_bytes(store, links.dump(2));

    ws::mark_dirty(app);
    EXPECT_EQ(ws::change_counter(entry.id), 1u);
    EXPECT_TRUE(registry_on_disk().workspaces.at(0).dirty);
    auto dirty_events = events.named("portfolio:dirty-changed");
    ASSERT_EQ(dirty_events.size(), 1u);
    EXPECT_EQ(dirty_events[0].payload.dump(), R"({"dirty":true})");
    auto stored = nlohmann::ordered_json::parse(read_bytes(store));
    EXPECT_EQ(stored["links"][0]["localChangeState"], "pendingUpload");
    EXPECT_EQ(stored["links"][0]["fileId"], "f1");  // other members kept
    EXPECT_EQ(stored["links"][2]["localChangeState"], "clean");
    EXPECT_TRUE(log.has("file_io: portfolio changed id=" + entry.id));

    // The second change raises the counter to 2 but must not rewrite either file, hence the byte
    // comparison.
    const std::string registry_before = read_bytes(root() / "workspaces.json");
    const std::string store_before = read_bytes(store);
    ws::mark_dirty(app);
    EXPECT_EQ(ws::change_counter(entry.id), 2u);
    EXPECT_EQ(events.named("portfolio:dirty-changed").size(), 1u);
    EXPECT_EQ(read_bytes(root() / "workspaces.json"), registry_before);
    EXPECT_EQ(read_bytes(store), store_before);
}

// The dirty marker changes once; the other pages must learn of every change after it too, and
// which page made it, so that this one skips the reload it does not need.
TEST_F(DirtyTest, EveryChangeIsToldWithItsRevisionAndPage) {
    // Revisions are compared relative to this starting value, so earlier changes in the same
    // process do not matter.
    const std::uint64_t base = ws::data_revision();
    {
        platform::PageScope scope("tab-a");
        ws::mark_dirty(app);
        ws::mark_dirty(app);
    }
    ws::mark_dirty(app);
    EXPECT_EQ(events.named("portfolio:dirty-changed").size(), 1u);
    std::vector<std::string> told;
    for (const auto& e : events.named("portfolio:data-changed")) told.push_back(e.payload.dump());
    // ordered_json keeps revision before page, so the dumped texts can be compared directly. The
    // change made after the scope ends carries an empty page name.
    const auto payload = [&](std::uint64_t n, const char* page) {
        return nlohmann::ordered_json{{"revision", base + n}, {"page", page}}.dump();
    };
    EXPECT_EQ(told,
              (std::vector<std::string>{payload(1, "tab-a"), payload(2, "tab-a"), payload(3, "")}));
    EXPECT_EQ(ws::data_revision(), base + 3);
}

TEST_F(DirtyTest, NoLinkStoreMeansNothingToMark) {
    ws::mark_dirty(app);
    EXPECT_FALSE(fs::exists(store));
    EXPECT_TRUE(ws::is_dirty(app));
}

TEST_F(DirtyTest, NoActiveDocumentCountsNothing) {
    app.last.reset();
    ws::mark_dirty(app);
    EXPECT_EQ(ws::change_counter(entry.id), 0u);
    EXPECT_TRUE(events.named("portfolio:dirty-changed").empty());
    EXPECT_TRUE(events.named("portfolio:data-changed").empty());
}

TEST_F(DirtyTest, UnresolvedRootWarnsButCounts) {
    // The lookup of the entry needs the root too, so resolve it once and fail the second time.
    struct FlakyRoot : DocApp {
        using DocApp::DocApp;
        int calls = 0;
        std::expected<fs::path, std::string> local_data_root() override {
            if (++calls > 1) return std::unexpected(std::string("no root"));
            return DocApp::local_data_root();
        }
    } flaky(root());
    flaky.last = doc.string();
    ws::mark_dirty(flaky);
    // The edit counts although its marker could not be stored, but no dirty event goes out for a
    // marker that is not on disk.
    EXPECT_EQ(ws::change_counter(entry.id), 1u);
    EXPECT_TRUE(log.has("file_io: failed to persist dirty marker id=" + entry.id + ": no root"));
    EXPECT_TRUE(events.named("portfolio:dirty-changed").empty());
}

}  // namespace
}  // namespace morrowdesk::test
