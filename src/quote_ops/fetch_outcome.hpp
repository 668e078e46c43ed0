#pragma once
// Private to quote_ops (and its tests): the records a quote run hands from the download to the
// store. Kept out of quote_ops.hpp so that its users do not see the item and result records.

#include <cstdint>
#include <optional>
#include <string>

#include "models/item.hpp"
#include "models/retrieval.hpp"
#include "quote_ops/quote_ops.hpp"

namespace morrowdesk::quote_ops {

struct QuoteFetchOutcome {
    models::InvestmentItem item;
    models::QuoteResultOut result;
    std::optional<std::string> server_url;
    std::optional<std::uint64_t> downloaded_size;
};

struct StoredQuote {
    models::QuoteResultOut result;
    bool emit_event = true;
    // The item's closing "quote update finished/failed" line.
    bool log_outcome = true;
};

}  // namespace morrowdesk::quote_ops
