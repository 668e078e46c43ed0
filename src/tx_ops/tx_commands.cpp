// The booking commands: listings, single and bulk saves and deletes, and the FIFO cost basis.

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/holding.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

using Clock = std::chrono::steady_clock;

void trace(std::string_view message) { logging::write(logging::Level::Trace, TARGET, message); }

std::int64_t ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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
    item_ops::clear_quote_metrics_cache(reason);
    portfolio_ops::schedule_portfolio_flush_after_change(app, reason);
}

std::expected<db_store::PortfolioConnection, std::string> open_seeded(db_store::AppHandle& app) {
    auto conn = db_store::open_portfolio_db(app);
    if (!conn) return std::unexpected(conn.error());
    MD_TRY(db_store::ensure_seed_system_items(conn->db()));
    return conn;
}

constexpr std::string_view TOTAL_REFUSED = "Transactions are not allowed for Total";

}  // namespace

std::vector<models::Transaction> list_transactions(db_store::AppHandle& app,
                                                   std::string_view item_id) {
    const auto started = Clock::now();
    auto path = db_store::portfolio_db_path(app);
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        logging::warn(TARGET, "list_transactions: failed to open portfolio database: {}",
                      conn.error());
        return {};
    }
    auto number = native_utils::parse_numeric_row_id(item_id);
    if (!number) {
        logging::warn(TARGET, "list_transactions: invalid item_id '{}'", item_id);
        return {};
    }
    auto stmt = conn->db().prepare(
        fmt::format("{} WHERE item_id = ?1 ORDER BY date ASC, id ASC", TX_COLUMNS));
    if (!stmt) {
        trace("list_transactions: failed to prepare statement: " + stmt.error().message);
        return {};
    }
    if (auto r = stmt->bind_all({*number}); !r) {
        trace("list_transactions: failed to query transactions: " + r.error().message);
        return {};
    }
    auto rows = item_ops::collect_rows_with_logging<models::Transaction>(
        *stmt, map_transaction_row, "list_transactions", TARGET);
    const std::string name = item_ops::item_name_for_log(conn->db(), item_id);
    std::string line =
        fmt::format("list_transactions: loaded {} transactions for item='{}' item_id={}",
                    rows.size(), name, item_id);
    if (path) line += " from " + path->string();
    line += fmt::format(" in {} ms", ms_since(started));
    logging::write(logging::Level::Info, TARGET, line);
    return rows;
}

std::map<std::string, std::vector<models::Transaction>> list_all_transactions_grouped(
    db_store::AppHandle& app) {
    const auto started = Clock::now();
    auto path = db_store::portfolio_db_path(app);
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) {
        logging::warn(TARGET,
                      "list_all_transactions_grouped: failed to open portfolio database: {}",
                      conn.error());
        return {};
    }
    auto stmt =
        conn->db().prepare(fmt::format("{} ORDER BY item_id ASC, date ASC, id ASC", TX_COLUMNS));
    if (!stmt) {
        logging::warn(TARGET, "list_all_transactions_grouped: failed to prepare statement: {}",
                      stmt.error().message);
        return {};
    }
    auto rows = item_ops::collect_rows_with_logging<models::Transaction>(
        *stmt, map_transaction_row, "list_all_transactions_grouped", TARGET);
    std::map<std::string, std::vector<models::Transaction>> grouped;
    for (auto& tx : rows) grouped[tx.item_id].push_back(std::move(tx));
    std::string line =
        fmt::format("list_all_transactions_grouped: loaded {} transactions across {} items",
                    rows.size(), grouped.size());
    if (path) line += " from " + path->string();
    line += fmt::format(" in {} ms", ms_since(started));
    logging::write(logging::Level::Info, TARGET, line);
    return grouped;
}

std::expected<void, std::string> save_transaction(db_store::AppHandle& app,
                                                  models::Transaction tx) {
    MD_TRY(item_ops::require_item_edges());
    trace("save_transaction: saving transaction for item_id: " + tx.item_id);
    if (tx.item_id == native_utils::TOTAL_ITEM_ID) {
        trace("save_transaction: rejected - cannot save transactions for Total");
        return std::unexpected(std::string(TOTAL_REFUSED));
    }
    MD_ASSIGN_OR_RETURN(auto conn, open_seeded(app));
    const db_store::Connection& db = conn.db();
    const bool mirror = item_ops::read_ops_settings().auto_mirror_clearing_transaction;
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx)
        return std::unexpected("failed to open SQLite transaction: " + sql_tx.error().message);
    auto change = native_utils::CashSeriesChange::none();
    if (auto r = persist_transaction_in_sqlite_tx(db, std::move(tx), mirror, &change); !r) return r;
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

models::QtyAndCost get_qty_and_cost(db_store::AppHandle& app, std::string_view item_id) {
    auto conn = db_store::open_portfolio_db_read(app);
    if (!conn) return {};
    auto number = native_utils::parse_numeric_row_id(item_id);
    if (!number) return {};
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
        if (!type || !quantity || !price || !taxes) continue;
        double q = quantity->value_or(0.0);
        if (*type == "buy") {
            if (!(q > 0.0)) continue;
            const double u = price->value_or(0.0) + taxes->value_or(0.0) / q;
            tranches.push_back({q, u});
            running += q * u;
        } else if (*type == "sell") {
            if (!(q > 0.0) || tranches.empty()) continue;
            while (q > 0.0 && !tranches.empty()) {
                Tranche& front = tranches.front();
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
    out.cost_basis = running > 0.0 ? running : 0.0;
    return out;
}

}  // namespace morrowdesk::tx_ops
