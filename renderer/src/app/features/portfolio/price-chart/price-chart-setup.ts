/**
 * The Chart.js instance of the price chart: time axis through the date-fns adapter, hidden
 * volume and marker axes, drag zoom on x, a legend and tooltip for quote lines only, and the
 * chart's own overlays (marker labels, year boundaries).
 *
 *   const chart = createPriceChart(canvas, handlers, view);
 */
import 'chartjs-adapter-date-fns';
import { Chart, ChartEvent, Interaction, InteractionModeFunction, Plugin, registerables, TooltipItem } from 'chart.js';
import zoomPlugin from 'chartjs-plugin-zoom';
import { dateText, fixedText } from '../../../shared/format/intl-formats';
import type { PriceChartDataset } from './price-chart-datasets';
import {
  buildLegendLabelLocal,
  PlotPoint,
  formatTickByDeltaLocal,
  fullTickLabel,
  APPEND_START_OFFSET_PX,
  LAST_POINT_MOVE_MS,
  LAST_POINT_RADIUS_MS,
  LAST_POINT_RADIUS_START,
  LastPointAnimation,
  TX_MARKER_HOVER_GROWTH,
  roundYearTicks,
  yearBoundaryTimes,
} from './price-chart-logic';

Chart.register(...registerables, zoomPlugin);
Chart.defaults.font.family = "'Roboto', sans-serif";
Chart.defaults.font.size = 12;
Chart.defaults.font.weight = 'normal';

declare module 'chart.js' {
  interface InteractionModeMap {
    priceChart: InteractionModeFunction;
  }
}

/** A transaction marker under the pointer alone; else the quote points nearest in time. */
const priceChartMode: InteractionModeFunction = (chart, event, _options, useFinalPosition) => {
  const marker = Interaction.modes
    .nearest(chart, event, { intersect: true, axis: 'xy' }, useFinalPosition)
    .find((item) => datasetOf(chart, item.datasetIndex).txMarker);
  if (marker) {
    return [marker];
  }
  return Interaction.modes
    .nearest(chart, event, { intersect: false, axis: 'x' }, useFinalPosition)
    .filter((item) => datasetOf(chart, item.datasetIndex).itemId);
};
Interaction.modes.priceChart = priceChartMode;

export interface ChartViewState {
  /** The window's zoom factor, already clamped. */
  scale: number;
  comparison: boolean;
  /** Tooltip point styles of the markers; emptied when the zoom changes. */
  pointStyles: Map<string, HTMLCanvasElement>;
}

export interface PriceChartHandlers {
  locale: () => string | undefined;
  onZoomStart: () => void;
  onZoomComplete: (min: number, max: number) => void;
  onDblClick: (datasetIndex: number, kind: 'quote' | 'transaction', at: string) => void;
}

const MAX_X_TICKS = 8;
const GRID_COLOR = 'rgba(148, 163, 184, 0.14)';

function datasetOf(chart: Chart, index: number): PriceChartDataset {
  return chart.data.datasets[index] as unknown as PriceChartDataset;
}

const POINT_TIME: Intl.DateTimeFormatOptions = {
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
};

/** A point's time as the tooltip title and the crosshair show it. */
function pointTimeText(time: number, locale?: string): string {
  return dateText(locale, POINT_TIME, time);
}

/** The marker under the pointer, shared by the hover handler, the overlay and the tooltip. */
interface HoverState {
  marker: { datasetIndex: number; index: number } | null;
}

const hoverStates = new WeakMap<Chart, HoverState>();

function hoverOf(chart: Chart): HoverState {
  let state = hoverStates.get(chart);
  if (!state) {
    state = { marker: null };
    hoverStates.set(chart, state);
  }
  return state;
}

function markerColors(dataset: PriceChartDataset, index: number): { fill: string; border: string } {
  const pick = (value: unknown) => (Array.isArray(value) ? String(value[index]) : String(value));
  return { fill: pick(dataset['backgroundColor']), border: pick(dataset['borderColor']) };
}

