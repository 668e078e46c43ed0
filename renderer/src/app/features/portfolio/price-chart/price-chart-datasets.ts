/**
 * Chart.js datasets of the price chart from loaded histories: quote lines, volume bars,
 * transaction bubbles and the break-even line, each carrying the flags the legend, tooltip
 * and overlays look at.
 *
 *   const built = buildChartDatasets({ items, histories, comparison, transactions, holding, window });
 *   chart.data.datasets = built.datasets;
 */
import { CASH_ITEM_ID } from '../../../core/records/system-items';
import type { InvestmentItem, Transaction } from '../../../core/records/records.generated';
import {
  breakEvenPrice,
  buildAbsoluteSeries,
  buildComparisonSeries,
  buildTransactionMarkers,
  buildVolumeSeries,
  ChartPoint,
  colorWithTransparency,
  comparisonStart,
  FALLBACK_ITEM_COLOR,
  HistoryRow,
  PlotPoint,
  shouldShowBreakEvenMarker,
  toPlotPoints,
  txMarkerPalette,
} from './price-chart-logic';

/** The fields every dataset may carry; the chart's plugins read them. */
export interface PriceChartDataset {
  type: 'line' | 'bar' | 'bubble';
  label: string;
  data: unknown[];
  itemId?: string;
  volumeMarker?: boolean;
  txMarker?: boolean;
  txType?: 'trade' | 'dividend';
  txLabels?: string[];
  txTooltips?: string[];
  txSymbols?: string[];
  txAt?: string[];
  txNegative?: boolean[];
  txCurveColor?: string;
  breakEvenMarker?: boolean;
  [option: string]: unknown;
}

export interface ChartBuildInput {
  items: readonly InvestmentItem[];
  histories: readonly (readonly HistoryRow[])[];
  transactions: readonly Transaction[];
  holding: { quantity: number; costBasis: number } | null;
  /** What is drawn: quotes and bookings from `from` up to `to` (now: nothing dated later). */
  window: { from: string; to: string };
  locale?: string;
}

export interface ChartBuildResult {
  datasets: PriceChartDataset[];
  hasData: boolean;
  maxVolume: number | null;
  comparison: boolean;
}

const LINE_POINT_LIMIT = 100;

const plotPoint = (point: ChartPoint, x: number): PlotPoint => ({
  x,
  y: point.y,
  concretePrice: point.concretePrice,
  concreteVolume: point.concreteVolume,
});

/** The rows up to the window's end: a quote dated after it (a future date) is kept in the store, not drawn. */
function rowsUpTo(rows: readonly HistoryRow[], to: string): readonly HistoryRow[] {
  const end = Date.parse(to);
  return rows.some((row) => Date.parse(row.timestamp) > end)
    ? rows.filter((row) => !(Date.parse(row.timestamp) > end))
    : rows;
}

