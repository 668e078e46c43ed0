#pragma once
// The codec's field tables of holdings and split application. Include this where these records are
// read or written as JSON; their entry points are compiled once, in holding_codec.cpp. A new member
// gets its line here as well.

#include "models/codec.hpp"
#include "models/holding.hpp"

namespace morrowdesk::models {

MD_RECORD(QtyAndCost, "", req("quantity", &R::quantity), req("costBasis", &R::cost_basis));

MD_RECORD(SplitApplyPayload, "", req("itemId", &R::item_id), req("formula", &R::formula),
          req("startDate", &R::start_date), req("endDate", &R::end_date),
          req("startAt", &R::start_at), req("endAt", &R::end_at),
          req("affectedQuoteIds", &R::affected_quote_ids));

MD_RECORD(SplitApplyResult, "", req("updatedQuotes", &R::updated_quotes),
          req("updatedTransactions", &R::updated_transactions));

// clang-format off
#define MD_HOLDING_RECORDS(X) X(QtyAndCost) X(SplitApplyPayload) X(SplitApplyResult)
// clang-format on
MD_HOLDING_RECORDS(MD_CODEC_EXTERN)

}  // namespace morrowdesk::models
