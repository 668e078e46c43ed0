/**
 * The quote table's rules: sort order, price trend, the intraday and weekend clean-ups (by UTC
 * day), the nearest quote to a moment, and multiplying quotes by a currency item's prices.
 *
 *   const sorted = sortQuotes(quotes, 'volume', 'asc');
 *   const doomed = intradayDuplicateIds(quotes);
 */
import type { QuoteHistoryRow } from '../../../core/records/records.generated';

export type QuoteSortCol = 'datetime' | 'price' | 'open' | 'low' | 'high' | 'volume';
export type SortDir = 'asc' | 'desc';
export type Trend = 'up' | 'down' | 'same';

type QuoteLike = Pick<QuoteHistoryRow, 'id' | 'timestamp' | 'price' | 'open' | 'low' | 'high' | 'volume'>;

const text = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

function numberOf(quote: QuoteLike, col: Exclude<QuoteSortCol, 'datetime'>): number | null {
  const value = quote[col];
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

export function sortQuotes<T extends QuoteLike>(quotes: readonly T[], col: QuoteSortCol, dir: SortDir): T[] {
  const compare = (a: T, b: T): number => {
    let order = 0;
    if (col !== 'datetime') {
      const x = numberOf(a, col);
      const y = numberOf(b, col);
      if (x === null && y !== null) order = 1;
      else if (x !== null && y === null) order = -1;
      else if (x !== null && y !== null) order = x - y;
    }
    return order || text(a.timestamp, b.timestamp) || text(a.id, b.id);
  };
  const sorted = [...quotes].sort(compare);
  return dir === 'desc' ? sorted.reverse() : sorted;
}

export function priceTrendById(quotes: readonly QuoteLike[]): Map<string, Trend> {
  const chronological = [...quotes].sort((a, b) => text(a.timestamp, b.timestamp));
  const trends = new Map<string, Trend>();
  chronological.forEach((quote, index) => {
    const previous = chronological[index - 1];
    let trend: Trend = 'same';
    if (previous && Number.isFinite(quote.price) && Number.isFinite(previous.price)) {
      trend = quote.price > previous.price ? 'up' : quote.price < previous.price ? 'down' : 'same';
    }
    trends.set(quote.id, trend);
  });
  return trends;
}

function utcDay(timestamp: string): string {
  const time = Date.parse(timestamp);
  return Number.isNaN(time) ? '' : new Date(time).toISOString().slice(0, 10);
}

/** In each UTC day with several quotes, all but the latest (the first of equal times stays). */
export function intradayDuplicateIds(quotes: readonly QuoteLike[]): string[] {
  const groups = new Map<string, QuoteLike[]>();
  for (const quote of quotes) {
    const key = utcDay(quote.timestamp);
    groups.set(key, [...(groups.get(key) ?? []), quote]);
  }
  const doomed: string[] = [];
  for (const group of groups.values()) {
    if (group.length < 2) {
      continue;
    }
    let keep = group[0];
    for (const quote of group) {
      if ((Date.parse(quote.timestamp) || 0) > (Date.parse(keep.timestamp) || 0)) {
        keep = quote;
      }
    }
    group.filter((quote) => quote !== keep).forEach((quote) => doomed.push(quote.id));
  }
  return doomed;
}

export function weekendQuoteIds(quotes: readonly QuoteLike[]): string[] {
  return quotes
    .filter((quote) => {
      const time = Date.parse(quote.timestamp);
      if (Number.isNaN(time)) return false;
      const day = new Date(time).getUTCDay();
      return day === 0 || day === 6;
    })
    .map((quote) => quote.id);
}

export function isUtcWeekend(timestamp: string): boolean {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return false;
  const day = new Date(time).getUTCDay();
  return day === 0 || day === 6;
}

/** The quote nearest to `at` (the first of equally near ones), or null. */
export function nearestById<T>(rows: readonly T[], at: string, timeOf: (row: T) => string): T | null {
  const target = Date.parse(at);
  if (Number.isNaN(target)) return null;
  let best: T | null = null;
  let bestDistance = Infinity;
  for (const row of rows) {
    const distance = Math.abs(Date.parse(timeOf(row)) - target);
    if (distance < bestDistance) {
      best = row;
      bestDistance = distance;
    }
  }
  return best;
}

export interface ConvertedQuote<T> {
  original: T;
  currencyValue: number;
  converted: T;
}

/** Every row times the last usable currency price at or before it; one failure fails all. */
export function multiplyQuotesByCurrency<T extends QuoteLike>(
  rows: readonly T[],
  currencyQuotes: readonly Pick<QuoteHistoryRow, 'timestamp' | 'price'>[],
): { results: ConvertedQuote<T>[]; error?: undefined } | { error: string; results?: undefined } {
  const rates = [...currencyQuotes].sort((a, b) => text(a.timestamp, b.timestamp));
  const results: ConvertedQuote<T>[] = [];
  for (const row of rows) {
    let rate: number | null = null;
    for (const quote of rates) {
      if (quote.timestamp > row.timestamp) break;
      if (Number.isFinite(quote.price) && quote.price > 0) rate = quote.price;
    }
    if (rate === null) {
      return { error: `No usable currency quote exists at or before ${row.timestamp}.` };
    }
    const times = (value: number | null) => (value === null || value === undefined ? value : value * rate);
    const converted = {
      ...row,
      price: row.price * rate,
      open: times(row.open),
      low: times(row.low),
      high: times(row.high),
    };
    if (
      [converted.price, converted.open, converted.low, converted.high].some((v) => v !== null && !Number.isFinite(v))
    ) {
      return { error: `Multiplication produced an invalid value for quote ${row.id}.` };
    }
    results.push({ original: row, currencyValue: rate, converted });
  }
  return { results };
}

/** "entry" or "entries". */
export function entries(count: number): string {
  return count === 1 ? 'entry' : 'entries';
}
