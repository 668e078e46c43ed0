// The historical quote commands: both download through the client start-up installed for the
// quote downloads, so proxy and time limits are the same as for an update run.

#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::lib {

void install_historical_operations() {
    auto& ops = command_ops::operations();
    using namespace command_ops;
    ops.download_historical_quotes =
        [](const models::ImportServer& server, const Text& symbol, const Text& from, const Text& to,
           const OptText& item_name) -> Expected<std::vector<models::HistoricalQuoteRowOut>> {
        auto rows = quote_ops::download_historical_quotes(
            server, symbol, from, to, item_name, quote_ops::quote_download_services().make_client);
        release_freed_memory();
        return rows;
    };
    ops.test_historical_import_config =
        [](const models::ImportServer& server, const Text& symbol, const Text& from,
           const Text& to) -> Expected<models::HistoricalImportTestResultOut> {
        return quote_ops::test_historical_import_config(
            server, symbol, from, to, quote_ops::quote_download_services().make_client);
    };
}

}  // namespace morrowdesk::lib
