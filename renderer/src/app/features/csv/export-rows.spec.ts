import type { InvestmentItem, Transaction } from '../../core/records/records.generated';
import {
  buildPortfolioExcelRows,
  buildQuoteExportRows,
  buildTransactionExcelRows,
  buildTransactionExportRows,
  excelPayload,
  splitLocalDateTime,
  splitLocalDateTimeForCsv,
  TIMEFRAMES,
  timeframeChanges,
  transactionTotal,
} from './export-rows';
import { parseDateAndTime } from './csv-import-logic';

const item = (id: string, symbol: string, isSystem = false): InvestmentItem => ({
  id,
  symbol,
  name: `${symbol} name`,
  category: isSystem ? 'system' : 'stock',
  color: null,
  note: null,
  serverId: null,
  importServerId: null,
  importSymbol: null,
  statisticsServerId: null,
  statisticsSymbol: null,
  currencyConversionEnabled: false,
  currencyConversionItemId: null,
  isSystem,
});
const items = [item('1', 'CASH', true), item('2', 'TOTAL', true), item('8', 'ZED'), item('7', 'ACME')];
const tx = (itemId: string, type: string, date: string, extra: Partial<Transaction> = {}): Transaction => ({
  id: '',
  item_id: itemId,
  type,
  date,
  quantity: null,
  price: null,
  amount: null,
  taxes: null,
  notes: null,
  mirror_tx_id: null,
  recurring_id: null,
  ...extra,
});

