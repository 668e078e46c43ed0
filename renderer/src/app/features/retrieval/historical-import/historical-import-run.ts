/**
 * The historical import of one item: download, weekend filter, conversion, duplicate marking,
 * preview, duplicate questions and one bulk save. Every outside effect comes in as a hook, so
 * the portfolio window, the item editor and tests drive the same run.
 *
 *   const result = await runHistoricalImport({ item, range, dialogRef, dialog, ...hooks });
 */
import type { MatDialog } from '@angular/material/dialog';
import type { ImportServer, InvestmentItemInput } from '../../../core/records/front-records';
import type {
  HistoricalQuoteRowOut,
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
} from '../../../core/records/records.generated';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import {
  CsvDuplicateDialog,
  CsvDuplicateDialogData,
  DuplicateAnswer,
} from '../../../shared/dialogs/csv-duplicate-dialog/csv-duplicate-dialog';
import {
  CsvImportPreviewData,
  CsvImportPreviewDialog,
} from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import {
  dropWeekendRows,
  duplicateMessage,
  ImportQuoteRow,
  markDuplicates,
  multiplyQuotesByCurrencyItem,
  storedQuoteOf,
  previewOf,
  toImportRows,
} from './historical-import-logic';

export interface HistoricalImportRequest {
  importAll: boolean;
  importServer: ImportServer;
  requestSymbol: string;
  fromDate: string;
  toDate: string;
  ignoreWeekends: boolean;
  enableCurrencyConversion: boolean;
}

export interface HistoricalImportBatchState {
  duplicateAction?: 'skipAll' | 'overwriteAll';
}

export interface HistoricalImportResult {
  imported: number;
  overwritten: number;
  skipped: number;
}

/** What the run needs of the open dialog. */
export interface HistoricalImportDialogHandle {
  setImportIndeterminate(title: string, message: string): void;
  setImportProgress(percent: number, title: string, message: string): void;
  resetImportState(): void;
  setImportError(message: string): void;
  closeWith(value: HistoricalImportResult | 'skip' | null): void;
}

export interface HistoricalImportRunOptions {
  item: InvestmentItem;
  range: HistoricalImportRequest;
  batchState?: HistoricalImportBatchState;
  batch?: boolean;
  dialogRef?: HistoricalImportDialogHandle;
  onProgress?: (percent: number | null, title: string, message: string) => void;
  dialog: MatDialog;
  saveItem: (item: InvestmentItemInput) => Promise<unknown>;
  downloadHistoricalQuotes: (
    server: ImportServer,
    symbol: string,
    from: string,
    to: string,
    itemName: string,
  ) => Promise<HistoricalQuoteRowOut[]>;
  listAllQuotes: (itemId: string) => Promise<QuoteHistoryRow[]>;
  listCurrencyQuotes: (itemId: string) => Promise<QuoteHistoryRow[]>;
  saveBulkQuotesAndRefresh: (rows: QuoteHistoryRowIn[]) => Promise<void>;
  markQuotesFetchedNow: () => void;
  requestPreviousPctRefresh: () => Promise<void>;
  notifyInfo: (title: string, message: string) => Promise<void>;
}

/** A failure's text: the backend's text as it is, "Error: …" for one raised here. */
export function failureText(error: unknown): string {
  return error instanceof Error ? String(error) : typeof error === 'string' ? error : String(error);
}

class ReportedFailure extends Error {}

export async function runHistoricalImport(
  o: HistoricalImportRunOptions,
): Promise<HistoricalImportResult | 'skip' | undefined> {
  const { item, range } = o;
  const progress = (percent: number | null, title: string, message: string) => {
    if (percent === null) {
      o.dialogRef?.setImportIndeterminate(title, message);
    } else {
      o.dialogRef?.setImportProgress(percent, title, message);
    }
    o.onProgress?.(percent, title, message);
  };
  /** Under Import All the error goes to the loop; otherwise the dialog shows it and stays open. */
  const report = async (text: string, notice?: { title: string; message: string }) => {
    if (range.importAll) {
      throw new ReportedFailure(text);
    }
    o.dialogRef?.setImportError(text);
    if (notice) {
      await o.notifyInfo(notice.title, notice.message);
    }
  };

  await o.saveItem({ ...item, importServerId: range.importServer.name, importSymbol: range.requestSymbol });
  progress(null, 'Importing historical quotes...', `${item.symbol} (${range.fromDate} to ${range.toDate})`);

  let downloaded: HistoricalQuoteRowOut[] = [];
  let downloadError: string | null = null;
  try {
    downloaded = await o.downloadHistoricalQuotes(
      range.importServer,
      range.requestSymbol,
      range.fromDate,
      range.toDate,
      item.name,
    );
  } catch (error) {
    downloadError = failureText(error);
  }
  let ignoredWeekends: number | undefined;
  if (range.ignoreWeekends) {
    const filtered = dropWeekendRows(downloaded);
    downloaded = filtered.rows;
    ignoredWeekends = filtered.dropped;
  }
  let rows = toImportRows(downloaded, item);
  progress(30, 'Importing historical quotes...', `Fetched ${item.symbol} via ${range.importServer.name}`);

  if (rows.length === 0) {
    if (downloadError !== null) {
      await report(`No historical rows were downloaded. ${downloadError}`, {
        title: 'Historical Update',
        message: `No historical rows were downloaded.\n\n${downloadError}`,
      });
    } else {
      const text = range.ignoreWeekends
        ? 'No historical rows remain after weekend filtering for the selected period.'
        : 'No historical rows were downloaded for the selected period.';
      await report(text, { title: 'Historical Update', message: text });
    }
    return undefined;
  }

  if (range.enableCurrencyConversion) {
    const currencyId = item.currencyConversionItemId?.trim() ?? '';
    if (currencyId === '') {
      await report('Currency conversion is enabled, but no valid currency item is configured.');
      return undefined;
    }
    try {
      rows = multiplyQuotesByCurrencyItem(rows, await o.listCurrencyQuotes(currencyId));
    } catch (error) {
      const text = failureText(error);
      await report(`Currency conversion could not be applied to every imported quote. ${text}`, {
        title: 'Historical Conversion Failed',
        message: `The historical import was not changed.\n\n${text}`,
      });
      return undefined;
    }
  }

  try {
    return await previewAndSave(o, rows, ignoredWeekends, progress);
  } catch (error) {
    if (error instanceof ReportedFailure) {
      throw error;
    }
    const text = failureText(error);
    await report(`Historical import failed while saving rows. ${text}`, {
      title: 'Historical Import Failed',
      message: `Historical rows could not be imported.\n\n${text}`,
    });
    return undefined;
  }
}

