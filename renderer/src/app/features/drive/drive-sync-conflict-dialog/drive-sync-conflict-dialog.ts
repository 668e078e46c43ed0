import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatRadioModule } from '@angular/material/radio';
import { LocaleService } from '../../../core/stores/locale';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import type { DriveRevisionHead } from '../../../core/backend/commands.generated';
import { conflictHeadLines, DriveConflictChoice } from '../drive-upload-logic';

export interface DriveSyncConflictDialogData {
  localRevision: number;
  heads: DriveRevisionHead[];
}

/** Opens the conflict dialog; the user's choice, or null for Cancel. */
export async function openDriveSyncConflictDialog(
  dialog: MatDialog,
  data: DriveSyncConflictDialogData,
): Promise<DriveConflictChoice | null> {
  const ref = dialog.open<DriveSyncConflictDialog, DriveSyncConflictDialogData, DriveConflictChoice | null>(
    DriveSyncConflictDialog,
    { width: '600px', maxWidth: '94vw', autoFocus: false, data },
  );
  return (await closedResult(ref)) ?? null;
}

/** Lets the user keep one of the newest Drive copies or upload this computer's copy over them. */
@Component({
  selector: 'app-drive-sync-conflict-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule, MatRadioModule],
  templateUrl: './drive-sync-conflict-dialog.html',
  styleUrl: './drive-sync-conflict-dialog.scss',
})
export class DriveSyncConflictDialog {
  private readonly ref = inject<MatDialogRef<DriveSyncConflictDialog, DriveConflictChoice | null>>(MatDialogRef);
  protected readonly data = inject<DriveSyncConflictDialogData>(MAT_DIALOG_DATA);
  private readonly locale = inject(LocaleService);

  readonly selected = signal<string | null>(this.data.heads[0]?.manifestFileId ?? null);

  protected lines(head: DriveRevisionHead) {
    return conflictHeadLines(head, this.locale.current());
  }

  protected cancel(): void {
    this.ref.close(null);
  }

  protected choose(action: DriveConflictChoice['action']): void {
    const manifestFileId = this.selected();
    if (manifestFileId !== null) this.ref.close({ action, manifestFileId });
  }
}
