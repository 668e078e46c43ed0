import { backendItem } from '../../../../testing/record-fixtures';
import { normalizeColumnWidths, resizeColumnWidth } from '../../../core/logic/column-widths';
import {
  buildQuotePageUrl,
  categoryChip,
  COLUMN_KEYS,
  deleteConfirmationMessage,
  normalizeColumnOrder,
  readPortfolioLayout,
  selectionAfterArrow,
  selectionAfterClick,
  selectionAfterRowsChanged,
} from './portfolio-window-logic';

const sum = (widths: Record<string, number>) =>
  Math.round(Object.values(widths).reduce((a, b) => a + b, 0) * 1000) / 1000;

describe('column widths', () => {
  const twelve = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'];
  const defaults = [8, 12, 13, 7, 10, 4, 8, 6, 8, 9, 9, 6];

  it('twelve widths that sum to 100 stay as they are; a drag to 2 % keeps the 4 % minimum', () => {
    const widths = Object.fromEntries(twelve.map((key, i) => [key, defaults[i]]));
    expect(normalizeColumnWidths(widths, twelve, 4, 100)).toEqual(widths);
    const resized = resizeColumnWidth(widths, 'd', 2, twelve, 4, 100);
    expect(resized['d']).toBe(4);
    expect(sum(resized)).toBe(100);
  });

  it('shortfalls spread in proportion, excess comes from the wide columns, never below the minimum', () => {
    expect(normalizeColumnWidths({ a: 10, b: 30 }, ['a', 'b'], 2, 100)).toEqual({ a: 25, b: 75 });
    const squeezed = normalizeColumnWidths({ a: 1, b: 150, c: 50 }, ['a', 'b', 'c'], 2, 100);
    expect(squeezed['a']).toBe(2);
    expect(sum(squeezed)).toBe(100);
    expect((squeezed['b'] - 2) / (squeezed['c'] - 2)).toBeCloseTo(148 / 48, 2);
    expect(normalizeColumnWidths({}, [], 2, 100)).toEqual({});
  });

  it('a resized column keeps its width, the others share the rest in proportion', () => {
    const resized = resizeColumnWidth({ a: 50, b: 25, c: 25 }, 'a', 20, ['a', 'b', 'c'], 2, 100);
    expect(resized).toEqual({ a: 20, b: 40, c: 40 });
  });
});

describe('layout from the settings', () => {
  it.each<[string, unknown, string[]]>([
    [
      'not a list',
      'name',
      [
        'category',
        'name',
        'timestamp',
        'previousPct',
        'price',
        'gainLossPct',
        'quantity',
        'statistic',
        'investedValue',
        'plusMinusInvestment',
        'totalInvestPct',
      ],
    ],
    [
      'statistic missing comes back after quantity; unknown and repeated keys are dropped',
      [
        'name',
        'category',
        'bogus',
        'name',
        'timestamp',
        'previousPct',
        'price',
        'gainLossPct',
        'quantity',
        'investedValue',
        'plusMinusInvestment',
        'totalInvestPct',
      ],
      [
        'name',
        'category',
        'timestamp',
        'previousPct',
        'price',
        'gainLossPct',
        'quantity',
        'statistic',
        'investedValue',
        'plusMinusInvestment',
        'totalInvestPct',
      ],
    ],
    [
      'the interval column moves right after the price',
      [
        'gainLossPct',
        'category',
        'name',
        'timestamp',
        'previousPct',
        'price',
        'quantity',
        'statistic',
        'investedValue',
        'plusMinusInvestment',
        'totalInvestPct',
      ],
      [
        'category',
        'name',
        'timestamp',
        'previousPct',
        'price',
        'gainLossPct',
        'quantity',
        'statistic',
        'investedValue',
        'plusMinusInvestment',
        'totalInvestPct',
      ],
    ],
  ])('order: %s', (_name, stored, expected) => {
    expect(normalizeColumnOrder(stored)).toEqual(expected);
  });

  it.each<[unknown, number]>([
    [95, 85],
    [0, 55],
    [10, 15],
    ['40', 55],
    [40, 40],
  ])('split %j opens at %i', (stored, expected) => {
    expect(readPortfolioLayout({ portfolioPanelSplitPct: stored as number }).splitPct).toBe(expected);
  });

  it('sort, zoom, statistic and widths are validated', () => {
    const layout = readPortfolioLayout({
      portfolioSortColumn: 'bogus',
      portfolioSortDirection: 'desc',
      portfolioZoomPct: 130,
      portfolioStatisticKey: 'beta',
      portfolioColumnWidthsPct: { name: 30, price: -5 },
    });
    expect(layout).toMatchObject({ sortColumn: null, sortDirection: 'asc', zoomPct: 100, statisticKey: 'beta' });
    expect(Object.keys(layout.widths)).toEqual(COLUMN_KEYS);
    expect(sum(layout.widths)).toBe(100);
    expect(layout.widths['price']).toBeGreaterThanOrEqual(2);
    expect(readPortfolioLayout({ portfolioSortColumn: 'price', portfolioSortDirection: 'desc' })).toMatchObject({
      sortColumn: 'price',
      sortDirection: 'desc',
    });
  });
});

