/**
 * Texts of the portfolio table's cells: numbers in the locale, the "Updated" time, statistic
 * values, colour classes, and how a text meets its column. A figure is never cut at its start
 * ("…,994.35" reads as another number): it is shown whole, and one that is wider than its
 * cell ends in "…" after its leading digits and carries its whole text as tooltip.
 * Percentages drop their "(label)" first when short of room. Column widths scale with the
 * table's zoom, so a zoomed text keeps the room it had.
 *
 *   const room = availableTextWidth('previousPct', pct, 1200, zoom);
 *   fmtPctWithLabel(1.5, '1 day', (figure, span) => fitFigureText(figure, span, room, measure));  // "+1.50%"
 *   fittedCell('27,994.35', '27,994.35', cellContentWidth(pct, 1200, zoom), measure);  // { text, tooltip }
 */
import type { ItemStatistic } from '../records/records.generated';
import { dateText, dateTimeFormat, fixedText, numberFormat } from '../../shared/format/intl-formats';

export const EMPTY_CELL = '—';

/** Pixels each column keeps free beside its text. */
const COLUMN_MARGINS: Readonly<Record<string, number>> = {
  quantity: 12,
  statistic: 12,
  previousPct: 42,
  price: 8,
  investedValue: 16,
  plusMinusInvestment: 20,
};
const DEFAULT_COLUMN_MARGIN = 28;
/** A column without a stored width counts as this many percent. */
export const MISSING_WIDTH_PCT = 2;

export type Measure = (text: string) => number;
/** Fits a figure and the span after it ("+1.50%", " (1 day)") to a column. */
export type FitFigure = (figure: string, span: string) => string;

/** Without a canvas every character counts 8 pixels. */
export const fallbackMeasure: Measure = (text) => [...text].length * 8;

/** Horizontal padding of a cell (6 px on each side in the stylesheet). */
export const CELL_PADDING_PX = 12;

/** A column's width: its share of the table, times the zoom that also scales its text. */
export function columnWidthPx(widthPct: number | undefined, tableWidthPx: number, zoom = 1): number {
  return (tableWidthPx * zoom * (widthPct ?? MISSING_WIDTH_PCT)) / 100;
}

/** Room for a text beside the column's margin, which grows with the zoom as the text does. */
export function availableTextWidth(
  column: string,
  widthPct: number | undefined,
  tableWidthPx: number,
  zoom = 1,
): number {
  const margin = COLUMN_MARGINS[column] ?? DEFAULT_COLUMN_MARGIN;
  return Math.max(0, columnWidthPx(widthPct, tableWidthPx, zoom) - margin * zoom);
}

/** The width a cell's text is clipped at. */
export function cellContentWidth(widthPct: number | undefined, tableWidthPx: number, zoom = 1): number {
  return Math.max(0, columnWidthPx(widthPct, tableWidthPx, zoom) - CELL_PADDING_PX);
}

/**
 * Shows the figure with its span when both fit, else the whole figure: a figure cut at its
 * start would read as another number ("…0.64%" for "+10.64%").
 */
export function fitFigureText(figure: string, span: string, available: number, measure: Measure): string {
  if (span && measure(figure + span) <= available) {
    return figure + span;
  }
  return figure;
}

export interface FittedCell {
  text: string;
  /** The whole text when the cell does not show all of it, else empty. */
  tooltip: string;
}

/**
 * A cell's text and tooltip: the shown text stays whole (the cell clips its end); when it is
 * wider than the cell, or shortened from `whole`, the tooltip holds the whole text. A pixel of
 * slack covers rounding between the canvas and the page.
 */
export function fittedCell(shown: string, whole: string, contentWidth: number, measure: Measure): FittedCell {
  const clipped = measure(shown) > contentWidth - 1;
  return { text: shown, tooltip: clipped || shown !== whole ? whole : '' };
}

