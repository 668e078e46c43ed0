/**
 * The price chart's data rules: the range window, the history cache, the absolute, comparison
 * and volume series, transaction markers, the break-even line, legend labels and colours.
 *
 *   const { from, to } = resolveRangeWindow('1Y', new Date());
 *   const points = buildComparisonSeries(rows, start);
 *   const label = buildLegendLabelLocal('ACME', visiblePoints, 'en-US');
 */
import type { InvestmentItem, Transaction } from '../../../core/records/records.generated';
import { numberFormat } from '../../../shared/format/intl-formats';
import { percentChange } from '../../../core/logic/percent-change';

export type ChartRange = '1D' | '1W' | '1M' | '1Y' | '5Y' | 'Max' | 'Custom';

export const RANGE_DAYS: Readonly<Record<Exclude<ChartRange, 'Custom'>, number | null>> = {
  '1D': 1,
  '1W': 7,
  '1M': 30,
  '1Y': 365,
  '5Y': 1825,
  Max: null,
};
export const SELECTABLE_RANGES: readonly Exclude<ChartRange, 'Custom'>[] = ['1D', '1W', '1M', '1Y', '5Y', 'Max'];

export const HISTORY_CACHE_TTL_MS = 60_000;
export const MIN_ZOOM_SCALE = 1;
export const MAX_ZOOM_SCALE = 1.75;
export const FALLBACK_ITEM_COLOR = '#1976d2';
export const TX_MARKER_HOVER_GROWTH = 2;
export const txMarkerPalette = {
  buyColor: '#1976d2',
  sellColor: '#d32f2f',
  dividendColor: '#ffd900',
  negativeDividendColor: '#fb8c00',
  markerTransparency: 0.5,
} as const;

const DAY_MS = 86_400_000;
// The stored years run from 0001: "Max" reaches the first of them.
const MIN_RANGE_TIME = '0001-01-01T00:00:00.000Z';
const MAX_RANGE_TIME = '9999-12-31T23:59:59.999Z';

export interface HistoryRow {
  timestamp: string;
  price: number;
  volume: number | null;
}

export interface ChartPoint {
  x: string;
  y: number;
  concretePrice: number | null;
  concreteVolume: number | null;
}

/** A point as the chart draws it: its time in milliseconds, so the axis parses nothing. */
export interface PlotPoint {
  x: number;
  y: number;
  concretePrice: number | null;
  concreteVolume: number | null;
}

/** A point's time, whether still the quote's text or already milliseconds. */
export function pointTime(point: { x: string | number }): number {
  return typeof point.x === 'number' ? point.x : Date.parse(point.x);
}

/**
 * Series points with their times as numbers, ordered by time (the axis relies on the order).
 * `plot` writes each point out field by field: the build turns an object spread into a helper
 * that costs ten times as much, which a long history feels on every chart load.
 */
export function toPlotPoints<T extends { x: string }, P extends { x: number }>(
  points: readonly T[],
  plot: (point: T, time: number) => P,
): P[] {
  const plotted = points.map((point) => plot(point, Date.parse(point.x)));
  for (let i = 1; i < plotted.length; i += 1) {
    if (!(plotted[i - 1].x <= plotted[i].x)) {
      return plotted.filter((point) => !Number.isNaN(point.x)).sort((a, b) => a.x - b.x);
    }
  }
  return plotted;
}

/** Trimmed and upper-cased; only the five fixed ranges survive, everything else is Max. */
export function normalizePersistedRange(value: unknown): Exclude<ChartRange, 'Custom'> {
  const text = typeof value === 'string' ? value.trim().toUpperCase() : '';
  return (['1D', '1W', '1M', '1Y', '5Y'] as const).find((range) => range === text) ?? 'Max';
}

export function clampZoomScale(value: number): number {
  if (!Number.isFinite(value)) {
    return 1;
  }
  return Math.min(MAX_ZOOM_SCALE, Math.max(MIN_ZOOM_SCALE, value));
}

/** Floored to the minute so that loads within one minute share their cache entries. */
export function resolveRangeWindow(range: ChartRange, now: Date): { from: string; to: string } {
  const floored = Math.floor(now.getTime() / 60_000) * 60_000;
  const days = range === 'Custom' ? null : RANGE_DAYS[range];
  return {
    from: days === null ? MIN_RANGE_TIME : new Date(floored - days * DAY_MS).toISOString(),
    to: MAX_RANGE_TIME,
  };
}

interface CacheEntry {
  rows: HistoryRow[];
  expiresAt: number;
}

