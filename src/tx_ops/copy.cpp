// Copying an item with its quote history and bookings, all in one SQLite transaction.

#include <fmt/format.h>

#include <unordered_set>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/item.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

using db_store::nullable_value;
using db_store::SqliteError;
using db_store::SqlValue;

// Reads every item name into a set, so the search for a free name needs one query and then only
// lookups. The match is exact, so "fund copy" does not block "Fund Copy". An empty table gives an
// empty set.
std::expected<std::unordered_set<std::string>, std::string> existing_names(
    const db_store::Connection& conn) {
    auto stmt = conn.prepare("SELECT name FROM items");
    if (!stmt) {
        return std::unexpected("failed to prepare existing item names query: " +
                               stmt.error().message);
    }
    std::unordered_set<std::string> names;
    // Only chooses the error text: a failure on the first step is reported as a failed query, a
    // later one as a failed collection.
    bool first = true;
    for (;;) {
        auto step = stmt->step();
        if (!step) {
            return std::unexpected((first ? "failed to query existing item names: "
                                          : "failed to collect existing item names: ") +
                                   step.error().message);
        }
        first = false;
        if (!*step) break;
        auto name = stmt->column_text(0);
        // One unreadable name fails the whole call, because a set with a gap could hand the copy a
        // name that is already taken.
        if (!name)
            return std::unexpected("failed to collect existing item names: " +
                                   name.error().message);
        names.insert(std::move(*name));
    }
    return names;
}

}  // namespace

// Reads all bookings of the source item and stores them again under the new item id, oldest first.
// No transaction is begun here, so the caller must hold one if a failure midway is to undo the
// bookings stored before it.
std::expected<void, std::string> clone_item_transactions_with_conn(const db_store::Connection& conn,
                                                                   std::string_view source_item_id,
                                                                   std::string_view new_item_id) {
    // Both casts produce text: the id is bound as text, so the comparison works whether the column
    // holds integers or strings. The id and the mirror link are not selected, so a copy cannot
    // inherit the source's.
    auto stmt = conn.prepare(
        "SELECT type, CAST(date AS TEXT), quantity, price, amount, taxes, notes FROM tx "
        "WHERE CAST(item_id AS TEXT) = ?1 ORDER BY date ASC, id ASC");
    if (!stmt) {
        return std::unexpected("failed to prepare source transaction copy query: " +
                               stmt.error().message);
    }
    if (auto r = stmt->bind_all({std::string(source_item_id)}); !r) {
        return std::unexpected("failed to query source transactions for copy: " +
                               r.error().message);
    }
    // The rows are gathered before the first one is stored. The copies go into tx, the table being
    // read, and SQLite does not define whether a running SELECT sees rows added on the same
    // connection.
    std::vector<models::Transaction> copies;
    for (;;) {
        auto step = stmt->step();
        if (!step) {
            return std::unexpected("failed to query source transactions for copy: " +
                                   step.error().message);
        }
        if (!*step) break;
        models::Transaction tx;
        auto type = stmt->column_text(0);
        auto date = stmt->column_text(1);
        auto quantity = stmt->column_opt_real(2);
        auto price = stmt->column_opt_real(3);
        auto amount = stmt->column_opt_real(4);
        auto taxes = stmt->column_opt_real(5);
        auto notes = stmt->column_opt_text(6);
        // Turns the seven column results into pointers to their errors, null where the read
        // worked, so that one return serves them all. The first failing column is reported, and
        // the dereferences below depend on this loop having passed.
        for (const SqliteError* e :
             {type ? nullptr : &type.error(), date ? nullptr : &date.error(),
              quantity ? nullptr : &quantity.error(), price ? nullptr : &price.error(),
              amount ? nullptr : &amount.error(), taxes ? nullptr : &taxes.error(),
              notes ? nullptr : &notes.error()}) {
            if (e)
                return std::unexpected("failed to collect source transactions for copy: " +
                                       e->message);
        }
        tx.item_id = std::string(new_item_id);
        tx.type = std::move(*type);
        tx.date = std::move(*date);
        tx.quantity = *quantity;
        tx.price = *price;
        tx.amount = *amount;
        tx.taxes = *taxes;
        tx.notes = std::move(*notes);
        copies.push_back(std::move(tx));
    }
    for (auto& tx : copies) {
        // The last argument is the mirror switch that the recurring bookings fill from the
        // settings. Here it is fixed to true, so copied bookings do not depend on the setting. The
        // first failure ends the loop and goes to the caller.
        if (auto r = persist_transaction_in_sqlite_tx(conn, std::move(tx), true); !r) return r;
    }
    return {};
}

