/**
 * The Total item's history rebuilt from the stored bookings and quotes: one value per UTC
 * calendar day on which any item has a quote, the stored Total value of each day beside it, the
 * date filter of the preview and the stored Total quotes that Apply replaces.
 *
 *   const rows = await computeDailyTotals(items, transactions, quotes, new Date(), report);
 *   const preview = attachStoredTotals(rows, storedTotalsByDate(quotes['2'] ?? []));
 */
import type {
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
  Transaction,
} from '../../../core/records/records.generated';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';

const DAY_MS = 86_400_000;
export const PROGRESS_EVERY_DAYS = 200;

export interface TotalHistoryRow {
  isoDate: string;
  timestamp: string;
  value: number;
  prevIsoDate: string | null;
  prevValue: number | null;
}

export type DailyTotal = Pick<TotalHistoryRow, 'isoDate' | 'timestamp' | 'value'>;

export interface StoredTotal {
  isoDate: string;
  price: number;
}

export type Report = (message: string) => void | Promise<void>;

function timeOf(text: string | null | undefined): number | null {
  if (!text) return null;
  const time = Date.parse(text);
  return Number.isNaN(time) ? null : time;
}

/** The UTC calendar date of a time, year-month-day. */
export function utcIsoDate(time: number): string {
  return new Date(time).toISOString().slice(0, 10);
}

/** Per UTC date the stored Total quote with the latest time (of equal times the first one met). */
export function storedTotalsByDate(quotes: readonly QuoteHistoryRow[]): Map<string, StoredTotal> {
  const best = new Map<string, { time: number; price: number }>();
  for (const quote of quotes) {
    const time = timeOf(quote.timestamp);
    if (time === null) continue;
    const day = utcIsoDate(time);
    const current = best.get(day);
    if (!current || time > current.time) best.set(day, { time, price: quote.price });
  }
  return new Map([...best].map(([isoDate, entry]) => [isoDate, { isoDate, price: entry.price }]));
}

interface TimedQuote {
  time: number;
  text: string;
  price: number;
}

interface TakenItem {
  id: string;
  quotes: TimedQuote[];
  /** Signed quantities in date order: buys positive, sells negative. */
  moves: { time: number; quantity: number }[];
  /** Cursors that only move forward, as the days ascend. */
  quoteIndex: number;
  moveIndex: number;
  units: number;
}

function takenItems(
  items: readonly InvestmentItem[],
  transactions: Readonly<Record<string, readonly Transaction[]>>,
  quotes: Readonly<Record<string, readonly QuoteHistoryRow[]>>,
  now: number,
): TakenItem[] {
  const taken: TakenItem[] = [];
  for (const item of items) {
    if (item.id === TOTAL_ITEM_ID || (transactions[item.id]?.length ?? 0) === 0) continue;
    const timed = (quotes[item.id] ?? [])
      .map((quote) => ({ time: timeOf(quote.timestamp), text: quote.timestamp, price: quote.price }))
      .filter((quote): quote is TimedQuote => quote.time !== null && quote.time <= now)
      .sort((a, b) => a.time - b.time);
    const moves =
      item.id === CASH_ITEM_ID
        ? []
        : (transactions[item.id] ?? [])
            .filter((tx) => tx.type === 'buy' || tx.type === 'sell')
            .map((tx) => ({
              time: timeOf(tx.date),
              quantity: (tx.type === 'buy' ? 1 : -1) * (tx.quantity ?? 0),
            }))
            .filter((move): move is { time: number; quantity: number } => move.time !== null)
            .sort((a, b) => a.time - b.time);
    taken.push({ id: item.id, quotes: timed, moves, quoteIndex: -1, moveIndex: 0, units: 0 });
  }
  return taken;
}

/**
 * One value per UTC day that has a quote of an item with bookings: the Clearing Account's
 * balance plus units × last price of every other item, as of the end of that day.
 */
