import { ChangeDetectionStrategy, ChangeDetectorRef, Component, inject, signal } from '@angular/core';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatProgressBarModule } from '@angular/material/progress-bar';

export interface ProgressDialogData {
  title: string;
}

/** Rounded to the nearest whole percent (halves upward), then held within 0 to 100. */
export function clampPercent(percent: number): number {
  if (!Number.isFinite(percent)) {
    return percent === Infinity ? 100 : 0;
  }
  return Math.min(100, Math.max(0, Math.floor(percent + 0.5)));
}

/**
 * Progress of a long operation, driven by its opener from backend event callbacks; it has no
 * buttons and is closed by its opener.
 */
@Component({
  selector: 'app-csv-import-progress-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatDialogModule, MatProgressBarModule],
  templateUrl: './progress-dialog.html',
  styleUrl: './progress-dialog.scss',
})
export class ProgressDialog {
  protected readonly data = inject<ProgressDialogData>(MAT_DIALOG_DATA);
  private readonly changes = inject(ChangeDetectorRef);

  readonly progressMode = signal<'indeterminate' | 'determinate'>('indeterminate');
  readonly progressValue = signal(0);
  readonly progressTitle = signal('');
  readonly progressMessage = signal('');

  setIndeterminate(title: string, message = ''): void {
    this.progressMode.set('indeterminate');
    this.progressValue.set(0);
    this.show(title, message);
  }

  setProgress(percent: number, title: string, message = ''): void {
    this.progressMode.set('determinate');
    this.progressValue.set(clampPercent(percent));
    this.show(title, message);
  }

  private show(title: string, message: string): void {
    this.progressTitle.set(title);
    this.progressMessage.set(message);
    // Callers run in backend event callbacks, outside the page's own update cycle.
    this.changes.detectChanges();
  }
}
