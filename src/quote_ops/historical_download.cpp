// Historical quotes: the date range, the request URL, the download and the two commands built
// on them (the import's download and the import server editor's try-out).

#include <fmt/format.h>

#include "base/base.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "native_utils/native_utils.hpp"
#include "quote_ops/quote_ops.hpp"
#include "quote_ops/text_decode.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"

namespace morrowdesk::quote_ops {
namespace {

// Turns a symbol and two calendar dates into one HTTP request, and the reply into historical rows.
// The dates become a span of epoch seconds in local time, the span and the date parts are written
// into the server's URL template, and a page getter from the passed factory fetches the result.
// Both entry points at the end share that download and hand the decoded text to
// parse_historical_rows and then to sort_and_dedup_historical_rows. They differ on unreadable
// content: the import logs it and returns an error, while the try-out reports it inside a
// successful result, beside the raw body.
constexpr std::int64_t LAST_SECOND_OF_DAY = 86399;

// The search resumes behind the inserted text, so a replacement equal to its own placeholder still
// ends: an unreadable date has {fromYear} replaced by {fromYear}. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Header names match without regard to ASCII case and the first match wins.
std::optional<std::string> content_type_of(const HttpPageResponse& response) {
    for (const auto& [name, value] : response.headers)
        if (base::ascii_iequals(name, "Content-Type")) return value;
    return std::nullopt;
}

// A name made up of whitespace counts as missing, and the log lines then show the symbol.
std::string item_label(std::string_view symbol, const std::optional<std::string>& item_name) {
    if (item_name) {
        const std::string_view trimmed = models::trim_unicode_whitespace(*item_name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(symbol);
}

}  // namespace

// The span is inclusive at both ends and equal dates are allowed. Where local time is UTC,
// 2024-03-01 to 2024-03-01 gives 1709251200 and 1709337599, the first and last second of that day.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string>
parse_local_date_range_to_epoch_seconds(std::string_view from_date, std::string_view to_date) {
    const auto from = native_utils::parse_year_month_day(from_date);
    if (!from)
        return std::unexpected(fmt::format("Invalid fromDate '{}': {}", from_date, from.error()));
    const auto to = native_utils::parse_year_month_day(to_date);
    if (!to) return std::unexpected(fmt::format("Invalid toDate '{}': {}", to_date, to.error()));
    if (*to < *from) return std::unexpected(std::string("toDate must be on or after fromDate"));
    const auto start = native_utils::resolve_local_date_time(*from, 0);
    if (!start) return std::unexpected(std::string("Failed to resolve start local date-time"));
    const auto end = native_utils::resolve_local_date_time(*to, LAST_SECOND_OF_DAY);
    if (!end) return std::unexpected(std::string("Failed to resolve end local date-time"));
    return std::pair{*start, *end};
}

// Month and day are padded to two digits, so 2024-03-05 gives 2024, 03 and 05. For a date that
// cannot be read the parts are the placeholders themselves, so the substitution leaves the URL's
// tokens as they were.
DateParts iso_date_parts_or_placeholders(std::string_view date, std::string_view prefix) {
    if (const auto d = native_utils::parse_year_month_day(date))
        return {std::to_string(d->year), fmt::format("{:02}", d->month),
                fmt::format("{:02}", d->day)};
    return {fmt::format("{{{}Year}}", prefix), fmt::format("{{{}Month}}", prefix),
            fmt::format("{{{}Day}}", prefix)};
}

std::string resolve_historical_url(std::string_view url, std::string_view symbol,
                                   std::int64_t from_epoch, std::int64_t to_epoch,
                                   std::string_view interval, std::string_view from_date,
                                   std::string_view to_date) {
    std::string out = native_utils::build_quote_url(url, symbol);
    replace_all(out, "{fromEpochSec}", std::to_string(from_epoch));
    replace_all(out, "{toEpochSec}", std::to_string(to_epoch));
    const DateParts from = iso_date_parts_or_placeholders(from_date, "from");
    replace_all(out, "{fromYear}", from.year);
    replace_all(out, "{fromMonth}", from.month);
    replace_all(out, "{fromDay}", from.day);
    const DateParts to = iso_date_parts_or_placeholders(to_date, "to");
    replace_all(out, "{toYear}", to.year);
    replace_all(out, "{toMonth}", to.month);
    replace_all(out, "{toDay}", to.day);
    // The interval goes in last, so text in it that looks like a date token is not substituted in
    // turn.
    replace_all(out, "{interval}", interval);
    return out;
}

std::expected<HistoricalBody, std::string> download_historical_body_with_url(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const PageGetterFactory& make_client) {
    if (models::trim_unicode_whitespace(server.url).empty())
        return std::unexpected(std::string("Import server URL is missing"));
    // Reading the range first also proves both dates readable, so the URL built next gets real
    // year, month and day parts, and a bad date ends the call before a client is built.
    MD_ASSIGN_OR_RETURN(const auto range,
                        parse_local_date_range_to_epoch_seconds(from_date, to_date));
    std::string url = resolve_historical_url(server.url, symbol, range.first, range.second,
                                             server.interval, from_date, to_date);
    // The client carries the connect and overall time limits, so a silent service ends too.
    MD_ASSIGN_OR_RETURN(auto get, make_client
                                      ? make_client()
                                      : std::unexpected(download_service_missing("make_client")));
    auto response = (get)(url);
    if (!response) return std::unexpected("Historical request failed: " + response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("Historical request failed: HTTP " +
                               sidecar_runtime::status_with_reason(response->status));
    // A body that broke off is refused even with a good status, because the part received could
    // parse as a shorter list of rows that looks complete.
    if (response->body_error)
        return std::unexpected("Historical response body error: " + *response->body_error);
    return HistoricalBody{server,
                          detail::decode_response_text(response->body, content_type_of(*response)),
                          std::move(url)};
}

std::expected<std::vector<models::HistoricalQuoteRowOut>, std::string> download_historical_quotes(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const std::optional<std::string>& item_name,
    const PageGetterFactory& make_client) {
    const std::string label = item_label(symbol, item_name);
    logging::info(TARGET, "historical import download starting item='{}' server='{}' from={} to={}",
                  label, server.name, from_date, to_date);
    // Download and parse failures both leave through here, so the starting line in the log is
    // followed by a failed line whenever no finished line comes.
    auto fail = [&](std::string error)
        -> std::expected<std::vector<models::HistoricalQuoteRowOut>, std::string> {
        logging::warn(TARGET, "historical import download failed item='{}' server='{}': {}", label,
                      server.name, error);
        return std::unexpected(std::move(error));
    };
    auto body = download_historical_body_with_url(server, symbol, from_date, to_date, make_client);
    if (!body) return fail(std::move(body.error()));
    auto rows = parse_historical_rows(body->text, body->server);
    if (!rows) return fail(std::move(rows.error()));
    // The parser keeps the body's order. Sorting before the log line makes its row count the one
    // returned: duplicates gone, unreadable rows included.
    sort_and_dedup_historical_rows(*rows);
    logging::info(TARGET,
                  "historical import download finished item='{}' server='{}' rows={} url='{}'",
                  label, server.name, rows->size(), body->resolved_url);
    return std::move(*rows);
}

// A failed download is this function's error. A body that arrived but cannot be parsed is a
// success with out.error set, so the caller still gets the URL and the text to look at.
std::expected<models::HistoricalImportTestResultOut, std::string> test_historical_import_config(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const PageGetterFactory& make_client) {
    MD_ASSIGN_OR_RETURN(auto body, download_historical_body_with_url(server, symbol, from_date,
                                                                     to_date, make_client));
    models::HistoricalImportTestResultOut out;
    if (auto rows = parse_historical_rows(body.text, body.server)) {
        sort_and_dedup_historical_rows(*rows);
        out.extracted_rows = std::move(*rows);
    } else {
        out.error = std::move(rows.error());
    }
    out.resolved_url = std::move(body.resolved_url);
    // Taken before the text is moved out below; it counts the bytes of the decoded text, not those
    // received.
    out.body_length = body.text.size();
    out.raw_body = std::move(body.text);
    return out;
}

}  // namespace morrowdesk::quote_ops
