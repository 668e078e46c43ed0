import { backendItem, tx } from '../../../../testing/record-fixtures';
import type { Transaction } from '../../../core/records/records.generated';
import { mergeColumnWidths, normalizeColumnWidths, resizeColumnWidth } from '../../../core/logic/column-widths';
import {
  calculateAdjustedFifoSnapshot,
  calculateBuyHypotheticalResult,
  calculateFifoCostForSell,
  calculateInvestmentResult,
  calculateTransactionResult,
  sortedByDate,
} from '../../../core/logic/position-formulas';
import {
  buildHistoryRows,
  filterHistoryRows,
  historyDateRange,
  historyEmptyText,
  historySelectionAfterKey,
  historySummaryText,
  historyTotals,
  historyTypeLabel,
  HISTORY_COLUMN_KEYS,
  HISTORY_DEFAULT_WIDTHS,
  latestHistoryRow,
  investmentResultTooltip,
  investmentTotalTooltip,
  sortHistoryRows,
  transactionResultTooltip,
  transactionTotalTooltip,
  visibleHistoryRows,
  type HistoryRow,
} from './history-rows';

const cash = backendItem({ id: '1', symbol: 'CASH', name: 'Clearing Account', category: 'cash', isSystem: true });
const acme = backendItem({ id: '10', symbol: 'ACME', name: 'Acme Corp' });
const beta = backendItem({ id: '11', symbol: 'BETA', name: 'Beta Inc' });
const L = 'en-US';

function rowsOf(map: Record<string, Transaction[]>, prices: Record<string, number> = {}) {
  return buildHistoryRows([cash, acme, beta], new Map(Object.entries(map)), (id) => prices[id] ?? null);
}

// A row's figures are those of the per-booking functions applied to its item's whole list.
function expectFiguresOfOneBooking(row: HistoryRow, own: Transaction[], price: number | null): void {
  const t = row.transaction;
  const buy = t.type === 'buy' ? calculateBuyHypotheticalResult(own, t, price) : null;
  const result = t.type === 'buy' ? null : calculateTransactionResult(own, { transaction: t, txType: t.type });
  const invest = t.type === 'sell' ? calculateInvestmentResult(own, { transaction: t, txType: 'sell' }) : null;
  expect([
    row.transactionResult,
    row.transactionResultAbs,
    row.transactionCost,
    row.investmentResult,
    row.investmentResultAbs,
    row.investmentCost,
  ]).toEqual([
    buy?.resultPct ?? result?.resultPct ?? null,
    buy?.resultAbs ?? result?.resultAbs ?? null,
    result?.costBasis ?? null,
    invest?.resultPct ?? null,
    invest?.resultAbs ?? null,
    invest?.adjustedCost ?? null,
  ]);
}

describe('history column widths', () => {
  it('keeps the twelve defaults, and Units never goes below 4 %', () => {
    const keys = HISTORY_COLUMN_KEYS;
    expect(Object.values(HISTORY_DEFAULT_WIDTHS)).toEqual([8, 12, 13, 7, 10, 4, 8, 6, 8, 9, 9, 6]);
    expect(normalizeColumnWidths(HISTORY_DEFAULT_WIDTHS, keys, 4, 100)).toEqual(HISTORY_DEFAULT_WIDTHS);
    expect(
      mergeColumnWidths(HISTORY_DEFAULT_WIDTHS, { quantity: 1, bogus: 50, name: Number.NaN }, keys, 4, 100),
    ).toEqual(HISTORY_DEFAULT_WIDTHS);
    for (const target of [2, -10, 0]) {
      const resized = resizeColumnWidth(HISTORY_DEFAULT_WIDTHS, 'quantity', target, keys, 4, 100);
      expect(resized['quantity']).toBe(4);
      expect(Object.values(resized).every((width) => width >= 4)).toBe(true);
    }
    const wide = resizeColumnWidth(HISTORY_DEFAULT_WIDTHS, 'notes', 99, keys, 4, 100);
    expect(wide['notes']).toBe(56);
    expect(Object.values(wide).every((width) => width >= 4)).toBe(true);
    expect(Math.round(Object.values(wide).reduce((a, b) => a + b, 0) * 1000) / 1000).toBe(100);
  });
});

