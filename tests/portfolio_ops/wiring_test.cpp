#include <gtest/gtest.h>

#include "ops_support.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"
#include "support/activation.hpp"
#include "workspace_store/ws_support.hpp"

namespace morrowdesk::test {
namespace {

namespace po = morrowdesk::portfolio_ops;

// The real settings store and the real application handle, with HOME and XDG_* in a temporary
// folder: what start-up wires together.
TEST(ActivationWiring, SeedingFailureRestoresTheConfigurationFileByteForByte) {
    ops::PrivateStack stack;
    LogCapture log;
    const auto edges = edges_without_upper_modules();
    const fs::path first = stack.root() / "First.mwdb";
    const fs::path second = stack.root() / "Second.mwdb";
    make_db(first, {"one"});
    // The second document's items refuse every insert, so seeding it fails.
    ops::make_portfolio(second,
                        "DELETE FROM items; CREATE TRIGGER refuse BEFORE INSERT ON items "
                        "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    ASSERT_TRUE(po::activate_portfolio_path(*stack.app, edges, first.string()));
    EXPECT_EQ(stack.app->last_portfolio_path(), first.string());
    auto copy = db_store::portfolio_db_path(*stack.app);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE(copy->string().starts_with(
        (stack.root() / "data" / "app.morrowdesk.desktop" / "portfolios").string()));

    const fs::path config = stack.config_file();
    const std::string before = read_bytes(config);
    auto r = po::activate_portfolio_path(*stack.app, edges, second.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "failed to seed system items: failed to insert clearing account item: injected");
    EXPECT_EQ(read_bytes(config), before);
    EXPECT_EQ(stack.app->last_portfolio_path(), first.string());
}

}  // namespace
}  // namespace morrowdesk::test
