/**
 * The front end's only gateway to the backend: one method per command, one per event, the
 * settings cache and the update download plan, all typed by the generated contract
 * (commands.generated.ts) so a command name, an argument key or an answer type that differs
 * from the backend's table does not compile. Screens use `BackendService`, not this class.
 *
 *   const items = await inject(CommandClient).listItems();
 *   const path = await client.invoke('get_portfolio_path');  // any command, by its contract
 *   const stop = client.onPortfolioChanged(() => reload());
 */
import { inject, Injectable } from '@angular/core';
import { EVENTS_RECONNECTED, type Unlisten } from '../../platform';
import type {
  AppSettings,
  DirtyChangedPayload,
  DocumentChangedPayload,
  DriveTransferProgress,
  FileAccessBlockedPayload,
  FileAccessClearedPayload,
  ImportServer,
  ImportServerInput,
  InvestmentItemInput,
  PortfolioDataChangedPayload,
  QuoteProgress,
  QuoteResult,
  QuoteServer,
  QuoteServerInput,
  SavePortfolioOutcome,
  StatisticsServer,
  StatisticsServerInput,
  UpdateDescriptor,
  UpdateDownloadPlan,
} from '../records/front-records';
import {
  fromBackendImportServer,
  fromBackendInvestmentItem,
  fromBackendQuoteResult,
  fromBackendQuoteServer,
  fromBackendStatisticsServer,
  toBackendImportServer,
  toBackendInvestmentItem,
  toBackendQuoteServer,
  toBackendStatisticsServer,
} from './mappers';
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  DriveConnectionStatus,
  DriveDownloadedFile,
  DriveFilePage,
  DriveManagedPortfolioDownload,
  DrivePortfolioLink,
  DriveSyncAnswer,
  EventName,
  EventPayload,
  JsRuntimeDownloadPlan,
  RepairTarget,
  StartupPortfolioPlan,
} from './commands.generated';
import { CoreModule, EventModule, importWithTimeout, PLATFORM_MODULES, WindowModule } from './platform-modules';
import type * as rec from '../records/records.generated';
import { getUpdaterDownloadPlan } from '../logic/update-plan';
import type { UpdaterLocations } from '../records/front-records';

/**
 * The front end's settings leave absent keys out and keep keys it does not know; the backend
 * fills every absent key with its default when it reads them.
 */
function toBackendSettings(settings: AppSettings): rec.AppSettings {
  return settings as rec.AppSettings;
}

/** The argument list of a command: the object may be left out when none of its keys is required. */
type DocumentCommand = 'new_portfolio' | 'open_portfolio' | 'open_recent_portfolio' | 'save_portfolio_as';

type ArgsOf<K extends CommandName> = object extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/** What `getSettings` answers when the backend has no settings record. */
export const DEFAULT_SETTINGS: Readonly<AppSettings> = {
  proxyUseSystem: true,
  proxyEnabled: false,
  proxyUrl: '',
  proxyBypass: 'localhost,127.0.0.1',
  disableIntradayQuoteStorage: true,
  autoMirrorClearingTransaction: true,
  locale: '',
  recentPortfolios: [],
  portfolioChartDefaultRange: '1Y',
};

@Injectable({ providedIn: 'root' })
export class CommandClient {
  private readonly modules = inject(PLATFORM_MODULES);
  private corePromise: Promise<CoreModule> | null = null;
  private eventPromise: Promise<EventModule> | null = null;
  private windowPromise: Promise<WindowModule> | null = null;
  private _settingsCache: AppSettings | null = null;
  /** The read that callers finding the cache empty wait for together. */
  private settingsRead: Promise<boolean> | null = null;
  /** Bumped by every change of the cache, so a read that was overtaken does not store its answer. */
  private settingsVersion = 0;

  get coreApi(): Promise<CoreModule> {
    return (this.corePromise ??= importWithTimeout('core', this.modules.core));
  }

  get eventApi(): Promise<EventModule> {
    return (this.eventPromise ??= importWithTimeout('event', this.modules.event));
  }

  get windowApi(): Promise<WindowModule> {
    return (this.windowPromise ??= importWithTimeout('window', this.modules.window));
  }

