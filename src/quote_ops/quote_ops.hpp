#pragma once
// Quotes: stored quotes of the active portfolio (writes under the one-quote-per-day rule,
// listings, latest prices) and reading quotes out of downloaded pages (HTML rules, HTML
// table rules, JSONPath over JSON bodies), the page download and the quote update run.
//
//   if (auto r = quote_ops::save_quote(app, row); !r) show(r.error());
//   auto rows = quote_ops::get_quote_history(app, "7", from, to);  // oldest first
//   auto latest = quote_ops::get_latest_prices(app);               // one per item, none future
//   auto q = quote_ops::extract_quote_fields(std::move(body), server);  // never fails as a call
//   if (q.price) use(*q.price); else report(*q.error);
//   auto nodes = quote_ops::evaluate_json_path("$.data[-1].price", doc);  // expected<nodes, text>
//   auto results = quote_ops::fetch_and_store_quotes(app, items, servers);  // one per item
//   auto metrics = quote_ops::get_quote_metrics_grouped(app, "1m");  // cached per file+timeframe

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db_store/db_store.hpp"
#include "item_ops/item_ops.hpp"
#include "models/fwd.hpp"
#include "models/retrieval.hpp"
#include "models/servers.hpp"

namespace morrowdesk::quote_ops {

inline constexpr std::string_view TARGET = "app_lib::quote_ops";

// Shared with the booking listings; they live in item_ops so that tx_ops can use them too.
using item_ops::collect_rows_with_logging;
using item_ops::for_each_row_by_item;
using item_ops::item_name_for_log;
using item_ops::RowFailures;

// ---------------------------------------------------------------------------------------------
// Commands

std::expected<void, std::string> save_quote(db_store::AppHandle& app,
                                            const models::QuoteHistoryRowIn& row);
// All or nothing.
std::expected<void, std::string> save_bulk_quotes(
    db_store::AppHandle& app, const std::vector<models::QuoteHistoryRowIn>& rows);
// Deletes the given quotes and stores the rows in one SQLite transaction: all or nothing, so a
// rebuilt series never leaves a gap where the old one was (the Total history's Apply).
std::expected<void, std::string> replace_quotes(db_store::AppHandle& app,
                                                const std::vector<std::string>& delete_ids,
                                                const std::vector<models::QuoteHistoryRowIn>& rows);

// save_bulk_quotes for rows that arrive batch by batch (the command line's import of a large
// file): every batch goes into one SQLite transaction, so memory stays bounded by the batch and
// the import stays all or nothing. Nothing is opened until the first row; destroyed without a
// successful commit(), nothing is stored.
class BulkQuoteWriter {
public:
    // `announced`: the caller has logged the row count already.
    explicit BulkQuoteWriter(db_store::AppHandle& app, bool announced = false);
    ~BulkQuoteWriter();
    BulkQuoteWriter(const BulkQuoteWriter&) = delete;
    BulkQuoteWriter& operator=(const BulkQuoteWriter&) = delete;

