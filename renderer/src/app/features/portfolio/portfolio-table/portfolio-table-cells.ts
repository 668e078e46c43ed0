/**
 * What one table row shows: the chip, name, fitted cell texts, colour classes and tooltips,
 * with a signature so that an unchanged row keeps its view object.
 *
 *   const view = buildRowView(row, context, contextKey);
 */
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import {
  changeClass,
  EMPTY_CELL,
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
  /** Cuts a text from its start to the column (the end of a number stays visible). */
  fit: (column: ColumnKey, text: string) => string;
  /** Fits a percentage figure and its span without ever showing part of the figure. */
  fitFigure: (column: ColumnKey, figure: string, span: string) => string;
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

export function buildRowView(row: PortfolioRow, context: CellContext, contextKey: string): RowView {
  const { item } = row;
  const fitTo = (column: ColumnKey) => (text: string) => context.fit(column, text);
  const fitFigureTo = (column: ColumnKey) => (figure: string, span: string) => context.fitFigure(column, figure, span);
  const wholeFigureTo = (column: ColumnKey) => (text: string) => context.fitFigure(column, text, '');
  const locale = context.locale;
  const statistic = context.statistics[item.id]?.statistics.find((entry) => entry.key === context.statisticKey);
  const totalPct = context.totalInvestPct.get(item.id) ?? null;
  const hasServer = !!item.serverId && (context.serverNames.size === 0 || context.serverNames.has(item.serverId));
  const updatedCls = [row.updatedError ? 'updated-error' : '', hasServer || item.isSystem ? '' : 'muted']
    .filter(Boolean)
    .join(' ');

  const cells: Record<ColumnKey, CellView> = {
    category: cell(''),
    name: cell(item.name, '', item.note ? `${item.name}\n${item.note}` : item.name),
    timestamp: cell(
      fmtUpdated(row.timestamp, context.now, locale),
      updatedCls,
      row.updatedError ? `Update error: ${row.updatedError}` : '',
    ),
    previousPct: cell(
      fmtPctWithLabel(row.previousPct, context.previousPctTimespan.get(item.id), fitFigureTo('previousPct'), locale),
      changeClass(row.previousPct),
    ),
    price: row.error
      ? cell('Error', 'error-chip', row.error)
      : cell(fmtNumericColumn(row.price, fitTo('price'), { locale }), changeClass(row.previousPct)),
    gainLossPct: cell(
      fmtPctWithLabel(row.gainLossPct, context.gainLossPctTimespan.get(item.id), fitFigureTo('gainLossPct'), locale),
      gainClass(row.gainLossPct),
    ),
    quantity: cell(fmtUnits(row.quantity, item.id === TOTAL_ITEM_ID, fitTo('quantity'), locale)),
    statistic: cell(fmtStatisticColumn(statistic, fitTo('statistic'), locale)),
    investedValue: cell(fmtNumericColumn(row.investedValue, fitTo('investedValue'), { digits: 0, locale })),
    plusMinusInvestment: cell(
      fmtNumericColumn(row.plusMinusInvestment, wholeFigureTo('plusMinusInvestment'), {
        signed: true,
        suffix: '%',
        locale,
      }),
      gainClass(row.plusMinusInvestment),
    ),
    totalInvestPct: cell(
      totalPct === null
        ? EMPTY_CELL
        : fmtNumericColumn(totalPct, wholeFigureTo('totalInvestPct'), { suffix: '%', locale }),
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
