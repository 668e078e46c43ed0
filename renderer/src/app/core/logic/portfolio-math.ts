/**
 * Portfolio arithmetic shared by the stores and the main window: FIFO holdings, the Clearing
 * Account balance and the Total value at a point in time. The figures follow the rules the
 * backend uses for its stored Clearing Account series and Total snapshot, so the two agree.
 *
 *   const { quantity, costBasis } = computeFifoHolding(transactions.get(itemId) ?? [], now);
 *   const cash = cashBalanceAt(transactions.get(CASH_ITEM_ID) ?? [], now);
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../records/system-items';
import type { InvestmentItem, Transaction } from '../records/records.generated';

export interface FifoHolding {
  quantity: number;
  costBasis: number;
}

export interface CashBalancePoint {
  transactionId: string;
  date: string;
  balance: number;
}

/** A latest price as the quotes store holds it. */
export interface PriceEntry {
  price: number | null;
  timestamp: Date | null;
}

type Booking = Pick<Transaction, 'id' | 'type' | 'date' | 'quantity' | 'price' | 'amount' | 'taxes' | 'mirror_tx_id'>;

function instantOf(value: Date | number): number {
  return value instanceof Date ? value.getTime() : value;
}

/** Bookings at or before `at`; a date that does not parse is never taken. All when `at` is absent. */
export function transactionsUpTo<T extends Pick<Transaction, 'date'>>(
  transactions: readonly T[],
  at?: Date | number | null,
): T[] {
  if (at === undefined || at === null) {
    return [...transactions];
  }
  const limit = instantOf(at);
  if (Number.isNaN(limit)) {
    return [];
  }
  return transactions.filter((tx) => {
    const time = Date.parse(tx.date);
    return !Number.isNaN(time) && time <= limit;
  });
}

function byDateText<T extends Pick<Transaction, 'date'>>(a: T, b: T): number {
  return a.date < b.date ? -1 : a.date > b.date ? 1 : 0;
}

