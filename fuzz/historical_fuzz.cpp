// The historical price parsers (CSV and JSON bodies), the timestamp reader and CSV records.
// Input: line 1 a time text, then the body, read both as CSV and as JSON.

#include "fuzz_input.hpp"
#include "models/models.hpp"
#include "quote_ops/quote_ops.hpp"

namespace models = morrowdesk::models;
namespace quote_ops = morrowdesk::quote_ops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = morrowdesk::fuzz::split_lines(data, size, 1);
    (void)quote_ops::parse_timestamp_string(in.lines[0]);
    (void)quote_ops::parse_csv_record(in.lines[0], ',');
    (void)quote_ops::parse_csv_record(in.lines[0], ';');

    models::ImportServer csv;
    csv.format = "csv";
    csv.time_field = "Date";
    csv.price_field = "Close";
    csv.open_field = "Open";
    csv.volume_field = "Volume";
    csv.number_format = "de";
    (void)quote_ops::parse_historical_rows(in.rest, csv);

    models::ImportServer json;
    json.format = "json";
    json.time_field = "data[].t";
    json.price_field = "data[].close";
    json.high_field = "data[].h";
    (void)quote_ops::parse_historical_rows(in.rest, json);
    json.time_field = "timestamp";
    json.price_field = "close";
    (void)quote_ops::parse_historical_rows(in.rest, json);
    return 0;
}
