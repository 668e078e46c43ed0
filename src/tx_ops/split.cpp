// Split / formula application: quotes of the chosen ids and the buys and sells of the range are
// rescaled, and their mirrors recomputed, in one SQLite transaction.

#include <fmt/format.h>

#include <unordered_set>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "models/holding.hpp"
#include "models/transaction.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "tx_ops/tx_ops.hpp"

namespace morrowdesk::tx_ops {
namespace {

using db_store::nullable_value;
using db_store::SqliteError;
using db_store::SqlValue;

// One quote as read, before scaling. Only the price is required; the optional figures keep NULL
// apart from 0.
struct QuoteRow {
    std::int64_t row_id = 0;
    double price = 0.0;
    std::optional<double> open, min, max, volume;
};

// One buy or sell as read. The date is in epoch seconds, so it compares directly with the parsed
// bounds, and mirror is the id of the linked booking, empty when there is none.
struct TxRow {
    std::string id;
    std::string type;
    std::int64_t date = 0;
    std::optional<double> quantity, price, taxes;
    std::optional<std::string> mirror;
};

// Prepares, binds and runs one statement, with the same prefix before any error. The number of
// rows hit is not reported, so an UPDATE that matches nothing counts as success.
std::expected<void, std::string> run(const db_store::Connection& conn, std::string_view sql,
                                     const std::vector<SqlValue>& values, std::string_view prefix) {
    auto fail = [&](const SqliteError& e) {
        return std::unexpected(std::string(prefix) + e.message);
    };
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind_all(values); !r) return fail(r.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    return {};
}

// NULL stays NULL and 0 stays 0; other values go through the formula.
std::expected<std::optional<double>, std::string> scaled_bound(std::string_view formula,
                                                               const std::optional<double>& v) {
    if (!v || *v == 0.0) return v;
    MD_ASSIGN_OR_RETURN(auto r, native_utils::eval_split_formula(formula, *v));
    return r;
}

}  // namespace

// Rescales quotes first, then bookings with their mirrors, and returns how many of each were
// rewritten. A quote must lie in the range and be among the chosen ids; bookings are picked by
// range alone. Prices go through the formula, while volumes and quantities move by the inverse
// ratio, so price times quantity stays the same.
std::expected<models::SplitApplyResult, std::string> apply_split_formula(
    db_store::AppHandle& app, const models::SplitApplyPayload& payload) {
    MD_TRY(item_ops::require_item_edges());
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db(app));
    const db_store::Connection& db = conn.db();

    // Bounds and item id are parsed before the transaction begins, so bad input is refused without
    // writing split results.
    auto start = native_utils::normalize_quote_timestamp_epoch_seconds(payload.start_at);
    if (!start) {
        return std::unexpected(
            fmt::format("invalid split start_at '{}': {}", payload.start_at, start.error()));
    }
    // A start later than the end is not an error: no row falls in the range and both counts stay
    // 0.
    auto end = native_utils::normalize_quote_timestamp_epoch_seconds(payload.end_at);
    if (!end) {
        return std::unexpected(
            fmt::format("invalid split end_at '{}': {}", payload.end_at, end.error()));
    }
    auto item = native_utils::parse_numeric_row_id(payload.item_id);
    if (!item) return std::unexpected(fmt::format("invalid split item_id: {}", payload.item_id));
    // Ids are compared as decimal text, so "7" matches row 7 and "007" does not. As a set it also
    // ignores repeated ids, and a quote is scaled once.
    const std::unordered_set<std::string> affected(payload.affected_quote_ids.begin(),
                                                   payload.affected_quote_ids.end());
    const std::string& f = payload.formula;

    // Everything below is one unit: a failing row leaves the portfolio as it was, so the split
    // can simply be applied again.
    auto sql_tx = db_store::Transaction::begin(db);
    if (!sql_tx)
        return std::unexpected("failed to open SQLite transaction: " + sql_tx.error().message);

    models::SplitApplyResult result;

    // Collected in full before the first update, because the updates change the table this query
    // reads and SQLite leaves it undefined what a running SELECT then sees.
    std::vector<QuoteRow> quotes;
    {
        // Both bounds are inclusive, as in the test for the bookings further down.
        auto stmt = db.prepare(
            "SELECT row_id, price, open, min, max, volume FROM quote_history "
            "WHERE item_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3");
        if (!stmt)
            return std::unexpected("failed to prepare split-quote query: " + stmt.error().message);
        if (auto r = stmt->bind_all({*item, *start, *end}); !r) {
            return std::unexpected("failed to read split-quote rows: " + r.error().message);
        }
        for (;;) {
            auto step = stmt->step();
            if (!step)
                return std::unexpected("failed to read split-quote rows: " + step.error().message);
            if (!*step) break;
            auto id = stmt->column_int(0);
            auto price = stmt->column_real(1);
            auto open = stmt->column_opt_real(2);
            auto min = stmt->column_opt_real(3);
            auto max = stmt->column_opt_real(4);
            auto volume = stmt->column_opt_real(5);
            // A row with a column that cannot be read as expected is passed over, whereas a failed
            // step ends the whole split.
            if (!id || !price || !open || !min || !max || !volume) continue;
            quotes.push_back({*id, *price, *open, *min, *max, *volume});
        }
    }
    for (const QuoteRow& q : quotes) {
        const std::string id_text = std::to_string(q.row_id);
        if (!affected.contains(id_text)) continue;
        auto price = native_utils::eval_split_formula(f, q.price);
        if (!price) return std::unexpected(price.error());
        MD_ASSIGN_OR_RETURN(auto open, scaled_bound(f, q.open));
        MD_ASSIGN_OR_RETURN(auto min, scaled_bound(f, q.min));
        MD_ASSIGN_OR_RETURN(auto max, scaled_bound(f, q.max));
        std::optional<double> volume;
        // With a formula that halves, a price of 100 becomes 50 and a volume of 1000 becomes 1000
        // * (100 / 50) = 2000, so the traded value stays 100000. A missing volume stays missing.
        if (q.volume) volume = *q.volume * (q.price / *price);
        // A formula may scale a figure past what may be stored (or past the double's range).
        if (auto r = native_utils::check_quote_figures(*price, open, min, max, volume); !r) {
            return std::unexpected(
                fmt::format("split result for quote {} refused: {}", q.row_id, r.error()));
        }
        MD_TRY(run(db,
                   "UPDATE quote_history SET price = ?1, open = ?2, min = ?3, max = ?4, "
                   "volume = ?5 WHERE row_id = ?6",
                   {*price, nullable_value(open), nullable_value(min), nullable_value(max),
                    nullable_value(volume), q.row_id},
                   "failed to update split-adjusted quote: "));
        ++result.updated_quotes;
    }

