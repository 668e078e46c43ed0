/**
 * Typed openers of the retrieval screens, for the windows and editors that start them.
 *
 *   const server = await inject(RetrievalDialogs).openQuoteServerEditor({ server, initialSymbol: 'AAPL' });
 *   if (server) await portfolio.saveServer(server);
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import type { QuoteServer } from '../../core/records/front-records';
import { closedResult } from '../../shared/dialogs/dialog-openers';
import { ServerForm, ServerFormData } from './server-form/server-form';

@Injectable({ providedIn: 'root' })
export class RetrievalDialogs {
  private readonly dialog = inject(MatDialog);

  /** The quote server editor; resolves with the built server (the caller stores it) or nothing. */
  openQuoteServerEditor(data: ServerFormData = {}): Promise<QuoteServer | undefined> {
    const ref = this.dialog.open<ServerForm, ServerFormData, QuoteServer>(ServerForm, {
      width: '95vw',
      maxWidth: '1100px',
      maxHeight: '90vh',
      autoFocus: false,
      data: { ...data, initialSymbol: data.initialSymbol?.toUpperCase() ?? null },
    });
    return closedResult(ref);
  }
}