    std::expected<void, std::string> add(std::span<const models::QuoteHistoryRowIn> rows);
    // Commits, then what follows a bulk save: the log line, the Total when a held item got a
    // quote, the metrics-cache mark and the write-back. Nothing to do when no row was added.
    std::expected<void, std::string> commit();

private:
    struct State;
    std::expected<void, std::string> add_by_day(const db_store::Connection& db,
                                                std::span<const models::QuoteHistoryRowIn> rows);
    db_store::AppHandle& app_;
    bool announced_ = false;
    std::unique_ptr<State> state_;
};
std::expected<void, std::string> delete_quote(db_store::AppHandle& app, std::string_view id);
std::expected<void, std::string> delete_bulk_quotes(db_store::AppHandle& app,
                                                    const std::vector<std::string>& ids);

// The four listings never fail.
std::vector<models::QuoteHistoryRow> list_all_quotes(db_store::AppHandle& app,
                                                     std::string_view item_id);
std::vector<models::QuoteHistoryRow> get_quote_history(db_store::AppHandle& app,
                                                       std::string_view item_id,
                                                       std::string_view from, std::string_view to);
std::map<std::string, std::vector<models::QuoteHistoryRow>> list_all_quotes_grouped(
    db_store::AppHandle& app);
// The same listing written straight to compact JSON text as the bridge sends it (numbers in
// the wire form), row by row: a large history is never held as records. Same text as
// models::write_record_wire(list_all_quotes_grouped(app)), same log lines.
std::string list_all_quotes_grouped_json(db_store::AppHandle& app);
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices(
    db_store::AppHandle& app);
std::expected<std::vector<models::LatestPrice>, std::string> get_latest_prices_for_items(
    db_store::AppHandle& app, const std::vector<std::string>& item_ids);

// Plain decimal text of a number with the fewest digits that read back ("0", "-2.5").
std::string plain_number(double value);

// The result of reading a quote out of a page body. Exactly one of `price` (finite, > 0) and
// `error` is present.
using QuoteExtraction = models::QuoteExtraction;

// Whether the work a long step belongs to was called off (a cancelled quote run).
using Cancelled = std::function<bool()>;

// Dispatches by the server's selector mode. Takes the body over (it becomes `raw_body`).
// An HTML parse stops when `cancelled` answers true (see the rules below).
QuoteExtraction extract_quote_fields(std::string body, const models::QuoteServer& server,
                                     const Cancelled& cancelled = {});

// One match record per rule, in rule order; the body is parsed once. A page that could not be
// parsed (nested too deep, over the time limit, cancelled or at shutdown) gives every rule the
// reason as its error.
std::vector<models::TableRuleMatchOut> extract_html_rules(
    std::string_view body, const std::vector<models::HtmlFieldRule>& rules,
    std::string_view number_format, const Cancelled& cancelled = {});

// One match record per rule, or a text that fails the whole table stage ("Invalid CSS
// selector", "Selector not found", a page that could not be parsed). `selector` names the
// containers; blank means every table.
std::expected<std::vector<models::TableRuleMatchOut>, std::string> extract_table_rules(
    std::string_view body, const std::optional<std::string>& selector,
    const std::vector<models::TableRowRule>& rules, std::string_view number_format,
    const Cancelled& cancelled = {});

// A row is the normalised texts of its cells.
using TableRow = std::vector<std::string>;
models::TableRuleMatchOut apply_table_rule(const std::vector<TableRow>& rows,
                                           const models::TableRowRule& rule,
                                           std::string_view number_format);

// Sets `result.table_matches` from `result.raw_body` for "html" and "table" servers.
void attach_table_matches(models::TestServerResultOut& result, const models::QuoteServer& server);

// Text normalisation shared by the HTML and table rules: runs of Unicode White_Space become one
// space, leading and trailing ones are dropped.
std::string collapse_white_space(std::string_view text);

// RFC 9535: the nodes the query selects, in node-list order, or the reason the query is not
// valid JSONPath ("... at position N").
std::expected<std::vector<const nlohmann::ordered_json*>, std::string> evaluate_json_path(
    std::string_view path, const nlohmann::ordered_json& document);

// One quote field's path: a number, nothing (optional path without a match), or the failure.
std::expected<std::optional<double>, std::string> extract_json_path_fields(
    const nlohmann::ordered_json& document, std::string_view number_format, std::string_view path,
    bool required);

// Shortest decimal text that reads back as the same double, never with an exponent and
// without a fraction when whole: "100", "0.5", "1" followed by 21 zeros for 1e21.
std::string format_plain_decimal(double value);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// ---------------------------------------------------------------------------------------------
// Page download

// What one GET brought back through the shared HTTP client: the final status and headers, the
// body bytes received, and the failure of the body stream when it broke after those bytes.
struct HttpPageResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> body_error;
};
// One GET with the run's client: a response (any status), or the client's failure text.
using PageGetter =
    std::function<std::expected<HttpPageResponse, std::string>(const std::string& url)>;
