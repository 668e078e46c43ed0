/**
 * The portfolio window's fixed tables and pure rules: columns, category chips, statistic
 * labels, the table layout read from and written to the settings, the selection rules, the
 * "Open in Browser" address and the delete confirmation text.
 *
 *   const layout = readPortfolioLayout(await backend.getSettings());
 *   const url = buildQuotePageUrl(server, item.symbol, new Date());
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import { mergeColumnWidths } from '../../../core/logic/column-widths';
import type { AppSettings } from '../../../core/records/front-records';
import type { InvestmentItem, QuoteServer, StatisticKey } from '../../../core/records/records.generated';

export type ColumnKey =
  | 'category'
  | 'name'
  | 'timestamp'
  | 'previousPct'
  | 'price'
  | 'gainLossPct'
  | 'quantity'
  | 'statistic'
  | 'investedValue'
  | 'plusMinusInvestment'
  | 'totalInvestPct';

export interface ColumnDef {
  key: ColumnKey;
  header: string;
  width: number;
}

export const COLUMNS: readonly ColumnDef[] = [
  { key: 'category', header: 'Cat.', width: 8 },
  { key: 'name', header: 'Name', width: 14 },
  { key: 'timestamp', header: 'Updated', width: 9 },
  { key: 'previousPct', header: 'Last %', width: 9 },
  { key: 'price', header: 'Last/Close', width: 8 },
  { key: 'gainLossPct', header: ' Interval % ', width: 10 },
  { key: 'quantity', header: 'Units', width: 7 },
  { key: 'statistic', header: '', width: 7 },
  { key: 'investedValue', header: 'Invested Value', width: 10 },
  { key: 'plusMinusInvestment', header: '+/- Investment', width: 8 },
  { key: 'totalInvestPct', header: 'Total Invest %', width: 10 },
];

export const DEFAULT_COLUMN_ORDER: readonly ColumnKey[] = COLUMNS.map((column) => column.key);
/** The known keys in the order used for validation, widths and sorting. */
export const COLUMN_KEYS: readonly ColumnKey[] = [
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
];
export const DEFAULT_COLUMN_WIDTHS: Readonly<Record<string, number>> = Object.fromEntries(
  COLUMNS.map((column) => [column.key, column.width]),
);
export const COLUMN_MIN_PCT = 2;
export const COLUMN_TOTAL_PCT = 100;

export interface CategoryMeta {
  label: string;
  icon: string;
  color: string;
}

const CATEGORY_META: Readonly<Record<string, CategoryMeta>> = {
  stock: { label: 'Stock', icon: 'show_chart', color: '#1976d2' },
  etf: { label: 'ETF', icon: 'account_balance', color: '#00796b' },
  fund: { label: 'Fund', icon: 'pie_chart', color: '#7b1fa2' },
  bond: { label: 'Bond', icon: 'savings', color: '#e65100' },
  currency: { label: 'FX', icon: 'currency_exchange', color: '#388e3c' },
  option: { label: 'Option', icon: 'candlestick_chart', color: '#d84315' },
  index: { label: 'Index', icon: 'multiline_chart', color: '#3949ab' },
  portfolio: { label: 'Portfolio', icon: 'folder', color: '#455a64' },
};

/** The chip of an item: Cash and Total for the system items; the item's colour wins. */
export function categoryChip(item: Pick<InvestmentItem, 'id' | 'category' | 'color'>): CategoryMeta {
  const base =
    item.id === CASH_ITEM_ID
      ? { ...(CATEGORY_META[item.category] ?? { color: '#78909c' }), label: 'Cash', icon: 'account_balance_wallet' }
      : item.id === TOTAL_ITEM_ID
        ? { label: 'Total', icon: 'summarize', color: '#000000' }
        : (CATEGORY_META[item.category] ?? { label: item.category, icon: 'help_outline', color: '#78909c' });
  return { label: base.label, icon: base.icon, color: item.color || base.color };
}

export const STATISTIC_LABELS: readonly { key: StatisticKey; short: string; long: string }[] = [
  { key: 'marketCap', short: 'Mkt Cap', long: 'Market Cap' },
  { key: 'trailingPE', short: 'P/E', long: 'Trailing P/E' },
  { key: 'forwardPE', short: 'Fwd P/E', long: 'Forward P/E' },
  { key: 'priceToSales', short: 'P/S', long: 'Price/Sales' },
  { key: 'priceToBook', short: 'P/B', long: 'Price/Book' },
  { key: 'beta', short: 'Beta', long: 'Beta' },
  { key: 'dividendYield', short: 'Div Yield', long: 'Dividend Yield' },
  { key: 'exDividendDate', short: 'Ex-Div Date', long: 'Ex-Dividend Date' },
  { key: 'expenseRatio', short: 'Exp Ratio', long: 'Expense Ratio' },
];
export const DEFAULT_STATISTIC_KEY: StatisticKey = 'trailingPE';
export const TIMEFRAMES = ['1w', '1m', '3m', '6m', '1y', '2y', '5y', 'max'] as const;
export const DEFAULT_TIMEFRAME = '1y';
export const ZOOM_LEVELS = [100, 125, 150, 175] as const;

