// Statistic keys: texts, order and the lenient recognition in free text.

#include "models/models.hpp"

namespace morrowdesk::models {
namespace {

// Decodes one UTF-8 character at s[i]; returns its length (1 for a byte that starts no valid
// sequence, which is then never white space).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFFFFFF;
        return 1;
    }
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            cp = 0xFFFFFFFF;
            return 1;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t n = decode_at(text, begin, cp);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        char32_t cp;
        std::size_t n = decode_at(text, i, cp);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string_view statistic_key_text(StatisticKey key) { return codec::enum_text(key); }

const std::array<StatisticKey, 9>& all_statistic_keys() {
    static const std::array<StatisticKey, 9> keys = {
        StatisticKey::market_cap,    StatisticKey::trailing_pe,      StatisticKey::forward_pe,
        StatisticKey::price_to_sales, StatisticKey::price_to_book,   StatisticKey::beta,
        StatisticKey::dividend_yield, StatisticKey::ex_dividend_date, StatisticKey::expense_ratio};
    return keys;
}

std::optional<StatisticKey> parse_statistic_key(std::string_view text) {
    std::string_view t = trim_unicode_whitespace(text);
    for (StatisticKey key : all_statistic_keys()) {
        std::string_view name = statistic_key_text(key);
        if (name.size() != t.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < t.size() && same; ++k) same = ascii_lower(t[k]) == ascii_lower(name[k]);
        if (same) return key;
    }
    return std::nullopt;
}

}  // namespace morrowdesk::models
