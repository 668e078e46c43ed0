#pragma once
// The codec's field tables of the investment item. Include this where these records are read or
// written as JSON; their entry points are compiled once, in item_codec.cpp. A new member gets its
// line here as well.

#include "models/codec.hpp"
#include "models/item.hpp"

namespace morrowdesk::models {

MD_RECORD(InvestmentItem,
          "Represents an investment item (stock, ETF, crypto, currency, etc.).\n"
          "Owned by the user and tracked in the portfolio database.",
          req("id", &R::id), req("symbol", &R::symbol), req("name", &R::name),
          req("category", &R::category), opt("color", &R::color), opt("note", &R::note),
          opt("serverId", &R::server_id), opt("importServerId", &R::import_server_id),
          opt("importSymbol", &R::import_symbol),
          opt("statisticsServerId", &R::statistics_server_id),
          opt("statisticsSymbol", &R::statistics_symbol),
          req("currencyConversionEnabled", &R::currency_conversion_enabled),
          opt("currencyConversionItemId", &R::currency_conversion_item_id),
          req("isSystem", &R::is_system));

// clang-format off
#define MD_ITEM_RECORDS(X) X(InvestmentItem)
// clang-format on
MD_ITEM_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
