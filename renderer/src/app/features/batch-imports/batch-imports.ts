/**
 * The portfolio window's batch imports, wired to the shared stores and dialogs: historical
 * quotes and financial statistics for the selected items, each ending with its summary.
 *
 *   await inject(BatchImports).updateHistoricalQuotes(selectedItems, windowHooks);
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { firstValueFrom } from 'rxjs';
import { BackendService } from '../../core/backend/backend';
import type { InvestmentItem } from '../../core/records/records.generated';
import { LocaleService } from '../../core/stores/locale';
import { PortfolioService } from '../../core/stores/portfolio';
import { closedResult, openInfoDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import {
  failureText,
  HistoricalImportBatchState,
  runHistoricalImport,
} from '../retrieval/historical-import/historical-import-run';
import { RetrievalDialogs } from '../retrieval/retrieval-dialogs';
import { countImportedStatistics, importItemStatistics } from '../retrieval/statistics/statistics-import-runner';
import {
  BatchProgress,
  BatchSummary,
  batchSelection,
  HistoricalBatchHooks,
  runHistoricalBatch,
  runStatisticsBatch,
  StatisticsBatchHooks,
} from './batch-imports-run';

/** What the batch imports need of the portfolio window. */
export interface BatchWindowHooks {
  quoteUpdateRunning(): boolean;
  reloadStatistics(): Promise<void>;
}

@Injectable({ providedIn: 'root' })
export class BatchImports {
  private readonly dialog = inject(MatDialog);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly retrieval = inject(RetrievalDialogs);
  private readonly locale = inject(LocaleService);

  /** Historical quotes for the selection; refused while a quote update runs. */
  async updateHistoricalQuotes(selected: readonly InvestmentItem[], window: BatchWindowHooks): Promise<void> {
    const items = batchSelection(this.portfolio.items(), selected);
    if (window.quoteUpdateRunning() || items.length === 0) {
      return;
    }
    const batchState: HistoricalImportBatchState | undefined = items.length > 1 ? {} : undefined;
    const batch = items.length > 1;
    const hooks: HistoricalBatchHooks = {
      locale: this.locale.current(),
      fresh: (item) => this.fresh(item),
      importServers: () => this.portfolio.importServers(),
      openProgress: (title) => this.openProgress(title),
      errorText: failureText,
      runDirect: (item, request, onProgress) =>
        runHistoricalImport({ ...this.retrieval.runOptions(item, request), batchState, batch, onProgress }),
      runInDialog: async (item, { batch: inBatch, sharedOptions, onRequest, onProgress }) => {
        const ref = this.retrieval.openHistoricalImportDialog(
          this.retrieval.historicalImportData(item, { batch: inBatch, sharedOptions }),
        );
        const dialog = ref.componentInstance;
        const subscription = dialog.importRequested.subscribe(async (request) => {
          onRequest(request);
          try {
            await runHistoricalImport({
              ...this.retrieval.runOptions(this.fresh(item), request),
              dialogRef: dialog,
              batchState,
              batch: inBatch,
              onProgress,
            });
          } catch (error) {
            if (inBatch) {
              dialog.closeWith({ error: failureText(error) });
            } else {
              dialog.setImportError(failureText(error));
            }
          }
        });
        const closed = await closedResult(ref);
        subscription.unsubscribe();
        return closed;
      },
    };
    this.showSummary(await runHistoricalBatch(items, hooks));
  }

  /** Financial statistics for the selection. */
  async importStatistics(selected: readonly InvestmentItem[], window: BatchWindowHooks): Promise<void> {
    const items = batchSelection(this.portfolio.items(), selected);
    const api = {
      saveItem: (input: Parameters<PortfolioService['saveItem']>[0]) => this.portfolio.saveItem(input),
      fetchItemStatistics: (itemId: string) => this.backend.fetchItemStatistics(itemId),
    };
    const hooks: StatisticsBatchHooks = {
      fresh: (item) => this.fresh(item),
      listStatisticsServers: () => this.backend.listStatisticsServers(),
      openProgress: (title) => this.openProgress(title),
      importDirect: (item, request) => importItemStatistics(item, request, api),
      openDialog: (item, batch, importAllChosen) =>
        this.retrieval.openStatisticsImport(item, null, batch, importAllChosen),
      countImported: countImportedStatistics,
      reloadStatistics: () => window.reloadStatistics(),
      errorText: (error) => String(error),
    };
    this.showSummary(await runStatisticsBatch(items, hooks));
  }

  private fresh(item: InvestmentItem): InvestmentItem {
    return this.portfolio.items().find((entry) => entry.id === item.id) ?? item;
  }

  private async openProgress(title: string): Promise<BatchProgress> {
    const ref = this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '560px',
      maxWidth: '92vw',
      disableClose: true,
      autoFocus: false,
      data: { title },
    });
    await firstValueFrom(ref.afterOpened());
    return {
      show: (heading, message = '', percent = null) => {
        if (percent === null) {
          ref.componentInstance.setIndeterminate(heading, message);
        } else {
          ref.componentInstance.setProgress(percent, heading, message);
        }
      },
      close: () => ref.close(),
    };
  }

  private showSummary(summary: BatchSummary | null): void {
    if (summary) {
      openInfoDialog(this.dialog, summary.title, summary.message, summary.rows);
    }
  }
}
