import { ChangeDetectionStrategy, Component, inject, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { BackendService } from '../../../core/backend/backend';
import { bytesToMbLabel, runtimePhaseLabel } from '../../../core/logic/update-check-logic';
import type { JsRuntimeDownloadPlan } from '../../../core/backend/commands.generated';
import type { JsRuntimeOperationResult, JsRuntimeStatus } from '../../../core/records/records.generated';
import { closedResult, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ProgressDialog, ProgressDialogData } from '../../../shared/dialogs/progress-dialog/progress-dialog';
import {
  openRuntimeDownloadConfirmDialog,
  RuntimeDownloadComponentRow,
} from '../../runtime/runtime-download-confirm-dialog/runtime-download-confirm-dialog';
import { openOssLicensesDialog } from '../licenses-dialog/licenses-dialog';

export interface AboutDialogData {
  appName: string;
  version: string;
  buildNumber: string;
  iconDataUrl: string;
  onCheckForUpdates: () => Promise<void>;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** A plan component's name and size, whatever else the manifest gives it. */
function componentRow(value: unknown): RuntimeDownloadComponentRow {
  const record = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
  const bytes = typeof record['downloadBytes'] === 'number' ? record['downloadBytes'] : 0;
  return { name: String(record['name'] ?? ''), sizeLabel: bytesToMbLabel(bytes) };
}

/** Version, build and platform facts, the licences, the update check and the runtime install. */
@Component({
  selector: 'app-about-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './about-dialog.html',
  styleUrl: './about-dialog.scss',
})
export class AboutDialog implements OnInit {
  protected readonly data = inject<AboutDialogData>(MAT_DIALOG_DATA);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly _jsRuntimeStatus = signal<JsRuntimeStatus | null>(null);
  private readonly _installingJsRuntime = signal(false);
  private readonly _platform = signal('');

  readonly jsRuntimeStatus = this._jsRuntimeStatus.asReadonly();
  readonly installingJsRuntime = this._installingJsRuntime.asReadonly();
  /** The platform the program runs on ("linux"); empty until read. */
  readonly platform = this._platform.asReadonly();

  async ngOnInit(): Promise<void> {
    this.backend.getRuntimePlatform().then(
      (platform) => this._platform.set(platform),
      () => this._platform.set(''),
    );
    try {
      this._jsRuntimeStatus.set(await this.backend.getJsRuntimeStatus());
    } catch {
      this._jsRuntimeStatus.set(null);
    }
  }

  checkForUpdates(): void {
    void this.data.onCheckForUpdates();
  }

  async openOssLicensesDialog(): Promise<void> {
    try {
      await openOssLicensesDialog(this.dialog, this.backend);
    } catch (error) {
      openInfoDialog(this.dialog, 'OSS Licenses', 'Could not read the license texts.', errorText(error));
    }
  }

  runtimeButtonLabel(): string {
    return this._jsRuntimeStatus()?.state === 'installed'
      ? 'Reinstall JavaScript Runtime'
      : 'Install JavaScript Runtime';
  }

  async installJavaScriptRuntime(): Promise<void> {
    const status = this._jsRuntimeStatus();
    if (!status || !status.supported || this._installingJsRuntime()) {
      return;
    }
    const reinstall = status.state === 'installed';
    let plan: JsRuntimeDownloadPlan;
    try {
      plan = await this.backend.getJsRuntimeDownloadPlan({ manifestUrl: null, forceReinstall: reinstall });
    } catch (error) {
      this.showRuntimeInfo('Failed to load runtime download plan from manifest.', String(error));
      return;
    }
    if (!(await this.confirmRuntimeDownload(plan, reinstall))) {
      return;
    }

    const progress = this.dialog.open<ProgressDialog, ProgressDialogData>(ProgressDialog, {
      width: '480px',
      maxWidth: '95vw',
      disableClose: true,
      data: { title: 'Installing JavaScript Runtime' },
    });
    progress.componentInstance.setIndeterminate(
      reinstall ? 'Preparing runtime reinstallation...' : 'Preparing runtime installation...',
      'Waiting for progress updates from backend.',
    );
    this._installingJsRuntime.set(true);
    let unlisten: (() => void) | null = null;
    let failure: unknown = null;
    let failed = false;
    let result: JsRuntimeOperationResult | null = null;
    try {
      unlisten = await this.backend.onJsRuntimeProgressAsync((event) => {
        const label = runtimePhaseLabel(event.phase);
        if (event.percent === null || event.percent === undefined) {
          progress.componentInstance.setIndeterminate(label, event.message);
        } else {
          progress.componentInstance.setProgress(event.percent, label, event.message);
        }
      });
      result = await this.backend.installJsRuntime({ manifestUrl: null, forceReinstall: reinstall });
    } catch (error) {
      failed = true;
      failure = error;
    } finally {
      unlisten?.();
      progress.close();
      this._installingJsRuntime.set(false);
    }
    if (failed) {
      this.showRuntimeInfo('Runtime installation failed.', String(failure));
      return;
    }
    await this.reportRuntimeOutcome(result as JsRuntimeOperationResult);
  }

  async confirmRuntimeDownload(plan: JsRuntimeDownloadPlan, reinstall: boolean): Promise<boolean> {
    const ref = openRuntimeDownloadConfirmDialog(this.dialog, {
      title: reinstall ? 'Confirm Runtime Reinstall' : 'Confirm Runtime Install',
      message: reinstall
        ? 'Reinstallation will download the following components:'
        : 'Installation will download the following components:',
      components: plan.components.map(componentRow),
      totalLabel: bytesToMbLabel(plan.totalDownloadBytes),
      runtimeVersion: plan.runtimeVersion,
      platform: plan.platform,
    });
    return (await closedResult(ref)) === true;
  }

  showRuntimeInfo(message: string, details: string): MatDialogRef<unknown> {
    return openInfoDialog(this.dialog, 'JavaScript Runtime', message, details, { width: '560px', maxWidth: '95vw' });
  }

  runtimePhaseLabel(phase: string): string {
    return runtimePhaseLabel(phase);
  }

  private async reportRuntimeOutcome(result: JsRuntimeOperationResult): Promise<void> {
    let status: JsRuntimeStatus | null = null;
    try {
      status = await this.backend.getJsRuntimeStatus();
      this._jsRuntimeStatus.set(status);
    } catch {
      // The outcome is still reported; the button keeps its label.
    }
    const lines = [
      `Runtime state: ${status?.state ?? 'n/a'}`,
      `Platform: ${status?.platform ?? 'n/a'}`,
      `Resolution source: ${status?.source ?? 'n/a'}`,
      `Install status: ${result.status}`,
      `Operation ID: ${result.operationId}`,
      `Error: ${result.errorMessage ?? 'n/a'}`,
    ];
    this.showRuntimeInfo('Runtime install/reinstall command completed. See details below.', lines.join('\n'));
  }
}