export function fmt(value: number | null | undefined, digits = 2, locale?: string): string {
  if (value === null || value === undefined || Number.isNaN(value)) {
    return EMPTY_CELL;
  }
  return fixedText(value, digits, digits, locale);
}

export interface NumericCellOptions {
  digits?: number;
  suffix?: string;
  empty?: string;
  signed?: boolean;
  locale?: string;
}

export function fmtNumericColumn(
  value: number | null | undefined,
  fit: (text: string) => string,
  options: NumericCellOptions = {},
): string {
  const { digits = 2, suffix = '', empty = EMPTY_CELL, signed = false, locale } = options;
  if (value === null || value === undefined || Number.isNaN(value)) {
    return empty;
  }
  const sign = signed && value > 0 ? '+' : '';
  return fit(`${sign}${fmt(value, digits, locale)}${suffix}`);
}

/** Units: nothing for the Total, "—" below 0.0001, else whole units. */
export function fmtUnits(
  quantity: number | null,
  isTotal: boolean,
  fit: (text: string) => string,
  locale?: string,
): string {
  if (isTotal) {
    return '';
  }
  if (quantity === null || quantity < 0.0001) {
    return EMPTY_CELL;
  }
  return fit(fmt(quantity, 0, locale));
}

/** A percentage with its timespan label: "+1.25% (1 day)"; the label goes first when short of room. */
export function fmtPctWithLabel(
  value: number | null,
  label: string | null | undefined,
  fit: FitFigure,
  locale?: string,
): string {
  if (value === null || Number.isNaN(value)) {
    return EMPTY_CELL;
  }
  return fit(`${value > 0 ? '+' : ''}${fmt(value, 2, locale)}%`, label ? ` (${label})` : '');
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

function wholeDaysBetweenLocalMidnights(from: Date, to: Date): number {
  const a = new Date(from.getFullYear(), from.getMonth(), from.getDate());
  const b = new Date(to.getFullYear(), to.getMonth(), to.getDate());
  return Math.round((b.getTime() - a.getTime()) / 86_400_000);
}

/** "HH:MM" today, weekday and time within six days (or in the future), else date and time. */
export function fmtUpdated(value: Date | null, now: Date, locale?: string): string {
  if (!value || Number.isNaN(value.getTime())) {
    return EMPTY_CELL;
  }
  const time = `${twoDigits(value.getHours())}:${twoDigits(value.getMinutes())}`;
  const days = wholeDaysBetweenLocalMidnights(value, now);
  if (days === 0) {
    return time;
  }
  if (days <= 6) {
    return `${dateTimeFormat(locale, { weekday: 'short' }).format(value)} ${time}`;
  }
  const date = dateText(locale, { day: 'numeric', month: 'short', year: 'numeric' }, value);
  return `${date} ${time}`;
}

/** The chosen statistic of an item: compact from a million on, "%" for percentages. */
export function fmtStatisticColumn(
  statistic: ItemStatistic | undefined,
  fit: (text: string) => string,
  locale?: string,
): string {
  if (!statistic) {
    return EMPTY_CELL;
  }
  if (statistic.value === null || !Number.isFinite(statistic.value)) {
    return statistic.raw ? fit(statistic.raw) : EMPTY_CELL;
  }
  const compact = Math.abs(statistic.value) >= 1_000_000;
  const text = numberFormat(locale, {
    maximumFractionDigits: 2,
    notation: compact ? 'compact' : 'standard',
  }).format(statistic.value);
  return fit(statistic.isPercent ? `${text}%` : text);
}

/** Interval % and +/- Investment: no class at 0. */
export function gainClass(value: number | null): string {
  if (value === null || Number.isNaN(value)) {
    return '';
  }
  return value > 0 ? 'gain-positive' : value < 0 ? 'gain-negative' : '';
}

/** Last % and the price text: "gain-zero" at 0. */
export function changeClass(value: number | null): string {
  if (value === null || Number.isNaN(value)) {
    return '';
  }
  return value > 0 ? 'gain-positive' : value < 0 ? 'gain-negative' : 'gain-zero';
}
