import { backendItem, tx } from '../../../../testing/record-fixtures';
import type { QuoteHistoryRow, Transaction } from '../../../core/records/records.generated';
import {
  attachStoredTotals,
  computeDailyTotals,
  filterTotalRows,
  storedTotalsByDate,
  totalQuoteRows,
  totalQuotesToReplace,
} from './total-history-logic';

const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', isSystem: true });
const total = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', isSystem: true });
const acme = backendItem({ id: '10', symbol: 'ACME' });
const beta = backendItem({ id: '11', symbol: 'BETA' });
const items = [cash, total, acme, beta];
const NOW = new Date('2024-06-30T12:00:00Z');

let nextQuote = 1;
function q(item: string, timestamp: string, price: number): QuoteHistoryRow {
  return { id: String(nextQuote++), item_id: item, timestamp, price, open: null, low: null, high: null, volume: null };
}

type Map_ = Record<string, Transaction[]>;
type Quotes = Record<string, QuoteHistoryRow[]>;

async function days(transactions: Map_, quotes: Quotes, now = NOW) {
  return (await computeDailyTotals(items, transactions, quotes, now)).map((r) => [r.isoDate, r.value, r.timestamp]);
}

describe('daily totals', () => {
  const anyCash = { '1': [tx({ item_id: '1', type: 'credit', date: '2024-01-01T00:00:00Z', amount: 1000 })] };

  it("a portfolio whose only quotes are the Total item's has no rows", async () => {
    expect(await days(anyCash, { '2': [q('2', '2024-01-02T10:00:00Z', 5)] })).toEqual([]);
  });

  it('units run on across days: a sell beyond the holding counts against later buys', async () => {
    const moves = [
      tx({ item_id: '10', type: 'buy', date: '2024-01-01T09:00:00Z', quantity: 10 }),
      tx({ item_id: '10', type: 'sell', date: '2024-01-02T09:00:00Z', quantity: 15 }),
      tx({ item_id: '10', type: 'buy', date: '2024-01-03T09:00:00Z', quantity: 10 }),
      tx({ item_id: '10', type: 'dividend', date: '2024-01-03T09:00:00Z', amount: 99 }),
    ];
    const quotes = {
      '10': [
        q('10', '2024-01-03T16:00:00Z', 3),
        q('10', '2024-01-01T16:00:00Z', 2),
        q('10', '2024-01-02T16:00:00Z', 2),
        q('10', '2024-01-01T12:00:00Z', 1),
      ],
    };
    // The sold-out day still exists as a day, but adds nothing and yields no row.
    expect(await days({ '10': moves }, quotes)).toEqual([
      ['2024-01-01', 20, '2024-01-01T16:00:00Z'],
      ['2024-01-03', 15, '2024-01-03T16:00:00Z'],
    ]);
  });

  it('a day with only a Clearing Account quote values the holdings at earlier prices', async () => {
    const transactions = {
      ...anyCash,
      '10': [tx({ item_id: '10', type: 'buy', date: '2024-01-01T09:00:00Z', quantity: 4 })],
      // No bookings: its quotes neither make days nor add value.
      '11': [],
    };
    const quotes = {
      '1': [q('1', '2024-01-05T08:30:00Z', 500), q('1', '2024-01-02T07:00:00Z', 700)],
      '10': [q('10', '2024-01-02T15:00:00Z', 10)],
      '11': [q('11', '2024-01-07T15:00:00Z', 10)],
    };
    expect(await days(transactions, quotes)).toEqual([
      // Both have a quote that day: the later one stamps it.
      ['2024-01-02', 740, '2024-01-02T15:00:00Z'],
      ['2024-01-05', 540, '2024-01-05T08:30:00Z'],
    ]);
  });

  it('uses the end of today when now is earlier, and never quotes from the future', async () => {
    const transactions = { '10': [tx({ item_id: '10', type: 'buy', date: '2024-06-29T09:00:00Z', quantity: 2 })] };
    const quotes = {
      '10': [
        q('10', '2024-06-30T08:00:00Z', 5),
        q('10', '2024-06-30T13:00:00Z', 99),
        q('10', '2024-07-01T00:00:00Z', 99),
      ],
    };
    expect(await days(transactions, quotes)).toEqual([['2024-06-30', 10, '2024-06-30T08:00:00Z']]);
  });

  it('reports the day count and every 200th day', async () => {
    const transactions = anyCash;
    const quotes = {
      '1': Array.from({ length: 401 }, (_, i) => q('1', new Date(Date.UTC(2020, 0, 1 + i, 10)).toISOString(), 1)),
    };
    const messages: string[] = [];
    const rows = await computeDailyTotals(items, transactions, quotes, NOW, (m) => void messages.push(m));
    expect(rows).toHaveLength(401);
    expect(messages).toEqual([
      'Found 401 calendar days to process',
      'Processing day 201 / 401\u2026',
      'Processing day 401 / 401\u2026',
    ]);
  });

  it('the stored Total of a day is its latest quote, the first of equal times', () => {
    const rows = attachStoredTotals(
      [{ isoDate: '2024-01-02', timestamp: '2024-01-02T12:00:00.000Z', value: 1 }],
      storedTotalsByDate([
        q('2', '2024-01-02T20:00:00Z', 7),
        q('2', '2024-01-02T10:00:00Z', 6),
        q('2', '2024-01-02T20:00:00Z', 8),
        q('2', 'garbage', 9),
      ]),
    );
    expect(rows[0]).toMatchObject({ prevIsoDate: '2024-01-02', prevValue: 7 });
  });
});

describe('applying the recalculation', () => {
  const stored = [
    q('2', '2023-12-31T23:30:00Z', 1),
    q('2', '2024-01-01T00:10:00+01:00', 2), // 2023-12-31 in UTC
    q('2', '2024-01-15T10:00:00Z', 3),
    q('2', '2024-01-31T23:59:59Z', 4),
    q('2', '2024-02-01T00:00:00Z', 5),
    q('2', 'not a time', 6),
  ];

  it.each([
    [null, null, [1, 2, 3, 4, 5, 6]],
    ['2024-01-01', '2024-01-31', [3, 4]],
    ['2024-01-16', null, [4, 5]],
    [null, '2023-12-31', [1, 2]],
  ])('the filter %s .. %s replaces prices %j', (from, to, prices) => {
    const ids = new Set(totalQuotesToReplace(stored, from, to));
    expect(stored.filter((quote) => ids.has(quote.id)).map((quote) => quote.price)).toEqual(prices);
  });

  it('keeps the filtered rows and stores them as Total quotes without an id', () => {
    const rows = [
      { isoDate: '2023-12-31', timestamp: '2023-12-31T12:00:00.000Z', value: 1 },
      { isoDate: '2024-01-31', timestamp: '2024-01-31T20:00:00Z', value: 2 },
    ];
    const january = filterTotalRows(rows, '2024-01-01', '2024-01-31');
    expect(january.map((r) => r.isoDate)).toEqual(['2024-01-31']);
    expect(totalQuoteRows(january)).toEqual([
      {
        id: '',
        item_id: '2',
        timestamp: '2024-01-31T20:00:00Z',
        price: 2,
        open: null,
        low: null,
        high: null,
        volume: null,
      },
    ]);
  });
});
