import { ChangeDetectionStrategy, Component, computed, inject } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialogModule } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { LocaleService } from '../../../core/stores/locale';
import { numberFormat } from '../../format/intl-formats';

export type PreviewStatus = 'ok' | 'unchanged' | 'duplicate' | 'invalid';

export interface PreviewRow {
  line: number;
  symbol: string;
  details: string;
  status: PreviewStatus;
  message?: string | null;
  previousDetails?: string | null;
}

export interface PreviewTotals {
  valid: number;
  duplicates: number;
  unchanged: number;
  invalid: number;
  ignoredWeekends?: number;
}

export interface CsvImportPreviewData {
  title: string;
  fileName: string;
  itemCount?: number | null;
  totals: PreviewTotals;
  rows: PreviewRow[];
}

/** "1,200 valid, 1 duplicates, 0 invalid, 3 already present, 2 ignored weekends", counts in the number locale. */
export function rowsSummary(totals: PreviewTotals, locale?: string): string {
  const count = (n: number) => numberFormat(locale).format(n);
  let text = `${count(totals.valid)} valid, ${count(totals.duplicates)} duplicates, ${count(totals.invalid)} invalid`;
  if (totals.unchanged > 0) {
    text += `, ${count(totals.unchanged)} already present`;
  }
  if (totals.ignoredWeekends !== undefined) {
    text += `, ${count(totals.ignoredWeekends)} ignored weekends`;
  }
  return text;
}

export interface ImportCounts {
  imported: number;
  overwritten: number;
  skipped: number;
}

/** "Imported: 1,100, overwritten: 0, skipped: 2": the result in the number locale, as the preview counts. */
export function importCountsText(counts: ImportCounts, locale?: string): string {
  const count = (n: number) => numberFormat(locale).format(n);
  return `Imported: ${count(counts.imported)}, overwritten: ${count(counts.overwritten)}, skipped: ${count(counts.skipped)}`;
}

const STATUS_LABELS: Record<Exclude<PreviewStatus, 'invalid'>, string> = {
  ok: 'OK',
  unchanged: 'Already present',
  duplicate: 'Duplicate',
};

/** Shows parsed rows with their totals and statuses; closes with true when the import goes ahead. */
@Component({
  selector: 'app-csv-import-preview-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatDialogModule, MatIconModule],
  templateUrl: './csv-import-preview-dialog.html',
  styleUrl: './csv-import-preview-dialog.scss',
})
export class CsvImportPreviewDialog {
  protected readonly data = inject<CsvImportPreviewData>(MAT_DIALOG_DATA);
  protected readonly summary = rowsSummary(this.data.totals, inject(LocaleService).current());
  protected readonly allUnchanged =
    this.data.rows.length > 0 && this.data.rows.every((row) => row.status === 'unchanged');
  protected readonly confirmLabel = this.allUnchanged ? 'Ok' : 'Import';
  protected readonly confirmDisabled = !this.allUnchanged && this.data.totals.valid + this.data.totals.duplicates === 0;

  /** The first five duplicates or unchanged rows that have previous details show them. */
  protected readonly previousShown = computed(() => {
    const shown = new Set<number>();
    for (const [index, row] of this.data.rows.entries()) {
      if (shown.size >= 5) {
        break;
      }
      if ((row.status === 'duplicate' || row.status === 'unchanged') && row.previousDetails) {
        shown.add(index);
      }
    }
    return shown;
  });

  statusLabel(row: PreviewRow): string {
    return row.status === 'invalid' ? row.message || 'Invalid' : STATUS_LABELS[row.status];
  }

  sameAsPrevious(row: PreviewRow): boolean {
    return (row.previousDetails ?? '').trim() === row.details.trim();
  }
}
