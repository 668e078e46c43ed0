/**
 * The phone pages' pure rules: pull to refresh, swipe to delete, the card values and their
 * order, and which item a page shows.
 *
 *   pullDistance(200);                        // 90
 *   sortItemIds(ids, valueOf, 'desc');        // items without a value last
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../core/records/system-items';
import type { InvestmentItem, QuoteMetricsRow } from '../../core/records/records.generated';
import { computeMetricPercentages } from '../../core/logic/portfolio-rows';
import { dateTimeFormat, fixedText } from '../../shared/format/intl-formats';

export const PULL_THRESHOLD = 70;
export const SWIPE_ACTION_WIDTH = 80;
export const SWIPE_REVEAL_THRESHOLD = 80;
/** Movement before a touch counts as a horizontal or a vertical gesture. */
export const SWIPE_DIRECTION_SLOP = 10;

export type MobileMetric = 'lastPct' | 'intervalPct' | 'price';
export type MobileSortField = 'lastPct' | 'intervalPct' | 'investedValue';
export type SortDirection = 'asc' | 'desc';
export type IntervalTimeframe = '1w' | '1m' | '3m' | '6m' | '1y';

export const METRIC_LABELS: Record<MobileMetric, string> = {
  lastPct: 'Last %',
  intervalPct: 'Interval %',
  price: 'Price',
};
export const SORT_LABELS: Record<MobileSortField, string> = {
  lastPct: 'Last %',
  intervalPct: 'Interval %',
  investedValue: 'Market Value',
};
export const TIMEFRAMES: readonly IntervalTimeframe[] = ['1w', '1m', '3m', '6m', '1y'];

/** Every dialog of the phone pages fills the screen. */
export const FULLSCREEN_DIALOG = {
  width: '100vw',
  maxWidth: '100vw',
  height: '100vh',
  maxHeight: '100vh',
  panelClass: 'mobile-fullscreen-dialog',
} as const;

// ---- pull to refresh ---------------------------------------------------------------------------

/** The indicator's height for a downward movement of `delta` pixels. */
export function pullDistance(delta: number): number {
  if (delta <= 0) {
    return 0;
  }
  return Math.round(Math.min(delta * 0.45, PULL_THRESHOLD * 1.3));
}

// ---- swipe to delete -----------------------------------------------------------------------------

export type SwipeDirection = 'undecided' | 'horizontal' | 'vertical';

export function swipeDirection(dx: number, dy: number): SwipeDirection {
  if (Math.abs(dx) < SWIPE_DIRECTION_SLOP && Math.abs(dy) < SWIPE_DIRECTION_SLOP) {
    return 'undecided';
  }
  return Math.abs(dx) > Math.abs(dy) ? 'horizontal' : 'vertical';
}

/** Where a card sits while the finger moves it by `dx`. */
export function swipeOffset(dx: number, wasOpen: boolean): number {
  const start = wasOpen ? -SWIPE_ACTION_WIDTH : 0;
  return Math.max(-SWIPE_ACTION_WIDTH * 1.3, Math.min(0, start + dx));
}

/** Where a card rests when the finger lifts. */
export function swipeRestingOffset(offset: number): number {
  return Math.abs(offset) >= SWIPE_REVEAL_THRESHOLD ? -SWIPE_ACTION_WIDTH : 0;
}

// ---- values --------------------------------------------------------------------------------------

export interface ItemPercentages {
  previousPct: number | null;
  gainLossPct: number | null;
}

/** The change against the previous quote and against the interval's reference quote: the
 * holdings table's own percentages, so both screens show the same figures. */
export function percentagesFromMetrics(row: QuoteMetricsRow): ItemPercentages {
  const { previousPct, gainLossPct } = computeMetricPercentages(row);
  return { previousPct, gainLossPct };
}

export function formatPct(value: number | null | undefined, locale?: string): string {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return '—';
  }
  const text = fixedText(value, 2, 2, locale);
  return `${value >= 0 ? '+' : ''}${text}%`;
}

export function formatAmount(value: number | null | undefined, locale?: string): string {
  return fixedText(value ?? 0, 2, 2, locale);
}