describe('selection', () => {
  const shown = ['1', '2', '10', '11', '12'];
  const sel = (ids: string[], anchor: string | null) => ({ ids, anchor });
  const none = { shift: false, ctrl: false };

  it.each<[string, ReturnType<typeof sel>, string, { shift: boolean; ctrl: boolean }, ReturnType<typeof sel>]>([
    ['plain click', sel(['1'], '1'), '11', none, sel(['11'], '11')],
    [
      'shift range keeps the anchor',
      sel(['10'], '10'),
      '12',
      { shift: true, ctrl: false },
      sel(['10', '11', '12'], '10'),
    ],
    ['ctrl+shift adds the range', sel(['1'], '11'), '12', { shift: true, ctrl: true }, sel(['1', '11', '12'], '11')],
    ['ctrl toggles off', sel(['10', '11'], '10'), '11', { shift: false, ctrl: true }, sel(['10'], '11')],
    [
      'shift with a hidden anchor leaves the selection',
      sel(['99'], '99'),
      '11',
      { shift: true, ctrl: false },
      sel(['99'], '99'),
    ],
  ])('%s', (_name, current, id, modifiers, expected) => {
    expect(selectionAfterClick(current, shown, id, modifiers)).toEqual(expected);
  });

  it('arrow keys stop at the ends, start at the first row, extend with shift', () => {
    expect(selectionAfterArrow(sel([], null), shown, -1, false)).toEqual(sel(['1'], '1'));
    expect(selectionAfterArrow(sel(['12'], '12'), shown, 1, false)).toEqual(sel(['12'], '12'));
    expect(selectionAfterArrow(sel(['10'], '10'), shown, 1, true)).toEqual(sel(['10', '11'], '10'));
  });

  it('vanished rows: the rest stay, else the first non-system row', () => {
    const rows = shown.map((id) => ({ id, isSystem: id === '1' || id === '2' }));
    expect(selectionAfterRowsChanged(sel(['10', '99'], '99'), rows)).toEqual(sel(['10'], '10'));
    expect(selectionAfterRowsChanged(sel(['99'], '99'), rows)).toEqual(sel(['10'], '10'));
    expect(selectionAfterRowsChanged(sel([], null), rows)).toEqual(sel(['1'], '1'));
  });
});

describe('actions', () => {
  it('Open in Browser fills the symbol and the current local time', () => {
    const now = new Date(2026, 2, 4, 7, 5);
    expect(
      buildQuotePageUrl({ url: 'https://q.test/{symbol}?d={day}.{month}.{year}&t={hour}{minute}' }, 'A B&C', now),
    ).toBe('https://q.test/A%20B%26C?d=04.03.2026&t=0705');
    expect(buildQuotePageUrl({ url: ' ' }, 'ACME', now)).toBeNull();
    expect(buildQuotePageUrl(undefined, 'ACME', now)).toBeNull();
    expect(buildQuotePageUrl({ url: 'https://q.test/{symbol}' }, '', now)).toBeNull();
  });

  it.each<[string, { name: string; symbol: string }[], { name: string }[], string]>([
    ['one item', [{ name: 'Acme', symbol: 'ACME' }], [], 'Delete "Acme" (ACME)? This action cannot be undone.'],
    [
      'several',
      [
        { name: 'A', symbol: 'A' },
        { name: 'B', symbol: 'B' },
      ],
      [],
      'Delete 2 items? This action cannot be undone.',
    ],
    [
      'a referenced currency',
      [{ name: 'USD', symbol: 'USD' }],
      [{ name: 'Acme' }],
      'Currency item is referenced by "Acme". Do you really want to delete it?',
    ],
    [
      'referenced by three',
      [{ name: 'USD', symbol: 'USD' }],
      [{ name: 'Acme' }, { name: 'B' }, { name: 'C' }],
      'Currency item is referenced by "Acme", and 2 more. Do you really want to delete it?',
    ],
  ])('delete message: %s', (_name, items, dependents, expected) => {
    expect(deleteConfirmationMessage(items, dependents)).toBe(expected);
  });

  it('chips: Cash and Total for the system items, the item colour wins, unknown categories keep their text', () => {
    expect(categoryChip(backendItem({ id: '1', category: 'cash' }))).toMatchObject({
      label: 'Cash',
      icon: 'account_balance_wallet',
    });
    expect(categoryChip(backendItem({ id: '2' }))).toEqual({ label: 'Total', icon: 'summarize', color: '#000000' });
    expect(categoryChip(backendItem({ category: 'etf', color: '#123456' }))).toEqual({
      label: 'ETF',
      icon: 'account_balance',
      color: '#123456',
    });
    expect(categoryChip(backendItem({ category: 'crypto' }))).toEqual({
      label: 'crypto',
      icon: 'help_outline',
      color: '#78909c',
    });
  });
});
