import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';

export type DuplicateAnswer = 'skip' | 'skipAll' | 'overwrite' | 'overwriteAll';

export interface CsvDuplicateDialogData {
  title: string;
  message: string;
}

/** Asks what to do with a row that already exists; closing it otherwise cancels the import. */
@Component({
  selector: 'app-csv-duplicate-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule],
  template: `
    <h2 mat-dialog-title>{{ data.title }}</h2>
    <mat-dialog-content
      ><p class="message">{{ data.message }}</p></mat-dialog-content
    >
    <mat-dialog-actions align="end">
      <button mat-button type="button" mat-dialog-close="skip">Skip</button>
      <button mat-button type="button" mat-dialog-close="skipAll">Skip All</button>
      <button mat-stroked-button type="button" mat-dialog-close="overwrite">Overwrite</button>
      <button mat-flat-button color="primary" type="button" mat-dialog-close="overwriteAll">Overwrite All</button>
    </mat-dialog-actions>
  `,
  styles: `
    .message {
      white-space: pre-wrap;
      word-break: break-word;
    }
  `,
})
export class CsvDuplicateDialog {
  protected readonly data = inject<CsvDuplicateDialogData>(MAT_DIALOG_DATA);
}
