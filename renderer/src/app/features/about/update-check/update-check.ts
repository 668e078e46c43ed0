/**
 * The application update check that the About dialog's " Software Update " button starts: ask
 * the updater, confirm, download and install with progress; or, when nothing newer is
 * offered, look for a newer build of the same version in the feed.
 *
 *   await inject(UpdateCheck).handleCheckForUpdatesRequested();
 */
import { inject, Injectable, signal } from '@angular/core';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import {
  applyUpdateProgress,
  buildLatestVersionDetails,
  buildReleaseNotesPreview,
  formatBuildDateFromBuildNumber,
  isSameVersionNewerPublishedBuild,
  LatestJsonMetadata,
  parseLatestJsonMetadata,
  UpdateProgressState,
  UpdateProgressView,
} from '../../../core/logic/update-check-logic';
import { bytesToMbLabel } from '../../../shared/format/byte-size';
import type { UpdateDescriptor, UpdateDownloadPlan, UpdaterLocations } from '../../../core/records/front-records';
import { closedResult, openConfirmDialog, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../../shared/dialogs/progress-dialog/progress-dialog';

/** How long the page waits for the feed before it counts as unreadable. */
export const FEED_READ_TIME_LIMIT_MS = 30_000;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

@Injectable({ providedIn: 'root' })
export class UpdateCheck {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly _updateCheckInProgress = signal(false);
  private locations: Promise<UpdaterLocations> | null = null;

  readonly updateCheckInProgress = this._updateCheckInProgress.asReadonly();

  /** Bound, so the About dialog can hold it as its `onCheckForUpdates`. */
  readonly handleCheckForUpdatesRequested = async (): Promise<void> => {
    if (this._updateCheckInProgress()) {
      return;
    }
    this._updateCheckInProgress.set(true);
    try {
      await this.runCheck();
    } catch (error) {
      openInfoDialog(this.dialog, 'Update Check Failed', 'Could not check for updates right now.', errorText(error));
    } finally {
      this._updateCheckInProgress.set(false);
    }
  };

  private async runCheck(): Promise<void> {
    const progress = this.openProgress('Software Update');
    progress.componentInstance.setIndeterminate('Checking for updates...', 'Contacting update service.');
    let update: UpdateDescriptor | null;
    try {
      update = await this.backend.checkForUpdates();
    } finally {
      progress.close();
    }

    if (update === null) {
      const [version, buildNumber, metadata] = await Promise.all([
        this.backend.getAppVersion(),
        this.backend.getBuildNumber(),
        this.fetchLatestJsonMetadata(),
      ]);
      if (metadata && isSameVersionNewerPublishedBuild(version, buildNumber, metadata.version, metadata.pubDate)) {
        await this.promptManualUpdateForNewerPublishedBuild(version, buildNumber, metadata.pubDate as string);
        return;
      }
      openInfoDialog(
        this.dialog,
        'Update Check',
        'You are already running the latest version.',
        buildLatestVersionDetails(version, buildNumber),
      );
      return;
    }

    const plan = this.backend.getUpdaterDownloadPlan(update);
    if (plan.downloadUrl !== null && plan.downloadBytes === null) {
      const size = await this.backend.getUrlContentLengthHead(plan.downloadUrl);
      if (typeof size === 'number' && Number.isFinite(size) && size >= 0) {
        plan.downloadBytes = size;
      }
    }
    if (!(await this.confirmAppUpdate(plan))) {
      return;
    }
    await this.runAppUpdateDownloadAndInstall(update.rid);
  }

  /** The feed as the page reads it itself; null whenever it says nothing usable. */
  async fetchLatestJsonMetadata(): Promise<LatestJsonMetadata | null> {
    try {
      this.locations ??= this.backend.getUpdaterLocations();
      const { latestJsonUrl } = await this.locations;
      const response = await fetch(latestJsonUrl, {
        cache: 'no-store',
        signal: AbortSignal.timeout(FEED_READ_TIME_LIMIT_MS),
      });
      if (!response.ok) {
        return null;
      }
      return parseLatestJsonMetadata(await response.json());
    } catch {
      this.locations = null;
      return null;
    }
  }

  async promptManualUpdateForNewerPublishedBuild(version: string, buildNumber: string, pubDate: string): Promise<void> {
    const lines = [`Current version: ${version}`, `Build: ${buildNumber}`];
    const buildDate = formatBuildDateFromBuildNumber(buildNumber);
    if (buildDate) {
      lines.push(`Build date: ${buildDate}`);
    }
    lines.push(
      `Published: ${pubDate}`,
      '',
      'A newer release was published for the same version. Open the download page now?',
    );
    const ref = openConfirmDialog(
      this.dialog,
      {
        title: 'Update Available',
        message: lines.join('\n'),
        confirmLabel: 'Open Download Page',
        cancelLabel: 'Cancel',
      },
      { autoFocus: false, width: 'min(620px, 95vw)' },
    );
    if ((await closedResult(ref)) === true) {
      this.locations ??= this.backend.getUpdaterLocations();
      await this.backend.openUrl((await this.locations).downloadsPageUrl);
    }
  }

  async confirmAppUpdate(plan: UpdateDownloadPlan): Promise<boolean> {
    const size = plan.downloadBytes === null ? 'Unknown size' : bytesToMbLabel(plan.downloadBytes);
    const lines = [
      `Current version: ${plan.currentVersion}`,
      `Available version: ${plan.version}`,
      `Download size: ${size}`,
    ];
    if (plan.publishedAt) {
      lines.push(`Published: ${plan.publishedAt}`);
    }
    const preview = buildReleaseNotesPreview(plan.notes);
    if (preview !== null) {
      lines.push('', 'Release notes preview:', preview);
    }
    lines.push('', 'Proceed with download and installation?');
    const ref = openConfirmDialog(
      this.dialog,
      {
        title: 'Update Available',
        message: lines.join('\n'),
        confirmLabel: 'Download and Install',
        cancelLabel: 'Cancel',
      },
      { autoFocus: false, disableClose: true, width: 'min(620px, 95vw)' },
    );
    return (await closedResult(ref)) === true;
  }

  async runAppUpdateDownloadAndInstall(rid: UpdateDescriptor['rid']): Promise<void> {
    const progress = this.openProgress('Application Update');
    progress.componentInstance.setIndeterminate('Preparing update download...', 'Waiting for updater progress.');
    let state: UpdateProgressState = { total: null, received: 0 };
    try {
      await this.backend.downloadAndInstallUpdate(rid, (message) => {
        const next = applyUpdateProgress(state, message);
        state = next.state;
        if (next.view) {
          showProgress(progress, next.view);
        }
      });
    } finally {
      progress.close();
    }
  }

  private openProgress(title: string): MatDialogRef<ProgressDialog> {
    return this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '480px',
      maxWidth: '95vw',
      disableClose: true,
      data: { title },
    });
  }
}

function showProgress(ref: MatDialogRef<ProgressDialog>, view: UpdateProgressView): void {
  if (view.kind === 'percent') {
    ref.componentInstance.setProgress(view.percent, view.title, view.message);
  } else {
    ref.componentInstance.setIndeterminate(view.title, view.message);
  }
}
