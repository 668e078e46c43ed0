/**
 * The one backend interface of screens, dialogs and stores. It hands every operation to the
 * command client unchanged and holds `portfolioLoadRequested`, which the root component reads
 * to show its loading overlay while a portfolio switch is under way. A command without a named
 * member is reached through `invoke`, typed by the generated contract.
 *
 *   private readonly backend = inject(BackendService);
 *   const items = await this.backend.listItems();
 *   const dirty = await this.backend.invoke('get_portfolio_dirty');
 */
import { inject, Injectable, signal } from '@angular/core';
import { CommandClient } from './command-client';

type ClientMember = Exclude<
  keyof CommandClient,
  'coreApi' | 'eventApi' | 'windowApi' | 'listenEventWithPayloadAsync' | 'refreshSettingsCacheFromBackend'
>;

@Injectable({ providedIn: 'root' })
export class BackendService {
  private readonly client = inject(CommandClient);

  /** True from the moment the main window asks to open a portfolio until its reload ended. */
  readonly portfolioLoadRequested = signal(false);
  /**
   * True once the start-up has settled which portfolio is active, or that none is: what belongs
   * to the active document (its path, the recent list, its Drive link) is read only after that.
   */
  readonly startupPortfolioSettled = signal(false);

  // Members are bound functions, so screens may hand them around as callbacks.
  private pass<K extends ClientMember>(name: K): CommandClient[K] {
    const client = this.client;
    return ((...args: unknown[]) =>
      (client[name] as (...a: unknown[]) => unknown).apply(client, args)) as CommandClient[K];
  }

  /** The client's `cancelFetchQuotes` under the name the screens use. */
  readonly cancelQuoteRefresh = (requestId?: string | null): Promise<void> => this.client.cancelFetchQuotes(requestId);

  /** Any command of the generated contract, by name, with its argument object. */
  readonly invoke = this.pass('invoke');

  readonly listItems = this.pass('listItems');
  readonly saveItem = this.pass('saveItem');
  readonly deleteItem = this.pass('deleteItem');
  readonly duplicateItemWithTransactions = this.pass('duplicateItemWithTransactions');
  readonly listTransactions = this.pass('listTransactions');
  readonly listAllTransactionsGrouped = this.pass('listAllTransactionsGrouped');
  readonly saveTransaction = this.pass('saveTransaction');
  readonly saveBulkTransactions = this.pass('saveBulkTransactions');
  readonly deleteTransaction = this.pass('deleteTransaction');
  readonly deleteBulkTransactions = this.pass('deleteBulkTransactions');
  readonly getQtyAndCost = this.pass('getQtyAndCost');
  readonly listRecurring = this.pass('listRecurring');
  readonly saveRecurring = this.pass('saveRecurring');
  readonly deleteRecurring = this.pass('deleteRecurring');
  readonly generateRecurringOnStartup = this.pass('generateRecurringOnStartup');
  readonly applySplitFormula = this.pass('applySplitFormula');

  readonly getQuoteHistory = this.pass('getQuoteHistory');
  readonly listAllQuotes = this.pass('listAllQuotes');
  readonly listAllQuotesGrouped = this.pass('listAllQuotesGrouped');
  readonly saveQuote = this.pass('saveQuote');
  readonly saveBulkQuotes = this.pass('saveBulkQuotes');
  readonly deleteQuote = this.pass('deleteQuote');
  readonly deleteBulkQuotes = this.pass('deleteBulkQuotes');
  readonly replaceQuotes = this.pass('replaceQuotes');
  readonly getLatestPrices = this.pass('getLatestPrices');
  readonly getLatestPricesForItems = this.pass('getLatestPricesForItems');
  readonly getQuoteMetricsGrouped = this.pass('getQuoteMetricsGrouped');
  readonly getQuoteMetricsGroupedForItems = this.pass('getQuoteMetricsGroupedForItems');

