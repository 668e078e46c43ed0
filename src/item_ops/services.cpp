// The services every write ends with. The modules below this one are called directly; only
// the metrics cache (quote_ops, above) must be connected, and a write made before that fails
// by its name instead of leaving the cache stale unseen.

#include <mutex>

#include "app_state_ops/app_state_ops.hpp"
#include "item_ops/item_ops.hpp"
#include "models/app_settings.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/portfolio_ops.hpp"
#include "settings_store/settings_store.hpp"

namespace morrowdesk::item_ops {
namespace {

// Leaves `clear_quote_metrics_cache` unset, so `require_services` reports an error until
// `install_services` supplies it.
Services defaults() {
    Services s;
    // The store is asked on each call; no settings value is captured when the defaults are built.
    s.read_settings = [] {
        const models::AppSettings settings = settings_store::read_settings();
        return OpsSettings{
            .auto_mirror_clearing_transaction = settings.auto_mirror_clearing_transaction,
            .disable_intraday_quote_storage = settings.disable_intraday_quote_storage,
        };
    };
    s.schedule_flush = [](db_store::AppHandle& app, std::string_view reason) {
        portfolio_ops::schedule_portfolio_flush_after_change(app, reason);
    };
    s.refresh_derived_snapshots = [](const db_store::Connection& c, const OpsSettings& o,
                                     const native_utils::CashSeriesChange& change) {
        native_utils::refresh_derived_snapshots(c, o.disable_intraday_quote_storage, change);
    };
    s.ensure_cash_quote_history_initialized = [](const db_store::Connection& c,
                                                 const OpsSettings& o) {
        return native_utils::ensure_cash_quote_history_initialized(
            c, o.disable_intraday_quote_storage);
    };
    s.upsert_total_investment_snapshot = [](const db_store::Connection& c, const OpsSettings& o) {
        return native_utils::upsert_total_investment_snapshot(c, o.disable_intraday_quote_storage);
    };
    s.refresh_server_config_snapshot = &app_state_ops::refresh_server_config_snapshot;
    return s;
}

// `mutex` guards `services`, which starts from the defaults so the bound ones work before any
// install.
struct Slot {
    std::mutex mutex;
    Services services = defaults();
};
// Built on first use, so an install during another file's static initialization still finds a
// constructed slot.
Slot& slot() {
    static Slot s;
    return s;
}

// An empty `from` keeps what `into` holds, so an install can replace services but not unset a
// single one.
template <class F>
void take(F& into, F& from) {
    if (from) into = std::move(from);
}

}  // namespace

// Merges into the current set: passing only `schedule_flush` replaces that one and keeps the other
// six. Passing nothing at all restores the defaults, which also drops an installed cache clearer.
void install_services(Services s) {
    std::lock_guard lock(slot().mutex);
    Services& cur = slot().services;
    // A new service needs a place in this test as well as a `take` below; left out here,
    // installing it alone would count as empty and reset everything.
    if (!s.read_settings && !s.schedule_flush && !s.refresh_derived_snapshots &&
        !s.ensure_cash_quote_history_initialized && !s.upsert_total_investment_snapshot &&
        !s.clear_quote_metrics_cache && !s.refresh_server_config_snapshot) {
        cur = defaults();
        return;
    }
    take(cur.read_settings, s.read_settings);
    take(cur.schedule_flush, s.schedule_flush);
    take(cur.refresh_derived_snapshots, s.refresh_derived_snapshots);
    take(cur.ensure_cash_quote_history_initialized, s.ensure_cash_quote_history_initialized);
    take(cur.upsert_total_investment_snapshot, s.upsert_total_investment_snapshot);
    take(cur.clear_quote_metrics_cache, s.clear_quote_metrics_cache);
    take(cur.refresh_server_config_snapshot, s.refresh_server_config_snapshot);
}

// Hands out a copy, so callers run services without holding the mutex, and a later install does
// not alter a copy already taken.
Services services() {
    std::lock_guard lock(slot().mutex);
    return slot().services;
}

// Checking one service is enough: the others have defaults, and `take` never empties them.
std::expected<void, std::string> require_services() {
    std::lock_guard lock(slot().mutex);
    if (!slot().services.clear_quote_metrics_cache)
        return std::unexpected(
            std::string("item service `clear_quote_metrics_cache` is not installed"));
    return {};
}

}  // namespace morrowdesk::item_ops