export function signClass(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return '';
  }
  return value >= 0 ? 'positive' : 'negative';
}

/**
 * The portfolio's gain or loss: the Total's value holds the Clearing Account's balance, which
 * has already paid the cost bases, so the balance comes out before the cost bases do.
 */
export function totalGainLoss(totalValue: number, cashBalance: number, costBases: number): number {
  return totalValue - cashBalance - costBases;
}

export function portfolioWeight(marketValue: number | null, totalMarketValue: number): number | null {
  if (marketValue === null || totalMarketValue <= 0) {
    return null;
  }
  return (marketValue / totalMarketValue) * 100;
}

/** "just now", "5m ago", "3h ago", else the short month and day. */
export function updatedLabel(timestamp: Date | null, now: Date, locale?: string): string {
  if (timestamp === null || Number.isNaN(timestamp.getTime())) {
    return '—';
  }
  const minutes = Math.floor((now.getTime() - timestamp.getTime()) / 60_000);
  if (minutes < 1) {
    return 'just now';
  }
  if (minutes < 60) {
    return `${minutes}m ago`;
  }
  if (minutes < 24 * 60) {
    return `${Math.floor(minutes / 60)}h ago`;
  }
  return dateTimeFormat(locale, { month: 'short', day: 'numeric' }).format(timestamp);
}

export function cycleMetric(metric: MobileMetric): MobileMetric {
  return metric === 'lastPct' ? 'intervalPct' : metric === 'intervalPct' ? 'price' : 'lastPct';
}

// ---- lists ---------------------------------------------------------------------------------------

export function nextSort(
  current: MobileSortField,
  direction: SortDirection,
  chosen: MobileSortField,
): { field: MobileSortField; direction: SortDirection } {
  if (chosen === current) {
    return { field: current, direction: direction === 'asc' ? 'desc' : 'asc' };
  }
  return { field: chosen, direction: 'desc' };
}

/** Items without a value come last in both directions; equal values keep their order. */
export function sortByValue<T>(
  items: readonly T[],
  valueOf: (item: T) => number | null,
  direction: SortDirection,
): T[] {
  const factor = direction === 'asc' ? 1 : -1;
  return items
    .map((item, index) => ({ item, index, value: valueOf(item) }))
    .sort((a, b) => {
      if (a.value === null || b.value === null) {
        return a.value === b.value ? a.index - b.index : a.value === null ? 1 : -1;
      }
      return a.value === b.value ? a.index - b.index : (a.value - b.value) * factor;
    })
    .map((entry) => entry.item);
}

export function matchesSearch(item: Pick<InvestmentItem, 'name' | 'symbol' | 'category'>, query: string): boolean {
  const needle = query.trim().toLowerCase();
  if (needle === '') {
    return true;
  }
  return [item.name, item.symbol, item.category].some((text) => (text ?? '').toLowerCase().includes(needle));
}

/** The items a card list shows: the non-system ones and the Clearing Account. */
export function listedItems(items: readonly InvestmentItem[]): InvestmentItem[] {
  return items.filter((item) => !item.isSystem || item.id === CASH_ITEM_ID);
}

/** The chart page also offers the Total. */
export function chartItems(items: readonly InvestmentItem[]): InvestmentItem[] {
  return items.filter((item) => !item.isSystem || item.id === CASH_ITEM_ID || item.id === TOTAL_ITEM_ID);
}

/** A requested item when it is listed, else the current choice while it exists, else the first. */
export function chooseItem(ids: readonly string[], current: string | null, requested: string | null): string | null {
  if (requested !== null && ids.includes(requested)) {
    return requested;
  }
  if (current !== null && ids.includes(current)) {
    return current;
  }
  return ids[0] ?? null;
}

export function deleteItemMessage(
  item: Pick<InvestmentItem, 'name'>,
  dependents: readonly Pick<InvestmentItem, 'name'>[],
): string {
  if (dependents.length === 0) {
    return `Delete ${item.name}? This action cannot be undone.`;
  }
  const first = dependents[0].name || 'Unknown item';
  const more = dependents.length > 1 ? `, and ${dependents.length - 1} more` : '';
  return `Currency item is referenced by "${first}"${more}. Do you really want to delete it?`;
}
