import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatInputModule } from '@angular/material/input';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';

export interface ServerCopyNameDialogData {
  suggestedName: string;
  existingNames: readonly string[];
}

/** Asks for the name of a saved copy; refuses blank and taken names and stays open. */
@Component({
  selector: 'app-server-copy-name-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    FormsModule,
    MatButtonModule,
    MatDialogModule,
    MatFormFieldModule,
    MatInputModule,
    SelectAllInFieldDirective,
  ],
  template: `
    <h2 mat-dialog-title>Save Server Copy</h2>
    <mat-dialog-content>
      <mat-form-field class="full">
        <mat-label>Server copy name</mat-label>
        <input
          matInput
          appSelectAllInField
          [ngModel]="name()"
          (ngModelChange)="name.set($event); error.set(null)"
          (keydown.enter)="save()"
        />
      </mat-form-field>
      @if (error(); as message) {
        <p class="error" role="alert">{{ message }}</p>
      }
    </mat-dialog-content>
    <mat-dialog-actions align="end">
      <button mat-button type="button" mat-dialog-close>Cancel</button>
      <button mat-flat-button color="primary" type="button" (click)="save()">Save Copy</button>
    </mat-dialog-actions>
  `,
  styles: `
    .full {
      width: 100%;
    }
    .error {
      color: #c62828;
      margin: 0;
    }
  `,
})
export class ServerCopyNameDialog {
  private readonly data = inject<ServerCopyNameDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<ServerCopyNameDialog, string>>(MatDialogRef);
  readonly name = signal(this.data.suggestedName);
  readonly error = signal<string | null>(null);

  save(): void {
    const name = this.name().trim();
    if (name === '') {
      this.error.set('Name is required');
    } else if (this.data.existingNames.includes(name)) {
      this.error.set('A server config with this name already exists');
    } else {
      this.ref.close(name);
    }
  }
}
