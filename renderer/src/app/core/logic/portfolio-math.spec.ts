import { tx } from '../../../testing/record-fixtures';
import { cashBalanceAt, cashBalanceSeries, computeFifoHolding, totalInvestmentValueAt } from './portfolio-math';
import type { Transaction } from '../records/records.generated';

const day = (n: number) => `2026-01-${String(n).padStart(2, '0')}T12:00:00.000Z`;
const buy = (n: number, quantity: number | null, price: number | null, taxes: number | null = null) =>
  tx({ type: 'buy', date: day(n), quantity, price, taxes });
const sell = (n: number, quantity: number | null) => tx({ type: 'sell', date: day(n), quantity, price: 999, taxes: 7 });

describe('computeFifoHolding', () => {
  it.each<[string, Transaction[], number, number]>([
    ['no bookings', [], 0, 0],
    ['one buy with taxes', [buy(1, 10, 100, 10)], 10, 1010],
    ['a partial sell at the lot cost', [buy(1, 10, 100, 10), sell(2, 4)], 6, 606],
    ['a sell spanning two lots', [buy(1, 10, 100), buy(2, 10, 200), sell(3, 15)], 5, 1000],
    [
      'an oversized sell empties the lots; a later buy starts afresh',
      [buy(1, 10, 100), sell(2, 20), buy(3, 5, 50)],
      5,
      250,
    ],
    ['a sell before any buy is ignored', [sell(1, 5), buy(2, 10, 1)], 10, 10],
    ['a buy without quantity is ignored, taxes included', [buy(1, null, 10, 3)], 0, 0],
    ['a buy of 0 units is ignored, taxes included', [buy(1, 0, 10, 3)], 0, 0],
    ['a negative buy does not reduce the holding', [buy(1, 10, 1), buy(2, -4, 1)], 10, 10],
    ['a buy without price costs its taxes', [buy(1, 2, null, 4)], 2, 4],
    ['a negative cost basis answers 0', [buy(1, 3, -5)], 3, 0],
    [
      'dividends and capitalised types do not count',
      [
        buy(1, 2, 5),
        tx({ type: 'dividend', date: day(2), amount: 9 }),
        tx({ type: 'Buy', date: day(3), quantity: 9, price: 1 }),
      ],
      2,
      10,
    ],
    ['the date text orders, not the list order', [sell(5, 10), buy(1, 10, 1), buy(9, 10, 2)], 10, 20],
    ['equal dates keep their stored order', [buy(1, 10, 1), buy(1, 10, 2), sell(2, 10)], 10, 20],
  ])('%s', (_name, transactions, quantity, costBasis) => {
    expect(computeFifoHolding(transactions)).toEqual({ quantity, costBasis });
  });

  it('takes only bookings at or before the time, and never one whose date does not parse', () => {
    const list = [buy(1, 10, 1), buy(5, 5, 1), tx({ type: 'buy', date: 'someday', quantity: 100, price: 1 })];
    expect(computeFifoHolding(list, new Date(day(3))).quantity).toBe(10);
    expect(computeFifoHolding(list, new Date(day(5))).quantity).toBe(15);
    expect(computeFifoHolding(list).quantity).toBe(115);
    expect(computeFifoHolding(list, new Date(Number.NaN)).quantity).toBe(0);
  });
});