const txMarkerOverlay: Plugin = {
  id: 'tx-marker-overlay',
  afterDatasetsDraw(chart) {
    const { ctx } = chart;
    const hovered = hoverOf(chart).marker;
    const centres: string[] = [];
    chart.data.datasets.forEach((_dataset, datasetIndex) => {
      const dataset = datasetOf(chart, datasetIndex);
      if (!dataset.txMarker || !chart.isDatasetVisible(datasetIndex)) {
        return;
      }
      const meta = chart.getDatasetMeta(datasetIndex);
      const points = dataset.data as { r?: number }[];
      ctx.save();
      meta.data.forEach((element, i) => {
        const isHovered = hovered?.datasetIndex === datasetIndex && hovered.index === i;
        const trade = dataset.txType === 'trade';
        if (!trade && !isHovered) {
          return;
        }
        // Trade circles sit on the line: drawn again above it, the hovered one larger.
        const radius = (points[i]?.r ?? 7) + (isHovered ? TX_MARKER_HOVER_GROWTH : 0);
        const colors = markerColors(dataset, i);
        ctx.beginPath();
        ctx.arc(element.x, element.y, radius, 0, Math.PI * 2);
        ctx.fillStyle = colors.fill;
        ctx.fill();
        ctx.lineWidth = 2;
        ctx.strokeStyle = colors.border;
        ctx.stroke();
        if (isHovered && trade) {
          ctx.beginPath();
          ctx.arc(element.x, element.y, radius + 3, 0, Math.PI * 2);
          ctx.stroke();
        }
      });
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
        centres.push(`${dataset.txLabels?.[i] ?? ''}@${Math.round(element.x)},${Math.round(element.y)}`);
      });
      ctx.restore();
    });
    // Where the markers are, for the page's tests.
    const text = centres.join(';');
    if (chart.canvas.dataset['markers'] !== text) {
      chart.canvas.dataset['markers'] = text;
    }
  },
};

/** Tracks the marker under the pointer (also when it leaves the plot, where no hover fires). */
const markerHover: Plugin = {
  id: 'tx-marker-hover',
  afterEvent(chart, args) {
    const event = args.event;
    const state = hoverOf(chart);
    const hit =
      event.type !== 'mouseout' && args.inChartArea && event.native
        ? chart
            .getElementsAtEventForMode(event.native, 'nearest', { intersect: true }, false)
            .find((entry) => datasetOf(chart, entry.datasetIndex).txMarker)
        : undefined;
    const marker = hit ? { datasetIndex: hit.datasetIndex, index: hit.index } : null;
    const canvas = chart.canvas;
    if (canvas.style.cursor !== 'crosshair') {
      canvas.style.cursor = marker ? 'pointer' : '';
    }
    if (marker?.datasetIndex === state.marker?.datasetIndex && marker?.index === state.marker?.index) {
      return;
    }
    state.marker = marker;
    canvas.dataset['hoverMarker'] = marker
      ? (datasetOf(chart, marker.datasetIndex).txLabels?.[marker.index] ?? '')
      : '';
    args.changed = true;
  },
};

/** The quote point the tooltip points at, unless a marker has the pointer. */
function hoveredQuotePoint(chart: Chart): { element: { x: number; y: number }; point: PlotPoint } | null {
  if (hoverOf(chart).marker) {
    return null;
  }
  const active = chart.tooltip?.getActiveElements() ?? [];
  for (const entry of active) {
    const dataset = datasetOf(chart, entry.datasetIndex);
    const point = (dataset.data as PlotPoint[])[entry.index];
    if (dataset.itemId && point) {
      return { element: entry.element, point };
    }
  }
  return null;
}

/** A hovered marker's tooltip shows its symbol; quote lines keep the plain colour box. */
function tooltipShowsMarker(chart: Chart, items: readonly TooltipItem<'line'>[] | undefined): boolean {
  return (items ?? []).some((item) => datasetOf(chart, item.datasetIndex).txMarker);
}

/** Which key the drawn tooltip used ("point" or "box"), as Chart.js resolved it, for the page's tests. */
const tooltipKeyNote: Plugin = {
  id: 'tooltip-key-note',
  afterTooltipDraw(chart, args) {
    const tooltip = args.tooltip as unknown as {
      getContext(): object;
      options: { setContext(context: object): { usePointStyle: boolean } };
    };
    chart.canvas.dataset['tooltipKey'] = tooltip.options.setContext(tooltip.getContext()).usePointStyle
      ? 'point'
      : 'box';
  },
};