// Asked while the sidecar runs; true stops it (the quote run was cancelled).
using SidecarCancelled = std::function<bool()>;
// The script-rendering sidecar for one server and symbol; blocks until it has answered or
// `cancelled` answered true.
using SidecarRunner = std::function<std::expected<models::JsSidecarResponse, std::string>(
    const models::QuoteServer& server, const std::string& symbol,
    const SidecarCancelled& cancelled)>;

// What one item's download brought (quote_ops/fetch_outcome.hpp, for the few files that look
// inside it).
struct QuoteFetchOutcome;

// Quote servers of a run, keyed by name.
using QuoteServerMap = std::map<std::string, models::QuoteServer, std::less<>>;

// Finds the item's server, downloads (or renders) its page and extracts the quote. Never fails
// as a call: every failure is the result's `error` (an empty `sidecar` fails script-rendered
// servers by the service's name).
QuoteFetchOutcome fetch_quote_for_item(const models::InvestmentItem& item,
                                       const QuoteServerMap& servers, const PageGetter& get,
                                       const SidecarRunner& sidecar,
                                       const SidecarCancelled& cancelled = {});

struct ResponseBody {
    std::string text;  // invalid UTF-8 replaced by U+FFFD
    std::optional<std::string> content_type;
};
struct BodyFailure {
    std::string text;
    std::uint64_t bytes_received = 0;
};
// Takes the body over: a page of many megabytes is never held twice.
std::expected<ResponseBody, BodyFailure> read_http_response_body(HttpPageResponse&& response);

std::string format_http_body_error(std::string_view failure, std::uint64_t bytes_received,
                                   std::optional<std::uint64_t> content_length,
                                   const std::optional<std::string>& content_type,
                                   const std::optional<std::string>& content_encoding);
void add_extraction_diagnostics(std::optional<std::string>& error, std::uint64_t body_length,
                                const std::optional<std::string>& content_type);
QuoteExtraction map_sidecar_to_extraction(const models::JsSidecarResponse& response,
                                          const models::QuoteServer& server,
                                          const Cancelled& cancelled = {});
std::pair<models::InvestmentItem, models::QuoteResultOut> quote_error(
    const models::InvestmentItem& item, std::string error, std::string timestamp);
void log_quote_fetch_failure(std::string_view item_name,
                             const std::optional<std::string>& server_url,
                             std::optional<std::uint64_t> downloaded_size, std::string_view error);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// Builds the run's HTTP client as a getter, or fails with the client's text.
using PageGetterFactory = std::function<std::expected<PageGetter, std::string>()>;

// Tries a quote server definition with a symbol: the same download and extraction as an update
// run, everything reported in the record. Read-only.
models::TestServerResultOut test_server(const models::QuoteServer& server,
                                        const std::string& symbol,
                                        const PageGetterFactory& make_client,
                                        const SidecarRunner& sidecar);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// ---------------------------------------------------------------------------------------------
// Quote update runs

inline constexpr std::size_t MAX_PARALLEL_QUOTE_DOWNLOADS = 10;

// One run, shared by the registry, the run and its item tasks.
struct QuoteFetchRun {
    std::optional<std::string> request_id;
    std::uint64_t run_id = 0;
    std::atomic<bool> cancelled{false};
    bool is_cancelled() const { return cancelled.load(); }
};

// Registers a new run and cancels the one registered before it.
std::shared_ptr<QuoteFetchRun> begin_quote_fetch_run(std::optional<std::string> request_id);
// Unregisters the run, unless a newer one has taken its place.
void finish_quote_fetch_run(std::uint64_t run_id);
// Cancels the registered run: any run without a request id, else only the run with exactly
// that id. True when a run was cancelled.
bool cancel_fetch_quotes(const std::optional<std::string>& request_id);
// A result with every value absent, the time now and "Cancelled".
models::QuoteResultOut cancelled_quote_result(std::string symbol);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// What the run does with one downloaded quote once check point 3 has passed (open the
// portfolio, convert, store, snapshot): the final result and whether `quotes:progress` is
// emitted for it (quote_ops/fetch_outcome.hpp). The storing side plugs in here.
struct StoredQuote;
using QuoteStoreStep = std::function<StoredQuote(
    const models::InvestmentItem& item, QuoteFetchOutcome outcome, std::uint64_t elapsed_ms)>;
