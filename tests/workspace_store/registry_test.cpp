/*
 * Drives the workspace registry through lookup, creation, loading and key building, then compares
 * the results with the bytes of workspaces.json under a temporary root. Each test gets its own
 * fixture object, so the registry file starts out absent, and a test that needs another starting
 * state writes the file before its first call into the store. The last two tests cover the lookups
 * when the active document, its working copy or the data root is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ws_support.hpp"

namespace morrowdesk::test {
namespace {

class RegistryTest : public ::testing::Test, public WorkspaceFixture {};

TEST_F(RegistryTest, FirstWorkspaceWritesVersionOneWithACleanEntry) {
    const fs::path doc = docs() / "Family.mwdb";
    auto entry = ws::find_or_create(app, doc);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->id.size(), 24u);
    EXPECT_EQ(entry->id.find_first_not_of("0123456789abcdef"), std::string::npos);

    const std::string text = read_bytes(root() / "workspaces.json");
    // The comparison is byte for byte, so key order, two-space indent and the missing final
    // newline are all fixed here. The paths are pasted in without JSON escaping, which works as
    // long as they hold no quote or backslash.
    const std::string expected =
        "{\n  \"version\": 1,\n  \"workspaces\": [\n    {\n      \"id\": \"" + entry->id +
        "\",\n      \"documentPath\": \"" + doc.string() + "\",\n      \"documentKey\": \"" +
        entry->document_key + "\",\n      \"synced\": null,\n      \"dirty\": false\n    }\n  ]\n}";
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(fs::exists(root() / "workspaces.json.tmp"));

    // The same document again finds the entry; nothing new is created.
    auto again = ws::find_or_create(app, doc);
    EXPECT_EQ(again->id, entry->id);
}

TEST_F(RegistryTest, EmptyObjectLoadsAsVersionZeroAndKeepsIt) {
    fs::create_directories(root());
    write_bytes(root() / "workspaces.json", "{}");
    auto reg = ws::load_registry(root());
    EXPECT_EQ(reg.version, 0u);
    EXPECT_TRUE(reg.workspaces.empty());
    ASSERT_TRUE(ws::find_or_create(app, docs() / "a.mwdb"));
    // Saving a new entry keeps the loaded version: 0 stays 0 and is not raised to 1.
    EXPECT_EQ(registry_on_disk().version, 0u);
}

TEST_F(RegistryTest, BrokenRegistriesAreSetAsideWhole) {
    struct Case {
        const char* name;
        std::string text;
        bool unreadable_copy;
    };
    // In the first case entry "a" is complete and only "b" lacks its key, yet the loop expects an
    // empty list: one bad entry rejects the whole file. The byte 0xff can never occur in UTF-8,
    // and that case counts as a failed read, which leaves no .unreadable copy.
    const std::vector<Case> cases = {
        {"missing documentKey",
         R"({"version":1,"workspaces":[{"id":"a","documentPath":"/x","documentKey":"/x"},{"id":"b","documentPath":"/y"}]})",
         true},
        {"repeated key", R"({"version":1,"version":1,"workspaces":[]})", true},
        {"wrong type", R"({"version":"1","workspaces":[]})", true},
        {"invalid UTF-8", std::string("{\"version\":1,\"workspaces\":[],\"x\":\"\xff\"}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the .unreadable copy of the case before; otherwise the last case, which expects
        // none, would find a leftover.
        fs::remove_all(root());
        fs::create_directories(root());
        write_bytes(root() / "workspaces.json", c.text);
        auto reg = ws::load_registry(root());
        // A rejected file yields version 1, unlike the valid "{}", which yields 0.
        EXPECT_EQ(reg.version, 1u);
        EXPECT_TRUE(reg.workspaces.empty());
        EXPECT_EQ(fs::exists(root() / "workspaces.json.unreadable"), c.unreadable_copy);
        if (c.unreadable_copy) {
            EXPECT_EQ(read_bytes(root() / "workspaces.json.unreadable"), c.text);
            EXPECT_TRUE(log.has("file_io: registry unreadable path='"));
        } else {
            EXPECT_TRUE(log.has("file_io: registry read failed path='"));
        }
        // The file itself stays until the next save replaces it.
        EXPECT_EQ(read_bytes(root() / "workspaces.json"), c.text);
    }
}

TEST_F(RegistryTest, TwoThreadsCreateOneWorkspace) {
    const fs::path doc = docs() / "Shared.mwdb";
    std::string a, b;
    // Each thread writes only its own string, and both are read after the joins, so the shared app
    // and the store are the only things contended.
    std::thread t1([&] { a = ws::find_or_create(app, doc)->id; });
    std::thread t2([&] { b = ws::find_or_create(app, doc)->id; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(registry_on_disk().workspaces.size(), 1u);
}

TEST_F(RegistryTest, KeysAreCaseSensitiveAndMarkExistingFiles) {
    const fs::path lower = docs() / "family.mwdb";
    const fs::path upper = docs() / "FAMILY.mwdb";
    EXPECT_NE(ws::find_or_create(app, lower)->id, ws::find_or_create(app, upper)->id);

    const fs::path later = docs() / "later.mwdb";
    const std::string before = ws::document_key(later);
    make_db(later, {});
    const std::string after = ws::document_key(later);
    // While the file is missing the key ends with the last letter of ".mwdb"; once it exists the
    // key gains a slash, as in "later.mwdb/". keys_match must accept both forms as one document.
    EXPECT_EQ(before.back(), 'b');
    EXPECT_EQ(after, before + "/");
    EXPECT_TRUE(ws::keys_match(before, after));
    // Another spelling of the existing file gives the same key.
    EXPECT_EQ(ws::document_key(docs() / "." / "later.mwdb"), after);
}

TEST_F(RegistryTest, ActiveLookupsForADeletedDocument) {
    const fs::path doc = docs() / "gone.mwdb";
    make_db(doc, {"x"});
    auto entry = activate(doc);
    ws::mark_dirty(app);
    fs::remove(doc);
    // Still the open portfolio while its working copy holds it.
    EXPECT_EQ(ws::active_document_path(app), doc);
    ASSERT_TRUE(ws::active_entry(app));
    EXPECT_EQ(ws::active_entry(app)->id, entry.id);
    EXPECT_TRUE(ws::is_dirty(app));
    // With the document and its working copy both gone, app.last alone no longer makes an active
    // document.
    fs::remove(ws::working_copy_path(root(), entry.id));
    EXPECT_FALSE(ws::active_document_path(app));
    // Without a last path the earlier mark_dirty no longer shows, and the portfolio file falls
    // back to the one directly under the root.
    app.last.reset();
    EXPECT_FALSE(ws::is_dirty(app));
    EXPECT_EQ(ws::active_portfolio_file(app), root() / "portfolio.mwdb");
}

TEST_F(RegistryTest, UnresolvedRootFindsNothingAndCreateFails) {
    app.root_fails = true;
    EXPECT_FALSE(ws::find_existing(app, docs() / "a.mwdb"));
    // The lookup reports a failed root as plain absence, while creation passes the error text
    // through unchanged.
    auto r = ws::find_or_create(app, docs() / "a.mwdb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to resolve local app data directory: test");
}

}  // namespace
}  // namespace morrowdesk::test
