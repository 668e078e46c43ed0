/**
 * The latest price of every item, the "Update Quotes" run with its progress and per-item
 * errors, and the reload of prices from stored quotes after every change.
 *
 *   const quotes = inject(QuotesService);
 *   const completed = await quotes.refreshAll(portfolio.items(), portfolio.servers());
 *   quotes.priceFor('42');
 */
import { computed, inject, Injectable, signal } from '@angular/core';
import { BackendService } from '../backend/backend';
import type { InvestmentItemInput, QuoteProgress, QuoteResult, QuoteServerInput } from '../records/front-records';
import { TOTAL_ITEM_ID } from '../records/system-items';
import { describeError, PortfolioDataErrorsService } from './portfolio-data-errors';
import type { PriceEntry } from '../logic/portfolio-math';
import type { LatestPrice, QuoteHistoryRowIn } from '../records/records.generated';

/** From this many changed items on, one reload of every price is cheaper than a partial one. */
export const FULL_PRICE_REFRESH_THRESHOLD = 40;
/** Shortest time between two reloads of the Total's price during an update run. */
export const TOTAL_PRICE_REFRESH_MIN_INTERVAL_MS = 200;

export interface QuoteEntry extends PriceEntry {
  price: number | null;
  timestamp: Date;
  symbol?: string;
  open?: number | null;
  low?: number | null;
  high?: number | null;
  volume?: number | null;
  error?: string | null;
}

export type StartupQuoteLoadingProgress = 'idle' | 'loading' | 'complete';

interface Deferred {
  promise: Promise<void>;
  resolve: () => void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

function distinctIds(ids: readonly string[]): string[] {
  return [...new Set(ids.filter((id) => typeof id === 'string' && id !== ''))];
}

function withTotal(ids: readonly string[]): string[] {
  return distinctIds([...ids, TOTAL_ITEM_ID]);
}

function newRequestId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

function entryOf(price: LatestPrice): QuoteEntry {
  return { price: price.price, timestamp: new Date(price.timestamp) };
}

/** The error of a latest result that brought no price. */
export function quoteErrorOf(entry: QuoteEntry | undefined): string | undefined {
  return entry && entry.price === null ? (entry.error ?? undefined) : undefined;
}

interface ItemResult {
  itemId: string;
  result: QuoteResult;
}

/**
 * What is left of `intervalMs` since `since` (a Date.now() value): a clock set back waits one
 * interval at most, not until it has caught up.
 */
function restOfInterval(since: number, intervalMs: number): number {
  return Math.min(intervalMs, Math.max(0, since + intervalMs - Date.now()));
}

/** Longest wait for a frame: a hidden web view may deliver none. */
export const RESULT_BATCH_MAX_WAIT_MS = 50;
/**
 * Shortest time between two applications of results during a run. Each one redraws the
 * changed rows, the Total, the progress text and starts a metrics request; a few a second
 * keep the table visibly moving at a fraction of the cost of one per frame.
 */
export const RESULT_BATCH_MIN_INTERVAL_MS = 200;

/**
 * Collects results and hands them over together: the first at the next frame, the later ones
 * at the next frame at least `RESULT_BATCH_MIN_INTERVAL_MS` after the previous hand-over.
 */
class ResultBatch {
  private results: ItemResult[] = [];
  private readonly ids = new Set<string>();
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastAppliedAt: number | null = null;

  constructor(private readonly apply: (results: readonly ItemResult[]) => void) {}

  has(itemId: string): boolean {
    return this.ids.has(itemId);
  }

