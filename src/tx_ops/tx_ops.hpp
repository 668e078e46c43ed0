#pragma once
// Bookings of the active portfolio with their Clearing Account mirrors, the FIFO cost basis,
// recurring templates, split application and the copy of an item with its history.
//
//   if (auto r = tx_ops::save_transaction(app, tx); !r) show(r.error());
//   auto held = tx_ops::get_qty_and_cost(app, "7");         // {quantity, costBasis}
//   auto made = tx_ops::generate_recurring_on_startup(app);  // instances booked now

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"

namespace morrowdesk::native_utils {
struct CalendarDate;
struct CashSeriesChange;
}  // namespace morrowdesk::native_utils

namespace morrowdesk::tx_ops {

inline constexpr std::string_view TARGET = "app_lib::tx_ops";

// ---------------------------------------------------------------------------------------------
// Bookings (each command opens its own connection on the active working copy).

std::vector<models::Transaction> list_transactions(db_store::AppHandle& app,
                                                   std::string_view item_id);
// The listings as the bridge answers them (JSON text), written as the rows are read: a large
// portfolio's bookings are never held as records. The grouped one is an object from item id
// (in text order) to that item's bookings.
std::string list_transactions_json(db_store::AppHandle& app, std::string_view item_id);
std::string list_all_transactions_grouped_json(db_store::AppHandle& app);
std::expected<void, std::string> save_transaction(db_store::AppHandle& app, models::Transaction tx);
std::expected<void, std::string> save_bulk_transactions(db_store::AppHandle& app,
                                                        std::vector<models::Transaction> txs);
std::expected<void, std::string> delete_transaction(db_store::AppHandle& app, std::string_view id);
std::expected<void, std::string> delete_bulk_transactions(db_store::AppHandle& app,
                                                          const std::vector<std::string>& ids);

// Inside an SQLite transaction the caller has begun (and commits or rolls back). With `change`
// they also note which part of the Clearing Account series the write may move (see
// native_utils::refresh_derived_snapshots).
std::expected<void, std::string> persist_transaction_in_sqlite_tx(
    const db_store::Connection& conn, models::Transaction tx, bool mirror,
    native_utils::CashSeriesChange* change = nullptr);
std::expected<void, std::string> delete_transaction_in_sqlite_tx(
    const db_store::Connection& conn, std::string_view id,
    native_utils::CashSeriesChange* change = nullptr);

std::expected<std::string, std::string> next_tx_numeric_id(const db_store::Connection& conn,
                                                           std::int64_t offset);
// Whether the declared type of table.column contains "INT". `table` is one of our own fixed
// table names, never outside input.
std::expected<bool, std::string> column_has_integer_affinity(const db_store::Connection& conn,
                                                             std::string_view table,
                                                             std::string_view column);
// One row of: id, item_id, type, date, quantity, price, amount, taxes, notes, mirror_tx_id,
// recurring_id.
std::expected<models::Transaction, db_store::SqliteError> map_transaction_row(
    const db_store::Statement& stmt);

// ---------------------------------------------------------------------------------------------
// FIFO quantity and cost basis of an item's buys and sells. Never fails: {0, 0}.

models::QtyAndCost get_qty_and_cost(db_store::AppHandle& app, std::string_view item_id);

// ---------------------------------------------------------------------------------------------
// Recurring templates. Each generated instance is committed together with its template's
// advanced last_generated_date, so a failure part-way never books a date twice.

std::vector<models::RecurringTransaction> list_recurring(db_store::AppHandle& app,
                                                         std::string_view item_id);
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string> save_recurring(
    db_store::AppHandle& app, models::RecurringTransaction tmpl);
std::expected<void, std::string> delete_recurring(db_store::AppHandle& app, std::string_view id);
std::expected<std::vector<models::GeneratedRecurringInstance>, std::string>
generate_recurring_on_startup(db_store::AppHandle& app);
std::expected<std::string, std::string> next_recurring_numeric_id(const db_store::Connection& conn);

// Today's local date for the generation; tests pin it. An empty function restores the clock.
void set_recurring_today_for_testing(std::function<native_utils::CalendarDate()> today);

// ---------------------------------------------------------------------------------------------
// Split / formula application: all or nothing.

std::expected<models::SplitApplyResult, std::string> apply_split_formula(
    db_store::AppHandle& app, const models::SplitApplyPayload& payload);

// ---------------------------------------------------------------------------------------------
// Item copy with quotes and bookings, in one SQLite transaction.

std::expected<models::InvestmentItem, std::string> duplicate_item_with_transactions(
    db_store::AppHandle& app, std::string_view source_item_id);
// Copies the bookings of one item to another (new ids, fresh mirrors whatever the setting).
// Runs inside the caller's SQLite transaction.
std::expected<void, std::string> clone_item_transactions_with_conn(const db_store::Connection& conn,
                                                                   std::string_view source_item_id,
                                                                   std::string_view new_item_id);

}  // namespace morrowdesk::tx_ops