/** Ids are decimal row ids; equal dates are taken in row order, as the backend does. */
function byRowId(a: Pick<Transaction, 'id'>, b: Pick<Transaction, 'id'>): number {
  const left = Number(a.id);
  const right = Number(b.id);
  if (Number.isFinite(left) && Number.isFinite(right) && left !== right) {
    return left - right;
  }
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

function finiteOr(value: number | null | undefined, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

/**
 * FIFO lots over the buys and sells dated up to `at`. Bookings without a positive quantity
 * do not count at all (neither units nor their taxes), as for the backend's held quantity.
 */
export function computeFifoHolding(transactions: readonly Booking[], at?: Date | number | null): FifoHolding {
  const bookings = transactionsUpTo(transactions, at)
    .filter((tx) => tx.type === 'buy' || tx.type === 'sell')
    .sort(byDateText);
  const lots: { units: number; unitCost: number }[] = [];
  let cost = 0;
  for (const tx of bookings) {
    const quantity = finiteOr(tx.quantity, 0);
    if (quantity <= 0) {
      continue;
    }
    if (tx.type === 'buy') {
      const amount = quantity * finiteOr(tx.price, 0) + finiteOr(tx.taxes, 0);
      lots.push({ units: quantity, unitCost: amount / quantity });
      cost += amount;
      continue;
    }
    let rest = quantity;
    while (rest > 0 && lots.length > 0) {
      const lot = lots[0];
      if (lot.units <= rest) {
        cost -= lot.units * lot.unitCost;
        rest -= lot.units;
        lots.shift();
      } else {
        cost -= rest * lot.unitCost;
        lot.units -= rest;
        rest = 0;
      }
    }
  }
  const quantity = lots.reduce((sum, lot) => sum + lot.units, 0);
  return { quantity, costBasis: cost > 0 ? cost : 0 };
}

/**
 * The signed effect of one Clearing Account booking on the balance, or null when it has none.
 * A stored amount counts as it is (a dividend less its taxes); without one, a buy adds
 * quantity x price + taxes and a sell takes quantity x price - taxes (price 1 when missing).
 */
export function cashBalanceEffect(tx: Booking): number | null {
  const taxes = finiteOr(tx.taxes, 0);
  if (typeof tx.amount === 'number' && Number.isFinite(tx.amount)) {
    switch (tx.type) {
      case 'dividend':
        return tx.amount - taxes;
      case 'buy':
      case 'credit':
        return tx.amount;
      case 'sell':
      case 'debit':
        return -tx.amount;
      default:
        return null;
    }
  }
  if ((tx.type !== 'buy' && tx.type !== 'sell') || tx.quantity === null || tx.quantity === undefined) {
    return null;
  }
  const price = tx.price ?? 1;
  if (!Number.isFinite(tx.quantity) || !Number.isFinite(price)) {
    return null;
  }
  return tx.type === 'buy' ? tx.quantity * price + taxes : -(tx.quantity * price - taxes);
}

/** The running balance after each counted booking of the Clearing Account, up to `at`. */
export function cashBalanceSeries(transactions: readonly Booking[], at?: Date | number | null): CashBalancePoint[] {
  // A mirror pair cancels out inside the account whatever the dates, so the ids of the whole
  // list count, not only of the bookings up to `at`.
  const ids = new Set(transactions.map((tx) => tx.id));
  const bookings = transactionsUpTo(transactions, at).sort((a, b) => byDateText(a, b) || byRowId(a, b));
  const points: CashBalancePoint[] = [];
  let balance = 0;
  for (const tx of bookings) {
    if ((tx.type === 'credit' || tx.type === 'debit') && tx.mirror_tx_id !== null && ids.has(tx.mirror_tx_id)) {
      continue;
    }
    const effect = cashBalanceEffect(tx);
    if (effect === null) {
      continue;
    }
    balance += effect;
    points.push({ transactionId: tx.id, date: tx.date, balance });
  }
  return points;
}

export function cashBalanceAt(transactions: readonly Booking[], at?: Date | number | null): number {
  return cashBalanceSeries(transactions, at).at(-1)?.balance ?? 0;
}

/**
 * Cash plus held units times their latest price, over the items with bookings (the Total item
 * excluded); null when nothing contributed. A price dated after `at` is not used.
 */
export function totalInvestmentValueAt(
  items: readonly Pick<InvestmentItem, 'id'>[],
  transactionsByItem: ReadonlyMap<string, readonly Booking[]> | Readonly<Record<string, readonly Booking[]>>,
  pricesByItem: ReadonlyMap<string, PriceEntry> | Readonly<Record<string, PriceEntry | undefined>>,
  at: Date | number,
): number | null {
  const limit = instantOf(at);
  const txOf = (id: string) =>
    transactionsByItem instanceof Map
      ? transactionsByItem.get(id)
      : (transactionsByItem as Record<string, Booking[]>)[id];
  const priceOf = (id: string) =>
    pricesByItem instanceof Map ? pricesByItem.get(id) : (pricesByItem as Record<string, PriceEntry | undefined>)[id];
  let total = 0;
  let contributed = false;
  for (const item of items) {
    const transactions = txOf(item.id);
    if (item.id === TOTAL_ITEM_ID || !transactions || transactions.length === 0) {
      continue;
    }
    if (item.id === CASH_ITEM_ID) {
      total += cashBalanceAt(transactions, limit);
      contributed = true;
      continue;
    }
    const { quantity } = computeFifoHolding(transactions, limit);
    const entry = priceOf(item.id);
    const priceTime = entry?.timestamp?.getTime() ?? Number.NaN;
    if (
      quantity > 0 &&
      entry &&
      typeof entry.price === 'number' &&
      Number.isFinite(entry.price) &&
      !Number.isNaN(priceTime) &&
      priceTime <= limit
    ) {
      total += quantity * entry.price;
      contributed = true;
    }
  }
  return contributed ? total : null;
}
