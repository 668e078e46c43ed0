/**
 * "Upload to Cloud": the first upload of a portfolio (save dialog, save and link) and the sync
 * of a linked one, each under one operation id with its progress dialog, looping through the
 * conflict dialog until the user chooses or cancels.
 *
 *   const flow = inject(DriveUploadFlow);
 *   await (hooks.driveLinked() ? flow.syncDrivePortfolio(hooks) : flow.saveAndLinkToDrive(hooks));
 */
import { inject, Injectable, signal } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { BackendService } from '../../core/backend/backend';
import type { DriveSyncAnswer } from '../../core/backend/commands.generated';
import type { DriveTransferProgress } from '../../core/records/front-records';
import type { Unlisten } from '../../platform';
import { openNoticeDialog } from '../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../shared/dialogs/progress-dialog/progress-dialog';
import { DriveOpenFlow } from './drive-open-flow';
import { openDriveSaveDialog } from './drive-save-dialog/drive-save-dialog';
import { openDriveSyncConflictDialog } from './drive-sync-conflict-dialog/drive-sync-conflict-dialog';
import { FinalMessage, saveFlowMessage, syncFlowMessage, uploadProgressView } from './drive-upload-logic';

/** What the flows need of the main window. */
export interface DriveUploadHooks {
  portfolioName(): string;
  driveLinked(): boolean;
  quotesUpdating(): boolean;
  refreshHeader(): Promise<void>;
}

const OPENED_TITLE = 'Cloud portfolio opened';
const OPENED_MESSAGE = 'The selected Google Drive portfolio is active. The previous local copy remains in Recents.';

@Injectable({ providedIn: 'root' })
export class DriveUploadFlow {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly failures = inject(DriveOpenFlow);
  private progressRef: MatDialogRef<ProgressDialog> | null = null;
  private unlisten: Unlisten | null = null;

  /** A save or sync flow is running (dialogs included). */
  readonly savingToDrive = signal(false);
  /** The name last confirmed in the save dialog. */
  lastDriveSaveName = '';

  async saveAndLinkToDrive(hooks: DriveUploadHooks): Promise<void> {
    if (this.savingToDrive() || hooks.driveLinked() || hooks.quotesUpdating()) return;
    this.savingToDrive.set(true);
    try {
      const name = await openDriveSaveDialog(this.dialog, this.lastDriveSaveName || hooks.portfolioName());
      if (name === null) return;
      this.lastDriveSaveName = name;
      const operationId = globalThis.crypto.randomUUID();
      await this.showProgress(
        'Upload Portfolio to Google Drive',
        'Checking for a matching cloud portfolio',
        operationId,
      );
      let outcome = await this.backend.saveAndLinkToGoogleDrive(name, operationId);
      const first = outcome.status;
      while (outcome.status === 'conflict') {
        const next = await this.resolveConflict(
          outcome,
          operationId,
          'Use Google Drive Copy',
          "Uploading this computer's copy",
        );
        if (next === 'cancelled') {
          await hooks.refreshHeader();
          return;
        }
        if (next === 'opened') {
          await hooks.refreshHeader();
          this.notice({ title: OPENED_TITLE, message: OPENED_MESSAGE });
          return;
        }
        outcome = next;
      }
      await hooks.refreshHeader();
      this.notice(saveFlowMessage(outcome.status, first));
    } catch (error) {
      this.stopProgress();
      this.failures.showDriveFailure(
        'Cloud upload failed',
        'The local portfolio and pending upload are preserved. Retry the upload with the same name and Google account.',
        error,
      );
    } finally {
      this.stopProgress();
      this.savingToDrive.set(false);
    }
  }

  async syncDrivePortfolio(hooks: DriveUploadHooks): Promise<void> {
    if (!hooks.driveLinked() || this.savingToDrive() || hooks.quotesUpdating()) return;
    this.savingToDrive.set(true);
    const operationId = globalThis.crypto.randomUUID();
    try {
      await this.showProgress('Sync Portfolio to Google Drive', 'Checking cloud revisions', operationId);
      let outcome = await this.backend.syncDrivePortfolio(operationId, null);
      while (outcome.status === 'conflict') {
        const next = await this.resolveConflict(
          outcome,
          operationId,
          'Discard Local Changes',
          'Uploading the current portfolio',
        );
        if (next === 'cancelled') return;
        if (next === 'opened') {
          await hooks.refreshHeader();
          this.notice({ title: OPENED_TITLE, message: OPENED_MESSAGE });
          return;
        }
        outcome = next;
      }
      await hooks.refreshHeader();
      this.notice(syncFlowMessage(outcome.status));
    } catch (error) {
      this.stopProgress();
      this.failures.showDriveFailure(
        'Cloud Sync Failed',
        'Your local portfolio and existing cloud revisions are preserved. Retry Upload to Cloud to continue.',
        error,
      );
    } finally {
      this.stopProgress();
      this.savingToDrive.set(false);
    }
  }

  /** One round of the conflict loop: the dialog, then the chosen action's call. */
  private async resolveConflict(
    outcome: DriveSyncAnswer,
    operationId: string,
    openTitle: string,
    uploadLine: string,
  ): Promise<DriveSyncAnswer | 'cancelled' | 'opened'> {
    this.stopProgress();
    const choice = await openDriveSyncConflictDialog(this.dialog, {
      localRevision: outcome.localRevision ?? 0,
      heads: outcome.heads ?? [],
    });
    if (!choice) return 'cancelled';
    if (choice.action === 'discardLocal') {
      await this.showProgress(openTitle, 'Opening the cloud portfolio', operationId);
      await this.backend.openDriveManagedPortfolio(choice.manifestFileId, operationId, true, null);
      return 'opened';
    }
    await this.showProgress('Sync Portfolio to Google Drive', uploadLine, operationId);
    return await this.backend.syncDrivePortfolio(operationId, 'overwriteCloud');
  }

  private notice(message: FinalMessage): void {
    this.stopProgress();
    openNoticeDialog(this.dialog, message.title, message.message);
  }

  /** Replaces the progress dialog and its event subscription. */
  private async showProgress(title: string, line: string, operationId: string): Promise<void> {
    this.stopProgress();
    const ref = this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '520px',
      maxWidth: '92vw',
      disableClose: true,
      autoFocus: false,
      data: { title },
    });
    this.progressRef = ref;
    ref.componentInstance.setIndeterminate(line);
    const unlisten = await this.backend.onDriveTransferProgress((event) => this.onProgress(ref, operationId, event));
    // A later step may have replaced this dialog while the subscription was being made.
    if (this.progressRef === ref) this.unlisten = unlisten;
    else unlisten();
  }

  private onProgress(ref: MatDialogRef<ProgressDialog>, operationId: string, event: DriveTransferProgress): void {
    if (event.operationId !== operationId || this.progressRef !== ref) return;
    const view = uploadProgressView(event);
    if (view.mode === 'determinate') ref.componentInstance.setProgress(view.percent, view.title, view.text);
    else ref.componentInstance.setIndeterminate(view.title, view.text);
  }

  private stopProgress(): void {
    this.unlisten?.();
    this.unlisten = null;
    this.progressRef?.close();
    this.progressRef = null;
  }
}
