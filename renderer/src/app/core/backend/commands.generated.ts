// Generated from the backend's command and event tables (command_ops::front_end_contract).
// Do not edit: rebuild with the gen_ts_commands target.

import type {
  AboutMenuPayload,
  AppSettings,
  CsvFilePick,
  ExportPayload,
  FetchItemStatisticsOut,
  GeneratedRecurringInstance,
  HealthStatus,
  HelpMenuPayload,
  HistoricalImportTestResultOut,
  HistoricalQuoteRowOut,
  ImportServer,
  InvestmentItem,
  ItemStatisticInput,
  ItemStatistics,
  JsRuntimeCancelResult,
  JsRuntimeInstallRequest,
  JsRuntimeOperationResult,
  JsRuntimeProgressOut,
  JsRuntimeStatus,
  LatestPrice,
  PortfolioActionErrorMenuPayload,
  QtyAndCost,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
  QuoteMetricsRow,
  QuoteProgressOut,
  QuoteResultOut,
  QuoteServer,
  RecurringTransaction,
  SplitApplyPayload,
  SplitApplyResult,
  StatisticKey,
  StatisticsServer,
  TestServerResultOut,
  TestStatisticsServerResultOut,
  Transaction,
  JsonValue,
} from '../records/records.generated';

export type RepairTarget = { path: string, };
/**
 * The portfolio the application starts with.
 */
export type StartupPortfolioPlan = { action: 'openExisting' | 'newPortfolio', filePath: string | null, source: 'launch' | 'recent' | 'sample' | null, };
export type JsRuntimeDownloadPlanComponent = { name: string, downloadBytes: number, };
/**
 * What installing the page-rendering runtime would download.
 */
export type JsRuntimeDownloadPlan = { platform: string, runtimeVersion: string, manifestSource: string, manifestUrl: string, totalDownloadBytes: number, components: Array<JsRuntimeDownloadPlanComponent>, };
export type DriveConnectionStatus = { sub: string, email: string | null, };
export type DriveFileCapabilities = { canDownload: boolean | null, canEdit: boolean | null, canAddChildren: boolean | null, };
export type DriveFile = { id: string, name: string, mimeType: string, size: string | null, originalFilename: string | null, createdTime: string | null, uploadedAt: string | null, sourceOperatingSystem: string | null, sourceComputerName: string | null, modifiedTime: string | null, version: string | null, headRevisionId: string | null, sharedWithMeTime: string | null, parents: Array<string>, capabilities: DriveFileCapabilities | null, };
export type DriveFilePage = { files: Array<DriveFile>, nextPageToken: string | null, incompleteSearch: boolean, };
export type DriveDownloadedFile = { path: string, name: string, size: number, sha256: string, parentFolderId: string | null, };
export type DriveManifest = { schemaVersion: number, portfolioId: string, revision: number, parentRevision: number | null, manifestFileId: string | null, parentManifestFileIds: Array<string>, snapshotId: string, fileId: string, file: string, originalFilename: string | null, sourceOperatingSystem: string | null, sourceComputerName: string | null, sha256: string, size: number, deviceId: string, createdAt: string, };
export type DriveManagedPortfolioDownload = { manifestFileId: string, manifestVersion: string, manifest: DriveManifest, snapshot: DriveDownloadedFile, };
export type DriveRevisionHead = { manifestFileId: string, revision: number, name: string, modifiedTime: string, sourceOperatingSystem?: string, sourceComputerName?: string, };
export type DriveLocalChangeState = "clean" | "pendingUpload";
export type DrivePortfolioLink = { accountSub: string, portfolioId: string, manifestFileId: string, snapshotFolderId: string | null, displayName: string, localWorkingCopyPath: string, baseRevision: number, baselineSnapshotId: string, baselineSha256: string, baselineSize: number, manifestVersion: string, localChangeState: DriveLocalChangeState, lastSuccessfulSyncAt: string | null, };
export type DriveSyncStatus = "synced" | "upToDate" | "recoveredHead" | "conflict";
/**
 * The outcome of save and link and of sync: a conflict carries the local revision and the heads, every other outcome the link.
 */
export type DriveSyncAnswer = { status: DriveSyncStatus, localRevision?: number, heads?: Array<DriveRevisionHead>, link?: DrivePortfolioLink, };

