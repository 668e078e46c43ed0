// Server definitions: the statistic-path and disabled-key rules and the server-list readers.

#include <algorithm>

#include "models/servers_codec.hpp"

namespace morrowdesk::models {

// The switch only selects a member, by pointer so that no optional is copied; the checks after it
// are shared by all keys. For example, "  $.cap " under market_cap gives "$.cap", while "   "
// gives no path. There is no default branch, so a new StatisticKey without a case here also ends
// up with no path.
std::optional<std::string> path_for(const StatisticsJsonPath& paths, StatisticKey key) {
    const std::optional<std::string>* field = nullptr;
    switch (key) {
        case StatisticKey::market_cap:
            field = &paths.market_cap;
            break;
        case StatisticKey::trailing_pe:
            field = &paths.trailing_pe;
            break;
        case StatisticKey::forward_pe:
            field = &paths.forward_pe;
            break;
        case StatisticKey::price_to_sales:
            field = &paths.price_to_sales;
            break;
        case StatisticKey::price_to_book:
            field = &paths.price_to_book;
            break;
        case StatisticKey::beta:
            field = &paths.beta;
            break;
        case StatisticKey::dividend_yield:
            field = &paths.dividend_yield;
            break;
        case StatisticKey::ex_dividend_date:
            field = &paths.ex_dividend_date;
            break;
        case StatisticKey::expense_ratio:
            field = &paths.expense_ratio;
            break;
    }
    // The pointer is tested first because `*field` may only be read once a case has matched; the
    // second test is for an unset optional.
    if (!field || !*field) return std::nullopt;
    std::string_view trimmed = trim_unicode_whitespace(**field);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// An empty list enables every key, and duplicates make no difference. The result says nothing
// about whether a path exists: an enabled key can still get none from path_for.
bool is_key_enabled(const StatisticsServer& server, StatisticKey key) {
    return std::find(server.disabled_keys.begin(), server.disabled_keys.end(), key) ==
           server.disabled_keys.end();
}

std::expected<ServerConfigFile, JsonTextError> parse_server_config_json(std::string_view text) {
    return parse_record_text_at<ServerConfigFile>(text);
}

// The template argument sets the expected root: here a bare list of servers, not the object with
// three lists that parse_server_config_json reads.
std::expected<std::vector<QuoteServer>, JsonTextError> parse_quote_servers_json(
    std::string_view text) {
    return parse_record_text_at<std::vector<QuoteServer>>(text);
}

std::expected<std::vector<ImportServer>, JsonTextError> parse_import_servers_json(
    std::string_view text) {
    return parse_record_text_at<std::vector<ImportServer>>(text);
}

std::expected<std::vector<StatisticsServer>, JsonTextError> parse_statistics_servers_json(
    std::string_view text) {
    return parse_record_text_at<std::vector<StatisticsServer>>(text);
}

// Only builds the text; storing it is left to the caller.
std::string write_server_config_file(const ServerConfigFile& file) {
    return write_record_indented(file);
}

}  // namespace morrowdesk::models
