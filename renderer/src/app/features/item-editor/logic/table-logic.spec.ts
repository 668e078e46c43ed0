import { describe, expect, it } from 'vitest';
import { intradayDuplicateIds, multiplyQuotesByCurrency, sortQuotes, weekendQuoteIds } from './quotes-logic';
import { matchesTransactionFilter, nextRecurringDueDate, parseTransactionFilter } from './statement-logic';
import { affectedRows } from './split-logic';
import {
  itemFlags,
  nextColor,
  normalizeItemTabIndex,
  resolveServerUrl,
  tabIndexOf,
  visibleTabs,
} from './item-editor-logic';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';

function quote(id: string, timestamp: string, price: number, volume: number | null = null): QuoteHistoryRow {
  return { id, item_id: '5', timestamp, price, open: null, low: null, high: null, volume };
}

describe('quote rules', () => {
  it('missing volumes sort last ascending and first descending', () => {
    const rows = [
      quote('1', '2024-01-01T10:00:00.000Z', 1, null),
      quote('2', '2024-01-02T10:00:00.000Z', 1, 5),
      quote('3', '2024-01-03T10:00:00.000Z', 1, 2),
    ];
    expect(sortQuotes(rows, 'volume', 'asc').map((q) => q.id)).toEqual(['3', '2', '1']);
    expect(sortQuotes(rows, 'volume', 'desc').map((q) => q.id)).toEqual(['1', '2', '3']);
  });

  it('intraday keeps the latest quote of each UTC day; weekends by UTC day', () => {
    const rows = [
      quote('a', '2024-03-04T09:00:00.000Z', 1),
      quote('b', '2024-03-04T17:00:00.000Z', 1),
      quote('c', '2024-03-05T09:00:00.000Z', 1),
      // 00:30 on Monday in a zone east of UTC is still Sunday in UTC.
      quote('d', '2024-03-03T23:30:00.000Z', 1),
    ];
    expect(intradayDuplicateIds(rows)).toEqual(['a']);
    expect(weekendQuoteIds(rows)).toEqual(['d']);
  });

  it('currency multiplication takes the last usable rate and fails as a whole', () => {
    const rates = [quote('r1', '2024-01-01T00:00:00.000Z', 2), quote('r2', '2024-01-03T00:00:00.000Z', 0)];
    const ok = multiplyQuotesByCurrency([quote('q', '2024-01-04T00:00:00.000Z', 10)], rates);
    expect(ok.results![0].converted.price).toBe(20);
    expect(ok.results![0].currencyValue).toBe(2);
    const early = quote('e', '2023-12-31T00:00:00.000Z', 10);
    expect(multiplyQuotesByCurrency([quote('q', '2024-01-04T00:00:00.000Z', 10), early], rates).error).toBe(
      'No usable currency quote exists at or before 2023-12-31T00:00:00.000Z.',
    );
  });
});

describe('statement rules', () => {
  it.each<[string, { type: string; notes: string | null }, boolean]>([
    ['type:sell', { type: 'sell', notes: null }, true],
    ['type:sell', { type: 'buy', notes: null }, false],
    ['b', { type: 'buy', notes: 'x' }, true],
    ['+', { type: 'credit', notes: null }, true],
    ['+', { type: 'buy', notes: null }, false],
    ['buy fee', { type: 'buy', notes: 'Broker FEE' }, true],
    ['buy fee', { type: 'buy', notes: 'none' }, false],
    ['', { type: 'debit', notes: null }, true],
  ])('filter %j on %j: %s', (query, row, shown) => {
    expect(matchesTransactionFilter(row, parseTransactionFilter(query))).toBe(shown);
  });

  it.each<[string, string | null, string | null, string, string | null]>([
    ['2027-01-31', '2027-01-31T00:00:00+00:00', null, 'monthly', '2027-02-28'],
    ['2028-01-31', '2028-01-31', null, 'monthly', '2028-02-29'],
    ['2027-01-31', null, null, 'weekly', '2027-01-31'],
    ['2027-01-01', '2027-01-01', null, 'yearly', '2028-01-01'],
    ['2027-01-01', '2027-01-01', '2027-01-05', 'weekly', null],
    ['not a date', null, null, 'weekly', null],
  ])('start %s, last %s, end %s, %s -> %s', (start, last, end, frequency, expected) => {
    expect(nextRecurringDueDate({ start_date: start, last_generated_date: last, end_date: end, frequency })).toBe(
      expected,
    );
  });
});

describe('split preview', () => {
  const quotes = [
    { id: '1', timestamp: '2024-01-01T12:00:00.000Z', price: 10 },
    { id: '2', timestamp: '2024-01-02T12:00:00.000Z', price: 0 },
    { id: '3', timestamp: '2024-01-03T12:00:00.000Z', price: 40 },
  ];
  it('drops non-finite results and an inverted range', () => {
    expect(affectedRows(quotes, quotes[0], quotes[2], '1/q').map((r) => r.quote.id)).toEqual(['1', '3']);
    expect(affectedRows(quotes, quotes[2], quotes[0], 'q/2')).toEqual([]);
    expect(affectedRows(quotes, quotes[0], quotes[2], 'Q/2')).toEqual([]);
  });
});

describe('item editor rules', () => {
  it.each<[string | null, string[]]>([
    [null, ['general']],
    ['1', ['general', 'transactions']],
    ['2', ['general', 'quotes', 'transactions']],
    ['7', ['general', 'statistics', 'quotes', 'transactions']],
  ])('item %s has tabs %j', (id, tabs) => {
    expect(visibleTabs(itemFlags(id))).toEqual(tabs);
  });

  it('initial tabs: Total on "transactions" lands on Quotes; Clearing Account on "quotes" on Statement', () => {
    const total = itemFlags('2');
    const totalTabs = visibleTabs(total);
    expect(totalTabs[normalizeItemTabIndex(tabIndexOf('transactions', totalTabs), totalTabs, total)]).toBe('quotes');
    const cash = itemFlags('1');
    const cashTabs = visibleTabs(cash);
    expect(cashTabs[normalizeItemTabIndex(tabIndexOf('quotes', cashTabs), cashTabs, cash)]).toBe('transactions');
  });

  it('proposes the first unused palette colour, a palette colour when all are used', () => {
    expect(nextColor(['#1976d2'])).toBe('#388e3c');
    const all = [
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
    ];
    expect(all).toContain(nextColor(all, () => 0.99));
  });

  it('fills the first of each placeholder', () => {
    const now = new Date(2024, 2, 5, 9, 7);
    expect(resolveServerUrl(' https://x/{symbol}/{symbol}?d={day}.{month}.{year}T{hour}:{minute} ', 'A&B', now)).toBe(
      'https://x/A%26B/{symbol}?d=05.03.2024T09:07',
    );
    expect(resolveServerUrl('https://x/{symbol}', '  ')).toBeNull();
  });
});
