/**
 * The item editor's own historical import of the edited item. It shares the parameter dialog,
 * the preview, the duplicate question and the row helpers with the portfolio window's import,
 * but runs on the General tab's values as edited (symbol, currency item) and has its own
 * progress steps and reports.
 *
 *   const result = await runItemHistoricalImport({ item, symbol, currencyItem, request, dialogRef, ...hooks });
 */
import type { MatDialog } from '@angular/material/dialog';
import type { ImportServer, InvestmentItemInput } from '../../../core/records/front-records';
import type {
  HistoricalQuoteRowOut,
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
} from '../../../core/records/records.generated';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { closedResult, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import {
  CsvDuplicateDialog,
  type CsvDuplicateDialogData,
  type DuplicateAnswer,
} from '../../../shared/dialogs/csv-duplicate-dialog/csv-duplicate-dialog';
import {
  CsvImportPreviewDialog,
  type CsvImportPreviewData,
} from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import {
  dropWeekendRows,
  duplicateMessage,
  type ImportQuoteRow,
  markDuplicates,
  storedQuoteOf,
  previewOf,
  toImportRows,
} from '../../retrieval/historical-import/historical-import-logic';
import type {
  HistoricalImportDialogHandle,
  HistoricalImportRequest,
  HistoricalImportResult,
} from '../../retrieval/historical-import/historical-import-run';
import { multiplyQuotesByCurrency } from '../logic/quotes-logic';

const IMPORTING = 'Importing historical quotes...';
/** The loop lets the progress bar paint after this many rows. */
export const ROWS_PER_YIELD = 50;

export interface ItemHistoricalImportOptions {
  /** The item as last stored. */
  item: InvestmentItem;
  /** The General tab's symbol, upper-cased and trimmed. */
  symbol: string;
  /** The General tab's currency item while conversion is on there, else null. */
  currencyItem: InvestmentItem | null;
  request: HistoricalImportRequest;
  dialogRef: HistoricalImportDialogHandle;
  dialog: MatDialog;
  saveItem(item: InvestmentItemInput): Promise<InvestmentItem>;
  /** The stored item changed: the editor continues from it. */
  onItemSaved(item: InvestmentItem): void;
  downloadHistoricalQuotes(
    server: ImportServer,
    symbol: string,
    from: string,
    to: string,
    itemName: string,
  ): Promise<HistoricalQuoteRowOut[]>;
  listAllQuotes(itemId: string): Promise<QuoteHistoryRow[]>;
  saveBulkQuotes(rows: QuoteHistoryRowIn[]): Promise<void>;
  /** Reloads the Quotes tab, refreshes the latest prices of the item and the Total, redraws. */
  refreshAfterImport(itemId: string): Promise<void>;
  /** One turn of the event loop. */
  yieldToUi?: () => Promise<void>;
}

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve));

function fail(o: ItemHistoricalImportOptions, dialogText: string, title: string, message: string, error: unknown) {
  o.dialogRef.setImportError(dialogText);
  openInfoDialog(o.dialog, title, message, describeError(error));
}

/** Converts with the Quotes tab's currency multiplication, keeping the raw values. */
function convert(rows: ImportQuoteRow[], currencyQuotes: readonly QuoteHistoryRow[]): ImportQuoteRow[] {
  const withIds = rows.map((row, index) => ({ ...row, id: `historical-${index}` }));
  const outcome = multiplyQuotesByCurrency(withIds, currencyQuotes);
  if (outcome.error !== undefined) throw new Error(outcome.error);
  return outcome.results.map(({ original, converted, currencyValue }) => {
    const { id: _id, ...row } = converted;
    return {
      ...row,
      rawPrice: original.price,
      rawOpen: original.open,
      rawLow: original.low,
      rawHigh: original.high,
      currencyValue,
    };
  });
}