export function statisticLabel(key: string): { short: string; long: string } {
  return STATISTIC_LABELS.find((entry) => entry.key === key) ?? STATISTIC_LABELS[1];
}

export function isStatisticKey(value: unknown): value is StatisticKey {
  return STATISTIC_LABELS.some((entry) => entry.key === value);
}

// Layout.

export const DEFAULT_SPLIT_PCT = 55;

export function clampSplitPct(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value === 0) {
    return DEFAULT_SPLIT_PCT;
  }
  return Math.min(85, Math.max(15, value));
}

/**
 * A stored order without unknown or repeated keys, every missing default column back after
 * its predecessor, and the interval column right after the price.
 */
export function normalizeColumnOrder(stored: unknown): ColumnKey[] {
  if (!Array.isArray(stored)) {
    return [...DEFAULT_COLUMN_ORDER];
  }
  const order: ColumnKey[] = [];
  for (const entry of stored) {
    if ((DEFAULT_COLUMN_ORDER as readonly unknown[]).includes(entry) && !order.includes(entry as ColumnKey)) {
      order.push(entry as ColumnKey);
    }
  }
  DEFAULT_COLUMN_ORDER.forEach((key, index) => {
    if (order.includes(key)) {
      return;
    }
    if (index === 0) {
      order.unshift(key);
      return;
    }
    const at = order.indexOf(DEFAULT_COLUMN_ORDER[index - 1]);
    if (at < 0) {
      order.push(key);
    } else {
      order.splice(at + 1, 0, key);
    }
  });
  const price = order.indexOf('price');
  const interval = order.indexOf('gainLossPct');
  if (price >= 0 && interval >= 0 && interval !== price + 1) {
    order.splice(interval, 1);
    order.splice(order.indexOf('price') + 1, 0, 'gainLossPct');
  }
  return order.length > 0 ? order : [...DEFAULT_COLUMN_ORDER];
}

export interface PortfolioLayout {
  splitPct: number;
  order: ColumnKey[];
  widths: Record<string, number>;
  sortColumn: ColumnKey | null;
  sortDirection: 'asc' | 'desc';
  zoomPct: number;
  statisticKey: StatisticKey;
}

export function normalizeWidths(stored: unknown): Record<string, number> {
  const record = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : null;
  return mergeColumnWidths(DEFAULT_COLUMN_WIDTHS, record, COLUMN_KEYS, COLUMN_MIN_PCT, COLUMN_TOTAL_PCT);
}

export function readPortfolioLayout(settings: AppSettings): PortfolioLayout {
  const stored = settings['portfolioSortColumn'];
  const sortColumn = (COLUMN_KEYS as readonly unknown[]).includes(stored) ? (stored as ColumnKey) : null;
  const zoom = settings.portfolioZoomPct;
  const statistic = settings['portfolioStatisticKey'];
  return {
    splitPct: clampSplitPct(settings.portfolioPanelSplitPct),
    order: normalizeColumnOrder(settings['portfolioColumnOrder']),
    widths: normalizeWidths(settings['portfolioColumnWidthsPct']),
    sortColumn,
    sortDirection: sortColumn && settings['portfolioSortDirection'] === 'desc' ? 'desc' : 'asc',
    zoomPct: zoom === 125 || zoom === 150 || zoom === 175 ? zoom : 100,
    statisticKey: isStatisticKey(statistic) ? statistic : DEFAULT_STATISTIC_KEY,
  };
}

/** The settings record with the window's column layout and split written into it. */
export function writePortfolioLayout(
  settings: AppSettings,
  layout: Pick<PortfolioLayout, 'order' | 'widths' | 'sortColumn' | 'sortDirection' | 'splitPct'>,
): AppSettings {
  const next: AppSettings = {
    ...settings,
    portfolioColumnOrder: [...layout.order],
    portfolioColumnWidthsPct: normalizeWidths(layout.widths),
    portfolioSortColumn: layout.sortColumn ?? undefined,
    portfolioSortDirection: layout.sortColumn ? layout.sortDirection : undefined,
    portfolioPanelSplitPct: clampSplitPct(layout.splitPct),
  };
  // No sort column: both keys are left out.
  if (!layout.sortColumn) {
    delete next['portfolioSortColumn'];
    delete next['portfolioSortDirection'];
  }
  return next;
}

/** Moves a column to the drop index. */
export function moveColumn(order: readonly ColumnKey[], key: ColumnKey, toIndex: number): ColumnKey[] {
  const next = order.filter((entry) => entry !== key);
  next.splice(Math.max(0, Math.min(toIndex, next.length)), 0, key);
  return next;
}

// Selection.

export interface Selection {
  ids: string[];
  anchor: string | null;
}

export interface ClickModifiers {
  shift: boolean;
  ctrl: boolean;
}

