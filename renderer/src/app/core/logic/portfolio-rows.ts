/**
 * The portfolio table's row model: one row per item with units, price, invested value, gains
 * and percentages, the Total row, dividends, Total Invest %, Last % and Interval % from the
 * quote metrics, searching, sorting and the selection sums. Pure functions over store values.
 *
 *   const rows = buildPortfolioRows({ items, derived, cashBalance, now, quotes, ... });
 *   const shown = sortPortfolioRows(filterPortfolioRows(rows, 'acme'), 'investedValue', 'desc', ...);
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../records/system-items';
import type { InvestmentItem, QuoteMetricsRow, Transaction } from '../records/records.generated';
import type { FifoHolding, PriceEntry } from './portfolio-math';
import { transactionsUpTo } from './portfolio-math';
import { numberFormat } from '../../shared/format/intl-formats';
import { percentChange } from './percent-change';

export interface PortfolioRow {
  item: InvestmentItem;
  quantity: number | null;
  costBasis: number | null;
  price: number | null;
  previousPct: number | null;
  investedValue: number | null;
  plusMinusInvestment: number | null;
  gainLoss: number | null;
  gainLossPct: number | null;
  timestamp: Date | null;
  loading: boolean;
  error?: string;
  updatedError?: string;
}

/** Invested values count from this many units on; Total Invest % from 0.01. */
export const MIN_INVESTED_QUANTITY = 0.0001;
export const MIN_TOTAL_INVEST_QUANTITY = 0.01;

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function timeOf(value: Date | null | undefined): number | null {
  if (!value) {
    return null;
  }
  const time = value.getTime();
  return Number.isNaN(time) ? null : time;
}

// Dividends.

/** Amount less taxes (taxes that are not finite count as 0); null without a finite amount. */
export function resolveDividendAmount(tx: Pick<Transaction, 'amount' | 'taxes'>): number | null {
  if (!isFiniteNumber(tx.amount)) {
    return null;
  }
  return tx.amount - (isFiniteNumber(tx.taxes) ? tx.taxes : 0);
}

function byDateTextStable<T extends Pick<Transaction, 'date'>>(transactions: readonly T[]): T[] {
  // Array.prototype.sort is stable, so equal dates keep their order.
  return [...transactions].sort((a, b) => a.date.localeCompare(b.date));
}

function isHoldingItem(itemId: string): boolean {
  return itemId !== CASH_ITEM_ID && itemId !== TOTAL_ITEM_ID;
}

/** Per item other than cash and Total: the net dividends booked up to `now`. */
export function realizedDividendsByItem(
  transactions: ReadonlyMap<string, readonly Transaction[]>,
  now: Date,
): Map<string, number> {
  const result = new Map<string, number>();
  for (const [itemId, list] of transactions) {
    if (!isHoldingItem(itemId)) {
      continue;
    }
    let sum = 0;
    for (const tx of transactionsUpTo(list, now)) {
      if (tx.type === 'dividend') {
        sum += resolveDividendAmount(tx) ?? 0;
      }
    }
    result.set(itemId, sum);
  }
  return result;
}

/** Per item other than cash and Total: the net dividends booked while units were held. */
export function dividendsWhileHeld(
  transactions: ReadonlyMap<string, readonly Transaction[]>,
  now: Date,
): Map<string, number> {
  const result = new Map<string, number>();
  for (const [itemId, list] of transactions) {
    if (!isHoldingItem(itemId)) {
      continue;
    }
    let held = 0;
    let sum = 0;
    for (const tx of byDateTextStable(transactionsUpTo(list, now))) {
      const quantity = tx.quantity;
      if (tx.type === 'buy' && isFiniteNumber(quantity) && quantity > 0) {
        held += quantity;
      } else if (tx.type === 'sell' && isFiniteNumber(quantity) && quantity > 0) {
        held = Math.max(0, held - quantity);
      } else if (tx.type === 'dividend' && held > 0) {
        sum += resolveDividendAmount(tx) ?? 0;
      }
    }
    result.set(itemId, sum);
  }
  return result;
}

// Rows.