describe('history rows', () => {
  it('computes amounts, volumes and results per type; the Clearing Account has none', () => {
    const buy1 = tx({ item_id: '10', type: 'buy', date: '2024-01-02T10:00:00Z', quantity: 10, price: 10, taxes: 1 });
    const div = tx({ item_id: '10', type: 'dividend', date: '2024-02-01T10:00:00Z', amount: 20, taxes: 2 });
    const sell = tx({ item_id: '10', type: 'sell', date: '2024-03-01T10:00:00Z', quantity: 4, price: 15, taxes: 1 });
    const credit = tx({ item_id: '10', type: 'credit', date: '2024-03-02T10:00:00Z', amount: 5 });
    const cashBuy = tx({ item_id: '1', type: 'sell', date: '2024-03-03T10:00:00Z', amount: 100 });
    const rows = rowsOf({ '1': [cashBuy], '10': [sell, buy1, div, credit] }, { '10': 12 });
    // Credits and debits of other items take no part.
    expect(rows.map((r) => r.id)).toEqual([`1:${cashBuy.id}`, `10:${sell.id}`, `10:${buy1.id}`, `10:${div.id}`]);
    const byId = new Map(rows.map((r) => [r.transaction.id, r]));

    expect(byId.get(cashBuy.id)).toMatchObject({ volume: -100, transactionResult: null, investmentResult: null });
    const b = byId.get(buy1.id)!;
    // 6 units left of 10.1 per unit against 12: (12 - 10.1) / 10.1.
    expect(b.amount).toBe(101);
    expect(b.transactionResult).toBeCloseTo((1.9 / 10.1) * 100, 9);
    expect(b.transactionResultAbs).toBeCloseTo(1.9 * 6, 9);
    expect(transactionResultTooltip(b, L)).toBe(
      [
        'Simulated Gain/Loss: 18.81% (11.40)',
        'Price: 12.0000 (latest quote)',
        'Cost: 10.1000 (incl. fees & taxes)',
        'Formula: (Price - Cost) / Cost \u00d7 100',
      ].join('\n'),
    );
    const d = byId.get(div.id)!;
    expect(d).toMatchObject({ amount: 18, transactionCost: 101 });
    expect(transactionResultTooltip(d, L)).toBe(
      [
        `Transaction Result: 17.82% (18.00)`,
        'Dividend Amount: 18.00',
        'Cost Basis: 101.0000',
        'Formula: Dividend / Cost Basis \u00d7 100',
      ].join('\n'),
    );
    const s = byId.get(sell.id)!;
    expect(s.amount).toBe(59);
    expect(s.transactionCost).toBeCloseTo(40.4, 9);
    expect(s.investmentCost).toBeCloseTo(((101 - 18) / 10) * 4, 9);
    expect(transactionResultTooltip(s, L)).toBe(
      [
        'Transaction Result: 46.04% (18.60)',
        'Price: 14.7500 (incl. fees & taxes)',
        'FIFO Cost: 10.1000',
        'Formula: (Price - Cost) / Cost \u00d7 100',
      ].join('\n'),
    );
    expect(investmentResultTooltip(s, L)).toBe(
      [
        'Investment Result: 77.71% (25.80)',
        'Price: 14.7500 (incl. fees & taxes)',
        'Adj. FIFO Cost: 8.3000 (incl. dividends)',
        'Formula: (Price - Cost) / Cost \u00d7 100',
      ].join('\n'),
    );
  });

  it('a buy whose units are all sold later shows no simulated result', () => {
    const buy = tx({ item_id: '10', type: 'buy', date: '2024-01-02T10:00:00Z', quantity: 5, price: 10 });
    const sell = tx({ item_id: '10', type: 'sell', date: '2024-02-02T10:00:00Z', quantity: 5, price: 12 });
    const [b] = rowsOf({ '10': [buy, sell] }, { '10': 20 });
    expect(b.transactionResult).toBeNull();
    expect(transactionResultTooltip(b, L)).toBeNull();
  });

  it('one walk per item gives the figures and tooltips of replaying every booking alone', () => {
    // Random bookings of three items: sells that split lots or exceed the holding, dividends,
    // credits and debits, unknown types, missing and odd numbers, and many equal timestamps.
    let seed = 12345;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const pick = <T>(values: readonly T[]): T => values[Math.floor(random() * values.length)];
    const dates = Array.from({ length: 12 }, (_, i) => `2024-0${1 + (i % 9)}-1${i % 3}T10:00:00Z`);
    const quantities = [1, 2, 3, 5, 10, 0.1, 1 / 3, 2.5, 0, -1, null];
    const numbers = [10, 12.34, 7.77, 0.01, 100, null];
    const types = ['buy', 'buy', 'buy', 'sell', 'sell', 'dividend', 'credit', 'debit', 'split'];
    const booking = (itemId: string) =>
      tx({
        item_id: itemId,
        type: pick(types),
        date: pick(dates),
        quantity: pick(quantities),
        price: pick(numbers),
        amount: random() < 0.2 ? pick(numbers) : null,
        taxes: random() < 0.5 ? pick([0, 1, 0.5, null]) : null,
      });
    const map: Record<string, Transaction[]> = {};
    for (const itemId of ['10', '11', '1']) {
      map[itemId] = Array.from({ length: 40 + Math.floor(random() * 40) }, () => booking(itemId));
    }
    const prices: Record<string, number> = { '10': 11.11 };
    const rows = rowsOf(map, prices);
    expect(rows.length).toBeGreaterThan(100);

    // The same as the rows were computed before: every booking against its item's whole list.
    let sells = 0;
    let shown = 0;
    for (const row of rows) {
      if (row.isCash) continue;
      const own = map[row.item.id].filter((t) => t.type !== 'credit' && t.type !== 'debit');
      const t = row.transaction;
      expectFiguresOfOneBooking(row, own, prices[row.item.id] ?? null);
      const before = sortedByDate(own).filter((other) => other.date < t.date);
      if (transactionResultTooltip(row, L) !== null && t.type !== 'buy' && t.type !== 'dividend') {
        expect(row.fifoCostBefore).toBe(calculateFifoCostForSell(before)?.costPerUnit ?? 0);
        shown += 1;
      }
      if (investmentResultTooltip(row, L) !== null) {
        expect(row.adjustedCostBefore).toBe(calculateAdjustedFifoSnapshot(before)?.adjustedCostPerUnit ?? 0);
        sells += 1;
      }
    }
    // The set reaches every kind of figure.
    expect(sells).toBeGreaterThan(3);
    expect(shown).toBeGreaterThan(3);
    expect(rows.filter((r) => r.transaction.type === 'buy' && r.transactionResult !== null).length).toBeGreaterThan(3);
    expect(
      rows.filter((r) => r.transaction.type === 'dividend' && r.transactionResult !== null).length,
    ).toBeGreaterThan(0);
  });

  it('bookings sharing an id read the figures of the first of them by date, as the per-booking functions do', () => {
    // Ids repeat within each item, in and out of date order; the lists are out of date order too.
    const dates = ['2024-03-01T10:00:00Z', '2024-01-01T10:00:00Z', '2024-02-01T10:00:00Z', '2024-04-01T10:00:00Z'];
    const kinds = ['buy', 'buy', 'sell', 'dividend', 'buy', 'sell'];
    const map: Record<string, Transaction[]> = {};
    for (const itemId of ['10', '11']) {
      map[itemId] = Array.from({ length: 48 }, (_, i) =>
        tx({
          item_id: itemId,
          id: `d${(i * 7) % 13}`,
          type: kinds[i % kinds.length],
          date: dates[(i * 5 + Number(itemId)) % dates.length],
          quantity: 1 + (i % 4),
          price: 10 + (i % 9),
          amount: kinds[i % kinds.length] === 'dividend' ? 3 : null,
        }),
      );
    }
    const prices: Record<string, number> = { '10': 14, '11': 9 };
    const rows = rowsOf(map, prices);
    expect(rows).toHaveLength(96);
    let withResult = 0;
    for (const row of rows) {
      expectFiguresOfOneBooking(row, map[row.item.id], prices[row.item.id]);
      if (row.transactionResult !== null) withResult += 1;
    }
    expect(withResult).toBeGreaterThan(5);
  });

  it.each([
    ['buy', true, 'Credit'],
    ['credit', true, 'Credit'],
    ['sell', true, 'Debit'],
    ['debit', true, 'Debit'],
    ['dividend', true, 'Interest'],
    ['buy', false, 'Buy'],
    ['sell', false, 'Sell'],
    ['dividend', false, 'Dividends'],
    ['split', false, 'split'],
  ])('type %s (cash %s) reads %s', (type, isCash, label) => {
    expect(historyTypeLabel(type, isCash)).toBe(label);
  });
});