using QuoteProgressSink =
    std::function<void(const models::InvestmentItem& item, const models::QuoteResultOut& result)>;

// Shared by both phases of one run.
class QuoteRunContext {
public:
    QuoteRunContext(std::shared_ptr<QuoteFetchRun> run,
                    const std::vector<models::QuoteServer>& servers, PageGetter get,
                    SidecarRunner sidecar, QuoteStoreStep store, QuoteProgressSink progress);
    ~QuoteRunContext();

    std::shared_ptr<QuoteFetchRun> run;
    QuoteServerMap servers;  // the later of two servers with one name wins
    PageGetter get;
    SidecarRunner sidecar;
    QuoteStoreStep store;
    QuoteProgressSink progress;

    void acquire_permit();
    void release_permit();

private:
    struct Permits;
    std::unique_ptr<Permits> permits_;
};

// Every item through a pool of at most MAX_PARALLEL_QUOTE_DOWNLOADS download workers (never more
// downloading at once) and one storing thread; the results in item order.
std::vector<models::QuoteResultOut> fetch_and_store_quotes_phase(
    QuoteRunContext& context, const std::vector<models::InvestmentItem>& items);

// Items without conversion first, then the converted ones (each group in item order), with
// the run's summary line.
std::vector<models::QuoteResultOut> run_quote_phases(
    QuoteRunContext& context, const std::vector<models::InvestmentItem>& items);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// ---------------------------------------------------------------------------------------------
// Storing the quotes of a run

// Converts a downloaded quote with the latest stored price of the item's conversion item.
// Without a price, or for an item without conversion, the result comes back unchanged. On
// failure every price value is cleared (the volume stays) and `error` names the reason.
models::QuoteResultOut apply_currency_conversion(const db_store::Connection& conn,
                                                 const models::InvestmentItem& item,
                                                 models::QuoteResultOut result);

// True when the item is held now, so a new quote of it changes the Total's value.
bool should_refresh_total_snapshot(const db_store::Connection& conn, std::string_view item_id);

// The run's connection to its portfolio, lent to the item tasks one store at a time: opened at
// the first store and kept while stores follow one another, so no connection is opened per
// quote, statements stay prepared and the tasks never contend for SQLite's write lock. Every
// store still finds the portfolio the run started with (else the changed-portfolio failure). The
// connection and its claim on the file are given up after `idle_limit` without a store, so a
// save or an import is not kept out for the whole run, and when the run ends.
class RunConnection {
public:
    static constexpr std::chrono::milliseconds DEFAULT_IDLE_LIMIT{100};
    RunConnection(db_store::AppHandle& app, std::filesystem::path path, std::uint64_t generation,
                  std::chrono::milliseconds idle_limit = DEFAULT_IDLE_LIMIT);
    ~RunConnection();
    RunConnection(const RunConnection&) = delete;
    RunConnection& operator=(const RunConnection&) = delete;

