import { backendItem } from '../../../testing/record-fixtures';
import type { InvestmentItem, Transaction } from '../../core/records/records.generated';
import { markDuplicates } from '../../core/logic/quote-import-rows';
import { rowsSummary } from '../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import {
  buildPreview,
  detectDelimiter,
  expectedMirror,
  nextPaletteColour,
  parseCsvNumber,
  parseQuoteCsv,
  parseRecords,
  parseTransactionCsv,
  PREVIEW_LIMIT,
  transactionKey,
} from './csv-import-logic';

const item = (id: string, symbol: string, extra: Partial<InvestmentItem> = {}): InvestmentItem =>
  backendItem({ id, symbol, name: symbol, ...extra });
const items = [item('1', 'CASH', { isSystem: true }), item('2', 'TOTAL', { isSystem: true }), item('7', 'ACME')];

describe('CSV records and numbers', () => {
  it('detects the delimiter and reads quoted fields and all line ends', () => {
    expect(detectDelimiter('Fetched At;Symbol;Price\n1,2')).toBe(';');
    expect(detectDelimiter('a,b;c')).toBe(',');
    expect(parseRecords('a,"b ""x"", y"\r\n , \n\nc,d\re,f', ',')).toEqual([
      ['a', 'b "x", y'],
      ['c', 'd'],
      ['e', 'f'],
    ]);
  });

  it.each<[string, number | null]>([
    ['1.234,56', 1234.56],
    ['1,5', 1.5],
    ['1,234', 1.234],
    ['1,234,567', null],
    ['1,234.5', 1234.5],
    [' -2e3 ', -2000],
    ['12 345', 12345],
    ['', null],
    ['abc', null],
  ])('%j reads %j', (text, value) => expect(parseCsvNumber(text)).toBe(value));
});

describe('quote rows', () => {
  it('reads a semicolon file with a date-only stamp at 20:00 UTC and proposes new items', () => {
    const rows = parseQuoteCsv(
      'Fetched At;Symbol;Price;Name\n2026-01-05;acme;1.234,56;\n2026-01-06;new;5;New Co\n;x;1;\n2026-01-07;acme;;',
      items,
    );
    expect(rows.map((r) => [r.line, r.symbol, r.itemId, r.timestamp, r.price, r.error])).toEqual([
      [2, 'ACME', '7', '2026-01-05T20:00:00.000Z', 1234.56, null],
      [3, 'NEW', null, '2026-01-06T20:00:00.000Z', 5, null],
      [4, 'X', null, null, 1, 'Invalid date/time'],
      [5, 'ACME', '7', '2026-01-07T20:00:00.000Z', null, 'Invalid price'],
    ]);
    expect(rows[1].newItem).toEqual({ name: 'New Co', providedName: 'New Co', note: null, providedNote: null });
  });

  it.each([
    ['symbol,price\nA,1', 'Missing required headers (symbol, date/time or fetched_at, price/close)'],
    ['symbol,date,time,close\n,2026-01-05,10:00,1', 'Missing symbol'],
    // The import skips these series, so the preview counts them as invalid.
    ['symbol,date,close\nCASH,2026-01-05,1', 'Computed from bookings, not imported'],
    ['symbol,date,close\nInvestment History,2026-01-05,1', 'Computed from bookings, not imported'],
    ['symbol,date,close\nACME,2026-01-05,abc', 'Invalid price'],
  ])('%j fails with %j', (text, error) => expect(parseQuoteCsv(text, items)[0].error).toBe(error));

  it('marks exact matches as already present and cuts the preview at 5000 rows', () => {
    const lines = Array.from(
      { length: PREVIEW_LIMIT + 2 },
      (_, i) => `ACME,${new Date(Date.UTC(2020, 0, 1 + i)).toISOString()},${i + 1}`,
    );
    const rows = markDuplicates(
      parseQuoteCsv(`symbol,timestamp,price\n${lines.join('\n')}`, items),
      new Map([
        [
          '7',
          [
            {
              id: 'q1',
              item_id: '7',
              timestamp: '2020-01-01T00:00:00Z',
              price: 1,
              open: null,
              low: null,
              high: null,
              volume: null,
            },
          ],
        ],
      ]),
    );
    const preview = buildPreview(rows, new Map([['7', 'Acme']]));
    expect(preview.rows).toHaveLength(PREVIEW_LIMIT);
    expect(preview.totals).toEqual({ valid: PREVIEW_LIMIT + 1, duplicates: 0, unchanged: 1, invalid: 0 });
    expect(preview.rows[0]).toMatchObject({ status: 'unchanged', symbol: 'ACME / Acme' });
    // The counts read in the number locale, as the title's counts do.
    expect(rowsSummary(preview.totals, 'en-US')).toBe('5,001 valid, 0 duplicates, 0 invalid, 1 already present');
    expect(rowsSummary(preview.totals, 'de-DE')).toBe('5.001 valid, 0 duplicates, 0 invalid, 1 already present');
  });
});

