/**
 * The historical import of one item: download, weekend filter, conversion, duplicate marking,
 * preview, duplicate questions and one bulk save. Every outside effect comes in as a hook, so
 * the portfolio window and tests drive the same run; the item editor's own import shares its
 * steps from preview to write (`previewAndWrite`) with its own texts.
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
  duplicateMessage,
  ImportQuoteRow,
  importRowProblem,
  markDuplicates,
  storedQuoteOf,
  toImportRows,
} from '../../../core/logic/quote-import-rows';
import { dropWeekendRows, multiplyQuotesByCurrencyItem, previewOf } from './historical-import-logic';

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

const WINDOW_TEXTS: PreviewAndWriteTexts = {
  arrow: '->',
  duplicateEnd: '',
  refreshTitle: 'Refreshing portfolio data...',
  refreshMessage: 'Updating prices from imported history.',
};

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
    const result = await previewAndWrite(
      {
        itemId: item.id,
        name: item.name || item.symbol,
        symbol: item.symbol,
        range,
        batch: o.batch,
        batchState: o.batchState,
        ignoredWeekends,
        texts: WINDOW_TEXTS,
        loopShare: 45,
        dialog: o.dialog,
        dialogRef: o.dialogRef,
        progress,
        listAllQuotes: o.listAllQuotes,
        saveRows: o.saveBulkQuotesAndRefresh,
      },
      rows,
    );
    if (result === undefined || result === 'skip') {
      return result;
    }
    o.markQuotesFetchedNow();
    await o.requestPreviousPctRefresh();
    o.dialogRef?.closeWith(result);
    return result;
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

/** Where the portfolio window's and the item editor's imports word their common steps apart. */
export interface PreviewAndWriteTexts {
  /** Between the two dates of the preview title. */
  arrow: string;
  /** Closes the duplicate question's message. */
  duplicateEnd: string;
  refreshTitle: string;
  refreshMessage: string;
}

/** The loop lets the progress bar paint after this many rows, where the caller asks for it. */
export const ROWS_PER_YIELD = 50;

export interface PreviewAndWriteOptions {
  itemId: string;
  /** The preview title's name: the item's name, else its symbol. */
  name: string;
  /** The symbol of the preview's file line. */
  symbol: string;
  range: HistoricalImportRequest;
  batch?: boolean;
  batchState?: HistoricalImportBatchState;
  ignoredWeekends: number | undefined;
  texts: PreviewAndWriteTexts;
  /** The part of the bar the row loop fills after 45 %. */
  loopShare: number;
  dialog: MatDialog;
  dialogRef?: HistoricalImportDialogHandle;
  progress: (percent: number | null, title: string, message: string) => void;
  listAllQuotes: (itemId: string) => Promise<QuoteHistoryRow[]>;
  saveRows: (rows: QuoteHistoryRowIn[]) => Promise<void>;
  yieldToUi?: () => Promise<void>;
}

/**
 * The steps both historical imports share once the rows are ready: duplicate marking, preview,
 * duplicate questions, one bulk write and the refresh step. Resolves with the counts, with
 * "skip" when a batch's preview was declined, or with nothing when the user stopped the run.
 */
export async function previewAndWrite(
  o: PreviewAndWriteOptions,
  imported: ImportQuoteRow[],
): Promise<HistoricalImportResult | 'skip' | undefined> {
  const { range, texts } = o;
  const rows = markDuplicates(imported, new Map([[o.itemId, await o.listAllQuotes(o.itemId)]]));
  o.progress(40, 'Prepared historical quote preview', 'Review the rows before importing them.');
  const differing = rows.some((row) => row.duplicateId !== undefined && !row.duplicateExactMatch);
  if (!range.importAll || differing) {
    const preview = previewOf(rows, o.ignoredWeekends);
    const confirmed = await closedResult(
      o.dialog.open<CsvImportPreviewDialog, CsvImportPreviewData, boolean>(CsvImportPreviewDialog, {
        width: '1100px',
        maxWidth: '98vw',
        maxHeight: '90vh',
        data: {
          title: `Import '${o.name}' historical quotes (${range.fromDate} ${texts.arrow} ${range.toDate})`,
          fileName: `${o.symbol} / ${range.importServer.name}`,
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
  o.progress(45, 'Importing historical quotes...', `Processing ${rows.length} rows`);
  let blanket = o.batchState?.duplicateAction;
  const result: HistoricalImportResult = { imported: 0, overwritten: 0, skipped: 0 };
  const queued: QuoteHistoryRowIn[] = [];
  for (const [i, row] of rows.entries()) {
    let write: boolean;
    if (importRowProblem(row) !== null) {
      // Nothing could be stored from it; the preview counted it as invalid.
      write = false;
    } else if (row.duplicateId === undefined) {
      write = true;
    } else if (row.duplicateExactMatch) {
      write = false;
    } else if (blanket !== undefined) {
      write = blanket === 'overwriteAll';
    } else {
      const asked = await closedResult(
        o.dialog.open<CsvDuplicateDialog, CsvDuplicateDialogData, DuplicateAnswer>(CsvDuplicateDialog, {
          width: '700px',
          data: { title: 'Duplicate Row', message: duplicateMessage(row) + texts.duplicateEnd },
        }),
      );
      if (asked === undefined) {
        o.dialogRef?.resetImportState();
        if (range.importAll) {
          o.dialogRef?.closeWith(null);
        }
        return undefined;
      }
      if (asked === 'skipAll' || asked === 'overwriteAll') {
        blanket = asked;
        if (o.batchState) {
          o.batchState.duplicateAction = asked;
        }
      }
      write = asked === 'overwrite' || asked === 'overwriteAll';
    }
    if (write) {
      queued.push(storedQuoteOf(row));
      if (row.duplicateId !== undefined) {
        result.overwritten++;
      } else {
        result.imported++;
      }
    } else {
      result.skipped++;
    }
    const done = i + 1;
    o.progress(
      45 + (o.loopShare * done) / n,
      'Importing historical quotes...',
      `Processed ${done} of ${rows.length} rows`,
    );
    if (o.yieldToUi && done % ROWS_PER_YIELD === 0) {
      await o.yieldToUi();
    }
  }
  if (queued.length > 0) {
    o.progress(null, 'Saving historical quotes...', `${queued.length} rows ready to write`);
    await o.saveRows(queued);
  }
  o.progress(95, texts.refreshTitle, texts.refreshMessage);
  return result;
}
