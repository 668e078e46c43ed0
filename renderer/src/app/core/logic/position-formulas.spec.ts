import { describe, expect, it } from 'vitest';
import {
  calculateBuyHypotheticalResult,
  calculateInvestmentResult,
  calculateNetAmount,
  calculatePositionSummary,
  calculateTransactionResult,
  type PositionTx,
} from './position-formulas';

let nextId = 1;
function tx(
  type: string,
  date: string,
  quantity: number | null,
  price: number | null,
  extra: Partial<PositionTx> = {},
): PositionTx {
  return {
    id: String(nextId++),
    type,
    date: `${date}T12:00:00.000Z`,
    quantity,
    price,
    amount: null,
    taxes: null,
    ...extra,
  };
}

describe('calculateNetAmount', () => {
  it.each<[PositionTx, number | null]>([
    [tx('buy', '2024-01-01', 10, 100, { taxes: 10 }), 1010],
    [tx('buy', '2024-01-01', 10, 100, { amount: 999 }), 999],
    [tx('sell', '2024-01-01', 10, 120, { taxes: 5 }), 1195],
    [tx('dividend', '2024-01-01', null, null, { amount: 50, taxes: 5 }), 45],
    [tx('credit', '2024-01-01', 100, null), 100],
    [tx('debit', '2024-01-01', null, null), null],
    [tx('buy', '2024-01-01', null, 100), null],
    [tx('other', '2024-01-01', 1, 1, { amount: 7 }), 7],
  ])('%#', (input, expected) => {
    expect(calculateNetAmount(input)).toBe(expected);
  });
});

describe('results', () => {
  it('sell against FIFO cost with fees on both sides', () => {
    const buy = tx('buy', '2024-01-01', 10, 100, { taxes: 10 });
    const sell = tx('sell', '2024-02-01', 10, 120, { taxes: 5 });
    const result = calculateTransactionResult([sell, buy], {
      transaction: sell,
      txType: 'sell',
      displayDate: sell.date,
    });
    expect(result!.resultPct).toBeCloseTo(18.3168, 4);
    expect(result!.resultAbs).toBeCloseTo(185, 10);
    expect(result!.costBasis).toBeCloseTo(1010, 10);
  });

  it('investment result uses the dividend-adjusted cost', () => {
    const buy = tx('buy', '2024-01-01', 10, 100);
    const div = tx('dividend', '2024-01-15', null, null, { amount: 50 });
    const sell = tx('sell', '2024-02-01', 5, 110);
    const all = [buy, div, sell];
    const result = calculateInvestmentResult(all, { transaction: sell, txType: 'sell' });
    expect(result!.adjustedCost / 5).toBeCloseTo(95, 10);
    expect(result!.resultAbs).toBeCloseTo(550 - 475, 10);
    const summary = calculatePositionSummary(all);
    expect(summary).toMatchObject({ remainingUnits: 5, remainingCost: 500, accumulatedDividends: 25 });
  });

  it('a dividend while nothing is held changes nothing and has no result', () => {
    const div = tx('dividend', '2024-01-01', null, null, { amount: 50 });
    const buy = tx('buy', '2024-02-01', 10, 100);
    expect(calculateTransactionResult([div, buy], { transaction: div, txType: 'dividend' })).toBeNull();
    expect(calculatePositionSummary([div, buy]).accumulatedDividends).toBe(0);
  });

  it('simulated result keeps only the units still held', () => {
    const jan = tx('buy', '2024-01-01', 10, 100);
    const feb = tx('sell', '2024-02-01', 10, 110);
    const mar = tx('buy', '2024-03-01', 10, 100);
    const apr = tx('sell', '2024-04-01', 5, 120);
    const all = [jan, feb, mar, apr];
    expect(calculateBuyHypotheticalResult(all, jan, 150)).toBeNull();
    expect(calculateBuyHypotheticalResult(all, mar, 150)).toEqual({ resultPct: 50, resultAbs: 250 });
    expect(
      calculateBuyHypotheticalResult([tx('buy', '2024-01-01', 0, 1)], tx('buy', '2024-01-01', 0, 1), 2),
    ).toBeNull();
  });

  it.each([
    [10.000000005, true],
    [10.00000002, false],
  ])('sell of %d against 10 held units gives a result: %s', (units, expected) => {
    const buy = tx('buy', '2024-01-01', 10, 100);
    const sell = tx('sell', '2024-02-01', units, 110);
    const request = { transaction: sell, txType: 'sell' };
    expect(calculateTransactionResult([buy, sell], request) !== null).toBe(expected);
    expect(calculateInvestmentResult([buy, sell], request) !== null).toBe(expected);
  });
});