describe('transaction rows', () => {
  it.each<[string, object]>([
    ['symbol,type,date,qty,price\nACME,buy,2026-01-05,10,', { error: 'Buy/Sell requires qty and price' }],
    ['symbol,type,date,qty,price\nACME,gift,2026-01-05,10,1', { error: 'Invalid transaction type' }],
    ['symbol,type,date,qty,price\nZZZ,buy,2026-01-05,10,1', { error: 'Unknown symbol' }],
    ['symbol,type,date,time,qty,price\nACME,buy,2026-01-05,,10,1', { error: 'Invalid date/time' }],
    [
      'symbol,type,date,qty\nACME,dividend,2026-01-05,',
      { error: 'Dividend/Credit/Debit requires qty or price as amount' },
    ],
    [
      'symbol,type,date,qty\nCASH,credit,2026-01-05,-100',
      { tx: expect.objectContaining({ type: 'debit', quantity: 100, amount: 100, price: 1 }) },
    ],
    [
      'symbol,type,date,qty\nCASH,debit,2026-01-05,0',
      { tx: expect.objectContaining({ type: 'credit', quantity: 0, amount: 0 }) },
    ],
    [
      'symbol,type,date,qty,price,tax\nACME,buy,2026-01-05T10:00:00Z,2,3,',
      { tx: expect.objectContaining({ amount: 6, taxes: 0, item_id: '7' }) },
    ],
  ])('%j', (text, expected) => expect(parseTransactionCsv(text, items)[0]).toMatchObject(expected));

  it.each<[string, string | null]>([
    ['2025-02-30', null],
    ['2025-02-29', null],
    ['2024-02-29', '2024-02-29T00:00:00.000Z'],
    ['2025-13-01', null],
    ['2/30/2025', null],
    ['6/15/26', null],
    ['6/15/0026', null],
    ['0026-06-15', '0026-06-15T00:00:00.000Z'],
    ['0000-06-15', null],
    ['9999-12-31T23:59:00Z', '9999-12-31T23:59:00.000Z'],
    ['2025-02-30T10:00:00Z', null],
  ])('a transaction dated %s is stored on the typed day or refused', (cell, iso) => {
    const [row] = parseTransactionCsv(`symbol,type,date,qty,price\nACME,buy,${cell},1,2`, items);
    expect(row.error ?? null).toBe(iso === null ? 'Invalid date/time' : null);
    if (iso !== null) expect(row.tx?.date).toBe(iso);
  });

  it.each<[string, string | null]>([
    ['ACME,buy,2026-01-05,1e300,1e300,', 'Quantity out of range'],
    ['ACME,buy,2026-01-05,9007199254740991,1,', null],
    ['ACME,buy,2026-01-05,9007199254740991,2,', 'Amount out of range'],
    ['ACME,buy,2026-01-05,9007199254740991,1,1', 'Clearing Account amount out of range'],
    ['ACME,sell,2026-01-05,1,2,1e16', 'Taxes out of range'],
    ['ACME,dividend,2026-01-05,,1e17,', 'Price out of range'],
  ])('a booking whose figures cannot be stored is an invalid row: %s', (row, error) => {
    expect(parseTransactionCsv(`symbol,type,date,qty,price,tax\n${row}`, items)[0].error).toBe(error);
  });

  it('a quote whose figures cannot be stored is an invalid row', () => {
    const rows = parseQuoteCsv('symbol,date,price,volume\nACME,2026-01-05,1e300,\nACME,2026-01-06,5,1e17', items);
    expect(rows.map((row) => row.error)).toEqual(['Price out of range', 'Open, low, high or volume out of range']);
  });

  it('refuses an impossible day in a separate date column and in a quote row', () => {
    expect(parseTransactionCsv('symbol,type,date,time,qty,price\nACME,buy,2025-02-30,10:00,1,2', items)[0].error).toBe(
      'Invalid date/time',
    );
    expect(parseQuoteCsv('symbol,date,price\nACME,2025-02-30,5', items)[0].error).toBeTruthy();
  });

  it('hides records whose notes start with an arrow', () => {
    expect(
      parseTransactionCsv(
        'symbol,type,date,qty,notes\nCASH,debit,2026-01-05,5,-> buy ACME\nCASH,debit,2026-01-05,5,->x',
        items,
      ),
    ).toHaveLength(1);
  });

  it('an amount-only dividend and its exported form (units at 1) share one key', () => {
    const stored: Transaction = {
      id: 'd',
      item_id: '7',
      type: 'dividend',
      date: '2026-01-05T00:00:00.000Z',
      quantity: null,
      price: null,
      amount: 96,
      taxes: 0,
      notes: null,
      mirror_tx_id: null,
      recurring_id: null,
    };
    const [row] = parseTransactionCsv(
      'symbol,transaction,date,time,qty,price,tax\nACME,dividend,2026-01-05,00:00:00,96,1,0',
      items,
    );
    expect(transactionKey(row.tx!)).toBe(transactionKey(stored));
  });

  it("a buy's expected mirror has the Clearing Account key of the matching debit", () => {
    const buy: Transaction = {
      id: '',
      item_id: '7',
      type: 'buy',
      date: '2026-01-05T00:00:00.000Z',
      quantity: 10,
      price: 20,
      amount: 200,
      taxes: 3,
      notes: null,
      mirror_tx_id: null,
      recurring_id: null,
    };
    const [debit] = parseTransactionCsv('symbol,type,date,qty\nCASH,debit,2026-01-05T00:00:00Z,203', items);
    expect(transactionKey(expectedMirror(buy)!)).toBe(transactionKey(debit.tx!));
  });
});

it('takes the first unused palette colour, any colour once all are used', () => {
  expect(nextPaletteColour(new Set(['#1976d2']))).toBe('#388e3c');
  expect(
    nextPaletteColour(
      new Set([
        '#1976d2',
        '#388e3c',
        '#f57c00',
        '#d32f2f',
        '#7b1fa2',
        '#0097a7',
        '#e64a19',
        '#fbc02d',
        '#00796b',
        '#5d4037',
        '#00838f',
        '#558b2f',
        '#ef6c00',
        '#6a1b9a',
        '#283593',
      ]),
      () => 0.99,
    ),
  ).toBe('#283593');
});