export interface RowInputs {
  items: readonly InvestmentItem[];
  derived: ReadonlyMap<string, FifoHolding>;
  cashBalance: number;
  now: Date;
  /** Live latest prices (quotes store). */
  quotes: ReadonlyMap<string, PriceEntry>;
  /** Price and time last confirmed by the metrics. */
  committed: ReadonlyMap<string, PriceEntry>;
  /** Latest metrics time per item in ms, or null. */
  metricsLatestMs: ReadonlyMap<string, number | null>;
  previousPct: ReadonlyMap<string, number | null>;
  gainLossPct: ReadonlyMap<string, number | null>;
  dividendsHeld: ReadonlyMap<string, number>;
  loadingIds: ReadonlySet<string>;
  errorFor: (itemId: string) => string | undefined;
  fetchErrorFor: (itemId: string) => string | undefined;
}

/** A fresh live price that its metrics have not caught up with yet. */
export function isPendingQuote(
  itemId: string,
  quotes: ReadonlyMap<string, PriceEntry>,
  metricsLatestMs: ReadonlyMap<string, number | null>,
): boolean {
  if (!isHoldingItem(itemId)) {
    return false;
  }
  const live = timeOf(quotes.get(itemId)?.timestamp);
  const latest = metricsLatestMs.get(itemId);
  return live !== null && isFiniteNumber(latest) && live > latest;
}

export function computePlusMinusInvestmentPct(
  itemId: string,
  quantity: number | null,
  costBasis: number | null,
  investedValue: number | null,
  dividends: number,
): number | null {
  if (!isHoldingItem(itemId) || quantity === null || !(quantity > 0)) {
    return null;
  }
  if (costBasis === null || investedValue === null || !(costBasis > 0)) {
    return null;
  }
  const pct = ((investedValue + dividends) / costBasis - 1) * 100;
  return Number.isFinite(pct) ? pct : null;
}

/** Rows of an earlier pass by item id, with the inputs they were built from. */
export type RowCache = Map<string, { inputs: readonly unknown[]; row: PortfolioRow }>;

function sameInputs(a: readonly unknown[], b: readonly unknown[]): boolean {
  return a.length === b.length && a.every((value, index) => Object.is(value, b[index]));
}

/**
 * One row per item. With a cache, an item whose inputs are all the same objects and values as
 * in the previous pass keeps its row object, so one new price rebuilds one row (and the Total).
 */
export function buildPortfolioRows(input: RowInputs, cache?: RowCache): PortfolioRow[] {
  const seen = cache ? new Set<string>() : null;
  const rows: PortfolioRow[] = input.items.map((item) => {
    const id = item.id;
    if (!cache || id === TOTAL_ITEM_ID) {
      return buildRow(item, input);
    }
    seen!.add(id);
    const inputs = [
      item,
      input.derived.get(id),
      input.quotes.get(id),
      input.committed.get(id),
      input.metricsLatestMs.get(id),
      input.previousPct.get(id),
      input.gainLossPct.get(id),
      input.dividendsHeld.get(id),
      input.loadingIds.has(id),
      input.errorFor(id),
      input.fetchErrorFor(id),
      id === CASH_ITEM_ID ? input.cashBalance : null,
      id === CASH_ITEM_ID ? input.now : null,
    ];
    const cached = cache.get(id);
    if (cached && sameInputs(cached.inputs, inputs)) {
      return cached.row;
    }
    const row = buildRow(item, input);
    cache.set(id, { inputs, row });
    return row;
  });
  if (cache && seen && cache.size > seen.size) {
    for (const id of [...cache.keys()]) {
      if (!seen.has(id)) {
        cache.delete(id);
      }
    }
  }
  return totalRowsUp(rows);
}

