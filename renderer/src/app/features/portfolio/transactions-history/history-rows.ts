/**
 * The global transaction history as plain data: one row per booking of every item with its
 * results, the visible and filtered rows, sorting with missing values last, the totals and the
 * texts of cells and tooltips. The dialog only binds these.
 *
 *   const rows = buildHistoryRows(items, transactions, (id) => quotes.priceFor(id));
 *   const shown = sortHistoryRows(filterHistoryRows(visibleHistoryRows(rows, true), filter), sort, 'pct', 'en-US');
 */
import type { InvestmentItem, Transaction } from '../../../core/records/records.generated';
import { fixedText } from '../../../shared/format/intl-formats';
import { readLocalDay } from '../../../core/logic/local-date';
import { BookingFigureTable, calculateNetAmount } from '../../../core/logic/position-formulas';
import { CASH_ITEM_ID } from '../../../core/records/system-items';

export const EMPTY = '\u2014';

export type ResultMode = 'pct' | 'abs';
export type SortDirection = 'asc' | 'desc';

export type HistoryColumn =
  | 'type'
  | 'date'
  | 'name'
  | 'symbol'
  | 'notes'
  | 'quantity'
  | 'price'
  | 'taxes'
  | 'transactionResult'
  | 'investmentResult'
  | 'volume'
  | 'openItem';

export interface HistoryColumnDef {
  key: HistoryColumn;
  label: string;
  width: number;
  numeric: boolean;
  sortable: boolean;
}

export const HISTORY_COLUMNS: readonly HistoryColumnDef[] = [
  { key: 'type', label: 'Type', width: 8, numeric: false, sortable: true },
  { key: 'date', label: 'Date', width: 12, numeric: false, sortable: true },
  { key: 'name', label: 'Name', width: 13, numeric: false, sortable: true },
  { key: 'symbol', label: 'Symbol', width: 7, numeric: false, sortable: true },
  { key: 'notes', label: 'Notes', width: 10, numeric: false, sortable: true },
  { key: 'quantity', label: 'Units', width: 4, numeric: true, sortable: true },
  { key: 'price', label: 'Price', width: 8, numeric: true, sortable: true },
  { key: 'taxes', label: 'Taxes', width: 6, numeric: true, sortable: true },
  { key: 'transactionResult', label: 'Trans. Result', width: 8, numeric: true, sortable: true },
  { key: 'investmentResult', label: 'Invest. Result', width: 9, numeric: true, sortable: true },
  { key: 'volume', label: 'Volume', width: 9, numeric: true, sortable: true },
  { key: 'openItem', label: 'Open Item', width: 6, numeric: false, sortable: false },
];
export const HISTORY_COLUMN_KEYS: readonly string[] = HISTORY_COLUMNS.map((column) => column.key);
export const HISTORY_DEFAULT_WIDTHS: Readonly<Record<string, number>> = Object.fromEntries(
  HISTORY_COLUMNS.map((column) => [column.key, column.width]),
);
export const HISTORY_MIN_WIDTH = 4;
export const HISTORY_TOTAL_WIDTH = 100;
export const HISTORY_ROW_HEIGHT = 24;

export interface HistoryRow {
  id: string;
  item: InvestmentItem;
  transaction: Transaction;
  isCash: boolean;
  amount: number | null;
  volume: number | null;
  transactionResult: number | null;
  transactionResultAbs: number | null;
  transactionCost: number | null;
  investmentResult: number | null;
  investmentResultAbs: number | null;
  investmentCost: number | null;
  /** The latest price a buy's simulated result was measured against. */
  latestPrice: number | null;
  /** Sells: FIFO cost per unit, without and with dividend credit, of the bookings dated before. */
  fifoCostBefore: number;
  adjustedCostBefore: number;
}

