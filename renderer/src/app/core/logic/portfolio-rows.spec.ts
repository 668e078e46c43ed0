import { backendItem, tx } from '../../../testing/record-fixtures';
import type { InvestmentItem, QuoteMetricsRow, Transaction } from '../records/records.generated';
import { computeFifoHolding, type PriceEntry } from './portfolio-math';
import {
  buildPortfolioRows,
  computeMetricPercentages,
  dividendsWhileHeld,
  filterPortfolioRows,
  itemCountLabel,
  realizedDividendsByItem,
  RowInputs,
  selectionInvestSummary,
  sortPortfolioRows,
  totalInvestPctByItem,
  updateCommittedQuotes,
} from './portfolio-rows';

const NOW = new Date('2026-03-01T12:00:00.000Z');
const day = (n: number) => `2026-01-${String(n).padStart(2, '0')}T12:00:00.000Z`;
const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', category: 'cash', isSystem: true });
const total = backendItem({ id: '2', symbol: 'TOTAL', name: 'Total', category: 'portfolio', isSystem: true });
const acme = backendItem({ id: '10', symbol: 'ACME', name: 'Acme Corp', category: 'stock' });
const bolt = backendItem({ id: '11', symbol: 'BOLT', name: 'Bolt Fund', category: 'fund' });
const tiny = backendItem({ id: '12', symbol: 'TINY', name: 'Tiny Ltd', category: 'stock' });

function quote(price: number | null, iso: string): PriceEntry {
  return { price, timestamp: new Date(iso) };
}

function inputs(
  items: InvestmentItem[],
  transactions: Map<string, Transaction[]>,
  overrides: Partial<RowInputs> = {},
): RowInputs {
  const derived = new Map([...transactions].map(([id, list]) => [id, computeFifoHolding(list, NOW)]));
  return {
    items,
    derived,
    cashBalance: 0,
    now: NOW,
    quotes: new Map(),
    committed: new Map(),
    metricsLatestMs: new Map(),
    previousPct: new Map(),
    gainLossPct: new Map(),
    dividendsHeld: dividendsWhileHeld(transactions, NOW),
    loadingIds: new Set(),
    errorFor: () => undefined,
    fetchErrorFor: () => undefined,
    ...overrides,
  };
}

describe('buildPortfolioRows', () => {
  const transactions = new Map<string, Transaction[]>([
    ['1', []],
    ['10', [tx({ item_id: '10', type: 'buy', date: day(1), quantity: 10, price: 100, taxes: 10 })]],
    [
      '11',
      [
        tx({ item_id: '11', type: 'buy', date: day(1), quantity: 5, price: 20 }),
        tx({ item_id: '11', type: 'sell', date: day(2), quantity: 50, price: 30 }),
      ],
    ],
    ['12', [tx({ item_id: '12', type: 'buy', date: day(1), quantity: 0.005, price: 1000 })]],
  ]);
  const quotes = new Map([
    ['10', quote(120, day(20))],
    ['11', quote(25, day(20))],
    ['12', quote(1000, day(20))],
  ]);
  const rows = buildPortfolioRows(inputs([cash, total, acme, bolt, tiny], transactions, { cashBalance: 250, quotes }));
  const byId = new Map(rows.map((row) => [row.item.id, row]));

  it('shows the Clearing Account balance as price, cost and value, gain 0, no percentages', () => {
    expect(byId.get('1')).toMatchObject({
      quantity: null,
      price: 250,
      costBasis: 250,
      investedValue: 250,
      gainLoss: 0,
      plusMinusInvestment: null,
      timestamp: NOW,
    });
  });

  it('computes an ordinary holding from FIFO cost and the live price', () => {
    expect(byId.get('10')).toMatchObject({ quantity: 10, costBasis: 1010, price: 120, investedValue: 1200 });
    expect(byId.get('10')!.gainLoss).toBeCloseTo(190);
    expect(byId.get('10')!.plusMinusInvestment).toBeCloseTo((1200 / 1010 - 1) * 100);
  });

  it('a sell beyond all tranches leaves no units and no invested value', () => {
    expect(byId.get('11')).toMatchObject({ quantity: null, costBasis: null, investedValue: null, price: 25 });
  });

  it('the Total row sums every other known invested value, units 1', () => {
    expect(byId.get('2')).toMatchObject({ quantity: 1, price: 250 + 1200 + 5, investedValue: 1455 });
  });

  it('Total Invest %: 100 for the Total, nothing below 0.01 units, shares of the base otherwise', () => {
    const pct = totalInvestPctByItem(rows, new Map());
    expect(pct.get('2')).toBe(100);
    expect(byId.get('12')!.investedValue).toBeCloseTo(5);
    expect(pct.get('12')).toBeNull();
    expect(pct.get('1')).toBeCloseTo((250 / 1450) * 100);
    expect(pct.get('10')).toBeCloseTo((1200 / 1450) * 100);
  });

  it('marks errors and loading', () => {
    const [row] = buildPortfolioRows(
      inputs([acme], transactions, {
        loadingIds: new Set(['10']),
        errorFor: () => '',
        fetchErrorFor: () => 'HTTP 404',
      }),
    );
    expect(row).toMatchObject({ loading: true, error: 'Error', updatedError: 'HTTP 404' });
  });

  it('keeps the committed price while a fresher quote waits for its metrics', () => {
    const live = new Map([['10', quote(130, day(21))]]);
    const latestMs = new Map([['10', Date.parse(day(20))]]);
    const committed = updateCommittedQuotes(new Map([['10', quote(120, day(20))]]), [acme], live, latestMs);
    expect(committed.get('10')!.price).toBe(120);
    const [row] = buildPortfolioRows(
      inputs([acme], transactions, { quotes: live, committed, metricsLatestMs: latestMs }),
    );
    expect(row).toMatchObject({ price: 120, loading: true });
    expect(row.timestamp!.toISOString()).toBe(day(20));

    const caughtUp = new Map([['10', Date.parse(day(21))]]);
    expect(updateCommittedQuotes(committed, [acme], live, caughtUp).get('10')!.price).toBe(130);
  });
});

