#pragma once
// Results of quote, history and statistics retrievals and of server tests (written only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/statistics.hpp"

namespace morrowdesk::models {

// What reading a quote out of one page gives: the page itself, what the selector found and the
// fields. A quote run, a server test and the rendering sidecar's answer all carry these; each
// record's wire keys are its own (see the codecs).
struct QuoteExtraction {
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::optional<std::string> selector_result;
    std::optional<std::string> selector_error;
    std::optional<std::string> raw;
    std::optional<double> price;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    std::optional<std::string> error;
    bool operator==(const QuoteExtraction&) const = default;
};

struct QuoteResultOut {
    std::string symbol;
    std::optional<double> price;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    std::string timestamp;
    std::optional<std::string> error;  // "Cancelled" for an item the run cancelled
};

struct QuoteProgressOut {
    std::optional<std::string> request_id;
    std::string item_id;
    QuoteResultOut result;
};

struct HistoricalQuoteRowOut {
    std::string timestamp;
    double price = 0;
    std::optional<double> open;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> volume;
    // Set on a row whose date or price cannot be read: the timestamp holds the text as sent and
    // the import skips the row, which its preview counts as invalid.
    std::optional<std::string> error;
};

struct TableRuleMatchOut {
    std::string field;
    std::string row_label;
    std::optional<std::string> matched_label;
    std::optional<std::string> cell_text;
    std::optional<std::string> raw;
    std::optional<double> value;
    bool is_percent = false;
    std::optional<std::string> error;
};

struct TestServerResultOut : QuoteExtraction {
    // null: no rule list was evaluated; [] is a list without entries.
    std::optional<std::vector<TableRuleMatchOut>> table_matches;
};

struct HistoricalImportTestResultOut {
    std::string resolved_url;
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::vector<HistoricalQuoteRowOut> extracted_rows;
    std::optional<std::string> error;
};

struct TestStatisticsServerResultOut {
    std::uint64_t body_length = 0;
    std::string raw_body;
    std::optional<std::string> selector_result;
    std::vector<TableRuleMatchOut> matches;
    std::optional<std::string> error;
};

struct FetchItemStatisticsOut {
    std::vector<ItemStatistic> statistics;
    std::vector<TableRuleMatchOut> matches;
    std::optional<std::string> error;
};

}  // namespace morrowdesk::models