    using Lent = std::expected<const db_store::Connection*, std::string>;
    // Runs `use` with the connection (or why there is none), no other store at the same time.
    void with(const std::function<void(Lent)>& use);
    // Connections opened so far (tests).
    std::uint64_t opened() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What storing needs from the run: the portfolio as it was when the run started, the settings
// read once for the run, and the run's servers.
struct QuoteStoreTarget {
    db_store::AppHandle* app = nullptr;
    std::filesystem::path path;
    std::uint64_t generation = 0;
    item_ops::OpsSettings settings;
    // Set: a stored quote that moves the Total sets this flag and leaves the Total to the
    // caller, which works it out once for the whole run. None: each store refreshes it.
    std::atomic<bool>* total_due = nullptr;
    const QuoteServerMap* servers = nullptr;
    std::uint64_t run_id = 0;
    RunConnection* connection = nullptr;  // none: a connection of its own for each store
};
// Opens the run's portfolio (no event when it changed meanwhile), converts, merges with the
// day's stored quote where the settings ask for it, stores, refreshes the Total and schedules
// the write-back. A quote that cannot be stored comes back as a failure.
StoredQuote store_fetched_quote(const QuoteStoreTarget& target, const models::InvestmentItem& item,
                                QuoteFetchOutcome outcome, std::uint64_t elapsed_ms);

// ---------------------------------------------------------------------------------------------
// The quote update run

// How runs and server tests reach the network: a factory that builds one HTTP client per run
// (as a page getter) and the script-rendering sidecar, both sidecar_runtime's. Callers that are
// handed an empty member fail with "quote download service `make_client` is not installed"
// (or `sidecar`).
struct QuoteDownloadServices {
    PageGetterFactory make_client;
    SidecarRunner sidecar;
};
// sidecar_runtime's client and sidecar, unless a test put its own in their place.
QuoteDownloadServices quote_download_services();
// Tests reach their local servers through their own client (empty members: the real ones).
void set_quote_download_services_for_testing(PageGetterFactory make_client, SidecarRunner sidecar);
// The failure text for an unset member, by its name.
std::string download_service_missing(std::string_view name);

// Downloads, converts and stores the quote of every item in the active portfolio, sending one
// "quotes:progress" event per finished item. Never fails as a call: every failure is in the
// item's result. Results: items without conversion first, then the converted ones.
std::vector<models::QuoteResultOut> fetch_and_store_quotes_with_request(
    db_store::AppHandle& app, const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers, std::optional<std::string> request_id);
// The same run without a request id (the command line's update).
std::vector<models::QuoteResultOut> fetch_and_store_quotes(
    db_store::AppHandle& app, const std::vector<models::InvestmentItem>& items,
    const std::vector<models::QuoteServer>& servers);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// ---------------------------------------------------------------------------------------------
// Historical quotes from an import server
//
//   auto rows = quote_ops::download_historical_quotes(server, "AAPL", "2024-03-01",
//                                                     "2024-03-31", "Apple", make_client);
//   if (!rows) show(rows.error());  // else rows sorted by instant, one per instant

// What one historical request brought back.
struct HistoricalBody {
    models::ImportServer server;
    std::string text;  // decoded with the response's character set, UTF-8 otherwise
    std::string resolved_url;
};

// Local 00:00:00 of `from_date` and local 23:59:59 of `to_date` in epoch seconds.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string>
parse_local_date_range_to_epoch_seconds(std::string_view from_date, std::string_view to_date);

// Year (no leading zeros), month and day (two digits each) of a "%Y-%m-%d" text; a text that is
// no such date gives the placeholders themselves ("{fromYear}", ...) so they stay in the URL.
struct DateParts {
    std::string year;
    std::string month;
    std::string day;
};
DateParts iso_date_parts_or_placeholders(std::string_view date, std::string_view prefix);

// Fills {symbol} (encoded) and the current local time as build_quote_url does, then
// {fromEpochSec}, {toEpochSec}, {fromYear}, {fromMonth}, {fromDay}, {toYear}, {toMonth},
// {toDay} and {interval}. Plain, case-sensitive replacement of every occurrence.
std::string resolve_historical_url(std::string_view url, std::string_view symbol,
                                   std::int64_t from_epoch, std::int64_t to_epoch,
                                   std::string_view interval, std::string_view from_date,
                                   std::string_view to_date);

std::expected<HistoricalBody, std::string> download_historical_body_with_url(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const PageGetterFactory& make_client);

// Rows in source order by the server's format ("csv" or "json", ASCII case ignored); rows with
// an unusable time or price are skipped, a price not greater than 0 fails the whole body.
std::expected<std::vector<models::HistoricalQuoteRowOut>, std::string> parse_historical_rows(
    std::string_view body, const models::ImportServer& server);

// One CSV line into cells trimmed of Unicode white space; quotes group, "" is a literal quote.
std::vector<std::string> parse_csv_record(std::string_view line, char delimiter);

// The values a series path selects ("a.b[0].c", "list[]", "list[].close"), or none.
std::optional<std::vector<const nlohmann::ordered_json*>> resolve_json_series(
    const nlohmann::ordered_json& root, std::string_view path);
// Walks dotted keys with bracketed indexes from `value`; none when any step fails.
const nlohmann::ordered_json* resolve_json_path(const nlohmann::ordered_json& value,
                                                std::string_view path);

// The RFC 3339 timestamp of a row from a service's time text, or none to skip the row.
std::optional<std::string> parse_timestamp_string(std::string_view text);
// An instant (epoch seconds; a fraction is not looked at) at local midnight becomes 20:00 local
// on the same date, the close of a price dated only by its day; other instants come back
// unchanged. None when 20:00 is not a single instant on that day.
std::optional<std::int64_t> with_local_market_close_fallback(std::int64_t instant);

// Stable sort by instant (text order where an instant is unreadable or equal), then the first
// row of each instant is kept.
void sort_and_dedup_historical_rows(std::vector<models::HistoricalQuoteRowOut>& rows);

// The command: download, parse, sort and de-duplicate, with the start and end log lines.
std::expected<std::vector<models::HistoricalQuoteRowOut>, std::string> download_historical_quotes(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const std::optional<std::string>& item_name,
    const PageGetterFactory& make_client);

// The import server editor's try-out: a download failure fails the call, a parse failure is the
// record's `error`. Read-only.
std::expected<models::HistoricalImportTestResultOut, std::string> test_historical_import_config(
    const models::ImportServer& server, std::string_view symbol, std::string_view from_date,
    std::string_view to_date, const PageGetterFactory& make_client);

}  // namespace morrowdesk::quote_ops

