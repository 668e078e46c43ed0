// The Secret Service store against a real gnome-keyring in a private D-Bus session; the ctest
// entry drive_sync_secret_service starts both (secret_service_run.sh). Skipped elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>

#include "drive_sync/drive_sync.hpp"
#include "drive_sync/google_fakes.hpp"
#include "support/temp_dir.hpp"

namespace ds = morrowdesk::drive_sync;
namespace test = morrowdesk::test;

namespace {

TEST(SecretService, StoresReadsReplacesAndDeletesRefreshTokens) {
    if (std::getenv("MORROWDESK_SECRET_SERVICE_TEST") == nullptr)
        GTEST_SKIP() << "runs inside its own D-Bus session (ctest -R drive_sync_secret_service)";
    const auto store = ds::secret_service_store();
    const std::string target = ds::credential_target_name(*ds::drive_subject_key("sub-ss"));
    ASSERT_TRUE(store->remove(target));  // nothing there yet: no error
    auto none = store->read(target);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    ASSERT_TRUE(store->write(target, " 1//0g-token "));
    EXPECT_EQ(*store->read(target), " 1//0g-token ");
    ASSERT_TRUE(store->write(target, "second"));
    EXPECT_EQ(*store->read(target), "second");

    // Through the account functions, with the configuration file in a temporary folder.
    test::TempDir home;
    test::EnvGuard config("XDG_CONFIG_HOME", home.path().string());
    ds::set_credential_store(store);
    ASSERT_TRUE(ds::store_refresh_token("sub-ss", "rt-keyring"));
    EXPECT_EQ(*ds::load_refresh_token("sub-ss"), "rt-keyring");
    ASSERT_TRUE(ds::delete_refresh_token("sub-ss"));
    EXPECT_EQ(*ds::load_refresh_token("sub-ss"), std::nullopt);
    ds::set_credential_store(nullptr);
}

}  // namespace
