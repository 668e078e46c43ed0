// Lenient recognition of statistic keys in free text.

#include <gtest/gtest.h>

#include "models/statistics_codec.hpp"

namespace m = morrowdesk::models;

// Trimming covers Unicode white space, but case folding covers ASCII letters only. Separators
// inside the text are not removed, so "trailing PE" matches no key.
TEST(StatisticKeyParse, TrimsUnicodeWhiteSpaceAndFoldsAsciiCaseOnly) {
    using K = m::StatisticKey;
    struct Case {
        std::string text;
        std::optional<K> expected;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x80Beta"
    // would swallow the B and the e.
    const Case cases[] = {
        {"\ttrailingpe\n", K::trailing_pe},
        {"PRICETOBOOK", K::price_to_book},
        {"\xC2\xA0"
         "exdividenddate"
         "\xC2\xA0",
         K::ex_dividend_date},
        {"\xE3\x80\x80"
         "Beta"
         "\xE2\x80\xA8",
         K::beta},
        {"TrailingPE", K::trailing_pe},
        {"marketCap", K::market_cap},
        {"expenseRatio \x0B", K::expense_ratio},
        {"trailing PE", std::nullopt},
        {"trailing_pe", std::nullopt},
        {"trailingPE.", std::nullopt},
        {"pe", std::nullopt},
        {"P/E", std::nullopt},
        {" \t\xC2\xA0 ", std::nullopt},
        {"", std::nullopt},
        {"b\xC3\xA9ta", std::nullopt},
        {"bet\xC3\x80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(m::parse_statistic_key(c.text), c.expected) << c.text;
}

// The order is fixed because output and error messages list the keys in it.
TEST(StatisticKeyParse, KeysKeepTheirFixedOrderAndTexts) {
    std::string joined;
    // A comma follows every key, so the expected text ends in one too.
    for (auto k : m::all_statistic_keys()) joined += std::string(m::statistic_key_text(k)) + ",";
    EXPECT_EQ(joined,
              "marketCap,trailingPE,forwardPE,priceToSales,priceToBook,beta,dividendYield,"
              "exDividendDate,expenseRatio,");
    EXPECT_EQ(m::write_record(std::vector<m::StatisticKey>{m::StatisticKey::beta}), R"(["beta"])");
}
