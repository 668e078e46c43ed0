import type { InvestmentItem, QuoteMetricsRow } from '../../core/records/records.generated';
import {
  chooseItem,
  cycleMetric,
  deleteItemMessage,
  formatPct,
  matchesSearch,
  nextSort,
  percentagesFromMetrics,
  portfolioWeight,
  totalGainLoss,
  pullDistance,
  sortByValue,
  swipeDirection,
  swipeOffset,
  swipeRestingOffset,
  updatedLabel,
} from './mobile-logic';
import { createPullToRefresh } from './pull-to-refresh';

describe('pull to refresh', () => {
  it.each([
    [100, 45],
    [200, 90],
    [400, 91],
    [0, 0],
    [-30, 0],
  ])('a pull of %i px gives a distance of %i', (delta, distance) => {
    expect(pullDistance(delta)).toBe(distance);
  });

  function touch(element: HTMLElement, type: string, y: number) {
    const event = new Event(type, { cancelable: true }) as TouchEvent;
    Object.defineProperty(event, 'touches', { value: [{ clientY: y }] });
    element.dispatchEvent(event);
    return event;
  }

  it('refreshes only past the threshold and only from the top', () => {
    const element = document.createElement('div');
    const refresh = vi.fn();
    const pull = createPullToRefresh(element, refresh, () => false);
    for (const [scrollTop, to, refreshes] of [
      [0, 100, 0],
      [0, 200, 1],
      [120, 400, 1],
    ] as const) {
      element.scrollTop = scrollTop;
      touch(element, 'touchstart', 0);
      const move = touch(element, 'touchmove', to);
      if (scrollTop === 0) {
        expect(move.defaultPrevented).toBe(true);
        expect(pull.pullDistance()).toBe(pullDistance(to));
      }
      touch(element, 'touchend', to);
      expect(refresh).toHaveBeenCalledTimes(refreshes);
      expect(pull.pullDistance()).toBe(0);
    }
    // The frame around the element scrolled down: the finger scrolls back up, nothing more.
    const frame = document.createElement('div');
    frame.appendChild(element);
    element.scrollTop = 0;
    frame.scrollTop = 300;
    touch(element, 'touchstart', 0);
    expect(touch(element, 'touchmove', 300).defaultPrevented).toBe(false);
    touch(element, 'touchend', 300);
    expect(refresh).toHaveBeenCalledTimes(1);
    pull.destroy();
    touch(element, 'touchstart', 0);
    touch(element, 'touchmove', 300);
    touch(element, 'touchend', 300);
    expect(refresh).toHaveBeenCalledTimes(1);
  });
});

describe('swipe to delete', () => {
  it.each([
    [-60, false, -60, 0],
    [-90, false, -90, -80],
    [-60, true, -104, -80],
    [30, true, -50, 0],
    [20, false, 0, 0],
  ])('a swipe of %i px (open before: %s) moves to %i and rests at %i', (dx, open, offset, rest) => {
    expect(swipeOffset(dx, open)).toBe(offset);
    expect(swipeRestingOffset(swipeOffset(dx, open))).toBe(rest);
  });

  it.each([
    [5, 9, 'undecided'],
    [-12, 4, 'horizontal'],
    [8, -10, 'vertical'],
    [10, 10, 'vertical'],
  ])('a move of (%i, %i) is %s', (dx, dy, direction) => {
    expect(swipeDirection(dx, dy)).toBe(direction);
  });
});

