/**
 * The usual shapes of the shared dialogs.
 *
 *   const { ref, confirmed } = openBlockingConfirmDialog(dialog, 'Delete Item', 'Delete "ACME"?');
 *   await openInfoDialog(dialog, 'Save Item Failed', 'The item was not saved.', String(error)).closed;
 */
import { MatDialog, MatDialogConfig, MatDialogRef } from '@angular/material/dialog';
import { firstValueFrom, Observable } from 'rxjs';
import { BlockingConfirmDialog, BlockingConfirmDialogData } from './blocking-confirm-dialog/blocking-confirm-dialog';
import { ConfirmDialog, ConfirmDialogData } from './confirm-dialog/confirm-dialog';
import { InfoDetailRow, InfoDialog, InfoDialogData } from './info-dialog/info-dialog';

export type DialogConfig<D = unknown> = Omit<MatDialogConfig<D>, 'data'>;

export interface InfoDialogOptions {
  actionLabel?: string;
}

export interface BlockingConfirmHandle {
  ref: MatDialogRef<BlockingConfirmDialog, boolean>;
  confirmed: Observable<boolean>;
}

/** The first value the dialog closes with (undefined when dismissed). */
export function closedResult<R>(ref: MatDialogRef<unknown, R>): Promise<R | undefined> {
  return firstValueFrom(ref.afterClosed());
}

/** Buttons "Cancel" and "Delete", the focus on the confirm button. */
export function openBlockingConfirmDialog(
  dialog: MatDialog,
  title: string,
  message: string,
  config: DialogConfig<BlockingConfirmDialogData> = {},
): BlockingConfirmHandle {
  return openBlockingConfirm(dialog, { title, message }, { ...config, autoFocus: 'button[color="warn"]' });
}

/** The blocking confirm dialog with the caller's own labels and configuration. */
export function openBlockingConfirm(
  dialog: MatDialog,
  data: BlockingConfirmDialogData,
  config: DialogConfig<BlockingConfirmDialogData> = {},
): BlockingConfirmHandle {
  const ref = dialog.open<BlockingConfirmDialog, BlockingConfirmDialogData, boolean>(BlockingConfirmDialog, {
    ...config,
    data,
  });
  return { ref, confirmed: ref.componentInstance.confirmed$ };
}

/** A confirm dialog with the single button "OK", which closes with true. */
export function openNoticeDialog(
  dialog: MatDialog,
  title: string,
  message: string,
  config: DialogConfig<ConfirmDialogData> = {},
): MatDialogRef<ConfirmDialog, boolean> {
  return dialog.open<ConfirmDialog, ConfirmDialogData, boolean>(ConfirmDialog, {
    ...config,
    data: { title, message, confirmLabel: 'OK', showCancel: false },
  });
}

export function openConfirmDialog(
  dialog: MatDialog,
  data: ConfirmDialogData,
  config: DialogConfig<ConfirmDialogData> = {},
): MatDialogRef<ConfirmDialog, boolean> {
  return dialog.open<ConfirmDialog, ConfirmDialogData, boolean>(ConfirmDialog, { ...config, data });
}

/** Always 42rem wide (at most 95vw); a list of rows is shown as a result list. */
export function openInfoDialog(
  dialog: MatDialog,
  title: string,
  message: string,
  details?: string | InfoDetailRow[],
  config: DialogConfig<InfoDialogData> = {},
  options: InfoDialogOptions = {},
): MatDialogRef<InfoDialog, true | 'action'> {
  const data: InfoDialogData = {
    title,
    message,
    details: Array.isArray(details) ? details.map((row) => row.text).join('\n') : details,
  };
  if (Array.isArray(details)) {
    data.detailRows = details;
  }
  if (options.actionLabel) {
    data.actionLabel = options.actionLabel;
  }
  return dialog.open<InfoDialog, InfoDialogData, true | 'action'>(InfoDialog, {
    ...config,
    width: '42rem',
    maxWidth: '95vw',
    data,
  });
}
