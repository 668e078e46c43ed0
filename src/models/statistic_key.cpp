// Statistic keys: texts, order and the lenient recognition in free text.

#include "base/base.hpp"
#include "models/statistics_codec.hpp"

namespace morrowdesk::models {

// The names in EnumDesc carry no values of their own, so they must stay in the enum's order.
std::string_view statistic_key_text(StatisticKey key) { return codec::enum_text(key); }

const std::array<StatisticKey, 9>& all_statistic_keys() {
    // Built once and returned by reference; a new key must be added here too, or parsing never
    // finds it.
    static const std::array<StatisticKey, 9> keys = {
        StatisticKey::market_cap,     StatisticKey::trailing_pe,      StatisticKey::forward_pe,
        StatisticKey::price_to_sales, StatisticKey::price_to_book,    StatisticKey::beta,
        StatisticKey::dividend_yield, StatisticKey::ex_dividend_date, StatisticKey::expense_ratio};
    return keys;
}

std::optional<StatisticKey> parse_statistic_key(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    // For example, " TRAILINGPE " gives trailing_pe; empty text matches nothing.
    for (StatisticKey key : all_statistic_keys()) {
        if (base::ascii_iequals(t, statistic_key_text(key))) return key;
    }
    return std::nullopt;
}

}  // namespace morrowdesk::models
