// The shell's wiring fills every service that must not be left unset: a path through the real
// application never meets a "... is not installed" failure.

#include <gtest/gtest.h>

#include "command_ops/command_ops.hpp"
#include "item_ops/item_ops.hpp"
#include "lib/host_internal.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::lib {
namespace {

TEST(InstalledServices, TheShellFillsEveryRequiredService) {
    install_operations();
    EXPECT_TRUE(item_ops::require_item_edges().has_value());
    const auto downloads = quote_ops::quote_download_services();
    EXPECT_TRUE(downloads.make_client);
    EXPECT_TRUE(downloads.sidecar);

    // The start-up plan needs every edge the document commands and activation need.
    EXPECT_EQ(portfolio_ops::missing_startup_edge(command_ops::document_edges()), std::nullopt);
}

}  // namespace
}  // namespace morrowdesk::lib