/** Quote history per item and window, kept for a minute. */
export class QuoteHistoryCache {
  private readonly entries = new Map<string, CacheEntry>();

  constructor(private readonly now: () => number = Date.now) {}

  async get(
    itemId: string,
    from: string,
    to: string,
    load: () => Promise<readonly { timestamp: string; price: number; volume?: number | null }[]>,
  ): Promise<HistoryRow[]> {
    const key = `${itemId}|${from}|${to}`;
    const entry = this.entries.get(key);
    if (entry && entry.expiresAt > this.now()) {
      return entry.rows;
    }
    const rows = (await load()).map((row) => ({
      timestamp: row.timestamp,
      price: row.price,
      volume: row.volume ?? null,
    }));
    this.entries.set(key, { rows, expiresAt: this.now() + HISTORY_CACHE_TTL_MS });
    return rows;
  }

  clear(): void {
    this.entries.clear();
  }
}

function byTimestampText<T extends { timestamp: string }>(rows: readonly T[]): T[] {
  return [...rows].sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
}

export function buildAbsoluteSeries(rows: readonly HistoryRow[]): ChartPoint[] {
  return byTimestampText(rows)
    .filter((row) => Number.isFinite(row.price) && row.price !== 0)
    .map((row) => ({ x: row.timestamp, y: row.price, concretePrice: row.price, concreteVolume: row.volume }));
}

/** The time of the first row with a finite price other than 0, or null. */
export function firstPricedTime(rows: readonly HistoryRow[]): number | null {
  const first = byTimestampText(rows).find((row) => Number.isFinite(row.price) && row.price !== 0);
  return first ? Date.parse(first.timestamp) : null;
}

/** The latest of the items' first times, so that every series exists from there on. */
export function comparisonStart(histories: readonly (readonly HistoryRow[])[]): number | null {
  let start: number | null = null;
  for (const rows of histories) {
    const time = firstPricedTime(rows);
    if (time !== null && !Number.isNaN(time)) {
      start = start === null ? time : Math.max(start, time);
    }
  }
  return start;
}

/** Percent change from the price at `start` (interpolated between neighbours when needed). */
export function buildComparisonSeries(rows: readonly HistoryRow[], start: number): ChartPoint[] {
  const priced = byTimestampText(rows)
    .filter((row) => Number.isFinite(row.price) && row.price > 0)
    .map((row) => ({ ...row, time: Date.parse(row.timestamp) }))
    .filter((row) => !Number.isNaN(row.time));
  const exact = priced.find((row) => row.time === start);
  let base: number | null = null;
  if (exact) {
    base = exact.price;
  } else {
    const before = priced.filter((row) => row.time <= start).at(-1);
    const after = priced.find((row) => row.time > start);
    if (before && after) {
      base = before.price + ((after.price - before.price) * (start - before.time)) / (after.time - before.time);
    } else if (before) {
      base = before.price;
    }
  }
  if (base === null || !(base > 0)) {
    return [];
  }
  const points: ChartPoint[] = [];
  if (!exact) {
    points.push({ x: new Date(start).toISOString(), y: 0, concretePrice: base, concreteVolume: null });
  }
  for (const row of priced) {
    if (row.time < start) {
      continue;
    }
    points.push({
      x: row.timestamp,
      y: row.time === start ? 0 : ((row.price - base) / base) * 100,
      concretePrice: row.price,
      concreteVolume: row.volume,
    });
  }
  return points.sort((a, b) => (a.x < b.x ? -1 : a.x > b.x ? 1 : 0));
}

export function buildVolumeSeries(rows: readonly HistoryRow[]): { x: string; y: number }[] {
  return byTimestampText(rows)
    .filter((row) => typeof row.volume === 'number' && Number.isFinite(row.volume) && row.volume > 0)
    .map((row) => ({ x: row.timestamp, y: row.volume as number }));
}

/** Cost per held unit, when at least 0.0001 units with a positive cost are held. */
export function breakEvenPrice(holding: { quantity: number; costBasis: number } | null): number | null {
  if (!holding || !(holding.quantity >= 0.0001) || !(holding.costBasis > 0)) {
    return null;
  }
  return holding.costBasis / holding.quantity;
}

/** Within the smallest value less 10 % of its magnitude and the largest plus 10 % of its. */
export function shouldShowBreakEvenMarker(price: number, minValue: number, maxValue: number): boolean {
  return price >= minValue - Math.abs(minValue) * 0.1 && price <= maxValue + Math.abs(maxValue) * 0.1;
}

