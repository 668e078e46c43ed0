#pragma once
// Financial statistics of portfolio items: importing them from a statistics server (download,
// extraction per selector mode, storing), reading them, and the user's own entries.
//
//   auto out = statistics_ops::fetch_item_statistics(app, "7", std::nullopt, std::nullopt);
//   auto saved = statistics_ops::save_item_statistics(app, "7", entries);  // replaces the set
//   auto ex = statistics_ops::extract_statistics(body, server);  // never fails as a call

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "models/fwd.hpp"
#include "models/retrieval.hpp"

namespace morrowdesk::quote_ops {
struct QuoteDownloadServices;
}

namespace morrowdesk::statistics_ops {

inline constexpr std::string_view TARGET = "app_lib::statistics_ops";

// ---------------------------------------------------------------------------------------------
// Extraction

struct StatisticsExtraction {
    std::vector<models::TableRuleMatchOut> matches;
    std::optional<std::string> selector_result;  // what the selectors found (server test)
    std::optional<std::string> error;            // why the extraction as a whole failed
};

// One match record per enabled rule (or JSONPath), by the server's selector mode.
StatisticsExtraction extract_statistics(std::string_view body,
                                        const models::StatisticsServer& server);

// The lists of an import's log line.
struct StatisticsImportSummary {
    std::vector<std::string> parsed;
    std::vector<std::string> missing;
    std::vector<std::string> errors;
};
StatisticsImportSummary summarize_statistics_import(
    const models::StatisticsServer& server, const std::vector<models::TableRuleMatchOut>& matches);

// ---------------------------------------------------------------------------------------------
// Page download

// The page text for the symbol: rendered by the sidecar for script-rendered servers, else one
// GET through a client built by `downloads.make_client`. Failure texts are those of the quote
// page download, without its diagnostic suffix.
std::expected<std::string, std::string> download_statistics_body(
    const models::StatisticsServer& server, const std::string& symbol,
    const quote_ops::QuoteDownloadServices& downloads);
// The same with the process-wide download services.
std::expected<std::string, std::string> download_statistics_body(
    const models::StatisticsServer& server, const std::string& symbol);

// Tries a statistics server definition: download and extraction, every failure in the record.
// Read-only.
models::TestStatisticsServerResultOut test_statistics_server_impl(
    const models::StatisticsServer& server, const std::string& symbol,
    const quote_ops::QuoteDownloadServices& downloads);
models::TestStatisticsServerResultOut test_statistics_server_impl(
    const models::StatisticsServer& server, const std::string& symbol);

// ---------------------------------------------------------------------------------------------
// Stored statistics (connection level)

// The item's statistics sorted by key order; rows with unknown keys are left out.
std::expected<std::vector<models::ItemStatistic>, std::string> read_item_statistics(
    const db_store::Connection& conn, std::string_view item_id);
// Whether the row was inserted or its value, text or percent flag changed.
std::expected<bool, std::string> upsert_item_statistic(
    const db_store::Connection& conn, std::string_view item_id, models::StatisticKey key,
    std::optional<double> value, const std::optional<std::string>& raw, bool is_percent);
std::expected<void, std::string> write_statistics_metadata(const db_store::Connection& conn,
                                                           std::string_view item_id,
                                                           models::StatisticKey key,
                                                           models::StatisticSource source,
                                                           std::int64_t timestamp_ms);
// Stores the usable match records in one transaction; the keys stored, in first-stored order.
std::expected<std::vector<models::StatisticKey>, std::string> store_extracted_statistics(
    const db_store::Connection& conn, std::string_view item_id,
    const std::vector<models::TableRuleMatchOut>& matches, std::int64_t timestamp_ms);
// Replaces the item's whole set with the entries in one transaction; the statistics after it.
std::expected<std::vector<models::ItemStatistic>, std::string> save_item_statistics_with_conn(
    const db_store::Connection& conn, std::string_view item_id,
    const std::vector<models::ItemStatisticInput>& entries);

// "2026-03-01T09:15:02.481Z"; out-of-range values read as the epoch.
std::string format_statistic_timestamp(std::int64_t millis);

// ---------------------------------------------------------------------------------------------
// Commands

std::expected<models::FetchItemStatisticsOut, std::string> fetch_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::optional<std::string>& server_name, const std::optional<std::string>& request_symbol,
    const quote_ops::QuoteDownloadServices& downloads);
std::expected<models::FetchItemStatisticsOut, std::string> fetch_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::optional<std::string>& server_name,
    const std::optional<std::string>& request_symbol);
std::expected<models::ItemStatistics, std::string> get_item_statistics(db_store::AppHandle& app,
                                                                       const std::string& item_id);
std::expected<std::map<std::string, models::ItemStatistics>, std::string> list_all_item_statistics(
    db_store::AppHandle& app);
std::expected<models::ItemStatistics, std::string> save_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::vector<models::ItemStatisticInput>& entries);
std::expected<models::ItemStatistics, std::string> delete_item_statistic(db_store::AppHandle& app,
                                                                         const std::string& item_id,
                                                                         models::StatisticKey key);

}  // namespace morrowdesk::statistics_ops
