#pragma once
// Stored quotes of the active portfolio: single and bulk writes under the one-quote-per-day
// rule, deletes, the per-item and grouped listings, the chart window and the latest prices.
//
//   if (auto r = quote_ops::save_quote(app, row); !r) show(r.error());
//   auto rows = quote_ops::get_quote_history(app, "7", from, to);  // oldest first
//   auto latest = quote_ops::get_latest_prices(app);               // one per item, none future

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "models/models.hpp"

namespace morrowdesk::quote_ops {

inline constexpr std::string_view TARGET = "app_lib::quote_ops";

// Shared with the booking listings; they live in item_ops so that tx_ops can use them too.
using item_ops::collect_rows_with_logging;
using item_ops::item_name_for_log;

// ---------------------------------------------------------------------------------------------
// Commands

std::expected<void, std::string> save_quote(db_store::AppHandle& app,
                                            const models::QuoteHistoryRowIn& row);
// Also the command line's quote import. All or nothing.
std::expected<void, std::string> save_bulk_quotes(
    db_store::AppHandle& app, const std::vector<models::QuoteHistoryRowIn>& rows);
std::expected<void, std::string> delete_quote(db_store::AppHandle& app, std::string_view id);
std::expected<void, std::string> delete_bulk_quotes(db_store::AppHandle& app,
                                                    const std::vector<std::string>& ids);

// The four listings never fail.
std::vector<models::QuoteHistoryRow> list_all_quotes(db_store::AppHandle& app,
                                                     std::string_view item_id);
std::vector<models::QuoteHistoryRow> get_quote_history(db_store::AppHandle& app,
                                                       std::string_view item_id,
                                                       std::string_view from, std::string_view to);
std::map<std::string, std::vector<models::QuoteHistoryRow>> list_all_quotes_grouped(
    db_store::AppHandle& app);
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices(
    db_store::AppHandle& app);
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices_for_items(
    db_store::AppHandle& app, const std::vector<std::string>& item_ids);

// ---------------------------------------------------------------------------------------------
// The SQL side of the quote rules (connection-level; the commands above build on them).

// The item's latest quote in the local calendar day of `timestamp`; none for an invalid id.
std::expected<std::optional<std::int64_t>, std::string> find_existing_quote_id_for_local_day(
    const db_store::Connection& conn, std::string_view item_id, std::string_view timestamp);

struct QuoteValues {
    double price = 0.0;
    std::optional<double> open, low, high, volume;
};
// Stores one quote: with `one_per_day` the item keeps one row per local day.
std::expected<void, std::string> upsert_quote_history_with_intraday_rule(
    const db_store::Connection& conn, std::string_view row_id, std::string_view item_id,
    std::string_view timestamp, const QuoteValues& values, bool one_per_day);

// What the item holds at `seconds` by FIFO over its buys and sells dated up to then; 0 when the
// rows cannot be read.
double compute_qty_from_conn_by_row_id_at(const db_store::Connection& conn, std::int64_t item_id,
                                          std::int64_t seconds);

// Plain decimal text of a number with the fewest digits that read back ("0", "-2.5").
std::string plain_number(double value);

}  // namespace morrowdesk::quote_ops
