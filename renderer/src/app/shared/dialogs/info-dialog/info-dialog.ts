import { ChangeDetectionStrategy, Component, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';

export type InfoDetailStatus = 'success' | 'failure' | 'skipped';

export interface InfoDetailRow {
  status: InfoDetailStatus | string;
  text: string;
}

export interface InfoDialogData {
  title: string;
  /** Spaces and line feeds all show. */
  message: string;
  detailRows?: InfoDetailRow[];
  /** Monospaced block; shown only without `detailRows`. */
  details?: string;
  actionLabel?: string;
  closeLabel?: string;
}

/** The icon of a result row: a tick, a cross, or a dash for any other status. */
export function resultIcon(status: string): 'check' | 'close' | 'remove' {
  return status === 'success' ? 'check' : status === 'failure' ? 'close' : 'remove';
}

/**
 * Results and failures: the action button closes with "action", Close with true, the close
 * button, Escape and the backdrop with no value.
 */
@Component({
  selector: 'app-info-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './info-dialog.html',
  styleUrl: './info-dialog.scss',
})
export class InfoDialog {
  protected readonly data = inject<InfoDialogData>(MAT_DIALOG_DATA);
  protected readonly closeLabel = this.data.closeLabel ?? 'Close';
  protected readonly resultIcon = resultIcon;
}
