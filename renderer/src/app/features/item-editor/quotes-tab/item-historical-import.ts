/**
 * The item editor's own historical import of the edited item. It shares the parameter dialog
 * and the steps from preview to write (`previewAndWrite`) with the portfolio window's import,
 * but runs on the General tab's values as edited (symbol, currency item) and has its own
 * first steps, texts and reports.
 *
 *   const result = await runItemHistoricalImport({ item, symbol, currencyItem, request, dialogRef, ...hooks });
 */
import type { MatDialog } from '@angular/material/dialog';
import { type ImportQuoteRow, toImportRows } from '../../../core/logic/quote-import-rows';
import type { ImportServer, InvestmentItemInput } from '../../../core/records/front-records';
import type {
  HistoricalQuoteRowOut,
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
} from '../../../core/records/records.generated';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { importCountsText } from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { dropWeekendRows } from '../../retrieval/historical-import/historical-import-logic';
import {
  previewAndWrite,
  type HistoricalImportDialogHandle,
  type HistoricalImportRequest,
  type HistoricalImportResult,
  type PreviewAndWriteTexts,
} from '../../retrieval/historical-import/historical-import-run';
import { multiplyQuotesByCurrency } from '../logic/quotes-logic';

const IMPORTING = 'Importing historical quotes...';

const EDITOR_TEXTS: PreviewAndWriteTexts = {
  arrow: '\u2192',
  duplicateEnd: '.',
  refreshTitle: 'Refreshing derived quote data...',
  refreshMessage: 'Updating item prices from imported history.',
};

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
  /** The number locale of the result counts. */
  locale?: string;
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
  // Unreadable rows have no price to convert: they pass unchanged, to be counted as invalid.
  const readable = rows.filter((row) => !row.error);
  const withIds = readable.map((row, index) => ({ ...row, id: `historical-${index}` }));
  const outcome = multiplyQuotesByCurrency(withIds, currencyQuotes);
  if (outcome.error !== undefined) throw new Error(outcome.error);
  const converted = new Map(
    outcome.results.map(({ original, converted, currencyValue }) => {
      const { id, ...row } = converted;
      const result: ImportQuoteRow = {
        ...row,
        rawPrice: original.price,
        rawOpen: original.open,
        rawLow: original.low,
        rawHigh: original.high,
        currencyValue,
      };
      return [id, result] as const;
    }),
  );
  let next = 0;
  return rows.map((row) => (row.error ? row : (converted.get(`historical-${next++}`) ?? row)));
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
    const result = await previewAndWrite(
      {
        itemId: item.id,
        name: item.name || s,
        symbol: s,
        range: r,
        ignoredWeekends,
        texts: EDITOR_TEXTS,
        loopShare: 40,
        dialog: o.dialog,
        dialogRef: o.dialogRef,
        progress: (percent, title, message) =>
          percent === null
            ? o.dialogRef.setImportIndeterminate(title, message)
            : o.dialogRef.setImportProgress(percent, title, message),
        listAllQuotes: o.listAllQuotes,
        saveRows: o.saveBulkQuotes,
        yieldToUi: o.yieldToUi ?? nextTurn,
      },
      rows,
    );
    if (result === undefined || result === 'skip') {
      return undefined;
    }
    await o.refreshAfterImport(item.id);
    o.dialogRef.closeWith(result);
    openInfoDialog(o.dialog, 'Historical Import Complete', importCountsText(result, o.locale));
    return result;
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
