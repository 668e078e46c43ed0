import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import { markDuplicates, quoteDetails, toImportRows } from '../../../core/logic/quote-import-rows';
import {
  dropWeekendRows,
  formatDate,
  multiplyQuotesByCurrencyItem,
  parseIsoDate,
  previewOf,
  shiftMonths,
} from './historical-import-logic';

const stored = (timestamp: string, price: number, extra: Partial<QuoteHistoryRow> = {}): QuoteHistoryRow => ({
  id: `q-${timestamp}`,
  item_id: '7',
  timestamp,
  price,
  open: null,
  low: null,
  high: null,
  volume: null,
  ...extra,
});

describe('historical import dates', () => {
  it.each([
    ['2024-02-29', '2024-02-29'],
    ['2024-02-30', null],
    ['2024-2-01', null],
    [' 2024-02-01', null],
    // Years below 100 stay what they are.
    ['0026-06-15', '0026-06-15'],
    ['0001-01-01', '0001-01-01'],
  ])('parseIsoDate(%j)', (text, back) => {
    const date = parseIsoDate(text);
    expect(date ? formatDate(date) : null).toBe(back);
  });

  it.each([
    ['2026-03-31', -1, '2026-03-03'],
    ['2024-03-31', -1, '2024-03-02'],
    ['2026-01-15', -1, '2025-12-15'],
    ['0026-03-31', -1, '0026-03-03'],
    ['0001-01-15', -1, '0000-12-15'],
  ])('%s shifted by %i month is %s', (from, months, to) => {
    expect(formatDate(shiftMonths(parseIsoDate(from)!, months))).toBe(to);
  });
});

describe('weekend filter', () => {
  it('uses the local day of each timestamp and keeps unreadable ones', () => {
    const local = (y: number, m: number, d: number) => new Date(y, m - 1, d, 20, 0).toISOString();
    const rows = [local(2026, 1, 2), local(2026, 1, 3), local(2026, 1, 4), local(2026, 1, 5), 'garbage'].map(
      (timestamp) => ({ timestamp }),
    );
    const { rows: kept, dropped } = dropWeekendRows(rows);
    expect(dropped).toBe(2);
    expect(kept.map((row) => row.timestamp)).toEqual([rows[0].timestamp, rows[3].timestamp, 'garbage']);
  });
});

describe('conversion, duplicates and preview', () => {
  const item = { id: '7', symbol: 'ACME' };
  const downloaded = [
    { timestamp: '2026-01-05T12:00:00+00:00', price: 10, open: 9, low: null, high: null, volume: 100, error: null },
    { timestamp: '2026-01-06T12:00:00+00:00', price: 11, open: null, low: null, high: null, volume: null, error: null },
    { timestamp: '2026-01-07T12:00:00+00:00', price: 12, open: null, low: null, high: null, volume: null, error: null },
  ];

  it('multiplies by the latest positive rate not after each row, or fails as a whole', () => {
    const rates = [
      stored('2026-01-04T00:00:00.000Z', 2),
      stored('2026-01-06T12:00:00.000Z', 0),
      stored('2026-01-06T13:00:00.000Z', 3),
    ];
    const converted = multiplyQuotesByCurrencyItem(toImportRows(downloaded, item), rates);
    expect(converted.map((row) => [row.price, row.open, row.currencyValue, row.rawPrice, row.volume])).toEqual([
      [20, 18, 2, 10, 100],
      [22, null, 2, 11, null],
      [36, null, 3, 12, null],
    ]);
    expect(quoteDetails(converted[0])).toBe(
      '2026-01-05T12:00:00.000Z raw price 10, open 9; currency 2; converted price 20, open 18, volume 100',
    );
    expect(() =>
      multiplyQuotesByCurrencyItem(toImportRows(downloaded, item), [stored('2026-02-01T00:00:00Z', 2)]),
    ).toThrow(/No currency quote/);
  });

  it('marks exact and differing duplicates by instant and totals the preview', () => {
    const rows = markDuplicates(
      toImportRows(downloaded, item),
      new Map([
        [
          item.id,
          [stored('2026-01-05T12:00:00.000Z', 10, { open: 9, volume: 100 }), stored('2026-01-06T12:00:00.000Z', 99)],
        ],
      ]),
    );
    expect(rows.map((row) => [row.line, row.duplicateId, row.duplicateExactMatch])).toEqual([
      [1, 'q-2026-01-05T12:00:00.000Z', true],
      [2, 'q-2026-01-06T12:00:00.000Z', false],
      [3, undefined, undefined],
    ]);
    const preview = previewOf(rows, 2);
    expect(preview.totals).toEqual({ valid: 1, duplicates: 1, unchanged: 1, invalid: 0, ignoredWeekends: 2 });
    expect(preview.rows.map((row) => row.status)).toEqual(['unchanged', 'duplicate', 'ok']);
    expect(previewOf(rows, undefined).totals.ignoredWeekends).toBeUndefined();
  });

  it('counts and lists the rows the import skips as invalid, and converts the rest', () => {
    const unreadable = (timestamp: string, error: string) => ({
      timestamp,
      price: 0,
      open: null,
      low: null,
      high: null,
      volume: null,
      error,
    });
    const rows = toImportRows(
      [
        downloaded[0],
        unreadable('', 'Invalid date/time'),
        unreadable('2025-02-30', 'Invalid date/time'),
        unreadable('2026-01-06T12:00:00+00:00', 'Invalid price'),
      ],
      item,
    );
    const converted = multiplyQuotesByCurrencyItem(rows, [stored('2026-01-04T00:00:00.000Z', 2)]);
    const marked = markDuplicates(converted, new Map([[item.id, [stored('2026-01-06T12:00:00.000Z', 11)]]]));
    const preview = previewOf(marked, undefined);
    expect(preview.totals).toEqual({ valid: 1, duplicates: 0, unchanged: 0, invalid: 3 });
    expect(preview.rows.map((row) => [row.line, row.status, row.details, row.message ?? null])).toEqual([
      [
        1,
        'ok',
        '2026-01-05T12:00:00.000Z raw price 10, open 9; currency 2; converted price 20, open 18, volume 100',
        null,
      ],
      [2, 'invalid', '(no date)', 'Invalid date/time'],
      [3, 'invalid', '2025-02-30', 'Invalid date/time'],
      [4, 'invalid', '2026-01-06T12:00:00+00:00', 'Invalid price'],
    ]);
  });
});
