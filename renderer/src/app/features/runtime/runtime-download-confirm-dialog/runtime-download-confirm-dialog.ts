import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';

export interface RuntimeDownloadComponentRow {
  name: string;
  sizeLabel: string;
}

export interface RuntimeDownloadConfirmData {
  title: string;
  message: string;
  components: RuntimeDownloadComponentRow[];
  totalLabel: string;
  runtimeVersion: string;
  platform: string;
}

/** Asks before the JavaScript runtime is downloaded; only "Continue" (true) is consent. */
@Component({
  selector: 'app-runtime-download-confirm-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule],
  template: `
    <h2 mat-dialog-title>{{ data.title }}</h2>
    <mat-dialog-content class="selectable">
      <p>{{ data.message }}</p>
      <ul class="components">
        @for (component of data.components; track $index) {
          <li>
            <span class="name">{{ component.name }}</span
            ><span class="size">{{ component.sizeLabel }}</span>
          </li>
        }
      </ul>
      <p class="muted">Total download: {{ data.totalLabel }}</p>
      <p class="muted">Runtime version: {{ data.runtimeVersion }}</p>
      <p class="muted">Platform: {{ data.platform }}</p>
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button matButton="outlined" [mat-dialog-close]="false">Cancel</button>
      <button matButton="elevated" color="primary" [mat-dialog-close]="true">Continue</button>
    </mat-dialog-actions>
  `,
  styles: `
    .components {
      list-style: none;
      margin: 0;
      padding: 0;
    }
    .components li {
      display: flex;
      justify-content: space-between;
      gap: 12px;
      padding: 4px 0;
    }
    .name {
      font-weight: 500;
    }
    .muted {
      margin: 8px 0 0;
      color: rgba(0, 0, 0, 0.6);
    }
  `,
})
export class RuntimeDownloadConfirmDialog {
  protected readonly data = inject<RuntimeDownloadConfirmData>(MAT_DIALOG_DATA);
}

export function openRuntimeDownloadConfirmDialog(
  dialog: MatDialog,
  data: RuntimeDownloadConfirmData,
): MatDialogRef<RuntimeDownloadConfirmDialog, boolean> {
  return dialog.open<RuntimeDownloadConfirmDialog, RuntimeDownloadConfirmData, boolean>(RuntimeDownloadConfirmDialog, {
    width: '560px',
    maxWidth: '95vw',
    disableClose: true,
    data,
  });
}
