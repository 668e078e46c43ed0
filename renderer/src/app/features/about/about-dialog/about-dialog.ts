import { ChangeDetectionStrategy, Component, inject, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { BackendService } from '../../../core/backend/backend';
import type { JsRuntimeStatus } from '../../../core/records/records.generated';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ABOUT_INSTALL, installRuntimeFlow } from '../../runtime/runtime-flows';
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
    await installRuntimeFlow(this.dialog, this.backend, ABOUT_INSTALL, {
      status,
      setRunning: (running) => this._installingJsRuntime.set(running),
      // A failed read keeps the status held, and with it the button's label.
      setStatus: (after) => {
        if (after) this._jsRuntimeStatus.set(after);
      },
    });
  }
}
