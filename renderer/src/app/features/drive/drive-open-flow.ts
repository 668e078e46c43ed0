/**
 * "Open from Google Drive…": picker, local destination, the download or managed open under a
 * fresh operation id with its progress, and the failure dialog that offers a reconnect.
 *
 *   await inject(DriveOpenFlow).openFromGoogleDrive({ openRecent, refreshHeader });
 */
import { inject, Injectable } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { BackendService } from '../../core/backend/backend';
import type { DriveTransferProgress } from '../../core/records/front-records';
import type { Unlisten } from '../../platform';
import { closedResult, openInfoDialog, openNoticeDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import {
  driveDisplayFileName,
  driveFailureDetails,
  driveProgressView,
  isDriveManifestName,
  needsDriveReconnect,
  RECONNECT_LABEL,
} from './drive-picker-logic';
import { openDrivePortfolioPicker } from './drive-portfolio-picker-dialog/drive-portfolio-picker-dialog';

/** What the open flow needs of the main window. */
export interface DriveOpenHooks {
  /** The main window's open-recent action; it handles its own errors. */
  openRecent(path: string): Promise<void>;
  refreshHeader(): Promise<void>;
}

const FAILURE_TITLE = 'Open from Google Drive Failed';

function newOperationId(): string {
  return globalThis.crypto.randomUUID();
}

@Injectable({ providedIn: 'root' })
export class DriveOpenFlow {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private progressRef: MatDialogRef<ProgressDialog> | null = null;

  async openFromGoogleDrive(hooks: DriveOpenHooks): Promise<void> {
    let entry;
    let destination: string | null;
    try {
      entry = await openDrivePortfolioPicker(this.dialog);
      if (!entry) return;
      destination = await this.backend.chooseDrivePortfolioDestination(driveDisplayFileName(entry));
      if (!destination) return;
    } catch (error) {
      this.closeProgress();
      this.showDriveFailure(FAILURE_TITLE, 'Could not open the Google Drive chooser.', error);
      return;
    }

    this.openProgress(entry.name);
    const operationId = newOperationId();
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await this.backend.onDriveTransferProgress((event) => this.showProgress(operationId, event));
      if (isDriveManifestName(entry.name)) {
        await this.backend.openDriveManagedPortfolio(entry.id, operationId, false, destination);
        await hooks.refreshHeader();
      } else {
        const file = await this.backend.downloadDrivePortfolio(entry.id, operationId, destination);
        this.progressRef?.componentInstance.setIndeterminate(
          'Opening portfolio',
          'The downloaded database has been verified.',
        );
        await hooks.openRecent(file.path);
        await hooks.refreshHeader();
      }
    } catch (error) {
      unlisten?.();
      unlisten = null;
      this.closeProgress();
      this.showDriveFailure(FAILURE_TITLE, 'Could not download and validate the selected portfolio.', error);
    } finally {
      unlisten?.();
      this.closeProgress();
    }
  }

  /** The information dialog, with "Reconnect Google Account" when the failure calls for it. */
  showDriveFailure(title: string, message: string, error: unknown): void {
    const details = driveFailureDetails(error);
    if (!needsDriveReconnect(details)) {
      openInfoDialog(this.dialog, title, message, details);
      return;
    }
    const ref = openInfoDialog(this.dialog, title, message, details, {}, { actionLabel: RECONNECT_LABEL });
    void closedResult(ref).then((result) => {
      if (result === 'action') void this.reconnect();
    });
  }

  private async reconnect(): Promise<void> {
    try {
      const account = await this.backend.connectGoogleDrive();
      openNoticeDialog(
        this.dialog,
        'Google account reconnected',
        `Connected as ${account.email ?? account.sub}. Retry the Google Drive action.`,
      );
    } catch (error) {
      openInfoDialog(
        this.dialog,
        'Google Reconnect Failed',
        'Could not reconnect the Google account.',
        driveFailureDetails(error),
      );
    }
  }

  private openProgress(name: string): void {
    this.closeProgress();
    this.progressRef = this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '520px',
      maxWidth: '92vw',
      disableClose: true,
      autoFocus: false,
      data: { title: 'Download Portfolio' },
    });
    this.progressRef.componentInstance.setIndeterminate(
      'Preparing portfolio download',
      `Downloading ${name} from Google Drive.`,
    );
  }

  private showProgress(operationId: string, event: DriveTransferProgress): void {
    const dialog = this.progressRef?.componentInstance;
    if (!dialog || event.operationId !== operationId) return;
    const view = driveProgressView(event);
    if (view.mode === 'determinate') dialog.setProgress(view.percent, view.title, view.text);
    else dialog.setIndeterminate(view.title, view.text);
  }

  private closeProgress(): void {
    this.progressRef?.close();
    this.progressRef = null;
  }
}
