// Statistic keys: texts, order and the lenient recognition in free text.

#include "models/statistics_codec.hpp"

namespace morrowdesk::models {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view statistic_key_text(StatisticKey key) { return codec::enum_text(key); }

const std::array<StatisticKey, 9>& all_statistic_keys() {
    static const std::array<StatisticKey, 9> keys = {
        StatisticKey::market_cap,     StatisticKey::trailing_pe,      StatisticKey::forward_pe,
        StatisticKey::price_to_sales, StatisticKey::price_to_book,    StatisticKey::beta,
        StatisticKey::dividend_yield, StatisticKey::ex_dividend_date, StatisticKey::expense_ratio};
    return keys;
}

std::optional<StatisticKey> parse_statistic_key(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    for (StatisticKey key : all_statistic_keys()) {
        std::string_view name = statistic_key_text(key);
        if (name.size() != t.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < t.size() && same; ++k)
            same = ascii_lower(t[k]) == ascii_lower(name[k]);
        if (same) return key;
    }
    return std::nullopt;
}

}  // namespace morrowdesk::models