function buildRow(item: InvestmentItem, input: RowInputs): PortfolioRow {
  const id = item.id;
  const isCash = id === CASH_ITEM_ID;
  const isTotal = id === TOTAL_ITEM_ID;
  const fifo = input.derived.get(id);
  const fifoQuantity = fifo?.quantity ?? 0;
  const quantity = isTotal ? 1 : isCash ? null : fifoQuantity > 0 ? fifoQuantity : null;
  const pending = isPendingQuote(id, input.quotes, input.metricsLatestMs);
  const live = input.quotes.get(id);
  const committed = input.committed.get(id);

  let timestamp: Date | null;
  if (isCash || isTotal) {
    timestamp = input.now;
  } else if (pending) {
    timestamp = committed?.timestamp ?? live?.timestamp ?? null;
  } else {
    timestamp = live?.timestamp ?? null;
  }

  let price: number | null;
  if (isTotal) {
    price = null;
  } else if (isCash) {
    price = input.cashBalance;
  } else if (pending) {
    price = committed?.price ?? live?.price ?? null;
  } else {
    price = live?.price ?? null;
  }

  const costBasis = isCash ? input.cashBalance : fifoQuantity > 0 ? (fifo?.costBasis ?? null) : null;
  let investedValue: number | null;
  if (isCash) {
    investedValue = input.cashBalance;
  } else if (quantity !== null && quantity >= MIN_INVESTED_QUANTITY && price !== null) {
    investedValue = quantity * price;
  } else {
    investedValue = null;
  }
  const gainLoss = isCash ? 0 : investedValue !== null && costBasis !== null ? investedValue - costBasis : null;
  const row: PortfolioRow = {
    item,
    quantity,
    costBasis,
    price,
    previousPct: input.previousPct.get(id) ?? null,
    investedValue,
    plusMinusInvestment: computePlusMinusInvestmentPct(
      id,
      quantity,
      costBasis,
      investedValue,
      input.dividendsHeld.get(id) ?? 0,
    ),
    gainLoss,
    gainLossPct: input.gainLossPct.get(id) ?? null,
    timestamp,
    loading: input.loadingIds.has(id) || pending,
  };
  const error = input.errorFor(id);
  if (error !== undefined) {
    row.error = error || 'Error';
  }
  const updatedError = input.fetchErrorFor(id);
  if (updatedError) {
    row.updatedError = updatedError;
  }
  return row;
}

function totalRowsUp(rows: PortfolioRow[]): PortfolioRow[] {
  let total: number | null = null;
  for (const row of rows) {
    if (row.item.id !== TOTAL_ITEM_ID && row.investedValue !== null) {
      total = (total ?? 0) + row.investedValue;
    }
  }
  for (const row of rows) {
    if (row.item.id === TOTAL_ITEM_ID) {
      row.price = total;
      row.investedValue = total;
    }
  }
  return rows;
}

/**
 * The committed quotes after a change of items, live quotes or metrics: a live quote that its
 * metrics already cover (or either time unknown) becomes the committed one.
 */
export function updateCommittedQuotes(
  previous: ReadonlyMap<string, PriceEntry>,
  items: readonly Pick<InvestmentItem, 'id'>[],
  quotes: ReadonlyMap<string, PriceEntry>,
  metricsLatestMs: ReadonlyMap<string, number | null>,
): ReadonlyMap<string, PriceEntry> {
  const next = new Map<string, PriceEntry>();
  // Unchanged entries keep their objects, and an unchanged map is `previous` itself, so that
  // what is built from them is not built again.
  let changed = false;
  for (const { id } of items) {
    const live = quotes.get(id);
    const liveTime = timeOf(live?.timestamp);
    const latest = metricsLatestMs.get(id);
    const kept = previous.get(id);
    if (live && (liveTime === null || !isFiniteNumber(latest) || liveTime <= latest)) {
      if (kept && kept.price === live.price && kept.timestamp === live.timestamp) {
        next.set(id, kept);
      } else {
        next.set(id, { price: live.price, timestamp: live.timestamp });
        changed = true;
      }
    } else if (kept) {
      next.set(id, kept);
    }
  }
  return changed || next.size !== previous.size ? next : previous;
}

// Total Invest %.

function qualifiesForTotalInvest(row: PortfolioRow): boolean {
  if (row.item.id === TOTAL_ITEM_ID || row.investedValue === null) {
    return false;
  }
  return row.item.id === CASH_ITEM_ID || (row.quantity !== null && row.quantity > MIN_TOTAL_INVEST_QUANTITY);
}

