/**
 * What the item editor's tabs share while the dialog is open: the item as last stored, its
 * quotes, bookings and templates, and the General tab's values other tabs read.
 * Provided by the editor dialog; each opening starts afresh.
 *
 *   const state = inject(ItemEditorState);
 *   await state.loadQuotes();
 */
import { computed, inject, Injectable, signal } from '@angular/core';
import type {
  InvestmentItem,
  QuoteHistoryRow,
  RecurringTransaction,
  Transaction,
} from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { itemFlags, type ItemTab } from '../logic/item-editor-logic';
import { withoutLinkedCashPairs } from '../logic/statement-logic';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';

export interface ItemEditorData {
  item?: InvestmentItem;
  usedColors?: string[];
  initialTab?: ItemTab;
  initialQuoteAt?: string;
  initialTransactionAt?: string;
}

@Injectable()
export class ItemEditorState {
  private readonly portfolio = inject(PortfolioService);
  readonly quotesStore = inject(QuotesService);

  readonly item = signal<InvestmentItem | null>(null);
  readonly flags = computed(() => itemFlags(this.item()?.id));
  readonly isCash = computed(() => this.item()?.id === CASH_ITEM_ID);
  readonly quotes = signal<QuoteHistoryRow[]>([]);
  readonly quotesLoaded = signal(false);
  readonly transactions = signal<Transaction[]>([]);
  readonly recurring = signal<RecurringTransaction[]>([]);
  /** The General tab's symbol (upper-cased and trimmed), name and chosen currency item. */
  readonly symbol = signal('');
  readonly name = signal('');
  readonly currencyItemId = signal<string | null>(null);
  readonly initialQuoteAt = signal<string | null>(null);
  readonly initialTransactionAt = signal<string | null>(null);
  /** Raised by the tabs to close the editor while they work. */
  readonly statisticsBusy = signal(false);
  readonly statisticsEditing = signal(false);
  /** Set by the statistics tab: the server and request symbol the item's save stores. */
  readonly statisticsServerName = signal<string | null>(null);
  readonly statisticsRequestSymbol = signal<string | null>(null);
  readonly statisticsSymbolTouched = signal(false);
  /** Bumped after each quote load, so the tabs re-apply their selection. */
  readonly quotesVersion = signal(0);
  readonly transactionsVersion = signal(0);

  readonly currencyItem = computed(() => {
    const id = this.currencyItemId();
    return id === null ? null : (this.portfolio.items().find((item) => item.id === id) ?? null);
  });

  async loadQuotes(): Promise<void> {
    const item = this.item();
    if (!item) return;
    this.quotes.set(await this.portfolio.listAllQuotes(item.id));
    this.quotesLoaded.set(true);
    this.quotesVersion.update((v) => v + 1);
  }

  /**
   * After a change of this item's bookings: the views reload the series it changed, and the chart
   * redraws. A booking changes the series of its item, of the Clearing Account and of the Total;
   * one on the Clearing Account may reach any item through its mirrors.
   */
  markBookingSeriesChanged(): void {
    const id = this.item()?.id;
    if (id === undefined || id === CASH_ITEM_ID) {
      this.quotesStore.markAllPricesChanged();
    } else {
      this.quotesStore.markPricesChanged([id, CASH_ITEM_ID, TOTAL_ITEM_ID]);
    }
  }

  async loadTransactions(): Promise<void> {
    const item = this.item();
    if (!item) return;
    const [transactions, recurring] = await Promise.all([
      this.portfolio.loadTransactions(item.id),
      this.portfolio.listRecurring(item.id),
    ]);
    this.transactions.set(
      item.id === CASH_ITEM_ID
        ? withoutLinkedCashPairs(transactions)
        : transactions.filter((tx) => tx.type !== 'credit' && tx.type !== 'debit'),
    );
    this.recurring.set(recurring);
    this.transactionsVersion.update((v) => v + 1);
  }
}
