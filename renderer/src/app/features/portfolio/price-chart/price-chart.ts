/**
 * The price chart below the portfolio table: stored quotes of the selected items (one item
 * with volume, transaction markers and break-even; several as a comparison in percent), a
 * range selector, drag zoom with Reset, double-click to open the item, a small context menu.
 *
 *   <app-price-chart [selectedItems]="chartItems()" [zoomScale]="zoom() / 100" (itemDblClick)="open($event)" />
 */
import {
  afterNextRender,
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  effect,
  ElementRef,
  inject,
  input,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { Chart } from 'chart.js';
import { BackendService } from '../../../core/backend/backend';
import { CASH_ITEM_ID } from '../../../core/records/system-items';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { PersistedRangeStore } from './persisted-range-store';
import { buildChartDatasets, PriceChartDataset } from './price-chart-datasets';
import {
  ChartRange,
  clampZoomScale,
  LastPointAnimation,
  LastPointNote,
  noteLastPoint,
  planLastPointAnimations,
  PlotPoint,
  QuoteHistoryCache,
  resolveRangeWindow,
  SELECTABLE_RANGES,
  selectionSignature,
} from './price-chart-logic';
import {
  applyChartFonts,
  ChartViewState,
  createPriceChart,
  PriceChartHandlers,
  updateDatasets,
} from './price-chart-setup';
import { dateText } from '../../../shared/format/intl-formats';

export interface ChartItemDblClick {
  item: InvestmentItem;
  kind: 'item' | 'quote' | 'transaction';
  at: string | null;
}

export const CHART_LOADING_OVERLAY_DELAY_MS = 300;
export const SLOW_CHART_LOAD_MS = 250;

@Component({
  selector: 'app-price-chart',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './price-chart.html',
  styleUrl: './price-chart.scss',
  host: { '[attr.data-datasets]': 'datasetLabels()', '[attr.data-builds]': 'builds()' },
})
export class PriceChart {
  readonly selectedItems = input<readonly InvestmentItem[]>([]);
  readonly zoomScale = input(1);
  readonly itemDblClick = output<ChartItemDblClick>();

  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly locale = inject(LocaleService);
  private readonly canvas = viewChild.required<ElementRef<HTMLCanvasElement>>('canvas');

  protected readonly ranges = SELECTABLE_RANGES;
  protected readonly activeRange = signal<ChartRange>('Max');
  protected readonly zoomWindow = signal<{ min: number; max: number } | null>(null);
  protected readonly hasData = signal(false);
  /** A loaded selection with nothing to draw: a message instead of an empty grid. */
  protected readonly empty = signal(false);
  protected readonly overlayShown = signal(false);
  /** Until the first selection has been drawn, an empty grid would flash where its lines come. */
  private readonly firstDrawn = signal(false);
  protected readonly canvasHidden = computed(() => !this.firstDrawn() && this.selectedItems().length > 0);
  protected readonly menu = signal<{ x: number; y: number } | null>(null);
  protected readonly controlsOpen = signal(false);
  protected readonly scale = computed(() => clampZoomScale(this.zoomScale()));
  protected readonly singleItem = computed(() => (this.selectedItems().length === 1 ? this.selectedItems()[0] : null));
  protected readonly zoomLabel = computed(() => {
    const zoom = this.zoomWindow();
    if (!zoom) {
      return '';
    }
    const options = { year: 'numeric', month: 'short', day: 'numeric' } as const;
    const locale = this.locale.current();
    return `${dateText(locale, options, zoom.min)} – ${dateText(locale, options, zoom.max)}`;
  });

  private chart: Chart | null = null;
  private readonly view: ChartViewState = { scale: 1, comparison: false, pointStyles: new Map() };
  private pending: { datasets: PriceChartDataset[]; comparison: boolean; maxVolume: number | null } | null = null;
  private readonly cache = new QuoteHistoryCache();
  private readonly rangeStore = new PersistedRangeStore(
    () => this.backend.getSettings(),
    (settings) => this.backend.saveSettings(settings),
    () => this.backend.getCurrentSettings(),
  );
  private loadVersion = 0;
  private loadDepth = 0;
  private overlayTimer: ReturnType<typeof setTimeout> | null = null;
  private skipSignature: string | null = null;
  private lastSignature = '';
  private suppressZoomComplete = false;
  /** The last point of each shown quote line, as built (the chart's own copy may be thinned). */
  private shownLastPoints = new Map<string, LastPointNote>();

  /** Loads so far and the shown datasets' labels; the page's tests read them off the element. */
  protected readonly builds = signal(0);
  protected readonly datasetLabels = signal('');

  constructor() {
    afterNextRender(() => {
      this.view.scale = this.scale();
      this.chart = createPriceChart(this.canvas().nativeElement, this.handlers(), this.view);
      if (this.pending) {
        const { datasets, comparison, maxVolume } = this.pending;
        this.pending = null;
        this.applyDatasets(datasets, comparison, maxVolume);
      }
      // Text measured before the web fonts arrived is measured again.
      void document.fonts?.ready.then(() => this.chart?.update('none'));
    });
    // A new selection: its own load with the persisted range and no zoom.
    effect(() => {
      const signature = selectionSignature(this.selectedItems());
      untracked(() => void this.onSelectionChanged(signature));
    });
    // Stored quotes changed: reload, except after a portfolio reload that the selection handles.
    effect(() => {
      const fetched = this.quotes.lastFetch();
      const ids = this.quotes.lastFetchItemIds();
      untracked(() => {
        const signature = selectionSignature(this.selectedItems());
        if (fetched === null) {
          return;
        }
        if (signature === this.skipSignature && ids.length === 0) {
          this.skipSignature = null;
          return;
        }
        this.cache.clear();
        if (this.selectedItems().length > 0) {
          void this.buildChart({ animate: true, resetZoom: false });
        }
      });
    });
    effect(() => {
      const scale = this.scale();
      this.locale.locale();
      if (scale !== this.view.scale) {
        this.view.pointStyles.clear();
      }
      this.view.scale = scale;
      if (this.chart) {
        applyChartFonts(this.chart, this.view);
        this.chart.update('none');
      }
    });
    inject(DestroyRef).onDestroy(() => {
      this.clearOverlayTimer();
      this.cache.clear();
      this.chart?.destroy();
      this.chart = null;
    });
  }

  /** After an item's name, symbol, colour or system flag changed. */
  forceRefreshAfterItemUpdate(): void {
    this.cache.clear();
    void this.buildChart({ animate: true, resetZoom: false });
  }

  protected onRangeChange(event: Event): void {
    this.setRange((event.target as HTMLSelectElement).value);
  }

  protected setRange(value: string): void {
    const range = value as ChartRange;
    if (range === 'Custom' || !SELECTABLE_RANGES.includes(range)) {
      return;
    }
    this.zoomWindow.set(null);
    this.activeRange.set(range);
    void this.rangeStore.persist(range);
    void this.buildChart({ animate: false, resetZoom: true });
  }

  protected resetZoom(): void {
    this.menu.set(null);
    this.zoomWindow.set(null);
    this.activeRange.set('Max');
    this.resetChartZoom();
  }

  protected openContextMenu(event: MouseEvent): void {
    event.preventDefault();
    if (!(this.singleItem() || this.zoomWindow())) {
      return;
    }
    const host = (event.currentTarget as HTMLElement).getBoundingClientRect();
    const height = this.singleItem() ? (this.zoomWindow() ? 186 : 150) : 52;
    const x = Math.max(0, Math.min(event.clientX - host.left, host.width - 168 - 4));
    const y = Math.max(0, Math.min(event.clientY - host.top, host.height - height - 4));
    this.menu.set({ x, y });
  }

  protected chooseMenu(kind: 'item' | 'quote' | 'transaction'): void {
    const item = this.singleItem();
    this.menu.set(null);
    if (item) {
      this.itemDblClick.emit({ item, kind, at: null });
    }
  }

  private async onSelectionChanged(signature: string): Promise<void> {
    if (signature === this.lastSignature && this.builds() > 0) {
      return;
    }
    this.lastSignature = signature;
    this.skipSignature = signature;
    const version = ++this.loadVersion;
    const range = await this.rangeStore.read();
    if (version !== this.loadVersion) {
      return;
    }
    this.activeRange.set(range);
    this.zoomWindow.set(null);
    await nextFrame();
    await this.buildChart({ animate: false, resetZoom: true, version });
  }

  private async buildChart(options: { animate: boolean; resetZoom: boolean; version?: number }): Promise<void> {
    const version = options.version ?? ++this.loadVersion;
    this.loadVersion = Math.max(this.loadVersion, version);
    const items = this.selectedItems();
    const started = performance.now();
    if (items.length === 0) {
      this.applyDatasets([], false, null);
      this.zoomWindow.set(null);
      this.firstDrawn.set(true);
      return;
    }
    this.builds.update((count) => count + 1);
    const showOverlay = !options.animate || !this.hasData();
    const before = options.animate ? this.shownLastPoints : null;
    this.beginLoading(showOverlay);
    try {
      const range = this.activeRange() === 'Custom' ? 'Max' : this.activeRange();
      const window = resolveRangeWindow(range, new Date());
      const single = items.length === 1 && !items[0].isSystem ? items[0] : null;
      const holdingCall = single ? this.backend.getQtyAndCost(single.id) : Promise.resolve(null);
      const transactions = single ? (this.portfolio.transactions().get(single.id) ?? []) : [];
      const histories = await Promise.all(
        items.map((item) =>
          this.cache.get(item.id, window.from, window.to, () =>
            this.backend.getQuoteHistory(item.id, window.from, window.to),
          ),
        ),
      );
      const holding = await holdingCall;
      if (version !== this.loadVersion) {
        return;
      }
      const drawStart = performance.now();
      const built = buildChartDatasets({
        items,
        histories,
        transactions,
        holding,
        window: { from: window.from, to: new Date().toISOString() },
        locale: this.locale.current(),
      });
      const plan = before ? planLastPointAnimations(before, this.lastPoints(built.datasets)) : new Map();
      this.applyDatasets(built.datasets, built.comparison, built.maxVolume, plan);
      // From loaded rows to a drawn chart, for profiling and the page benchmark.
      performance.measure('price-chart-draw', { start: drawStart });
      this.hasData.set(built.hasData);
      if (options.resetZoom) {
        this.zoomWindow.set(null);
        if (this.activeRange() === 'Custom') {
          this.activeRange.set('Max');
        }
        setTimeout(() => this.resetChartZoom(), 0);
      }
    } catch (error) {
      // The previous lines stay on screen.
      console.warn('[price-chart] failed to load chart data:', error);
    } finally {
      this.endLoading();
      this.firstDrawn.set(true);
      const elapsed = performance.now() - started;
      if (elapsed >= SLOW_CHART_LOAD_MS) {
        console.warn(`[price-chart][perf] buildChart ${Math.round(elapsed)} ms`);
      }
    }
  }

  /** The last point of every quote line, before and after a rebuild. */
  private lastPoints(datasets: readonly PriceChartDataset[] | undefined): Map<string, LastPointNote> {
    const notes = new Map<string, LastPointNote>();
    for (const dataset of datasets ?? []) {
      const note = dataset.itemId ? noteLastPoint(dataset.data as PlotPoint[]) : null;
      if (dataset.itemId && note) {
        notes.set(dataset.itemId, note);
      }
    }
    return notes;
  }

  private applyDatasets(
    datasets: PriceChartDataset[],
    comparison: boolean,
    maxVolume: number | null,
    plan: ReadonlyMap<string, LastPointAnimation> = new Map(),
  ): void {
    const chart = this.chart;
    if (!chart) {
      this.pending = { datasets, comparison, maxVolume };
      return;
    }
    this.view.comparison = comparison;
    const drawable = datasets.some((dataset) => dataset.data.length > 0);
    this.empty.set(!drawable && this.selectedItems().length > 0);
    // Without points the axes would only show a made-up day and 0 to 1.
    for (const id of ['x', 'y']) {
      const scale = chart.options.scales?.[id];
      if (scale) {
        scale.display = drawable;
      }
    }
    this.datasetLabels.set(
      datasets
        .filter((dataset) => dataset.data.length > 0)
        .map((dataset) => dataset.label)
        .join('|'),
    );
    const volume = chart.options.scales?.['yVolume'];
    if (volume) {
      volume.max = maxVolume !== null ? maxVolume * 4 : undefined;
    }
    this.shownLastPoints = this.lastPoints(datasets);
    const animated = updateDatasets(chart, datasets, plan);
    if (animated) {
      chart.canvas.dataset['animation'] = animated;
    }
  }

  private resetChartZoom(): void {
    // Resetting an unzoomed chart would only lay it out and draw it a second time.
    if (!this.chart?.isZoomedOrPanned()) {
      return;
    }
    this.suppressZoomComplete = true;
    try {
      this.chart.resetZoom('none');
    } finally {
      this.suppressZoomComplete = false;
    }
  }

  private handlers(): PriceChartHandlers {
    return {
      locale: () => this.locale.current(),
      onZoomStart: () => this.menu.set(null),
      onZoomComplete: (min, max) => {
        if (this.suppressZoomComplete) {
          return;
        }
        if (Number.isFinite(min) && Number.isFinite(max) && max > min) {
          this.zoomWindow.set({ min, max });
          this.activeRange.set('Custom');
        } else {
          this.zoomWindow.set(null);
          if (this.activeRange() === 'Custom') {
            this.activeRange.set('Max');
          }
        }
      },
      onDblClick: (datasetIndex, kind, at) => {
        const items = this.selectedItems();
        const dataset = this.chart?.data.datasets[datasetIndex] as { itemId?: string } | undefined;
        const item = items.find((entry) => entry.id === dataset?.itemId) ?? items[datasetIndex] ?? items[0];
        if (!item) {
          return;
        }
        const resolved = kind === 'transaction' || item.id === CASH_ITEM_ID ? 'transaction' : 'quote';
        this.itemDblClick.emit({ item, kind: resolved, at });
      },
    };
  }

  private beginLoading(showOverlay: boolean): void {
    this.loadDepth += 1;
    if (showOverlay && this.overlayTimer === null && !this.overlayShown()) {
      this.overlayTimer = setTimeout(() => {
        this.overlayTimer = null;
        if (this.loadDepth > 0) {
          this.overlayShown.set(true);
        }
      }, CHART_LOADING_OVERLAY_DELAY_MS);
    }
  }

  private endLoading(): void {
    this.loadDepth = Math.max(0, this.loadDepth - 1);
    if (this.loadDepth === 0) {
      this.clearOverlayTimer();
      this.overlayShown.set(false);
    }
  }

  private clearOverlayTimer(): void {
    if (this.overlayTimer !== null) {
      clearTimeout(this.overlayTimer);
      this.overlayTimer = null;
    }
  }
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) =>
    typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 0),
  );
}