  readonly fetchQuotes = this.pass('fetchQuotes');
  readonly testServer = this.pass('testServer');
  readonly downloadHistoricalQuotes = this.pass('downloadHistoricalQuotes');
  readonly testHistoricalImportConfig = this.pass('testHistoricalImportConfig');
  readonly testStatisticsServer = this.pass('testStatisticsServer');
  readonly getItemStatistics = this.pass('getItemStatistics');
  readonly listAllItemStatistics = this.pass('listAllItemStatistics');
  readonly saveItemStatistics = this.pass('saveItemStatistics');
  readonly deleteItemStatistic = this.pass('deleteItemStatistic');
  readonly fetchItemStatistics = this.pass('fetchItemStatistics');
  readonly getJsRuntimeStatus = this.pass('getJsRuntimeStatus');
  readonly getJsRuntimeDownloadPlan = this.pass('getJsRuntimeDownloadPlan');
  readonly installJsRuntime = this.pass('installJsRuntime');
  readonly cancelJsRuntimeInstall = this.pass('cancelJsRuntimeInstall');
  readonly uninstallJsRuntime = this.pass('uninstallJsRuntime');

  readonly listServers = this.pass('listServers');
  readonly saveServer = this.pass('saveServer');
  readonly deleteServer = this.pass('deleteServer');
  readonly listImportServers = this.pass('listImportServers');
  readonly saveImportServer = this.pass('saveImportServer');
  readonly deleteImportServer = this.pass('deleteImportServer');
  readonly listStatisticsServers = this.pass('listStatisticsServers');
  readonly saveStatisticsServer = this.pass('saveStatisticsServer');
  readonly deleteStatisticsServer = this.pass('deleteStatisticsServer');
  readonly getSettings = this.pass('getSettings');
  /**
   * The backend's settings past the client's cache. Start-up, a second launch and the native
   * menu change the active portfolio and the recent list behind the cache; a settings write
   * built on the cached record would point the backend back at the previous portfolio.
   */
  readonly getCurrentSettings = async () => {
    await this.client.refreshSettingsCacheFromBackend();
    return this.client.getSettings();
  };
  readonly saveSettings = this.pass('saveSettings');
  readonly getRecentPortfolios = this.pass('getRecentPortfolios');

  readonly getPortfolioPath = this.pass('getPortfolioPath');
  readonly prepareStartupPortfolio = this.pass('prepareStartupPortfolio');
  readonly newPortfolio = this.pass('newPortfolio');
  readonly openPortfolio = this.pass('openPortfolio');
  readonly openRecentPortfolio = this.pass('openRecentPortfolio');
  readonly savePortfolioAs = this.pass('savePortfolioAs');
  readonly savePortfolio = this.pass('savePortfolio');
  readonly getPortfolioDirty = this.pass('getPortfolioDirty');
  readonly resolveDocumentConflict = this.pass('resolveDocumentConflict');
  readonly retryPortfolioFlush = this.pass('retryPortfolioFlush');
  readonly cancelFileAccessWait = this.pass('cancelFileAccessWait');
  readonly getPortfolioRepairTarget = this.pass('getPortfolioRepairTarget');
  readonly repairPortfolio = this.pass('repairPortfolio');

  readonly getRuntimePlatform = this.pass('getRuntimePlatform');
  readonly getAppVersion = this.pass('getAppVersion');
  readonly getBuildNumber = this.pass('getBuildNumber');
  readonly getInstallerLicenseText = this.pass('getInstallerLicenseText');
  readonly getOssLicensesText = this.pass('getOssLicensesText');
  readonly getReleaseNotesText = this.pass('getReleaseNotesText');
  readonly getHelpText = this.pass('getHelpText');
  readonly openAbout = this.pass('openAbout');
  readonly quitApp = this.pass('quitApp');