describe('buildPortfolioRows with a row cache', () => {
  const transactions = new Map<string, Transaction[]>([
    ['10', [tx({ item_id: '10', type: 'buy', date: day(1), quantity: 10, price: 100 })]],
    ['11', [tx({ item_id: '11', type: 'buy', date: day(1), quantity: 2, price: 50 })]],
  ]);
  const items = [acme, bolt, cash, total];

  it('rebuilds only the rows whose inputs changed, the Total always, and forgets removed items', () => {
    const cache = new Map();
    const quotes = new Map([
      ['10', quote(120, day(20))],
      ['11', quote(60, day(20))],
    ]);
    const base = inputs(items, transactions, { quotes, cashBalance: 5 });
    const first = buildPortfolioRows(base, cache);
    const next = new Map(quotes).set('11', quote(70, day(21)));
    const second = buildPortfolioRows({ ...base, quotes: next }, cache);
    expect(second[0]).toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    expect(second[1].investedValue).toBe(140);
    expect(second[2]).toBe(first[2]);
    expect([first[3].investedValue, second[3].investedValue]).toEqual([1325, 1345]);

    const moreCash = buildPortfolioRows({ ...base, quotes: next, cashBalance: 6 }, cache);
    expect([moreCash[2].price, moreCash[3].investedValue]).toEqual([6, 1346]);
    expect(moreCash[0]).toBe(first[0]);

    buildPortfolioRows({ ...base, items: [acme, total], quotes: next }, cache);
    expect([...cache.keys()]).toEqual(['10']);
  });

  it('keeps the committed map itself when nothing in it changed', () => {
    const live = new Map([['10', quote(120, day(20))]]);
    const committed = updateCommittedQuotes(new Map(), [acme], live, new Map());
    expect(updateCommittedQuotes(committed, [acme], live, new Map())).toBe(committed);
    expect(updateCommittedQuotes(committed, [acme], new Map([['10', quote(121, day(20))]]), new Map())).not.toBe(
      committed,
    );
    expect(updateCommittedQuotes(committed, [], live, new Map()).size).toBe(0);
  });
});

describe('dividends', () => {
  const list = [
    tx({ item_id: '10', type: 'dividend', date: day(1), amount: 7, taxes: 2 }),
    tx({ item_id: '10', type: 'buy', date: day(2), quantity: 10, price: 10 }),
    tx({ item_id: '10', type: 'dividend', date: day(3), amount: 4, taxes: Number.NaN }),
    tx({ item_id: '10', type: 'sell', date: day(4), quantity: 10, price: 10 }),
    tx({ item_id: '10', type: 'dividend', date: day(5), amount: 100 }),
  ];
  const map = new Map([['10', list]]);

  it('a dividend before the first buy counts as realized but not while held', () => {
    expect(realizedDividendsByItem(map, NOW).get('10')).toBe(5 + 4 + 100);
    expect(dividendsWhileHeld(map, NOW).get('10')).toBe(4);
  });

  it('realized dividends add to the item own Total Invest % value', () => {
    const holding = new Map([['10', [tx({ item_id: '10', type: 'buy', date: day(2), quantity: 1, price: 100 })]]]);
    const rows = buildPortfolioRows(inputs([acme, bolt], holding, { quotes: new Map([['10', quote(100, day(9))]]) }));
    expect(totalInvestPctByItem(rows, new Map([['10', 20]])).get('10')).toBe(100);
  });
});

