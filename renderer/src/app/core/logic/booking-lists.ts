/**
 * Figures kept per booking list. The portfolio store replaces only the lists a change touched, so
 * figures kept per list cost a booking the lists it changed, not the whole portfolio.
 *
 *   const held: ListFigures<number> = new WeakMap();
 *   figureUpTo(held, list, now.getTime(), (bookings, at) => unitsAt(bookings, at));
 */
import type { Transaction } from '../records/records.generated';
import { CASH_ITEM_ID } from '../records/system-items';

/** A figure over the bookings up to some time, with how many of the list's booking times that took. */
interface FigureUpTo<T> {
  readonly booked: number;
  readonly value: T;
}

export type ListFigures<T> = WeakMap<readonly Transaction[], FigureUpTo<T>>;

/** Index of the first entry of the sorted `values` above `limit`. */
export function firstAfter(values: Float64Array, limit: number): number {
  let low = 0;
  let high = values.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (values[middle] <= limit) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

const instantsByList = new WeakMap<readonly Transaction[], Float64Array>();

/** The list's booking times, sorted; a date that does not parse has none. */
export function bookingInstantsOf(list: readonly Transaction[]): Float64Array {
  let instants = instantsByList.get(list);
  if (instants === undefined) {
    const times = new Float64Array(list.length);
    let count = 0;
    for (const tx of list) {
      const time = Date.parse(tx.date);
      if (!Number.isNaN(time)) {
        times[count++] = time;
      }
    }
    instants = times.slice(0, count).sort();
    instantsByList.set(list, instants);
  }
  return instants;
}

/**
 * The same bookings up to another time give the same figure: it is kept until one more falls due.
 * `compute` gets null for "all of them" when every booking of the list is dated up to the time,
 * which spares it reading every date again.
 */
export function figureUpTo<T>(
  cache: ListFigures<T>,
  list: readonly Transaction[],
  at: number,
  compute: (list: readonly Transaction[], at: number | null) => T,
): T {
  const booked = firstAfter(bookingInstantsOf(list), at);
  const cached = cache.get(list);
  if (cached !== undefined && cached.booked === booked) {
    return cached.value;
  }
  const value = compute(list, booked === list.length ? null : at);
  cache.set(list, { booked, value });
  return value;
}

const MIRROR_NOTES = new Map([
  ['buy', 'Buy'],
  ['sell', 'Sell'],
  ['dividend', 'Dividends'],
]);

/**
 * The Clearing Account's bookings after the item's list went from `before` to `after`, by the
 * backend's mirror rules: a deleted source (buy, sell, dividend) takes its mirror with it, and a
 * source saved with `mirroring` on gets a freshly computed mirror in place of the one it had (the
 * new mirror may take the old one's id). Without mirroring a save leaves the cash alone.
 * `cash` itself when nothing changed.
 */
export function withMirrorsOf(
  cash: readonly Transaction[],
  before: readonly Transaction[],
  after: readonly Transaction[],
  itemName: string,
  mirroring: boolean,
): readonly Transaction[] {
  const kept = new Set(after.map((tx) => tx.id));
  const removed = new Set<string>();
  for (const tx of before) {
    if (!kept.has(tx.id) && tx.mirror_tx_id != null && MIRROR_NOTES.has(tx.type)) {
      removed.add(tx.mirror_tx_id);
    }
  }
  const previousOf = new Map(before.map((tx) => [tx.id, tx]));
  const added: Transaction[] = [];
  for (const tx of after) {
    const previous = previousOf.get(tx.id);
    const saved = previous === undefined || !sameBooking(previous, tx);
    if (saved && mirroring && tx.mirror_tx_id != null && MIRROR_NOTES.has(tx.type)) {
      if (previous?.mirror_tx_id != null) {
        removed.add(previous.mirror_tx_id);
      }
      removed.add(tx.mirror_tx_id);
      added.push(mirrorOf(tx, tx.mirror_tx_id, itemName));
    }
  }
  if (removed.size === 0) {
    return cash;
  }
  const next = cash.slice();
  const gone: Transaction[] = [];
  for (let index = next.length - 1; index >= 0; index -= 1) {
    if (removed.has(next[index].id)) {
      gone.push(...next.splice(index, 1));
    }
  }
  for (const mirror of added) {
    next.splice(listedIndex(next, mirror), 0, mirror);
  }
  carryInstants(cash, next, gone, added);
  return next;
}

/** The booking times of `to`, from those of `from` it differs from by a few rows: no date read twice. */
function carryInstants(
  from: readonly Transaction[],
  to: readonly Transaction[],
  gone: readonly Transaction[],
  added: readonly Transaction[],
): void {
  const known = instantsByList.get(from);
  if (known === undefined) {
    return;
  }
  let instants: Float64Array = known;
  for (const tx of gone) {
    const time = Date.parse(tx.date);
    if (Number.isNaN(time)) {
      continue;
    }
    const index = firstAfter(instants, time) - 1;
    const next = new Float64Array(instants.length - 1);
    next.set(instants.subarray(0, index));
    next.set(instants.subarray(index + 1), index);
    instants = next;
  }
  for (const tx of added) {
    const time = Date.parse(tx.date);
    if (Number.isNaN(time)) {
      continue;
    }
    const index = firstAfter(instants, time);
    const next = new Float64Array(instants.length + 1);
    next.set(instants.subarray(0, index));
    next[index] = time;
    next.set(instants.subarray(index), index + 1);
    instants = next;
  }
  instantsByList.set(to, instants);
}

function sameBooking(a: Transaction, b: Transaction): boolean {
  return (
    a.type === b.type &&
    a.date === b.date &&
    a.quantity === b.quantity &&
    a.price === b.price &&
    a.amount === b.amount &&
    a.taxes === b.taxes &&
    a.notes === b.notes &&
    a.mirror_tx_id === b.mirror_tx_id
  );
}

/** The mirror the backend writes for a source: its cash flow as a credit or debit on the same date. */
function mirrorOf(source: Transaction, id: string, itemName: string): Transaction {
  const quantity = source.quantity ?? 0;
  const price = source.price ?? 0;
  const taxes = source.taxes ?? 0;
  const flow =
    source.type === 'buy'
      ? quantity * price + taxes
      : source.type === 'sell'
        ? quantity * price - taxes
        : (source.amount ?? 0) - taxes;
  // A buy is paid out even when its sum is negative; nothing flowing is a credit of 0.
  const debit = flow !== 0 && (source.type === 'buy' || flow < 0);
  return {
    id,
    item_id: CASH_ITEM_ID,
    type: flow === 0 ? 'credit' : debit ? 'debit' : 'credit',
    date: source.date,
    quantity: null,
    price: null,
    amount: flow === 0 ? 0 : source.type === 'buy' ? flow : Math.abs(flow),
    taxes: 0,
    notes: `${MIRROR_NOTES.get(source.type)} ${itemName}`,
    mirror_tx_id: source.id,
    recurring_id: null,
  };
}

/** Where the backend lists a booking: by date, then by id (as numbers where both are). */
function listedIndex(list: readonly Transaction[], tx: Transaction): number {
  let low = 0;
  let high = list.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (compareListed(list[middle], tx) <= 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

function compareListed(a: Transaction, b: Transaction): number {
  const byDate = Date.parse(a.date) - Date.parse(b.date);
  if (byDate !== 0 && !Number.isNaN(byDate)) {
    return byDate;
  }
  const [left, right] = [Number(a.id), Number(b.id)];
  return Number.isNaN(left) || Number.isNaN(right) ? (a.id < b.id ? -1 : a.id > b.id ? 1 : 0) : left - right;
}
