/**
 * The one place the main window opens the item editor and the transaction dialog from. Until
 * those screens exist, both show the placeholder that names them.
 *
 *   const ref = itemDialogs.openItemEditor(42, { kind: 'quotes' });
 *   await firstValueFrom(ref.afterClosed());
 */
import { inject, Injectable } from '@angular/core';
import type { MatDialogRef } from '@angular/material/dialog';
import { MenuDialogs } from './menu-dialogs';

export interface ItemEditorOptions {
  /** The tab to open on: "quotes" or "transactions"; the item form when absent. */
  kind?: string;
  /** The time the dialog scrolls to, as ISO text. */
  at?: string | null;
}

@Injectable({ providedIn: 'root' })
export class ItemDialogs {
  private readonly menuDialogs = inject(MenuDialogs);

  /** `itemId` null adds a new item. */
  openItemEditor(itemId: number | null, opts: ItemEditorOptions = {}): MatDialogRef<unknown> {
    const what = itemId === null ? 'new item' : `item ${itemId}${opts.kind ? `, ${opts.kind}` : ''}`;
    return this.menuDialogs.openPlaceholder('Item Editor', what);
  }

  openTransaction(itemId: number): MatDialogRef<unknown> {
    return this.menuDialogs.openPlaceholder('Transaction', `item ${itemId}`);
  }
}
