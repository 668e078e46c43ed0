/**
 * What one table row shows: the chip, name, cell texts, colour classes and tooltips, with a
 * signature so that an unchanged row keeps its view object. Cell texts are whole: a text that
 * does not fit its cell gets its whole text as tooltip.
 *
 *   const view = buildRowView(row, context, contextKey);
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import {
  changeClass,
  EMPTY_CELL,
  FittedCell,
  fmtNumericColumn,
  fmtPctWithLabel,
  fmtStatisticColumn,
  fmtUnits,
  fmtUpdated,
  gainClass,
} from '../../../core/logic/portfolio-cells';
import type { PortfolioRow } from '../../../core/logic/portfolio-rows';
import type { ItemStatistics } from '../../../core/records/records.generated';
import { categoryChip, CategoryMeta, ColumnKey } from '../portfolio/portfolio-window-logic';

export interface CellContext {
  /** A percentage figure with its span when both fit the column, else the figure alone. */
  fitFigure: (column: ColumnKey, figure: string, span: string) => string;
  /** The shown text and, when the cell cannot show all of `whole`, a tooltip with it. */
  fitted: (column: ColumnKey, shown: string, whole: string) => FittedCell;
  statisticKey: string;
  statistics: Readonly<Record<string, ItemStatistics>>;
  totalInvestPct: ReadonlyMap<string, number | null>;
  previousPctTimespan: ReadonlyMap<string, string | null>;
  gainLossPctTimespan: ReadonlyMap<string, string | null>;
  serverNames: ReadonlySet<string>;
  now: Date;
  locale?: string;
}

export interface CellView {
  text: string;
  cls: string;
  tooltip: string;
}

export interface RowView {
  id: string;
  signature: string;
  row: PortfolioRow;
  chip: CategoryMeta;
  system: boolean;
  loading: boolean;
  error: string | null;
  cells: Readonly<Record<ColumnKey, CellView>>;
}

function cell(text: string, cls = '', tooltip = ''): CellView {
  return { text, cls, tooltip };
}

const whole = (text: string) => text;

export function buildRowView(row: PortfolioRow, context: CellContext, contextKey: string): RowView {
  const { item } = row;
  const locale = context.locale;
  // A text the cell may not show in full: its tooltip then carries the whole text.
  const figure = (column: ColumnKey, shown: string, cls = '', full = shown): CellView => {
    const fitted = context.fitted(column, shown, full);
    return cell(fitted.text, cls, fitted.tooltip);
  };
  const pct = (column: 'previousPct' | 'gainLossPct', value: number | null, label: string | null | undefined) =>
    figure(
      column,
      fmtPctWithLabel(value, label, (f, span) => context.fitFigure(column, f, span), locale),
      column === 'previousPct' ? changeClass(value) : gainClass(value),
      fmtPctWithLabel(value, label, (f, span) => f + span, locale),
    );
  const statistic = context.statistics[item.id]?.statistics.find((entry) => entry.key === context.statisticKey);
  const totalPct = context.totalInvestPct.get(item.id) ?? null;
  const hasServer = !!item.serverId && (context.serverNames.size === 0 || context.serverNames.has(item.serverId));
  const updatedCls = [row.updatedError ? 'updated-error' : '', hasServer || item.isSystem ? '' : 'muted']
    .filter(Boolean)
    .join(' ');
  const updatedText = fmtUpdated(row.timestamp, context.now, locale);

  const cells: Record<ColumnKey, CellView> = {
    category: cell(''),
    name: cell(item.name, '', item.note ? `${item.name}\n${item.note}` : item.name),
    timestamp: row.updatedError
      ? cell(updatedText, updatedCls, `Update error: ${row.updatedError}`)
      : figure('timestamp', updatedText, updatedCls),
    previousPct: pct('previousPct', row.previousPct, context.previousPctTimespan.get(item.id)),
    price: row.error
      ? cell('Error', 'error-chip', row.error)
      : figure('price', fmtNumericColumn(row.price, whole, { locale }), changeClass(row.previousPct)),
    gainLossPct: pct('gainLossPct', row.gainLossPct, context.gainLossPctTimespan.get(item.id)),
    quantity: figure('quantity', fmtUnits(row.quantity, item.id === TOTAL_ITEM_ID, whole, locale)),
    statistic: figure('statistic', fmtStatisticColumn(statistic, whole, locale)),
    investedValue: figure('investedValue', fmtNumericColumn(row.investedValue, whole, { digits: 0, locale })),
    plusMinusInvestment: figure(
      'plusMinusInvestment',
      fmtNumericColumn(row.plusMinusInvestment, whole, { signed: true, suffix: '%', locale }),
      gainClass(row.plusMinusInvestment),
    ),
    totalInvestPct: figure(
      'totalInvestPct',
      totalPct === null ? EMPTY_CELL : fmtNumericColumn(totalPct, whole, { suffix: '%', locale }),
    ),
  };
  const chip = categoryChip(item);
  const signature = [
    contextKey,
    item.id,
    item.name,
    item.symbol,
    item.color ?? '',
    item.category,
    item.note ?? '',
    row.loading ? 1 : 0,
    row.error ?? '',
    ...Object.values(cells).map((entry) => `${entry.text}\u0001${entry.cls}\u0001${entry.tooltip}`),
  ].join('\u0002');
  return {
    id: item.id,
    signature,
    row,
    chip,
    system: item.isSystem || item.id === CASH_ITEM_ID || item.id === TOTAL_ITEM_ID,
    loading: row.loading,
    error: row.error ?? null,
    cells,
  };
}
