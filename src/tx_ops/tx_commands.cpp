// The booking commands: listings, single and bulk saves and deletes, and the FIFO cost basis.

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/holding.hpp"
#include "models/transaction.hpp"
#include "models/transaction_codec.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

using Clock = std::chrono::steady_clock;

void trace(std::string_view message) { logging::write(logging::Level::Trace, TARGET, message); }

// Measured on the steady clock, so a change of the wall clock cannot skew it. The cast cuts off
// fractions: 1.9 ms is logged as 1.
std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The order is a contract with map_transaction_row, which reads these columns by position from 0
// (id) to 10 (recurring_id); a column added or moved here must change there too. The text ends
// without a space, so a clause appended to it brings its own.
constexpr std::string_view TX_COLUMNS =
    "SELECT id, item_id, type, date, quantity, price, amount, taxes, notes, mirror_tx_id, "
    "recurring_id FROM tx";

// Before the change commits: the derived series go into the same transaction, so no crash can
// leave the bookings stored without the Clearing Account and Total that follow from them.
void refresh_in_transaction(const db_store::Connection& conn,
                            const native_utils::CashSeriesChange& change) {
    native_utils::refresh_derived_snapshots(
        conn, item_ops::read_ops_settings().disable_intraday_quote_storage, change);
}

// After the change committed: metrics cache, write-back.
void after_change(db_store::AppHandle& app, std::string_view reason) {
    // Reached only once the commit has succeeded, so a save or delete that failed neither clears
    // the cache nor schedules a write-back.
    item_ops::clear_quote_metrics_cache(reason);
    portfolio_ops::schedule_portfolio_flush_after_change(app, reason);
}

std::expected<db_store::PortfolioConnection, std::string> open_seeded(db_store::AppHandle& app) {
    auto conn = db_store::open_portfolio_db(app);
    if (!conn) return std::unexpected(conn.error());
    // Seeding runs before the caller begins its SQLite transaction and so is not part of it. Both
    // save commands open the database this way, since they may book a mirror on the Clearing
    // Account; the deletes skip this step.
    MD_TRY(db_store::ensure_seed_system_items(conn->db()));
    return conn;
}

constexpr std::string_view TOTAL_REFUSED = "Transactions are not allowed for Total";

}  // namespace

namespace {

// The id breaks ties between bookings of the same date, so the order does not vary from one call
// to the next.
constexpr std::string_view ONE_ITEM_ORDER = " WHERE item_id = ?1 ORDER BY date ASC, id ASC";

// One item's bookings in date order, each handed to `take`, with the listing's log lines; false
// when they cannot be read at all (an id that is not a number, the database, the statement).
template <class Take>
bool each_booking_of_item(db_store::AppHandle& app, std::string_view item_id, Take&& take) {
    const auto started = Clock::now();
    // Wanted for the log line alone: without a path the listing still goes on, and the line just
    // leaves out where it read from.
    auto path = db_store::portfolio_db_path(app);
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        logging::warn(TARGET, "list_transactions: failed to open portfolio database: {}",
                      conn.error());
        return false;
    }
    auto number = native_utils::parse_numeric_row_id(item_id);
    if (!number) {
        logging::warn(TARGET, "list_transactions: invalid item_id '{}'", item_id);
        return false;
    }
    auto stmt = conn->db().prepare(fmt::format("{}{}", TX_COLUMNS, ONE_ITEM_ORDER));
    if (!stmt) {
        trace("list_transactions: failed to prepare statement: " + stmt.error().message);
        return false;
    }
    if (auto r = stmt->bind_all({*number}); !r) {
        trace("list_transactions: failed to query transactions: " + r.error().message);
        return false;
    }
    std::size_t rows = 0;
    {
        // The inner block ends the life of `failures` before the summary line below is put
        // together.
        item_ops::RowFailures failures("list_transactions", TARGET);
        item_ops::for_each_row_with_logging<models::Transaction>(
            *stmt, map_transaction_row, failures, [&](models::Transaction&& tx) {
                // Counts the bookings handed to `take`, so the summary gives what the listing
                // holds, without rows that could not be mapped.
                ++rows;
                take(std::move(tx));
            });
    }
    const std::string name = item_ops::item_name_for_log(conn->db(), item_id);
    std::string line = fmt::format(
        "list_transactions: loaded {} transactions for item='{}' item_id={}", rows, name, item_id);
    if (path) line += " from " + path->string();
    line += fmt::format(" in {} ms", ms_since(started));
    logging::write(logging::Level::Info, TARGET, line);
    return true;
}

