/**
 * Typed openers of the retrieval screens, for the windows and editors that start them.
 *
 *   const server = await inject(RetrievalDialogs).openQuoteServerEditor({ server, initialSymbol: 'AAPL' });
 *   if (server) await portfolio.saveServer(server);
 *   await inject(RetrievalDialogs).openHistoricalImport(itemId);
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { BackendService } from '../../core/backend/backend';
import type { QuoteServer } from '../../core/records/front-records';
import type { InvestmentItem } from '../../core/records/records.generated';
import { PortfolioService } from '../../core/stores/portfolio';
import { QuotesService } from '../../core/stores/quotes';
import { closedResult, openNoticeDialog } from '../../shared/dialogs/dialog-openers';
import {
  HistoricalImportDialog,
  HistoricalImportDialogClose,
  HistoricalImportDialogData,
} from './historical-import/historical-import-dialog';
import {
  failureText,
  HistoricalImportBatchState,
  HistoricalImportRequest,
  HistoricalImportResult,
  HistoricalImportRunOptions,
  runHistoricalImport,
} from './historical-import/historical-import-run';
import { ServerForm, ServerFormData } from './server-form/server-form';
import type { ImportServer, StatisticsServer } from '../../core/records/front-records';
import { ImportServerFormData, ImportServerFormDialog } from './import-server-form/import-server-form-dialog';
import { openStatisticsImportDialog, StatisticsImportRunnerResult } from './statistics/statistics-import-runner';
import { StatisticsServerFormData, StatisticsServerFormDialog } from './statistics/statistics-server-form-dialog';

/** Set in local storage by the browser tests, which open screens whose own openers are elsewhere. */
const TEST_HOOK_KEY = 'morrowdesk.e2eHooks';

