/**
 * The loops behind "Import Historical Quotes..." and "Import Financial Statistics..." for the
 * selected items: one shared set of options, skipping, progress and the result lines of the
 * summary. Every dialog and backend call comes in as a hook, so tests drive the loops directly.
 *
 *   const summary = await runHistoricalBatch(items, hooks);
 *   if (summary) openInfoDialog(dialog, summary.title, summary.message, summary.rows);
 */
import type { ImportServer, StatisticsServer } from '../../core/records/front-records';
import type { FetchItemStatisticsOut, InvestmentItem } from '../../core/records/records.generated';
import { importCountsText } from '../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import type { HistoricalImportDialogClose } from '../retrieval/historical-import/historical-import-dialog';
import type {
  HistoricalImportRequest,
  HistoricalImportResult,
} from '../retrieval/historical-import/historical-import-run';
import type { StatisticsImportRequest } from '../retrieval/statistics/statistics-import-dialog';
import type { StatisticsImportRunnerResult } from '../retrieval/statistics/statistics-import-runner';

export type BatchLineStatus = 'success' | 'skipped' | 'failure';

export interface BatchLine {
  text: string;
  status: BatchLineStatus;
}

export interface BatchSummary {
  title: string;
  message: string;
  rows: BatchLine[];
}

/** The shared progress dialog while a batch runs. */
export interface BatchProgress {
  show(title: string, message?: string, percent?: number | null): void;
  close(): void;
}

export type ProgressCallback = (percent: number | null, title: string, message: string) => void;

const label = (item: InvestmentItem) => item.name || item.symbol;
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The items a batch acts on: the selected ones that are not system items, in store order. */
export function batchSelection(
  storeItems: readonly InvestmentItem[],
  selected: readonly InvestmentItem[],
): InvestmentItem[] {
  const ids = new Set(selected.map((item) => item.id));
  return storeItems.filter((item) => ids.has(item.id) && !item.isSystem);
}

export function historicalSummary(successes: number, rows: BatchLine[]): BatchSummary {
  return {
    title: 'Historical Import Complete',
    message: `Imported historical quotes for ${plural(successes, 'item')}.`,
    rows,
  };
}

export function statisticsSummary(successes: number, rows: BatchLine[]): BatchSummary {
  return {
    title: 'Financial Statistics Imported',
    message: `Imported financial statistics for ${plural(successes, 'item')}.`,
    rows,
  };
}

export function historicalResultLine(name: string, result: HistoricalImportResult, locale?: string): BatchLine {
  return {
    text: `${name}: ${importCountsText(result, locale)}`,
    status: 'success',
  };
}

/** A fetch counts the values read without error; a reported download error follows in brackets. */
export function statisticsResultLine(name: string, count: number, error: string | null): BatchLine {
  const suffix = error ? ` (${error})` : '';
  return {
    text: `${name}: ${plural(count, 'statistic')} imported${suffix}`,
    status: count > 0 || !error ? 'success' : 'failure',
  };
}

const skippedLine = (name: string): BatchLine => ({ text: `${name}: Skipped`, status: 'skipped' });
const failedLine = (name: string, error: string): BatchLine => ({
  text: `${name}: Failed (${error})`,
  status: 'failure',
});

// ---- historical quotes -------------------------------------------------------------------

export interface HistoricalBatchHooks {
  /** The number locale of the result lines. */
  locale?: string;
  /** The item as the store holds it now (an earlier run may have changed it). */
  fresh(item: InvestmentItem): InvestmentItem;
  importServers(): readonly ImportServer[];
  openProgress(title: string): Promise<BatchProgress>;
  /** A run without dialog (shared options); failures are thrown. */
  runDirect(
    item: InvestmentItem,
    request: HistoricalImportRequest,
    onProgress: ProgressCallback,
  ): Promise<HistoricalImportResult | 'skip' | undefined>;
  /** The item's dialog; `onRequest` sees each request before its run starts. */
  runInDialog(
    item: InvestmentItem,
    options: {
      batch: boolean;
      sharedOptions: HistoricalImportRequest | null;
      onRequest: (request: HistoricalImportRequest) => void;
      onProgress: ProgressCallback;
    },
  ): Promise<HistoricalImportDialogClose | undefined>;
  errorText(error: unknown): string;
}