export async function runItemHistoricalImport(
  o: ItemHistoricalImportOptions,
): Promise<HistoricalImportResult | undefined> {
  const { request: r, symbol: s } = o;
  let item: InvestmentItem;
  try {
    item = await o.saveItem({ ...o.item, importServerId: r.importServer.name, importSymbol: r.requestSymbol });
  } catch (error) {
    const text = 'The import server could not be stored on the item.';
    fail(o, text, 'Historical Import Failed', text, error);
    return undefined;
  }
  o.onItemSaved(item);
  o.dialogRef.setImportIndeterminate(IMPORTING, `${s} (${r.fromDate} to ${r.toDate})`);

  let downloaded: HistoricalQuoteRowOut[];
  try {
    downloaded = await o.downloadHistoricalQuotes(r.importServer, r.requestSymbol, r.fromDate, r.toDate, item.name);
  } catch (error) {
    const text = 'Could not download historical quotes for the selected range.';
    fail(o, text, 'Historical Download Failed', text, error);
    return undefined;
  }
  let ignoredWeekends: number | undefined;
  if (r.ignoreWeekends) {
    const filtered = dropWeekendRows(downloaded);
    downloaded = filtered.rows;
    ignoredWeekends = filtered.dropped;
  }
  let rows = toImportRows(downloaded, { id: item.id, symbol: s });

  if (r.enableCurrencyConversion) {
    if (!o.currencyItem) {
      o.dialogRef.setImportError('Currency conversion is enabled, but no valid currency item is configured.');
      return undefined;
    }
    try {
      rows = convert(rows, await o.listAllQuotes(o.currencyItem.id));
    } catch (error) {
      fail(
        o,
        'Currency conversion could not be applied to every imported quote.',
        'Historical Conversion Failed',
        'The historical import was not changed.',
        error,
      );
      return undefined;
    }
  }
  if (rows.length === 0) {
    o.dialogRef.setImportError(
      r.ignoreWeekends
        ? 'No historical rows remain after weekend filtering for the selected period.'
        : 'No historical rows were downloaded for the selected period.',
    );
    return undefined;
  }
  o.dialogRef.setImportProgress(25, `Downloaded ${rows.length} historical rows`, 'Checking for existing quotes...');

  try {
    return await previewAndWrite(o, item, rows, ignoredWeekends);
  } catch (error) {
    fail(
      o,
      'Historical import failed while saving rows.',
      'Historical Import Failed',
      'Historical quotes could not be imported.',
      error,
    );
    return undefined;
  }
}

async function previewAndWrite(
  o: ItemHistoricalImportOptions,
  item: InvestmentItem,
  imported: ImportQuoteRow[],
  ignoredWeekends: number | undefined,
): Promise<HistoricalImportResult | undefined> {
  const { request: r, symbol: s } = o;
  const rows = markDuplicates(imported, await o.listAllQuotes(item.id));
  o.dialogRef.setImportProgress(40, 'Prepared historical quote preview', 'Review the rows before importing them.');
  const preview = previewOf(rows, ignoredWeekends);
  const confirmed = await closedResult(
    o.dialog.open<CsvImportPreviewDialog, CsvImportPreviewData, boolean>(CsvImportPreviewDialog, {
      width: '1100px',
      maxWidth: '98vw',
      maxHeight: '90vh',
      data: {
        title: `Import '${item.name || s}' historical quotes (${r.fromDate} \u2192 ${r.toDate})`,
        fileName: `${s} / ${r.importServer.name}`,
        totals: preview.totals,
        rows: preview.rows,
      },
    }),
  );
  if (confirmed !== true) {
    o.dialogRef.resetImportState();
    return undefined;
  }

  const count = rows.length;
  o.dialogRef.setImportProgress(45, IMPORTING, `Processing ${count} rows`);
  const result: HistoricalImportResult = { imported: 0, overwritten: 0, skipped: 0 };
  const queued: QuoteHistoryRowIn[] = [];
  let sticky: 'skipAll' | 'overwriteAll' | undefined;
  for (const [index, row] of rows.entries()) {
    const position = index + 1;
    let write = false;
    if (!row.itemId || !row.timestamp || !Number.isFinite(row.price)) {
      write = false;
    } else if (row.duplicateId === undefined) {
      write = true;
    } else if (!row.duplicateExactMatch) {
      let answer: DuplicateAnswer | undefined = sticky;
      if (answer === undefined) {
        answer = await closedResult(
          o.dialog.open<CsvDuplicateDialog, CsvDuplicateDialogData, DuplicateAnswer>(CsvDuplicateDialog, {
            width: '700px',
            data: { title: 'Duplicate Row', message: `${duplicateMessage(row)}.` },
          }),
        );
        if (answer === undefined) {
          o.dialogRef.resetImportState();
          return undefined;
        }
        if (answer === 'skipAll' || answer === 'overwriteAll') sticky = answer;
      }
      write = answer === 'overwrite' || answer === 'overwriteAll';
    }
    if (write) {
      queued.push(storedQuoteOf(row));
      if (row.duplicateId !== undefined) result.overwritten++;
      else result.imported++;
    } else {
      result.skipped++;
    }
    o.dialogRef.setImportProgress(45 + (40 * position) / count, IMPORTING, `Processed ${position} of ${count} rows`);
    if (position % ROWS_PER_YIELD === 0) await (o.yieldToUi ?? nextTurn)();
  }

  if (queued.length > 0) {
    o.dialogRef.setImportIndeterminate('Saving historical quotes...', `${queued.length} rows ready to write`);
    await o.saveBulkQuotes(queued);
  }
  o.dialogRef.setImportProgress(95, 'Refreshing derived quote data...', 'Updating item prices from imported history.');
  await o.refreshAfterImport(item.id);
  o.dialogRef.closeWith(result);
  openInfoDialog(
    o.dialog,
    'Historical Import Complete',
    `Imported: ${result.imported}, overwritten: ${result.overwritten}, skipped: ${result.skipped}`,
  );
  return result;
}
