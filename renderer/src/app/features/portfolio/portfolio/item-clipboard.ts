/**
 * The item clipboard of the portfolio window: one item with its transactions and stored quotes,
 * cut (kept in memory) or copied (also kept in the web view's local storage, so it survives a
 * restart), and pasted as a new item through the ordinary commands.
 *
 *   await clipboard.stage(item, 'copy', 'toolbar');
 *   const pasted = await clipboard.paste();
 */
import { computed, inject, Injectable, signal } from '@angular/core';
import { BackendService } from '../../../core/backend/backend';
import type { InvestmentItem, QuoteHistoryRow, Transaction } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';

export const ITEM_CLIPBOARD_KEY = 'morrowdesk.portfolio.itemClipboard.v1';

export type ClipboardMode = 'copy' | 'cut';

export interface ItemClipboardPayload {
  version: 1;
  sourcePortfolioPath: string;
  mode: ClipboardMode;
  copiedAt: string;
  item: InvestmentItem;
  transactions: Transaction[];
  quotes: QuoteHistoryRow[];
}

/** A stored copy, or null for anything else (which is then removed). */
export function parseStoredClipboard(text: string | null): ItemClipboardPayload | null | 'invalid' {
  if (text === null) {
    return null;
  }
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return 'invalid';
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    return 'invalid';
  }
  const record = value as Record<string, unknown>;
  const item = record['item'] as InvestmentItem | undefined;
  if (record['version'] !== 1 || !item || typeof item !== 'object' || item.isSystem || record['mode'] !== 'copy') {
    return 'invalid';
  }
  return {
    version: 1,
    sourcePortfolioPath: typeof record['sourcePortfolioPath'] === 'string' ? record['sourcePortfolioPath'] : '',
    mode: 'copy',
    copiedAt: typeof record['copiedAt'] === 'string' ? record['copiedAt'] : '1970-01-01T00:00:00.000Z',
    item,
    transactions: Array.isArray(record['transactions']) ? (record['transactions'] as Transaction[]) : [],
    quotes: Array.isArray(record['quotes']) ? (record['quotes'] as QuoteHistoryRow[]) : [],
  };
}

/** The name itself when free, else "<name> Copy", else "<name> Copy (n)" with the smallest n. */
export function uniqueItemName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) {
    return name;
  }
  const copy = `${name} Copy`;
  if (!taken.has(copy)) {
    return copy;
  }
  for (let n = 1; ; n += 1) {
    const candidate = `${copy} (${n})`;
    if (!taken.has(candidate)) {
      return candidate;
    }
  }
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

