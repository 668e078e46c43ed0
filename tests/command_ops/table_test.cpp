// The command table against the published index: every name, its thread kind and its
// argument keys in decoding order.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_ops/command_ops.hpp"

namespace co = morrowdesk::command_ops;

namespace {

// One row of the expected table. The argument string is compared with the output of describe_args
// as a whole, so spacing, order and suffixes must match exactly.
struct Expected {
    const char* name;
    co::ThreadKind kind;
    const char* args;  // "key:type", "?" for optional, "[]" for a list, in decoding order
};

constexpr auto M = co::ThreadKind::Main;
constexpr auto T = co::ThreadKind::Task;
constexpr auto B = co::ThreadKind::TaskBlocking;

// Rows are looked up by name, so their order and the group headings carry no meaning for the
// tests. A new command needs a row here and also changes the totals below: 99 overall, split into
// 80, 14 and 5 by thread kind, and for a blocking command the list of join texts as well.
const Expected INDEX[] = {
    // portfolio data
    {"list_items", M, ""},
    {"save_item", M, "item:InvestmentItem"},
    {"delete_item", M, "id:text"},
    {"duplicate_item_with_transactions", M, "sourceItemId:text"},
    {"list_transactions", M, "itemId:text"},
    {"list_all_transactions_grouped", M, ""},
    {"save_transaction", M, "tx:Transaction"},
    {"save_bulk_transactions", M, "txs:Transaction[]"},
    {"delete_transaction", M, "id:text"},
    {"delete_bulk_transactions", M, "ids:text[]"},
    {"get_qty_and_cost", M, "itemId:text"},
    {"list_recurring", M, "itemId:text"},
    {"save_recurring", M, "template:RecurringTransaction"},
    {"delete_recurring", M, "id:text"},
    {"generate_recurring_on_startup", M, ""},
    {"apply_split_formula", M, "payload:SplitApplyPayload"},
    {"get_quote_history", M, "itemId:text from:text to:text"},
    {"list_all_quotes", M, "itemId:text"},
    {"list_all_quotes_grouped", M, ""},
    {"save_quote", M, "row:QuoteHistoryRowIn"},
    {"save_bulk_quotes", M, "rows:QuoteHistoryRowIn[]"},
    {"delete_quote", M, "id:text"},
    {"delete_bulk_quotes", M, "ids:text[]"},
    {"replace_quotes", M, "deleteIds:text[] rows:QuoteHistoryRowIn[]"},
    {"get_latest_prices", M, ""},
    {"get_latest_prices_for_items", M, "itemIds:text[]"},
    {"get_quote_metrics_grouped", M, "timeframe:text"},
    {"get_quote_metrics_grouped_for_items", M, "timeframe:text itemIds:text[]"},
    // documents
    {"new_portfolio", M, ""},
    {"open_portfolio", M, ""},
    {"open_recent_portfolio", M, "filePath:text"},
    {"save_portfolio", B, ""},
    {"save_portfolio_as", M, ""},
    {"get_portfolio_dirty", M, ""},
    {"get_portfolio_path", M, ""},
    {"retry_portfolio_flush", M, ""},
    {"cancel_file_access_wait", M, ""},
    {"resolve_document_conflict", B, "keepMine:flag"},
    {"get_portfolio_repair_target", M, "filePath:text"},
    {"repair_portfolio", M, "filePath:text"},
    {"prepare_startup_portfolio", M, ""},
    // settings and server lists
    {"get_settings", M, ""},
    {"save_settings", M, "settings:AppSettings"},
    {"save_import_server", M, "server:ImportServer"},
    {"delete_server", M, "name:text"},
    {"delete_import_server", M, "name:text"},
    {"list_statistics_servers", M, ""},
    {"save_statistics_server", M, "server:StatisticsServer"},
    {"delete_statistics_server", M, "name:text"},
    // application shell
    {"get_app_version", M, ""},
    {"get_build_number", M, ""},
    {"get_runtime_platform", M, ""},
    {"get_help_text", M, ""},
    {"get_release_notes_text", M, ""},
    {"get_oss_licenses_text", M, ""},
    {"get_installer_license_text", M, ""},
    {"open_about", M, ""},
    {"quit_app", M, ""},
    {"log_info", M, "message:text"},
    {"log_frontend_error", M, "message:text"},
    // import, export and log
    {"pick_csv_file", M, "title:text"},
    {"export_csv", M, "payload:ExportPayload suggestedName:text"},
    {"export_excel", M, "payload:ExportPayload suggestedName:text"},
    {"open_body", M, "body:text mimeHint:text"},
    {"open_url", M, "url:text"},
    {"get_log_path", M, ""},
    {"read_log_content", M, ""},
    {"show_log_file", M, ""},
    // Drive
    {"connect_google_drive", T, ""},
    {"disconnect_google_drive", T, ""},
    {"drive_connection_status", M, ""},
    {"list_drive_files", T, "pageToken:text?"},
    {"choose_drive_portfolio_destination", M, "filename:text"},
    {"download_drive_portfolio", T, "fileId:text operationId:text destinationPath:text?"},
    {"open_drive_managed_portfolio", T,
     "manifestFileId:text operationId:text replaceLinkedLocal:flag destinationPath:text?"},
    {"list_drive_portfolio_links", M, ""},
    {"save_and_link_to_google_drive", T, "name:text operationId:text"},
    {"sync_drive_portfolio", T, "operationId:text resolution:text?"},
    // retrieval and statistics
    {"fetch_quotes", T, "items:InvestmentItem[] servers:QuoteServer[] requestId:text?"},
    {"cancel_fetch_quotes", M, "requestId:text?"},
    {"test_server", T, "server:QuoteServer symbol:text"},
    {"download_historical_quotes", T,
     "server:ImportServer symbol:text fromDate:text toDate:text itemName:text?"},
    {"test_historical_import_config", T,
     "server:ImportServer symbol:text fromDate:text toDate:text"},
    {"test_statistics_server", T, "server:StatisticsServer symbol:text"},
    {"fetch_item_statistics", T, "itemId:text serverName:text? requestSymbol:text?"},
    {"get_item_statistics", M, "itemId:text"},
    {"list_all_item_statistics", M, ""},
    {"save_item_statistics", M, "itemId:text entries:ItemStatisticInput[]"},
    {"delete_item_statistic", M, "itemId:text key:StatisticKey"},
    // JavaScript runtime
    {"get_js_runtime_status", M, ""},
    {"cancel_js_runtime_install", M, ""},
    // inside the dispatcher
    {"health_status", M, ""},
    {"list_servers", M, ""},
    {"list_import_servers", M, ""},
    {"save_server", M, "server:QuoteServer"},
    {"get_js_runtime_download_plan", B, "request:JsRuntimeInstallRequest?"},
    {"install_js_runtime", B, "request:JsRuntimeInstallRequest?"},
    {"uninstall_js_runtime", B, ""},
    {"get_url_content_length_head", T, "url:text"},
};

// Writes the arguments of a real row in the notation of the index, so that both can be compared as
// text. The list mark comes before the optional mark. For example, replace_quotes gives
// "deleteIds:text[] rows:QuoteHistoryRowIn[]", list_drive_files gives "pageToken:text?", and a
// command without arguments gives an empty string.
std::string describe_args(const co::CommandRow& row) {
    std::string out;
    for (const auto& a : row.args) {
        // The separator goes in front of every argument but the first, which leaves no space at
        // the end to spoil the comparison.
        if (!out.empty()) out += ' ';
        out += std::string(a.key) + ":" + std::string(a.type) + (a.list ? "[]" : "") +
               (a.optional ? "?" : "");
    }
    return out;
}

}  // namespace

