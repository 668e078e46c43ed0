/*
 * Plain value types whose numbers start at 0; holding_codec.hpp pairs their members with JSON
 * keys, so a new member needs a line there.
 */
#pragma once
// Holdings and the stock-split rewrite of quotes and bookings.

#include <cstdint>
#include <string>
#include <vector>

namespace morrowdesk::models {

struct QtyAndCost {
    double quantity = 0;
    double cost_basis = 0;
};

struct SplitApplyPayload {
    std::string item_id;
    std::string formula;
    std::string start_date;
    std::string end_date;
    std::string start_at;
    std::string end_at;
    std::vector<std::string> affected_quote_ids;
    bool operator==(const SplitApplyPayload&) const = default;
};

// A default-constructed result reports that nothing was updated.
struct SplitApplyResult {
    std::uint64_t updated_quotes = 0;
    std::uint64_t updated_transactions = 0;
};

}  // namespace morrowdesk::models
