#pragma once
// Items of the active portfolio: listing, saving, deleting and name look-ups, plus the settings
// and the metrics-cache edge every write of items and bookings uses.
//
//   auto items = item_ops::list_items_with_context(app, "save_recurring");
//   auto saved = item_ops::save_item(app, item);  // expected<InvestmentItem, string>
//   if (auto r = item_ops::delete_item(app, "7"); !r) show(r.error());

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "logging/logging.hpp"
#include "models/fwd.hpp"

namespace morrowdesk::item_ops {

// ---------------------------------------------------------------------------------------------
// What every write ends with. The modules below this one are called directly (the settings
// store, native_utils' derived series, the write-back, the server snapshot); only the metrics
// cache lies above and is connected at start-up: until then every item and booking write fails
// with "item service `clear_quote_metrics_cache` is not installed" before it changes anything.

// The two settings the booking and quote writes read.
struct OpsSettings {
    bool auto_mirror_clearing_transaction = true;
    bool disable_intraday_quote_storage = true;
};
// Both, as the settings store holds them now.
OpsSettings read_ops_settings();

struct ItemEdges {
    // quote_ops::clear_quote_metrics_cache(reason): marks the main window's metrics stale.
    std::function<void(std::string_view reason)> clear_quote_metrics_cache;
};
//   item_ops::install_item_edges({.clear_quote_metrics_cache =
//   &quote_ops::clear_quote_metrics_cache});
void install_item_edges(ItemEdges edges);
// Fails by name while the edge is unset; every write checks it first.
std::expected<void, std::string> require_item_edges();
// Calls the installed edge; does nothing while it is unset (writes checked it before).
void clear_quote_metrics_cache(std::string_view reason);

inline constexpr std::string_view TARGET = "app_lib::item_ops";

// ---------------------------------------------------------------------------------------------
// Items

std::vector<models::InvestmentItem> list_items_with_context(db_store::AppHandle& app,
                                                            std::optional<std::string_view> caller);
std::vector<models::InvestmentItem> list_items(db_store::AppHandle& app);
std::expected<models::InvestmentItem, std::string> save_item(db_store::AppHandle& app,
                                                             models::InvestmentItem item);
std::expected<void, std::string> delete_item(db_store::AppHandle& app, std::string_view id);
std::optional<std::string> find_item_name_by_id(db_store::AppHandle& app, std::string_view id);
std::expected<std::string, std::string> next_numeric_item_id(const db_store::Connection& conn);

// The listing columns, in the order read_item_row expects them.
inline constexpr std::string_view ITEM_COLUMNS =
    "CAST(id AS TEXT), symbol, name, category, color, note, server_id, import_server_id, "
    "import_symbol, currency_conversion_enabled, currency_conversion_item_id, is_system, "
    "statistics_server_id, statistics_symbol";
std::expected<models::InvestmentItem, db_store::SqliteError> read_item_row(
    const db_store::Statement& stmt);

// ---------------------------------------------------------------------------------------------
// Shared by the booking and quote listings (offered by quote_ops under the same names).

// The item's name for log lines; "<item {id}>" when there is none. Never fails.
std::string item_name_for_log(const db_store::Connection& conn, std::string_view item_id);

// Steps through the rows of a bound statement, reading each with `read`; rows that cannot be
// read (or a failing step) are skipped, the first three with a Warn line each, the rest counted
// in one summary line.
template <class T, class Read>
std::vector<T> collect_rows_with_logging(db_store::Statement& stmt, Read&& read,
                                         std::string_view label,
                                         std::string_view target = "app_lib::quote_ops") {
    std::vector<T> out;
    std::uint64_t failures = 0;
    for (;;) {
        auto step = stmt.step();
        if (step && !*step) break;
        std::expected<T, db_store::SqliteError> row =
            step ? read(stmt)
                 : std::expected<T, db_store::SqliteError>(std::unexpected(step.error()));
        if (row) {
            out.push_back(std::move(*row));
            continue;
        }
        ++failures;
        if (failures <= 3) {
            logging::warn(target, "{}: failed to map row: {}", label, row.error().message);
        }
        // A failing step does not advance; stop instead of spinning on it.
        if (!step) break;
    }
    if (failures > 3) {
        logging::warn(target, "{}: {} additional row mapping errors suppressed", label,
                      failures - 3);
    }
    return out;
}

}  // namespace morrowdesk::item_ops
