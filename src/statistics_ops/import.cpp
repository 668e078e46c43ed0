// The statistics page download, the import of one item and the server test.
#include <fmt/format.h>

#include <chrono>

#include "base/base.hpp"
#include "item_ops/item_ops.hpp"
#include "logging/logging.hpp"
#include "models/json_error.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"
#include "models/sidecar.hpp"
#include "models/statistics.hpp"
#include "native_utils/native_utils.hpp"
#include "portfolio_ops/writeback.hpp"
#include "quote_ops/quote_ops.hpp"
#include "server_config_store/server_config_store.hpp"
#include "sidecar_runtime/sidecar_runtime.hpp"
#include "statistics_ops/statistics_ops.hpp"

namespace morrowdesk::statistics_ops {

namespace {

std::string import_trimmed(std::string_view text) {
    return std::string(models::trim_unicode_whitespace(text));
}

// Puts the separator between parts only, so an empty list leaves the log's brackets empty:
// "updated=[]".
std::string import_join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// The sidecar only renders the page: a table-mode definition without any extraction settings.
models::QuoteServer render_only_server(const models::StatisticsServer& server) {
    // Fields not set here keep their defaults. The name, URL and number format are copied from the
    // statistics server; its rules and paths are not, because extract_statistics applies them to
    // the returned body.
    models::QuoteServer q;
    q.name = server.name;
    q.url = server.url;
    q.number_format = server.number_format;
    q.selector_mode = models::QuoteSelectorMode::table;
    q.js_rendered = true;
    return q;
}

// Owns copies of the columns, so it outlives the connection it was read from. The two optionals
// keep NULL apart from an empty text.
struct ItemRow {
    std::string name;
    std::string symbol;
    std::optional<std::string> statistics_server_id;
    std::optional<std::string> statistics_symbol;
};

// An absent row, an SQL error and a column of the wrong type all give nullopt, and
// fetch_item_statistics reports each as "Item not found". The CAST lets the text "7" match an id
// stored as the integer 7.
std::optional<ItemRow> read_item(const db_store::Connection& conn, const std::string& item_id) {
    auto stmt = conn.prepare(
        "SELECT name, symbol, statistics_server_id, statistics_symbol FROM items "
        "WHERE CAST(id AS TEXT) = ?1");
    // The explicit optional picks the text overload of bind; a plain std::string would convert to
    // SqlValue as well.
    if (!stmt || !stmt->bind(1, std::optional<std::string_view>(item_id))) return std::nullopt;
    auto step = stmt->step();
    if (!step || !*step) return std::nullopt;
    // Strict reads: name and symbol must be TEXT, so a NULL in either rejects the row, while the
    // two statistics columns may be NULL.
    auto name = stmt->column_text(0);
    auto symbol = stmt->column_text(1);
    auto server = stmt->column_opt_text(2);
    auto stat_symbol = stmt->column_opt_text(3);
    if (!name || !symbol || !server || !stat_symbol) return std::nullopt;
    return ItemRow{std::move(*name), std::move(*symbol), std::move(*server),
                   std::move(*stat_symbol)};
}

// Wall-clock milliseconds since the Unix epoch, used as the timestamp of an import.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Gets the page either from the sidecar, for servers that need JavaScript, or with a plain HTTP
// request. Both ways return just the body text, so extraction need not know which was used.
std::expected<std::string, std::string> download_statistics_body(
    const models::StatisticsServer& server, const std::string& symbol,
    const quote_ops::QuoteDownloadServices& downloads) {
    if (server.js_rendered) {
        // The sidecar gets the symbol separately from the definition. If the service is unset, the
        // error names it instead of calling an empty function.
        std::expected<models::JsSidecarResponse, std::string> answer =
            downloads.sidecar ? downloads.sidecar(render_only_server(server), symbol, {})
                              : std::unexpected(quote_ops::download_service_missing("sidecar"));
        if (!answer) return std::unexpected(std::move(answer.error()));
        // Only an empty body is a failure, and then the sidecar's own message is preferred to the
        // general one. A body that arrives together with an error is still used.
        if (answer->raw_body.empty()) {
            if (answer->error && !answer->error->empty())
                return std::unexpected(std::move(*answer->error));
            return std::unexpected(std::string("jsRendered sidecar returned an empty body"));
        }
        return std::move(answer->raw_body);
    }
    const std::string url = native_utils::build_quote_url(server.url, symbol);
    MD_ASSIGN_OR_RETURN(auto get,
                        downloads.make_client
                            ? downloads.make_client()
                            : std::unexpected(quote_ops::download_service_missing("make_client")));
    auto response = (get)(url);
    if (!response) return std::unexpected("HTTP response error: " + response.error());
    // Accepts 200 to 299, so a 304 or a 404 fails here, before its body is read.
    if (response->status < 200 || response->status > 299)
        return std::unexpected("HTTP response error " +
                               sidecar_runtime::status_with_reason(response->status));
    auto body = quote_ops::read_http_response_body(std::move(*response));
    if (!body) return std::unexpected(std::move(body.error().text));
    return std::move(body->text);
}

std::expected<std::string, std::string> download_statistics_body(
    const models::StatisticsServer& server, const std::string& symbol) {
    return download_statistics_body(server, symbol, quote_ops::quote_download_services());
}

// Downloads and extracts without touching the database. A failed download leaves only error set; a
// failed extraction still returns the raw body, so the user can see what the rules were applied
// to.
models::TestStatisticsServerResultOut test_statistics_server_impl(
    const models::StatisticsServer& server, const std::string& symbol,
    const quote_ops::QuoteDownloadServices& downloads) {
    models::TestStatisticsServerResultOut out;
    auto body = download_statistics_body(server, symbol, downloads);
    if (!body) {
        out.error = std::move(body.error());
        return out;
    }
    auto extraction = extract_statistics(*body, server);
    // Extraction and length both need the body, so they come before the move that hands it to
    // raw_body.
    out.body_length = body->size();
    out.raw_body = std::move(*body);
    out.selector_result = std::move(extraction.selector_result);
    out.matches = std::move(extraction.matches);
    out.error = std::move(extraction.error);
    return out;
}

models::TestStatisticsServerResultOut test_statistics_server_impl(
    const models::StatisticsServer& server, const std::string& symbol) {
    return test_statistics_server_impl(server, symbol, quote_ops::quote_download_services());
}

// Reads the item, picks server and symbol, downloads, stores, then reads the statistics back. Only
// setup and database failures are returned as unexpected. A failed download or extraction is
// reported in the result's error field, next to the item's stored statistics.
std::expected<models::FetchItemStatisticsOut, std::string> fetch_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::optional<std::string>& server_name, const std::optional<std::string>& request_symbol,
    const quote_ops::QuoteDownloadServices& downloads) {
    MD_ASSIGN_OR_RETURN(auto path, db_store::portfolio_db_path(app));
    // Taken once and passed to both opens, so the open after the download asks for the portfolio
    // the item was read from, not for whichever is current by then.
    const std::uint64_t generation = db_store::portfolio_generation(path);

    ItemRow item;
    {
        MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db_for_path(app, path, generation));
        auto row = read_item(conn.db(), item_id);
        if (!row) return std::unexpected("Item not found: " + item_id);
        item = std::move(*row);
    }  // no connection is held during the download

