/**
 * Deleting from the statement: one booking, one recurring template, the selected entries or all
 * of them, each behind a blocking confirmation that names what goes and warns when mirrored
 * entries are touched. The tab makes it in its own injection context with its rows.
 *
 *   readonly deletes = new StatementDeletes(this.selection, { all: this.allRows, selected: this.selectedRows });
 *   (click)="deletes.deleteSelected()"
 */
import { inject, Signal } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import type { Transaction } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../../core/stores/portfolio';
import { closedResult, openBlockingConfirm, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import type { RowSelectionModel } from '../../../shared/virtual-table/row-selection';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { formatLocalDate } from '../../../core/logic/display';
import { formatNumber } from '../../../core/logic/number-text';
import { typeLabel, type StatementRow } from './statement-rows';

/** The rows deletes choose from. */
export interface StatementRowsInView {
  all: Signal<readonly StatementRow[]>;
  selected: Signal<readonly StatementRow[]>;
}

export class StatementDeletes {
  private readonly state = inject(ItemEditorState);
  private readonly portfolio = inject(PortfolioService);
  private readonly dialog = inject(MatDialog);
  private readonly localeService = inject(LocaleService);

  constructor(
    private readonly selection: RowSelectionModel,
    private readonly rows: StatementRowsInView,
  ) {}

  /** Templates and bookings; outside the clearing account, not its credit and debit rows. */
  canDelete(row: StatementRow): boolean {
    return row.kind === 'recurring' || this.deletable(row);
  }

  private deletable(row: StatementRow): boolean {
    return !!row.transaction && (this.state.isCash() || (row.type !== 'credit' && row.type !== 'debit'));
  }

  private linkWarning(txs: readonly Transaction[]): string {
    return !this.state.isCash() && txs.some((tx) => tx.mirror_tx_id) ? ' This can impact linked entries.' : '';
  }

  private async confirmBlocking(
    title: string,
    message: string,
    action: () => Promise<void>,
    confirmLabel = 'Delete',
  ): Promise<void> {
    const { ref, confirmed } = openBlockingConfirm(this.dialog, {
      title,
      message,
      confirmLabel,
      cancelLabel: 'Cancel',
    });
    const subscription = confirmed.subscribe(async () => {
      ref.componentInstance.setLoading(true);
      try {
        await action();
      } catch (error) {
        openInfoDialog(this.dialog, 'Delete Failed', 'The entries were not deleted.', describeError(error));
      } finally {
        ref.componentInstance.setLoading(false);
        ref.close(true);
      }
    });
    await closedResult(ref);
    subscription.unsubscribe();
  }

  private async afterDelete(): Promise<void> {
    await this.state.loadTransactions();
    this.state.markBookingSeriesChanged();
  }

  async deleteTx(row: StatementRow): Promise<void> {
    const tx = row.transaction!;
    const locale = this.localeService.current();
    const parts = [`Type: ${typeLabel(tx.type, this.state.isCash())}`, `Date: ${formatLocalDate(tx.date, locale)}`];
    if (tx.type === 'dividend') parts.push(`Amount: ${formatNumber(tx.amount, 2, 2, locale)}`);
    else
      parts.push(
        `Units: ${formatNumber(tx.quantity, 0, 6, locale)}`,
        `Amount: ${formatNumber(tx.amount, 2, 2, locale)}`,
      );
    await this.confirmBlocking(
      'Delete Transaction',
      `Delete transaction '${parts.join(' | ')}'?${this.linkWarning([tx])} This cannot be undone.`,
      async () => {
        await this.portfolio.deleteTransaction(tx.id, this.state.item()!.id);
        this.selection.remove(tx.id);
        await this.afterDelete();
      },
    );
  }

  async deleteRecurring(row: StatementRow): Promise<void> {
    await this.confirmBlocking(
      'Delete Recurring Template',
      'Delete this recurring template? Generated transactions will be kept.',
      async () => {
        await this.portfolio.deleteRecurring(row.recurring!.id, this.state.item()!.id);
        await this.afterDelete();
      },
      'Delete Template',
    );
  }

  private async deleteMany(
    title: string,
    message: (warning: string) => string,
    rows: readonly StatementRow[],
  ): Promise<void> {
    const txs = rows.filter((r) => r.kind === 'transaction' && this.deletable(r)).map((r) => r.transaction!);
    const templates = rows.filter((r) => r.kind === 'recurring').map((r) => r.recurring!);
    await this.confirmBlocking(title, message(this.linkWarning(txs)), async () => {
      const itemId = this.state.item()!.id;
      if (txs.length > 0)
        await this.portfolio.deleteTransactions(
          txs.map((t) => t.id),
          itemId,
        );
      for (const tpl of templates) await this.portfolio.deleteRecurring(tpl.id, itemId);
      this.selection.clear();
      await this.afterDelete();
    });
  }

  async deleteSelected(): Promise<void> {
    const candidates = this.rows.selected().filter((r) => this.canDelete(r));
    if (candidates.length === 0) return;
    if (candidates.length === 1) {
      const [only] = candidates;
      return only.kind === 'recurring' ? this.deleteRecurring(only) : this.deleteTx(only);
    }
    await this.deleteMany(
      'Delete Transactions',
      (w) => `Delete ${candidates.length} selected entries?${w} This cannot be undone.`,
      candidates,
    );
  }

  async deleteAll(): Promise<void> {
    const candidates = this.rows.all().filter((r) => this.canDelete(r));
    if (candidates.length === 0) return;
    const name = this.state.item()?.name ?? '';
    await this.deleteMany(
      'Delete All Transactions',
      (w) => `Delete all ${candidates.length} transactions for "${name}"?${w} This cannot be undone.`,
      candidates,
    );
  }
}
