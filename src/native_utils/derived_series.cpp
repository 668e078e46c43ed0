// The computations behind the Clearing Account balance series, the held quantity and the Total
// snapshot, over rows the SQL side has read in date order.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "native_utils/native_utils.hpp"

namespace morrowdesk::native_utils {

void FifoHeldQuantity::buy(double quantity) { lots_.push_back(quantity); }

void FifoHeldQuantity::sell(double quantity) {
    // Sales consume the oldest lots first; a sale beyond them is ignored, so holdings never go
    // negative and a later buy starts from zero.
    double left = quantity;
    while (front_ < lots_.size()) {
        if (lots_[front_] > left) {
            lots_[front_] -= left;
            break;
        }
        left -= lots_[front_];
        ++front_;
        if (left <= 0.0) break;
    }
    if (front_ == lots_.size()) clear();
}

double FifoHeldQuantity::held() const {
    double held = 0.0;
    for (std::size_t i = front_; i < lots_.size(); ++i) held += lots_[i];
    return held;
}

void FifoHeldQuantity::clear() {
    lots_.clear();
    front_ = 0;
}

double compute_fifo_held_quantity(std::span<const HeldQuantityRow> rows) {
    FifoHeldQuantity lots;
    for (const HeldQuantityRow& row : rows) {
        const double quantity = row.quantity.value_or(0.0);
        if (!(quantity > 0.0)) continue;
        if (row.type == "buy") {
            lots.buy(quantity);
        } else if (row.type == "sell") {
            lots.sell(quantity);
        }
    }
    return lots.held();
}

namespace {

std::optional<double> cash_row_result(double balance, std::string_view type,
                                      const std::optional<double>& quantity_value,
                                      const std::optional<double>& price_value,
                                      const std::optional<double>& amount,
                                      const std::optional<double>& taxes_value) {
    const double taxes = taxes_value.value_or(0.0);
    if (amount && std::isfinite(*amount)) {
        if (type == "dividend") return balance + (*amount - taxes);
        if (type == "buy" || type == "credit") return balance + *amount;
        if (type == "sell" || type == "debit") return balance - *amount;
        return std::nullopt;
    }
    if ((type != "buy" && type != "sell") || !quantity_value) return std::nullopt;
    const double quantity = *quantity_value;
    const double price = price_value.value_or(1.0);
    if (!std::isfinite(quantity) || !std::isfinite(price)) return std::nullopt;
    if (type == "buy") return balance + (quantity * price + taxes);
    return balance - (quantity * price - taxes);
}

}  // namespace

std::optional<double> apply_cash_row(double balance, std::string_view type,
                                     const std::optional<double>& quantity,
                                     const std::optional<double>& price,
                                     const std::optional<double>& amount,
                                     const std::optional<double>& taxes) {
    // A row whose figures would take the balance past the double's range (only a file written
    // without the bound of the writers holds such figures) does not count: the series never
    // turns infinite or NaN.
    auto next = cash_row_result(balance, type, quantity, price, amount, taxes);
    if (next && !std::isfinite(*next)) return std::nullopt;
    return next;
}

std::vector<CashBalancePoint> compute_cash_balance_series(std::span<const CashTxRow> rows) {
    std::unordered_set<std::string_view> ids;
    for (const CashTxRow& row : rows) ids.insert(row.id);

    std::vector<CashBalancePoint> points;
    double balance = 0.0;
    for (const CashTxRow& row : rows) {
        const bool transfer = row.type == "debit" || row.type == "credit";
        // The two halves of a transfer inside the Clearing Account would cancel each other;
        // the mirrored half is left out. A mirror of another item's booking still counts.
        if (transfer && row.mirror_tx_id && ids.contains(*row.mirror_tx_id)) continue;
        auto next =
            apply_cash_row(balance, row.type, row.quantity, row.price, row.amount, row.taxes);
        if (!next) continue;
        balance = *next;
        points.push_back({row.date, balance});
    }
    return points;
}

TotalSnapshot compute_total_snapshot(std::span<const HeldItemValue> items,
                                     const std::optional<LatestQuote>& cash) {
    TotalSnapshot snapshot;
    auto note_time = [&](std::int64_t timestamp) {
        snapshot.latest_timestamp =
            std::max(snapshot.latest_timestamp.value_or(timestamp), timestamp);
    };
    for (const HeldItemValue& item : items) {
        if (!item.latest || !(item.held_quantity > 0.0)) continue;
        // A value beyond the double's range (figures stored without the writers' bound) is
        // left out rather than turning the Total infinite.
        const double total = snapshot.total + item.latest->price * item.held_quantity;
        if (!std::isfinite(total)) continue;
        snapshot.total = total;
        note_time(item.latest->timestamp);
    }
    if (cash && std::isfinite(cash->price) && std::isfinite(snapshot.total + cash->price)) {
        snapshot.cash = cash->price;
        snapshot.total += cash->price;
        note_time(cash->timestamp);
    }
    return snapshot;
}

std::string total_snapshot_timestamp(const TotalSnapshot& snapshot) {
    // Stamped with the newest quote it was computed from, so it never lies in the future.
    return snapshot.latest_timestamp ? epoch_seconds_to_quote_timestamp(*snapshot.latest_timestamp)
                                     : now_utc_timestamp_millis_zero();
}

std::string total_snapshot_log_message(const TotalSnapshot& snapshot, std::string_view timestamp,
                                       std::int64_t elapsed_ms) {
    return fmt::format(
        "upsert_total_investment_snapshot: total={:.2f}, cash={:.2f} ({}) took {} ms",
        snapshot.total, snapshot.cash, timestamp, elapsed_ms);
}

}  // namespace morrowdesk::native_utils
