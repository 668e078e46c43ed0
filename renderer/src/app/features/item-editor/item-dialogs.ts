/**
 * How other screens open the item editor and the transaction dialog: the main window calls
 * these and waits for the result (the saved item, or null).
 *
 *   const saved = await inject(ItemDialogs).openItemEditor(42, { kind: 'quotes' });
 *   await itemDialogs.openTransaction(42);
 *   const copy = await itemDialogs.copyItem(42);
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { firstValueFrom } from 'rxjs';
import type { InvestmentItem } from '../../core/records/records.generated';
import { describeError } from '../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../core/stores/portfolio';
import { openInfoDialog } from '../../shared/dialogs/dialog-openers';
import { QuotesService } from '../../core/stores/quotes';
import { ItemEditor } from './item-editor/item-editor';
import type { ItemEditorData } from './item-editor/item-editor-state';
import type { ItemTab } from './logic/item-editor-logic';
import { TransactionFormDialog } from './transaction-form-dialog/transaction-form-dialog';
import {
  transactionOf,
  type TransactionDialogData,
  type TransactionPayload,
} from './transaction-form-dialog/transaction-form-logic';

export interface ItemEditorOptions {
  /** The tab to open on: "general", "statistics", "quotes" or "transactions". */
  kind?: string;
  initialQuoteAt?: string;
  initialTransactionAt?: string;
}

const TABS: readonly string[] = ['general', 'statistics', 'quotes', 'transactions'];

@Injectable({ providedIn: 'root' })
export class ItemDialogs {
  private readonly dialog = inject(MatDialog);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);

  /** Adds an item (null) or edits one; resolves with the saved item or null. */
  async openItemEditor(itemId: number | null, opts: ItemEditorOptions = {}): Promise<InvestmentItem | null> {
    const items = this.portfolio.items();
    const item = itemId === null ? undefined : items.find((entry) => entry.id === String(itemId));
    if (itemId !== null && !item) {
      return null;
    }
    const data: ItemEditorData = {
      item,
      usedColors: items.filter((entry) => entry.id !== item?.id && entry.color).map((entry) => entry.color as string),
      initialTab: TABS.includes(opts.kind ?? '') ? (opts.kind as ItemTab) : undefined,
      initialQuoteAt: opts.initialQuoteAt,
      initialTransactionAt: opts.initialTransactionAt,
    };
    const ref = this.dialog.open<ItemEditor, ItemEditorData, InvestmentItem | null>(ItemEditor, {
      width: '900px',
      maxWidth: '96vw',
      height: '85vh',
      autoFocus: false,
      data,
    });
    return (await firstValueFrom(ref.afterClosed())) ?? null;
  }

  /**
   * Copies an item with its quotes and bookings; a failure is shown and nothing changes in the
   * store. Resolves with the copy or null.
   */
  async copyItem(itemId: number): Promise<InvestmentItem | null> {
    try {
      return await this.portfolio.duplicateItemWithTransactions(String(itemId));
    } catch (error) {
      openInfoDialog(this.dialog, 'Copy Item Failed', 'The item could not be copied.', describeError(error));
      return null;
    }
  }

  /** A new booking of the item, stored when the dialog is confirmed; resolves with the payload. */
  async openTransaction(itemId: number): Promise<TransactionPayload | null> {
    const id = String(itemId);
    if (!this.portfolio.items().some((entry) => entry.id === id)) {
      return null;
    }
    const latest = this.quotes.priceFor(id);
    const data: TransactionDialogData = {
      mode: 'add',
      itemId: id,
      allowRecurring: false,
      latestPrice: latest,
      availableUnits: this.portfolio.derived().get(id)?.quantity ?? 0,
      onSubmit: async (payload) => {
        if (payload.kind !== 'transaction') return;
        await this.portfolio.saveTransaction(transactionOf(payload, id));
      },
    };
    const ref = this.dialog.open<TransactionFormDialog, TransactionDialogData, TransactionPayload | null>(
      TransactionFormDialog,
      { width: '820px', maxWidth: '96vw', maxHeight: '90vh', data },
    );
    return (await firstValueFrom(ref.afterClosed())) ?? null;
  }
}