  /** Calls any command of the contract with its argument object and answers its result. */
  invoke<K extends CommandName>(command: K, ...args: ArgsOf<K>): Promise<CommandResult<K>> {
    return this.call(command, ...args);
  }

  private async call<K extends CommandName>(command: K, ...rest: ArgsOf<K>): Promise<CommandResult<K>> {
    const core = await this.coreApi;
    const [args] = rest;
    return args === undefined
      ? core.invoke<CommandResult<K>>(command)
      : core.invoke<CommandResult<K>>(command, args as Record<string, unknown>);
  }

  private async callVoid<K extends CommandName>(command: K, ...rest: ArgsOf<K>): Promise<void> {
    await this.call(command, ...rest);
  }

  /** The platform's own commands (the updater), which are not part of the backend's table. */
  private async callPlatform<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    const core = await this.coreApi;
    return args === undefined ? core.invoke<T>(command) : core.invoke<T>(command, args);
  }

  // Items, transactions, recurring templates and splits.

  async listItems(): Promise<rec.InvestmentItem[]> {
    return (await this.call('list_items')).map(fromBackendInvestmentItem);
  }
  async saveItem(item: InvestmentItemInput): Promise<rec.InvestmentItem> {
    return fromBackendInvestmentItem(await this.call('save_item', { item: toBackendInvestmentItem(item) }));
  }
  deleteItem(id: string): Promise<void> {
    return this.callVoid('delete_item', { id });
  }
  async duplicateItemWithTransactions(sourceItemId: string): Promise<rec.InvestmentItem> {
    return fromBackendInvestmentItem(await this.call('duplicate_item_with_transactions', { sourceItemId }));
  }
  listTransactions(itemId: string): Promise<rec.Transaction[]> {
    return this.call('list_transactions', { itemId });
  }
  listAllTransactionsGrouped(): Promise<Record<string, rec.Transaction[]>> {
    return this.call('list_all_transactions_grouped');
  }
  saveTransaction(tx: rec.Transaction): Promise<void> {
    return this.callVoid('save_transaction', { tx });
  }
  saveBulkTransactions(txs: rec.Transaction[]): Promise<void> {
    return this.callVoid('save_bulk_transactions', { txs });
  }
  deleteTransaction(id: string): Promise<void> {
    return this.callVoid('delete_transaction', { id });
  }
  async deleteBulkTransactions(ids: string[]): Promise<void> {
    if (ids.length > 0) {
      await this.callVoid('delete_bulk_transactions', { ids });
    }
  }
  getQtyAndCost(itemId: string): Promise<rec.QtyAndCost> {
    return this.call('get_qty_and_cost', { itemId });
  }
  listRecurring(itemId: string): Promise<rec.RecurringTransaction[]> {
    return this.call('list_recurring', { itemId });
  }
  saveRecurring(template: rec.RecurringTransaction): Promise<rec.GeneratedRecurringInstance[]> {
    return this.call('save_recurring', { template });
  }
  deleteRecurring(id: string): Promise<void> {
    return this.callVoid('delete_recurring', { id });
  }
  generateRecurringOnStartup(): Promise<rec.GeneratedRecurringInstance[]> {
    return this.call('generate_recurring_on_startup', {});
  }
  applySplitFormula(payload: rec.SplitApplyPayload): Promise<rec.SplitApplyResult> {
    const { itemId, formula, startDate, endDate, startAt, endAt, affectedQuoteIds } = payload;
    return this.call('apply_split_formula', {
      payload: { itemId, formula, startDate, endDate, startAt, endAt, affectedQuoteIds },
    });
  }

  // Stored quotes, prices and metrics.

  getQuoteHistory(itemId: string, from: string, to: string): Promise<rec.QuoteHistoryRow[]> {
    return this.call('get_quote_history', { itemId, from, to });
  }
  listAllQuotes(itemId: string): Promise<rec.QuoteHistoryRow[]> {
    return this.call('list_all_quotes', { itemId });
  }
  listAllQuotesGrouped(): Promise<Record<string, rec.QuoteHistoryRow[]>> {
    return this.call('list_all_quotes_grouped');
  }
  saveQuote(row: rec.QuoteHistoryRowIn): Promise<void> {
    return this.callVoid('save_quote', { row });
  }
  saveBulkQuotes(rows: rec.QuoteHistoryRowIn[]): Promise<void> {
    return this.callVoid('save_bulk_quotes', { rows });
  }
  deleteQuote(id: string): Promise<void> {
    return this.callVoid('delete_quote', { id });
  }
  async deleteBulkQuotes(ids: string[]): Promise<void> {
    if (ids.length > 0) {
      await this.callVoid('delete_bulk_quotes', { ids });
    }
  }
  /** Deletes the quotes and stores the rows in one transaction: all or nothing. */
  replaceQuotes(deleteIds: string[], rows: rec.QuoteHistoryRowIn[]): Promise<void> {
    return this.callVoid('replace_quotes', { deleteIds, rows });
  }
  getLatestPrices(): Promise<rec.LatestPrice[]> {
    return this.call('get_latest_prices');
  }
  async getLatestPricesForItems(itemIds: string[]): Promise<rec.LatestPrice[]> {
    return itemIds.length === 0 ? [] : this.call('get_latest_prices_for_items', { itemIds });
  }
  getQuoteMetricsGrouped(timeframe: string): Promise<rec.QuoteMetricsRow[]> {
    return this.call('get_quote_metrics_grouped', { timeframe });
  }
  async getQuoteMetricsGroupedForItems(timeframe: string, itemIds: string[]): Promise<rec.QuoteMetricsRow[]> {
    return itemIds.length === 0 ? [] : this.call('get_quote_metrics_grouped_for_items', { timeframe, itemIds });
  }

  // Quote and statistics retrieval, JavaScript runtime.

  async fetchQuotes(
    items: readonly InvestmentItemInput[],
    servers: readonly QuoteServerInput[],
    requestId: string | null = null,
  ): Promise<QuoteResult[]> {
    const results = await this.call('fetch_quotes', {
      items: items.map(toBackendInvestmentItem),
      servers: servers.map(toBackendQuoteServer),
      requestId,
    });
    return results.map(fromBackendQuoteResult);
  }
  cancelFetchQuotes(requestId?: string | null): Promise<void> {
    return this.callVoid('cancel_fetch_quotes', { requestId: requestId ?? null });
  }
  testServer(server: QuoteServerInput, symbol: string): Promise<rec.TestServerResultOut> {
    return this.call('test_server', { server: toBackendQuoteServer(server), symbol });
  }
  downloadHistoricalQuotes(
    server: ImportServerInput,
    symbol: string,
    fromDate: string,
    toDate: string,
    itemName: string | null = null,
  ): Promise<rec.HistoricalQuoteRowOut[]> {
    return this.call('download_historical_quotes', {
      server: toBackendImportServer(server),
      symbol,
      fromDate,
      toDate,
      itemName,
    });
  }
  testHistoricalImportConfig(
    server: ImportServerInput,
    symbol: string,
    fromDate: string,
    toDate: string,
  ): Promise<rec.HistoricalImportTestResultOut> {
    return this.call('test_historical_import_config', {
      server: toBackendImportServer(server),
      symbol,
      fromDate,
      toDate,
    });
  }
  testStatisticsServer(server: StatisticsServerInput, symbol: string): Promise<rec.TestStatisticsServerResultOut> {
    return this.call('test_statistics_server', { server: toBackendStatisticsServer(server), symbol });
  }
  getItemStatistics(itemId: string): Promise<rec.ItemStatistics> {
    return this.call('get_item_statistics', { itemId });
  }
  listAllItemStatistics(): Promise<Record<string, rec.ItemStatistics>> {
    return this.call('list_all_item_statistics');
  }
  saveItemStatistics(itemId: string, entries: rec.ItemStatisticInput[]): Promise<rec.ItemStatistics> {
    return this.call('save_item_statistics', { itemId, entries });
  }
  deleteItemStatistic(itemId: string, key: rec.StatisticKey): Promise<rec.ItemStatistics> {
    return this.call('delete_item_statistic', { itemId, key });
  }
  fetchItemStatistics(
    itemId: string,
    serverName: string | null = null,
    requestSymbol: string | null = null,
  ): Promise<rec.FetchItemStatisticsOut> {
    return this.call('fetch_item_statistics', { itemId, serverName, requestSymbol });
  }
  getJsRuntimeStatus(): Promise<rec.JsRuntimeStatus> {
    return this.call('get_js_runtime_status');
  }
  getJsRuntimeDownloadPlan(request?: rec.JsRuntimeInstallRequest | null): Promise<JsRuntimeDownloadPlan> {
    return this.call('get_js_runtime_download_plan', { request: request ?? null });
  }
  installJsRuntime(request?: rec.JsRuntimeInstallRequest | null): Promise<rec.JsRuntimeOperationResult> {
    return this.call('install_js_runtime', { request: request ?? null });
  }
  cancelJsRuntimeInstall(): Promise<rec.JsRuntimeCancelResult> {
    return this.call('cancel_js_runtime_install');
  }
  uninstallJsRuntime(): Promise<rec.JsRuntimeOperationResult> {
    return this.call('uninstall_js_runtime');
  }

  // Server lists and settings.

  async listServers(): Promise<QuoteServer[]> {
    return (await this.call('list_servers')).map(fromBackendQuoteServer);
  }
  async saveServer(server: QuoteServerInput): Promise<QuoteServer> {
    return fromBackendQuoteServer(await this.call('save_server', { server: toBackendQuoteServer(server) }));
  }
  deleteServer(name: string): Promise<void> {
    return this.callVoid('delete_server', { name });
  }
  async listImportServers(): Promise<ImportServer[]> {
    return (await this.call('list_import_servers')).map(fromBackendImportServer);
  }
  async saveImportServer(server: ImportServerInput): Promise<ImportServer> {
    return fromBackendImportServer(await this.call('save_import_server', { server: toBackendImportServer(server) }));
  }
  deleteImportServer(name: string): Promise<void> {
    return this.callVoid('delete_import_server', { name });
  }
  async listStatisticsServers(): Promise<StatisticsServer[]> {
    return (await this.call('list_statistics_servers')).map(fromBackendStatisticsServer);
  }
  async saveStatisticsServer(server: StatisticsServerInput): Promise<StatisticsServer> {
    return fromBackendStatisticsServer(
      await this.call('save_statistics_server', { server: toBackendStatisticsServer(server) }),
    );
  }
  deleteStatisticsServer(name: string): Promise<void> {
    return this.callVoid('delete_statistics_server', { name });
  }

  async getSettings(): Promise<AppSettings> {
    // Callers that find the cache empty at the same time share one read; a read overtaken by a
    // drop of the cache is not trusted, so it is made again.
    while (this._settingsCache === null) {
      const read = (this.settingsRead ??= this.refreshSettingsCacheFromBackend());
      let current: boolean;
      try {
        current = await read;
      } finally {
        if (this.settingsRead === read) {
          this.settingsRead = null;
        }
      }
      if (current) {
        break;
      }
    }
    return this._settingsCache ?? { ...DEFAULT_SETTINGS, recentPortfolios: [] };
  }
  async saveSettings(settings: AppSettings): Promise<AppSettings> {
    const stored = await this.call('save_settings', { settings: toBackendSettings(settings) });
    this.setSettingsCache(stored);
    return stored;
  }
  /** False when the cache changed while the read was under way; its answer is then dropped. */
  async refreshSettingsCacheFromBackend(): Promise<boolean> {
    const version = this.settingsVersion;
    const stored = await this.call('get_settings');
    if (version !== this.settingsVersion) {
      return false;
    }
    this.setSettingsCache(stored ?? null);
    return true;
  }
  private setSettingsCache(settings: AppSettings | null): void {
    this._settingsCache = settings;
    this.settingsVersion += 1;
    this.settingsRead = null;
  }
  async getRecentPortfolios(): Promise<string[]> {
    return (await this.getSettings()).recentPortfolios ?? [];
  }

  // Portfolio documents.

  getPortfolioPath(): Promise<string | null> {
    return this.call('get_portfolio_path');
  }
  /**
   * The plan records the chosen portfolio in the settings, so the cached record is dropped: the
   * next read fetches it, and the start-up goes on without waiting for that.
   */
  async prepareStartupPortfolio(): Promise<StartupPortfolioPlan> {
    const plan = await this.call('prepare_startup_portfolio');
    this.setSettingsCache(null);
    return plan;
  }
  newPortfolio(): Promise<string | null> {
    return this.openDocument('new_portfolio');
  }
  openPortfolio(): Promise<string | null> {
    return this.openDocument('open_portfolio');
  }
  async openRecentPortfolio(filePath: string): Promise<string | null> {
    try {
      return await this.openDocument('open_recent_portfolio', { filePath });
    } catch (error) {
      // The backend may have dropped the entry from the recent list.
      await this.refreshSettingsCacheFromBackend();
      throw error;
    }
  }
  savePortfolioAs(): Promise<string | null> {
    return this.openDocument('save_portfolio_as');
  }
  savePortfolio(): Promise<SavePortfolioOutcome> {
    return this.call('save_portfolio') as Promise<SavePortfolioOutcome>;
  }
  getPortfolioDirty(): Promise<boolean> {
    return this.call('get_portfolio_dirty');
  }
  resolveDocumentConflict(keepMine: boolean): Promise<void> {
    return this.callVoid('resolve_document_conflict', { keepMine });
  }
  retryPortfolioFlush(): Promise<void> {
    return this.callVoid('retry_portfolio_flush');
  }
  cancelFileAccessWait(): Promise<void> {
    return this.callVoid('cancel_file_access_wait');
  }
  getPortfolioRepairTarget(filePath: string): Promise<RepairTarget> {
    return this.call('get_portfolio_repair_target', { filePath });
  }
  repairPortfolio(filePath: string): Promise<string> {
    return this.call('repair_portfolio', { filePath });
  }

  /** Opening or creating a document changes the recent list kept in the settings. */
  private async openDocument<K extends DocumentCommand>(command: K, ...args: ArgsOf<K>): Promise<string | null> {
    const path: string | null = await this.call(command, ...args);
    if (path !== null && path !== undefined) {
      await this.refreshSettingsCacheFromBackend();
    }
    return path;
  }

  // Application information and shell.

  getRuntimePlatform(): Promise<string> {
    return this.call('get_runtime_platform');
  }
  getAppVersion(): Promise<string> {
    return this.call('get_app_version');
  }
  getBuildNumber(): Promise<string> {
    return this.call('get_build_number');
  }
  getInstallerLicenseText(): Promise<string> {
    return this.call('get_installer_license_text');
  }
  getOssLicensesText(): Promise<string> {
    return this.call('get_oss_licenses_text');
  }
  getReleaseNotesText(): Promise<string> {
    return this.call('get_release_notes_text');
  }
  getHelpText(): Promise<string> {
    return this.call('get_help_text');
  }
  openAbout(): Promise<void> {
    return this.callVoid('open_about');
  }
  quitApp(): Promise<void> {
    return this.callVoid('quit_app');
  }

  // Import, export, log and Drive.

  getLogPath(): Promise<string> {
    return this.call('get_log_path');
  }
  readLogContent(): Promise<string> {
    return this.call('read_log_content');
  }
  showLogFile(): Promise<void> {
    return this.callVoid('show_log_file');
  }
  logInfo(message: string): Promise<void> {
    return this.callVoid('log_info', { message });
  }
  pickCsvFile(title: string): Promise<rec.CsvFilePick | null> {
    return this.call('pick_csv_file', { title });
  }
  exportCsv(payload: rec.ExportPayload, suggestedName: string): Promise<string | null> {
    return this.call('export_csv', { payload, suggestedName });
  }
  exportExcel(payload: rec.ExportPayload, suggestedName: string): Promise<string | null> {
    return this.call('export_excel', { payload, suggestedName });
  }
  openUrl(url: string): Promise<void> {
    return this.callVoid('open_url', { url });
  }
  connectGoogleDrive(): Promise<DriveConnectionStatus> {
    return this.call('connect_google_drive');
  }
  getDriveConnectionStatus(): Promise<DriveConnectionStatus | null> {
    return this.call('drive_connection_status');
  }
  disconnectGoogleDrive(): Promise<void> {
    return this.callVoid('disconnect_google_drive');
  }
  listDriveFiles(pageToken?: string | null): Promise<DriveFilePage> {
    return this.call('list_drive_files', { pageToken: pageToken ?? null });
  }
  chooseDrivePortfolioDestination(filename: string): Promise<string | null> {
    return this.call('choose_drive_portfolio_destination', { filename });
  }
  downloadDrivePortfolio(
    fileId: string,
    operationId: string,
    destinationPath?: string | null,
  ): Promise<DriveDownloadedFile> {
    return this.call('download_drive_portfolio', { fileId, operationId, destinationPath: destinationPath ?? null });
  }
  async openDriveManagedPortfolio(
    manifestFileId: string,
    operationId: string,
    replaceLinkedLocal = false,
    destinationPath: string | null = null,
  ): Promise<DriveManagedPortfolioDownload> {
    const result = await this.call('open_drive_managed_portfolio', {
      manifestFileId,
      operationId,
      replaceLinkedLocal,
      destinationPath,
    });
    await this.refreshSettingsCacheFromBackend();
    return result;
  }
  listDrivePortfolioLinks(): Promise<DrivePortfolioLink[]> {
    return this.call('list_drive_portfolio_links');
  }
  saveAndLinkToGoogleDrive(name: string, operationId: string): Promise<DriveSyncAnswer> {
    return this.call('save_and_link_to_google_drive', { name, operationId });
  }
  syncDrivePortfolio(operationId: string, resolution?: string | null): Promise<DriveSyncAnswer> {
    return this.call('sync_drive_portfolio', { operationId, resolution: resolution ?? null });
  }

  // Application update.

  checkForUpdates(): Promise<UpdateDescriptor | null> {
    return this.callPlatform('plugin:updater|check');
  }
  async downloadAndInstallUpdate(rid: UpdateDescriptor['rid'], onEvent: (message: unknown) => void): Promise<void> {
    const core = await this.coreApi;
    const channel = new core.Channel<unknown>(onEvent);
    try {
      await core.invoke('plugin:updater|download_and_install', { rid, onEvent: channel });
    } finally {
      channel.close();
    }
  }
  /** Where the page reads the update feed itself and the downloads page it may offer. */
  getUpdaterLocations(): Promise<UpdaterLocations> {
    return this.callPlatform('platform:updater|locations');
  }
  getUrlContentLengthHead(url: string): Promise<number | null> {
    return this.call('get_url_content_length_head', { url });
  }
  getUpdaterDownloadPlan(update: UpdateDescriptor): UpdateDownloadPlan {
    return getUpdaterDownloadPlan(update);
  }

  // Window.

  async setMainWindowTitle(title: string): Promise<void> {
    try {
      await (await this.windowApi).getCurrentWindow().setTitle(title);
    } catch (error) {
      console.warn('Failed to set native window title', error);
    }
  }
  async setMainWindowBackgroundColor(color: string): Promise<void> {
    try {
      await (await this.windowApi).getCurrentWindow().setBackgroundColor(color);
    } catch (error) {
      console.warn('Failed to set native window background color', error);
    }
  }

  // Events.

  /** Subscribes at once; an unsubscribe made before the subscription exists still removes it. */
  listenEvent(eventName: EventName, callback: () => void): Unlisten {
    return this.listenEventWithPayload(eventName, () => callback());
  }

  listenEventWithPayload<K extends EventName>(eventName: K, callback: (payload: EventPayload<K>) => void): Unlisten {
    return this.subscribe<EventPayload<K>>(eventName, callback);
  }

  private subscribe<T>(eventName: string, callback: (payload: T) => void): Unlisten {
    let released = false;
    let remove: Unlisten = () => {};
    this.eventApi
      .then((events) => events.listen<T>(eventName, (event) => !released && callback(event.payload)))
      .then(
        (remover) => {
          if (released) {
            remover();
          } else {
            remove = remover;
          }
        },
        // Without the event module the subscription stays without effect.
        () => {},
      );
    return () => {
      released = true;
      remove();
    };
  }

  async listenEventWithPayloadAsync<K extends EventName>(
    eventName: K,
    callback: (payload: EventPayload<K>) => void,
  ): Promise<Unlisten> {
    const events = await this.eventApi;
    return events.listen<EventPayload<K>>(eventName, (event) => callback(event.payload));
  }

  onPortfolioChanged(callback: () => void): Unlisten {
    return this.listenEvent('menu:portfolio-changed', callback);
  }
  onPortfolioDirtyChanged(callback: (payload: DirtyChangedPayload) => void): Unlisten {
    return this.listenEventWithPayload('portfolio:dirty-changed', callback);
  }
  onPortfolioDocumentChanged(callback: (payload: DocumentChangedPayload) => void): Unlisten {
    return this.listenEventWithPayload('portfolio:document-changed', callback);
  }
  onPortfolioDataChanged(callback: (payload: PortfolioDataChangedPayload) => void): Unlisten {
    return this.listenEventWithPayload('portfolio:data-changed', callback);
  }
  /** The event stream opened again after a break: events sent meanwhile were lost. */
  onEventsReconnected(callback: () => void): Unlisten {
    return this.subscribe(EVENTS_RECONNECTED, () => callback());
  }
  onFileAccessBlocked(callback: (payload: FileAccessBlockedPayload) => void): Unlisten {
    return this.listenEventWithPayload('file-access-blocked', callback);
  }
  onFileAccessCleared(callback: (payload: FileAccessClearedPayload) => void): Unlisten {
    return this.listenEventWithPayload('file-access-cleared', callback);
  }
  onMenuExportQuotesCsv(callback: () => void): Unlisten {
    return this.listenEvent('menu:export-quotes-csv', callback);
  }
  onMenuExportTransactionsCsv(callback: () => void): Unlisten {
    return this.listenEvent('menu:export-transactions-csv', callback);
  }
  onMenuExportExcel(callback: () => void): Unlisten {
    return this.listenEvent('menu:export-excel', callback);
  }
  onMenuImportQuotesCsv(callback: () => void): Unlisten {
    return this.listenEvent('menu:import-quotes-csv', callback);
  }
  onMenuImportTransactionsCsv(callback: () => void): Unlisten {
    return this.listenEvent('menu:import-transactions-csv', callback);
  }
  onMenuOpenSettings(callback: () => void): Unlisten {
    return this.listenEvent('menu:open-settings', callback);
  }
  onPortfolioReload(callback: () => void): Unlisten {
    return this.listenEvent('menu:portfolio-reload', callback);
  }
  onServersReload(callback: () => void): Unlisten {
    return this.listenEvent('menu:servers-reload', callback);
  }
  onMenuAbout(callback: (payload: rec.AboutMenuPayload) => void): Unlisten {
    return this.listenEventWithPayload('menu:about', callback);
  }
  onMenuHelp(callback: (payload: rec.HelpMenuPayload) => void): Unlisten {
    return this.listenEventWithPayload('menu:help', callback);
  }
  onMenuShowLogs(callback: () => void): Unlisten {
    return this.listenEvent('menu:show-logs', callback);
  }
  onMenuUpdateQuotes(callback: () => void): Unlisten {
    return this.listenEvent('menu:update-quotes', callback);
  }
  onMenuImportHistoricalQuotes(callback: () => void): Unlisten {
    return this.listenEvent('menu:import-historical-quotes', callback);
  }
  onMenuGlobalTransactionsHistory(callback: () => void): Unlisten {
    return this.listenEvent('menu:global-transactions-history', callback);
  }
  onMenuPortfolioActionError(callback: (payload: rec.PortfolioActionErrorMenuPayload) => void): Unlisten {
    return this.listenEventWithPayload('menu:portfolio-action-error', callback);
  }
  onQuoteProgress(callback: (progress: QuoteProgress) => void): Unlisten {
    return this.listenEventWithPayload('quotes:progress', (payload) => {
      console.info(
        '[quotes] progress',
        JSON.stringify({
          itemId: payload.itemId,
          symbol: payload.result.symbol ?? null,
          price: payload.result.price ?? null,
          error: payload.result.error ?? null,
        }),
      );
      callback({
        requestId: payload.requestId,
        itemId: payload.itemId,
        result: fromBackendQuoteResult(payload.result),
      });
    });
  }
  onJsRuntimeProgressAsync(callback: (payload: rec.JsRuntimeProgressOut) => void): Promise<Unlisten> {
    return this.listenEventWithPayloadAsync('js-runtime-progress', callback);
  }
  onDriveTransferProgress(callback: (payload: DriveTransferProgress) => void): Promise<Unlisten> {
    return this.listenEventWithPayloadAsync('drive:transfer-progress', callback);
  }
}
