/**
 * The loaded portfolio shared by every screen: items, quote and import servers, transactions
 * per item, the dirty flag, and the values derived from them at `currentTimestamp`.
 *
 *   const portfolio = inject(PortfolioService);
 *   await portfolio.load();
 *   portfolio.derived().get('42')?.quantity;
 */
import { computed, inject, Injectable, signal } from '@angular/core';
import { BackendService } from '../backend/backend';
import type {
  ImportServer,
  ImportServerInput,
  InvestmentItemInput,
  QuoteServer,
  QuoteServerInput,
} from '../records/front-records';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../records/system-items';
import { describeError, PortfolioDataErrorsService } from './portfolio-data-errors';
import { cashBalanceAt, computeFifoHolding, FifoHolding, totalInvestmentValueAt } from '../logic/portfolio-math';
import { bookingInstantsOf, figureUpTo, firstAfter, withMirrorsOf, type ListFigures } from '../logic/booking-lists';
import { QuotesService } from './quotes';
import type * as rec from '../records/records.generated';
import { withTimeout } from '../logic/with-timeout';

export const LOAD_CALL_TIMEOUT_MS = 30_000;
/** Browsers run a timer at once when its delay exceeds a signed 32-bit count of milliseconds. */
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

type TransactionMap = ReadonlyMap<string, readonly rec.Transaction[]>;

export interface BookingsChange {
  readonly itemIds: readonly string[];
}

/** Beyond this many items one grouped listing is cheaper than a call per item. */
const GROUPED_RELOAD_THRESHOLD = 24;

/** The backend lists items with holdings first, then by name (byte order), then as stored. */
export function compareItemsAsListed(
  a: Pick<rec.InvestmentItem, 'id' | 'name' | 'isSystem'>,
  b: Pick<rec.InvestmentItem, 'id' | 'name' | 'isSystem'>,
): number {
  if (a.isSystem !== b.isSystem) {
    return a.isSystem ? 1 : -1;
  }
  const byName = compareUtf8(a.name, b.name);
  if (byName !== 0) {
    return byName;
  }
  const [left, right] = [Number(a.id), Number(b.id)];
  return Number.isNaN(left) || Number.isNaN(right) ? compareUtf8(a.id, b.id) : left - right;
}

function compareUtf8(a: string, b: string): number {
  // Code point order equals the byte order of UTF-8.
  const left = [...a];
  const right = [...b];
  const length = Math.min(left.length, right.length);
  for (let i = 0; i < length; i += 1) {
    const diff = left[i].codePointAt(0)! - right[i].codePointAt(0)!;
    if (diff !== 0) {
      return diff;
    }
  }
  return left.length - right.length;
}

const NO_BOOKINGS: readonly rec.Transaction[] = [];

// Figures per booking list. A reload replaces only the lists it read, so a booking costs the
// figures of the lists it changed, not of the whole portfolio.
const holdingByList: ListFigures<FifoHolding> = new WeakMap();
const cashBalanceByList: ListFigures<number> = new WeakMap();

const holdingOf = (list: readonly rec.Transaction[], at: number) =>
  figureUpTo(holdingByList, list, at, computeFifoHolding);
const cashBalanceOf = (list: readonly rec.Transaction[], at: number) =>
  figureUpTo(cashBalanceByList, list, at, cashBalanceAt);

@Injectable({ providedIn: 'root' })
export class PortfolioService {
  private readonly backend = inject(BackendService);
  private readonly quotesStore = inject(QuotesService);
  private readonly errors = inject(PortfolioDataErrorsService);

  private readonly _items = signal<readonly rec.InvestmentItem[]>([]);
  private readonly _servers = signal<readonly QuoteServer[]>([]);
  private readonly _importServers = signal<readonly ImportServer[]>([]);
  private readonly _loading = signal(false);
  private readonly _dirty = signal(false);
  private readonly _transactions = signal<TransactionMap>(new Map());
  /** Counts the moments "now" must move on without a quote: a booking change, a booking falling due. */
  private readonly _clock = signal(0);
  private readonly _bookingsChanged = signal<BookingsChange | null>(null);