  add(itemId: string, result: QuoteResult): void {
    this.results.push({ itemId, result });
    this.ids.add(itemId);
    if (this.timer !== null || this.frame !== null) {
      return;
    }
    const wait = this.lastAppliedAt === null ? 0 : restOfInterval(this.lastAppliedAt, RESULT_BATCH_MIN_INTERVAL_MS);
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.atNextFrame();
      }, wait);
    } else {
      this.atNextFrame();
    }
  }

  private atNextFrame(): void {
    this.timer = setTimeout(() => this.flush(), RESULT_BATCH_MAX_WAIT_MS);
    if (typeof requestAnimationFrame === 'function') {
      this.frame = requestAnimationFrame(() => this.flush());
    }
  }

  flush(): void {
    this.cancel();
    const results = this.results;
    if (results.length === 0) {
      return;
    }
    this.results = [];
    this.ids.clear();
    this.lastAppliedAt = Date.now();
    this.apply(results);
  }

  cancel(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.frame !== null) {
      cancelAnimationFrame(this.frame);
      this.frame = null;
    }
  }
}

@Injectable({ providedIn: 'root' })
export class QuotesService {
  private readonly backend = inject(BackendService);
  private readonly errors = inject(PortfolioDataErrorsService);

  private readonly _quotes = signal<ReadonlyMap<string, QuoteEntry>>(new Map());
  private readonly _fetchErrors = signal<ReadonlyMap<string, string>>(new Map());
  private readonly _loading = signal<ReadonlySet<string>>(new Set());
  private readonly _completed = signal(0);
  private readonly _total = signal(0);
  private readonly _lastFetch = signal<Date | null>(null);
  private readonly _lastFetchItemIds = signal<readonly string[]>([]);
  private readonly _lastFetchIssueCount = signal(0);
  private lastChangeAt = 0;
  private readonly _startupProgress = signal<StartupQuoteLoadingProgress>('idle');

  readonly quotes = this._quotes.asReadonly();
  readonly fetchErrors = this._fetchErrors.asReadonly();
  readonly loading = this._loading.asReadonly();
  readonly completed = this._completed.asReadonly();
  readonly total = this._total.asReadonly();
  readonly lastFetch = this._lastFetch.asReadonly();
  /**
   * When the change that the latest `lastFetch` announces was made (the page's clock). A read of
   * the stored prices announces what was stored when the read began, so a view that read the same
   * data after that moment need not read it again.
   */
  get lastFetchChangedAt(): number {
    return this.lastChangeAt;
  }
  readonly lastFetchItemIds = this._lastFetchItemIds.asReadonly();
  readonly lastFetchIssueCount = this._lastFetchIssueCount.asReadonly();
  readonly startupQuoteLoadingProgress = this._startupProgress.asReadonly();
  private readonly refreshing = computed(() => this._loading().size > 0);

  private portfolioGeneration = 0;
  private cancelActiveRefresh: (() => void) | null = null;
  private activeRefreshId: string | null = null;
  private totalPriceRefreshQueue: Promise<void> = Promise.resolve();
  private totalPriceRefreshTimer: ReturnType<typeof setTimeout> | null = null;
  private totalPriceRefreshLastTriggeredAt = 0;
  private totalPriceRefreshDeferred: Deferred | null = null;

  isRefreshing(): boolean {
    return this.refreshing();
  }

  priceFor(itemId: string): number | null {
    return this._quotes().get(itemId)?.price ?? null;
  }

  /** The error of the item's latest result, when that result brought no price. */
  errorFor(itemId: string): string | undefined {
    return quoteErrorOf(this._quotes().get(itemId));
  }

  fetchErrorFor(itemId: string): string | undefined {
    return this._fetchErrors().get(itemId);
  }

  cancelRefresh(): void {
    this.cancelActiveRefresh?.();
  }