    // A given server_name wins even when blank: it then fails below instead of falling back to the
    // item's server. The reference may point into item, which therefore must stay unchanged while
    // it is used.
    const std::optional<std::string>& chosen_name =
        server_name ? server_name : item.statistics_server_id;
    // Trimming serves only the blank test; the lookup below compares the name as it stands, so
    // surrounding spaces prevent a match.
    if (!chosen_name || import_trimmed(*chosen_name).empty())
        return std::unexpected(std::string("Statistics server not configured"));
    std::optional<models::StatisticsServer> server;
    for (auto& s : server_config_store::read_statistics_servers()) {
        // The first server of that name wins. It is moved out because the list lives only as long
        // as the loop.
        if (s.name == *chosen_name) {
            server = std::move(s);
            break;
        }
    }
    if (!server) return std::unexpected("Statistics server not found: " + *chosen_name);

    // A given request_symbol replaces the item's statistics symbol even when blank, and a blank
    // choice falls back to the item's main symbol. With request "  ", statistics symbol "AB.C" and
    // symbol "AB", the import uses "AB".
    const std::optional<std::string>& preferred =
        request_symbol ? request_symbol : item.statistics_symbol;
    std::string symbol = preferred ? import_trimmed(*preferred) : std::string();
    if (symbol.empty()) symbol = item.symbol;
    // The fallback symbol was not trimmed, so it is tested here; if it is not blank, it is used
    // with its spaces.
    if (import_trimmed(symbol).empty())
        return std::unexpected(std::string("Statistics symbol is empty"));

