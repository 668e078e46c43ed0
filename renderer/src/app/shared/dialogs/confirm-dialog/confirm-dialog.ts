import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { Subject } from 'rxjs';

export interface ConfirmSummaryTable {
  headers: string[];
  rows: string[][];
}

export interface ConfirmDialogData {
  title: string;
  /** Line feeds start new lines; runs of spaces collapse. */
  message: string;
  summaryTable?: ConfirmSummaryTable;
  /** The Cancel button is shown unless this is exactly false. */
  showCancel?: boolean;
  cancelLabel?: string;
  confirmLabel?: string;
}

/**
 * Asks the user to confirm: confirm closes with true, Cancel with false, the close button,
 * Escape and the backdrop with no value.
 */
@Component({
  selector: 'app-confirm-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './confirm-dialog.html',
  styleUrl: './confirm-dialog.scss',
})
export class ConfirmDialog {
  protected readonly data = inject<ConfirmDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<ConfirmDialog, boolean>>(MatDialogRef);
  private readonly _loading = signal(false);

  readonly loading = this._loading.asReadonly();
  /** Emits true on every press of the confirm button; never completes. */
  readonly confirmed$ = new Subject<boolean>();

  protected readonly showCancel = this.data.showCancel !== false;
  protected readonly cancelLabel = this.data.cancelLabel ?? 'Cancel';
  protected readonly confirmLabel = this.data.confirmLabel ?? 'Delete';

  setLoading(loading: boolean): void {
    this._loading.set(loading);
  }

  onConfirm(): void {
    if (this._loading()) {
      return;
    }
    this.confirmed$.next(true);
    this.ref.close(true);
  }

  onCancel(): void {
    this.ref.close(false);
  }
}