describe('history filters', () => {
  const mirror = tx({ item_id: '1', type: 'credit', date: '2024-03-01T10:00:00Z', amount: 50, mirror_tx_id: '7' });
  const own = tx({ item_id: '1', type: 'credit', date: '2024-03-02T10:00:00Z', amount: 60 });
  const lastMinute = tx({
    item_id: '10',
    type: 'buy',
    date: new Date(2024, 2, 31, 23, 59).toISOString(),
    quantity: 1,
    price: 1,
  });
  const nextDay = tx({
    item_id: '11',
    type: 'buy',
    date: new Date(2024, 3, 1, 0, 0).toISOString(),
    quantity: 1,
    price: 1,
  });

  it('hides mirrored Clearing Account bookings unless asked', () => {
    const rows = rowsOf({ '1': [mirror, own] });
    expect(visibleHistoryRows(rows, true).map((r) => r.transaction.id)).toEqual([own.id]);
    expect(visibleHistoryRows(rows, false)).toHaveLength(2);
    const onlyMirror = rowsOf({ '1': [mirror] });
    expect(visibleHistoryRows(onlyMirror, true)).toHaveLength(0);
    // Built without them at once: the same rows in the same order, other items untouched.
    const sell = tx({ item_id: '10', type: 'sell', date: '2024-04-02T10:00:00Z', quantity: 1, price: 3 });
    const debit = tx({ item_id: '10', type: 'debit', date: '2024-04-03T10:00:00Z', amount: 2, mirror_tx_id: '9' });
    const buy = tx({ item_id: '10', type: 'buy', date: '2024-04-01T10:00:00Z', quantity: 2, price: 1 });
    const own2 = tx({ item_id: '1', type: 'debit', date: '2024-03-03T10:00:00Z', amount: 6 });
    const map = new Map(Object.entries({ '1': [own, mirror, own2], '10': [debit, sell, buy] }));
    const built = buildHistoryRows([cash, acme, beta], map, () => 4, true);
    const filtered = visibleHistoryRows(
      buildHistoryRows([cash, acme, beta], map, () => 4),
      true,
    );
    expect(built.map((r) => r.id)).toEqual(filtered.map((r) => r.id));
    expect(built.map((r) => [r.transactionResult, r.investmentResult, r.volume])).toEqual(
      filtered.map((r) => [r.transactionResult, r.investmentResult, r.volume]),
    );
    expect(historyEmptyText(false, true)).toBe('No transactions match the filter.');
    expect(historyEmptyText(false, false)).toBe('No transactions in this portfolio.');
  });

  it('takes the to date up to local midnight of the next day', () => {
    const rows = rowsOf({ '10': [lastMinute], '11': [nextDay] });
    const ids = (from: string, to: string, text = '') =>
      filterHistoryRows(rows, { text, from, to }).map((r) => r.item.symbol);
    expect(ids('', '2024-03-31')).toEqual(['ACME']);
    expect(ids('2024-04-01', '')).toEqual(['BETA']);
    expect(ids('2024-03-31', '2024-04-01')).toEqual(['ACME', 'BETA']);
    expect(ids('', '', '  beta ')).toEqual(['BETA']);
    expect(ids('', '', 'BUY')).toEqual(['ACME', 'BETA']);
    expect(ids('', '', 'acme corp')).toEqual(['ACME']);
  });

  it.each([
    ['2024-02-30', '', 'Enter valid dates (yyyy-mm-dd).'],
    ['', '31.03.2024', 'Enter valid dates (yyyy-mm-dd).'],
    ['2024-04-02', '2024-04-01', 'From date must be on or before To date.'],
    ['2024-04-01', '2024-04-01', null],
    ['0000-06-15', '', 'Enter a year from 0001 to 9999.'],
    ['', '10000-01-01', 'Enter a year from 0001 to 9999.'],
    ['0001-01-01', '9999-12-31', null],
    ['0026-06-15', '0026-06-15', null],
  ])('dates %s .. %s give %s', (from, to, error) => {
    expect(historyDateRange(from, to).error).toBe(error);
    if (error) expect(filterHistoryRows(rowsOf({ '10': [lastMinute] }), { text: '', from, to })).toEqual([]);
  });

  it('counts filtered of visible rows only while a filter is active', () => {
    expect(historySummaryText(true, null, true, 1, 2)).toBe('');
    expect(historySummaryText(false, 'x', false, 1, 2)).toBe('');
    expect(historySummaryText(false, null, true, 1, 2)).toBe('1 / 2 transactions');
    expect(historySummaryText(false, null, false, 2, 2)).toBe('2 transactions');
  });
});

