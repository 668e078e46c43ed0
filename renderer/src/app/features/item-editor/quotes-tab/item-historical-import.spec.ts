import type { MatDialog } from '@angular/material/dialog';
import { of } from 'rxjs';
import type { HistoricalQuoteRowOut, InvestmentItem, QuoteHistoryRow } from '../../../core/records/records.generated';
import { InfoDialog } from '../../../shared/dialogs/info-dialog/info-dialog';
import { CsvDuplicateDialog } from '../../../shared/dialogs/csv-duplicate-dialog/csv-duplicate-dialog';
import { CsvImportPreviewDialog } from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import type { HistoricalImportRequest } from '../../retrieval/historical-import/historical-import-run';
import { type ItemHistoricalImportOptions, runItemHistoricalImport } from './item-historical-import';

const item: InvestmentItem = {
  id: '7',
  symbol: 'OLD',
  name: 'Acme',
  category: 'stock',
  color: null,
  note: null,
  serverId: null,
  importServerId: null,
  importSymbol: null,
  statisticsServerId: null,
  statisticsSymbol: null,
  currencyConversionEnabled: true,
  currencyConversionItemId: '9',
  isSystem: false,
};
const currency = { ...item, id: '11', symbol: 'EURUSD', name: 'Euro', category: 'currency' };

/** One row a day at noon UTC from 2 Jan 2026. */
const rowsOf = (count: number, price = (i: number) => 10 + i): HistoricalQuoteRowOut[] =>
  Array.from({ length: count }, (_, i) => ({
    timestamp: new Date(Date.UTC(2026, 0, 2 + i, 12)).toISOString(),
    price: price(i),
    open: null,
    low: null,
    high: null,
    volume: null,
    error: null,
  }));
const stored = (row: HistoricalQuoteRowOut, id: string, price = row.price): QuoteHistoryRow => ({
  ...row,
  price,
  id,
  item_id: '7',
});

function setup(over: Partial<ItemHistoricalImportOptions> & { answers?: unknown[]; convert?: boolean } = {}) {
  const answers = [...(over.answers ?? [true])];
  const log: string[] = [];
  const opened: { component: unknown; data: Record<string, unknown> }[] = [];
  const dialog = {
    open: vi.fn((component: unknown, config: { data: Record<string, unknown> }) => {
      opened.push({ component, data: config.data });
      return { afterClosed: () => of(component === InfoDialog ? true : answers.shift()) };
    }),
  } as unknown as MatDialog;
  const request: HistoricalImportRequest = {
    importAll: false,
    importServer: {
      name: 'Feed',
      url: 'u',
      numberFormat: 'en-US',
      format: 'json',
      interval: '1d',
      timeField: 't',
      priceField: 'c',
    },
    requestSymbol: 'NEW.DE',
    fromDate: '2026-01-01',
    toDate: '2026-06-30',
    ignoreWeekends: false,
    enableCurrencyConversion: over.convert ?? false,
  };
  const dialogRef = {
    setImportIndeterminate: vi.fn((title: string, message: string) => log.push(`busy|${title}|${message}`)),
    setImportProgress: vi.fn((percent: number, title: string, message: string) =>
      log.push(`${percent}|${title}|${message}`),
    ),
    resetImportState: vi.fn(() => log.push('reset')),
    setImportError: vi.fn((text: string) => log.push(`error|${text}`)),
    closeWith: vi.fn(() => log.push('closed')),
  };
  const options: ItemHistoricalImportOptions = {
    item,
    symbol: 'NEW',
    currencyItem: null,
    request,
    dialogRef,
    dialog,
    saveItem: vi.fn(async (input) => ({ ...item, ...input }) as InvestmentItem),
    onItemSaved: vi.fn(),
    downloadHistoricalQuotes: vi.fn().mockResolvedValue(rowsOf(3)),
    listAllQuotes: vi.fn().mockResolvedValue([]),
    saveBulkQuotes: vi.fn().mockResolvedValue(undefined),
    refreshAfterImport: vi.fn(async () => void log.push('refreshed')),
    yieldToUi: vi.fn(async () => void log.push('yield')),
    ...over,
  };
  const infos = () => opened.filter((o) => o.component === InfoDialog).map((o) => o.data);
  return { options, dialogRef, log, opened, infos };
}

