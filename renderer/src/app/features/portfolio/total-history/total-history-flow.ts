/**
 * The portfolio window's "Recalculate Investment History": the dialog, then Apply, which
 * replaces the stored Total quotes of the chosen range with the new rows in one backend call,
 * so a failure leaves the old history as it was.
 *
 *   await inject(TotalHistoryFlow).recalculate(() => rowsStore.requestForItemIds(['2'], true));
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { QuotesService } from '../../../core/stores/quotes';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { openTotalHistoryDialog, TotalHistoryResult } from './total-history-dialog';
import { totalQuoteRows, totalQuotesToReplace } from './total-history-logic';
import { TOTAL_ITEM_ID } from '../../../core/records/system-items';

@Injectable({ providedIn: 'root' })
export class TotalHistoryFlow {
  private readonly dialog = inject(MatDialog);
  private readonly backend = inject(BackendService);
  private readonly quotes = inject(QuotesService);

  /** Opens the dialog and applies its result; `refreshPrevious` renews the table's previous values. */
  async recalculate(refreshPrevious: () => void): Promise<void> {
    const result = await openTotalHistoryDialog(this.dialog);
    if (result && result.rows.length > 0) {
      await this.apply(result, refreshPrevious);
    }
  }

  async apply(result: TotalHistoryResult, refreshPrevious: () => void): Promise<void> {
    try {
      const stored = await this.backend.listAllQuotes(TOTAL_ITEM_ID);
      const doomed = totalQuotesToReplace(stored, result.filterFrom, result.filterTo);
      // One step: the old quotes go only if every new one is stored.
      await this.quotes.replaceQuotesAndRefresh(doomed, totalQuoteRows(result.rows));
      refreshPrevious();
    } catch (error) {
      openInfoDialog(
        this.dialog,
        'Recalculate Investment History Failed',
        'Failed to apply the recalculated history.',
        describeError(error),
      );
    }
  }
}
