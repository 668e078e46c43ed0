#pragma once
// Stored quotes: history rows, the latest price and the per-item quote metrics.

#include <cstdint>
#include <optional>
#include <string>

namespace morrowdesk::models {

// Written only. Timestamps as "%Y-%m-%dT%H:%M:%S.000Z".
struct QuoteHistoryRow {
    std::string id;
    std::string item_id;
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
};

// Read only; `id` is "" for a quote not stored yet.
struct QuoteHistoryRowIn {
    std::string id;
    std::string item_id;
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    bool operator==(const QuoteHistoryRowIn&) const = default;
};

struct LatestPrice {
    std::string item_id;
    double price = 0;
    std::string timestamp;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
};

struct QuoteMetricsRow {
    std::string item_id;
    std::uint64_t quote_count = 0;
    std::optional<std::string> latest_timestamp;
    std::optional<double> latest_price;
    std::optional<std::string> previous_timestamp;
    std::optional<double> previous_price;
    std::optional<std::string> timeframe_timestamp;
    std::optional<double> timeframe_price;
};

}  // namespace morrowdesk::models