/** "#abc" or "#aabbcc" with a transparency as rgba(); anything else unchanged. */
export function colorWithTransparency(color: string, transparency: number): string {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!match) {
    return color;
  }
  let hex = match[1];
  if (hex.length === 3) {
    hex = [...hex].map((c) => c + c).join('');
  }
  const alpha = Math.min(1, Math.max(0, 1 - transparency));
  const channel = (offset: number) => parseInt(hex.slice(offset, offset + 2), 16);
  return `rgba(${channel(0)}, ${channel(2)}, ${channel(4)}, ${alpha})`;
}

// Transaction markers.

export interface TxMarker {
  kind: 'trade' | 'dividend';
  symbol: 'B' | 'S' | '$';
  label: string;
  radius: number;
  tooltip: string;
  at: string;
  /** The quote price for trades; 0.08 on the hidden axis for dividends. */
  y: number;
  negative: boolean;
}

/** One formatter per locale and digits (the default shape when no digits are given). */
function digitsFormat(locale: string | undefined, min?: number, max?: number): Intl.NumberFormat {
  return numberFormat(locale, min === undefined ? {} : { minimumFractionDigits: min, maximumFractionDigits: max });
}

const TX_TYPE_NAMES: Readonly<Record<string, string>> = { buy: 'Buy', sell: 'Sell', dividend: 'Dividend' };
const TX_SYMBOLS: Readonly<Record<string, 'B' | 'S' | '$'>> = { buy: 'B', sell: 'S', dividend: '$' };

function markerNumber(value: number | null, min: number, max: number, locale?: string): string {
  if (value === null || !Number.isFinite(value)) {
    return '—';
  }
  return digitsFormat(locale, min, max).format(value);
}

function txTooltip(first: Transaction, count: number, locale?: string): string {
  const entries = count > 1 ? ` (${count} entries)` : '';
  const units =
    first.quantity === null || !Number.isFinite(first.quantity) ? '—' : digitsFormat(locale).format(first.quantity);
  return (
    `${TX_TYPE_NAMES[first.type]}${entries}` +
    ` | Units: ${units}` +
    ` | Price: ${markerNumber(first.price, 2, 4, locale)}` +
    ` | Amount: ${markerNumber(first.amount, 2, 2, locale)}` +
    ` | Taxes: ${markerNumber(first.taxes, 2, 2, locale)}`
  );
}

/** The quote nearest in time to `time` (the first of equally near ones). */
function nearestPrice(points: readonly ChartPoint[], times: readonly number[], time: number): number | null {
  let best: number | null = null;
  let bestDistance = Number.POSITIVE_INFINITY;
  points.forEach((point, index) => {
    const distance = Math.abs(times[index] - time);
    if (point.concretePrice !== null && distance < bestDistance) {
      best = point.y;
      bestDistance = distance;
    }
  });
  return best;
}

export function buildTransactionMarkers(
  transactions: readonly Transaction[],
  points: readonly ChartPoint[],
  window: { from: string; to: string },
  locale?: string,
): TxMarker[] {
  const from = Date.parse(window.from);
  const to = Date.parse(window.to);
  const groups = new Map<string, Transaction[]>();
  for (const tx of transactions) {
    if (!(tx.type in TX_SYMBOLS)) {
      continue;
    }
    const time = Date.parse(tx.date);
    if (Number.isNaN(time) || time < from || time > to) {
      continue;
    }
    const key = `${tx.type}|${tx.date}`;
    const group = groups.get(key);
    if (group) {
      group.push(tx);
    } else {
      groups.set(key, [tx]);
    }
  }
  const markers: TxMarker[] = [];
  let times: number[] | null = null;
  for (const group of groups.values()) {
    const first = group[0];
    const symbol = TX_SYMBOLS[first.type];
    const label = group.length > 1 ? `${symbol}${group.length}` : symbol;
    const base = {
      symbol,
      label,
      radius: label.length === 1 ? 7 : 9,
      tooltip: txTooltip(first, group.length, locale),
      at: first.date,
    };
    if (first.type === 'dividend') {
      const sum = group.reduce((acc, tx) => acc + (Number.isFinite(tx.amount) ? (tx.amount as number) : 0), 0);
      markers.push({ ...base, kind: 'dividend', y: 0.08, negative: sum < 0 });
      continue;
    }
    times ??= points.map((point) => Date.parse(point.x));
    const price = nearestPrice(points, times, Date.parse(first.date));
    if (price !== null) {
      markers.push({ ...base, kind: 'trade', y: price, negative: false });
    }
  }
  return markers;
}

// Legend.