  /**
   * Fetches the items that have a quote server. Resolves true when the run completed (or
   * there was nothing to fetch), false when it was cancelled or superseded.
   */
  async refreshAll(
    items: readonly InvestmentItemInput[],
    servers: readonly QuoteServerInput[],
    onResult?: (itemId: string, result: QuoteResult) => void,
  ): Promise<boolean> {
    const fetchable = items.filter((item) => item.serverId !== null && item.serverId !== undefined);
    const fetchableIds = fetchable.map((item) => item.id);
    console.info(
      '[quotes] refreshAll requested',
      JSON.stringify({
        requestedItemIds: items.map((item) => item.id),
        fetchableItemIds: fetchableIds,
        serverNames: servers.map((server) => server.name),
      }),
    );
    if (fetchable.length === 0) {
      console.warn('[quotes] refreshAll skipped: no fetchable items');
      return true;
    }

    this.cancelActiveRefresh?.();
    const generation = this.portfolioGeneration;
    const requestId = newRequestId();
    this.activeRefreshId = requestId;
    const isCurrent = () => generation === this.portfolioGeneration && this.activeRefreshId === requestId;

    this._total.set(fetchable.length);
    this._completed.set(0);
    this._loading.set(new Set(fetchableIds));
    this.updateFetchErrors((errors) => fetchableIds.forEach((id) => errors.delete(id)));
    const bySymbol = new Map(fetchable.map((item) => [item.symbol, item]));
    const applied = new Set<string>();
    this.resetTotalRefreshState();

    let cancelled = false;
    let endWait!: () => void;
    const cancelledWait = new Promise<'cancelled'>((resolve) => (endWait = () => resolve('cancelled')));

    // Results arrive one event each; they are applied together a few times a second, so a run
    // of hundreds of items copies the price map and redraws the table a handful of times, not
    // once per item or per frame.
    const batch = new ResultBatch((results) => {
      if (isCurrent() && !cancelled) {
        this.takeResults(results, applied, onResult);
      }
    });
    const unsubscribe = this.backend.onQuoteProgress((progress: QuoteProgress) => {
      if (!isCurrent() || cancelled || progress.requestId !== requestId) {
        return;
      }
      const { result } = progress;
      console.info(
        '[quotes] progress event',
        JSON.stringify({
          itemId: progress.itemId,
          symbol: result.symbol ?? null,
          price: result.price ?? null,
          error: result.error ?? null,
        }),
      );
      // A waiting result takes the item out of loading when it is applied.
      if (!this._loading().has(progress.itemId) || batch.has(progress.itemId)) {
        return;
      }
      batch.add(progress.itemId, result);
    });
    this.cancelActiveRefresh = () => {
      if (cancelled) {
        return;
      }
      // Results that came before the cancel still count, as they would have without batching.
      batch.flush();
      cancelled = true;
      this.backend
        .cancelQuoteRefresh(requestId)
        .catch((error: unknown) => console.error('[quotes] backend cancellation failed', error));
      endWait();
    };

    try {
      const outcome = await Promise.race([this.backend.fetchQuotes(fetchable, servers, requestId), cancelledWait]);
      if (!isCurrent()) {
        return false;
      }
      batch.flush();
      if (cancelled || outcome === 'cancelled') {
        console.warn('[quotes] refreshAll cancelled by user');
        this._loading.set(new Set());
        this._completed.set(0);
        this._total.set(0);
        this._lastFetchItemIds.set([]);
        return false;
      }
      const missed: ItemResult[] = [];
      const taken = new Set<string>();
      for (const result of outcome) {
        const item = bySymbol.get(result.symbol);
        if (item && !applied.has(item.id) && !taken.has(item.id)) {
          taken.add(item.id);
          missed.push({ itemId: item.id, result });
        }
      }
      this.takeResults(missed, applied, onResult);
      await this.totalPriceRefreshDeferred?.promise;
      await this.totalPriceRefreshQueue;
      if (!isCurrent() || cancelled) {
        return false;
      }
      const succeeded = outcome.filter((result) => result.price !== null && !result.error).length;
      const failed = outcome.filter((result) => !!result.error).length;
      this._loading.set(new Set());
      this._lastFetchItemIds.set([...fetchableIds, TOTAL_ITEM_ID]);
      this.lastChangeAt = performance.now();
      this._lastFetch.set(new Date());
      this._lastFetchIssueCount.set(failed);
      console.info(
        '[quotes] refreshAll completed',
        JSON.stringify({ requested: fetchable.length, completed: outcome.length, succeeded, failed }),
      );
      return true;
    } catch (error) {
      if (!isCurrent() || cancelled) {
        return false;
      }
      console.error('[quotes] refreshAll failed', error);
      throw error;
    } finally {
      batch.cancel();
      unsubscribe();
      if (isCurrent()) {
        this.cancelActiveRefresh = null;
        this.activeRefreshId = null;
      }
    }
  }

