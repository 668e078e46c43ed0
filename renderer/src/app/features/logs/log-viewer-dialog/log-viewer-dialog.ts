import {
  AfterViewInit,
  ChangeDetectionStrategy,
  ChangeDetectorRef,
  Component,
  ElementRef,
  inject,
  OnDestroy,
  signal,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { BackendService } from '../../../core/backend/backend';
import { openInfoDialog } from '../../../shared/dialogs/dialog-openers';

export const LOG_POLL_INTERVAL_MS = 2000;

/**
 * Opens the log file with the system's program. A log file that no program could open is told
 * under `title`, as every other file that fails to open.
 */
export function showLogFileOrReport(backend: BackendService, dialog: MatDialog, title: string): Promise<void> {
  return backend.showLogFile().catch((error: unknown) => {
    console.error('[logs] show_log_file failed', error);
    openInfoDialog(dialog, title, 'Could not open the log file.', String(error));
  });
}

/** Shows the log file and follows it every two seconds while it is open. */
@Component({
  selector: 'app-log-viewer-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './log-viewer-dialog.html',
  styleUrl: './log-viewer-dialog.scss',
})
export class LogViewerDialog implements AfterViewInit, OnDestroy {
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly changes = inject(ChangeDetectorRef);
  private readonly logArea = viewChild.required<ElementRef<HTMLTextAreaElement>>('logArea');
  private pollHandle: ReturnType<typeof setInterval> | null = null;
  private destroyed = false;

  protected readonly logContent = signal('');

  async ngAfterViewInit(): Promise<void> {
    try {
      await this.refresh();
    } catch (error) {
      // The viewer keeps polling: a log file that appears later still shows.
      console.error('[logs] first read failed', error);
    }
    if (!this.destroyed) {
      this.pollHandle = setInterval(() => {
        this.refresh().catch((error: unknown) => console.error('[logs] read failed', error));
      }, LOG_POLL_INTERVAL_MS);
    }
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    if (this.pollHandle !== null) {
      clearInterval(this.pollHandle);
      this.pollHandle = null;
    }
  }

  async refresh(): Promise<void> {
    const text = await this.backend.readLogContent();
    if (this.destroyed || text === this.logContent()) {
      return;
    }
    this.logContent.set(text);
    this.changes.detectChanges();
    const area = this.logArea().nativeElement;
    area.scrollTop = area.scrollHeight;
  }

  protected showLogFile(): void {
    void showLogFileOrReport(this.backend, this.dialog, 'Show Log File Failed');
  }
}