// Every item's bookings, the items in the text order of their ids (the order of a map keyed by
// text) and each item's in date order: `open(key)` before an item's first booking, `take` for
// each booking, `close()` after its last. The ids come first, by hopping along the (item_id,
// date) index, and each item's rows are then read by one seek, so nothing is sorted or held.
template <class Open, class Take, class Close>
void each_booking_by_item(db_store::AppHandle& app, Open&& open, Take&& take, Close&& close) {
    constexpr std::string_view LABEL = "list_all_transactions_grouped";
    const auto started = Clock::now();
    auto path = db_store::portfolio_db_path(app);
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        logging::warn(TARGET, "{}: failed to open portfolio database: {}", LABEL, conn.error());
        return;
    }
    // Each step asks the index for the smallest item_id above the last one, so the work grows with
    // the number of items rather than of bookings. With bookings on items 1, 7 and 12 the steps
    // give 1, 7, 12 and then NULL, since MIN over no rows is NULL; that stops the recursion, and
    // the outer WHERE drops it. An empty table starts with NULL and yields no ids.
    auto ids = conn->db().prepare(
        "WITH RECURSIVE ids(id) AS (SELECT MIN(item_id) FROM tx UNION ALL "
        "SELECT (SELECT MIN(item_id) FROM tx WHERE item_id > ids.id) FROM ids "
        "WHERE ids.id IS NOT NULL) SELECT id FROM ids WHERE id IS NOT NULL");
    // Prepared once and run again for each id found above, with the same order inside an item as
    // the single listing.
    auto stmt = conn->db().prepare(fmt::format("{}{}", TX_COLUMNS, ONE_ITEM_ORDER));
    if (!ids || !stmt) {
        logging::warn(TARGET, "{}: failed to prepare statement: {}", LABEL,
                      (ids ? stmt.error() : ids.error()).message);
        return;
    }
    std::uint64_t rows = 0;
    std::uint64_t groups = 0;
    {
        item_ops::RowFailures failures(LABEL, TARGET);
        // The pair comes back as bookings first, items second. Both are plain counts, so swapping
        // them would compile and only show up as a wrong log line.
        std::tie(rows, groups) = item_ops::for_each_row_by_item<models::Transaction>(
            *ids, *stmt, map_transaction_row, failures, open, take, close);
    }
    std::string line =
        fmt::format("{}: loaded {} transactions across {} items", LABEL, rows, groups);
    if (path) line += " from " + path->string();
    line += fmt::format(" in {} ms", ms_since(started));
    logging::write(logging::Level::Info, TARGET, line);
}

}  // namespace

std::vector<models::Transaction> list_transactions(db_store::AppHandle& app,
                                                   std::string_view item_id) {
    std::vector<models::Transaction> out;
    // The result flag is dropped, so a listing that could not be read gives the same empty vector
    // as an item without bookings.
    each_booking_of_item(app, item_id,
                         [&](models::Transaction&& tx) { out.push_back(std::move(tx)); });
    return out;
}

std::string list_transactions_json(db_store::AppHandle& app, std::string_view item_id) {
    models::codec::JsonWriter out(0, models::codec::NumberStyle::wire);
    // The array is opened before the database is touched and closed whatever happens, so a failed
    // read still answers with valid JSON, "[]".
    out.begin_array();
    each_booking_of_item(app, item_id,
                         [&](const models::Transaction& tx) { models::codec::write(out, tx); });
    out.end_array();
    return out.take();
}