  readonly items = this._items.asReadonly();
  readonly servers = this._servers.asReadonly();
  readonly importServers = this._importServers.asReadonly();
  readonly loading = this._loading.asReadonly();
  readonly dirty = this._dirty.asReadonly();
  readonly transactions = this._transactions.asReadonly();
  /**
   * The time at which holdings and prices are read. It is taken afresh whenever quotes arrive or
   * bookings change: a quote fetched after the page loaded is then never "after now".
   */
  readonly currentTimestamp = computed(() => {
    this._clock();
    this.quotesStore.quotes();
    return new Date();
  });
  private bookingsAtValue: Date | null = null;
  /**
   * `currentTimestamp` for the figures that read only bookings up to it (holdings, cash balance,
   * dividends): the previous value while no booking falls between it and the new one, so that
   * prices arriving do not recompute them for the whole portfolio.
   */
  readonly bookingsTimestamp = computed(() => {
    const now = this.currentTimestamp();
    const lists = this._transactions();
    const previous = this.bookingsAtValue;
    if (previous !== null && previous.getTime() <= now.getTime()) {
      let fallsDue = false;
      for (const list of lists.values()) {
        const instants = bookingInstantsOf(list);
        const next = firstAfter(instants, previous.getTime());
        if (next < instants.length && instants[next] <= now.getTime()) {
          fallsDue = true;
          break;
        }
      }
      if (!fallsDue) {
        return previous;
      }
    }
    this.bookingsAtValue = now;
    return now;
  });
  /** The items whose bookings or derived series a write changed, announced after their reload. */
  readonly bookingsChanged = this._bookingsChanged.asReadonly();

  readonly derived = computed<ReadonlyMap<string, FifoHolding>>(() => {
    const at = this.bookingsTimestamp().getTime();
    const result = new Map<string, FifoHolding>();
    for (const [itemId, transactions] of this._transactions()) {
      result.set(itemId, holdingOf(transactions, at));
    }
    return result;
  });
  /** The Clearing Account's list; its figures follow only when this list itself is replaced. */
  private readonly cashBookings = computed(() => this._transactions().get(CASH_ITEM_ID) ?? NO_BOOKINGS);
  readonly currentCashBalance = computed(() => cashBalanceOf(this.cashBookings(), this.bookingsTimestamp().getTime()));
  readonly currentTotalInvestmentValue = computed(() =>
    totalInvestmentValueAt(this._items(), this._transactions(), this.quotesStore.quotes(), this.currentTimestamp()),
  );
  readonly holdings = computed(() => this._items().filter((item) => !item.isSystem));
  readonly mobileServers = computed(() => this._servers().filter((server) => !server.jsRendered));

  private portfolioGeneration = 0;
  private loadSequence = 0;
  private dirtySequence = 0;
  private futureTimer: ReturnType<typeof setTimeout> | null = null;

  /** Loads everything; resolves with the recurring bookings generated on the way. */
  async load(): Promise<rec.GeneratedRecurringInstance[]> {
    const generation = this.portfolioGeneration;
    const sequence = ++this.loadSequence;
    const isCurrent = () => generation === this.portfolioGeneration && sequence === this.loadSequence;
    this._loading.set(true);
    console.info('[portfolio] load: starting...');
    try {
      console.info('[portfolio] load: calling backend methods...');
      const [items, servers, importServers, grouped] = await Promise.all([
        this.timedLoadCall(this.backend.listItems(), 'listItems'),
        this.timedLoadCall(this.backend.listServers(), 'listServers'),
        this.timedLoadCall(this.backend.listImportServers(), 'listImportServers'),
        this.timedLoadCall(this.backend.listAllTransactionsGrouped(), 'listAllTransactionsGrouped'),
      ]);
      if (!isCurrent()) {
        return [];
      }
      console.info(
        `[portfolio] load: ${items.length} items, ${servers.length} servers, ${importServers.length} import servers`,
      );
      console.info(
        '[portfolio] load: items',
        JSON.stringify(items.map(({ id, symbol, name, isSystem }) => ({ id, symbol, name, isSystem }))),
      );
      // The loaded data is published once the due bookings are settled: rendering it is the
      // page's longest task, and the calls that follow the load should be on their way by then.
      let published = false;
      const publish = (transactions: typeof grouped) => {
        published = true;
        this._items.set(asListed(items));
        this._servers.set(servers);
        this._importServers.set(importServers);
        this.setTransactionsFromGrouped(items, transactions);
      };
      try {
        console.info('[portfolio] load: generating recurring instances...');
        const generated = await withTimeout(
          this.backend.generateRecurringOnStartup(),
          'generateRecurringOnStartup',
          LOAD_CALL_TIMEOUT_MS,
        );
        if (!isCurrent()) {
          return [];
        }
        console.info(`[portfolio] load: generated ${generated.length} recurring instance(s)`);
        if (generated.length > 0) {
          const regrouped = await withTimeout(
            this.backend.listAllTransactionsGrouped(),
            'listAllTransactionsGrouped (refresh)',
            LOAD_CALL_TIMEOUT_MS,
          );
          if (!isCurrent()) {
            return [];
          }
          publish(regrouped);
        }
        console.info('[portfolio] load: complete');
        return generated;
      } finally {
        // Also when the due bookings failed: what was read stays shown.
        if (!published && isCurrent()) {
          publish(grouped);
        }
      }
    } catch (error) {
      if (!isCurrent()) {
        return [];
      }
      console.error('[portfolio] load: FATAL ERROR', error);
      this.errors.report({ title: 'portfolio data', message: describeError(error) });
      throw error;
    } finally {
      if (isCurrent()) {
        this._loading.set(false);
      }
    }
  }

