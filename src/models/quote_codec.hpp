#pragma once
// The codec's field tables of stored quotes, latest prices and quote metrics. Include this where
// these records are read or written as JSON; their entry points are compiled once, in
// quote_codec.cpp. A new member gets its line here as well.

#include "models/codec.hpp"
#include "models/quote.hpp"

namespace morrowdesk::models {

MD_RECORD(QuoteHistoryRow,
          "Historical price record for an investment item at a specific timestamp.",
          req("id", &R::id), req("item_id", &R::item_id), req("timestamp", &R::timestamp),
          req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(QuoteHistoryRowIn, "", req("id", &R::id), req("item_id", &R::item_id),
          req("timestamp", &R::timestamp), req("price", &R::price), opt("open", &R::open),
          opt("low", &R::low), opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(LatestPrice, "", req("item_id", &R::item_id), req("price", &R::price),
          req("timestamp", &R::timestamp), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

MD_RECORD(QuoteMetricsRow, "", req("item_id", &R::item_id), req("quote_count", &R::quote_count),
          opt("latest_timestamp", &R::latest_timestamp), opt("latest_price", &R::latest_price),
          opt("previous_timestamp", &R::previous_timestamp),
          opt("previous_price", &R::previous_price),
          opt("timeframe_timestamp", &R::timeframe_timestamp),
          opt("timeframe_price", &R::timeframe_price));

// clang-format off
#define MD_QUOTE_RECORDS(X)                                                   \
    X(QuoteHistoryRow) X(QuoteHistoryRowIn) X(LatestPrice) X(QuoteMetricsRow)
// clang-format on
MD_QUOTE_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
