// The Google Drive account commands as the front end calls them through the dispatcher.

#include <gtest/gtest.h>

#include "drive_sync/drive_sync.hpp"
#include "lib/command_call.hpp"
#include "lib/host_internal.hpp"
#include "support/temp_dir.hpp"

namespace morrowdesk::lib {
namespace {

using cmdtest::call;

// Keeps secrets in memory for the test.
class MemoryStore : public drive_sync::CredentialStore {
public:
    std::expected<void, std::string> write(const std::string& t, const std::string& s) override {
        entries[t] = s;
        return {};
    }
    // A missing entry is a successful read holding nullopt, so a caller can tell "nothing stored"
    // from a store that failed.
    std::expected<std::optional<std::string>, std::string> read(const std::string& t) override {
        const auto it = entries.find(t);
        return it == entries.end() ? std::nullopt : std::optional(it->second);
    }
    // Erasing a name that isn't there also succeeds, so removal can be repeated.
    std::expected<void, std::string> remove(const std::string& t) override {
        entries.erase(t);
        return {};
    }
    std::map<std::string, std::string> entries;
};

TEST(DriveAccountCommands, StatusAndDisconnectThroughTheDispatcher) {
    test::TempDir home;
    // Declared after home, so it is destroyed first: the old variables are back before the
    // temporary folder object goes.
    cmdtest::ScopedUserFolders folders(home.path());
    auto store = std::make_shared<MemoryStore>();
    drive_sync::set_credential_store(store);
    // Loopback port 1 keeps a request to this endpoint on the machine.
    setenv("MORROWDESK_GOOGLE_REVOCATION_ENDPOINT", "http://127.0.0.1:1/revoke", 1);
    install_operations();

    auto r = call("drive_connection_status", nlohmann::ordered_json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());

    // Token and active subject are stored by separate calls; both are in place before the status
    // is asked again.
    ASSERT_TRUE(drive_sync::store_refresh_token("sub-7", "rt-7"));
    ASSERT_TRUE(drive_sync::store_active_subject("sub-7"));
    r = call("drive_connection_status", nlohmann::ordered_json::object());
    ASSERT_TRUE(r) << r.error();
    // The comparison is on exact text, so key order counts too: sub comes before email, which is
    // null here.
    EXPECT_EQ(r->dump(), R"({"sub":"sub-7","email":null})");

    r = call("disconnect_google_drive", nlohmann::ordered_json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // The test's own shared pointer lets it look past the command's answer and check that no entry
    // remains.
    EXPECT_TRUE(store->entries.empty());
    EXPECT_TRUE(call("drive_connection_status", nlohmann::ordered_json::object())->is_null());

    // This build has no OAuth client: connecting fails at once.
    unsetenv("MORROWDESK_GOOGLE_OAUTH_CLIENT_ID");
    r = call("connect_google_drive", nlohmann::ordered_json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Google Drive is not configured in this build");

    // ScopedUserFolders restores only HOME and the XDG variables it set, so this one is removed by
    // hand.
    unsetenv("MORROWDESK_GOOGLE_REVOCATION_ENDPOINT");
    drive_sync::set_credential_store(nullptr);
}

}  // namespace
}  // namespace morrowdesk::lib
