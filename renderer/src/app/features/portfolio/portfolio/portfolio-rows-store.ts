/**
 * The portfolio window's rows: the row model over the shared stores, the per-item metrics
 * maps behind "Last %" and "Interval %", the committed quotes and the metrics refresh queue.
 * Provided by the window, so its state ends with it.
 *
 *   readonly rowsStore = inject(PortfolioRowsStore);
 *   this.rowsStore.rows();  this.rowsStore.setTimeframe('3m');
 */
import { computed, effect, inject, Injectable, OnDestroy, signal, untracked } from '@angular/core';
import { figureUpTo, type ListFigures } from '../../../core/logic/booking-lists';
import type { PriceEntry } from '../../../core/logic/portfolio-math';
import type { Transaction } from '../../../core/records/records.generated';
import {
  buildMetricsRefreshRequest,
  MetricsRefreshQueue,
  MetricsRefreshRequest,
  partialMetricsItems,
} from '../../../core/logic/metrics-refresh-queue';
import {
  buildPortfolioRows,
  computeMetricPercentages,
  dividendsWhileHeld,
  hasMetrics,
  realizedDividendsByItem,
  RowCache,
  totalInvestPctByItem,
  updateCommittedQuotes,
} from '../../../core/logic/portfolio-rows';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { quoteErrorOf, QuotesService } from '../../../core/stores/quotes';
import { DEFAULT_TIMEFRAME } from './portfolio-window-logic';

type NumberMap = ReadonlyMap<string, number | null>;
type TextMap = ReadonlyMap<string, string | null>;

@Injectable()
export class PortfolioRowsStore implements OnDestroy {
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly locale = inject(LocaleService);

  private readonly _timeframe = signal(DEFAULT_TIMEFRAME);
  private readonly _previousPct = signal<NumberMap>(new Map());
  private readonly _previousPctTimespan = signal<TextMap>(new Map());
  private readonly _gainLossPct = signal<NumberMap>(new Map());
  private readonly _gainLossPctTimespan = signal<TextMap>(new Map());
  private readonly _quoteCount = signal<ReadonlyMap<string, number>>(new Map());
  private readonly _latestMs = signal<NumberMap>(new Map());
  private readonly _committed = signal<ReadonlyMap<string, PriceEntry>>(new Map());
  private readonly _metricsAnswered = signal(false);
  private contextId = 0;
  /** The latest full metrics read of this portfolio: its key and when it was sent. */
  private lastFullRead: { key: string; sentAt: number } | null = null;

  readonly timeframe = this._timeframe.asReadonly();
  readonly previousPctTimespan = this._previousPctTimespan.asReadonly();
  readonly gainLossPctTimespan = this._gainLossPctTimespan.asReadonly();
  readonly quoteCount = this._quoteCount.asReadonly();
  readonly metricsAnswered = this._metricsAnswered.asReadonly();

  // Kept per booking list: a booking recomputes the dividends of the items it changed only.
  private readonly heldByList: ListFigures<number | undefined> = new WeakMap();
  private readonly realizedByList: ListFigures<number | undefined> = new WeakMap();
  private readonly dividendsHeld = computed(() =>
    perItem(this.portfolio.transactions(), this.portfolio.bookingsTimestamp(), this.heldByList, dividendsWhileHeld),
  );
  readonly realizedDividends = computed(() =>
    perItem(
      this.portfolio.transactions(),
      this.portfolio.bookingsTimestamp(),
      this.realizedByList,
      realizedDividendsByItem,
    ),
  );

  /** The rows of the previous pass, reused for items whose inputs are all the same. */
  private readonly rowCache: RowCache = new Map();

  readonly rows = computed(() => {
    // The maps are read once: a signal read per row costs more than the row itself.
    const quotes = this.quotes.quotes();
    const fetchErrors = this.quotes.fetchErrors();
    return buildPortfolioRows(
      {
        items: this.portfolio.items(),
        derived: this.portfolio.derived(),
        cashBalance: this.portfolio.currentCashBalance(),
        now: this.portfolio.currentTimestamp(),
        quotes,
        committed: this._committed(),
        metricsLatestMs: this._latestMs(),
        previousPct: this._previousPct(),
        gainLossPct: this._gainLossPct(),
        dividendsHeld: this.dividendsHeld(),
        loadingIds: this.quotes.loading(),
        errorFor: (id) => quoteErrorOf(quotes.get(id)),
        fetchErrorFor: (id) => fetchErrors.get(id),
      },
      this.rowCache,
    );
  });
  readonly totalInvestPct = computed(() => totalInvestPctByItem(this.rows(), this.realizedDividends()));

  private readonly queue = new MetricsRefreshQueue({
    execute: (request) => this.runRequest(request),
    contextId: () => this.contextId,
    onProgressBatch: (ids) => this.requestForItemIds(ids, true),
  });