// Loads the source item, gives it a new id and a free name, inserts it, then copies quotes inside
// SQL and bookings row by row. The returned item is the loaded struct with its id and name
// replaced, not a fresh read from the table.
std::expected<models::InvestmentItem, std::string> duplicate_item_with_transactions(
    db_store::AppHandle& app, std::string_view source_item_id) {
    MD_TRY(item_ops::require_item_edges());
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    // Runs before the copy's transaction begins, so whatever it changes is kept even when the copy
    // fails later.
    MD_TRY(db_store::ensure_seed_system_items(db));

    models::InvestmentItem item;
    {
        auto stmt = db.prepare(fmt::format("SELECT {} FROM items WHERE CAST(id AS TEXT) = ?1",
                                           item_ops::ITEM_COLUMNS));
        auto fail = [](const SqliteError& e) {
            return std::unexpected("failed to load source item for copy: " + e.message);
        };
        if (!stmt) return fail(stmt.error());
        // Puts the statement on the row that read_item_row then reads. The columns come from
        // ITEM_COLUMNS, so query and reader must agree on their order.
        if (auto r = db_store::query_first_row(*stmt, {std::string(source_item_id)}); !r) {
            return fail(r.error());
        }
        auto row = item_ops::read_item_row(*stmt);
        if (!row) return fail(row.error());
        item = std::move(*row);
    }
    // Refused before the transaction begins and before an id is allocated.
    if (item.is_system) return std::unexpected("Cannot copy a system item");

    // The whole copy is one unit: a failure leaves no half-copied item behind.
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx) {
        return std::unexpected("failed to start transaction copy SQLite transaction: " +
                               sql_tx.error().message);
    }
    // The id and the names are read inside the transaction, so they are chosen from the same state
    // the insert then writes to.
    MD_ASSIGN_OR_RETURN(auto new_id, item_ops::next_numeric_item_id(db));
    MD_ASSIGN_OR_RETURN(auto names, existing_names(db));
    std::string name = item.name + " Copy";
    // Copying "Fund" tries "Fund Copy", then "Fund Copy (1)", "Fund Copy (2)" and so on. The loop
    // ends because the set is finite. Copying "Fund Copy" itself starts at "Fund Copy Copy".
    if (names.contains(name)) {
        const std::string base = name;
        for (std::uint64_t n = 1;; ++n) {
            name = fmt::format("{} ({})", base, n);
            if (!names.contains(name)) break;
        }
    }

    item.id = std::move(new_id);
    item.name = std::move(name);
    // Keeps the returned struct in step with the literal 0 that the insert writes for is_system.
    item.is_system = false;
    {
        // Fourteen columns but thirteen parameters, since is_system is a literal. ?12 therefore
        // belongs to statistics_server_id, and the bind list must keep this order without an entry
        // for is_system.
        auto stmt = db.prepare(
            "INSERT INTO items (id, symbol, name, category, color, note, server_id, "
            "import_server_id, import_symbol, currency_conversion_enabled, "
            "currency_conversion_item_id, is_system, statistics_server_id, statistics_symbol) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13)");
        auto fail = [](const SqliteError& e) {
            return std::unexpected("failed to insert copied item: " + e.message);
        };
        if (!stmt) return fail(stmt.error());
        if (auto r = stmt->bind_all(
                {item.id, item.symbol, item.name, item.category, nullable_value(item.color),
                 nullable_value(item.note), nullable_value(item.server_id),
                 nullable_value(item.import_server_id), nullable_value(item.import_symbol),
                 std::int64_t{item.currency_conversion_enabled ? 1 : 0},
                 nullable_value(item.currency_conversion_item_id),
                 nullable_value(item.statistics_server_id),
                 nullable_value(item.statistics_symbol)});
            !r) {
            return fail(r.error());
        }
        if (auto r = stmt->run(); !r) return fail(r.error());
    }
    {
        // The row_id is left out, so the copies do not claim the source's row ids. The order
        // inserts quotes by time, with ties in their stored order. A source without quotes copies
        // nothing and is no error.
        auto stmt = db.prepare(
            "INSERT INTO quote_history (item_id, timestamp, price, open, min, max, volume) "
            "SELECT ?1, timestamp, price, open, min, max, volume FROM quote_history "
            "WHERE CAST(item_id AS TEXT) = ?2 ORDER BY timestamp ASC, row_id ASC");
        auto fail = [](const SqliteError& e) {
            return std::unexpected("failed to copy quote history rows: " + e.message);
        };
        if (!stmt) return fail(stmt.error());
        if (auto r = stmt->bind_all({item.id, std::string(source_item_id)}); !r)
            return fail(r.error());
        if (auto r = stmt->run(); !r) return fail(r.error());
    }
    MD_TRY(clone_item_transactions_with_conn(db, source_item_id, item.id));
    // The derived series commit with the copied bookings, never after them.
    native_utils::refresh_derived_snapshots(
        db, item_ops::read_ops_settings().disable_intraday_quote_storage);
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit copied transactions: " + r.error().message);
    }
    // Reached only after the commit has held, so a failed copy schedules no flush.
    portfolio_ops::schedule_portfolio_flush_after_change(app, "duplicate_item_with_transactions");
    return item;
}

}  // namespace morrowdesk::tx_ops