  private timedLoadCall<T>(call: Promise<T>, label: string): Promise<T> {
    return withTimeout(call, label, LOAD_CALL_TIMEOUT_MS).catch((error: unknown) => {
      console.error(`[portfolio] load: ${label} FAILED:`, error);
      throw error;
    });
  }

  async checkAndGenerateRecurringDueInstances(): Promise<rec.GeneratedRecurringInstance[]> {
    const generation = this.portfolioGeneration;
    const generated = await this.backend.generateRecurringOnStartup();
    if (generation !== this.portfolioGeneration || generated.length === 0) {
      return [];
    }
    const grouped = await this.backend.listAllTransactionsGrouped();
    if (generation !== this.portfolioGeneration) {
      return [];
    }
    this.setTransactionsFromGrouped(this._items(), grouped);
    const changed = distinct([...generated.map((instance) => instance.item_id), CASH_ITEM_ID, TOTAL_ITEM_ID]);
    await this.quotesStore.refreshPricesFromHistory(changed);
    if (generation !== this.portfolioGeneration) {
      return [];
    }
    this._bookingsChanged.set({ itemIds: changed });
    return generated;
  }

  /** Keeps, for every given item, its list from `grouped` or an empty one. */
  setTransactionsFromGrouped(
    items: readonly Pick<rec.InvestmentItem, 'id'>[],
    grouped: Readonly<Record<string, readonly rec.Transaction[] | undefined>>,
  ): void {
    this.setTransactions(new Map(items.map((item) => [item.id, grouped[item.id] ?? []])));
  }

  // Dirty flag.

  setDirty(value: boolean): void {
    this.dirtySequence += 1;
    this._dirty.set(value);
  }

  /** Asks the backend; an event that set the flag in the meantime wins over this older answer. */
  async refreshDirty(): Promise<void> {
    const generation = this.portfolioGeneration;
    const sequence = ++this.dirtySequence;
    const dirty = await this.backend.getPortfolioDirty();
    if (generation === this.portfolioGeneration && sequence === this.dirtySequence) {
      this._dirty.set(dirty);
    }
  }

  resetState(): void {
    this.portfolioGeneration += 1;
    this._dirty.set(false);
    this._loading.set(false);
    this._items.set([]);
    this._servers.set([]);
    this._importServers.set([]);
    this.setTransactions(new Map());
  }

  // Items.

  async saveItem(item: InvestmentItemInput): Promise<rec.InvestmentItem> {
    const saved = await this.backend.saveItem(item);
    this._items.update((items) => asListed(upsertBy(items, saved, (entry) => entry.id)));
    return saved;
  }

  deleteItem(id: string): Promise<void> {
    return this.deleteItemsWithCurrencyConversionCleanup([id]);
  }

  /** Items outside `ids` whose currency conversion goes through one of them. */
  getCurrencyConversionDependentsForDelete(ids: readonly string[]): rec.InvestmentItem[] {
    const doomed = new Set(ids);
    return this._items().filter(
      (item) =>
        !doomed.has(item.id) &&
        item.currencyConversionEnabled &&
        doomed.has(item.currencyConversionItemId?.trim() ?? ''),
    );
  }

  /** Switches off the conversion of dependent items first, so none refers to a deleted item. */
  async deleteItemsWithCurrencyConversionCleanup(ids: readonly string[]): Promise<void> {
    const distinct = [...new Set(ids)];
    if (distinct.length === 0) {
      return;
    }
    const dependents = this.getCurrencyConversionDependentsForDelete(distinct);
    const saved = await Promise.all(
      dependents.map((item) =>
        this.backend.saveItem({ ...item, currencyConversionEnabled: false, currencyConversionItemId: null }),
      ),
    );
    this._items.update((items) =>
      asListed(saved.reduce((list, item) => upsertBy(list, item, (entry) => entry.id), items)),
    );
    await Promise.all(distinct.map((id) => this.backend.deleteItem(id)));
    const removed = new Set(distinct);
    this._items.update((items) => items.filter((item) => !removed.has(item.id)));
  }

