import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { Subject } from 'rxjs';

export interface BlockingConfirmDialogData {
  title: string;
  message: string;
  cancelLabel?: string;
  confirmLabel?: string;
}

/**
 * A confirmation that stays open while the confirmed action runs: confirm only emits on
 * `confirmed$`; the opener shows the busy state with `setLoading` and closes the dialog.
 * While busy nothing can close it.
 */
@Component({
  selector: 'app-blocking-confirm-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './blocking-confirm-dialog.html',
  // Messages carry blank lines between their parts (the background-save retry question).
  styles: `
    .confirm-message {
      margin: 0;
      white-space: pre-line;
    }
  `,
})
export class BlockingConfirmDialog {
  protected readonly data = inject<BlockingConfirmDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<BlockingConfirmDialog, boolean>>(MatDialogRef);
  private readonly _loading = signal(false);

  readonly loading = this._loading.asReadonly();
  readonly confirmed$ = new Subject<boolean>();

  protected readonly cancelLabel = this.data.cancelLabel ?? 'Cancel';
  protected readonly confirmLabel = this.data.confirmLabel ?? 'Delete';

  setLoading(loading: boolean): void {
    this._loading.set(loading);
    this.ref.disableClose = loading;
  }

  onConfirm(): void {
    if (!this._loading()) {
      this.confirmed$.next(true);
    }
  }

  onCancel(): void {
    if (!this._loading()) {
      this.ref.close(false);
    }
  }
}