@Injectable()
export class ItemClipboard {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);

  private readonly _payload = signal<ItemClipboardPayload | null>(null);
  readonly payload = this._payload.asReadonly();
  readonly hasItem = computed(() => this._payload() !== null);
  /** The id of an item staged by a cut; its row is dimmed. */
  readonly cutItemId = computed(() => {
    const payload = this._payload();
    return payload?.mode === 'cut' ? payload.item.id : null;
  });

  restore(): void {
    const store = storage();
    const parsed = parseStoredClipboard(store?.getItem(ITEM_CLIPBOARD_KEY) ?? null);
    if (parsed === 'invalid') {
      store?.removeItem(ITEM_CLIPBOARD_KEY);
      return;
    }
    this._payload.set(parsed);
  }

  async stage(item: InvestmentItem, mode: ClipboardMode, source: string): Promise<void> {
    if (item.isSystem) {
      return;
    }
    const path = (await this.backend.getPortfolioPath()) ?? '';
    const transactions = this.portfolio.transactions().get(item.id) ?? (await this.portfolio.loadTransactions(item.id));
    const quotes = await this.backend.listAllQuotes(item.id);
    const payload: ItemClipboardPayload = {
      version: 1,
      sourcePortfolioPath: path,
      mode,
      copiedAt: new Date().toISOString(),
      item: { ...item },
      transactions: transactions.map((tx) => ({ ...tx })),
      quotes: quotes.map((row) => ({ ...row })),
    };
    this.hold(payload);
    this.log(`${mode} item ${item.name}[${item.symbol}] id=${item.id}, source=${source}`);
  }

  /** Pastes the staged item as a new one; resolves with it. Failures are logged and passed on. */
  async paste(): Promise<InvestmentItem | null> {
    const payload = this._payload();
    if (!payload) {
      return null;
    }
    const { item: source, mode } = payload;
    this.log(`[portfolio][paste] started mode=${mode} source_id=${source.id} source_symbol=${source.symbol}`);
    // The item this paste made, until it is the only holder of the bookings; a failure takes it back.
    let pasted: InvestmentItem | null = null;
    try {
      const activePath = (await this.backend.getPortfolioPath()) ?? '';
      const crossPortfolio = payload.sourcePortfolioPath !== '' && payload.sourcePortfolioPath !== activePath;
      const names = new Set(this.portfolio.items().map((entry) => entry.name));
      const created = await this.portfolio.saveItem({
        ...source,
        id: '',
        name: uniqueItemName(source.name, names),
        currencyConversionEnabled: false,
        currencyConversionItemId: null,
        isSystem: false,
      });
      pasted = created;
      if (payload.transactions.length > 0) {
        await this.backend.saveBulkTransactions(
          payload.transactions.map((tx) => ({
            ...tx,
            id: '',
            item_id: created.id,
            mirror_tx_id: null,
            recurring_id: null,
          })),
        );
        await this.portfolio.refreshAfterBookings([created.id]);
      }
      if (payload.quotes.length > 0) {
        await this.backend.saveBulkQuotes(
          payload.quotes.map((row) => ({
            id: '',
            item_id: created.id,
            timestamp: row.timestamp,
            price: row.price,
            open: row.open,
            low: row.low,
            high: row.high,
            volume: row.volume,
          })),
        );
        await this.quotes.refreshPriceFromHistory(created.id);
      }
      const stored = await this.backend.listAllQuotes(created.id);
      const newest = [...stored].sort((a, b) =>
        a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0,
      )[0];
      if (newest) {
        this.quotes.setLatestPrice(created.id, newest.price, new Date(newest.timestamp));
      }
      if (mode === 'cut') {
        if (crossPortfolio) {
          this.hold({ ...payload, mode: 'copy' });
        } else {
          if (await this.removeMovedBookings(source.id, created.id)) {
            // The pasted item now holds the only bookings: it stays whatever follows, and a
            // second paste of the cut would book them twice.
            pasted = null;
            this.clear();
          }
          this.quotes.removeLatestPrice(source.id);
          await this.portfolio.deleteItem(source.id);
          this.clear();
        }
      }
      this.log(
        `paste item ${created.name}[${created.symbol}] id=${created.id}, mode=${mode}, source_id=${source.id}, ` +
          `source_symbol=${source.symbol}, cross_portfolio=${crossPortfolio}`,
      );
      return created;
    } catch (error) {
      this.log(
        `[portfolio][paste] failed mode=${mode} source_id=${source.id} source_symbol=${source.symbol} error=${String(error)}`,
      );
      if (pasted) {
        await this.takeBack(pasted);
      }
      throw error;
    }
  }

  /**
   * The moved item's own bookings leave before the item does, and with them their mirrors, which
   * the pasted bookings have booked afresh: the Clearing Account and the Total stay as they were.
   * Without fresh mirrors (mirroring off) the item takes its bookings along and their mirrors stay.
   * One bulk delete: a failure leaves the source whole. True when it removed the source's bookings.
   */
  private async removeMovedBookings(sourceId: string, pastedId: string): Promise<boolean> {
    const [pastedBookings, sourceBookings] = await Promise.all([
      this.backend.listTransactions(pastedId),
      this.backend.listTransactions(sourceId),
    ]);
    if (sourceBookings.length === 0 || !pastedBookings.some((tx) => tx.mirror_tx_id != null)) {
      return false;
    }
    await this.portfolio.deleteTransactions(
      sourceBookings.map((tx) => tx.id),
      sourceId,
    );
    return true;
  }

  /**
   * Removes a paste cut short: its bookings with their fresh mirrors first (deleting the item
   * alone would leave the mirrors in the Clearing Account), then the item with its quotes.
   */
  private async takeBack(pasted: InvestmentItem): Promise<void> {
    try {
      const bookings = await this.backend.listTransactions(pasted.id);
      if (bookings.length > 0) {
        await this.portfolio.deleteTransactions(
          bookings.map((tx) => tx.id),
          pasted.id,
        );
      }
      this.quotes.removeLatestPrice(pasted.id);
      await this.portfolio.deleteItem(pasted.id);
    } catch (error) {
      console.warn(`[portfolio] could not remove the half-pasted item ${pasted.id}`, error);
    }
  }

  clear(): void {
    this._payload.set(null);
    storage()?.removeItem(ITEM_CLIPBOARD_KEY);
  }

  private hold(payload: ItemClipboardPayload): void {
    this._payload.set(payload);
    const store = storage();
    if (payload.mode === 'copy') {
      try {
        store?.setItem(ITEM_CLIPBOARD_KEY, JSON.stringify(payload));
      } catch (error) {
        console.warn('[portfolio] could not keep the copied item in local storage', error);
      }
    } else {
      store?.removeItem(ITEM_CLIPBOARD_KEY);
    }
  }

  private log(message: string): void {
    this.backend.logInfo(message).catch(() => undefined);
  }
}