/** Imports the history of each item; resolves with the summary to show, or null without lines. */
export async function runHistoricalBatch(
  items: readonly InvestmentItem[],
  hooks: HistoricalBatchHooks,
): Promise<BatchSummary | null> {
  if (items.length === 0) {
    return null;
  }
  const batch = items.length > 1;
  const progress = batch ? await hooks.openProgress('Import Historical Quotes') : null;
  const rows: BatchLine[] = [];
  let successes = 0;
  let skippedBefore = false;
  // Set from inside the dialog's request callback, hence a holder rather than a local.
  const options: { shared: HistoricalImportRequest | null } = { shared: null };
  try {
    for (const selected of items) {
      const item = hooks.fresh(selected);
      const name = label(item);
      progress?.show(`Importing ${name}`);
      const server = hooks.importServers().find((entry) => entry.name === item.importServerId) ?? null;
      const symbol = (item.importSymbol?.trim() || item.symbol).trim();
      const ready = server !== null && symbol !== '';
      const onProgress: ProgressCallback = (percent, title, message) =>
        progress?.show(`Importing ${name}`, `${title}\n${message}`, percent);

      if (skippedBefore && !ready) {
        rows.push({ text: `${name}: Skipped (no valid import server and request symbol)`, status: 'skipped' });
        continue;
      }
      let outcome: HistoricalImportDialogClose | undefined;
      const shared = options.shared;
      if (shared && ready) {
        const request: HistoricalImportRequest = {
          ...shared,
          importAll: true,
          importServer: server,
          requestSymbol: symbol.toUpperCase(),
          enableCurrencyConversion:
            shared.enableCurrencyConversion && item.currencyConversionEnabled && !!item.currencyConversionItemId,
        };
        try {
          outcome = await hooks.runDirect(item, request, onProgress);
        } catch (error) {
          outcome = { error: hooks.errorText(error) };
        }
      } else {
        outcome = await hooks.runInDialog(item, {
          batch,
          sharedOptions: shared,
          onRequest: (request) => {
            if (request.importAll || options.shared) {
              options.shared = { ...request, importAll: true };
            }
          },
          onProgress,
        });
      }

      if (outcome == null) {
        break;
      } else if (outcome === 'skip') {
        rows.push(skippedLine(name));
        skippedBefore = true;
      } else if ('error' in outcome) {
        rows.push(failedLine(name, outcome.error));
      } else {
        rows.push(historicalResultLine(name, outcome, hooks.locale));
        successes++;
      }
    }
  } finally {
    progress?.close();
  }
  return rows.length > 0 ? historicalSummary(successes, rows) : null;
}

// ---- financial statistics ----------------------------------------------------------------

export interface StatisticsBatchHooks {
  fresh(item: InvestmentItem): InvestmentItem;
  listStatisticsServers(): Promise<StatisticsServer[]>;
  openProgress(title: string): Promise<BatchProgress>;
  /** Stores server and symbol on the item, then fetches; failures are thrown. */
  importDirect(item: InvestmentItem, request: StatisticsImportRequest): Promise<{ result: FetchItemStatisticsOut }>;
  openDialog(item: InvestmentItem, batch: boolean, importAllChosen: boolean): Promise<StatisticsImportRunnerResult>;
  countImported(result: FetchItemStatisticsOut): number;
  /** The window's statistics column reads the new values. */
  reloadStatistics(): Promise<void>;
  errorText(error: unknown): string;
}

/** Imports the statistics of each item; resolves with the summary to show, or null without lines. */
export async function runStatisticsBatch(
  items: readonly InvestmentItem[],
  hooks: StatisticsBatchHooks,
): Promise<BatchSummary | null> {
  if (items.length === 0) {
    return null;
  }
  const batch = items.length > 1;
  const open: { progress: BatchProgress | null } = { progress: null };
  const showProgress = async (name: string) => {
    open.progress ??= await hooks.openProgress('Import Financial Statistics');
    open.progress.show(`Importing ${name}`);
  };
  const rows: BatchLine[] = [];
  let successes = 0;
  let skippedBefore = false;
  let importAllChosen = false;
  try {
    for (const selected of items) {
      const item = hooks.fresh(selected);
      const name = label(item);
      const servers = await hooks.listStatisticsServers();
      const server = servers.find((entry) => entry.name === item.statisticsServerId) ?? null;
      const symbol = item.statisticsSymbol?.trim() ?? '';
      const ready = server !== null && symbol !== '';

      if (skippedBefore && !ready) {
        rows.push({ text: `${name}: Skipped (no valid statistics server and request symbol)`, status: 'skipped' });
        continue;
      }
      let outcome: StatisticsImportRunnerResult | { error: string; importAll: boolean };
      if (ready) {
        await showProgress(name);
        try {
          const done = await hooks.importDirect(item, { server, requestSymbol: symbol, importAll: importAllChosen });
          outcome = { request: { server, requestSymbol: symbol, importAll: importAllChosen }, result: done.result };
        } catch (error) {
          outcome = { error: hooks.errorText(error), importAll: false };
        }
        if (!batch) {
          open.progress?.close();
          open.progress = null;
        }
      } else {
        if (batch) {
          await showProgress(name);
        }
        outcome = await hooks.openDialog(item, batch, importAllChosen);
      }

      if (outcome == null) {
        break;
      } else if (outcome === 'skip') {
        rows.push(skippedLine(name));
        skippedBefore = true;
      } else if ('error' in outcome) {
        importAllChosen ||= outcome.importAll;
        rows.push(failedLine(name, outcome.error));
      } else {
        importAllChosen ||= outcome.request.importAll;
        const line = statisticsResultLine(name, hooks.countImported(outcome.result), outcome.result.error);
        rows.push(line);
        if (line.status === 'success') {
          successes++;
        }
      }
    }
  } finally {
    open.progress?.close();
  }
  if (rows.length === 0) {
    return null;
  }
  await hooks.reloadStatistics();
  return statisticsSummary(successes, rows);
}