    std::vector<TxRow> txs;
    {
        // Loads the buys and sells of all dates; the range is applied in the loop below. Mirrors
        // are reached through mirror_tx_id.
        auto stmt = db.prepare(
            "SELECT id, type, date, quantity, price, taxes, mirror_tx_id FROM tx "
            "WHERE item_id = ?1 AND type IN ('buy', 'sell') ORDER BY date ASC, id ASC");
        if (!stmt) {
            return std::unexpected("failed to prepare split-transaction query: " +
                                   stmt.error().message);
        }
        if (auto r = stmt->bind_all({*item}); !r) {
            return std::unexpected("failed to read split-transaction rows: " + r.error().message);
        }
        for (;;) {
            auto step = stmt->step();
            if (!step) {
                return std::unexpected("failed to read split-transaction rows: " +
                                       step.error().message);
            }
            if (!*step) break;
            auto id = stmt->column_int(0);
            auto type = stmt->column_text(1);
            auto date = stmt->column_int(2);
            auto quantity = stmt->column_opt_real(3);
            auto price = stmt->column_opt_real(4);
            auto taxes = stmt->column_opt_real(5);
            auto mirror = stmt->column_opt_int(6);
            if (!id || !type || !date || !quantity || !price || !taxes || !mirror) continue;
            TxRow row{std::to_string(*id), std::move(*type), *date, *quantity, *price, *taxes, {}};
            // The outer value says that the column was readable, the inner one that it was not
            // NULL, hence the two dereferences.
            if (*mirror) row.mirror = std::to_string(**mirror);
            txs.push_back(std::move(row));
        }
    }
    for (const TxRow& t : txs) {
        // Compared as instants: the bounds may carry any offset.
        if (t.date < *start || t.date > *end) continue;
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // prices. Such a booking keeps its figures, its mirror is left alone and it is not
        // counted.
        if (!t.price || !(*t.price > 0.0)) continue;
        MD_ASSIGN_OR_RETURN(auto price, native_utils::eval_split_formula(f, *t.price));
        std::optional<double> quantity;
        // Ten units at 100 become 10 * (100 / 50) = 20 units at 50, worth 1000 before and after. A
        // missing quantity stays missing.
        if (t.quantity) quantity = *t.quantity * (*t.price / price);
        {
            // Built only for the check, which runs before the row is updated. Taxes are included
            // but not scaled.
            models::Transaction scaled;
            scaled.type = t.type;
            scaled.quantity = quantity;
            scaled.price = price;
            scaled.taxes = t.taxes;
            if (auto r = native_utils::check_transaction_figures(scaled); !r) {
                return std::unexpected(
                    fmt::format("split result for transaction {} refused: {}", t.id, r.error()));
            }
        }
        MD_TRY(run(db, "UPDATE tx SET quantity = ?1, price = ?2 WHERE id = ?3",
                   {nullable_value(quantity), price, t.id},
                   "failed to update split-adjusted transaction: "));
        // The mirror is recomputed from the figures just written, so the pair stays in agreement.
        // A missing quantity or missing taxes count as 0 here, while the booking itself keeps its
        // NULL.
        if (t.mirror) {
            models::Transaction source;
            source.quantity = quantity.value_or(0.0);
            source.price = price;
            source.taxes = t.taxes.value_or(0.0);
            // The query admits only buy and sell, so whatever is not a sell is a buy.
            const native_utils::MirrorAmount m =
                native_utils::mirror_amount(t.type == "sell" ? "sell" : "buy", source);
            MD_TRY(run(db, "UPDATE tx SET type = ?1, amount = ?2 WHERE id = ?3",
                       {m.type, m.amount, *t.mirror},
                       "failed to update split-adjusted mirror transaction: "));
        }
        // Counts the booking once; its mirror is not counted separately.
        ++result.updated_transactions;
    }

    // The derived series commit with the rewritten bookings, never after them.
    native_utils::refresh_derived_snapshots(
        db, item_ops::read_ops_settings().disable_intraday_quote_storage);
    // The counts reach the caller only if this commit holds; on failure the error takes their
    // place and no flush is scheduled.
    if (auto r = sql_tx->commit(); !r) {
        return std::unexpected("failed to commit SQLite transaction save: " + r.error().message);
    }
    portfolio_ops::schedule_portfolio_flush_after_change(app, "apply_split_formula");
    return result;
}

}  // namespace morrowdesk::tx_ops
