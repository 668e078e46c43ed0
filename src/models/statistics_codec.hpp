#pragma once
// The codec's field tables of item statistics and their keys. Include this where these records are
// read or written as JSON; their entry points are compiled once, in statistics_codec.cpp. A new
// member gets its line here as well.

#include "models/codec.hpp"
#include "models/statistics.hpp"

namespace morrowdesk::models {

template <>
struct EnumDesc<StatisticKey> {
    static constexpr std::string_view name = "StatisticKey";
    static constexpr std::array<std::string_view, 9> names = {
        "marketCap", "trailingPE",    "forwardPE",      "priceToSales", "priceToBook",
        "beta",      "dividendYield", "exDividendDate", "expenseRatio"};
};

template <>
struct EnumDesc<StatisticSource> {
    static constexpr std::string_view name = "StatisticSource";
    static constexpr std::array<std::string_view, 2> names = {"manual", "server"};
};

MD_RECORD(ItemStatistic, "", req("key", &R::key), opt("value", &R::value), opt("raw", &R::raw),
          req("isPercent", &R::is_percent), opt("source", &R::source),
          opt("updateTimestamp", &R::update_timestamp));

MD_RECORD(ItemStatistics, "", req("statistics", &R::statistics));

MD_RECORD(ItemStatisticInput, "", req("key", &R::key), opt("value", &R::value), dft("raw", &R::raw),
          dft("isPercent", &R::is_percent));

// clang-format off
#define MD_STATISTICS_RECORDS(X)                                          \
    X(StatisticKey) X(StatisticSource) X(ItemStatistic) X(ItemStatistics) \
    X(ItemStatisticInput)
// clang-format on
MD_STATISTICS_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
