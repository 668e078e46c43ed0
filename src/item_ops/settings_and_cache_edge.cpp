// The settings the writes read and the one edge to a module above this one. A write made before
// the edge is connected fails by its name instead of leaving the metrics cache stale unseen.

#include <mutex>

#include "item_ops/item_ops.hpp"
#include "models/app_settings.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::item_ops {
namespace {

struct Slot {
    std::mutex mutex;
    ItemEdges edges;
};
Slot& slot() {
    static Slot s;
    return s;
}

std::function<void(std::string_view)> cache_edge() {
    std::lock_guard lock(slot().mutex);
    return slot().edges.clear_quote_metrics_cache;
}

}  // namespace

OpsSettings read_ops_settings() {
    const models::AppSettings settings = settings_store::read_settings();
    return OpsSettings{
        .auto_mirror_clearing_transaction = settings.auto_mirror_clearing_transaction,
        .disable_intraday_quote_storage = settings.disable_intraday_quote_storage,
    };
}

void install_item_edges(ItemEdges edges) {
    std::lock_guard lock(slot().mutex);
    slot().edges = std::move(edges);
}

std::expected<void, std::string> require_item_edges() {
    if (!cache_edge())
        return std::unexpected(
            std::string("item service `clear_quote_metrics_cache` is not installed"));
    return {};
}

void clear_quote_metrics_cache(std::string_view reason) {
    if (auto edge = cache_edge()) edge(reason);
}

}  // namespace morrowdesk::item_ops
