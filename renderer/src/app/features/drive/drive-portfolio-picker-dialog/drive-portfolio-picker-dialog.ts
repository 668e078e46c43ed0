import { ChangeDetectionStrategy, Component, computed, inject, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { BackendService } from '../../../core/backend/backend';
import { LocaleService } from '../../../core/stores/locale';
import type { DriveConnectionStatus } from '../../../core/backend/commands.generated';
import { closedResult } from '../../../shared/dialogs/dialog-openers';
import {
  DriveEntry,
  driveDisplayFileName,
  driveErrorText,
  driveSourceComputer,
  driveUploadTime,
  fetchUntilVisible,
  isVisibleDriveEntry,
  mergeDrivePages,
  needsDriveReconnect,
  RECONNECT_LABEL,
} from '../drive-picker-logic';

/** Opens the picker; the chosen entry, or null when the user cancels. */
export async function openDrivePortfolioPicker(dialog: MatDialog): Promise<DriveEntry | null> {
  const ref = dialog.open<DrivePortfolioPickerDialog, void, DriveEntry | null>(DrivePortfolioPickerDialog, {
    width: '680px',
    maxWidth: '94vw',
    autoFocus: false,
  });
  return (await closedResult(ref)) ?? null;
}

/**
 * Connects a Google account when none is, lists the account's Drive portfolios and lets the user
 * filter and choose one.
 */
@Component({
  selector: 'app-drive-portfolio-picker-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './drive-portfolio-picker-dialog.html',
  styleUrl: './drive-portfolio-picker-dialog.scss',
})
export class DrivePortfolioPickerDialog implements OnInit {
  private readonly backend = inject(BackendService);
  private readonly locale = inject(LocaleService);
  private readonly ref = inject<MatDialogRef<DrivePortfolioPickerDialog, DriveEntry | null>>(MatDialogRef);

  protected readonly reconnectLabel = RECONNECT_LABEL;
  readonly account = signal<DriveConnectionStatus | null>(null);
  readonly files = signal<DriveEntry[]>([]);
  readonly filter = signal('');
  readonly nextPageToken = signal<string | null>(null);
  readonly checkingConnection = signal(true);
  readonly connecting = signal(false);
  readonly loadingFiles = signal(false);
  readonly errorMessage = signal('');
  readonly needsReconnect = computed(() => this.account() !== null && needsDriveReconnect(this.errorMessage()));
  readonly visibleFiles = computed(() => this.files().filter((e) => isVisibleDriveEntry(e, this.filter())));

  protected readonly displayName = driveDisplayFileName;
  protected readonly sourceComputer = driveSourceComputer;

  async ngOnInit(): Promise<void> {
    try {
      this.account.set(await this.backend.getDriveConnectionStatus());
      if (this.account()) {
        await this.loadFiles(true);
      }
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.checkingConnection.set(false);
    }
  }

  async loadFiles(fresh: boolean): Promise<void> {
    if (this.loadingFiles()) return;
    this.loadingFiles.set(true);
    this.errorMessage.set('');
    try {
      const page = await fetchUntilVisible(
        async (token) => await this.backend.listDriveFiles(token),
        fresh ? null : this.nextPageToken(),
      );
      this.files.set(mergeDrivePages(this.files(), page.files, fresh));
      this.nextPageToken.set(page.nextPageToken ?? null);
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.loadingFiles.set(false);
    }
  }

  async connect(): Promise<void> {
    this.errorMessage.set('');
    this.connecting.set(true);
    try {
      this.account.set(await this.backend.connectGoogleDrive());
      await this.loadFiles(true);
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.connecting.set(false);
    }
  }

  async disconnect(): Promise<void> {
    this.errorMessage.set('');
    this.loadingFiles.set(true);
    try {
      await this.backend.disconnectGoogleDrive();
      this.account.set(null);
      this.files.set([]);
      this.nextPageToken.set(null);
    } catch (error) {
      this.errorMessage.set(driveErrorText(error));
    } finally {
      this.loadingFiles.set(false);
    }
  }

  loadMore(): void {
    if (this.nextPageToken() && !this.loadingFiles()) void this.loadFiles(false);
  }

  choose(entry: DriveEntry): void {
    this.ref.close(entry);
  }

  cancel(): void {
    this.ref.close(null);
  }

  onFilterInput(event: Event): void {
    this.filter.set((event.target as HTMLInputElement).value);
  }

  uploadTimeText(entry: DriveEntry): string {
    const time = driveUploadTime(entry);
    const date = time ? new Date(time) : null;
    if (!date || Number.isNaN(date.getTime())) return 'Date unavailable';
    return date.toLocaleString(this.locale.current());
  }

  accountLabel(): string {
    const a = this.account();
    return a ? (a.email ?? a.sub) : '';
  }
}