export function selectionAfterClick(
  current: Selection,
  displayed: readonly string[],
  id: string,
  modifiers: ClickModifiers,
): Selection {
  if (!modifiers.shift && !modifiers.ctrl) {
    if (current.ids.length === 1 && current.ids[0] === id && current.anchor === id) {
      return current;
    }
    return { ids: [id], anchor: id };
  }
  if (modifiers.shift && current.anchor !== null) {
    const from = displayed.indexOf(current.anchor);
    const to = displayed.indexOf(id);
    if (from < 0 || to < 0) {
      return current;
    }
    const range = displayed.slice(Math.min(from, to), Math.max(from, to) + 1);
    const ids = modifiers.ctrl ? [...new Set([...current.ids, ...range])] : range;
    return { ids, anchor: current.anchor };
  }
  if (modifiers.ctrl) {
    const ids = current.ids.includes(id) ? current.ids.filter((entry) => entry !== id) : [...current.ids, id];
    return { ids, anchor: id };
  }
  return { ids: [id], anchor: id };
}

export function selectionAfterArrow(
  current: Selection,
  displayed: readonly string[],
  direction: 1 | -1,
  shift: boolean,
): Selection {
  if (displayed.length === 0) {
    return current;
  }
  const from = current.anchor ?? current.ids.at(-1) ?? null;
  const index = from === null ? -1 : displayed.indexOf(from);
  let next: number;
  if (index < 0) {
    next = 0;
  } else {
    next = Math.min(displayed.length - 1, Math.max(0, index + direction));
  }
  const id = displayed[next];
  if (shift && current.anchor !== null) {
    return { ids: current.ids.includes(id) ? current.ids : [...current.ids, id], anchor: current.anchor };
  }
  return { ids: [id], anchor: id };
}

/**
 * After the displayed rows changed: selected rows still shown stay (anchor the last of
 * them); otherwise the first non-system row, else the first row.
 */
export function selectionAfterRowsChanged(
  current: Selection,
  displayed: readonly { id: string; isSystem: boolean }[],
): Selection {
  const shown = new Set(displayed.map((row) => row.id));
  const remaining = current.ids.filter((id) => shown.has(id));
  if (remaining.length > 0) {
    if (remaining.length === current.ids.length && current.anchor !== null && shown.has(current.anchor)) {
      return current;
    }
    return { ids: remaining, anchor: remaining.at(-1)! };
  }
  if (displayed.length === 0) {
    return current.ids.length === 0 ? current : { ids: [], anchor: null };
  }
  const first = current.ids.length === 0 ? displayed[0] : (displayed.find((row) => !row.isSystem) ?? displayed[0]);
  return { ids: [first.id], anchor: first.id };
}

// Actions.

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

/** The quote page of an item, or null when its server has no address or the item no symbol. */
export function buildQuotePageUrl(
  server: Pick<QuoteServer, 'url'> | undefined,
  symbol: string | null | undefined,
  now: Date,
): string | null {
  const address = server?.url?.trim() ?? '';
  const text = symbol?.trim() ?? '';
  if (!address || !text) {
    return null;
  }
  return address
    .replace('{symbol}', encodeURIComponent(text))
    .replace('{day}', twoDigits(now.getDate()))
    .replace('{month}', twoDigits(now.getMonth() + 1))
    .replace('{hour}', twoDigits(now.getHours()))
    .replace('{minute}', twoDigits(now.getMinutes()))
    .replace('{year}', String(now.getFullYear()));
}

export function deleteConfirmationMessage(
  items: readonly Pick<InvestmentItem, 'name' | 'symbol'>[],
  dependents: readonly Pick<InvestmentItem, 'name'>[],
): string {
  if (dependents.length > 0) {
    const more = dependents.length > 1 ? `, and ${dependents.length - 1} more` : '';
    return `Currency item is referenced by "${dependents[0].name}"${more}. Do you really want to delete it?`;
  }
  if (items.length === 1) {
    return `Delete "${items[0].name}" (${items[0].symbol})? This action cannot be undone.`;
  }
  return `Delete ${items.length} items? This action cannot be undone.`;
}

function isTextEntry(target: EventTarget | null): boolean {
  if (!target || typeof (target as HTMLElement).tagName !== 'string') {
    return false;
  }
  const element = target as HTMLElement;
  const tag = element.tagName.toLowerCase();
  return (
    tag === 'input' || tag === 'textarea' || element.isContentEditable || element.getAttribute('role') === 'textbox'
  );
}

/** Global keys act only when the focus is not in a text field. */
export function isOutsideTextEntry(target: EventTarget | null): boolean {
  return !isTextEntry(target);
}

/** Formats a number with at most `digits` fraction digits, "—" when missing. */
export function fmtLogNumber(value: number | null | undefined, digits: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) {
    return '—';
  }
  return new Intl.NumberFormat('en-US', { maximumFractionDigits: digits, useGrouping: false }).format(value);
}