const MONTH_MS = 30.4375 * DAY_MS;
const YEAR_MS = 365.2425 * DAY_MS;

type LegendPoint = Omit<ChartPoint, 'x'> & { x: string | number };

function pointValue(point: LegendPoint): number {
  return point.concretePrice !== null && Number.isFinite(point.concretePrice) ? point.concretePrice : point.y;
}

export function formatLegendPeriod(spanMs: number, locale?: string): string {
  const days = Math.max(1, Math.round(spanMs / DAY_MS));
  if (days <= 30) {
    return `${digitsFormat(locale).format(days)}d`;
  }
  const oneDecimal = digitsFormat(locale, 1, 1);
  const months = Math.round(spanMs / MONTH_MS);
  if (months < 12) {
    return `${oneDecimal.format(months)}mo`;
  }
  return `${oneDecimal.format(spanMs / YEAR_MS)}y`;
}

/** "Name (1.1y perf. +12.00%; +10.95% p.a.)" over the given points; the plain name without two. */
export function buildLegendLabelLocal(name: string, points: readonly LegendPoint[], locale?: string): string {
  if (points.length < 2) {
    return name;
  }
  const first = points[0];
  const last = points[points.length - 1];
  const f = pointValue(first);
  const l = pointValue(last);
  const span = pointTime(last) - pointTime(first);
  if (!(span > 0) || f === 0 || !Number.isFinite(f) || !Number.isFinite(l)) {
    return name;
  }
  const performance = percentChange(f, l);
  if (performance === null) {
    return name;
  }
  const two = digitsFormat(locale, 2, 2);
  let text = `${formatLegendPeriod(span, locale)} perf. ${performance >= 0 ? '+' : ''}${two.format(performance)}%`;
  // A compound rate is a ratio of the two values: from a negative start it would give the
  // opposite sign to the performance, so there is none.
  if (f > 0) {
    const years = span / YEAR_MS;
    const yearly = (Math.pow(l / f, 1 / years) - 1) * 100;
    if (Number.isFinite(yearly) && yearly < 100_000) {
      text += `; ${yearly >= 0 ? '+' : ''}${two.format(yearly)}% p.a.`;
    }
  }
  return `${name} (${text})`;
}

// Animated rebuild.

/** A quote line's last point as it was before a rebuild. */
export interface LastPointNote {
  count: number;
  time: number;
  value: number;
}

export interface LastPointAnimation {
  kind: 'update-last' | 'append';
  /** The last point before the rebuild, where the animation starts. */
  from: LastPointNote;
}

export const LAST_POINT_MOVE_MS = 220;
export const LAST_POINT_RADIUS_MS = 180;
export const LAST_POINT_RADIUS_START = 3;
export const APPEND_START_OFFSET_PX = 14;

export function noteLastPoint(points: readonly { x: string | number; y: number }[]): LastPointNote | null {
  const last = points.at(-1);
  return last ? { count: points.length, time: pointTime(last), value: last.y } : null;
}

/**
 * Which lines animate their last point: a new value at the same time ("update-last"), or
 * more points ending later ("append"). Everything else is drawn at once.
 */
export function planLastPointAnimations(
  before: ReadonlyMap<string, LastPointNote>,
  after: ReadonlyMap<string, LastPointNote>,
): Map<string, LastPointAnimation> {
  const plan = new Map<string, LastPointAnimation>();
  for (const [itemId, next] of after) {
    const previous = before.get(itemId);
    if (!previous) {
      continue;
    }
    if (next.count === previous.count && next.time === previous.time && next.value !== previous.value) {
      plan.set(itemId, { kind: 'update-last', from: previous });
    } else if (next.count > previous.count && next.time > previous.time) {
      plan.set(itemId, { kind: 'append', from: previous });
    }
  }
  return plan;
}

// Time axis labels.

export interface AxisTick {
  value: number;
  major?: boolean;
}

const monthFormats = new Map<string, Intl.DateTimeFormat>();

/** Formatters are costly to make and the axis relabels on every layout: one per locale. */
function shortMonth(date: Date, locale?: string): string {
  const key = locale ?? '';
  let format = monthFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'short' });
    monthFormats.set(key, format);
  }
  return format.format(date);
}

const two = (n: number) => String(n).padStart(2, '0');

/**
 * Two digits name a year only within 50 years of today, where the reader's guess of the century
 * is right; any other year is written whole ("01-Jan-0026", "31-Dec-2105").
 */
function tickYear(year: number, thisYear: number): string {
  return Math.abs(year - thisYear) < 50 ? two(year % 100) : String(year).padStart(4, '0');
}

