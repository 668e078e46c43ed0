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
    EXPECT_TRUE(item_ops::require_services().has_value());
    const auto downloads = quote_ops::quote_download_services();
    EXPECT_TRUE(downloads.make_client);
    EXPECT_TRUE(downloads.sidecar);

    const auto& documents = command_ops::document_services();
    EXPECT_EQ(portfolio_ops::missing_startup_service(documents.base), std::nullopt);
    EXPECT_TRUE(documents.active_document_path);
    EXPECT_TRUE(documents.is_dirty);
    EXPECT_TRUE(documents.clear_quote_metrics_cache);
    EXPECT_TRUE(documents.export_active_strict && documents.export_active_forced &&
                documents.export_active_as && documents.export_unlinked_as &&
                documents.discard_working_copy && documents.prepare_for_activation &&
                documents.compact_working_copy);
}

}  // namespace
}  // namespace morrowdesk::lib