describe('history sorting and selection', () => {
  const cashRow = tx({ item_id: '1', type: 'credit', date: '2024-01-05T10:00:00Z', amount: 10 });
  const a = tx({ item_id: '10', type: 'buy', date: '2024-01-03T10:00:00Z', quantity: 5, price: 1 });
  const b = tx({ item_id: '11', type: 'buy', date: '2024-01-03T10:00:00Z', quantity: 7, price: 1 });
  const c = tx({ item_id: '10', type: 'buy', date: '2024-01-01T10:00:00Z', quantity: null, price: 1, amount: 3 });
  const rows = rowsOf({ '1': [cashRow], '10': [a, c], '11': [b] });
  const order = (column: Parameters<typeof sortHistoryRows>[1]['column'], direction: 'asc' | 'desc') =>
    sortHistoryRows(rows, { column, direction }, 'pct', L).map((r) => r.transaction.id);

  it('sorts by date in collation order, also where code units order differently', () => {
    // A lower-case "t" sorts after every digit in code units but collates as "T".
    const dates = ['2024-01-02t09:00:00Z', '2024-01-02T10:00:00Z', '2024-01-02T08:00:00Z', '2024-01-01T23:00:00Z'];
    const rows = rowsOf({ '10': dates.map((date) => tx({ item_id: '10', type: 'buy', date, quantity: 1, price: 1 })) });
    const collator = new Intl.Collator(L);
    for (const direction of ['asc', 'desc'] as const) {
      const sorted = sortHistoryRows(rows, { column: 'date', direction }, 'pct', L).map((r) => r.transaction.date);
      const expected = [...dates].sort((a, b) => collator.compare(a, b));
      expect(sorted).toEqual(direction === 'asc' ? expected : expected.reverse());
    }
  });

  it('orders equal dates by symbol, then by id in code units, keeping list order for equal ids', () => {
    // Few dates, two items sharing a symbol, ids whose code-unit order is not their numeric
    // order, and repeated ids: every tie-breaker is reached, in runs longer than a few rows.
    const twin = backendItem({ id: '12', symbol: 'ACME', name: 'Acme Twin' });
    const dates = ['2024-01-02T10:00:00Z', '2024-01-01T10:00:00Z', '2024-01-03T10:00:00Z'];
    const ids = ['9', '10', '100', '11', '2', '9', '1000', '3'];
    const map = new Map<string, Transaction[]>();
    for (const itemId of ['10', '11', '12']) {
      map.set(
        itemId,
        Array.from({ length: 60 }, (_, i) =>
          tx({
            item_id: itemId,
            id: ids[(i * 5 + Number(itemId)) % ids.length],
            type: 'buy',
            date: dates[(i * 7) % dates.length],
            quantity: 1,
            price: 1 + i,
          }),
        ),
      );
    }
    const many = buildHistoryRows([cash, acme, beta, twin], map, () => null);
    for (const direction of ['asc', 'desc'] as const) {
      const sign = direction === 'asc' ? 1 : -1;
      const text = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
      const expected = [...many].sort(
        (a, b) =>
          sign * text(a.transaction.date, b.transaction.date) ||
          text(a.item.symbol, b.item.symbol) ||
          text(a.transaction.id, b.transaction.id),
      );
      const sorted = sortHistoryRows(many, { column: 'date', direction }, 'pct', L);
      expect(sorted.map((row) => row.transaction)).toEqual(expected.map((row) => row.transaction));
      // Same objects, not merely equal ones: repeated ids stay in list order.
      expect(sorted.every((row, i) => row === expected[i])).toBe(true);
    }
  });

  it('lists rows without a value last in either direction', () => {
    expect(order('quantity', 'desc')).toEqual([b.id, a.id, c.id, cashRow.id]);
    expect(order('quantity', 'asc')).toEqual([a.id, b.id, c.id, cashRow.id]);
    // Equal dates fall back to the symbol.
    expect(order('date', 'desc')).toEqual([cashRow.id, a.id, b.id, c.id]);
    expect(order('name', 'asc')).toEqual([c.id, a.id, b.id, cashRow.id]);
  });

  it('selects the latest row first and moves by rows and pages', () => {
    expect(latestHistoryRow(rows)?.id).toBe(`1:${cashRow.id}`);
    expect(latestHistoryRow([])).toBeNull();
    const ids = ['a', 'b', 'c', 'd', 'e'];
    expect(historySelectionAfterKey(ids, null, 'ArrowDown', 3)).toBe('a');
    expect(historySelectionAfterKey(ids, null, 'PageUp', 3)).toBe('e');
    expect(historySelectionAfterKey(ids, 'b', 'PageDown', 3)).toBe('e');
    expect(historySelectionAfterKey(ids, 'b', 'PageUp', 0)).toBe('a');
    expect(historySelectionAfterKey(ids, 'e', 'ArrowDown', 3)).toBe('e');
    expect(historySelectionAfterKey([], null, 'ArrowDown', 3)).toBeNull();
  });
});