function totalInvestValueOf(row: PortfolioRow, realized: ReadonlyMap<string, number>): number {
  const own = row.investedValue ?? 0;
  return row.item.id === CASH_ITEM_ID ? own : own + (realized.get(row.item.id) ?? 0);
}

export function totalInvestPctBase(
  rows: readonly PortfolioRow[],
  realized: ReadonlyMap<string, number>,
): number | null {
  let base: number | null = null;
  for (const row of rows) {
    if (qualifiesForTotalInvest(row)) {
      base = (base ?? 0) + totalInvestValueOf(row, realized);
    }
  }
  return base;
}

export function totalInvestPctByItem(
  rows: readonly PortfolioRow[],
  realized: ReadonlyMap<string, number>,
): Map<string, number | null> {
  const base = totalInvestPctBase(rows, realized);
  const result = new Map<string, number | null>();
  for (const row of rows) {
    if (row.item.id === TOTAL_ITEM_ID) {
      result.set(row.item.id, 100);
    } else if (base === null || !qualifiesForTotalInvest(row)) {
      result.set(row.item.id, null);
    } else {
      result.set(row.item.id, base === 0 ? 0 : (totalInvestValueOf(row, realized) / base) * 100);
    }
  }
  return result;
}

// Last % and Interval %.

export interface MetricPercentages {
  previousPct: number | null;
  previousPctTimespan: string | null;
  gainLossPct: number | null;
  gainLossPctTimespan: string | null;
}

const NO_PERCENTAGES: MetricPercentages = {
  previousPct: null,
  previousPctTimespan: null,
  gainLossPct: null,
  gainLossPctTimespan: null,
};

function parseTime(text: string | null | undefined): number {
  return text ? Date.parse(text) : Number.NaN;
}