std::string list_all_transactions_grouped_json(db_store::AppHandle& app) {
    models::codec::JsonWriter out(0, models::codec::NumberStyle::wire);
    out.begin_object();
    each_booking_by_item(
        app,
        [&](const std::string& key) {
            // The key and the start of its array belong together: the bookings that follow are the
            // array's elements, and the close callback ends it before the next item's key. When
            // nothing can be read no callback runs, and the answer is "{}".
            out.key(key);
            out.begin_array();
        },
        [&](const models::Transaction& tx) { models::codec::write(out, tx); },
        [&] { out.end_array(); });
    out.end_object();
    return out.take();
}

std::expected<void, std::string> save_transaction(db_store::AppHandle& app,
                                                  models::Transaction tx) {
    MD_TRY(item_ops::require_item_edges());
    trace("save_transaction: saving transaction for item_id: " + tx.item_id);
    // Checked before the database is opened, so a refused booking neither seeds items nor begins a
    // transaction.
    if (tx.item_id == native_utils::TOTAL_ITEM_ID) {
        trace("save_transaction: rejected - cannot save transactions for Total");
        return std::unexpected(std::string(TOTAL_REFUSED));
    }
    MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app));
    const db_store::Connection& db = conn.db();
    // Read once, so one setting governs the whole command.
    const bool mirror = item_ops::read_ops_settings().auto_mirror_clearing_transaction;
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx)
        return std::unexpected("failed to open SQLite transaction: " + sql_tx.error().message);
    // Starts out as "nothing moved"; persist_transaction_in_sqlite_tx widens it with the dates it
    // touches, and the refresh below uses it to limit its work.
    auto change = native_utils::CashSeriesChange::none();
    if (auto r = persist_transaction_in_sqlite_tx(db, std::move(tx), mirror, &change); !r) return r;
    // Has to come after the write, whose rows the derived series follow from, and before the
    // commit that makes both permanent.
    refresh_in_transaction(db, change);
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit SQLite transaction save: " + r.error().message);
    }
    after_change(app, "save_transaction");
    return {};
}

std::expected<void, std::string> save_bulk_transactions(db_store::AppHandle& app,
                                                        std::vector<models::Transaction> txs) {
    MD_TRY(item_ops::require_item_edges());
    // An empty list is a success that opens no database and schedules no write-back.
    if (txs.empty()) return {};
    const std::size_t count = txs.size();
    logging::info(TARGET, "save_bulk_transactions: saving {} transactions", count);
    MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app));
    const db_store::Connection& db = conn.db();
    const bool mirror = item_ops::read_ops_settings().auto_mirror_clearing_transaction;
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx) {
        return std::unexpected("failed to open SQLite transaction for bulk save: " +
                               sql_tx.error().message);
    }
    auto change = native_utils::CashSeriesChange::none();
    // All bookings share one SQLite transaction. A booking that is refused or fails, even the last
    // of a hundred, returns before the commit, so none of the earlier ones is committed either.
    // `change` gathers the dates of them all, which lets one refresh after the loop stand for the
    // whole batch.
    for (auto& tx : txs) {
        if (tx.item_id == native_utils::TOTAL_ITEM_ID)
            return std::unexpected(std::string(TOTAL_REFUSED));
        if (auto r = persist_transaction_in_sqlite_tx(db, std::move(tx), mirror, &change); !r) {
            return r;
        }
    }
    refresh_in_transaction(db, change);
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit SQLite transaction bulk save: " +
                               r.error().message);
    }
    after_change(app, "save_bulk_transactions");
    logging::info(TARGET, "save_bulk_transactions: saved {} transactions", count);
    return {};
}

// An id that is not a number or has no row is no error: delete_transaction_in_sqlite_tx then
// changes nothing, and the refresh, commit and write-back still run.
std::expected<void, std::string> delete_transaction(db_store::AppHandle& app, std::string_view id) {
    MD_TRY(item_ops::require_item_edges());
    trace(fmt::format("delete_transaction: deleting transaction with id: {}", id));
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx)
        return std::unexpected("failed to open SQLite transaction: " + sql_tx.error().message);
    auto change = native_utils::CashSeriesChange::none();
    if (auto r = delete_transaction_in_sqlite_tx(db, id, &change); !r) return r;
    refresh_in_transaction(db, change);
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit SQLite transaction delete: " + r.error().message);
    }
    after_change(app, "delete_transaction");
    return {};
}