function labelBox(ctx: CanvasRenderingContext2D, text: string, left: number, top: number, width: number): void {
  ctx.fillStyle = 'rgba(17, 24, 39, 0.9)';
  ctx.fillRect(left, top, width, CROSSHAIR_LABEL_HEIGHT);
  ctx.fillStyle = '#ffffff';
  ctx.fillText(text, left + width / 2, top + CROSSHAIR_LABEL_HEIGHT / 2);
}

const CROSSHAIR_LABEL_HEIGHT = 18;

function crosshairOverlay(
  view: ChartViewState,
  texts: { time: (time: number) => string; value: (v: number) => string },
): Plugin {
  return {
    id: 'hover-crosshair-overlay',
    afterDatasetsDraw(chart) {
      const hovered = hoveredQuotePoint(chart);
      const canvas = chart.canvas;
      if (!hovered) {
        delete canvas.dataset['hover'];
        return;
      }
      const { ctx, chartArea: area } = chart;
      const { x, y } = hovered.element;
      if (x < area.left || x > area.right || y < area.top || y > area.bottom) {
        delete canvas.dataset['hover'];
        return;
      }
      ctx.save();
      ctx.setLineDash([5, 4]);
      ctx.lineWidth = 1;
      ctx.strokeStyle = 'rgba(118, 120, 122, 0.75)';
      ctx.beginPath();
      ctx.moveTo(area.left, y);
      ctx.lineTo(area.right, y);
      ctx.moveTo(x, area.top);
      ctx.lineTo(x, area.bottom);
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.font = `bold ${Math.round(11 * view.scale)}px Roboto, sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      const time = texts.time(hovered.point.x);
      const value = texts.value(hovered.point.y);
      const timeWidth = ctx.measureText(time).width + 12;
      const timeLeft = Math.min(Math.max(x - timeWidth / 2, area.left), area.right - timeWidth);
      labelBox(ctx, time, timeLeft, area.bottom, timeWidth);
      const valueWidth = ctx.measureText(value).width + 12;
      labelBox(ctx, value, area.left - valueWidth, y - CROSSHAIR_LABEL_HEIGHT / 2, valueWidth);
      ctx.restore();
      // What the crosshair shows and where, for the page's tests.
      canvas.dataset['hover'] = [
        time,
        value,
        `${Math.round(x)},${Math.round(y)}`,
        `${Math.round(area.left)},${Math.round(area.right)},${Math.round(area.bottom)}`,
      ].join('|');
    },
  };
}

const yearBoundaryOverlay: Plugin = {
  id: 'year-boundary-overlay',
  beforeDatasetsDraw(chart) {
    const x = chart.scales['x'];
    if (!x) {
      return;
    }
    const { ctx, chartArea } = chart;
    const times = yearBoundaryTimes(x.min, x.max, chartArea.right - chartArea.left);
    ctx.save();
    ctx.strokeStyle = 'rgba(55, 65, 81, 0.45)';
    ctx.lineWidth = 1.4;
    ctx.beginPath();
    for (const time of times) {
      const pixel = x.getPixelForValue(time);
      ctx.moveTo(pixel, chartArea.top);
      ctx.lineTo(pixel, chartArea.bottom);
    }
    ctx.stroke();
    ctx.restore();
  },
};

function visiblePoints(chart: Chart, data: PlotPoint[]): PlotPoint[] {
  const x = chart.scales['x'];
  if (!x) {
    return data;
  }
  const shown = data.filter((point) => point.x >= x.min && point.x <= x.max);
  return shown.length < 2 ? data : shown;
}

/** The marker's symbol in a filled circle, for the tooltip; made once per look and zoom. */
function markerPointStyle(symbol: string, color: string, view: ChartViewState): HTMLCanvasElement {
  const size = Math.round(14 * view.scale);
  const key = `${symbol}|${color}|${size}`;
  let canvas = view.pointStyles.get(key);
  if (!canvas) {
    canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.beginPath();
      ctx.arc(size / 2, size / 2, size / 2, 0, Math.PI * 2);
      ctx.fillStyle = color;
      ctx.fill();
      ctx.font = `700 ${Math.round(size * 0.7)}px Roboto, sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = '#ffffff';
      ctx.fillText(symbol, size / 2, size / 2 + 0.5);
    }
    view.pointStyles.set(key, canvas);
  }
  return canvas;
}