@Injectable({ providedIn: 'root' })
export class RetrievalDialogs {
  private readonly dialog = inject(MatDialog);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);

  constructor() {
    if (globalThis.localStorage?.getItem(TEST_HOOK_KEY) === '1') {
      (globalThis as unknown as Record<string, unknown>)['morrowdeskRetrieval'] = this;
    }
  }

  /** The quote server editor; resolves with the built server (the caller stores it) or nothing. */
  openQuoteServerEditor(data: ServerFormData = {}): Promise<QuoteServer | undefined> {
    const ref = this.dialog.open<ServerForm, ServerFormData, QuoteServer>(ServerForm, {
      width: '95vw',
      maxWidth: '1100px',
      maxHeight: '90vh',
      autoFocus: false,
      data: { ...data, initialSymbol: data.initialSymbol?.toUpperCase() ?? null },
    });
    return closedResult(ref);
  }

  /** The quote server editor, storing what it returns; resolves with the stored server. */
  async addOrEditQuoteServer(data: ServerFormData = {}): Promise<QuoteServer | undefined> {
    const server = await this.openQuoteServerEditor(data);
    return server ? this.portfolio.saveServer(server) : undefined;
  }

  openImportServerForm(data: ImportServerFormData = {}): Promise<ImportServer | undefined> {
    const ref = this.dialog.open<ImportServerFormDialog, ImportServerFormData, ImportServer>(ImportServerFormDialog, {
      width: '960px',
      maxWidth: '95vw',
      maxHeight: '90vh',
      autoFocus: false,
      data,
    });
    return closedResult(ref);
  }

  /** The statistics server editor; the caller stores what it returns. */
  openStatisticsServerEditor(data: StatisticsServerFormData = {}): Promise<StatisticsServer | undefined> {
    const ref = this.dialog.open<StatisticsServerFormDialog, StatisticsServerFormData, StatisticsServer>(
      StatisticsServerFormDialog,
      { width: '95vw', maxWidth: '1100px', maxHeight: '90vh', autoFocus: false, data },
    );
    return closedResult(ref);
  }

  /** The statistics import of one item, run with the shared stores. */
  openStatisticsImport(
    itemOrId: InvestmentItem | string,
    symbolOverride?: string | null,
    batch = false,
    importAllChosen = false,
  ): Promise<StatisticsImportRunnerResult> {
    const item =
      typeof itemOrId === 'string' ? this.portfolio.items().find((entry) => entry.id === itemOrId) : itemOrId;
    if (!item) {
      return Promise.resolve(null);
    }
    return openStatisticsImportDialog(
      this.dialog,
      item,
      {
        saveItem: (input) => this.portfolio.saveItem(input),
        fetchItemStatistics: (itemId) => this.backend.fetchItemStatistics(itemId),
      },
      symbolOverride,
      batch,
      importAllChosen,
    );
  }

  /** The dialog's data for an item, as the portfolio window and the item editor pass it. */
  historicalImportData(
    item: InvestmentItem,
    extra: Partial<HistoricalImportDialogData> = {},
  ): HistoricalImportDialogData {
    const currency = this.portfolio.items().find((entry) => entry.id === item.currencyConversionItemId);
    return {
      name: item.name,
      symbol: item.symbol,
      importServerId: item.importServerId,
      importSymbol: item.importSymbol?.trim() || item.symbol,
      currencyConversionEnabled: item.currencyConversionEnabled,
      currencyConversionItemName: currency?.name ?? null,
      ...extra,
    };
  }

  openHistoricalImportDialog(
    data: HistoricalImportDialogData,
  ): MatDialogRef<HistoricalImportDialog, HistoricalImportDialogClose> {
    return this.dialog.open<HistoricalImportDialog, HistoricalImportDialogData, HistoricalImportDialogClose>(
      HistoricalImportDialog,
      { width: '560px', maxWidth: '95vw', autoFocus: false, data },
    );
  }

  /** The run's hooks filled from the shared stores. */
  runOptions(
    item: InvestmentItem,
    range: HistoricalImportRequest,
  ): Omit<HistoricalImportRunOptions, 'dialogRef' | 'batchState' | 'onProgress' | 'batch'> {
    return {
      item,
      range,
      dialog: this.dialog,
      saveItem: (input) => this.portfolio.saveItem(input),
      downloadHistoricalQuotes: (server, symbol, from, to, itemName) =>
        this.backend.downloadHistoricalQuotes(server, symbol, from, to, itemName),
      listAllQuotes: (itemId) => this.backend.listAllQuotes(itemId),
      listCurrencyQuotes: (itemId) => this.backend.listAllQuotes(itemId),
      saveBulkQuotesAndRefresh: (rows) => this.quotes.saveBulkQuotesAndRefresh(rows),
      markQuotesFetchedNow: () => this.quotes.markAllPricesChanged(),
      requestPreviousPctRefresh: () => this.quotes.refreshPricesFromHistory([item.id]),
      notifyInfo: async (title, message) => {
        await closedResult(openNoticeDialog(this.dialog, title, message));
      },
    };
  }

  /**
   * The historical import of one item in its dialog: every Download runs the import; errors
   * keep the dialog open. Resolves with what the dialog closed with.
   */
  async openHistoricalImport(
    itemOrId: InvestmentItem | string,
    batchState?: HistoricalImportBatchState,
  ): Promise<HistoricalImportDialogClose | undefined> {
    const item =
      typeof itemOrId === 'string' ? this.portfolio.items().find((entry) => entry.id === itemOrId) : itemOrId;
    if (!item) {
      return undefined;
    }
    const ref = this.openHistoricalImportDialog(this.historicalImportData(item));
    const dialog = ref.componentInstance;
    const subscription = dialog.importRequested.subscribe(async (range) => {
      const current = this.portfolio.items().find((entry) => entry.id === item.id) ?? item;
      try {
        await runHistoricalImport({ ...this.runOptions(current, range), dialogRef: dialog, batchState });
      } catch (error) {
        dialog.setImportError(failureText(error));
      }
    });
    const closed = await closedResult(ref);
    subscription.unsubscribe();
    return closed;
  }
}

export type { HistoricalImportResult };