  /**
   * Stores results in one change of each signal; a first result with a price enqueues the
   * Total's reload. `onResult` follows for each, in order.
   */
  private takeResults(
    results: readonly ItemResult[],
    applied: Set<string>,
    onResult?: (itemId: string, result: QuoteResult) => void,
  ): void {
    if (results.length === 0) {
      return;
    }
    const firsts: string[] = [];
    let priced = false;
    const errors = new Map(this._fetchErrors());
    const quotes = new Map(this._quotes());
    for (const { itemId, result } of results) {
      const error = result.error?.trim() ?? '';
      if (error) {
        errors.set(itemId, error);
      } else {
        errors.delete(itemId);
      }
      const previous = quotes.get(itemId);
      const entry: QuoteEntry = { ...result, price: result.price ?? null };
      // A failed update keeps showing the last known price.
      if (entry.price === null && previous && previous.price !== null && previous.timestamp) {
        entry.price = previous.price;
        entry.timestamp = previous.timestamp;
      }
      quotes.set(itemId, entry);
      if (!applied.has(itemId)) {
        applied.add(itemId);
        firsts.push(itemId);
        priced ||= result.price !== null && result.price !== undefined && !result.error;
      }
    }
    this._fetchErrors.set(errors);
    this._quotes.set(quotes);
    if (firsts.length > 0) {
      this._completed.update((count) => count + firsts.length);
      this.removeLoading(firsts);
    }
    if (priced) {
      void this.enqueueTotalPriceRefresh();
    }
    for (const { itemId, result } of results) {
      onResult?.(itemId, result);
    }
  }

  /**
   * The backend refreshes the Total's stored value after every stored quote; bursts of results
   * reload the Total's price at most once per interval. Resolves after the next reload.
   */
  private enqueueTotalPriceRefresh(): Promise<void> {
    this.totalPriceRefreshDeferred ??= deferred();
    const waiting = this.totalPriceRefreshDeferred.promise;
    if (this.totalPriceRefreshTimer !== null) {
      return waiting;
    }
    const delay =
      this.totalPriceRefreshLastTriggeredAt === 0
        ? 0
        : restOfInterval(this.totalPriceRefreshLastTriggeredAt, TOTAL_PRICE_REFRESH_MIN_INTERVAL_MS);
    const generation = this.portfolioGeneration;
    this.totalPriceRefreshTimer = setTimeout(() => {
      this.totalPriceRefreshTimer = null;
      this.totalPriceRefreshLastTriggeredAt = Date.now();
      const taken = this.totalPriceRefreshDeferred;
      this.totalPriceRefreshDeferred = null;
      this.totalPriceRefreshQueue = this.totalPriceRefreshQueue.then(async () => {
        try {
          if (generation === this.portfolioGeneration) {
            await this.loadPrices([TOTAL_ITEM_ID], false);
          }
        } catch (error) {
          console.error('[quotes] failed to refresh total snapshot price', error);
        } finally {
          taken?.resolve();
        }
      });
    }, delay);
    return waiting;
  }

  private resetTotalRefreshState(): void {
    if (this.totalPriceRefreshTimer !== null) {
      clearTimeout(this.totalPriceRefreshTimer);
      this.totalPriceRefreshTimer = null;
    }
    this.totalPriceRefreshLastTriggeredAt = 0;
    this.totalPriceRefreshDeferred?.resolve();
    this.totalPriceRefreshDeferred = null;
    this.totalPriceRefreshQueue = Promise.resolve();
  }

  // Prices from stored quotes.

  refreshPriceFromHistory(itemId: string): Promise<void> {
    return this.refreshPricesFromHistory([itemId]);
  }

  refreshPricesFromHistory(itemIds: readonly string[]): Promise<void> {
    return this.loadPrices(itemIds, true);
  }

