// The quote metrics commands. The cache's clearing is wired with the other services in
// operations.cpp.

#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::lib {

void install_metrics_operations() {
    auto& ops = command_ops::operations();
    ops.get_quote_metrics_grouped = [](const command_ops::Text& timeframe) {
        return quote_ops::get_quote_metrics_grouped(portfolio_app(), timeframe);
    };
    ops.get_quote_metrics_grouped_for_items = [](const command_ops::Text& timeframe,
                                                 const command_ops::TextList& ids) {
        return quote_ops::get_quote_metrics_grouped_for_items(portfolio_app(), timeframe, ids);
    };
}

}  // namespace morrowdesk::lib
