// The statistics commands' operation slots.

#include "command_ops/command_ops.hpp"
#include "lib/host_internal.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::lib {

// The lambdas capture nothing: those that work on the portfolio ask portfolio_app() for the handle
// on each call, not once at installation.
void install_statistics_operations() {
    // Must be a reference, since filling a copy would leave the shared table's slots empty.
    auto& ops = command_ops::operations();
    using namespace command_ops;
    ops.test_statistics_server =
        [](const models::StatisticsServer& server,
           const Text& symbol) -> Expected<models::TestStatisticsServerResultOut> {
        // Works from the server and symbol passed in and gets no portfolio handle, unlike the
        // other slots.
        return statistics_ops::test_statistics_server_impl(server, symbol);
    };
    ops.fetch_item_statistics = [](const Text& item_id, const OptText& server_name,
                                   const OptText& request_symbol) {
        auto fetched = statistics_ops::fetch_item_statistics(portfolio_app(), item_id, server_name,
                                                             request_symbol);
        // The result is kept in a local so that this runs after the fetch has finished, whether it
        // succeeded or failed.
        release_freed_memory();
        return fetched;
    };
    ops.get_item_statistics = [](const Text& item_id) {
        return statistics_ops::get_item_statistics(portfolio_app(), item_id);
    };
    ops.list_all_item_statistics = [] {
        return statistics_ops::list_all_item_statistics(portfolio_app());
    };
    ops.save_item_statistics = [](const Text& item_id,
                                  const std::vector<models::ItemStatisticInput>& entries) {
        return statistics_ops::save_item_statistics(portfolio_app(), item_id, entries);
    };
    // An entry is addressed by its item and its key together.
    ops.delete_item_statistic = [](const Text& item_id, const models::StatisticKey& key) {
        return statistics_ops::delete_item_statistic(portfolio_app(), item_id, key);
    };
}

}  // namespace morrowdesk::lib
