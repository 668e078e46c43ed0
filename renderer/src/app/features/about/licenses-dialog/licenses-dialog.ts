import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { BackendService } from '../../../core/backend/backend';

export interface LicensesDialogData {
  content: string;
}

/** The open-source licence list, read-only. */
@Component({
  selector: 'app-licenses-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './licenses-dialog.html',
  styleUrl: './licenses-dialog.scss',
})
export class LicensesDialog {
  protected readonly data = inject<LicensesDialogData>(MAT_DIALOG_DATA);
}

/** Reads the licence text, then opens the dialog; nothing shows while it is read. */
export async function openOssLicensesDialog(
  dialog: MatDialog,
  backend: BackendService,
): Promise<MatDialogRef<LicensesDialog, true>> {
  const content = await backend.getOssLicensesText();
  return dialog.open<LicensesDialog, LicensesDialogData, true>(LicensesDialog, {
    autoFocus: false,
    width: 'min(980px, 96vw)',
    maxWidth: '96vw',
    data: { content },
  });
}