// Compares in one direction, from the index to the table, and relies on the two sizes for the
// other: with 99 distinct names on each side and every index name found, the table can hold no
// command that the index lacks.
TEST(CommandTable, MatchesTheIndexNameByName) {
    const auto table = co::command_table();
    std::map<std::string_view, const co::CommandRow*> by_name;
    for (const auto& row : table) {
        // emplace leaves an existing entry alone and returns false, so a repeated name is reported
        // here and the first row stays in the map.
        EXPECT_TRUE(by_name.emplace(row.name, &row).second) << "duplicate " << row.name;
    }
    ASSERT_EQ(std::size(INDEX), 99u);
    EXPECT_EQ(table.size(), 99u);
    for (const auto& e : INDEX) {
        auto it = by_name.find(e.name);
        // This has to stop the test, because the lines below dereference the iterator.
        ASSERT_NE(it, by_name.end()) << e.name;
        EXPECT_EQ(it->second->kind, e.kind) << e.name;
        EXPECT_EQ(describe_args(*it->second), e.args) << e.name;
        const bool blocking = e.kind == co::ThreadKind::TaskBlocking;
        // A join error text must be present exactly for the blocking kind. A text on a Main or
        // Task row fails just as a missing one on a TaskBlocking row does.
        EXPECT_EQ(!it->second->join_error.empty(), blocking) << e.name;
    }
}