  private async loadPrices(itemIds: readonly string[], report: boolean): Promise<void> {
    const ids = distinctIds(itemIds);
    if (ids.length === 0) {
      return;
    }
    const generation = this.portfolioGeneration;
    const prices = await this.reported(this.backend.getLatestPricesForItems(ids), generation, report);
    if (generation !== this.portfolioGeneration) {
      return;
    }
    const byId = new Map(prices.map((price) => [price.item_id, price]));
    this.updateQuotes((quotes) => {
      for (const id of ids) {
        const price = byId.get(id);
        if (price) {
          quotes.set(id, entryOf(price));
        } else {
          quotes.delete(id);
        }
      }
    });
    this.removeLoading(ids);
  }

  /** Replaces every price; resolves with the ids that have a stored price. */
  async refreshAllPricesFromHistory(): Promise<string[]> {
    const generation = this.portfolioGeneration;
    const prices = await this.reported(this.backend.getLatestPrices(), generation, true);
    if (generation !== this.portfolioGeneration) {
      return [];
    }
    this._quotes.set(new Map(prices.map((price) => [price.item_id, entryOf(price)])));
    return prices.map((price) => price.item_id);
  }

  /** Adds stored prices for the items that have none yet. */
  async seedFromHistory(): Promise<void> {
    const generation = this.portfolioGeneration;
    const prices = await this.reported(this.backend.getLatestPrices(), generation, true);
    if (generation !== this.portfolioGeneration) {
      return;
    }
    this.updateQuotes((quotes) => {
      for (const price of prices) {
        if (!quotes.has(price.item_id)) {
          quotes.set(price.item_id, entryOf(price));
        }
      }
    });
  }

  /** Starts the first price load after start-up and returns at once. */
  startupRefreshAllPricesFromHistoryAsync(): void {
    const generation = this.portfolioGeneration;
    this._startupProgress.set('loading');
    const readStarted = performance.now();
    this.refreshAllPricesFromHistory().then(
      (ids) => {
        if (generation !== this.portfolioGeneration) {
          return;
        }
        this.markFetched(withTotal(ids), readStarted);
        this._startupProgress.set('complete');
      },
      (error: unknown) => {
        if (generation !== this.portfolioGeneration) {
          return;
        }
        console.error('[quotes] startup refresh failed', error);
        this.errors.report({ title: 'portfolio quotes', message: describeError(error) });
        this._startupProgress.set('complete');
      },
    );
  }

  // After changes of stored quotes.

  async syncPricesAfterQuoteMutation(itemIds: readonly string[]): Promise<void> {
    const ids = withTotal(itemIds);
    if (ids.length >= FULL_PRICE_REFRESH_THRESHOLD) {
      const generation = this.portfolioGeneration;
      await this.refreshAllPricesFromHistory();
      if (generation === this.portfolioGeneration) {
        this.removeLoading(ids);
      }
    } else {
      await this.refreshPricesFromHistory(ids);
    }
  }

  async saveQuoteAndRefresh(row: QuoteHistoryRowIn): Promise<void> {
    await this.afterChange(this.backend.saveQuote(row), [row.item_id]);
  }

  async deleteQuoteAndRefresh(quoteId: string, itemId: string): Promise<void> {
    await this.afterChange(this.backend.deleteQuote(quoteId), [itemId]);
  }

  async saveBulkQuotesAndRefresh(rows: readonly QuoteHistoryRowIn[]): Promise<void> {
    if (rows.length === 0) {
      return;
    }
    await this.afterChange(this.backend.saveBulkQuotes([...rows]), distinctIds(rows.map((row) => row.item_id)));
  }

  /** Quotes of these items were stored by another path: their prices and the Total's reload, the views redraw. */
  async refreshAfterStoredQuotes(itemIds: readonly string[]): Promise<void> {
    await this.afterChange(Promise.resolve(), distinctIds(itemIds));
  }

  async deleteBulkQuotesAndRefresh(quoteIds: readonly string[]): Promise<void> {
    if (quoteIds.length === 0) {
      return;
    }
    const generation = this.portfolioGeneration;
    await this.backend.deleteBulkQuotes([...quoteIds]);
    if (generation !== this.portfolioGeneration) {
      return;
    }
    await this.refreshAllPricesFromHistory();
    if (generation === this.portfolioGeneration) {
      this.markFetched([]);
    }
  }

