// Per-item reference rows of the portfolio table, built in one pass over the ordered scan.

#include <limits>

#include "models/quote.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {
namespace {

// Folds a scan that is grouped by item, newest row first, into one record per item.
// build_quote_metrics_from_ordered_rows pulls rows through a callback, keeps one accumulator for
// the item being read, and pushes its record when the item id changes or the scan ends. The
// accumulator takes the latest quote from an item's first row, the previous quote from its second,
// and the timeframe reference from the rows as they pass. The order is not checked here: an item
// whose rows were split apart would yield several records.
constexpr std::int64_t SECONDS_PER_DAY = 86400;

struct Point {
    std::int64_t timestamp = 0;
    double price = 0;
};

// The state of one item while its rows go by (newest first).
class QuoteMetricsAccumulator {
public:
    QuoteMetricsAccumulator(const QuoteMetricsSourceRow& first,
                            std::optional<std::int64_t> window_seconds)
        : item_id_(first.item_id),
          latest_{first.timestamp, first.price},
          oldest_{first.timestamp, first.price},
          timeframe_enabled_(window_seconds.has_value()) {
        // The window counts back from the item's latest quote, not from the present: a latest
        // quote on day 100 with a 7-day window puts the cutoff on day 93. A subtraction that
        // overflows pins the cutoff to the lowest value instead.
        if (timeframe_enabled_ &&
            __builtin_sub_overflow(first.timestamp, *window_seconds, &cutoff_)) {
            cutoff_ = std::numeric_limits<std::int64_t>::min();
        }
    }

    std::int64_t item_id() const { return item_id_; }

    void add(const QuoteMetricsSourceRow& row) {
        ++quote_count_;
        const Point point{row.timestamp, row.price};
        if (!previous_) previous_ = point;
        // Rows get older as they pass, so the first one at or before the cutoff is the closest to
        // it and must not be replaced by later rows.
        if (!timeframe_ && timeframe_enabled_ && row.timestamp <= cutoff_) timeframe_ = point;
        oldest_ = point;
    }

    models::QuoteMetricsRow into_row() const {
        models::QuoteMetricsRow out;
        out.item_id = std::to_string(item_id_);
        out.quote_count = quote_count_;
        out.latest_timestamp = native_utils::epoch_seconds_to_quote_timestamp(latest_.timestamp);
        out.latest_price = latest_.price;
        if (previous_) {
            out.previous_timestamp =
                native_utils::epoch_seconds_to_quote_timestamp(previous_->timestamp);
            out.previous_price = previous_->price;
        }
        // Without a window, or with a history shorter than it, the oldest row stands in; for an
        // item with a single row that is the latest quote itself.
        const Point& reference = timeframe_ ? *timeframe_ : oldest_;
        out.timeframe_timestamp =
            native_utils::epoch_seconds_to_quote_timestamp(reference.timestamp);
        out.timeframe_price = reference.price;
        return out;
    }

private:
    std::int64_t item_id_;
    // Starts at 1 because the constructor consumes the first row, which never passes through add.
    std::uint64_t quote_count_ = 1;
    Point latest_;
    Point oldest_;
    std::optional<Point> previous_;
    std::optional<Point> timeframe_;
    bool timeframe_enabled_;
    std::int64_t cutoff_ = 0;
};

}  // namespace

std::optional<std::int64_t> timeframe_days(std::string_view timeframe) {
    if (timeframe == "1w") return 7;
    if (timeframe == "1m") return 30;
    if (timeframe == "3m") return 91;
    if (timeframe == "6m") return 182;
    if (timeframe == "1y") return 365;
    if (timeframe == "2y") return 730;
    if (timeframe == "5y") return 1826;
    if (timeframe == "max") return std::nullopt;
    return 365;
}

std::vector<models::QuoteMetricsRow> build_quote_metrics_from_ordered_rows(
    const std::function<bool(QuoteMetricsSourceRow&)>& next,
    std::optional<std::int64_t> window_seconds) {
    std::vector<models::QuoteMetricsRow> out;
    std::optional<QuoteMetricsAccumulator> current;
    for (QuoteMetricsSourceRow row; next(row);) {
        if (current && current->item_id() == row.item_id) {
            current->add(row);
            continue;
        }
        if (current) out.push_back(current->into_row());
        current.emplace(row, window_seconds);
    }
    if (current) out.push_back(current->into_row());
    return out;
}

std::optional<std::int64_t> timeframe_window_seconds(std::string_view timeframe) {
    auto days = timeframe_days(timeframe);
    if (!days) return std::nullopt;
    return *days * SECONDS_PER_DAY;
}

}  // namespace morrowdesk::quote_ops