// Checks totals over the real table without using the index, so a wrong thread kind entered in
// both places still shows up in the counts.
TEST(CommandTable, SplitsThreadKindsAndNameLengthsAsPublished) {
    std::map<co::ThreadKind, int> kinds;
    // The set is sorted, so its first and last elements are the shortest and longest name lengths.
    std::set<std::size_t> lengths;
    for (const auto& row : co::command_table()) {
        ++kinds[row.kind];
        lengths.insert(row.name.size());
    }
    // Reading a kind that no row has creates a zero in the map, so the check fails with a count of
    // 0 instead of a missing key. The three numbers add up to the 99 rows.
    EXPECT_EQ(kinds[co::ThreadKind::Main], 80);
    EXPECT_EQ(kinds[co::ThreadKind::Task], 14);
    EXPECT_EQ(kinds[co::ThreadKind::TaskBlocking], 5);
    // Eight characters is the length of quit_app, open_url and log_info; 35 is
    // get_quote_metrics_grouped_for_items.
    EXPECT_EQ(*lengths.begin(), 8u);
    EXPECT_EQ(*lengths.rbegin(), 35u);
    // These are the gaps near the long end: 32 is taken by duplicate_item_with_transactions and 34
    // by choose_drive_portfolio_destination, with nothing at 30, 31 or 33.
    for (std::size_t absent : {30u, 31u, 33u}) EXPECT_FALSE(lengths.contains(absent)) << absent;
}

TEST(CommandTable, JoinFailuresNameTheirCommand) {
    std::map<std::string_view, std::string_view> joins;
    for (const auto& row : co::command_table()) {
        // Only rows with a text are collected, so the comparison below also fails when a command
        // outside the expected five gains one.
        if (!row.join_error.empty()) joins[row.name] = row.join_error;
    }
    // The texts are compared to the last character, including the colon and the space at the end.
    // The two document commands use a short wording, while the three runtime commands begin with
    // their full name.
    const std::map<std::string_view, std::string_view> expected = {
        {"save_portfolio", "save task failed: "},
        {"resolve_document_conflict", "resolve task failed: "},
        {"get_js_runtime_download_plan", "get_js_runtime_download_plan task join error: "},
        {"install_js_runtime", "install_js_runtime task join error: "},
        {"uninstall_js_runtime", "uninstall_js_runtime task join error: "},
    };
    EXPECT_EQ(joins, expected);
}

TEST(Events, TheTwentyFourNamesAreDistinct) {
    // A set drops repeats, so two equal names in a list of 24 would leave 23. The three lookups
    // that follow then pin the exact spelling of a few names.
    std::set<std::string_view> names(co::events::ALL.begin(), co::events::ALL.end());
    EXPECT_EQ(names.size(), 24u);
    EXPECT_TRUE(names.contains("menu:portfolio-changed"));
    EXPECT_TRUE(names.contains("drive:transfer-progress"));
    EXPECT_TRUE(names.contains("portfolio:data-changed"));
}