  readonly getLogPath = this.pass('getLogPath');
  readonly readLogContent = this.pass('readLogContent');
  readonly showLogFile = this.pass('showLogFile');
  readonly logInfo = this.pass('logInfo');
  readonly pickCsvFile = this.pass('pickCsvFile');
  readonly exportCsv = this.pass('exportCsv');
  readonly exportExcel = this.pass('exportExcel');
  readonly openUrl = this.pass('openUrl');
  readonly connectGoogleDrive = this.pass('connectGoogleDrive');
  readonly getDriveConnectionStatus = this.pass('getDriveConnectionStatus');
  readonly disconnectGoogleDrive = this.pass('disconnectGoogleDrive');
  readonly listDriveFiles = this.pass('listDriveFiles');
  readonly chooseDrivePortfolioDestination = this.pass('chooseDrivePortfolioDestination');
  readonly downloadDrivePortfolio = this.pass('downloadDrivePortfolio');
  readonly openDriveManagedPortfolio = this.pass('openDriveManagedPortfolio');
  readonly listDrivePortfolioLinks = this.pass('listDrivePortfolioLinks');
  readonly saveAndLinkToGoogleDrive = this.pass('saveAndLinkToGoogleDrive');
  readonly syncDrivePortfolio = this.pass('syncDrivePortfolio');

  readonly checkForUpdates = this.pass('checkForUpdates');
  readonly downloadAndInstallUpdate = this.pass('downloadAndInstallUpdate');
  readonly getUrlContentLengthHead = this.pass('getUrlContentLengthHead');
  readonly getUpdaterLocations = this.pass('getUpdaterLocations');
  readonly getUpdaterDownloadPlan = this.pass('getUpdaterDownloadPlan');
  readonly setMainWindowTitle = this.pass('setMainWindowTitle');
  readonly setMainWindowBackgroundColor = this.pass('setMainWindowBackgroundColor');

  readonly onPortfolioChanged = this.pass('onPortfolioChanged');
  readonly onPortfolioDirtyChanged = this.pass('onPortfolioDirtyChanged');
  readonly onPortfolioDocumentChanged = this.pass('onPortfolioDocumentChanged');
  readonly onPortfolioDataChanged = this.pass('onPortfolioDataChanged');
  readonly onEventsReconnected = this.pass('onEventsReconnected');
  readonly onFileAccessBlocked = this.pass('onFileAccessBlocked');
  readonly onFileAccessCleared = this.pass('onFileAccessCleared');
  readonly onMenuExportQuotesCsv = this.pass('onMenuExportQuotesCsv');
  readonly onMenuExportTransactionsCsv = this.pass('onMenuExportTransactionsCsv');
  readonly onMenuExportExcel = this.pass('onMenuExportExcel');
  readonly onMenuImportQuotesCsv = this.pass('onMenuImportQuotesCsv');
  readonly onMenuImportTransactionsCsv = this.pass('onMenuImportTransactionsCsv');
  readonly onMenuOpenSettings = this.pass('onMenuOpenSettings');
  readonly onPortfolioReload = this.pass('onPortfolioReload');
  readonly onServersReload = this.pass('onServersReload');
  readonly onMenuAbout = this.pass('onMenuAbout');
  readonly onMenuHelp = this.pass('onMenuHelp');
  readonly onMenuShowLogs = this.pass('onMenuShowLogs');
  readonly onMenuUpdateQuotes = this.pass('onMenuUpdateQuotes');
  readonly onMenuImportHistoricalQuotes = this.pass('onMenuImportHistoricalQuotes');
  readonly onMenuGlobalTransactionsHistory = this.pass('onMenuGlobalTransactionsHistory');
  readonly onMenuPortfolioActionError = this.pass('onMenuPortfolioActionError');
  readonly onQuoteProgress = this.pass('onQuoteProgress');
  readonly onJsRuntimeProgressAsync = this.pass('onJsRuntimeProgressAsync');
  readonly onDriveTransferProgress = this.pass('onDriveTransferProgress');
}