/** Every command the backend answers: its argument object and its answer. A failure rejects with the backend's text. */
export interface Commands {
  list_items: { args: {}; result: Array<InvestmentItem> };
  save_item: { args: { item: InvestmentItem, }; result: InvestmentItem };
  delete_item: { args: { id: string, }; result: null };
  duplicate_item_with_transactions: { args: { sourceItemId: string, }; result: InvestmentItem };
  list_transactions: { args: { itemId: string, }; result: Array<Transaction> };
  list_all_transactions_grouped: { args: {}; result: Record<string, Array<Transaction>> };
  save_transaction: { args: { tx: Transaction, }; result: null };
  save_bulk_transactions: { args: { txs: Array<Transaction>, }; result: null };
  delete_transaction: { args: { id: string, }; result: null };
  delete_bulk_transactions: { args: { ids: Array<string>, }; result: null };
  get_qty_and_cost: { args: { itemId: string, }; result: QtyAndCost };
  list_recurring: { args: { itemId: string, }; result: Array<RecurringTransaction> };
  save_recurring: { args: { template: RecurringTransaction, }; result: Array<GeneratedRecurringInstance> };
  delete_recurring: { args: { id: string, }; result: null };
  generate_recurring_on_startup: { args: {}; result: Array<GeneratedRecurringInstance> };
  apply_split_formula: { args: { payload: SplitApplyPayload, }; result: SplitApplyResult };
  get_quote_history: { args: { itemId: string, from: string, to: string, }; result: Array<QuoteHistoryRow> };
  list_all_quotes: { args: { itemId: string, }; result: Array<QuoteHistoryRow> };
  list_all_quotes_grouped: { args: {}; result: Record<string, Array<QuoteHistoryRow>> };
  save_quote: { args: { row: QuoteHistoryRowIn, }; result: null };
  save_bulk_quotes: { args: { rows: Array<QuoteHistoryRowIn>, }; result: null };
  delete_quote: { args: { id: string, }; result: null };
  delete_bulk_quotes: { args: { ids: Array<string>, }; result: null };
  replace_quotes: { args: { deleteIds: Array<string>, rows: Array<QuoteHistoryRowIn>, }; result: null };
  get_latest_prices: { args: {}; result: Array<LatestPrice> };
  get_latest_prices_for_items: { args: { itemIds: Array<string>, }; result: Array<LatestPrice> };
  get_quote_metrics_grouped: { args: { timeframe: string, }; result: Array<QuoteMetricsRow> };
  get_quote_metrics_grouped_for_items: { args: { timeframe: string, itemIds: Array<string>, }; result: Array<QuoteMetricsRow> };
  new_portfolio: { args: {}; result: string | null };
  open_portfolio: { args: {}; result: string | null };
  open_recent_portfolio: { args: { filePath: string, }; result: string | null };
  save_portfolio: { args: {}; result: string };
  save_portfolio_as: { args: {}; result: string | null };
  get_portfolio_dirty: { args: {}; result: boolean };
  get_portfolio_path: { args: {}; result: string };
  retry_portfolio_flush: { args: {}; result: null };
  cancel_file_access_wait: { args: {}; result: null };
  resolve_document_conflict: { args: { keepMine: boolean, }; result: null };
  get_portfolio_repair_target: { args: { filePath: string, }; result: RepairTarget };
  repair_portfolio: { args: { filePath: string, }; result: string };
  prepare_startup_portfolio: { args: {}; result: StartupPortfolioPlan };
  get_settings: { args: {}; result: AppSettings };
  save_settings: { args: { settings: AppSettings, }; result: AppSettings };
  save_import_server: { args: { server: ImportServer, }; result: ImportServer };
  delete_server: { args: { name: string, }; result: null };
  delete_import_server: { args: { name: string, }; result: null };
  list_statistics_servers: { args: {}; result: Array<StatisticsServer> };
  save_statistics_server: { args: { server: StatisticsServer, }; result: StatisticsServer };
  delete_statistics_server: { args: { name: string, }; result: null };
  get_app_version: { args: {}; result: string };
  get_build_number: { args: {}; result: string };
  get_runtime_platform: { args: {}; result: string };
  get_help_text: { args: {}; result: string };
  get_release_notes_text: { args: {}; result: string };
  get_oss_licenses_text: { args: {}; result: string };
  get_installer_license_text: { args: {}; result: string };
  open_about: { args: {}; result: null };
  quit_app: { args: {}; result: null };
  log_info: { args: { message: string, }; result: null };
  log_frontend_error: { args: { message: string, }; result: null };
  pick_csv_file: { args: { title: string, }; result: CsvFilePick | null };
  export_csv: { args: { payload: ExportPayload, suggestedName: string, }; result: string | null };
  export_excel: { args: { payload: ExportPayload, suggestedName: string, }; result: string | null };
  open_body: { args: { body: string, mimeHint: string, }; result: null };
  open_url: { args: { url: string, }; result: null };
  get_log_path: { args: {}; result: string };
  read_log_content: { args: {}; result: string };
  show_log_file: { args: {}; result: null };
  connect_google_drive: { args: {}; result: DriveConnectionStatus };
  disconnect_google_drive: { args: {}; result: null };
  drive_connection_status: { args: {}; result: DriveConnectionStatus | null };
  list_drive_files: { args: { pageToken?: string | null, }; result: DriveFilePage };
  choose_drive_portfolio_destination: { args: { filename: string, }; result: string | null };
  download_drive_portfolio: { args: { fileId: string, operationId: string, destinationPath?: string | null, }; result: DriveDownloadedFile };
  open_drive_managed_portfolio: { args: { manifestFileId: string, operationId: string, replaceLinkedLocal: boolean, destinationPath?: string | null, }; result: DriveManagedPortfolioDownload };
  list_drive_portfolio_links: { args: {}; result: Array<DrivePortfolioLink> };
  save_and_link_to_google_drive: { args: { name: string, operationId: string, }; result: DriveSyncAnswer };
  sync_drive_portfolio: { args: { operationId: string, resolution?: string | null, }; result: DriveSyncAnswer };
  fetch_quotes: { args: { items: Array<InvestmentItem>, servers: Array<QuoteServer>, requestId?: string | null, }; result: Array<QuoteResultOut> };
  cancel_fetch_quotes: { args: { requestId?: string | null, }; result: boolean };
  test_server: { args: { server: QuoteServer, symbol: string, }; result: TestServerResultOut };
  download_historical_quotes: { args: { server: ImportServer, symbol: string, fromDate: string, toDate: string, itemName?: string | null, }; result: Array<HistoricalQuoteRowOut> };
  test_historical_import_config: { args: { server: ImportServer, symbol: string, fromDate: string, toDate: string, }; result: HistoricalImportTestResultOut };
  test_statistics_server: { args: { server: StatisticsServer, symbol: string, }; result: TestStatisticsServerResultOut };
  fetch_item_statistics: { args: { itemId: string, serverName?: string | null, requestSymbol?: string | null, }; result: FetchItemStatisticsOut };
  get_item_statistics: { args: { itemId: string, }; result: ItemStatistics };
  list_all_item_statistics: { args: {}; result: Record<string, ItemStatistics> };
  save_item_statistics: { args: { itemId: string, entries: Array<ItemStatisticInput>, }; result: ItemStatistics };
  delete_item_statistic: { args: { itemId: string, key: StatisticKey, }; result: ItemStatistics };
  get_js_runtime_status: { args: {}; result: JsRuntimeStatus };
  cancel_js_runtime_install: { args: {}; result: JsRuntimeCancelResult };
  health_status: { args: {}; result: HealthStatus };
  list_servers: { args: {}; result: Array<QuoteServer> };
  list_import_servers: { args: {}; result: Array<ImportServer> };
  save_server: { args: { server: QuoteServer, }; result: QuoteServer };
  get_js_runtime_download_plan: { args: { request?: JsRuntimeInstallRequest | null, }; result: JsRuntimeDownloadPlan };
  install_js_runtime: { args: { request?: JsRuntimeInstallRequest | null, }; result: JsRuntimeOperationResult };
  uninstall_js_runtime: { args: {}; result: JsRuntimeOperationResult };
  get_url_content_length_head: { args: { url: string, }; result: number | null };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

export const COMMAND_NAMES: readonly CommandName[] = [
  'list_items',
  'save_item',
  'delete_item',
  'duplicate_item_with_transactions',
  'list_transactions',
  'list_all_transactions_grouped',
  'save_transaction',
  'save_bulk_transactions',
  'delete_transaction',
  'delete_bulk_transactions',
  'get_qty_and_cost',
  'list_recurring',
  'save_recurring',
  'delete_recurring',
  'generate_recurring_on_startup',
  'apply_split_formula',
  'get_quote_history',
  'list_all_quotes',
  'list_all_quotes_grouped',
  'save_quote',
  'save_bulk_quotes',
  'delete_quote',
  'delete_bulk_quotes',
  'replace_quotes',
  'get_latest_prices',
  'get_latest_prices_for_items',
  'get_quote_metrics_grouped',
  'get_quote_metrics_grouped_for_items',
  'new_portfolio',
  'open_portfolio',
  'open_recent_portfolio',
  'save_portfolio',
  'save_portfolio_as',
  'get_portfolio_dirty',
  'get_portfolio_path',
  'retry_portfolio_flush',
  'cancel_file_access_wait',
  'resolve_document_conflict',
  'get_portfolio_repair_target',
  'repair_portfolio',
  'prepare_startup_portfolio',
  'get_settings',
  'save_settings',
  'save_import_server',
  'delete_server',
  'delete_import_server',
  'list_statistics_servers',
  'save_statistics_server',
  'delete_statistics_server',
  'get_app_version',
  'get_build_number',
  'get_runtime_platform',
  'get_help_text',
  'get_release_notes_text',
  'get_oss_licenses_text',
  'get_installer_license_text',
  'open_about',
  'quit_app',
  'log_info',
  'log_frontend_error',
  'pick_csv_file',
  'export_csv',
  'export_excel',
  'open_body',
  'open_url',
  'get_log_path',
  'read_log_content',
  'show_log_file',
  'connect_google_drive',
  'disconnect_google_drive',
  'drive_connection_status',
  'list_drive_files',
  'choose_drive_portfolio_destination',
  'download_drive_portfolio',
  'open_drive_managed_portfolio',
  'list_drive_portfolio_links',
  'save_and_link_to_google_drive',
  'sync_drive_portfolio',
  'fetch_quotes',
  'cancel_fetch_quotes',
  'test_server',
  'download_historical_quotes',
  'test_historical_import_config',
  'test_statistics_server',
  'fetch_item_statistics',
  'get_item_statistics',
  'list_all_item_statistics',
  'save_item_statistics',
  'delete_item_statistic',
  'get_js_runtime_status',
  'cancel_js_runtime_install',
  'health_status',
  'list_servers',
  'list_import_servers',
  'save_server',
  'get_js_runtime_download_plan',
  'install_js_runtime',
  'uninstall_js_runtime',
  'get_url_content_length_head',
];

/** Every event the backend broadcasts, with its payload. */
export interface Events {
  'menu:update-quotes': null;
  'menu:import-historical-quotes': null;
  'menu:global-transactions-history': null;
  'menu:show-logs': null;
  'menu:open-settings': null;
  'menu:import-quotes-csv': null;
  'menu:import-transactions-csv': null;
  'menu:export-quotes-csv': null;
  'menu:export-transactions-csv': null;
  'menu:export-excel': null;
  'menu:portfolio-reload': null;
  'menu:about': AboutMenuPayload;
  'menu:help': HelpMenuPayload;
  'menu:portfolio-action-error': PortfolioActionErrorMenuPayload;
  'menu:portfolio-changed': null;
  'menu:servers-reload': null;
  'portfolio:dirty-changed': { dirty: boolean, };
  'portfolio:document-changed': { path: string, };
  'portfolio:data-changed': { revision: number, page: string, };
  'file-access-blocked': { operation: string, path: string, attempt: number, maxAttempts: number, nextRetryMs: number, };
  'file-access-cleared': { operation: string, path: string, };
  'quotes:progress': QuoteProgressOut;
  'js-runtime-progress': JsRuntimeProgressOut;
  'drive:transfer-progress': { operationId: string, direction: string, phase: string, transferredBytes: number, totalBytes: number | null, message: string, };
}

export type EventName = keyof Events;
export type EventPayload<K extends EventName> = Events[K];

export const EVENT_NAMES: readonly EventName[] = [
  'menu:update-quotes',
  'menu:import-historical-quotes',
  'menu:global-transactions-history',
  'menu:show-logs',
  'menu:open-settings',
  'menu:import-quotes-csv',
  'menu:import-transactions-csv',
  'menu:export-quotes-csv',
  'menu:export-transactions-csv',
  'menu:export-excel',
  'menu:portfolio-reload',
  'menu:about',
  'menu:help',
  'menu:portfolio-action-error',
  'menu:portfolio-changed',
  'menu:servers-reload',
  'portfolio:dirty-changed',
  'portfolio:document-changed',
  'portfolio:data-changed',
  'file-access-blocked',
  'file-access-cleared',
  'quotes:progress',
  'js-runtime-progress',
  'drive:transfer-progress',
];