  async duplicateItemWithTransactions(sourceItemId: string): Promise<rec.InvestmentItem> {
    const copy = await this.backend.duplicateItemWithTransactions(sourceItemId);
    this._items.update((items) => asListed([...items, copy]));
    await this.refreshAfterBookings([copy.id]);
    return copy;
  }

  // Servers.

  async saveServer(server: QuoteServerInput): Promise<QuoteServer> {
    const saved = await this.backend.saveServer(server);
    this._servers.update((servers) => upsertBy(servers, saved, (entry) => entry.name));
    return saved;
  }

  async deleteServer(name: string): Promise<void> {
    await this.backend.deleteServer(name);
    this._servers.update((servers) => servers.filter((server) => server.name !== name));
    this._items.update((items) => items.map((item) => (item.serverId === name ? { ...item, serverId: null } : item)));
  }

  async saveImportServer(server: ImportServerInput): Promise<ImportServer> {
    const saved = await this.backend.saveImportServer(server);
    this._importServers.update((servers) => upsertBy(servers, saved, (entry) => entry.name));
    return saved;
  }

  async deleteImportServer(name: string): Promise<void> {
    await this.backend.deleteImportServer(name);
    this._importServers.update((servers) => servers.filter((server) => server.name !== name));
  }

  // Transactions.

  async loadTransactions(itemId: string): Promise<rec.Transaction[]> {
    const generation = this.portfolioGeneration;
    const transactions = await this.backend.listTransactions(itemId);
    if (generation !== this.portfolioGeneration) {
      return [];
    }
    this.setTransactions(new Map(this._transactions()).set(itemId, transactions));
    return transactions;
  }

  saveTransaction(tx: rec.Transaction): Promise<void> {
    return this.afterTransactionChange(this.backend.saveTransaction(tx), tx.item_id);
  }

  deleteTransaction(id: string, itemId: string): Promise<void> {
    return this.afterTransactionChange(this.backend.deleteTransaction(id), itemId);
  }

  async deleteTransactions(ids: readonly string[], itemId: string): Promise<void> {
    if (ids.length > 0) {
      await this.afterTransactionChange(this.backend.deleteBulkTransactions([...ids]), itemId);
    }
  }

  /**
   * After a booking of an item other than the Clearing Account: reloads the item's bookings and
   * brings the Clearing Account's list up to date from them (its list is by far the longest, and
   * a booking changes at most two of its rows), then the prices and the announcement as above.
   */
  private async afterTransactionChange(change: Promise<void>, itemId: string): Promise<void> {
    const generation = this.portfolioGeneration;
    const before = this._transactions().get(itemId);
    const cash = this._transactions().get(CASH_ITEM_ID);
    await change;
    if (generation !== this.portfolioGeneration) {
      return;
    }
    const item = this._items().find((entry) => entry.id === itemId);
    if (itemId === CASH_ITEM_ID || before === undefined || cash === undefined || item === undefined) {
      await this.refreshAfterBookings([itemId]);
      return;
    }
    // Whether the save mirrored decides the cash rows; without the settings the list is read again.
    const [after, settings] = await Promise.all([
      this.backend.listTransactions(itemId),
      this.backend.getSettings().catch(() => null),
    ]);
    if (generation !== this.portfolioGeneration) {
      return;
    }
    if (settings === null) {
      await this.refreshAfterBookings([itemId]);
      return;
    }
    const next = new Map(this._transactions()).set(itemId, after);
    const current = next.get(CASH_ITEM_ID) ?? cash;
    const mirroring = settings.autoMirrorClearingTransaction !== false;
    const mirrored = withMirrorsOf(current, before, after, item.name, mirroring);
    if (mirrored !== current) {
      next.set(CASH_ITEM_ID, mirrored);
    }
    this.setTransactions(next);
    await this.refreshPricesAndAnnounce([itemId, CASH_ITEM_ID], generation);
  }

