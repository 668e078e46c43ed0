// Generated from the backend's record tables (models::front_end_declarations).
// Do not edit: rebuild with the gen_ts_records target.

export type JsonValue = number | string | boolean | Array<JsonValue> | { [key in string]?: JsonValue } | null;

/**
 * Represents an investment item (stock, ETF, crypto, currency, etc.).
 * Owned by the user and tracked in the portfolio database.
 */
export type InvestmentItem = { id: string, symbol: string, name: string, category: string, color: string | null, note: string | null, serverId: string | null, importServerId: string | null, importSymbol: string | null, statisticsServerId: string | null, statisticsSymbol: string | null, currencyConversionEnabled: boolean, currencyConversionItemId: string | null, isSystem: boolean, };

/**
 * Represents a transaction (buy, sell, dividend, deposit, withdrawal, etc.).
 * Linked to an investment item and dated for historical tracking.
 */
export type Transaction = { id: string, item_id: string, type: string, date: string, quantity: number | null, price: number | null, amount: number | null, taxes: number | null, notes: string | null, mirror_tx_id: string | null, recurring_id: string | null, };

/**
 * Represents a recurring transaction template (e.g., monthly dividends, automatic contributions).
 * Expanded into individual transactions on-demand.
 */
export type RecurringTransaction = { id: string, item_id: string, type: string, frequency: string, start_date: string, end_date: string | null, quantity: number | null, price: number | null, amount: number | null, taxes: number | null, notes: string | null, last_generated_date: string | null, };

/**
 * Info about a newly generated recurring transaction instance.
 */
export type GeneratedRecurringInstance = { transaction_id: string, item_id: string, item_name: string, tx_type: string, date: string, quantity: number | null, price: number | null, amount: number | null, taxes: number | null, };

/**
 * Historical price record for an investment item at a specific timestamp.
 */
export type QuoteHistoryRow = { id: string, item_id: string, timestamp: string, price: number, open: number | null, low: number | null, high: number | null, volume: number | null, };

export type QuoteHistoryRowIn = { id: string, item_id: string, timestamp: string, price: number, open: number | null, low: number | null, high: number | null, volume: number | null, };

export type LatestPrice = { item_id: string, price: number, timestamp: string, open: number | null, low: number | null, high: number | null, volume: number | null, };

export type QuoteMetricsRow = { item_id: string, quote_count: number, latest_timestamp: string | null, latest_price: number | null, previous_timestamp: string | null, previous_price: number | null, timeframe_timestamp: string | null, timeframe_price: number | null, };

export type QtyAndCost = { quantity: number, costBasis: number, };

export type SplitApplyPayload = { itemId: string, formula: string, startDate: string, endDate: string, startAt: string, endAt: string, affectedQuoteIds: Array<string>, };

export type SplitApplyResult = { updatedQuotes: number, updatedTransactions: number, };

export type StatisticKey = "marketCap" | "trailingPE" | "forwardPE" | "priceToSales" | "priceToBook" | "beta" | "dividendYield" | "exDividendDate" | "expenseRatio";

export type StatisticSource = "manual" | "server";

export type ItemStatistic = { key: StatisticKey, value: number | null, raw: string | null, isPercent: boolean, source: StatisticSource | null, updateTimestamp: string | null, };

export type ItemStatistics = { statistics: Array<ItemStatistic>, };

export type ItemStatisticInput = { key: StatisticKey, value: number | null, raw: string | null, isPercent: boolean, };

export type QuoteResultOut = { symbol: string, price: number | null, open: number | null, low: number | null, high: number | null, volume: number | null, timestamp: string, error: string | null, };

export type QuoteProgressOut = { requestId: string | null, itemId: string, result: QuoteResultOut, };

export type HistoricalQuoteRowOut = { timestamp: string, price: number, open: number | null, low: number | null, high: number | null, volume: number | null, error: string | null, };

export type TableRuleMatchOut = { field: string, rowLabel: string, matchedLabel: string | null, cellText: string | null, raw: string | null, value: number | null, isPercent: boolean, error: string | null, };

export type TestServerResultOut = { bodyLength: number, rawBody: string, selectorResult: string | null, selectorError: string | null, raw: string | null, price: number | null, open: number | null, low: number | null, high: number | null, volume: number | null, error: string | null, tableMatches: Array<TableRuleMatchOut> | null, };

export type HistoricalImportTestResultOut = { resolvedUrl: string, bodyLength: number, rawBody: string, extractedRows: Array<HistoricalQuoteRowOut>, error: string | null, };

export type TestStatisticsServerResultOut = { bodyLength: number, rawBody: string, selectorResult: string | null, matches: Array<TableRuleMatchOut>, error: string | null, };

export type FetchItemStatisticsOut = { statistics: Array<ItemStatistic>, matches: Array<TableRuleMatchOut>, error: string | null, };

