/**
 * Opening the statistics import for an item and running it: the chosen server and symbol are
 * stored on the item first, so the backend imports with exactly what the user picked.
 *
 *   const outcome = await openStatisticsImportDialog(dialog, item, { saveItem, fetchItemStatistics });
 */
import { MatDialog } from '@angular/material/dialog';
import type { InvestmentItemInput } from '../../../core/records/front-records';
import type { FetchItemStatisticsOut, InvestmentItem } from '../../../core/records/records.generated';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import {
  StatisticsImportDialog,
  StatisticsImportDialogData,
  StatisticsImportRequest,
} from './statistics-import-dialog';
import { countExtracted } from './statistics-form-logic';

export interface StatisticsImportApi {
  saveItem(item: InvestmentItemInput): Promise<unknown>;
  fetchItemStatistics(itemId: string): Promise<FetchItemStatisticsOut>;
}

export interface StatisticsImportOutcome {
  request: StatisticsImportRequest;
  result: FetchItemStatisticsOut;
}

export type StatisticsImportRunnerResult = StatisticsImportOutcome | { error: string; importAll: true } | 'skip' | null;

export async function importItemStatistics(
  item: InvestmentItem,
  request: StatisticsImportRequest,
  api: StatisticsImportApi,
): Promise<StatisticsImportOutcome> {
  await api.saveItem({ ...item, statisticsServerId: request.server.name, statisticsSymbol: request.requestSymbol });
  const result = await api.fetchItemStatistics(item.id);
  return { request, result };
}

export function countImportedStatistics(result: FetchItemStatisticsOut): number {
  return countExtracted(result.matches);
}

export async function openStatisticsImportDialog(
  dialog: MatDialog,
  item: InvestmentItem,
  api: StatisticsImportApi,
  symbolOverride?: string | null,
  batch = false,
  importAllChosen = false,
): Promise<StatisticsImportRunnerResult> {
  const ref = dialog.open<StatisticsImportDialog, StatisticsImportDialogData, StatisticsImportRunnerResult>(
    StatisticsImportDialog,
    {
      width: '560px',
      maxWidth: '95vw',
      autoFocus: false,
      data: {
        batch,
        name: item.name,
        symbol: symbolOverride || item.symbol,
        statisticsServerId: item.statisticsServerId ?? null,
        statisticsSymbol: item.statisticsSymbol ?? null,
        importServerId: item.importServerId ?? null,
        importSymbol: item.importSymbol ?? null,
      },
    },
  );
  let last: StatisticsImportOutcome | null = null;
  const subscription = ref.componentInstance.importRequested.subscribe(async (request) => {
    try {
      last = await importItemStatistics(item, request, api);
      ref.componentInstance.closeWith(last);
    } catch (error) {
      const text = String(error);
      if (batch && (importAllChosen || request.importAll)) {
        ref.componentInstance.closeWith({ error: text, importAll: true });
      } else {
        ref.componentInstance.setImportError(text);
      }
    }
  });
  const closed = await closedResult(ref);
  subscription.unsubscribe();
  if (closed === 'skip' && batch) {
    return 'skip';
  }
  return closed ?? last;
}