/**
 * Volume bars in one path: the chart's own bar drawing clips and fills every bar (and its
 * border) apart, which costs more than the rest of the chart together for a long history.
 * Fill and border share one colour, so one fill of the bars' outlines looks the same.
 */
const volumeBarsOverlay: Plugin = {
  id: 'volume-bars',
  beforeDatasetDraw(chart, args) {
    const dataset = datasetOf(chart, args.index);
    if (!dataset.volumeMarker) {
      return;
    }
    const { ctx, chartArea: area } = chart;
    ctx.save();
    ctx.beginPath();
    ctx.rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
    ctx.clip();
    ctx.beginPath();
    for (const element of args.meta.data) {
      const bar = element as unknown as { x: number; y: number; base: number; width: number };
      if (bar.x + bar.width / 2 < area.left || bar.x - bar.width / 2 > area.right) {
        continue;
      }
      ctx.rect(bar.x - bar.width / 2, Math.min(bar.y, bar.base), bar.width, Math.abs(bar.base - bar.y));
    }
    ctx.fillStyle = String(dataset['backgroundColor']);
    ctx.fill();
    ctx.restore();
    return false;
  },
};

/** Last points that are sliding in or changing value, with the ring that shrinks onto them. */
interface LastPointPulse {
  started: number;
  points: { element: { x: number; y: number }; color: string; radius: number }[];
}

const pulses = new WeakMap<Chart, LastPointPulse>();

const easeOutCubic = (t: number) => 1 - Math.pow(1 - t, 3);

const lastPointPulseOverlay: Plugin = {
  id: 'last-point-pulse',
  afterDatasetsDraw(chart) {
    const pulse = pulses.get(chart);
    if (!pulse) {
      return;
    }
    const progress = (performance.now() - pulse.started) / LAST_POINT_RADIUS_MS;
    if (progress >= 1) {
      pulses.delete(chart);
      return;
    }
    const { ctx } = chart;
    ctx.save();
    for (const point of pulse.points) {
      const radius = point.radius + LAST_POINT_RADIUS_START * (1 - easeOutCubic(Math.max(0, progress)));
      ctx.beginPath();
      ctx.arc(point.element.x, point.element.y, radius, 0, Math.PI * 2);
      ctx.fillStyle = point.color;
      ctx.fill();
    }
    ctx.restore();
  },
};

/**
 * Shows new datasets; the planned lines' last points move from where they were (a new value,
 * or sliding in from the right for an appended point) and everything else is drawn at once.
 * Returns the plan's kinds per item, or an empty text when nothing animates.
 */
export function updateDatasets(
  chart: Chart,
  datasets: PriceChartDataset[],
  plan: ReadonlyMap<string, LastPointAnimation>,
): string {
  const byLastPoint = new Map<unknown, LastPointAnimation>();
  for (const dataset of datasets) {
    const animation = dataset.itemId ? plan.get(dataset.itemId) : undefined;
    if (animation && dataset.data.length > 0) {
      byLastPoint.set(dataset.data[dataset.data.length - 1], animation);
    }
  }
  if (byLastPoint.size === 0) {
    chart.data.datasets = datasets as unknown as Chart['data']['datasets'];
    chart.update('none');
    return '';
  }
  const previous = chart.data.datasets as unknown as PriceChartDataset[];
  // The same line keeps its dataset object, so its points keep their elements and can move.
  // Keys the chart keeps on the object itself (leading underscore: its thinned copy) stay.
  const merged = datasets.map((dataset, index) => {
    const old = previous[index];
    if (!old || old.type !== dataset.type || old.label !== dataset.label || old.itemId !== dataset.itemId) {
      return dataset;
    }
    for (const key of Object.keys(old)) {
      if (!key.startsWith('_') && !(key in dataset)) {
        delete old[key];
      }
    }
    return Object.assign(old, dataset);
  });
  chart.data.datasets = merged as unknown as Chart['data']['datasets'];
  type Context = { type?: string; raw?: unknown };
  const planned = (context: Context) => (context.type === 'data' ? byLastPoint.get(context.raw) : undefined);
  const easing = 'easeOutCubic' as const;
  chart.options.animation = { duration: LAST_POINT_MOVE_MS, easing };
  chart.options.animations = {
    numbers: { duration: 0 },
    colors: { duration: 0 },
    x: {
      type: 'number',
      easing,
      duration: (context: Context) => (planned(context)?.kind === 'append' ? LAST_POINT_MOVE_MS : 0),
      from: (context: Context) =>
        planned(context)?.kind === 'append' ? chart.chartArea.right + APPEND_START_OFFSET_PX : undefined,
    },
    y: {
      type: 'number',
      easing,
      duration: (context: Context) => (planned(context) ? LAST_POINT_MOVE_MS : 0),
      from: (context: Context) => {
        const animation = planned(context);
        return animation ? chart.scales['y'].getPixelForValue(animation.from.value) : undefined;
      },
    },
  } as unknown as NonNullable<Chart['options']['animations']>;
  chart.update();
  const points: LastPointPulse['points'] = [];
  merged.forEach((dataset, index) => {
    const animation = dataset.itemId ? plan.get(dataset.itemId) : undefined;
    const element = chart.getDatasetMeta(index).data.at(-1);
    if (animation && element) {
      const radius = Number(dataset['pointRadius'] ?? 0);
      points.push({ element, color: String(dataset['borderColor']), radius });
    }
  });
  pulses.set(chart, { started: performance.now(), points });
  // The plan lasts one update: later updates (hover, resize, legend) are drawn at once.
  requestAnimationFrame(() => {
    chart.options.animation = false;
  });
  return [...plan].map(([itemId, animation]) => `${itemId}:${animation.kind}`).join(',');
}