export type JsRuntimeStatus = { featureEnabled: boolean, supported: boolean, state: string, platform: string, source: string, nodeCommand: string, installPath: string | null, };

export type JsRuntimeProgressOut = { operationId: string, operation: string, phase: string, percent: number | null, transferredBytes: bigint | null, totalBytes: bigint | null, message: string, runtimeVersion: string | null, errorCode: string | null, timestamp: string, };

export type JsRuntimeCancelResult = { accepted: boolean, operationId: string | null, };

export type JsRuntimeInstallRequest = { manifestUrl: string | null, forceReinstall: boolean | null, };

export type JsRuntimeOperationResult = { status: string, operationId: string, runtimeVersion: string | null, errorCode: string | null, errorMessage: string | null, };

export type HealthStatus = { runtime: string, appVersion: string, };

export type AboutMenuPayload = { appName: string, version: string, buildNumber: string, iconDataUrl: string, };

export type HelpMenuPayload = { content: string, };

export type PortfolioActionErrorMenuPayload = { action: string, message: string, retryable: boolean, };

export type CsvFilePick = { filePath: string, fileName: string, content: string, };

export type ExportPayload = { columns: Array<string>, rows: Array<{ [key in string]?: JsonValue }>, title: string | null, sheets: Array<ExportSheetPayload> | null, };

export type ExportSheetPayload = { title: string | null, columns: Array<string>, rows: Array<{ [key in string]?: JsonValue }>, };

export type QuoteSelectorMode = "html" | "jsonPath" | "table";

export type HtmlFieldRule = { field: string, selector: string, regex: string | null, };

/**
 * Picks a value from the first table row whose first cell contains `row_label` (case-insensitive).
 */
export type TableRowRule = { field: string, rowLabel: string, /**
 * 0-based cell index within the matched row.
 */
columnIndex: number, regex: string | null, };

export type QuoteJsonPath = { price: string, open: string | null, low: string | null, high: string | null, volume: string | null, };

export type StatisticsJsonPath = { marketCap: string | null, trailingPE: string | null, forwardPE: string | null, priceToSales: string | null, priceToBook: string | null, beta: string | null, dividendYield: string | null, exDividendDate: string | null, expenseRatio: string | null, };

/**
 * Represents a quote data source (server) that the app can scrape.
 * Supports both plain HTTP and JavaScript-rendered pages via the Node.js sidecar.
 */
export type QuoteServer = { name: string, url: string, symbolSearchUrl: string | null, info: string | null, selectorMode: QuoteSelectorMode, htmlSelector: string | null, htmlRules: Array<HtmlFieldRule>, numberFormat: string, regex: string, jsonPath: QuoteJsonPath | null, tableRules: Array<TableRowRule>, jsRendered: boolean, updatedAt: string | null, };

/**
 * Data source for item statistics (Market Cap, P/E, ...); refreshed on demand only.
 */
export type StatisticsServer = { name: string, url: string, symbolSearchUrl: string | null, info: string | null, selectorMode: QuoteSelectorMode, htmlSelector: string | null, htmlRules: Array<HtmlFieldRule>, numberFormat: string, regex: string, jsonPath: StatisticsJsonPath | null, tableRules: Array<TableRowRule>, /**
 * Keys excluded from extraction; their table rules / paths are kept so they can be re-enabled.
 */
disabledKeys: Array<StatisticKey>, jsRendered: boolean, updatedAt: string | null, };

export type ImportServer = { name: string, info: string | null, symbolSearchUrl: string | null, numberFormat: string, url: string, format: string, interval: string, timeField: string, priceField: string, openField: string | null, lowField: string | null, highField: string | null, volumeField: string | null, updatedAt: string | null, };

export type ServerConfigFile = { quoteServers: Array<QuoteServer>, importServers: Array<ImportServer>, statisticsServers: Array<StatisticsServer>, };

/**
 * Application-wide preferences and remembered state.
 */
export type AppSettings = { proxyUseSystem: boolean, proxyEnabled: boolean, proxyUrl: string, proxyBypass: string, disableIntradayQuoteStorage: boolean, autoMirrorClearingTransaction: boolean, locale: string, lastPortfolioPath: string | null, recentPortfolios: Array<string> | null, bundledServersVersion: string | null, lastHistoricalImportServerName: string | null, lastServerName: string | null, portfolioColumnOrder: Array<string> | null, portfolioColumnWidthsPct: { [key in string]?: number } | null, portfolioSortColumn: string | null, portfolioSortDirection: string | null, portfolioPanelSplitPct: number | null, portfolioZoomPct: number | null, portfolioChartDefaultRange: string | null, portfolioStatisticKey: string | null, appWindowWidth: number | null, appWindowHeight: number | null, macInstallerLicenseAccepted: boolean | null, macReleaseNotesShown: boolean | null, releaseNotesShownVersion: string | null, };