export function buildChartDatasets(input: ChartBuildInput): ChartBuildResult {
  const { items } = input;
  const histories = input.histories.map((rows) => rowsUpTo(rows, input.window.to));
  const comparison = items.length > 1;
  const single = items.length === 1 ? items[0] : null;
  const cashOnly = single?.id === CASH_ITEM_ID;
  const singleHolding = single !== null && !single.isSystem;
  const start = comparison ? comparisonStart(histories) : null;
  const datasets: PriceChartDataset[] = [];
  let minValue = Number.POSITIVE_INFINITY;
  let maxValue = Number.NEGATIVE_INFINITY;
  let firstTime = Number.POSITIVE_INFINITY;
  let lastTime = Number.NEGATIVE_INFINITY;
  let maxVolume: number | null = null;
  let singlePoints: ChartPoint[] = [];

  items.forEach((item, index) => {
    const rows = histories[index] ?? [];
    const points = comparison ? (start === null ? [] : buildComparisonSeries(rows, start)) : buildAbsoluteSeries(rows);
    const plotted = toPlotPoints(points, plotPoint);
    for (const point of plotted) {
      minValue = Math.min(minValue, point.y);
      maxValue = Math.max(maxValue, point.y);
      firstTime = Math.min(firstTime, point.x);
      lastTime = Math.max(lastTime, point.x);
    }
    if (!comparison) {
      singlePoints = points;
    }
    const color = item.color || FALLBACK_ITEM_COLOR;
    datasets.push({
      type: 'line',
      label: item.name,
      itemId: item.id,
      data: plotted,
      borderColor: color,
      backgroundColor: `${color}20`,
      pointRadius: points.length > LINE_POINT_LIMIT ? 0 : 3,
      pointHoverRadius: 5,
      borderWidth: 1.5,
      tension: cashOnly ? 0 : 0.1,
      stepped: cashOnly ? 'before' : false,
      fill: false,
      order: 2,
      yAxisID: 'y',
    });
    if (!comparison && !cashOnly) {
      const volumes = buildVolumeSeries(rows);
      if (volumes.length > 0) {
        maxVolume = Math.max(...volumes.map((v) => v.y));
        const fill = colorWithTransparency(color, 0.3);
        datasets.push({
          type: 'bar',
          label: `${item.name} Volume`,
          volumeMarker: true,
          data: toPlotPoints(volumes, (volume, x) => ({ x, y: volume.y })),
          yAxisID: 'yVolume',
          backgroundColor: fill,
          borderColor: fill,
          borderWidth: 1,
          barPercentage: 0.9,
          categoryPercentage: 1,
          maxBarThickness: 10,
          order: 0,
        });
      }
    }
  });

  if (single && singleHolding) {
    const color = single.color || FALLBACK_ITEM_COLOR;
    // Ordered by time: the chart takes its data as given and searches it by time.
    const markers = buildTransactionMarkers(input.transactions, singlePoints, input.window, input.locale)
      .map((marker) => ({ marker, time: Date.parse(marker.at) }))
      .sort((a, b) => a.time - b.time)
      .map(({ marker, time }) => ({ ...marker, time }));
    const trades = markers.filter((marker) => marker.kind === 'trade');
    const dividends = markers.filter((marker) => marker.kind === 'dividend');
    const tradeColor = (symbol: string) => (symbol === 'S' ? txMarkerPalette.sellColor : txMarkerPalette.buyColor);
    const dividendColor = (negative: boolean) =>
      negative ? txMarkerPalette.negativeDividendColor : txMarkerPalette.dividendColor;
    const bubble = (label: string, list: typeof markers, kind: 'trade' | 'dividend'): PriceChartDataset => ({
      type: 'bubble',
      label,
      txMarker: true,
      txType: kind,
      txLabels: list.map((m) => m.label),
      txTooltips: list.map((m) => m.tooltip),
      txSymbols: list.map((m) => m.symbol),
      txAt: list.map((m) => m.at),
      txNegative: list.map((m) => m.negative),
      txCurveColor: color,
      data: list.map((m) => ({ x: m.time, y: m.y, r: m.radius })),
      radius: (context: { raw?: { r?: number } }) => context.raw?.r ?? 7,
      yAxisID: kind === 'trade' ? 'y' : 'yTx',
      backgroundColor: list.map((m) =>
        kind === 'trade'
          ? colorWithTransparency(tradeColor(m.symbol), 0.75)
          : colorWithTransparency(dividendColor(m.negative), txMarkerPalette.markerTransparency),
      ),
      borderColor: list.map((m) =>
        kind === 'trade'
          ? colorWithTransparency(tradeColor(m.symbol), 0.55)
          : colorWithTransparency(dividendColor(m.negative), 0.35),
      ),
      borderWidth: 2,
      hoverRadius: 0,
      hitRadius: 10,
      order: 0,
    });
    if (trades.length > 0) {
      datasets.push(bubble('Transactions', trades, 'trade'));
    }
    if (dividends.length > 0) {
      datasets.push(bubble('Dividends', dividends, 'dividend'));
    }
    const breakEven = breakEvenPrice(input.holding);
    if (
      breakEven !== null &&
      Number.isFinite(minValue) &&
      Number.isFinite(firstTime) &&
      shouldShowBreakEvenMarker(breakEven, minValue, maxValue)
    ) {
      datasets.push({
        type: 'line',
        label: 'Break-even',
        breakEvenMarker: true,
        data: [
          { x: firstTime, y: breakEven },
          { x: lastTime, y: breakEven },
        ],
        borderColor: color,
        borderDash: [6, 4],
        borderWidth: 1.5,
        pointRadius: 0,
        fill: false,
        order: 1,
        yAxisID: 'y',
      });
    }
  }
  const hasData = datasets.some((dataset) => dataset.data.length > 0);
  return { datasets, hasData, maxVolume, comparison };
}
