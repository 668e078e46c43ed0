import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';

export interface InstallerLicenseDialogData {
  title: string;
  licenseText: string;
  checkboxLabel?: string;
  declineLabel?: string;
  acceptLabel?: string;
}

/** The end-user agreement: accept only after ticking the box; closes with true or false. */
@Component({
  selector: 'app-installer-license-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatCheckboxModule, MatDialogModule],
  templateUrl: './installer-license-dialog.html',
  styleUrl: './installer-license-dialog.scss',
})
export class InstallerLicenseDialog {
  protected readonly data = inject<InstallerLicenseDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<InstallerLicenseDialog, boolean>>(MatDialogRef);

  readonly accepted = signal(false);
  protected readonly checkboxLabel = this.data.checkboxLabel ?? 'I have read and agree to the license terms.';
  protected readonly declineLabel = this.data.declineLabel ?? 'Decline and Quit';
  protected readonly acceptLabel = this.data.acceptLabel ?? 'Accept and Continue';

  onAcceptChange(checked: boolean): void {
    this.accepted.set(checked);
  }

  accept(): void {
    if (this.accepted()) {
      this.ref.close(true);
    }
  }

  decline(): void {
    this.ref.close(false);
  }
}