describe('export rows', () => {
  it('lists quotes by symbol, date and time in local time, never the system items', () => {
    const quote = (timestamp: string, price: number) => ({
      id: '',
      item_id: '',
      timestamp,
      price,
      open: null,
      low: null,
      high: 2,
      volume: null,
    });
    const rows = buildQuoteExportRows(
      items,
      new Map([
        ['1', [quote('2026-01-01T00:00:00Z', 1)]],
        ['8', [quote('2026-01-02T22:30:00Z', 5)]],
        ['7', [quote('2026-01-03T10:00:00Z', 3), quote('2026-01-02T10:00:00Z', 2)]],
      ]),
    );
    expect(rows.map((r) => [r['symbol'], r['price']])).toEqual([
      ['ACME', 2],
      ['ACME', 3],
      ['ZED', 5],
    ]);
    expect(Object.keys(rows[0])).toEqual(['name', 'symbol', 'date', 'time', 'price', 'open', 'low', 'high', 'volume']);
    expect([rows[2]['date'], rows[2]['time']]).toEqual(Object.values(splitLocalDateTimeForCsv('2026-01-02T22:30:00Z')));
    expect(splitLocalDateTime('nope')).toEqual({ date: '', time: '' });
  });

  describe.each<[string, string, string, string]>([
    // zone, stored time, local date, local time with the offset the imports need
    ['UTC', '2026-01-02T22:30:00.000Z', '2026-01-02', '22:30:00'],
    ['Europe/Berlin', '2026-01-02T23:30:00.000Z', '2026-01-03', '00:30:00+01:00'],
    ['Europe/Berlin', '2026-07-01T22:30:00.000Z', '2026-07-02', '00:30:00+02:00'],
    ['America/New_York', '2026-01-03T02:00:00.000Z', '2026-01-02', '21:00:00-05:00'],
    ['Asia/Kolkata', '2026-01-02T20:00:00.000Z', '2026-01-03', '01:30:00+05:30'],
  ])('in %s', (zone, stored, date, time) => {
    // The tests run in Node, whose local time follows TZ as it changes.
    const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
    let previous: string | undefined;
    beforeEach(() => {
      previous = env['TZ'];
      env['TZ'] = zone;
    });
    afterEach(() => {
      if (previous === undefined) {
        delete env['TZ'];
      } else {
        env['TZ'] = previous;
      }
    });

    it(`writes ${stored} as the local ${date} ${time}, which reads back as the same time`, () => {
      expect(splitLocalDateTimeForCsv(stored)).toEqual({ date, time });
      expect(parseDateAndTime(date, time, null)).toBe(stored);
    });
  });

  it.each<[Partial<Transaction>, number | null]>([
    [{ amount: 50, taxes: 5 }, 45],
    [{ quantity: 10, price: 20, taxes: 3 }, 197],
    [{ quantity: 10, price: null }, null],
    [{ amount: 10, taxes: Number.NaN }, 10],
  ])('total of %j is %j', (fields, total) =>
    expect(transactionTotal(tx('7', 'buy', '2026-01-01', fields))).toBe(total),
  );

  it('builds both transaction forms with their columns and orders', () => {
    const byItem = new Map([
      ['1', [tx('1', 'credit', '2026-01-09T00:00:00.000Z', { amount: 1 })]],
      [
        '7',
        [
          tx('7', 'dividend', '2026-01-03T00:00:00.000Z', { amount: 50, taxes: 5 }),
          tx('7', 'buy', '2026-01-05T00:00:00.000Z', { quantity: 10, price: 20, taxes: 3 }),
        ],
      ],
      ['8', [tx('8', 'sell', '2026-01-04T00:00:00.000Z', { quantity: 1, price: 1 })]],
    ]);
    const csv = buildTransactionExportRows(items, byItem);
    expect(csv.map((r) => [r['symbol'], r['transaction']])).toEqual([
      ['ACME', 'dividend'],
      ['ACME', 'buy'],
      ['ZED', 'sell'],
    ]);
    expect(Object.keys(csv[0])).toEqual(['symbol', 'transaction', 'date', 'time', 'qty', 'price', 'tax', 'notes']);
    // An amount-only dividend keeps its amount as units at 1.
    expect([csv[0]['qty'], csv[0]['price'], csv[0]['tax']]).toEqual([50, 1, 5]);
    const sheet = buildTransactionExcelRows(items, byItem);
    expect(sheet.map((r) => [r['Symbol'], r['Type'], r['Total']])).toEqual([
      ['ACME', 'Buy', 197],
      ['ZED', 'Sell', 1],
      ['ACME', 'Dividend', 45],
    ]);
    expect(Object.keys(sheet[0])).toEqual(['Date', 'Symbol', 'Name', 'Type', 'Units', 'Price', 'Fees/Taxes', 'Total']);
  });

  it('makes the portfolio sheet with statistics, figures and null changes for items without metrics', () => {
    const changes = Object.fromEntries(TIMEFRAMES.map((t) => [t, new Map([['7', 12.5]])])) as never;
    const rows = buildPortfolioExcelRows(
      items,
      (i) => ({
        units: 0,
        costBasis: null,
        price: 3,
        // The Total's own figures (99) play no part in its row.
        investedValue: i.id === '7' ? null : (({ '1': -518.5, '8': 740.75 } as Record<string, number>)[i.id] ?? 99),
        gainLoss: null,
      }),
      {
        '7': {
          statistics: [
            { key: 'beta', value: 1.2, raw: '1.2', isPercent: false, source: 'server', updateTimestamp: null },
            {
              key: 'exDividendDate',
              value: null,
              raw: 'Mar 3',
              isPercent: false,
              source: 'server',
              updateTimestamp: null,
            },
          ],
        },
      },
      changes,
    );
    expect(Object.keys(rows[0])).toEqual([
      'Symbol',
      'Name',
      'Category',
      'Market Cap',
      'Trailing P/E',
      'Forward P/E',
      'Price/Sales',
      'Price/Book',
      'Beta',
      'Dividend Yield (%)',
      'Ex-Dividend Date',
      'Expense Ratio (%)',
      'Units',
      'Cost Basis',
      'Price',
      'Invested Value',
      'Gain/Loss',
      '1w %',
      '1m %',
      '3m %',
      '6m %',
      '1y %',
      '5y %',
    ]);
    const acme = rows.find((r) => r['Symbol'] === 'ACME')!;
    expect([acme['Beta'], acme['Ex-Dividend Date'], acme['1w %']]).toEqual([1.2, 'Mar 3', 12.5]);
    const zed = rows.find((r) => r['Symbol'] === 'ZED')!;
    expect(TIMEFRAMES.map((t) => zed[`${t} %`])).toEqual([null, null, null, null, null, null]);
    // The Total is the sum of the other rows' invested values, the Clearing Account's included.
    const total = rows.find((r) => r['Symbol'] === 'TOTAL')!;
    expect([total['Units'], total['Price'], total['Invested Value']]).toEqual([1, 222.25, 222.25]);
    const payload = excelPayload(rows, []);
    expect(payload.sheets!.map((s) => s.title)).toEqual(['Portfolio', 'Transactions']);
    expect(excelPayload([], []).columns).toEqual([]);
  });

  it('measures a timeframe change against the size of its reference, as the table does', () => {
    const changes = timeframeChanges([
      // The Total below zero a week ago and above it now has risen.
      { item_id: '2', latest_price: 22.84, timeframe_price: -100 },
      { item_id: '3', latest_price: -150, timeframe_price: -100 },
      { item_id: '7', latest_price: 110, timeframe_price: 100 },
      { item_id: '8', latest_price: 5, timeframe_price: 0 },
      { item_id: '9', latest_price: null, timeframe_price: 100 },
    ]);
    expect([...changes.entries()].map(([id, pct]) => [id, pct === null ? null : Number(pct.toFixed(6))])).toEqual([
      ['2', 122.84],
      ['3', -50],
      ['7', 10],
      ['8', null],
      ['9', null],
    ]);
  });
});
