#include <gtest/gtest.h>

#include <cstdlib>

#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/activation.hpp"
#include "support/private_home.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace po = morrowdesk::portfolio_ops;

// The real settings store and the real application handle, with HOME and XDG_* in a temporary
// folder: what start-up wires together.
TEST(ActivationWiring, SeedingFailureRestoresTheConfigurationFileByteForByte) {
    morrowdesk::test::ScopedEnv env_;
    TempDir tmp;
    LogCapture log;
    env_.set("HOME", tmp.path().c_str());
    env_.set("XDG_CONFIG_HOME", (tmp.path() / "config").c_str());
    env_.set("XDG_DATA_HOME", (tmp.path() / "data").c_str());
    ws::reset_state_for_testing();

    auto handle = po::make_documents_app_handle();
    const fs::path first = tmp.path() / "First.mwdb";
    const fs::path second = tmp.path() / "Second.mwdb";
    make_db(first, {"one"});
    make_db(second, {"two"});
    po::set_activation_services(activation_without_upper_modules());
    ASSERT_TRUE(po::activate_portfolio_path(*handle, first.string()));
    EXPECT_EQ(handle->last_portfolio_path(), first.string());
    auto copy = db_store::portfolio_db_path(*handle);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->string().starts_with(
        (tmp.path() / "data" / "app.morrowdesk.desktop" / "portfolios").string()));

    const fs::path config = *settings_store::config_store_path();
    const std::string before = read_bytes(config);
    po::ActivationServices failing = activation_without_upper_modules();
    failing.seed_system_items =
        [](const db_store::Connection&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("injected"));
    };
    po::set_activation_services(failing);
    auto r = po::activate_portfolio_path(*handle, second.string());
    po::set_activation_services(activation_without_upper_modules());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to seed system items: injected");
    EXPECT_EQ(read_bytes(config), before);
    EXPECT_EQ(handle->last_portfolio_path(), first.string());
    ws::reset_state_for_testing();
}

}  // namespace
}  // namespace morrowdesk::test