describe('computeMetricPercentages', () => {
  const local = (d: number, h: number) => new Date(2026, 0, d, h, 0).toISOString();
  const metrics = (overrides: Partial<QuoteMetricsRow>): QuoteMetricsRow => ({
    item_id: '10',
    quote_count: 2,
    latest_timestamp: local(10, 15),
    latest_price: 110,
    previous_timestamp: local(10, 9),
    previous_price: 100,
    timeframe_timestamp: local(1, 9),
    timeframe_price: 55,
    ...overrides,
  });

  it.each<[string, Partial<QuoteMetricsRow>, number | null, string | null, number | null, string | null]>([
    ['6 hours on one local day', {}, 10, '6 hours', 100, '9 days'],
    ['30 hours over consecutive days', { previous_timestamp: local(9, 9) }, 10, '1 day', 100, '9 days'],
    ['previous 0 and latest 0', { previous_price: 0, latest_price: 0 }, 0, '6 hours', -100, '9 days'],
    ['previous 0 and latest 5', { previous_price: 0, latest_price: 5 }, null, '6 hours', -90.9090909, '9 days'],
    // A negative value (the Total right after a buy) that rises is a gain, not a loss.
    [
      'a negative previous value that rises',
      { previous_price: -100, latest_price: -50 },
      50,
      '6 hours',
      -190.9090909,
      '9 days',
    ],
    [
      'a negative previous value that falls',
      { previous_price: -100, latest_price: -150 },
      -50,
      '6 hours',
      -372.7272727,
      '9 days',
    ],
    [
      'one stored quote',
      { previous_price: null, previous_timestamp: null, timeframe_price: 110, timeframe_timestamp: local(10, 15) },
      null,
      null,
      0,
      '1 days',
    ],
    ['a previous time after the latest has no label', { previous_timestamp: local(11, 9) }, 10, null, 100, '9 days'],
    ['no reference price', { timeframe_price: 0 }, 10, '6 hours', null, null],
    // The interval follows the same rule: from a negative Total to a positive one is a rise.
    ['a negative reference value', { timeframe_price: -55 }, 10, '6 hours', 300, '9 days'],
    [
      'a reference over a year ago',
      { timeframe_timestamp: new Date(2024, 6, 10, 15).toISOString() },
      10,
      '6 hours',
      100,
      '1.5 years',
    ],
    ['no latest price', { latest_price: null }, null, null, null, null],
  ])('%s', (_name, overrides, last, lastLabel, interval, intervalLabelText) => {
    const result = computeMetricPercentages(metrics(overrides), 'en-US');
    if (last === null) {
      expect(result.previousPct).toBeNull();
    } else {
      expect(result.previousPct).toBeCloseTo(last);
    }
    expect(result.previousPctTimespan).toBe(lastLabel);
    if (interval === null) {
      expect(result.gainLossPct).toBeNull();
    } else {
      expect(result.gainLossPct).toBeCloseTo(interval);
    }
    expect(result.gainLossPctTimespan).toBe(intervalLabelText);
  });
});

describe('search, sort and selection sums', () => {
  const rows = buildPortfolioRows(
    inputs(
      [cash, total, acme, bolt],
      new Map([
        ['10', [tx({ item_id: '10', type: 'buy', date: day(1), quantity: 2, price: 1 })]],
        ['11', [tx({ item_id: '11', type: 'buy', date: day(1), quantity: 4, price: 1 })]],
      ]),
      {
        quotes: new Map([
          ['10', quote(10, day(9))],
          ['11', quote(10, day(9))],
        ]),
        previousPct: new Map([
          ['10', 3],
          ['2', -1],
        ]),
      },
    ),
  );
  const chip = (item: InvestmentItem) => (item.id === '1' ? 'Cash' : item.id === '2' ? 'Total' : item.category);
  const context = { totalInvestPct: totalInvestPctByItem(rows, new Map()), statisticValue: () => null };
  const ids = (list: readonly { item: InvestmentItem }[]) => list.map((row) => row.item.id);

  it.each([
    ['', ['1', '2', '10', '11']],
    ['  ACME ', ['10']],
    ['fund bolt', ['11']],
    ['fund acme', []],
    ['cash', ['1']],
  ])('query %j', (query, expected) => {
    expect(ids(filterPortfolioRows(rows, query, chip, 'en-US'))).toEqual(expected);
  });

  it('count label', () => {
    expect(itemCountLabel(1, 4, true)).toBe('1/4 Items');
    expect(itemCountLabel(4, 4, false)).toBe('4 Items');
  });

  it('sorts numbers both ways with missing values last, text by locale, unknown columns not at all', () => {
    expect(ids(sortPortfolioRows(rows, 'previousPct', 'desc', context))).toEqual(['10', '2', '1', '11']);
    expect(ids(sortPortfolioRows(rows, 'previousPct', 'asc', context))).toEqual(['2', '10', '1', '11']);
    expect(ids(sortPortfolioRows(rows, 'name', 'asc', context))).toEqual(['10', '11', '1', '2']);
    expect(ids(sortPortfolioRows(rows, 'nonsense', 'desc', context))).toEqual(['1', '2', '10', '11']);
    expect(sortPortfolioRows(rows, null, 'asc', context)).toBe(rows);
  });

  it('selection sums leave out the Total', () => {
    const both = selectionInvestSummary(rows, new Set(['2', '10', '11']), context.totalInvestPct);
    expect(both).toMatchObject({ count: 2, investedValue: 60 });
    expect(both.totalInvestPct).toBeCloseTo(100);
    expect(selectionInvestSummary(rows, new Set(['2']), context.totalInvestPct)).toEqual({
      count: 0,
      investedValue: null,
      totalInvestPct: null,
    });
  });
});