namespace morrowdesk::quote_ops {

// ---------------------------------------------------------------------------------------------
// Quote metrics behind the portfolio table: latest, previous and timeframe reference row per
// item, cached per database file and timeframe while the file and its -wal keep their sizes and
// modification times (the -shm index changes with every read) and no writer cleared the cache.

// One row of the ordered scan (item_id ASC, timestamp DESC, row_id DESC).
struct QuoteMetricsSourceRow {
    std::int64_t item_id = 0;
    std::int64_t timestamp = 0;  // epoch seconds
    double price = 0;
};

// Window length in days of a timeframe code ("1w" 7 ... "5y" 1826); none for "max"; 365 for
// any other text.
std::optional<std::int64_t> timeframe_days(std::string_view timeframe);
// The same window in seconds (days times 86400).
std::optional<std::int64_t> timeframe_window_seconds(std::string_view timeframe);

// Milliseconds since 1970 of the file's last change; 0 when it cannot be examined or lies
// before 1970.
std::uint64_t file_mtime_ms(const std::filesystem::path& path);

// One record per item, in the rows' order, from rows handed over one at a time by `next` (false
// when there are no more), so a scan of every quote is never held in memory. `window_seconds`:
// none means the oldest row is the timeframe reference.
std::vector<models::QuoteMetricsRow> build_quote_metrics_from_ordered_rows(
    const std::function<bool(QuoteMetricsSourceRow&)>& next,
    std::optional<std::int64_t> window_seconds);

// Counts one request of the timeframe; every 20 requests writes a summary line.
void record_quote_metrics_telemetry(std::string_view timeframe, bool hit, std::uint64_t elapsed_ms,
                                    std::size_t item_count);

// Empties the cache and the telemetry; `reason` names the calling operation for the log.
void clear_quote_metrics_cache(std::string_view reason);

// Every item with quotes, ascending item id; served from the cache while the files are unchanged.
std::expected<std::vector<models::QuoteMetricsRow>, std::string> get_quote_metrics_grouped(
    db_store::AppHandle& app, std::string_view timeframe);
// The listed items only (invalid ids are dropped); never reads or fills the cache.
std::expected<std::vector<models::QuoteMetricsRow>, std::string>
get_quote_metrics_grouped_for_items(db_store::AppHandle& app, std::string_view timeframe,
                                    const std::vector<std::string>& item_ids);

}  // namespace morrowdesk::quote_ops
