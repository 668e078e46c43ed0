import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';

export interface RuntimeDownloadConfirmData {
  title: string;
  message: string;
  components: { name: string; sizeLabel: string }[];
  totalLabel: string;
  runtimeVersion: string;
  platform: string;
}

/** Lists what a runtime install downloads; only "Continue" (true) counts as consent. */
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
            ><span>{{ component.sizeLabel }}</span>
          </li>
        }
      </ul>
      <p class="muted">Total download: {{ data.totalLabel }}</p>
      <p class="muted">Runtime version: {{ data.runtimeVersion }}</p>
      <p class="muted">Platform: {{ data.platform }}</p>
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button matButton="outlined" [mat-dialog-close]="false">Cancel</button>
      <button matButton="filled" [mat-dialog-close]="true">Continue</button>
    </mat-dialog-actions>
  `,
  styles: `
    .components {
      list-style: none;
      padding: 0;
      li {
        display: flex;
        justify-content: space-between;
        gap: 12px;
        margin: 4px 0;
      }
      .name {
        font-weight: 500;
      }
    }
    .muted {
      color: #0009;
      margin: 8px 0 0;
    }
  `,
})
export class RuntimeDownloadConfirmDialog {
  protected readonly data = inject<RuntimeDownloadConfirmData>(MAT_DIALOG_DATA);
}