async function previewAndSave(
  o: HistoricalImportRunOptions,
  imported: ImportQuoteRow[],
  ignoredWeekends: number | undefined,
  progress: (percent: number | null, title: string, message: string) => void,
): Promise<HistoricalImportResult | 'skip' | undefined> {
  const { item, range } = o;
  const rows = markDuplicates(imported, await o.listAllQuotes(item.id));
  progress(40, 'Prepared historical quote preview', 'Review the rows before importing them.');
  const differing = rows.some((row) => row.duplicateId !== undefined && !row.duplicateExactMatch);
  if (!range.importAll || differing) {
    const preview = previewOf(rows, ignoredWeekends);
    const name = item.name || item.symbol;
    const confirmed = await closedResult(
      o.dialog.open<CsvImportPreviewDialog, CsvImportPreviewData, boolean>(CsvImportPreviewDialog, {
        width: '1100px',
        maxWidth: '98vw',
        maxHeight: '90vh',
        data: {
          title: `Import '${name}' historical quotes (${range.fromDate} -> ${range.toDate})`,
          fileName: `${item.symbol} / ${range.importServer.name}`,
          totals: preview.totals,
          rows: preview.rows,
        },
      }),
    );
    if (confirmed !== true) {
      o.dialogRef?.resetImportState();
      if (o.batch || range.importAll) {
        o.dialogRef?.closeWith('skip');
        return 'skip';
      }
      return undefined;
    }
  }

  const n = Math.max(1, rows.length);
  progress(45, 'Importing historical quotes...', `Processing ${rows.length} rows`);
  let blanket = o.batchState?.duplicateAction;
  const result: HistoricalImportResult = { imported: 0, overwritten: 0, skipped: 0 };
  const queued: QuoteHistoryRowIn[] = [];
  for (const [i, row] of rows.entries()) {
    if (row.duplicateId !== undefined && row.duplicateExactMatch) {
      result.skipped++;
    } else {
      let answer: DuplicateAnswer | undefined = row.duplicateId === undefined ? 'overwrite' : blanket;
      if (answer === undefined) {
        answer = await closedResult(
          o.dialog.open<CsvDuplicateDialog, CsvDuplicateDialogData, DuplicateAnswer>(CsvDuplicateDialog, {
            width: '700px',
            data: { title: 'Duplicate Row', message: duplicateMessage(row) },
          }),
        );
        if (answer === undefined) {
          o.dialogRef?.resetImportState();
          if (range.importAll) {
            o.dialogRef?.closeWith(null);
          }
          return undefined;
        }
        if (answer === 'skipAll' || answer === 'overwriteAll') {
          blanket = answer;
          if (o.batchState) {
            o.batchState.duplicateAction = answer;
          }
        }
      }
      if (answer === 'skip' || answer === 'skipAll') {
        result.skipped++;
      } else {
        queued.push(storedQuoteOf(row));
        if (row.duplicateId !== undefined) {
          result.overwritten++;
        } else {
          result.imported++;
        }
      }
    }
    progress(45 + (45 * (i + 1)) / n, 'Importing historical quotes...', `Processed ${i + 1} of ${rows.length} rows`);
  }
  if (queued.length > 0) {
    progress(null, 'Saving historical quotes...', `${queued.length} rows ready to write`);
    await o.saveBulkQuotesAndRefresh(queued);
  }
  progress(95, 'Refreshing portfolio data...', 'Updating prices from imported history.');
  o.markQuotesFetchedNow();
  await o.requestPreviousPctRefresh();
  o.dialogRef?.closeWith(result);
  return result;
}
