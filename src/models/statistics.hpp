#pragma once
// Item statistics, their keys and the rules on those keys.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowdesk::models {

enum class StatisticKey {
    market_cap,
    trailing_pe,
    forward_pe,
    price_to_sales,
    price_to_book,
    beta,
    dividend_yield,
    ex_dividend_date,
    expense_ratio,
};

enum class StatisticSource { manual, server };

struct ItemStatistic {
    StatisticKey key = StatisticKey::market_cap;
    std::optional<double> value;
    std::optional<std::string> raw;
    bool is_percent = false;
    std::optional<StatisticSource> source;
    std::optional<std::string> update_timestamp;  // "%Y-%m-%dT%H:%M:%S%.3fZ"
    bool operator==(const ItemStatistic&) const = default;
};

struct ItemStatistics {
    std::vector<ItemStatistic> statistics;
};

struct ItemStatisticInput {
    StatisticKey key = StatisticKey::market_cap;
    std::optional<double> value;
    std::optional<std::string> raw;
    bool is_percent = false;
    bool operator==(const ItemStatisticInput&) const = default;
};

// The text of a statistic key ("marketCap", ...).
std::string_view statistic_key_text(StatisticKey key);
// The nine keys in their fixed order.
const std::array<StatisticKey, 9>& all_statistic_keys();
// Lenient recognition in free text: Unicode white space trimmed, ASCII letters compared without
// case; none when the text names no key. The JSON readers are exact and do not use this.
std::optional<StatisticKey> parse_statistic_key(std::string_view text);

}  // namespace morrowdesk::models
