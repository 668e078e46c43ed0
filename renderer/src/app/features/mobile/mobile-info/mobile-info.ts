import { ChangeDetectionStrategy, Component, inject, OnInit, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog } from '@angular/material/dialog';
import { BackendService } from '../../../core/backend/backend';
import { HelpDialog, HelpDialogData } from '../../shell/help-dialog/help-dialog';
import { LogViewerDialog } from '../../logs/log-viewer-dialog/log-viewer-dialog';
import { FULLSCREEN_DIALOG } from '../mobile-logic';

/** Name, version and build, with the help and the logs. */
@Component({
  selector: 'app-mobile-info',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule],
  template: `
    <header class="m-header"><h1 class="m-title">Info</h1></header>
    @if (loading()) {
      <p class="m-muted">Loading app info...</p>
    } @else {
      <section class="m-card">
        <h2 class="card-title">App Info</h2>
        <div class="m-row"><span class="m-muted">Name</span><span>Morrowdesk</span></div>
        <div class="m-row">
          <span class="m-muted">Version</span><span class="version">{{ version() || '—' }}</span>
        </div>
        <div class="m-row">
          <span class="m-muted">Build</span><span class="build">{{ buildNumber() || '—' }}</span>
        </div>
        <div class="buttons">
          <button matButton="outlined" (click)="openHelp()">Help</button>
          <button matButton="outlined" (click)="openLogs()">Logs</button>
        </div>
      </section>
    }
  `,
  styleUrls: ['../mobile-cards.scss'],
  styles: `
    .card-title {
      margin: 0 0 8px;
      font-size: 16px;
    }
    .m-row {
      padding: 6px 0;
    }
    .buttons {
      display: flex;
      gap: 8px;
      margin-top: 12px;
    }
  `,
})
export class MobileInfoComponent implements OnInit {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);

  protected readonly loading = signal(true);
  protected readonly version = signal('');
  protected readonly buildNumber = signal('');

  async ngOnInit(): Promise<void> {
    const [version, build] = await Promise.allSettled([this.backend.getAppVersion(), this.backend.getBuildNumber()]);
    this.version.set(version.status === 'fulfilled' ? version.value : '');
    this.buildNumber.set(build.status === 'fulfilled' ? build.value : '');
    this.loading.set(false);
  }

  async openHelp(): Promise<void> {
    const content = await this.backend.getHelpText();
    this.dialog.open<HelpDialog, HelpDialogData>(HelpDialog, {
      ...FULLSCREEN_DIALOG,
      autoFocus: false,
      data: { content },
    });
  }

  openLogs(): void {
    this.dialog.open(LogViewerDialog, { ...FULLSCREEN_DIALOG, autoFocus: false });
  }
}