  constructor() {
    // Keeps the price a row shows tied to the metrics its percentages belong to.
    effect(() => {
      const items = this.portfolio.items();
      const quotes = this.quotes.quotes();
      const latest = this._latestMs();
      const current = untracked(this._committed);
      const next = updateCommittedQuotes(current, items, quotes, latest);
      // An unchanged map keeps its identity, so the rows are not built again for nothing.
      if (next !== current) {
        this._committed.set(next);
      }
    });
    // A changed item list or timeframe: a full refresh once prices have been loaded.
    effect(() => {
      this.portfolio.items();
      this._timeframe();
      if (untracked(this.quotes.lastFetch) !== null) {
        untracked(() => this.requestFull());
      }
    });
    // Every completed quote load or store: a forced refresh for the items it names, unless a full
    // read sent after the change covers them (at start-up, the views' reload and the first read
    // of the stored prices announce the same loaded portfolio).
    effect(() => {
      const fetched = this.quotes.lastFetch();
      const ids = this.quotes.lastFetchItemIds();
      if (fetched !== null) {
        untracked(() => {
          const changedAt = this.quotes.lastFetchChangedAt;
          if (ids.length > 0) {
            this.requestForItemIds(ids, true, changedAt);
          } else {
            this.requestFull(true, changedAt);
          }
        });
      }
    });
    // A write changed bookings: the metrics of the rows it touched (the Total's among them).
    effect(() => {
      const change = this.portfolio.bookingsChanged();
      if (change !== null) {
        untracked(() => this.requestForItemIds(change.itemIds, true));
      }
    });
  }

  ngOnDestroy(): void {
    this.queue.reset();
  }

  setTimeframe(timeframe: string): void {
    if (timeframe !== this._timeframe()) {
      this._timeframe.set(timeframe);
    }
  }

  /** A result of a running update: batched into one partial refresh. */
  addProgressItem(itemId: string): void {
    this.queue.addProgressItem(itemId);
  }

  whenIdle(): Promise<void> {
    return this.queue.whenIdle();
  }

  /** `changedAt`: when the data changed that forces the read (the page's clock). */
  requestFull(force = false, changedAt?: number): void {
    const items = this.portfolio.items();
    const request = buildMetricsRefreshRequest(this._timeframe(), items, items, this.contextId);
    const covered =
      changedAt !== undefined && this.lastFullRead?.key === request.key && this.lastFullRead.sentAt >= changedAt;
    this.queue.enqueue(request, force && !covered);
  }

  requestForItemIds(ids: readonly string[], force = false, changedAt?: number): void {
    const items = this.portfolio.items();
    const partial = partialMetricsItems(ids, items);
    if (partial === null) {
      this.requestFull(force, changedAt);
      return;
    }
    this.queue.enqueue(buildMetricsRefreshRequest(this._timeframe(), partial, items, this.contextId), force);
  }

  /** A portfolio change: new context, nothing pending, every map empty. */
  reset(): void {
    this.contextId += 1;
    this.lastFullRead = null;
    this.queue.reset();
    for (const map of [this._previousPct, this._gainLossPct, this._latestMs]) {
      map.set(new Map());
    }
    this._previousPctTimespan.set(new Map());
    this._gainLossPctTimespan.set(new Map());
    this._quoteCount.set(new Map());
    this._committed.set(new Map());
    this._metricsAnswered.set(false);
  }

  private async runRequest(request: MetricsRefreshRequest): Promise<void> {
    const ids = request.items.map((item) => item.id);
    if (!request.partial) {
      this.lastFullRead = { key: request.key, sentAt: performance.now() };
    }
    const metrics =
      request.partial && ids.length > 0
        ? await this.portfolio.getQuoteMetricsGroupedForItems(request.timeframe, ids)
        : await this.portfolio.getQuoteMetricsGrouped(request.timeframe);
    if (request.contextId !== this.contextId) {
      return;
    }
    const byId = new Map(metrics.map((row) => [row.item_id, row]));
    const locale = this.locale.current();
    const requested = request.partial ? request.items : this.portfolio.items().filter(hasMetrics);
    const update = <T>(current: ReadonlyMap<string, T>, values: Map<string, T>) =>
      request.partial ? new Map([...current, ...values]) : values;
    const previous = new Map<string, number | null>();
    const previousSpan = new Map<string, string | null>();
    const gain = new Map<string, number | null>();
    const gainSpan = new Map<string, string | null>();
    const counts = new Map<string, number>();
    const latest = new Map<string, number | null>();
    for (const item of requested) {
      const row = byId.get(item.id);
      const pct = computeMetricPercentages(row, locale);
      previous.set(item.id, pct.previousPct);
      previousSpan.set(item.id, pct.previousPctTimespan);
      gain.set(item.id, pct.gainLossPct);
      gainSpan.set(item.id, pct.gainLossPctTimespan);
      counts.set(item.id, row?.quote_count ?? 0);
      const latestMs = row?.latest_timestamp ? Date.parse(row.latest_timestamp) : Number.NaN;
      latest.set(item.id, Number.isNaN(latestMs) ? null : latestMs);
    }
    this._previousPct.update((current) => update(current, previous));
    this._previousPctTimespan.update((current) => update(current, previousSpan));
    this._gainLossPct.update((current) => update(current, gain));
    this._gainLossPctTimespan.update((current) => update(current, gainSpan));
    this._quoteCount.update((current) => update(current, counts));
    this._latestMs.update((current) => update(current, latest));
    this._metricsAnswered.set(true);
  }
}

/** A figure of the whole portfolio taken item by item, each kept with its booking list. */
function perItem(
  transactions: ReadonlyMap<string, readonly Transaction[]>,
  at: Date,
  cache: ListFigures<number | undefined>,
  figures: (transactions: ReadonlyMap<string, readonly Transaction[]>, at: Date) => Map<string, number>,
): Map<string, number> {
  const result = new Map<string, number>();
  for (const [itemId, list] of transactions) {
    const value = figureUpTo(cache, list, at.getTime(), (bookings) =>
      figures(new Map([[itemId, bookings]]), at).get(itemId),
    );
    if (value !== undefined) {
      result.set(itemId, value);
    }
  }
  return result;
}