/**
 * The chart's fonts at a zoom scale. Plain objects rather than scriptable options: Chart.js
 * resolves a scriptable font again for every tick on every layout and draw, which cost more
 * than drawing the lines.
 */
function chartFonts(scale: number) {
  const size = (base: number) => Math.round(base * scale);
  return {
    axis: { size: size(11) },
    legend: { size: size(12) },
    tooltipBody: { size: size(12) },
    tooltipTitle: { size: size(12), weight: 600 },
    tooltipFooter: { size: size(11) },
  };
}

/** Sets the fonts for the view's zoom scale; the caller updates the chart. */
export function applyChartFonts(chart: Chart, view: ChartViewState): void {
  const fonts = chartFonts(view.scale);
  const { scales, plugins } = chart.options;
  for (const id of ['x', 'y']) {
    const ticks = scales?.[id]?.ticks;
    if (ticks) {
      ticks.font = fonts.axis;
    }
  }
  if (plugins?.legend?.labels) {
    plugins.legend.labels.font = fonts.legend;
  }
  if (plugins?.tooltip) {
    plugins.tooltip.bodyFont = fonts.tooltipBody;
    plugins.tooltip.titleFont = fonts.tooltipTitle;
    plugins.tooltip.footerFont = fonts.tooltipFooter;
  }
}