describe('history totals', () => {
  const buy = tx({ item_id: '10', type: 'buy', date: '2024-01-01T10:00:00Z', quantity: 10, price: 10, taxes: 2 });
  const sell1 = tx({ item_id: '10', type: 'sell', date: '2024-02-01T10:00:00Z', quantity: 2, price: 15, taxes: 1 });
  const sell2 = tx({ item_id: '10', type: 'sell', date: '2024-03-01T10:00:00Z', quantity: 2, price: 20 });
  const div = tx({ item_id: '10', type: 'dividend', date: '2024-02-15T10:00:00Z', amount: 12 });
  const cashIn = tx({ item_id: '1', type: 'buy', date: '2024-01-01T09:00:00Z', amount: 500, taxes: 0.5 });

  it('aggregates sells and dividends, breaks down by type and counts the Clearing Account as credit', () => {
    const totals = historyTotals(rowsOf({ '1': [cashIn], '10': [buy, sell1, sell2, div] }));
    expect(totals.total).toMatchObject({ label: 'Total', count: 5, taxes: 3.5 });
    expect(totals.total.volume).toBeCloseTo(500 + 102 + 29 + 40 + 12, 9);
    const by = Object.fromEntries(totals.breakdown.map((r) => [r.label, r]));
    expect(Object.keys(by)).toEqual(['Buy', 'Sell', 'Dividends', 'Credit', 'Debit']);
    expect(by['Credit']).toMatchObject({ count: 1, volume: 500 });
    expect(by['Sell'].count).toBe(2);
    // Sells cost 10.2 per unit each: C = 40.8, N = 69.
    expect(by['Sell'].transactionTotal!.cost).toBeCloseTo(40.8, 9);
    expect(by['Sell'].transactionTotal!.abs).toBeCloseTo(28.2, 9);
    expect(by['Dividends'].transactionTotal).toMatchObject({ net: 12, abs: 12 });
    expect(by['Dividends'].transactionTotal!.pct).toBeCloseTo((12 / 81.6) * 100, 9);
    expect(totals.total.investmentTotal).toBe(by['Sell'].investmentTotal);
    expect(transactionTotalTooltip(by['Dividends'].transactionTotal!, 'dividend', L)).toBe(
      [
        'Aggregated Dividend Transaction Result: 14.71% (12.00)',
        'Net Dividends: 12.00',
        'Summed Cost Basis: 81.60',
        'Formula: Net Dividends / Summed Cost Basis \u00d7 100',
      ].join('\n'),
    );
    expect(investmentTotalTooltip({ pct: 10, abs: 5, net: 55, cost: 50 }, L)).toBe(
      [
        'Aggregated Investment Result (non-CASH sells): 10.00% (5.00)',
        'Net Sell Proceeds: 55.00 (incl. fees & taxes)',
        'Adjusted Sold Cost: 50.00 (incl. dividends)',
        'Formula: (Net Sell Proceeds - Adjusted Sold Cost) / Adjusted Sold Cost \u00d7 100',
      ].join('\n'),
    );
  });

  it('two sells where one lacks an amount: no investment total, both still counted', () => {
    const blind = tx({ item_id: '10', type: 'sell', date: '2024-03-01T10:00:00Z', quantity: 2, price: null });
    const totals = historyTotals(rowsOf({ '10': [buy, sell1, blind] }));
    const sell = totals.breakdown.find((r) => r.label === 'Sell')!;
    expect(sell.count).toBe(2);
    expect(sell.investmentTotal).toBeNull();
    expect(sell.transactionTotal).toBeNull();
    expect(totals.total.investmentTotal).toBeNull();
  });
});
