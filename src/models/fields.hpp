/*
 * Binds the members of each record to their JSON keys through member pointers and gives the enums
 * their text names. Inside an MD_RECORD call R stands for the record, so a misspelt member fails
 * to compile, while a misspelt key compiles and changes the JSON. After the record's name come a
 * doc text, which may be empty, and one line per field whose kind (req, opt or dft) is chosen for
 * that key alone. Calls chained to a field add a second key name, a doc text or a hand-written
 * type. Similar records differ in kinds and key style, so compare the tables before copying a line
 * from one to another.
 */
#pragma once
// Private to models (included at the end of models/codec.hpp): the field tables of the models'
// records and enums, which drive the codec. A new member of a record gets its line here as well.

namespace morrowdesk::models {

// The nine spellings equal the keys of StatisticsJsonPath below, in the same order, so a statistic
// that is added or renamed has to be changed in both places.
template <>
struct EnumDesc<StatisticKey> {
    static constexpr std::string_view name = "StatisticKey";
    // The entries stand without an enumerator beside them, so their place in the list is what
    // tells them apart. The length is fixed: a tenth entry fails to compile, but removing one
    // without lowering the 9 compiles and leaves an empty name at the end.
    static constexpr std::array<std::string_view, 9> names = {
        "marketCap", "trailingPE",    "forwardPE",      "priceToSales", "priceToBook",
        "beta",      "dividendYield", "exDividendDate", "expenseRatio"};
};

template <>
struct EnumDesc<StatisticSource> {
    static constexpr std::string_view name = "StatisticSource";
    // As with StatisticKey, the count is written out by hand and must grow together with the list.
    static constexpr std::array<std::string_view, 2> names = {"manual", "server"};
};

// The opt lines are exactly the members that are std::optional in item.hpp; the plain strings and
// the two flags are req. Keys are camelCase while members are snake_case, so server_id travels as
// serverId and the two spellings have to be paired by hand.
MD_RECORD(InvestmentItem,
          "Represents an investment item (stock, ETF, crypto, currency, etc.).\n"
          "Owned by the user and tracked in the portfolio database.",
          req("id", &R::id), req("symbol", &R::symbol), req("name", &R::name),
          req("category", &R::category), opt("color", &R::color), opt("note", &R::note),
          opt("serverId", &R::server_id), opt("importServerId", &R::import_server_id),
          opt("importSymbol", &R::import_symbol),
          opt("statisticsServerId", &R::statistics_server_id),
          opt("statisticsSymbol", &R::statistics_symbol),
          req("currencyConversionEnabled", &R::currency_conversion_enabled),
          opt("currencyConversionItemId", &R::currency_conversion_item_id),
          req("isSystem", &R::is_system));

// Keys here keep snake_case (item_id, mirror_tx_id), unlike InvestmentItem, and making them
// uniform would change the JSON. The table ties no field to another: whether a type needs a
// quantity, a price or an amount has to be checked by the code that uses the record.
MD_RECORD(Transaction,
          "Represents a transaction (buy, sell, dividend, deposit, withdrawal, etc.).\n"
          "Linked to an investment item and dated for historical tracking.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("date", &R::date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("mirror_tx_id", &R::mirror_tx_id), opt("recurring_id", &R::recurring_id));

// start_date is req but end_date is opt, so a template can run without a fixed end. The first two
// literals of the doc text are joined by the compiler into one line; only the \n starts a second
// one.
MD_RECORD(RecurringTransaction,
          "Represents a recurring transaction template (e.g., monthly dividends, automatic "
          "contributions).\n"
          "Expanded into individual transactions on-demand.",
          req("id", &R::id), req("item_id", &R::item_id), req("type", &R::type),
          req("frequency", &R::frequency), req("start_date", &R::start_date),
          opt("end_date", &R::end_date), opt("quantity", &R::quantity), opt("price", &R::price),
          opt("amount", &R::amount), opt("taxes", &R::taxes), opt("notes", &R::notes),
          opt("last_generated_date", &R::last_generated_date));

// The keys are not those of Transaction: the booking's id is transaction_id and its type is
// tx_type, so the two records cannot be read in place of each other.
MD_RECORD(GeneratedRecurringInstance,
          "Info about a newly generated recurring transaction instance.",
          req("transaction_id", &R::transaction_id), req("item_id", &R::item_id),
          req("item_name", &R::item_name), req("tx_type", &R::tx_type), req("date", &R::date),
          opt("quantity", &R::quantity), opt("price", &R::price), opt("amount", &R::amount),
          opt("taxes", &R::taxes));

// Only price is req among the figures; open, low, high and volume may each be absent on their own.
MD_RECORD(QuoteHistoryRow,
          "Historical price record for an investment item at a specific timestamp.",
          req("id", &R::id), req("item_id", &R::item_id), req("timestamp", &R::timestamp),
          req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

// Lists the same eight keys with the same kinds as QuoteHistoryRow. A key changed in one table
// alone would make a row written from one record unreadable as the other.
MD_RECORD(QuoteHistoryRowIn, "", req("id", &R::id), req("item_id", &R::item_id),
          req("timestamp", &R::timestamp), req("price", &R::price), opt("open", &R::open),
          opt("low", &R::low), opt("high", &R::high), opt("volume", &R::volume));

// Has the keys of QuoteHistoryRow without the row's id, since item_id alone says whose price it
// is.
MD_RECORD(LatestPrice, "", req("item_id", &R::item_id), req("price", &R::price),
          req("timestamp", &R::timestamp), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

// quote_count is req while the latest, previous and timeframe pairs are opt, so an item with no
// quotes can be sent with a count of 0 and no prices. Each half of a pair is opt by itself, so the
// table does not ensure that a timestamp comes with its price.
MD_RECORD(QuoteMetricsRow, "", req("item_id", &R::item_id), req("quote_count", &R::quote_count),
          opt("latest_timestamp", &R::latest_timestamp), opt("latest_price", &R::latest_price),
          opt("previous_timestamp", &R::previous_timestamp),
          opt("previous_price", &R::previous_price),
          opt("timeframe_timestamp", &R::timeframe_timestamp),
          opt("timeframe_price", &R::timeframe_price));

MD_RECORD(QtyAndCost, "", req("quantity", &R::quantity), req("costBasis", &R::cost_basis));

// Uses itemId where the quote and booking records use item_id. Both the date pair and the "at"
// pair are req, so a sender has to fill in all four strings even when it works with one pair.
MD_RECORD(SplitApplyPayload, "", req("itemId", &R::item_id), req("formula", &R::formula),
          req("startDate", &R::start_date), req("endDate", &R::end_date),
          req("startAt", &R::start_at), req("endAt", &R::end_at),
          req("affectedQuoteIds", &R::affected_quote_ids));

MD_RECORD(SplitApplyResult, "", req("updatedQuotes", &R::updated_quotes),
          req("updatedTransactions", &R::updated_transactions));

// Since value and raw are both opt, a statistic can be present by key alone, without any reading.
MD_RECORD(ItemStatistic, "", req("key", &R::key), opt("value", &R::value), opt("raw", &R::raw),
          req("isPercent", &R::is_percent), opt("source", &R::source),
          opt("updateTimestamp", &R::update_timestamp));

MD_RECORD(ItemStatistics, "", req("statistics", &R::statistics));

// The incoming form of ItemStatistic: it has no source or updateTimestamp, so a sender cannot set
// those, and raw and isPercent are dft here instead of opt and req.
MD_RECORD(ItemStatisticInput, "", req("key", &R::key), opt("value", &R::value), dft("raw", &R::raw),
          dft("isPercent", &R::is_percent));

// price is opt beside an opt error, which lets a failed lookup be reported under its symbol and
// timestamp without an invented price.
MD_RECORD(QuoteResultOut, "", req("symbol", &R::symbol), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume), req("timestamp", &R::timestamp), opt("error", &R::error));

// requestId is opt but itemId is req, so progress can be matched to an item even when no request
// is named.
MD_RECORD(QuoteProgressOut, "", opt("requestId", &R::request_id), req("itemId", &R::item_id),
          req("result", &R::result));

MD_RECORD(HistoricalQuoteRowOut, "", req("timestamp", &R::timestamp), req("price", &R::price),
          opt("open", &R::open), opt("low", &R::low), opt("high", &R::high),
          opt("volume", &R::volume));

// Only the rule's own field and rowLabel and the percent flag are req. A rule that matched nothing
// can therefore still be listed, with its error and without matchedLabel, cellText or value.
MD_RECORD(TableRuleMatchOut, "", req("field", &R::field), req("rowLabel", &R::row_label),
          opt("matchedLabel", &R::matched_label), opt("cellText", &R::cell_text),
          opt("raw", &R::raw), opt("value", &R::value), req("isPercent", &R::is_percent),
          opt("error", &R::error));

// bodyLength and rawBody are req even beside an error, so a failed test still has to supply them,
// if only as 0 and an empty string.
MD_RECORD(TestServerResultOut, "", req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          opt("selectorResult", &R::selector_result), opt("selectorError", &R::selector_error),
          opt("raw", &R::raw), opt("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume), opt("error", &R::error),
          opt("tableMatches", &R::table_matches));

MD_RECORD(HistoricalImportTestResultOut, "", req("resolvedUrl", &R::resolved_url),
          req("bodyLength", &R::body_length), req("rawBody", &R::raw_body),
          req("extractedRows", &R::extracted_rows), opt("error", &R::error));

// matches is req here, whereas the comparable tableMatches of TestServerResultOut is opt: having
// no matches is an empty list in this record, not a missing one.
MD_RECORD(TestStatisticsServerResultOut, "", req("bodyLength", &R::body_length),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          req("matches", &R::matches), opt("error", &R::error));

MD_RECORD(FetchItemStatisticsOut, "", req("statistics", &R::statistics),
          req("matches", &R::matches), opt("error", &R::error));

MD_RECORD(JsRuntimeStatus, "", req("featureEnabled", &R::feature_enabled),
          req("supported", &R::supported), req("state", &R::state), req("platform", &R::platform),
          req("source", &R::source), req("nodeCommand", &R::node_command),
          opt("installPath", &R::install_path));

// ts_type spells out the TypeScript type of the two byte counts in full, null included. That text
// is not tied to the member, so it has to be edited by hand if the member's type changes.
MD_RECORD(JsRuntimeProgressOut, "", req("operationId", &R::operation_id),
          req("operation", &R::operation), req("phase", &R::phase), opt("percent", &R::percent),
          opt("transferredBytes", &R::transferred_bytes).ts_type("bigint | null"),
          opt("totalBytes", &R::total_bytes).ts_type("bigint | null"), req("message", &R::message),
          opt("runtimeVersion", &R::runtime_version), opt("errorCode", &R::error_code),
          req("timestamp", &R::timestamp));

MD_RECORD(JsRuntimeCancelResult, "", req("accepted", &R::accepted),
          opt("operationId", &R::operation_id));

// Neither field is req, so a request can leave both the manifest and the reinstall choice open.
MD_RECORD(JsRuntimeInstallRequest, "", opt("manifestUrl", &R::manifest_url),
          opt("forceReinstall", &R::force_reinstall));

// The table does not link status to the error fields; a reader has to look at status and not infer
// success from a missing errorCode.
MD_RECORD(JsRuntimeOperationResult, "", req("status", &R::status),
          req("operationId", &R::operation_id), opt("runtimeVersion", &R::runtime_version),
          opt("errorCode", &R::error_code), opt("errorMessage", &R::error_message));

// This record and JsSidecarResponse are not in the list of front_end_declarations, so the front
// end gets no type for them.
MD_RECORD(JsSidecarRequest, "", req("url", &R::url), req("bodyOnly", &R::body_only),
          opt("htmlSelector", &R::html_selector), req("regex", &R::regex),
          req("numberFormat", &R::number_format));

// The also calls give low the second key min and high the second key max. int_named gives the
// integer type name usize for bodyLength alone; the other fields go without such a name.
MD_RECORD(JsSidecarResponse, "", req("bodyLength", &R::body_length).int_named("usize"),
          req("rawBody", &R::raw_body), opt("selectorResult", &R::selector_result),
          opt("selectorError", &R::selector_error), opt("raw", &R::raw), opt("price", &R::price),
          opt("open", &R::open), opt("low", &R::low).also("min"), opt("high", &R::high).also("max"),
          opt("volume", &R::volume), opt("error", &R::error));

MD_RECORD(HealthStatus, "", req("runtime", &R::runtime), req("appVersion", &R::app_version));

MD_RECORD(AboutMenuPayload, "", req("appName", &R::app_name), req("version", &R::version),
          req("buildNumber", &R::build_number), req("iconDataUrl", &R::icon_data_url));

MD_RECORD(HelpMenuPayload, "", req("content", &R::content));

MD_RECORD(PortfolioActionErrorMenuPayload, "", req("action", &R::action),
          req("message", &R::message), req("retryable", &R::retryable));

MD_RECORD(CsvFilePick, "", req("filePath", &R::file_path), req("fileName", &R::file_name),
          req("content", &R::content));

MD_RECORD(ExportSheetPayload, "", opt("title", &R::title), req("columns", &R::columns),
          req("rows", &R::rows));

// columns and rows are dft here but req in ExportSheetPayload: the top-level table can give way to
// sheets, while a sheet needs its own columns and rows.
MD_RECORD(ExportPayload, "", dft("columns", &R::columns), dft("rows", &R::rows),
          opt("title", &R::title), opt("sheets", &R::sheets));

// ---- server definitions --------------------------------------------------------------------

template <>
struct EnumDesc<QuoteSelectorMode> {
    static constexpr std::string_view name = "QuoteSelectorMode";
    static constexpr std::array<std::string_view, 3> names = {"html", "jsonPath", "table"};
};

MD_RECORD(HtmlFieldRule, "", req("field", &R::field), req("selector", &R::selector),
          dft("regex", &R::regex));

// Columns are counted from 0 and the label is sought in the first cell, so for a row "Open | 12.5"
// the value is picked with columnIndex 1, not 0.
MD_RECORD(
    TableRowRule,
    "Picks a value from the first table row whose first cell contains `row_label` "
    "(case-insensitive).",
    req("field", &R::field), req("rowLabel", &R::row_label),
    req("columnIndex", &R::column_index).with_doc("0-based cell index within the matched row."),
    dft("regex", &R::regex));

// Only the price path is req; a source that offers no open, low, high or volume can still be
// described.
MD_RECORD(QuoteJsonPath, "", req("price", &R::price), opt("open", &R::open), opt("low", &R::low),
          opt("high", &R::high), opt("volume", &R::volume));

// The keys are the names of StatisticKey. All nine are dft, so a server may define paths for just
// some of the statistics.
MD_RECORD(StatisticsJsonPath, "", dft("marketCap", &R::market_cap),
          dft("trailingPE", &R::trailing_pe), dft("forwardPE", &R::forward_pe),
          dft("priceToSales", &R::price_to_sales), dft("priceToBook", &R::price_to_book),
          dft("beta", &R::beta), dft("dividendYield", &R::dividend_yield),
          dft("exDividendDate", &R::ex_dividend_date), dft("expenseRatio", &R::expense_ratio));

// updatedAt has the second key updated_at, so both spellings belong to one member and must not be
// given to another field.
MD_RECORD(QuoteServer,
          "Represents a quote data source (server) that the app can scrape.\n"
          "Supports both plain HTTP and JavaScript-rendered pages via the Node.js sidecar.",
          req("name", &R::name), req("url", &R::url), opt("symbolSearchUrl", &R::symbol_search_url),
          opt("info", &R::info), dft("selectorMode", &R::selector_mode),
          opt("htmlSelector", &R::html_selector), dft("htmlRules", &R::html_rules),
          req("numberFormat", &R::number_format), dft("regex", &R::regex),
          opt("jsonPath", &R::json_path), dft("tableRules", &R::table_rules),
          req("jsRendered", &R::js_rendered), dft("updatedAt", &R::updated_at).also("updated_at"));

// Close to QuoteServer but looser: here only name, url and numberFormat are req. symbolSearchUrl,
// info, htmlSelector and jsonPath are dft instead of opt, and jsRendered is dft instead of req, so
// lines must not be copied between the two tables unchecked.
MD_RECORD(StatisticsServer,
          "Data source for item statistics (Market Cap, P/E, ...); refreshed on demand only.",
          req("name", &R::name), req("url", &R::url), dft("symbolSearchUrl", &R::symbol_search_url),
          dft("info", &R::info), dft("selectorMode", &R::selector_mode),
          dft("htmlSelector", &R::html_selector), dft("htmlRules", &R::html_rules),
          req("numberFormat", &R::number_format), dft("regex", &R::regex),
          dft("jsonPath", &R::json_path), dft("tableRules", &R::table_rules),
          dft("disabledKeys", &R::disabled_keys)
              .with_doc("Keys excluded from extraction; their table rules / paths are kept so "
                        "they can be re-enabled."),
          dft("jsRendered", &R::js_rendered), dft("updatedAt", &R::updated_at).also("updated_at"));

// Every element is required in the array form, `updatedAt` included.
MD_RECORD(ImportServer, "", req("name", &R::name), opt("info", &R::info),
          opt("symbolSearchUrl", &R::symbol_search_url), req("numberFormat", &R::number_format),
          req("url", &R::url), req("format", &R::format), req("interval", &R::interval),
          req("timeField", &R::time_field), req("priceField", &R::price_field),
          opt("openField", &R::open_field), opt("lowField", &R::low_field),
          opt("highField", &R::high_field), opt("volumeField", &R::volume_field),
          opt("updatedAt", &R::updated_at).also("updated_at"));

// No list is req, so a file may hold a single kind of server.
MD_RECORD(ServerConfigFile, "", dft("quoteServers", &R::quote_servers),
          dft("importServers", &R::import_servers),
          dft("statisticsServers", &R::statistics_servers));

// ---- application settings ------------------------------------------------------------------

MD_RECORD(AppSettings, "Application-wide preferences and remembered state.",
          req("proxyUseSystem", &R::proxy_use_system), req("proxyEnabled", &R::proxy_enabled),
          req("proxyUrl", &R::proxy_url), req("proxyBypass", &R::proxy_bypass),
          req("disableIntradayQuoteStorage", &R::disable_intraday_quote_storage),
          req("autoMirrorClearingTransaction", &R::auto_mirror_clearing_transaction),
          req("locale", &R::locale), opt("lastPortfolioPath", &R::last_portfolio_path),
          opt("recentPortfolios", &R::recent_portfolios),
          opt("bundledServersVersion", &R::bundled_servers_version),
          opt("lastHistoricalImportServerName", &R::last_historical_import_server_name),
          opt("lastServerName", &R::last_server_name),
          opt("portfolioColumnOrder", &R::portfolio_column_order),
          opt("portfolioColumnWidthsPct", &R::portfolio_column_widths_pct),
          opt("portfolioSortColumn", &R::portfolio_sort_column),
          opt("portfolioSortDirection", &R::portfolio_sort_direction),
          opt("portfolioPanelSplitPct", &R::portfolio_panel_split_pct),
          opt("portfolioZoomPct", &R::portfolio_zoom_pct),
          opt("portfolioChartDefaultRange", &R::portfolio_chart_default_range),
          opt("portfolioStatisticKey", &R::portfolio_statistic_key),
          opt("appWindowWidth", &R::app_window_width),
          opt("appWindowHeight", &R::app_window_height),
          opt("macInstallerLicenseAccepted", &R::mac_installer_license_accepted),
          opt("macReleaseNotesShown", &R::mac_release_notes_shown),
          opt("releaseNotesShownVersion", &R::release_notes_shown_version));

}  // namespace morrowdesk::models
