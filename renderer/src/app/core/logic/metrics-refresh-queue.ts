/**
 * The queue behind "Last %" and "Interval %": one metrics call at a time, the latest waiting
 * request wins, a request equal to the last applied one is dropped, progress events of an
 * update are batched for 40 ms, and answers of an earlier portfolio are ignored.
 *
 *   const queue = new MetricsRefreshQueue({ execute: (request) => window.applyMetrics(request) });
 *   queue.enqueue(buildMetricsRefreshRequest('1y', items, allItems, contextId));
 *   queue.addProgressItem('42');  // one forced partial request 40 ms later
 */
import { TOTAL_ITEM_ID } from '../records/system-items';
import type { InvestmentItem } from '../records/records.generated';
import { hasMetrics } from './portfolio-rows';

/** Up to this many items use the uncached per-item command. */
export const PARTIAL_METRICS_MAX_ITEMS = 24;
export const PROGRESS_BATCH_MS = 40;

type MetricsItem = Pick<InvestmentItem, 'id' | 'isSystem'>;

export interface MetricsRefreshRequest {
  key: string;
  items: readonly MetricsItem[];
  timeframe: string;
  contextId: number;
  /** True when it names fewer items than the portfolio has (and at least one). */
  partial: boolean;
}

export function metricsRequestKey(timeframe: string, items: readonly MetricsItem[]): string {
  const ids = items
    .filter(hasMetrics)
    .map((item) => item.id)
    .sort();
  return `${timeframe}::${ids.join('|')}`;
}

export function buildMetricsRefreshRequest(
  timeframe: string,
  items: readonly MetricsItem[],
  allItems: readonly MetricsItem[],
  contextId: number,
): MetricsRefreshRequest {
  const requested = items.filter(hasMetrics);
  return {
    key: metricsRequestKey(timeframe, requested),
    items: requested,
    timeframe,
    contextId,
    partial: items.length > 0 && items.length < allItems.length,
  };
}

/**
 * The items a partial refresh for `ids` names, or null for a full refresh: partial only for
 * 1 to 24 non-system items that are fewer than all of them (plus the Total when it was named).
 */
export function partialMetricsItems(ids: readonly string[], allItems: readonly MetricsItem[]): MetricsItem[] | null {
  const wanted = new Set(ids);
  const named = allItems.filter((item) => wanted.has(item.id) && hasMetrics(item));
  const nonSystem = named.filter((item) => !item.isSystem);
  const allNonSystem = allItems.filter((item) => !item.isSystem).length;
  if (nonSystem.length < 1 || nonSystem.length > PARTIAL_METRICS_MAX_ITEMS || nonSystem.length >= allNonSystem) {
    return null;
  }
  const total = named.find((item) => item.id === TOTAL_ITEM_ID);
  return total ? [...nonSystem, total] : nonSystem;
}

export interface TimerApi {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const globalTimers: TimerApi = {
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface MetricsRefreshQueueOptions {
  /** Runs one request; resolves when its answer was applied (or dropped). */
  execute: (request: MetricsRefreshRequest) => Promise<void>;
  /** The current portfolio's context id. */
  contextId: () => number;
  /** Receives the batched item ids of progress events. */
  onProgressBatch?: (itemIds: string[]) => void;
  timers?: TimerApi;
}

export class MetricsRefreshQueue {
  private waiting: MetricsRefreshRequest | null = null;
  private running: Promise<void> | null = null;
  private lastAppliedKey: string | null = null;
  private progressIds = new Set<string>();
  private progressTimer: unknown = null;
  private readonly timers: TimerApi;
  private idleWaiters: (() => void)[] = [];

  constructor(private readonly options: MetricsRefreshQueueOptions) {
    this.timers = options.timers ?? globalTimers;
  }

  get appliedKey(): string | null {
    return this.lastAppliedKey;
  }

  enqueue(request: MetricsRefreshRequest, force = false): void {
    if (force) {
      this.lastAppliedKey = null;
    }
    if (request.key === this.lastAppliedKey) {
      return;
    }
    this.waiting = request;
    if (!this.running) {
      this.running = this.drain();
    }
  }

  /** Resolves once nothing runs or waits. */
  whenIdle(): Promise<void> {
    if (!this.running) {
      return Promise.resolve();
    }
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  /** Adds an item (and the Total) to the batch sent 40 ms after the first addition. */
  addProgressItem(itemId: string): void {
    this.progressIds.add(itemId);
    this.progressIds.add(TOTAL_ITEM_ID);
    if (this.progressTimer !== null) {
      return;
    }
    this.progressTimer = this.timers.setTimeout(() => {
      this.progressTimer = null;
      const ids = [...this.progressIds];
      this.progressIds = new Set();
      this.options.onProgressBatch?.(ids);
    }, PROGRESS_BATCH_MS);
  }

  /** A portfolio change: nothing waiting, nothing applied, no batch. */
  reset(): void {
    this.waiting = null;
    this.lastAppliedKey = null;
    this.progressIds = new Set();
    if (this.progressTimer !== null) {
      this.timers.clearTimeout(this.progressTimer);
      this.progressTimer = null;
    }
  }

  private async drain(): Promise<void> {
    while (this.waiting) {
      const request = this.waiting;
      this.waiting = null;
      if (request.contextId !== this.options.contextId() || request.key === this.lastAppliedKey) {
        continue;
      }
      try {
        await this.options.execute(request);
        if (request.contextId === this.options.contextId()) {
          this.lastAppliedKey = request.key;
        }
      } catch (error) {
        console.error('[portfolio] metrics refresh failed', error);
      }
    }
    this.running = null;
    this.idleWaiters.splice(0).forEach((resolve) => resolve());
  }
}