  /**
   * After a write that changed bookings: reloads the bookings of the given items and of the
   * Clearing Account (the backend mirrors cash flows there), the prices of those items and the
   * Total (whose series the backend rebuilds), then announces them so that their metrics follow.
   * A change on the Clearing Account itself may reach any item through its mirrors: then every
   * item's bookings are reloaded.
   */
  async refreshAfterBookings(itemIds: readonly string[]): Promise<void> {
    const generation = this.portfolioGeneration;
    const ids = distinct([...itemIds, CASH_ITEM_ID]);
    if (itemIds.includes(CASH_ITEM_ID) || ids.length > GROUPED_RELOAD_THRESHOLD) {
      const grouped = await this.backend.listAllTransactionsGrouped();
      if (generation !== this.portfolioGeneration) {
        return;
      }
      this.setTransactionsFromGrouped(this._items(), grouped);
    } else {
      const lists = await Promise.all(ids.map((id) => this.backend.listTransactions(id)));
      if (generation !== this.portfolioGeneration) {
        return;
      }
      const next = new Map(this._transactions());
      ids.forEach((id, index) => next.set(id, lists[index]));
      this.setTransactions(next);
    }
    await this.refreshPricesAndAnnounce(ids, generation);
  }

  private async refreshPricesAndAnnounce(ids: readonly string[], generation: number): Promise<void> {
    const changed = distinct([...ids, TOTAL_ITEM_ID]);
    await this.quotesStore.refreshPricesFromHistory(changed);
    if (generation === this.portfolioGeneration) {
      this._bookingsChanged.set({ itemIds: changed });
    }
  }

  // Pass-through to the backend.

  listRecurring(itemId: string): Promise<rec.RecurringTransaction[]> {
    return this.backend.listRecurring(itemId);
  }

  async saveRecurring(template: rec.RecurringTransaction): Promise<rec.GeneratedRecurringInstance[]> {
    const generated = await this.backend.saveRecurring(template);
    await this.refreshAfterBookings([template.item_id]);
    return generated;
  }

  async deleteRecurring(id: string, itemId: string): Promise<void> {
    await this.backend.deleteRecurring(id);
    await this.refreshAfterBookings([itemId]);
  }

  listAllQuotes(itemId: string): Promise<rec.QuoteHistoryRow[]> {
    return this.backend.listAllQuotes(itemId);
  }

  listAllQuotesGrouped(): Promise<Record<string, rec.QuoteHistoryRow[]>> {
    return this.backend.listAllQuotesGrouped();
  }

  saveQuote(row: rec.QuoteHistoryRowIn): Promise<void> {
    return this.backend.saveQuote(row);
  }

  deleteQuote(id: string): Promise<void> {
    return this.backend.deleteQuote(id);
  }

  getQuoteMetricsGrouped(timeframe: string): Promise<rec.QuoteMetricsRow[]> {
    return this.reportMetricsFailure(this.backend.getQuoteMetricsGrouped(timeframe));
  }

  getQuoteMetricsGroupedForItems(timeframe: string, itemIds: string[]): Promise<rec.QuoteMetricsRow[]> {
    return this.reportMetricsFailure(this.backend.getQuoteMetricsGroupedForItems(timeframe, itemIds));
  }

  private async reportMetricsFailure<T>(call: Promise<T>): Promise<T> {
    try {
      return await call;
    } catch (error) {
      this.errors.report({ title: 'portfolio gain/loss data', message: describeError(error) });
      throw error;
    }
  }

  // Future-dated transactions: derived values change when such a booking takes effect.

  private setTransactions(transactions: TransactionMap): void {
    this._transactions.set(transactions);
    this._clock.update((tick) => tick + 1);
    this.watchFutureTransactions();
  }

  private watchFutureTransactions(): void {
    if (this.futureTimer !== null) {
      clearTimeout(this.futureTimer);
      this.futureTimer = null;
    }
    const now = this.currentTimestamp().getTime();
    let earliest = Number.POSITIVE_INFINITY;
    for (const list of this._transactions().values()) {
      const instants = bookingInstantsOf(list);
      const next = firstAfter(instants, now);
      if (next < instants.length && instants[next] < earliest) {
        earliest = instants[next];
      }
    }
    if (earliest === Number.POSITIVE_INFINITY) {
      return;
    }
    // A booking further ahead than one timer can wait is reached in several steps.
    const delay = Math.min(Math.max(0, earliest - Date.now()), MAX_TIMER_DELAY_MS);
    this.futureTimer = setTimeout(() => {
      this.futureTimer = null;
      this._clock.update((tick) => tick + 1);
      this.watchFutureTransactions();
    }, delay);
  }
}

function distinct(ids: readonly string[]): string[] {
  return [...new Set(ids)];
}

function asListed(items: readonly rec.InvestmentItem[]): rec.InvestmentItem[] {
  return [...items].sort(compareItemsAsListed);
}

function upsertBy<T>(list: readonly T[], entry: T, keyOf: (value: T) => string): T[] {
  const key = keyOf(entry);
  const index = list.findIndex((value) => keyOf(value) === key);
  return index === -1 ? [...list, entry] : list.map((value, i) => (i === index ? entry : value));
}