export async function computeDailyTotals(
  items: readonly InvestmentItem[],
  transactions: Readonly<Record<string, readonly Transaction[]>>,
  quotes: Readonly<Record<string, readonly QuoteHistoryRow[]>>,
  now: Date,
  report: Report = () => undefined,
): Promise<DailyTotal[]> {
  const nowMs = now.getTime();
  const taken = takenItems(items, transactions, quotes, nowMs);
  const days = [...new Set(taken.flatMap((item) => item.quotes.map((quote) => utcIsoDate(quote.time))))].sort();
  await report(`Found ${days.length} calendar days to process`);
  const rows: DailyTotal[] = [];
  for (let k = 1; k <= days.length; k++) {
    if (k - 1 > 0 && (k - 1) % PROGRESS_EVERY_DAYS === 0) {
      await report(`Processing day ${k} / ${days.length}\u2026`);
    }
    const isoDate = days[k - 1];
    const start = Date.parse(`${isoDate}T00:00:00.000Z`);
    const end = Math.min(start + DAY_MS - 1, nowMs);
    let added = false;
    let sum = 0;
    let stamp: TimedQuote | null = null;
    for (const item of taken) {
      while (item.quoteIndex + 1 < item.quotes.length && item.quotes[item.quoteIndex + 1].time <= end) {
        item.quoteIndex++;
      }
      while (item.moveIndex < item.moves.length && item.moves[item.moveIndex].time <= end) {
        item.units += item.moves[item.moveIndex++].quantity;
      }
      const last = item.quoteIndex >= 0 ? item.quotes[item.quoteIndex] : null;
      if (!last) continue;
      if (last.time >= start && (stamp === null || last.time > stamp.time)) stamp = last;
      if (item.id === CASH_ITEM_ID) {
        sum += last.price;
        added = true;
        continue;
      }
      const units = Math.max(0, item.units);
      if (units === 0) continue;
      sum += units * last.price;
      added = true;
    }
    if (!added) continue;
    const noon = Math.min(start + DAY_MS / 2, nowMs);
    rows.push({ isoDate, timestamp: stamp ? stamp.text : new Date(noon).toISOString(), value: sum });
  }
  return rows;
}

export function attachStoredTotals(
  rows: readonly DailyTotal[],
  stored: ReadonlyMap<string, StoredTotal>,
): TotalHistoryRow[] {
  return rows.map((row) => {
    const previous = stored.get(row.isoDate);
    return { ...row, prevIsoDate: previous?.isoDate ?? null, prevValue: previous?.price ?? null };
  });
}

/** Rows whose date lies between the bounds, inclusive; a missing bound is open. */
export function filterTotalRows<T extends { isoDate: string }>(
  rows: readonly T[],
  from: string | null,
  to: string | null,
): T[] {
  return rows.filter((row) => (!from || row.isoDate >= from) && (!to || row.isoDate <= to));
}

/** The stored Total quotes Apply replaces: all without a filter, else those dated in it (UTC). */
export function totalQuotesToReplace(
  stored: readonly QuoteHistoryRow[],
  from: string | null,
  to: string | null,
): string[] {
  if (!from && !to) return stored.map((quote) => quote.id);
  return stored
    .filter((quote) => {
      const time = timeOf(quote.timestamp);
      if (time === null) return false;
      const day = utcIsoDate(time);
      return (!from || day >= from) && (!to || day <= to);
    })
    .map((quote) => quote.id);
}

/** The new rows as Total quotes: no id, the row's time and value, nothing else. */
export function totalQuoteRows(rows: readonly DailyTotal[]): QuoteHistoryRowIn[] {
  return rows.map((row) => ({
    id: '',
    item_id: TOTAL_ITEM_ID,
    timestamp: row.timestamp,
    price: row.value,
    open: null,
    low: null,
    high: null,
    volume: null,
  }));
}

export function totalHistoryCountText(shown: number, total: number): string {
  return `${shown} / ${total} entries`;
}