    // Built for the log line only; download_statistics_body builds its own.
    const std::string url = native_utils::build_quote_url(server->url, symbol);
    logging::info(TARGET,
                  "statistics import starting item_id={} item='{}' symbol={} server='{}' "
                  "url='{}' js_rendered={}",
                  item_id, item.name, symbol, server->name, url, server->js_rendered);

    std::vector<models::TableRuleMatchOut> matches;
    std::optional<std::string> error;
    // A download error is kept, not returned, so the steps below still run with empty matches, log
    // the failure and return the statistics already stored.
    if (auto body = download_statistics_body(*server, symbol, downloads)) {
        auto extraction = extract_statistics(*body, *server);
        logging::info(TARGET, "statistics import downloaded item='{}' server='{}' body_bytes={}",
                      item.name, server->name, body->size());
        matches = std::move(extraction.matches);
        error = std::move(extraction.error);
    } else {
        error = std::move(body.error());
    }

    // The portfolio may have been switched or reloaded during the download.
    MD_ASSIGN_OR_RETURN(auto conn, db_store::open_portfolio_db_for_path(app, path, generation));
    // stored holds the keys that were written. With none, no flush is scheduled, unlike
    // save_item_statistics, which schedules one after every successful save.
    MD_ASSIGN_OR_RETURN(auto stored,
                        store_extracted_statistics(conn.db(), item_id, matches, now_ms()));
    if (!stored.empty())
        portfolio_ops::schedule_portfolio_flush_after_change(app, "fetch_item_statistics");

    // After a failed download there are no matches, so every enabled key is listed as missing.
    const auto summary = summarize_statistics_import(*server, matches);
    std::vector<std::string> updated;
    for (auto key : stored) updated.emplace_back(models::statistic_key_text(key));
    std::string line = fmt::format(
        "statistics import finished item='{}' server='{}' updated=[{}] parsed=[{}] missing=[{}]",
        item.name, server->name, import_join(updated, ", "), import_join(summary.parsed, ", "),
        import_join(summary.missing, ", "));
    if (!summary.errors.empty())
        line += fmt::format(" errors=[{}]", import_join(summary.errors, "; "));
    if (error) line += fmt::format(" error='{}'", *error);
    // One failed match is enough for a warning, even when other keys were stored.
    logging::write(!summary.errors.empty() || error ? logging::Level::Warn : logging::Level::Info,
                   TARGET, line);

    // Read back after the store and after logging, so the result shows the database's state and
    // the log line is written even if this read fails.
    MD_ASSIGN_OR_RETURN(auto statistics, read_item_statistics(conn.db(), item_id));
    return models::FetchItemStatisticsOut{std::move(statistics), std::move(matches),
                                          std::move(error)};
}

std::expected<models::FetchItemStatisticsOut, std::string> fetch_item_statistics(
    db_store::AppHandle& app, const std::string& item_id,
    const std::optional<std::string>& server_name,
    const std::optional<std::string>& request_symbol) {
    return fetch_item_statistics(app, item_id, server_name, request_symbol,
                                 quote_ops::quote_download_services());
}

}  // namespace morrowdesk::statistics_ops