export function createPriceChart(canvas: HTMLCanvasElement, handlers: PriceChartHandlers, view: ChartViewState): Chart {
  const fonts = chartFonts(view.scale);
  const valueText = (value: number) =>
    view.comparison ? `${fixedText(value, 2, 2, handlers.locale())}%` : fixedText(value, 2, 4, handlers.locale());

  const chart = new Chart(canvas, {
    type: 'line',
    data: { datasets: [] },
    plugins: [
      markerHover,
      volumeBarsOverlay,
      txMarkerOverlay,
      yearBoundaryOverlay,
      lastPointPulseOverlay,
      tooltipKeyNote,
      crosshairOverlay(view, { time: (time) => pointTimeText(time, handlers.locale()), value: valueText }),
    ],
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      // Points carry their times as numbers and come ordered: nothing to parse or sort.
      parsing: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      scales: {
        x: {
          type: 'time',
          time: { minUnit: 'minute' },
          grid: { color: GRID_COLOR },
          // Centuries get ticks at round years rather than wherever the first year fell.
          afterBuildTicks: (scale) => {
            const years = roundYearTicks(scale.min, scale.max, MAX_X_TICKS);
            if (years) {
              scale.ticks = years.map((value) => ({ value, major: false }));
            }
          },
          ticks: {
            maxTicksLimit: MAX_X_TICKS,
            major: { enabled: true },
            font: fonts.axis,
            // Every candidate is measured at its widest; the kept ones get their labels below.
            callback: (value) => fullTickLabel(Number(value), handlers.locale()),
          },
          afterUpdate: (scale) => {
            const labels = formatTickByDeltaLocal(scale.ticks, handlers.locale());
            scale.ticks.forEach((tick, index) => (tick.label = labels[index]));
            // The sizes measured for the provisional labels are stale now.
            (scale as unknown as { _labelSizes: unknown })._labelSizes = null;
            if (scale.options.display) {
              canvas.dataset['xLabels'] = labels.join('|');
            } else {
              delete canvas.dataset['xLabels'];
            }
          },
        },
        y: {
          position: 'left',
          grid: { color: GRID_COLOR },
          ticks: { font: fonts.axis, callback: (value) => valueText(Number(value)) },
        },
        yVolume: { display: false, beginAtZero: true },
        yTx: { display: false, min: 0, max: 1 },
      },
      plugins: {
        decimation: { enabled: true, algorithm: 'lttb', samples: 500, threshold: 500 },
        legend: {
          labels: {
            usePointStyle: true,
            pointStyle: 'circle',
            font: fonts.legend,
            filter: (item, data) => !!(data.datasets[item.datasetIndex ?? -1] as unknown as PriceChartDataset)?.itemId,
            generateLabels: (target) =>
              Chart.defaults.plugins.legend.labels.generateLabels(target).map((label) => {
                const dataset = datasetOf(target, label.datasetIndex ?? 0);
                if (!dataset.itemId) {
                  return label;
                }
                // Judged on every quote, not on the thinned copy the chart draws.
                const all = (dataset as { _data?: PlotPoint[] })._data ?? (dataset.data as PlotPoint[]);
                const points = visiblePoints(target, all);
                return { ...label, text: buildLegendLabelLocal(dataset.label, points, handlers.locale()) };
              }),
          },
        },
        tooltip: {
          mode: 'priceChart',
          intersect: false,
          bodyFont: fonts.tooltipBody,
          titleFont: fonts.tooltipTitle,
          footerFont: fonts.tooltipFooter,
          usePointStyle: (context) => tooltipShowsMarker(context.chart, context.tooltip.dataPoints),
          filter: (item: TooltipItem<'line'>, _index, items) => {
            const marker = items.find((entry) => datasetOf(item.chart, entry.datasetIndex).txMarker);
            if (marker) {
              return item === marker;
            }
            return !!datasetOf(item.chart, item.datasetIndex).itemId;
          },
          callbacks: {
            title: (items) => {
              const point = items[0]?.raw as PlotPoint | undefined;
              if (!point) {
                return '';
              }
              return pointTimeText(point.x, handlers.locale());
            },
            labelPointStyle: (item) => {
              const dataset = datasetOf(item.chart, item.datasetIndex);
              if (!dataset.txMarker) {
                return { pointStyle: 'rect', rotation: 0 };
              }
              const symbol = dataset.txSymbols?.[item.dataIndex] ?? '';
              return {
                pointStyle: markerPointStyle(symbol, markerColors(dataset, item.dataIndex).border, view),
                rotation: 0,
              };
            },
            label: (item) => {
              const dataset = datasetOf(item.chart, item.datasetIndex);
              if (dataset.txMarker) {
                return dataset.txTooltips?.[item.dataIndex] ?? '';
              }
              const point = item.raw as PlotPoint;
              const locale = handlers.locale();
              if (point.concretePrice === null || !Number.isFinite(point.concretePrice)) {
                return `${dataset.label}: ${fixedText(point.y, 2, 2, locale)}%`;
              }
              const lines = [`${dataset.label}: ${fixedText(point.concretePrice, 2, 4, locale)}`];
              if (point.concreteVolume !== null && Number.isFinite(point.concreteVolume)) {
                lines.push(`Volume: ${fixedText(point.concreteVolume, 0, 0, locale)}`);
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
            onZoomStart: ({ chart: target }) => {
              handlers.onZoomStart();
              hoverOf(target).marker = null;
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
      const point = (datasetOf(chart, near.datasetIndex).data as PlotPoint[])[near.index];
      if (point) {
        handlers.onDblClick(near.datasetIndex, 'quote', new Date(point.x).toISOString());
      }
    }
  });
  return chart;
}

export type { ChartEvent };