describe('card values', () => {
  const row = (latest: number | null, previous: number | null, reference: number | null): QuoteMetricsRow => ({
    item_id: '3',
    quote_count: 3,
    latest_timestamp: '2026-12-03T10:00:00.000Z',
    latest_price: latest,
    previous_timestamp: previous === null ? null : '2026-12-02T10:00:00.000Z',
    previous_price: previous,
    timeframe_timestamp: reference === null ? null : '2025-12-03T10:00:00.000Z',
    timeframe_price: reference,
  });

  it.each([
    [row(110, 100, 50), 10, 120],
    // Both changes follow one rule: from nothing to nothing is no change.
    [row(0, 0, 0), 0, 0],
    [row(5, 0, null), null, null],
    [row(null, 100, 100), null, null],
    [row(-50, -100, 50), 50, -200],
  ])('percentages of %j', (metrics, previousPct, gainLossPct) => {
    const result = percentagesFromMetrics(metrics);
    expect(result.previousPct === null ? null : Math.round(result.previousPct * 1e6) / 1e6).toBe(previousPct);
    expect(result.gainLossPct === null ? null : Math.round(result.gainLossPct * 1e6) / 1e6).toBe(gainLossPct);
  });

  it.each([
    [1.234, 'en-US', '+1.23%'],
    [0, 'en-US', '+0.00%'],
    [-2.5, 'de-DE', '-2,50%'],
    [null, 'en-US', '—'],
  ])('formats %s in %s as %s', (value, locale, text) => {
    expect(formatPct(value, locale)).toBe(text);
  });

  it('weights market values against a positive total only', () => {
    expect(portfolioWeight(25, 100)).toBe(25);
    // 10 units bought for 1,005 (the Clearing Account at -1,005) now worth 1,234.50: the Total
    // is 229.50 and the gain 229.50, not the Total less the cost once more.
    expect(totalGainLoss(229.5, -1005, 1005)).toBeCloseTo(229.5);
    expect(totalGainLoss(1000, 1000, 0)).toBe(0);
    expect(portfolioWeight(null, 100)).toBeNull();
    expect(portfolioWeight(25, 0)).toBeNull();
  });

  it.each([
    [null, '—'],
    [30_000, 'just now'],
    [5 * 60_000, '5m ago'],
    [3 * 3_600_000, '3h ago'],
    [3 * 86_400_000, 'Nov 30'],
  ])('an update %s ms ago reads %s', (age, label) => {
    const now = new Date('2026-12-03T12:00:00Z');
    expect(updatedLabel(age === null ? null : new Date(now.getTime() - age), now, 'en-US')).toBe(label);
  });

  it('cycles the metrics', () => {
    expect([cycleMetric('lastPct'), cycleMetric('intervalPct'), cycleMetric('price')]).toEqual([
      'intervalPct',
      'price',
      'lastPct',
    ]);
  });
});

describe('lists', () => {
  it('sorts items without a value last in both directions and keeps ties in order', () => {
    const values: Record<string, number | null> = { a: 3, b: null, c: -1, d: 3, e: null };
    const ids = Object.keys(values);
    expect(sortByValue(ids, (id) => values[id], 'desc')).toEqual(['a', 'd', 'c', 'b', 'e']);
    expect(sortByValue(ids, (id) => values[id], 'asc')).toEqual(['c', 'a', 'd', 'b', 'e']);
  });

  it('flips the direction for the current field and starts another descending', () => {
    expect(nextSort('lastPct', 'desc', 'lastPct')).toEqual({ field: 'lastPct', direction: 'asc' });
    expect(nextSort('lastPct', 'asc', 'intervalPct')).toEqual({ field: 'intervalPct', direction: 'desc' });
  });

  it('searches name, symbol and category', () => {
    const item = { name: 'Globex World', symbol: 'GLBX', category: 'Exchange Traded Fund' };
    expect(['globex', ' glbx ', 'traded', ''].map((q) => matchesSearch(item, q))).toEqual([true, true, true, true]);
    expect(matchesSearch(item, 'bond')).toBe(false);
  });

  it('keeps a requested or current item, else takes the first', () => {
    expect(chooseItem(['3', '4'], '4', '3')).toBe('3');
    expect(chooseItem(['3', '4'], '4', '9')).toBe('4');
    expect(chooseItem(['3', '4'], '9', null)).toBe('3');
    expect(chooseItem([], '3', null)).toBeNull();
  });

  it('names the items that convert with a currency item before deleting it', () => {
    const named = (name: string) => ({ name }) as InvestmentItem;
    expect(deleteItemMessage(named('ACME'), [])).toBe('Delete ACME? This action cannot be undone.');
    expect(deleteItemMessage(named('USD'), [named('Apple'), named('Tesla'), named('IBM')])).toBe(
      'Currency item is referenced by "Apple", and 2 more. Do you really want to delete it?',
    );
    expect(deleteItemMessage(named('USD'), [named('')])).toBe(
      'Currency item is referenced by "Unknown item". Do you really want to delete it?',
    );
  });
});