describe('the item editor historical import', () => {
  it('runs on the edited symbol with its own steps, the 45 + 40 share and a yield every 50 rows', async () => {
    const { options, log, opened, infos } = setup({ downloadHistoricalQuotes: vi.fn().mockResolvedValue(rowsOf(120)) });
    expect(await runItemHistoricalImport(options)).toEqual({ imported: 120, overwritten: 0, skipped: 0 });

    expect(options.saveItem).toHaveBeenCalledWith(
      expect.objectContaining({ importServerId: 'Feed', importSymbol: 'NEW.DE' }),
    );
    expect(options.onItemSaved).toHaveBeenCalledWith(expect.objectContaining({ importSymbol: 'NEW.DE' }));
    expect(options.downloadHistoricalQuotes).toHaveBeenCalledWith(
      options.request.importServer,
      'NEW.DE',
      '2026-01-01',
      '2026-06-30',
      'Acme',
    );
    expect(log.slice(0, 4)).toEqual([
      'busy|Importing historical quotes...|NEW (2026-01-01 to 2026-06-30)',
      '25|Downloaded 120 historical rows|Checking for existing quotes...',
      '40|Prepared historical quote preview|Review the rows before importing them.',
      '45|Importing historical quotes...|Processing 120 rows',
    ]);
    expect(log[4]).toBe(`${45 + 40 / 120}|Importing historical quotes...|Processed 1 of 120 rows`);
    const at = (text: string) => log.findIndex((line) => line.endsWith(text));
    expect(log[at('Processed 50 of 120 rows') + 1]).toBe('yield');
    expect(log[at('Processed 100 of 120 rows') + 1]).toBe('yield');
    expect(log.filter((line) => line === 'yield')).toHaveLength(2);
    expect(log.slice(at('Processed 120 of 120 rows'))).toEqual([
      '85|Importing historical quotes...|Processed 120 of 120 rows',
      'busy|Saving historical quotes...|120 rows ready to write',
      '95|Refreshing derived quote data...|Updating item prices from imported history.',
      'refreshed',
      'closed',
    ]);
    expect(options.saveBulkQuotes).toHaveBeenCalledTimes(1);

    const preview = opened.find((o) => o.component === CsvImportPreviewDialog)!.data;
    expect(preview['title']).toBe("Import 'Acme' historical quotes (2026-01-01 \u2192 2026-06-30)");
    expect(preview['fileName']).toBe('NEW / Feed');
    expect((preview['rows'] as { symbol: string }[])[0].symbol).toBe('NEW');
    expect(infos()).toEqual([
      expect.objectContaining({
        title: 'Historical Import Complete',
        message: 'Imported: 120, overwritten: 0, skipped: 0',
      }),
    ]);
  });

  it('converts with the currency item of the General tab and asks about changed duplicates once with Overwrite All', async () => {
    const rows = rowsOf(3);
    const { options, opened } = setup({
      convert: true,
      currencyItem: currency,
      downloadHistoricalQuotes: vi.fn().mockResolvedValue(rows),
      listAllQuotes: vi.fn(async (id: string) =>
        id === '11'
          ? [{ ...stored(rows[0], 'r1', 2), item_id: '11' }]
          : [
              stored({ ...rows[0], price: 20 }, 's0'),
              stored({ ...rows[1], price: 99 }, 's1'),
              stored({ ...rows[2], price: 1 }, 's2'),
            ],
      ),
      answers: [true, 'overwriteAll'],
    });
    // Row 1 converts to 20, equal to the stored quote; rows 2 and 3 differ.
    expect(await runItemHistoricalImport(options)).toEqual({ imported: 0, overwritten: 2, skipped: 1 });
    expect(options.listAllQuotes).toHaveBeenCalledWith('11');
    const questions = opened.filter((o) => o.component === CsvDuplicateDialog).map((o) => o.data['message']);
    expect(questions).toEqual([
      'Duplicate quote for NEW (line 2) - date: 2026-01-03T12:00:00.000Z, price: 22, open: n/a, low: n/a, high: n/a, volume: n/a.',
    ]);
    expect(vi.mocked(options.saveBulkQuotes).mock.calls[0][0].map((row) => [row.id, row.price])).toEqual([
      ['s1', 22],
      ['s2', 24],
    ]);
  });

  it.each<
    [
      string,
      Partial<ItemHistoricalImportOptions> & { convert?: boolean; answers?: unknown[] },
      string,
      [string, string] | null,
    ]
  >([
    [
      'a failed download',
      { downloadHistoricalQuotes: vi.fn().mockRejectedValue('HTTP 500 Internal Server Error') },
      'Could not download historical quotes for the selected range.',
      ['Historical Download Failed', 'Could not download historical quotes for the selected range.'],
    ],
    [
      'conversion without a currency item on the General tab',
      { convert: true },
      'Currency conversion is enabled, but no valid currency item is configured.',
      null,
    ],
    [
      'a currency without a rate for the rows',
      { convert: true, currencyItem: currency },
      'Currency conversion could not be applied to every imported quote.',
      ['Historical Conversion Failed', 'The historical import was not changed.'],
    ],
    [
      'nothing downloaded',
      { downloadHistoricalQuotes: vi.fn().mockResolvedValue([]) },
      'No historical rows were downloaded for the selected period.',
      null,
    ],
    [
      'a failed write',
      { saveBulkQuotes: vi.fn().mockRejectedValue('disk full') },
      'Historical import failed while saving rows.',
      ['Historical Import Failed', 'Historical quotes could not be imported.'],
    ],
  ])('%s ends with the dialog error and its report', async (_name, over, text, info) => {
    const { options, dialogRef, infos } = setup(over);
    expect(await runItemHistoricalImport(options)).toBeUndefined();
    expect(dialogRef.setImportError).toHaveBeenCalledWith(text);
    expect(dialogRef.closeWith).not.toHaveBeenCalled();
    expect(infos().map((data) => [data['title'], data['message']])).toEqual(info ? [info] : []);
    if (over.saveBulkQuotes === undefined) expect(options.saveBulkQuotes).not.toHaveBeenCalled();
  });
});
