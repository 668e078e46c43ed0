/**
 * The Chart.js instance of the price chart: time axis through the date-fns adapter, hidden
 * volume and marker axes, drag zoom on x, a legend and tooltip for quote lines only, and the
 * chart's own overlays (marker labels, year boundaries).
 *
 *   const chart = createPriceChart(canvas, handlers, view);
 */
import 'chartjs-adapter-date-fns';
import { Chart, ChartEvent, Plugin, registerables, TooltipItem } from 'chart.js';
import zoomPlugin from 'chartjs-plugin-zoom';
import type { PriceChartDataset } from './price-chart-datasets';
import { buildLegendLabelLocal, ChartPoint } from './price-chart-logic';

Chart.register(...registerables, zoomPlugin);

export interface ChartViewState {
  /** The window's zoom factor, already clamped. */
  scale: number;
  comparison: boolean;
}

export interface PriceChartHandlers {
  locale: () => string | undefined;
  onZoomStart: () => void;
  onZoomComplete: (min: number, max: number) => void;
  onDblClick: (datasetIndex: number, kind: 'quote' | 'transaction', at: string) => void;
}

const GRID_COLOR = 'rgba(148, 163, 184, 0.14)';

function datasetOf(chart: Chart, index: number): PriceChartDataset {
  return chart.data.datasets[index] as unknown as PriceChartDataset;
}

function numberText(value: number, min: number, max: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: min, maximumFractionDigits: max }).format(value);
}

const txMarkerOverlay: Plugin = {
  id: 'tx-marker-overlay',
  afterDatasetsDraw(chart) {
    const { ctx } = chart;
    chart.data.datasets.forEach((_dataset, index) => {
      const dataset = datasetOf(chart, index);
      if (!dataset.txMarker || !chart.isDatasetVisible(index)) {
        return;
      }
      const meta = chart.getDatasetMeta(index);
      ctx.save();
      ctx.font = '700 13px Roboto, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      meta.data.forEach((element, i) => {
        const label = dataset.txLabels?.[i] ?? '';
        ctx.lineWidth = 3;
        ctx.strokeStyle = 'rgba(0, 0, 0, 0.55)';
        ctx.strokeText(label, element.x, element.y);
        ctx.fillStyle = '#ffffff';
        ctx.fillText(label, element.x, element.y);
      });
      ctx.restore();
    });
  },
};

const yearBoundaryOverlay: Plugin = {
  id: 'year-boundary-overlay',
  beforeDatasetsDraw(chart) {
    const x = chart.scales['x'];
    if (!x || !Number.isFinite(x.min) || !Number.isFinite(x.max)) {
      return;
    }
    const { ctx, chartArea } = chart;
    const first = new Date(x.min).getFullYear() + 1;
    const last = new Date(x.max).getFullYear();
    ctx.save();
    ctx.strokeStyle = 'rgba(55, 65, 81, 0.45)';
    ctx.lineWidth = 1.4;
    for (let year = first; year <= last && year - first < 200; year += 1) {
      const pixel = x.getPixelForValue(new Date(year, 0, 1).getTime());
      ctx.beginPath();
      ctx.moveTo(pixel, chartArea.top);
      ctx.lineTo(pixel, chartArea.bottom);
      ctx.stroke();
    }
    ctx.restore();
  },
};

const monthFormats = new Map<string, Intl.DateTimeFormat>();

/** Formatters are costly to make and the axis asks for every candidate tick: one per locale. */
function shortMonth(date: Date, locale?: string): string {
  const key = locale ?? '';
  let format = monthFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'short' });
    monthFormats.set(key, format);
  }
  return format.format(date);
}

