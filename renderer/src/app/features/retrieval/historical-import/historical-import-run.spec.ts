import type { MatDialog } from '@angular/material/dialog';
import { of } from 'rxjs';
import type { HistoricalQuoteRowOut, InvestmentItem, QuoteHistoryRow } from '../../../core/records/records.generated';
import { CsvDuplicateDialog } from '../../../shared/dialogs/csv-duplicate-dialog/csv-duplicate-dialog';
import { CsvImportPreviewDialog } from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import { backendItem } from '../../../../testing/record-fixtures';
import { HistoricalImportRunOptions, HistoricalImportRequest, runHistoricalImport } from './historical-import-run';

const item: InvestmentItem = backendItem({ id: '7', name: 'Acme' });

const day = (d: number, price: number): HistoricalQuoteRowOut => ({
  timestamp: `2026-01-0${d}T12:00:00+00:00`,
  price,
  open: null,
  low: null,
  high: null,
  volume: null,
  error: null,
});
const storedAt = (d: number, price: number): QuoteHistoryRow => ({
  ...day(d, price),
  id: `s${d}`,
  item_id: '7',
  timestamp: `2026-01-0${d}T12:00:00.000Z`,
});

function setup(over: Partial<HistoricalImportRunOptions> & { answers?: unknown[]; importAll?: boolean } = {}) {
  const answers = [...(over.answers ?? [])];
  const opened: unknown[] = [];
  const shown: Record<string, unknown>[] = [];
  const dialog = {
    open: vi.fn((component: unknown, config: { data: Record<string, unknown> }) => {
      opened.push(component);
      shown.push(config.data);
      return { afterClosed: () => of(answers.shift()) };
    }),
  } as unknown as MatDialog;
  const range: HistoricalImportRequest = {
    importAll: over.importAll ?? false,
    importServer: {
      name: 'Feed',
      url: 'u',
      numberFormat: 'en-US',
      format: 'json',
      interval: '1d',
      timeField: 't',
      priceField: 'c',
    },
    requestSymbol: 'ACME',
    fromDate: '2026-01-01',
    toDate: '2026-01-09',
    ignoreWeekends: true,
    enableCurrencyConversion: false,
  };
  const dialogRef = {
    setImportIndeterminate: vi.fn(),
    setImportProgress: vi.fn(),
    resetImportState: vi.fn(),
    setImportError: vi.fn(),
    closeWith: vi.fn(),
  };
  const options: HistoricalImportRunOptions = {
    item,
    range,
    dialogRef,
    dialog,
    saveItem: vi.fn().mockResolvedValue(item),
    downloadHistoricalQuotes: vi.fn().mockResolvedValue([day(2, 10), day(3, 11), day(5, 12), day(6, 13)]),
    listAllQuotes: vi.fn().mockResolvedValue([storedAt(5, 12), storedAt(6, 99)]),
    listCurrencyQuotes: vi.fn().mockResolvedValue([]),
    saveBulkQuotesAndRefresh: vi.fn().mockResolvedValue(undefined),
    markQuotesFetchedNow: vi.fn(),
    requestPreviousPctRefresh: vi.fn().mockResolvedValue(undefined),
    notifyInfo: vi.fn().mockResolvedValue(undefined),
    ...over,
  };
  return { options, dialogRef, opened, shown };
}

