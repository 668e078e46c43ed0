import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatDatepickerModule } from '@angular/material/datepicker';
import { MAT_DIALOG_DATA, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatTooltipModule } from '@angular/material/tooltip';
import { merge } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { ImportServer } from '../../../core/records/front-records';
import type { HistoricalImportTestResultOut, HistoricalQuoteRowOut } from '../../../core/records/records.generated';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { highlightJson, escapeHtml } from '../preview/highlight';
import { formatBodySize } from '../preview/preview-engine';
import { NUMBER_FORMATS } from '../server-form/server-form-logic';
import {
  buildImportServer,
  extractHistoricalRows,
  ImportServerFormValue,
  initialImportFormValue,
} from './import-server-logic';
import { localDayText } from '../../../core/logic/local-date';
import { pickerDateProblem } from '../../../core/logic/iso-date-adapter';

export interface ImportServerFormData {
  server?: ImportServer | null;
  initialSymbol?: string | null;
}

const PREVIEW_ROWS = 20;

function utcDate(date: Date): string {
  return date.toISOString().slice(0, 10);
}

/** A picked date is the local calendar day; a typed text is kept as typed. */
function dateText(value: unknown): string {
  if (value instanceof Date) {
    return localDayText(value);
  }
  return typeof value === 'string' ? value : '';
}

/** Adds or edits one historical-import server and tries it on a downloaded range. */
@Component({
  selector: 'app-import-server-form-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatDatepickerModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatTooltipModule,
    SelectAllInFieldDirective,
  ],
  templateUrl: './import-server-form-dialog.html',
  styleUrl: './import-server-form-dialog.scss',
})
export class ImportServerFormDialog {
  private readonly data = inject<ImportServerFormData | null>(MAT_DIALOG_DATA, { optional: true }) ?? {};
  private readonly ref = inject<MatDialogRef<ImportServerFormDialog, ImportServer>>(MatDialogRef);
  private readonly backend = inject(BackendService);

  protected readonly numberFormats = NUMBER_FORMATS;
  protected readonly title = this.data.server ? 'Edit Import Server' : 'Add Import Server';
  protected readonly csvHelp = [
    'CSV data example:',
    'Date,Open,High,Low,Close,Volume',
    '2026-08-11,100.25,103.10,99.80,102.50,1250000',
    '',
    'The first row supplies headers. Comma and semicolon delimiters are detected automatically.',
    '',
    'Date/time field: Date',
    'Price field: Close',
  ].join('\n');
  protected readonly jsonHelp =
    'JSON paths identify values in the response. Use dots for nested properties, such as chart.result, and [] to map arrays, such as chart.result[0].indicators.quote[0].close[]. The time and price paths are required.';
  protected readonly placeholders =
    ' Supports placeholders: {symbol}, {fromEpochSec}, {toEpochSec}, {interval}, {fromYear}, {fromMonth}, {fromDay}, {toYear}, {toMonth}, {toDay} ';

  private readonly initial = initialImportFormValue(this.data.server);
  readonly form = new FormGroup({
    name: new FormControl(this.initial.name, { nonNullable: true, validators: Validators.required }),
    url: new FormControl(this.initial.url, { nonNullable: true, validators: Validators.required }),
    info: new FormControl(this.initial.info, { nonNullable: true }),
    symbolSearchUrl: new FormControl(this.initial.symbolSearchUrl, { nonNullable: true }),
    numberFormat: new FormControl(this.initial.numberFormat, { nonNullable: true, validators: Validators.required }),
    format: new FormControl(this.initial.format, { nonNullable: true, validators: Validators.required }),
    timeField: new FormControl(this.initial.timeField, { nonNullable: true, validators: Validators.required }),
    priceField: new FormControl(this.initial.priceField, { nonNullable: true, validators: Validators.required }),
    openField: new FormControl(this.initial.openField, { nonNullable: true }),
    lowField: new FormControl(this.initial.lowField, { nonNullable: true }),
    highField: new FormControl(this.initial.highField, { nonNullable: true }),
    volumeField: new FormControl(this.initial.volumeField, { nonNullable: true }),
    fromDate: new FormControl<Date | string>(utcDate(new Date(Date.now() - 30 * 86_400_000)), {
      nonNullable: true,
      validators: Validators.required,
    }),
    toDate: new FormControl<Date | string>(utcDate(new Date()), { nonNullable: true, validators: Validators.required }),
  });
  readonly c = this.form.controls;
  protected readonly pickerDateProblem = pickerDateProblem;

  readonly testSymbol = signal((this.data.initialSymbol ?? '').trim().toUpperCase() || 'GOOG');
  readonly loading = signal(false);
  readonly testError = signal<string | null>(null);
  readonly result = signal<HistoricalImportTestResultOut | null>(null);
  readonly rows = signal<HistoricalQuoteRowOut[]>([]);
  readonly note = signal<string | null>(null);
  readonly format = signal(this.initial.format);

  readonly previewRows = computed(() => this.rows().slice(0, PREVIEW_ROWS));
  readonly bodySize = computed(() => formatBodySize(this.result()?.bodyLength ?? 0));
  readonly rawHtml = computed(() => {
    const raw = this.result()?.rawBody ?? '';
    if (this.format() === 'json') {
      try {
        return highlightJson(JSON.parse(raw));
      } catch {
        // shown as plain text below
      }
    }
    return escapeHtml(raw);
  });

  constructor() {
    merge(this.c.timeField.valueChanges, this.c.priceField.valueChanges)
      .pipe(takeUntilDestroyed())
      .subscribe(() => this.reextract());
    this.c.format.valueChanges.pipe(takeUntilDestroyed()).subscribe((format) => this.format.set(format));
  }

  private value(): ImportServerFormValue {
    return this.form.getRawValue() as unknown as ImportServerFormValue;
  }

  private reextract(): void {
    const raw = this.result()?.rawBody;
    const server = buildImportServer(this.value(), false);
    if (!raw || !server) {
      return;
    }
    const extraction = extractHistoricalRows(raw, server);
    this.rows.set(extraction.rows);
    this.note.set(extraction.error);
  }

  save(): void {
    const server = buildImportServer(this.value(), true);
    if (!server) {
      this.form.markAllAsTouched();
      return;
    }
    this.ref.close(server);
  }

  async downloadAndTest(): Promise<void> {
    if (this.loading()) {
      return;
    }
    const server = buildImportServer(this.value(), false);
    if (!server) {
      this.c.name.markAsTouched();
      this.c.url.markAsTouched();
      this.testError.set('Name and URL are required before testing.');
      return;
    }
    const symbol = this.testSymbol().trim().toUpperCase();
    const from = dateText(this.c.fromDate.value).trim();
    const to = dateText(this.c.toDate.value).trim();
    if (symbol === '' || from === '' || to === '') {
      this.c.fromDate.markAsTouched();
      this.c.toDate.markAsTouched();
      this.testError.set('Symbol and date range are required.');
      return;
    }
    this.testError.set(null);
    this.note.set(null);
    this.result.set(null);
    this.rows.set([]);
    this.loading.set(true);
    try {
      const result = await this.backend.testHistoricalImportConfig(server, symbol, from, to);
      this.result.set(result);
      this.rows.set(result.extractedRows);
      this.testError.set(result.error);
    } catch (error) {
      this.testError.set(String(error));
    } finally {
      this.loading.set(false);
    }
  }
}