/** The widest form a tick label takes ("17-Dec-26"), for measuring before the skipping. */
export function fullTickLabel(value: number, locale?: string, thisYear = new Date().getFullYear()): string {
  const date = new Date(value);
  return `${two(date.getDate())}-${shortMonth(date, locale)}-${tickYear(date.getFullYear(), thisYear)}`;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function sameUtcDay(a: Date, b: Date): boolean {
  return (
    a.getUTCFullYear() === b.getUTCFullYear() &&
    a.getUTCMonth() === b.getUTCMonth() &&
    a.getUTCDate() === b.getUTCDate()
  );
}

/**
 * Labels for the ticks that survive the axis' skipping, each judged against its labelled
 * neighbours: the year where it starts or changes, the day where the date changes, else the
 * time. A day is named once: a second tick of a named day shows its time, so no two labels
 * repeat a date (the axis' hourly majors within a day are no new day either).
 */
export function formatTickByDeltaLocal(
  ticks: readonly AxisTick[],
  locale?: string,
  thisYear = new Date().getFullYear(),
): string[] {
  const dates = ticks.map((tick) => new Date(tick.value));
  let namedDay: Date | null = null;
  return dates.map((date, index) => {
    const previous = index > 0 ? dates[index - 1] : null;
    const next = index + 1 < dates.length ? dates[index + 1] : null;
    if (!previous || previous.getFullYear() !== date.getFullYear()) {
      namedDay = date;
      return fullTickLabel(ticks[index].value, locale, thisYear);
    }
    const differs = (other: Date | null) => !!other && !(sameLocalDay(other, date) && sameUtcDay(other, date));
    const startsDay = date.getHours() === 0 && date.getMinutes() === 0;
    const wantsDate = (ticks[index].major && startsDay) || differs(previous) || differs(next);
    if (wantsDate && !(namedDay && sameLocalDay(namedDay, date))) {
      namedDay = date;
      return `${date.getDate()}-${shortMonth(date, locale)}`;
    }
    return `${two(date.getHours())}:${two(date.getMinutes())}`;
  });
}

// Year lines.

/** Closer year lines would merge into one grey band. */
export const MIN_YEAR_LINE_GAP_PX = 8;

/** Local midnight of 1 January; `new Date(year, 0, 1)` would read years below 100 as 19xx. */
function localYearStart(year: number): number {
  const date = new Date(2000, 0, 1);
  date.setFullYear(year);
  return date.getTime();
}

/**
 * Where the lines between years go on an axis from `min` to `max` that is `widthPx` wide:
 * every new year's start, or none when the years would be closer than MIN_YEAR_LINE_GAP_PX
 * (a span of centuries), which is judged before any year is visited.
 */
export function yearBoundaryTimes(min: number, max: number, widthPx: number): number[] {
  if (!Number.isFinite(min) || !Number.isFinite(max) || !(max > min) || !(widthPx > 0)) {
    return [];
  }
  if (((max - min) / YEAR_MS) * MIN_YEAR_LINE_GAP_PX > widthPx) {
    return [];
  }
  const times: number[] = [];
  for (let year = new Date(min).getFullYear() + 1; year <= new Date(max).getFullYear(); year += 1) {
    times.push(localYearStart(year));
  }
  return times;
}

const ROUND_YEAR_STEPS = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000];

/**
 * Ticks for an axis spanning more years than `limit` ticks can name one by one: the starts of
 * round years (every 50th, 250th, ...) at most `limit` of them, found without visiting each year.
 * Null for shorter spans, whose ticks the axis picks itself.
 */
export function roundYearTicks(min: number, max: number, limit: number): number[] | null {
  if (!Number.isFinite(min) || !Number.isFinite(max) || (max - min) / YEAR_MS <= limit) {
    return null;
  }
  const first = new Date(min).getFullYear();
  const last = new Date(max).getFullYear();
  const step = ROUND_YEAR_STEPS.find(
    (candidate) => Math.floor(last / candidate) - Math.ceil(first / candidate) < limit,
  );
  if (step === undefined) {
    return null;
  }
  const ticks: number[] = [];
  for (let year = Math.ceil(first / step) * step; year <= last; year += step) {
    const time = localYearStart(year);
    if (time >= min && time <= max) {
      ticks.push(time);
    }
  }
  return ticks;
}

// Selection.

export function selectionSignature(items: readonly InvestmentItem[]): string {
  return items
    .map((item) => [item.id, item.symbol, item.name, item.color ?? '', item.isSystem ? 1 : 0].join('|'))
    .join('||');
}