function finite(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

// The list itself when nothing is left out (the commonest case, and no copy of it).
function participating(itemId: string, transactions: readonly Transaction[]): readonly Transaction[] {
  if (itemId === CASH_ITEM_ID) return transactions;
  const left = (tx: Transaction) => tx.type === 'credit' || tx.type === 'debit';
  return transactions.some(left) ? transactions.filter((tx) => !left(tx)) : transactions;
}

function isCashMirror(tx: Transaction): boolean {
  return (tx.type === 'credit' || tx.type === 'debit') && !!tx.mirror_tx_id;
}

/**
 * A booking's row: the booking and its place in the figures of every item. Amount, volume and
 * results are read when asked for, and the id is made the first time it is: a history of
 * 100,000 bookings shows a few dozen rows, and a row of four fields, no numbers and no text of
 * its own leaves the collector little to do.
 */
class BookingRow implements HistoryRow {
  private key: string | undefined = undefined;

  constructor(
    readonly item: InvestmentItem,
    readonly transaction: Transaction,
    private readonly figures: BookingFigureTable | null,
    private readonly place: number,
  ) {}

  get id(): string {
    return (this.key ??= `${this.item.id}:${this.transaction.id}`);
  }
  get isCash(): boolean {
    return this.figures === null;
  }
  get amount(): number | null {
    return calculateNetAmount(this.transaction);
  }
  get volume(): number | null {
    const amount = calculateNetAmount(this.transaction);
    if (amount === null || this.figures !== null) return amount;
    const type = this.transaction.type;
    return type === 'sell' || type === 'debit' ? -Math.abs(amount) : Math.abs(amount);
  }
  get latestPrice(): number | null {
    return this.figures ? this.figures.latestPrice(this.place) : null;
  }
  get transactionResult(): number | null {
    return this.figures ? this.figures.transactionResult(this.place, false) : null;
  }
  get transactionResultAbs(): number | null {
    return this.figures ? this.figures.transactionResult(this.place, true) : null;
  }
  get transactionCost(): number | null {
    return this.figures ? this.figures.transactionCost(this.place) : null;
  }
  get investmentResult(): number | null {
    return this.figures ? this.figures.investmentResult(this.place, 'pct') : null;
  }
  get investmentResultAbs(): number | null {
    return this.figures ? this.figures.investmentResult(this.place, 'abs') : null;
  }
  get investmentCost(): number | null {
    return this.figures ? this.figures.investmentResult(this.place, 'cost') : null;
  }
  get fifoCostBefore(): number {
    return this.figures ? this.figures.fifoCostBefore(this.place) : 0;
  }
  get adjustedCostBefore(): number {
    return this.figures ? this.figures.adjustedCostBefore(this.place) : 0;
  }
}

/**
 * One row per participating booking, in the map's item order; each item's figures in one walk
 * into one table. With `excludeCashMirrors` the Clearing Account's mirrors are left out as
 * `visibleHistoryRows` leaves them, without building them first.
 */
export function buildHistoryRows(
  items: readonly InvestmentItem[],
  transactions: ReadonlyMap<string, readonly Transaction[]>,
  latestPrice: (itemId: string) => number | null,
  excludeCashMirrors = false,
): HistoryRow[] {
  const byId = new Map(items.map((item) => [item.id, item]));
  const lists: [InvestmentItem, readonly Transaction[]][] = [];
  let capacity = 0;
  for (const [itemId, list] of transactions) {
    const item = byId.get(itemId);
    if (!item) continue;
    const own = participating(itemId, list);
    lists.push([item, own]);
    if (itemId !== CASH_ITEM_ID) capacity += own.length;
  }
  const figures = new BookingFigureTable(capacity);
  const rows: HistoryRow[] = [];
  for (const [item, own] of lists) {
    if (item.id === CASH_ITEM_ID) {
      for (const tx of own) {
        if (!(excludeCashMirrors && isCashMirror(tx))) rows.push(new BookingRow(item, tx, null, 0));
      }
      continue;
    }
    const base = figures.addItem(own, latestPrice(item.id));
    for (let index = 0; index < own.length; index += 1) {
      rows.push(new BookingRow(item, own[index], figures, base + index));
    }
  }
  return rows;
}

/** Whether the row's id is `id`, without making the row's id. */
export function historyRowHasId(row: HistoryRow, id: string): boolean {
  const itemId = row.item.id;
  const txId = row.transaction.id;
  return (
    id.length === itemId.length + 1 + txId.length &&
    id.charCodeAt(itemId.length) === 58 &&
    id.startsWith(itemId) &&
    id.endsWith(txId)
  );
}

/** Without mirrors: Clearing Account credits and debits that mirror another booking are left out. */
export function visibleHistoryRows(rows: readonly HistoryRow[], excludeCashMirrors: boolean): HistoryRow[] {
  if (!excludeCashMirrors) return [...rows];
  return rows.filter((row) => !(row.isCash && isCashMirror(row.transaction)));
}

export function historyTypeLabel(type: string, isCash: boolean): string {
  if (isCash) {
    if (type === 'buy' || type === 'credit') return 'Credit';
    if (type === 'sell' || type === 'debit') return 'Debit';
    return 'Interest';
  }
  if (type === 'buy') return 'Buy';
  if (type === 'sell') return 'Sell';
  if (type === 'dividend') return 'Dividends';
  return type;
}

/** Arrow forward for money in (buy, credit), back for money out, a dot otherwise. */
export function historyTypeIcon(type: string): string {
  if (type === 'buy' || type === 'credit') return 'arrow_forward';
  if (type === 'sell' || type === 'debit') return 'arrow_back';
  return 'fiber_manual_record';
}

// ---- filters -------------------------------------------------------------------------------

export interface HistoryFilter {
  text: string;
  from: string;
  to: string;
}

export interface DateRange {
  fromMs: number | null;
  toMs: number | null;
  error: string | null;
}

const INVALID_RANGE_DATE = 'Enter valid dates (yyyy-mm-dd).';

/** Local midnight of a typed day, or the message that refuses it. */
function localMidnight(text: string): number | string {
  const read = readLocalDay(text, INVALID_RANGE_DATE);
  return 'date' in read ? read.date.getTime() : read.error;
}

/** From local midnight of the from date up to, not including, local midnight after the to date. */
export function historyDateRange(from: string, to: string): DateRange {
  const fromText = from.trim();
  const toText = to.trim();
  const fromRead = fromText ? localMidnight(fromText) : null;
  const toRead = toText ? localMidnight(toText) : null;
  if (typeof fromRead === 'string' || typeof toRead === 'string') {
    const messages = [fromRead, toRead].filter((read): read is string => typeof read === 'string');
    // A year out of range names the range; any other unreadable day the expected form.
    const error = messages.includes(INVALID_RANGE_DATE) ? INVALID_RANGE_DATE : messages[0];
    return { fromMs: null, toMs: null, error };
  }
  const fromMs = fromRead;
  const toDay = toRead;
  if (fromMs !== null && toDay !== null && fromMs > toDay) {
    return { fromMs: null, toMs: null, error: 'From date must be on or before To date.' };
  }
  let toMs: number | null = null;
  if (toDay !== null) {
    const next = new Date(toDay);
    next.setDate(next.getDate() + 1);
    toMs = next.getTime();
  }
  return { fromMs, toMs, error: null };
}

export function isHistoryFilterActive(filter: HistoryFilter): boolean {
  return filter.text.trim() !== '' || filter.from.trim() !== '' || filter.to.trim() !== '';
}

/** The rows that pass the dates and the text; none at all on a date error. */
export function filterHistoryRows(rows: readonly HistoryRow[], filter: HistoryFilter): HistoryRow[] {
  const range = historyDateRange(filter.from, filter.to);
  if (range.error) return [];
  const needle = filter.text.trim().toLowerCase();
  if (range.fromMs === null && range.toMs === null && !needle) return [...rows];
  return rows.filter((row) => {
    if (range.fromMs !== null || range.toMs !== null) {
      const at = Date.parse(row.transaction.date);
      if (Number.isNaN(at)) return false;
      if (range.fromMs !== null && at < range.fromMs) return false;
      if (range.toMs !== null && at >= range.toMs) return false;
    }
    if (!needle) return true;
    return (
      row.item.name.toLowerCase().includes(needle) ||
      row.item.symbol.toLowerCase().includes(needle) ||
      historyTypeLabel(row.transaction.type, row.isCash).toLowerCase().includes(needle)
    );
  });
}

// ---- sorting -------------------------------------------------------------------------------

export interface HistorySort {
  column: HistoryColumn;
  direction: SortDirection;
}

export function historySortValue(row: HistoryRow, column: HistoryColumn, mode: ResultMode): string | number | null {
  const tx = row.transaction;
  const number = (value: number | null | undefined) => (finite(value) ? value : null);
  switch (column) {
    case 'type':
      return historyTypeLabel(tx.type, row.isCash);
    case 'date':
      return tx.date;
    case 'symbol':
      return row.item.symbol;
    case 'name':
      return row.item.name;
    case 'notes':
      return tx.notes ?? '';
    case 'quantity':
      return row.isCash ? null : number(tx.quantity);
    case 'price':
      return row.isCash ? null : number(tx.price);
    case 'taxes':
      return number(tx.taxes);
    case 'transactionResult':
      return number(mode === 'pct' ? row.transactionResult : row.transactionResultAbs);
    case 'investmentResult':
      return number(mode === 'pct' ? row.investmentResult : row.investmentResultAbs);
    case 'volume':
      return number(row.volume);
    default:
      return null;
  }
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The tie-breakers sit beside the value, the date and symbol as their rank in code-unit order:
// of 100,000 bookings many share a day, and numbers compare far faster than texts.
type Keyed = { row: HistoryRow; value: string | number | null; date: number; symbol: number; id: string };

/**
 * Each row's text (`textOf`) as its rank among the distinct texts in code-unit order, and those
 * texts in that order. One lookup per row; `sameAsBefore` says a row has the previous row's text
 * without a lookup (a run of one item's rows has one symbol).
 */
function textRanks(
  rows: readonly HistoryRow[],
  textOf: (row: HistoryRow) => string,
  sameAsBefore: (row: HistoryRow, before: HistoryRow) => boolean = () => false,
): { ordered: string[]; ranks: Int32Array; count: number } {
  const seen = new Map<string, number>();
  const texts: string[] = [];
  const ranks = new Int32Array(rows.length);
  for (let i = 0; i < rows.length; i += 1) {
    if (i > 0 && sameAsBefore(rows[i], rows[i - 1])) {
      ranks[i] = ranks[i - 1];
      continue;
    }
    const text = textOf(rows[i]);
    let seenAt = seen.get(text);
    if (seenAt === undefined) {
      seenAt = texts.length;
      seen.set(text, seenAt);
      texts.push(text);
    }
    ranks[i] = seenAt;
  }
  const byText = texts.map((_, k) => k).sort((x, y) => compareText(texts[x], texts[y]));
  const rankOf = new Int32Array(texts.length);
  for (let rank = 0; rank < byText.length; rank += 1) rankOf[byText[rank]] = rank;
  for (let i = 0; i < ranks.length; i += 1) ranks[i] = rankOf[ranks[i]];
  return { ordered: byText.map((k) => texts[k]), ranks, count: texts.length };
}

function historyComparator(sign: number, compareStrings: (a: string, b: string) => number) {
  return (a: Keyed, b: Keyed): number => {
    if (a.value === null || b.value === null) {
      if (a.value !== b.value) return a.value === null ? 1 : -1;
    } else {
      const order =
        typeof a.value === 'number' && typeof b.value === 'number'
          ? a.value - b.value
          : compareStrings(String(a.value), String(b.value));
      if (order !== 0) return sign * order;
    }
    return a.date - b.date || a.symbol - b.symbol || compareText(a.id, b.id);
  };
}

/** `order` stably reordered by `keyOf` (values below `size`), ascending or descending. */
function countingOrder(order: Int32Array, keyOf: Int32Array, size: number, descending: boolean): Int32Array {
  const starts = new Int32Array(size + 1);
  for (let i = 0; i < order.length; i += 1) {
    const key = keyOf[order[i]];
    starts[(descending ? size - 1 - key : key) + 1] += 1;
  }
  for (let key = 1; key <= size; key += 1) starts[key] += starts[key - 1];
  const out = new Int32Array(order.length);
  for (let i = 0; i < order.length; i += 1) {
    const key = keyOf[order[i]];
    out[starts[descending ? size - 1 - key : key]++] = order[i];
  }
  return out;
}

// Runs up to this length are sorted by insertion.
const SHORT_RUN = 32;

/**
 * Rows `start` to `end` (still in list order) by booking id; equal ids keep that order, as a
 * stable sort would. Such runs are a few bookings of one item on one day, mostly in order
 * already, so longer ones are checked before they are sorted.
 */
function sortRunById(rows: HistoryRow[], start: number, end: number): void {
  // Most runs are a handful of rows, and a history has thousands of them: sorted in place, with
  // no copy and no comparator per run (a run in order already costs one comparison a row).
  if (end - start <= SHORT_RUN) {
    for (let k = start + 1; k < end; k += 1) {
      const row = rows[k];
      const id = row.transaction.id;
      let j = k - 1;
      for (; j >= start && compareText(rows[j].transaction.id, id) > 0; j -= 1) rows[j + 1] = rows[j];
      rows[j + 1] = row;
    }
    return;
  }
  let ordered = true;
  for (let k = start + 1; ordered && k < end; k += 1) {
    ordered = compareText(rows[k - 1].transaction.id, rows[k].transaction.id) <= 0;
  }
  if (ordered) return;
  const run = rows.slice(start, end).sort((a, b) => compareText(a.transaction.id, b.transaction.id));
  for (let j = 0; j < run.length; j += 1) rows[start + j] = run[j];
}

/**
 * Rows by date rank (in the direction), symbol rank and booking id. Ranks are small integers,
 * so two stable counting passes (symbol, then date) give that order in linear time with no
 * comparator and no record per row; only rows sharing a date and a symbol are then ordered by id.
 */
function sortByDateRank(
  rows: readonly HistoryRow[],
  descending: boolean,
  dates: { ranks: Int32Array; count: number },
  symbols: { ranks: Int32Array; count: number },
): HistoryRow[] {
  const n = rows.length;
  const dateOf = dates.ranks;
  const symbolOf = symbols.ranks;
  const identity = new Int32Array(n);
  for (let i = 0; i < n; i += 1) identity[i] = i;
  const order = countingOrder(countingOrder(identity, symbolOf, symbols.count, false), dateOf, dates.count, descending);
  // A copy of the rows, overwritten in order: as fast as the copy, where pushing 100,000 rows
  // grows the array many times (and an array made at its full length may start as a dictionary).
  const sorted = rows.slice();
  let start = 0;
  for (let k = 0; k <= n; k += 1) {
    if (k < n) sorted[k] = rows[order[k]];
    const sameGroup =
      k < n && k > 0 && dateOf[order[k]] === dateOf[order[k - 1]] && symbolOf[order[k]] === symbolOf[order[k - 1]];
    if (!sameGroup) {
      if (k - start > 1) sortRunById(sorted, start, k);
      start = k;
    }
  }
  return sorted;
}

/** Missing values last in either direction; ties by date text, symbol and booking id. */
export function sortHistoryRows(
  rows: readonly HistoryRow[],
  sort: HistorySort,
  mode: ResultMode,
  locale?: string,
): HistoryRow[] {
  const collator = new Intl.Collator(locale);
  const sign = sort.direction === 'asc' ? 1 : -1;
  const dates = textRanks(rows, (row) => row.transaction.date);
  const symbols = textRanks(
    rows,
    (row) => row.item.symbol,
    (row, before) => row.item === before.item,
  );
  if (sort.column === 'date') {
    // Timestamps of one format collate in the order of their code units, which compare several
    // times faster (here as ranks). That order is the collated one when each date collates
    // before the next distinct one (or, ascending, equal to it: the tie then goes by the code
    // units as well), so only neighbouring distinct dates need the collator.
    const ordered = dates.ordered;
    let collated = true;
    for (let i = 1; collated && i < ordered.length; i += 1) {
      const order = collator.compare(ordered[i - 1], ordered[i]);
      collated = sign > 0 ? order <= 0 : order < 0;
    }
    if (collated) return sortByDateRank(rows, sign < 0, dates, symbols);
  }
  // Equal texts collate equal in every locale: only differing ones need the collator.
  const exact = historyComparator(sign, (a, b) => (a === b ? 0 : collator.compare(a, b)));
  return rows
    .map(
      (row, i): Keyed => ({
        row,
        value: historySortValue(row, sort.column, mode),
        date: dates.ranks[i],
        symbol: symbols.ranks[i],
        id: row.transaction.id,
      }),
    )
    .sort(exact)
    .map((entry) => entry.row);
}

/** The row selected when the history opens: the latest date text; of equal dates the later one in list order. */
export function latestHistoryRow(rows: readonly HistoryRow[]): HistoryRow | null {
  let best: HistoryRow | null = null;
  for (const row of rows) {
    if (best === null || row.transaction.date >= best.transaction.date) best = row;
  }
  return best;
}

/** Arrow and page keys: one row or a page; without a selection down selects the first, up the last. */
export function historySelectionAfterKey(
  ids: readonly string[],
  selected: string | null,
  key: 'ArrowUp' | 'ArrowDown' | 'PageUp' | 'PageDown',
  pageRows: number,
): string | null {
  if (ids.length === 0) return null;
  const index = selected === null ? -1 : ids.indexOf(selected);
  const down = key === 'ArrowDown' || key === 'PageDown';
  if (index === -1) return down ? ids[0] : ids[ids.length - 1];
  const step = key.startsWith('Page') ? Math.max(1, Math.floor(pageRows)) : 1;
  const next = Math.min(ids.length - 1, Math.max(0, index + (down ? step : -step)));
  return ids[next];
}

// ---- totals --------------------------------------------------------------------------------

export interface ResultTotal {
  pct: number;
  abs: number;
  /** Net proceeds or net dividends. */
  net: number;
  /** Summed cost basis, or the adjusted sold cost for the investment total. */
  cost: number;
}

export type BreakdownType = 'Buy' | 'Sell' | 'Dividends' | 'Credit' | 'Debit';
export const BREAKDOWN_TYPES: readonly BreakdownType[] = ['Buy', 'Sell', 'Dividends', 'Credit', 'Debit'];

export interface TotalsRow {
  label: 'Total' | BreakdownType;
  count: number;
  taxes: number;
  volume: number;
  transactionTotal: ResultTotal | null;
  investmentTotal: ResultTotal | null;
}

export interface HistoryTotals {
  total: TotalsRow;
  breakdown: TotalsRow[];
}

function breakdownOf(row: HistoryRow): BreakdownType | null {
  const type = row.transaction.type;
  if (row.isCash) {
    if (type === 'buy' || type === 'credit') return 'Credit';
    if (type === 'sell' || type === 'debit') return 'Debit';
    return null;
  }
  switch (type) {
    case 'buy':
      return 'Buy';
    case 'sell':
      return 'Sell';
    case 'dividend':
      return 'Dividends';
    case 'credit':
      return 'Credit';
    case 'debit':
      return 'Debit';
    default:
      return null;
  }
}

/** The sell investment total of the non-Clearing-Account sells. */
function investmentTotalOf(sells: readonly HistoryRow[]): ResultTotal | null {
  if (sells.length === 0) return null;
  let cost = 0;
  let net = 0;
  for (const row of sells) {
    if (row.investmentResult === null || !(finite(row.investmentCost) && row.investmentCost > 0)) return null;
    if (!finite(row.amount)) return null;
    cost += row.investmentCost;
    net += row.amount;
  }
  return { pct: ((net - cost) / cost) * 100, abs: net - cost, net, cost };
}

/** The transaction total of the non-Clearing-Account sells or dividends. */
function transactionTotalOf(own: readonly HistoryRow[], type: 'sell' | 'dividend'): ResultTotal | null {
  if (own.length === 0) return null;
  let cost = 0;
  let net = 0;
  for (const row of own) {
    if (!(finite(row.transactionCost) && row.transactionCost > 0) || row.transactionResult === null) return null;
    if (!finite(row.amount)) return null;
    cost += row.transactionCost;
    net += row.amount;
  }
  return type === 'sell'
    ? { pct: ((net - cost) / cost) * 100, abs: net - cost, net, cost }
    : { pct: (net / cost) * 100, abs: net, net, cost };
}

/** Counts, sums and result totals in one pass over the rows. */
export function historyTotals(rows: readonly HistoryRow[]): HistoryTotals {
  const blank = (label: TotalsRow['label']): TotalsRow => ({
    label,
    count: 0,
    taxes: 0,
    volume: 0,
    transactionTotal: null,
    investmentTotal: null,
  });
  const total = blank('Total');
  const byType = new Map(BREAKDOWN_TYPES.map((type) => [type, blank(type)]));
  const sells: HistoryRow[] = [];
  const dividends: HistoryRow[] = [];
  for (const row of rows) {
    const taxes = finite(row.transaction.taxes) ? row.transaction.taxes : 0;
    const volume = finite(row.volume) ? row.volume : 0;
    total.count += 1;
    total.taxes += taxes;
    total.volume += volume;
    const type = breakdownOf(row);
    if (type) {
      const entry = byType.get(type)!;
      entry.count += 1;
      entry.taxes += taxes;
      entry.volume += volume;
    }
    if (!row.isCash) {
      if (row.transaction.type === 'sell') sells.push(row);
      else if (row.transaction.type === 'dividend') dividends.push(row);
    }
  }
  const investment = investmentTotalOf(sells);
  total.investmentTotal = investment;
  const sell = byType.get('Sell')!;
  sell.investmentTotal = investment;
  sell.transactionTotal = transactionTotalOf(sells, 'sell');
  byType.get('Dividends')!.transactionTotal = transactionTotalOf(dividends, 'dividend');
  return { total, breakdown: BREAKDOWN_TYPES.map((type) => byType.get(type)!) };
}

// ---- texts ---------------------------------------------------------------------------------

function fixed(value: number | null | undefined, min: number, max: number, locale?: string): string {
  return finite(value) ? fixedText(value, min, max, locale) : EMPTY;
}

export function formatUnits(row: HistoryRow, locale?: string): string {
  return row.isCash ? EMPTY : fixed(row.transaction.quantity, 0, 6, locale);
}

export function formatPrice(row: HistoryRow, locale?: string): string {
  return row.isCash ? EMPTY : fixed(row.transaction.price, 4, 4, locale);
}

export function formatTaxes(value: number | null | undefined, locale?: string): string {
  return fixed(value, 2, 4, locale);
}

export function formatVolume(value: number | null | undefined, locale?: string): string {
  return fixed(value, 2, 2, locale);
}

/** "12.34%" or "56.78" by the display mode; "—" when missing. */
export function formatResult(pct: number | null, abs: number | null, mode: ResultMode, locale?: string): string {
  const value = mode === 'pct' ? pct : abs;
  if (!finite(value)) return EMPTY;
  return mode === 'pct' ? `${fixedText(value, 2, 2, locale)}%` : fixedText(value, 2, 2, locale);
}

export function historySummaryText(
  loading: boolean,
  error: string | null,
  filterActive: boolean,
  filtered: number,
  visible: number,
): string {
  if (loading || error) return '';
  return filterActive ? `${filtered} / ${visible} transactions` : `${visible} transactions`;
}

export function historyEmptyText(filterActive: boolean, excludeCashMirrors: boolean): string {
  return filterActive || excludeCashMirrors
    ? 'No transactions match the filter.'
    : 'No transactions in this portfolio.';
}

function headline(title: string, pct: number, abs: number, locale?: string): string {
  return `${title}: ${fixedText(pct, 2, 2, locale)}% (${fixedText(abs, 2, 2, locale)})`;
}

function perUnit(value: number | null, units: number | null | undefined): number {
  return finite(units) && units > 0 && finite(value) ? value / units : 0;
}

/** The multi-line tooltip of a row's "Trans. Result" cell, or null without a result. */
export function transactionResultTooltip(row: HistoryRow, locale?: string): string | null {
  if (row.transactionResult === null || row.transactionResultAbs === null) return null;
  const tx = row.transaction;
  const four = (value: number) => fixedText(value, 4, 4, locale);
  const formula = 'Formula: (Price - Cost) / Cost \u00d7 100';
  if (tx.type === 'buy') {
    return [
      headline('Simulated Gain/Loss', row.transactionResult, row.transactionResultAbs, locale),
      `Price: ${four(row.latestPrice ?? 0)} (latest quote)`,
      `Cost: ${four(perUnit(row.amount, tx.quantity))} (incl. fees & taxes)`,
      formula,
    ].join('\n');
  }
  if (tx.type === 'dividend') {
    return [
      headline('Transaction Result', row.transactionResult, row.transactionResultAbs, locale),
      `Dividend Amount: ${fixedText(row.amount ?? 0, 2, 2, locale)}`,
      `Cost Basis: ${four(row.transactionCost ?? 0)}`,
      'Formula: Dividend / Cost Basis \u00d7 100',
    ].join('\n');
  }
  const fifo = row.fifoCostBefore;
  return [
    headline('Transaction Result', row.transactionResult, row.transactionResultAbs, locale),
    `Price: ${four(perUnit(row.amount, tx.quantity))} (incl. fees & taxes)`,
    `FIFO Cost: ${four(fifo)}`,
    formula,
  ].join('\n');
}

/** The tooltip of a sell's "Invest. Result" cell, or null without a result. */
export function investmentResultTooltip(row: HistoryRow, locale?: string): string | null {
  if (row.investmentResult === null || row.investmentResultAbs === null) return null;
  const adjusted = row.adjustedCostBefore;
  const four = (value: number) => fixedText(value, 4, 4, locale);
  return [
    headline('Investment Result', row.investmentResult, row.investmentResultAbs, locale),
    `Price: ${four(perUnit(row.amount, row.transaction.quantity))} (incl. fees & taxes)`,
    `Adj. FIFO Cost: ${four(adjusted)} (incl. dividends)`,
    'Formula: (Price - Cost) / Cost \u00d7 100',
  ].join('\n');
}

/** Tooltips of the footer's result totals. */
export function transactionTotalTooltip(total: ResultTotal, type: 'sell' | 'dividend', locale?: string): string {
  const two = (value: number) => fixedText(value, 2, 2, locale);
  const sell = type === 'sell';
  return [
    `Aggregated ${sell ? 'Sell' : 'Dividend'} Transaction Result: ${two(total.pct)}% (${two(total.abs)})`,
    `${sell ? 'Net Sell Proceeds' : 'Net Dividends'}: ${two(total.net)}`,
    `Summed Cost Basis: ${two(total.cost)}`,
    `Formula: ${
      sell
        ? '(Net Sell Proceeds - Sold Cost Basis) / Sold Cost Basis \u00d7 100'
        : 'Net Dividends / Summed Cost Basis \u00d7 100'
    }`,
  ].join('\n');
}

export function investmentTotalTooltip(total: ResultTotal, locale?: string): string {
  const two = (value: number) => fixedText(value, 2, 2, locale);
  return [
    `Aggregated Investment Result (non-CASH sells): ${two(total.pct)}% (${two(total.abs)})`,
    `Net Sell Proceeds: ${two(total.net)} (incl. fees & taxes)`,
    `Adjusted Sold Cost: ${two(total.cost)} (incl. dividends)`,
    'Formula: (Net Sell Proceeds - Adjusted Sold Cost) / Adjusted Sold Cost \u00d7 100',
  ].join('\n');
}
