import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';

export interface PlaceholderDialogData {
  /** The screen that will answer this menu entry, e.g. "Settings". */
  screen: string;
  /** A line of facts shown beneath, e.g. the version for About. */
  detail?: string;
}

/** Stands in for a screen that is not built yet, so a menu entry never does nothing. */
@Component({
  selector: 'app-placeholder-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  template: `
    <h2 mat-dialog-title class="dialog-title-with-close">
      <span>{{ data.screen }}</span>
      <button matButton class="dialog-close-btn" aria-label="Close dialog" [mat-dialog-close]="undefined">
        <mat-icon>close</mat-icon>
      </button>
    </h2>
    <mat-dialog-content>
      @if (data.detail) {
        <p class="placeholder-detail">{{ data.detail }}</p>
      }
      <p class="placeholder-message">The screen "{{ data.screen }}" is not available in this version yet.</p>
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button matButton="outlined" [mat-dialog-close]="true">Close</button>
    </mat-dialog-actions>
  `,
})
export class PlaceholderDialog {
  protected readonly data = inject<PlaceholderDialogData>(MAT_DIALOG_DATA);
}