std::expected<void, std::string> delete_bulk_transactions(db_store::AppHandle& app,
                                                          const std::vector<std::string>& ids) {
    MD_TRY(item_ops::require_item_edges());
    if (ids.empty()) return {};
    logging::info(TARGET, "delete_bulk_transactions: deleting {} transactions", ids.size());
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx) {
        return std::unexpected("failed to open SQLite transaction for bulk delete: " +
                               sql_tx.error().message);
    }
    auto change = native_utils::CashSeriesChange::none();
    // An id given twice, or one whose row already went as the mirror of an earlier id, finds no
    // row the second time and is passed over. The counts in the log lines are therefore the ids
    // asked for.
    for (const auto& id : ids) {
        if (auto r = delete_transaction_in_sqlite_tx(db, id, &change); !r) return r;
    }
    refresh_in_transaction(db, change);
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit SQLite transaction bulk delete: " +
                               r.error().message);
    }
    after_change(app, "delete_bulk_transactions");
    logging::info(TARGET, "delete_bulk_transactions: deleted {} transactions", ids.size());
    return {};
}

// Keeps the open buys as a queue, oldest first, and lets each sell eat from the front. Buy 10 at 5
// with taxes 10 (unit cost 6), then 10 at 8 without taxes: the running cost is 60 + 80 = 140.
// Selling 15 takes the first tranche whole (140 - 60 = 80) and 5 of the second (80 - 40 = 40),
// which leaves quantity 5 and cost basis 40. A database or id that cannot be used gives the
// default result.
models::QtyAndCost get_qty_and_cost(db_store::AppHandle& app, std::string_view item_id) {
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) return {};
    auto number = native_utils::parse_numeric_row_id(item_id);
    if (!number) return {};
    // The date order is what makes this first in, first out: tranches are queued as the rows
    // arrive.
    auto stmt = conn->db().prepare(
        "SELECT type, quantity, price, taxes FROM tx WHERE item_id = ?1 AND type IN ('buy', "
        "'sell') ORDER BY date ASC, id ASC");
    if (!stmt || !stmt->bind_all({*number})) return {};

    struct Tranche {
        double quantity;
        double unit_cost;
    };
    std::deque<Tranche> tranches;
    double running = 0.0;
    for (;;) {
        auto step = stmt->step();
        if (!step || !*step) break;
        auto type = stmt->column_text(0);
        auto quantity = stmt->column_opt_real(1);
        auto price = stmt->column_opt_real(2);
        auto taxes = stmt->column_opt_real(3);
        // Skips a row with a column that cannot be read. NULL is a different case: it arrives as
        // an empty optional and counts as 0 below.
        if (!type || !quantity || !price || !taxes) continue;
        double q = quantity->value_or(0.0);
        if (*type == "buy") {
            // Written as a negation so that NaN is turned away along with zero and negative
            // quantities; the division below relies on it.
            if (!(q > 0.0)) continue;
            // Taxes are spread over the units bought, so a later partial sell takes its share of
            // them out of the basis. Taxes on a sell are not used.
            const double u = price->value_or(0.0) + taxes->value_or(0.0) / q;
            tranches.push_back({q, u});
            running += q * u;
        } else if (*type == "sell") {
            if (!(q > 0.0) || tranches.empty()) continue;
            // A sell larger than what is held empties the queue and the rest of it is dropped, so
            // the quantity does not go below zero.
            while (q > 0.0 && !tranches.empty()) {
                Tranche& front = tranches.front();
                // Strictly less: a sell of exactly the front quantity goes on to the removal
                // below, so no tranche of size 0 stays in the queue.
                if (q < front.quantity) {
                    front.quantity -= q;
                    running -= front.unit_cost * q;
                    break;
                }
                running -= front.unit_cost * front.quantity;
                q -= front.quantity;
                tranches.pop_front();
            }
        }
    }
    models::QtyAndCost out;
    for (const Tranche& t : tranches) out.quantity += t.quantity;
    // Repeated subtraction of doubles can end slightly below zero once all is sold; such a
    // remainder is reported as 0.
    out.cost_basis = running > 0.0 ? running : 0.0;
    return out;
}

}  // namespace morrowdesk::tx_ops