describe('cashBalanceSeries and cashBalanceAt (Clearing Account)', () => {
  it('adds buys and credits, subtracts sells and debits, nets dividend taxes', () => {
    const list = [
      tx({ id: '1', type: 'credit', date: day(1), amount: 1000, taxes: 3 }),
      tx({ id: '2', type: 'buy', date: day(2), amount: 200, taxes: 9 }),
      tx({ id: '3', type: 'sell', date: day(3), quantity: 2, price: 50, taxes: 1 }),
      tx({ id: '4', type: 'dividend', date: day(4), amount: 30, taxes: 5 }),
    ];
    expect(cashBalanceSeries(list).map((point) => point.balance)).toEqual([1000, 1200, 1101, 1126]);
    expect(cashBalanceAt(list, new Date(day(3)))).toBe(1101);
  });

  it.each<[string, Partial<Transaction> & Pick<Transaction, 'type'>, number]>([
    ['a buy without amount adds quantity x price plus taxes', { type: 'buy', quantity: 3, price: 2, taxes: 0.5 }, 6.5],
    ['a buy without amount or price counts price 1', { type: 'buy', quantity: 3, taxes: 0.5 }, 3.5],
    [
      'a sell without amount takes quantity x price less taxes',
      { type: 'sell', quantity: 2, price: 50, taxes: 1 },
      -99,
    ],
    ['a debit with amount subtracts it, taxes ignored', { type: 'debit', amount: 40, taxes: 2 }, -40],
    [
      'a sell with amount ignores quantity and taxes',
      { type: 'sell', amount: 10, quantity: 5, price: 5, taxes: 1 },
      -10,
    ],
    ['a dividend without amount has no effect', { type: 'dividend', quantity: 1, price: 5 }, 0],
    ['a buy without amount or quantity has no effect', { type: 'buy', price: 5 }, 0],
    ['other types have no effect', { type: 'fee', amount: 10 }, 0],
  ])('%s', (_name, fields, expected) => {
    expect(cashBalanceAt([tx({ date: day(1), ...fields })])).toBe(expected);
  });

  it('skips a credit or debit whose mirror is another booking of the account, whatever its date', () => {
    const list = [
      tx({ id: '1', type: 'credit', date: day(1), amount: 100 }),
      tx({ id: '2', type: 'debit', date: day(2), amount: 30, mirror_tx_id: '3' }),
      tx({ id: '3', type: 'credit', date: day(9), amount: 30, mirror_tx_id: '2' }),
      // Mirrored from a stock purchase: its pair lies on another item, so it counts.
      tx({ id: '4', type: 'debit', date: day(3), amount: 20, mirror_tx_id: '77' }),
    ];
    expect(cashBalanceAt(list)).toBe(80);
    expect(cashBalanceAt(list, new Date(day(2)))).toBe(100);
  });

  it('orders equal dates by row id as numbers, and answers 0 before the first booking', () => {
    const list = [
      tx({ id: '10', type: 'credit', date: day(2), amount: 5 }),
      tx({ id: '9', type: 'credit', date: day(2), amount: 1 }),
    ];
    expect(cashBalanceSeries(list).map((point) => point.transactionId)).toEqual(['9', '10']);
    expect(cashBalanceAt(list, new Date(day(1)))).toBe(0);
  });
});

describe('totalInvestmentValueAt', () => {
  const now = new Date('2026-01-10T09:00:00.000Z');
  const items = [{ id: '1' }, { id: '2' }, { id: 'A' }, { id: 'B' }, { id: 'C' }];
  const yesterday = new Date('2026-01-09T18:00:00.000Z');

  it('sums the cash balance and held units at their latest price', () => {
    const transactions = new Map([
      ['1', [tx({ type: 'credit', date: day(1), amount: 100 })]],
      ['2', [tx({ type: 'buy', date: day(1), quantity: 1, price: 1e6 })]],
      ['A', [buy(1, 10, 1)]],
      ['B', [buy(1, 5, 1), sell(2, 5)]],
      ['C', [buy(1, 3, 1)]],
    ]);
    const prices = new Map([
      ['A', { price: 5, timestamp: yesterday }],
      ['B', { price: 99, timestamp: yesterday }],
      ['2', { price: 1, timestamp: yesterday }],
    ]);
    expect(totalInvestmentValueAt(items, transactions, prices, now)).toBe(150);
  });

  it.each<[string, { price: number | null; timestamp: Date | null } | undefined, number | null]>([
    ['a price dated after the time is not used', { price: 5, timestamp: new Date('2026-01-11T00:00:00Z') }, null],
    ['a missing price time is not used', { price: 5, timestamp: null }, null],
    ['a null price is not used', { price: null, timestamp: yesterday }, null],
    ['no price entry', undefined, null],
    ['a usable price', { price: 2, timestamp: yesterday }, 20],
  ])('%s', (_name, entry, expected) => {
    const prices: Record<string, typeof entry> = { A: entry };
    expect(totalInvestmentValueAt(items, { A: [buy(1, 10, 1)] }, prices as never, now)).toBe(expected);
  });

  it('counts a Clearing Account with bookings even at balance 0; without bookings nothing counts', () => {
    const zero = { '1': [tx({ type: 'credit', date: day(11), amount: 5 })] };
    expect(totalInvestmentValueAt(items, zero, {}, now)).toBe(0);
    expect(totalInvestmentValueAt(items, {}, {}, now)).toBeNull();
  });
});