function localMidnight(time: number): number {
  const date = new Date(time);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

function formatNumber(value: number, locale: string | undefined, maxFractionDigits: number): string {
  return numberFormat(locale, { maximumFractionDigits: maxFractionDigits }).format(value);
}

/** "N days" (also for one day) below a year, else "Y.Y years". */
export function intervalLabel(referenceMs: number, latestMs: number, locale?: string): string {
  const days = Math.max(1, Math.round((latestMs - referenceMs) / DAY_MS));
  if (days < 365) {
    return `${formatNumber(days, locale, 0)} days`;
  }
  return `${formatNumber(days / 365.25, locale, 1)} years`;
}

/** "H.H hours" within one local day, else "1 day" or "N days"; null when not computable. */
export function lastPctLabel(previousMs: number, latestMs: number, locale?: string): string | null {
  if (Number.isNaN(previousMs) || Number.isNaN(latestMs) || previousMs > latestMs) {
    return null;
  }
  const previousDay = localMidnight(previousMs);
  const latestDay = localMidnight(latestMs);
  if (previousDay === latestDay) {
    return `${formatNumber((latestMs - previousMs) / HOUR_MS, locale, 1)} hours`;
  }
  const days = Math.max(1, Math.round((latestDay - previousDay) / DAY_MS));
  return `${formatNumber(days, locale, 0)} ${days === 1 ? 'day' : 'days'}`;
}

export function computeMetricPercentages(row: QuoteMetricsRow | undefined, locale?: string): MetricPercentages {
  if (!row || !isFiniteNumber(row.latest_price) || !row.latest_timestamp) {
    return NO_PERCENTAGES;
  }
  const latest = row.latest_price;
  const latestMs = parseTime(row.latest_timestamp);
  const result: MetricPercentages = { ...NO_PERCENTAGES };

  const reference = row.timeframe_price;
  const referenceMs = parseTime(row.timeframe_timestamp);
  if (!Number.isNaN(referenceMs) && !Number.isNaN(latestMs)) {
    const pct = percentChange(reference, latest);
    if (pct !== null) {
      result.gainLossPct = pct;
      result.gainLossPctTimespan = intervalLabel(referenceMs, latestMs, locale);
    }
  }

  const previous = row.previous_price;
  if (!isFiniteNumber(previous) || !row.previous_timestamp) {
    return result;
  }
  result.previousPct = percentChange(previous, latest);
  result.previousPctTimespan = lastPctLabel(parseTime(row.previous_timestamp), latestMs, locale);
  return result;
}

/** Items that get metrics: the non-system ones and the Total. */
export function hasMetrics(item: Pick<InvestmentItem, 'id' | 'isSystem'>): boolean {
  return !item.isSystem || item.id === TOTAL_ITEM_ID;
}

// Searching, sorting, sums.

export const CASH_CHIP_LABEL = 'Cash';
export const TOTAL_CHIP_LABEL = 'Total';

export function filterPortfolioRows(
  rows: readonly PortfolioRow[],
  query: string,
  chipLabel: (item: InvestmentItem) => string,
  locale?: string,
): readonly PortfolioRow[] {
  const normalized = query.trim().toLocaleLowerCase(locale);
  if (normalized === '') {
    return rows;
  }
  const terms = normalized.split(/\s+/);
  return rows.filter((row) => {
    const { item } = row;
    const text = [item.symbol, item.name, item.category, chipLabel(item)].join(' ').toLocaleLowerCase(locale);
    return terms.every((term) => text.includes(term));
  });
}

export function itemCountLabel(shown: number, all: number, querySet: boolean): string {
  return querySet ? `${shown}/${all} Items` : `${all} Items`;
}

export type SortDirection = 'asc' | 'desc';

export interface SortContext {
  totalInvestPct: ReadonlyMap<string, number | null>;
  statisticValue: (itemId: string) => number | null;
  locale?: string;
}

function sortValue(row: PortfolioRow, column: string, context: SortContext): string | number | null | undefined {
  switch (column) {
    case 'category':
    case 'name':
      return row.item[column];
    case 'quantity':
    case 'price':
    case 'previousPct':
    case 'investedValue':
    case 'plusMinusInvestment':
    case 'gainLossPct':
      return row[column];
    case 'timestamp':
      return timeOf(row.timestamp);
    case 'totalInvestPct':
      return context.totalInvestPct.get(row.item.id) ?? null;
    case 'statistic':
      return context.statisticValue(row.item.id);
    default:
      return undefined;
  }
}

export function sortPortfolioRows(
  rows: readonly PortfolioRow[],
  column: string | null,
  direction: SortDirection,
  context: SortContext,
): readonly PortfolioRow[] {
  if (!column) {
    return rows;
  }
  const sign = direction === 'desc' ? -1 : 1;
  const keyed = rows.map((row) => ({ row, value: sortValue(row, column, context) }));
  keyed.sort((a, b) => {
    if (a.value === undefined || b.value === undefined) {
      return 0;
    }
    const aMissing = a.value === null || (typeof a.value === 'number' && Number.isNaN(a.value));
    const bMissing = b.value === null || (typeof b.value === 'number' && Number.isNaN(b.value));
    if (aMissing || bMissing) {
      return aMissing === bMissing ? 0 : aMissing ? 1 : -1;
    }
    const compared =
      typeof a.value === 'string' || typeof b.value === 'string'
        ? String(a.value).localeCompare(String(b.value), context.locale)
        : (a.value as number) - (b.value as number);
    return sign * compared;
  });
  return keyed.map((entry) => entry.row);
}

export interface SelectionInvestSummary {
  count: number;
  investedValue: number | null;
  totalInvestPct: number | null;
}

export function selectionInvestSummary(
  rows: readonly PortfolioRow[],
  selectedIds: ReadonlySet<string>,
  totalInvestPct: ReadonlyMap<string, number | null>,
): SelectionInvestSummary {
  let count = 0;
  let invested: number | null = null;
  let pct: number | null = null;
  for (const row of rows) {
    const id = row.item.id;
    if (id === TOTAL_ITEM_ID || !selectedIds.has(id)) {
      continue;
    }
    count += 1;
    if (isFiniteNumber(row.investedValue)) {
      invested = (invested ?? 0) + row.investedValue;
    }
    const share = totalInvestPct.get(id);
    if (isFiniteNumber(share)) {
      pct = (pct ?? 0) + share;
    }
  }
  return { count, investedValue: invested, totalInvestPct: pct };
}
