import { ChangeDetectionStrategy, Component, computed, inject, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { BackendService } from '../../../core/backend/backend';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import type { DriveConnectionStatus } from '../../../core/backend/commands.generated';
import { driveErrorText } from '../drive-picker-logic';
import { driveDestinationLine, driveSaveName, MAX_SAVE_NAME_CHARS } from '../drive-upload-logic';

export interface DriveSaveDialogData {
  name: string;
}

/** Opens the save dialog; the confirmed name, or null when the user cancels. */
export async function openDriveSaveDialog(dialog: MatDialog, name: string): Promise<string | null> {
  const ref = dialog.open<DriveSaveDialog, DriveSaveDialogData, string | null>(DriveSaveDialog, {
    width: '520px',
    maxWidth: '94vw',
    autoFocus: false,
    data: { name },
  });
  return (await closedResult(ref)) ?? null;
}

/** Names the first upload of the active portfolio and makes sure a Google account is connected. */
@Component({
  selector: 'app-drive-save-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCheckboxModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
  ],
  templateUrl: './drive-save-dialog.html',
  styleUrl: './drive-save-dialog.scss',
})
export class DriveSaveDialog implements OnInit {
  private readonly backend = inject(BackendService);
  private readonly ref = inject<MatDialogRef<DriveSaveDialog, string | null>>(MatDialogRef);
  private readonly data = inject<DriveSaveDialogData>(MAT_DIALOG_DATA);

  protected readonly maxChars = MAX_SAVE_NAME_CHARS;
  readonly name = signal(this.data.name);
  readonly account = signal<DriveConnectionStatus | null>(null);
  readonly checking = signal(true);
  readonly busy = signal(false);
  readonly confirmed = signal(false);
  readonly errorMessage = signal('');
  readonly destination = computed(() => driveDestinationLine(this.name()));
  readonly canSave = computed(
    () =>
      !this.busy() &&
      !this.checking() &&
      this.account() !== null &&
      this.confirmed() &&
      driveSaveName(this.name()) !== null,
  );

  async ngOnInit(): Promise<void> {
    try {
      this.account.set(await this.backend.getDriveConnectionStatus());
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.checking.set(false);
    }
  }

  async connect(): Promise<void> {
    this.busy.set(true);
    this.ref.disableClose = true;
    this.errorMessage.set('');
    try {
      this.account.set(await this.backend.connectGoogleDrive());
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.busy.set(false);
      this.ref.disableClose = false;
    }
  }

  protected onNameInput(event: Event): void {
    this.name.set((event.target as HTMLInputElement).value);
  }

  protected cancel(): void {
    this.ref.close(null);
  }

  protected save(): void {
    const name = driveSaveName(this.name());
    if (this.canSave() && name !== null) this.ref.close(name);
  }
}