function tickLabel(value: number, index: number, ticks: { value: number; major?: boolean }[], locale?: string): string {
  const date = new Date(value);
  const two = (n: number) => String(n).padStart(2, '0');
  const month = shortMonth(date, locale);
  const previous = index > 0 ? new Date(ticks[index - 1].value) : null;
  const next = index + 1 < ticks.length ? new Date(ticks[index + 1].value) : null;
  if (!previous || previous.getFullYear() !== date.getFullYear()) {
    return `${two(date.getDate())}-${month}-${two(date.getFullYear() % 100)}`;
  }
  const sameDay = (other: Date | null) => !!other && other.toDateString() === date.toDateString();
  if (ticks[index].major || !sameDay(previous) || !sameDay(next)) {
    return `${date.getDate()}-${month}`;
  }
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

function visiblePoints(chart: Chart, data: ChartPoint[]): ChartPoint[] {
  const x = chart.scales['x'];
  if (!x) {
    return data;
  }
  const shown = data.filter((point) => {
    const time = Date.parse(point.x);
    return time >= x.min && time <= x.max;
  });
  return shown.length < 2 ? data : shown;
}

export function createPriceChart(canvas: HTMLCanvasElement, handlers: PriceChartHandlers, view: ChartViewState): Chart {
  const size = (base: number) => Math.round(base * view.scale);
  const valueText = (value: number) =>
    view.comparison ? `${numberText(value, 2, 2, handlers.locale())}%` : numberText(value, 2, 4, handlers.locale());

  const chart = new Chart(canvas, {
    type: 'line',
    data: { datasets: [] },
    plugins: [txMarkerOverlay, yearBoundaryOverlay],
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: {
        x: {
          type: 'time',
          time: { minUnit: 'minute' },
          grid: { color: GRID_COLOR },
          ticks: {
            maxTicksLimit: 8,
            major: { enabled: true },
            font: () => ({ size: size(11) }),
            callback: (value, index, ticks) => tickLabel(Number(value), index, ticks, handlers.locale()),
          },
        },
        y: {
          position: 'left',
          grid: { color: GRID_COLOR },
          ticks: { font: () => ({ size: size(11) }), callback: (value) => valueText(Number(value)) },
        },
        yVolume: { display: false, beginAtZero: true },
        yTx: { display: false, min: 0, max: 1 },
      },
      plugins: {
        decimation: { enabled: true, algorithm: 'lttb', samples: 500 },
        legend: {
          labels: {
            usePointStyle: true,
            pointStyle: 'circle',
            font: () => ({ size: size(12) }),
            filter: (item, data) => !!(data.datasets[item.datasetIndex ?? -1] as unknown as PriceChartDataset)?.itemId,
            generateLabels: (target) =>
              Chart.defaults.plugins.legend.labels.generateLabels(target).map((label) => {
                const dataset = datasetOf(target, label.datasetIndex ?? 0);
                if (!dataset.itemId) {
                  return label;
                }
                const points = visiblePoints(target, dataset.data as ChartPoint[]);
                return { ...label, text: buildLegendLabelLocal(dataset.label, points, handlers.locale()) };
              }),
          },
        },
        tooltip: {
          mode: 'nearest',
          axis: 'x',
          intersect: false,
          bodyFont: () => ({ size: size(12) }),
          titleFont: () => ({ size: size(12), weight: 600 }),
          filter: (item: TooltipItem<'line'>, _index, items) => {
            const marker = items.find((entry) => datasetOf(item.chart, entry.datasetIndex).txMarker);
            if (marker) {
              return item === marker;
            }
            return !!datasetOf(item.chart, item.datasetIndex).itemId;
          },
          callbacks: {
            title: (items) => {
              const point = items[0]?.raw as ChartPoint | undefined;
              if (!point) {
                return '';
              }
              return new Intl.DateTimeFormat(handlers.locale(), {
                year: 'numeric',
                month: 'short',
                day: 'numeric',
                hour: '2-digit',
                minute: '2-digit',
                hourCycle: 'h23',
              }).format(new Date(point.x));
            },
            label: (item) => {
              const dataset = datasetOf(item.chart, item.datasetIndex);
              if (dataset.txMarker) {
                return dataset.txTooltips?.[item.dataIndex] ?? '';
              }
              const point = item.raw as ChartPoint;
              const locale = handlers.locale();
              if (point.concretePrice === null || !Number.isFinite(point.concretePrice)) {
                return `${dataset.label}: ${numberText(point.y, 2, 2, locale)}%`;
              }
              const lines = [`${dataset.label}: ${numberText(point.concretePrice, 2, 4, locale)}`];
              if (point.concreteVolume !== null && Number.isFinite(point.concreteVolume)) {
                lines.push(`Volume: ${numberText(point.concreteVolume, 0, 0, locale)}`);
              }
              return lines;
            },
          },
        },
        zoom: {
          pan: { enabled: false },
          zoom: {
            mode: 'x',
            wheel: { enabled: false },
            pinch: { enabled: false },
            drag: {
              enabled: true,
              threshold: 10,
              backgroundColor: 'rgba(25, 118, 210, 0.1)',
              borderColor: 'rgba(25, 118, 210, 0.55)',
              borderWidth: 1,
            },
            onZoomStart: () => {
              handlers.onZoomStart();
              canvas.style.cursor = 'crosshair';
              return true;
            },
            onZoomComplete: ({ chart: target }) => {
              canvas.style.cursor = '';
              const x = target.scales['x'];
              handlers.onZoomComplete(x.min, x.max);
            },
          },
        },
      },
    },
  });

  canvas.addEventListener('dblclick', (event) => {
    const area = chart.chartArea;
    const rect = canvas.getBoundingClientRect();
    const px = event.clientX - rect.left;
    const py = event.clientY - rect.top;
    if (!area || px < area.left || px > area.right || py < area.top || py > area.bottom) {
      return;
    }
    const hits = chart.getElementsAtEventForMode(event, 'nearest', { intersect: true }, false);
    const marker = hits.find((hit) => datasetOf(chart, hit.datasetIndex).txMarker);
    if (marker) {
      const at = datasetOf(chart, marker.datasetIndex).txAt?.[marker.index];
      if (at) {
        handlers.onDblClick(marker.datasetIndex, 'transaction', at);
      }
      return;
    }
    const near = chart
      .getElementsAtEventForMode(event, 'nearest', { intersect: false, axis: 'x' }, false)
      .find((hit) => datasetOf(chart, hit.datasetIndex).itemId);
    if (near) {
      const point = (datasetOf(chart, near.datasetIndex).data as ChartPoint[])[near.index];
      if (point) {
        handlers.onDblClick(near.datasetIndex, 'quote', new Date(point.x).toISOString());
      }
    }
  });
  return chart;
}

export type { ChartEvent };