  /** Deletes the quotes and stores the rows in one backend call, then refreshes the prices. */
  async replaceQuotesAndRefresh(deleteIds: readonly string[], rows: readonly QuoteHistoryRowIn[]): Promise<void> {
    if (deleteIds.length === 0 && rows.length === 0) {
      return;
    }
    const generation = this.portfolioGeneration;
    await this.backend.replaceQuotes([...deleteIds], [...rows]);
    if (generation !== this.portfolioGeneration) {
      return;
    }
    await this.refreshAllPricesFromHistory();
    if (generation === this.portfolioGeneration) {
      this.markFetched(withTotal(distinctIds(rows.map((row) => row.item_id))));
    }
  }

  private async afterChange(change: Promise<void>, itemIds: string[]): Promise<void> {
    const generation = this.portfolioGeneration;
    await change;
    if (generation !== this.portfolioGeneration) {
      return;
    }
    await this.syncPricesAfterQuoteMutation(itemIds);
    if (generation === this.portfolioGeneration) {
      this.markFetched(withTotal(itemIds));
    }
  }

  /**
   * After a portfolio switch every price may have changed: the views reload all of them.
   * `changedAt`: when the change was made, if earlier than now (the page's clock).
   */
  markAllPricesChanged(changedAt = performance.now()): void {
    this.markPricesChanged([], changedAt);
  }

  /**
   * The derived series of these items changed (a booking): the views reload those, and the chart
   * redraws. No ids: every item's.
   */
  markPricesChanged(itemIds: readonly string[], changedAt = performance.now()): void {
    this._lastFetchItemIds.set(distinctIds(itemIds));
    this.lastChangeAt = changedAt;
    this._lastFetch.set(new Date());
  }

  setLatestPrice(itemId: string, price: number | null, timestamp: Date): void {
    this.updateQuotes((quotes) => quotes.set(itemId, { ...quotes.get(itemId), price, timestamp }));
  }

  removeLatestPrice(itemId: string): void {
    this.updateQuotes((quotes) => quotes.delete(itemId));
  }

  resetState(): void {
    this.portfolioGeneration += 1;
    this.resetTotalRefreshState();
    this.cancelActiveRefresh?.();
    this.cancelActiveRefresh = null;
    this.activeRefreshId = null;
    this._quotes.set(new Map());
    this._fetchErrors.set(new Map());
    this._loading.set(new Set());
    this._completed.set(0);
    this._total.set(0);
    this._lastFetch.set(null);
    this._lastFetchItemIds.set([]);
    this._lastFetchIssueCount.set(0);
    this._startupProgress.set('idle');
  }

  private markFetched(itemIds: readonly string[], changedAt = performance.now()): void {
    this._lastFetchItemIds.set(itemIds);
    this.lastChangeAt = changedAt;
    this._lastFetch.set(new Date());
    this._lastFetchIssueCount.set(0);
  }

  /** Reports a failed price load under "portfolio quotes" (unless superseded) and passes it on. */
  private async reported<T>(call: Promise<T>, generation: number, report: boolean): Promise<T> {
    try {
      return await call;
    } catch (error) {
      if (report && generation === this.portfolioGeneration) {
        this.errors.report({ title: 'portfolio quotes', message: describeError(error) });
      }
      throw error;
    }
  }

  private updateQuotes(change: (quotes: Map<string, QuoteEntry>) => void): void {
    this._quotes.update((current) => {
      const next = new Map(current);
      change(next);
      return next;
    });
  }

  private updateFetchErrors(change: (errors: Map<string, string>) => void): void {
    this._fetchErrors.update((current) => {
      const next = new Map(current);
      change(next);
      return next;
    });
  }

  private removeLoading(ids: readonly string[]): void {
    this._loading.update((current) => {
      if (!ids.some((id) => current.has(id))) {
        return current;
      }
      const next = new Set(current);
      ids.forEach((id) => next.delete(id));
      return next;
    });
  }
}