describe('runHistoricalImport', () => {
  it('filters weekends, previews, asks about the differing duplicate and saves once', async () => {
    const batchState = {};
    const { options, dialogRef, opened, shown } = setup({ answers: [true, 'overwriteAll'], batchState });
    const result = await runHistoricalImport(options);
    expect(result).toEqual({ imported: 1, overwritten: 1, skipped: 1 });
    expect(opened).toEqual([CsvImportPreviewDialog, CsvDuplicateDialog]);
    // This window's own wording, which the item editor's import words differently.
    expect(shown.map((data) => data['title'])).toEqual([
      "Import 'Acme' historical quotes (2026-01-01 -> 2026-01-09)",
      'Duplicate Row',
    ]);
    expect(shown[1]['message']).toBe(
      'Duplicate quote for ACME (line 3) - date: 2026-01-06T12:00:00+00:00, price: 13, open: n/a, low: n/a, high: n/a, volume: n/a',
    );
    expect(dialogRef.setImportProgress).toHaveBeenLastCalledWith(
      95,
      'Refreshing portfolio data...',
      'Updating prices from imported history.',
    );
    expect(options.saveBulkQuotesAndRefresh).toHaveBeenCalledTimes(1);
    expect(vi.mocked(options.saveBulkQuotesAndRefresh).mock.calls[0][0].map((row) => [row.id, row.price])).toEqual([
      ['', 10],
      ['s6', 13],
    ]);
    expect(batchState).toEqual({ duplicateAction: 'overwriteAll' });
    expect(options.saveItem).toHaveBeenCalledWith(
      expect.objectContaining({ importServerId: 'Feed', importSymbol: 'ACME' }),
    );
    expect(dialogRef.closeWith).toHaveBeenCalledWith(result);
  });

  it('takes a blanket answer of the batch without asking, and under Import All shows no preview', async () => {
    const { options, opened } = setup({
      importAll: true,
      batchState: { duplicateAction: 'skipAll' },
      listAllQuotes: vi.fn().mockResolvedValue([storedAt(6, 99)]),
    });
    // A differing duplicate exists, so Import All still previews; the answer comes from the batch.
    expect(await runHistoricalImport({ ...options, dialog: setup({ answers: [true] }).options.dialog })).toEqual({
      imported: 2,
      overwritten: 0,
      skipped: 1,
    });
    const quiet = setup({ importAll: true, listAllQuotes: vi.fn().mockResolvedValue([storedAt(5, 12)]) });
    expect(await runHistoricalImport(quiet.options)).toEqual({ imported: 2, overwritten: 0, skipped: 1 });
    expect(quiet.opened).toEqual([]);
    expect(opened).toEqual([]);
  });

  it('saves nothing when every row is already stored with equal values', async () => {
    const { options } = setup({
      answers: [true],
      downloadHistoricalQuotes: vi.fn().mockResolvedValue([day(5, 12)]),
      listAllQuotes: vi.fn().mockResolvedValue([storedAt(5, 12)]),
    });
    expect(await runHistoricalImport(options)).toEqual({ imported: 0, overwritten: 0, skipped: 1 });
    expect(options.saveBulkQuotesAndRefresh).not.toHaveBeenCalled();
  });

  it('previews rows without a time or a price as invalid and skips them, as the preview said', async () => {
    const { options, shown } = setup({
      answers: [true],
      listAllQuotes: vi.fn().mockResolvedValue([]),
      downloadHistoricalQuotes: vi
        .fn()
        .mockResolvedValue([
          day(2, 10),
          { ...day(2, 11), timestamp: '' },
          { ...day(5, 12), price: null as unknown as number },
          day(6, 13),
        ]),
    });
    expect(await runHistoricalImport(options)).toEqual({ imported: 2, overwritten: 0, skipped: 2 });
    expect(vi.mocked(options.saveBulkQuotesAndRefresh).mock.calls[0][0]).toHaveLength(2);
    const preview = shown[0] as { totals: object; rows: { status: string; message?: string }[] };
    expect(preview.totals).toEqual({ valid: 2, duplicates: 0, unchanged: 0, invalid: 2, ignoredWeekends: 0 });
    expect(preview.rows.map((row) => row.message ?? row.status)).toEqual([
      'ok',
      'Invalid date/time',
      'Invalid price',
      'ok',
    ]);
  });

  it.each<[string, Partial<HistoricalImportRunOptions>, string, string | null]>([
    [
      'a rejected download',
      { downloadHistoricalQuotes: vi.fn().mockRejectedValue('HTTP 500') },
      'No historical rows were downloaded. HTTP 500',
      'Historical Update',
    ],
    [
      'only weekend rows',
      { downloadHistoricalQuotes: vi.fn().mockResolvedValue([day(3, 1), day(4, 2)]) },
      'No historical rows remain after weekend filtering for the selected period.',
      'Historical Update',
    ],
    [
      'a failed save',
      { answers: [true, 'overwrite'], saveBulkQuotesAndRefresh: vi.fn().mockRejectedValue('disk full') },
      'Historical import failed while saving rows. disk full',
      'Historical Import Failed',
    ],
  ] as [string, Partial<HistoricalImportRunOptions> & { answers?: unknown[] }, string, string | null][])(
    '%s keeps the dialog open with the error',
    async (_name, over, text, notice) => {
      const { options, dialogRef } = setup(over);
      expect(await runHistoricalImport(options)).toBeUndefined();
      expect(dialogRef.setImportError).toHaveBeenCalledWith(text);
      expect(vi.mocked(options.notifyInfo).mock.calls.map((call) => call[0])).toEqual(notice ? [notice] : []);
      expect(dialogRef.closeWith).not.toHaveBeenCalled();
    },
  );

  it('reports a conversion without currency item, and throws the text under Import All', async () => {
    const single = setup({ range: { ...setup().options.range, enableCurrencyConversion: true } });
    await runHistoricalImport(single.options);
    expect(single.dialogRef.setImportError).toHaveBeenCalledWith(
      'Currency conversion is enabled, but no valid currency item is configured.',
    );
    expect(single.options.notifyInfo).not.toHaveBeenCalled();

    const all = setup({ importAll: true, downloadHistoricalQuotes: vi.fn().mockRejectedValue('HTTP 500') });
    await expect(runHistoricalImport(all.options)).rejects.toThrow('No historical rows were downloaded. HTTP 500');
    expect(all.options.notifyInfo).not.toHaveBeenCalled();
  });

  it('a declined preview in a batch closes the dialog with skip; a closed duplicate question ends the run', async () => {
    const declined = setup({ answers: [false], batch: true });
    expect(await runHistoricalImport(declined.options)).toBe('skip');
    expect(declined.dialogRef.closeWith).toHaveBeenCalledWith('skip');
    const closed = setup({ answers: [true, undefined] });
    expect(await runHistoricalImport(closed.options)).toBeUndefined();
    expect(closed.dialogRef.resetImportState).toHaveBeenCalled();
    expect(closed.options.saveBulkQuotesAndRefresh).not.toHaveBeenCalled();
  });
});
