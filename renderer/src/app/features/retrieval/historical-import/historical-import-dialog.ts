import { ChangeDetectionStrategy, Component, computed, inject, output, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MatDatepickerModule } from '@angular/material/datepicker';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressBarModule } from '@angular/material/progress-bar';
import { MatSelectModule } from '@angular/material/select';
import { merge } from 'rxjs';
import { BackendService } from '../../../core/backend/backend';
import type { ImportServer } from '../../../core/records/front-records';
import { PortfolioService } from '../../../core/stores/portfolio';
import { closedResult, openConfirmDialog } from '../../../shared/dialogs/dialog-openers';
import { clampPercent } from '../../../shared/dialogs/progress-dialog/progress-dialog';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { ImportServerFormData, ImportServerFormDialog } from '../import-server-form/import-server-form-dialog';
import { formatDate, parseIsoDate, shiftMonths } from './historical-import-logic';
import type {
  HistoricalImportDialogHandle,
  HistoricalImportRequest,
  HistoricalImportResult,
} from './historical-import-run';
import { HistoricalImportSessionService } from './historical-import-session';
import { pickerDateProblem } from '../../../core/logic/iso-date-adapter';

export interface HistoricalImportDialogData {
  batch?: boolean;
  sharedOptions?: HistoricalImportRequest | null;
  name: string;
  symbol: string;
  importServerId?: string | null;
  importSymbol?: string | null;
  currencyConversionEnabled?: boolean;
  currencyConversionItemName?: string | null;
}

export type HistoricalImportDialogClose = HistoricalImportResult | 'skip' | { error: string } | null;

const byName = (a: ImportServer, b: ImportServer) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' });

function asDate(value: unknown): Date | null {
  if (value instanceof Date) {
    return Number.isNaN(value.getTime()) ? null : value;
  }
  return typeof value === 'string' ? parseIsoDate(value.trim()) : null;
}

/** Server, request symbol and date range for one item's historical import; the run reports into it. */
@Component({
  selector: 'app-historical-import-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatCheckboxModule,
    MatDatepickerModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressBarModule,
    MatSelectModule,
    SelectAllInFieldDirective,
  ],
  templateUrl: './historical-import-dialog.html',
  styleUrl: './historical-import-dialog.scss',
})
export class HistoricalImportDialog implements HistoricalImportDialogHandle {
  protected readonly data = inject<HistoricalImportDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<HistoricalImportDialog, HistoricalImportDialogClose>>(MatDialogRef);
  private readonly portfolio = inject(PortfolioService);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly session = inject(HistoricalImportSessionService);

  readonly importRequested = output<HistoricalImportRequest>();

  protected readonly displayName = this.data.name || this.data.symbol;
  protected readonly showConversion = !!this.data.currencyConversionEnabled && !!this.data.currencyConversionItemName;

  readonly servers = computed(() => [...this.portfolio.importServers()].sort(byName));
  readonly form = new FormGroup({
    importServerName: new FormControl('', { nonNullable: true, validators: Validators.required }),
    requestSymbol: new FormControl(this.initialRequestSymbol(), { nonNullable: true, validators: Validators.required }),
    fromDate: new FormControl<Date | string | null>(null, Validators.required),
    toDate: new FormControl<Date | string | null>(null, Validators.required),
    ignoreWeekends: new FormControl(true, { nonNullable: true }),
    enableCurrencyConversion: new FormControl(!!this.data.currencyConversionEnabled, { nonNullable: true }),
  });
  readonly c = this.form.controls;
  protected readonly pickerDateProblem = pickerDateProblem;

  readonly importing = signal(false);
  readonly progressTitle = signal('');
  readonly progressMessage = signal('');
  readonly progressValue = signal<number | null>(null);
  readonly error = signal<string | null>(null);
  private readonly selectedName = signal('');
  private readonly symbolText = signal(this.c.requestSymbol.value);

  readonly selectedImportServer = computed(
    () => this.portfolio.importServers().find((s) => s.name === this.selectedName()) ?? null,
  );
  readonly symbolInfoHint = computed(() => this.selectedImportServer()?.info ?? '');
  readonly resolvedSymbolSearchUrl = computed(() => {
    const pattern = this.selectedImportServer()?.symbolSearchUrl;
    const symbol = this.symbolText().trim();
    return pattern && symbol !== '' ? pattern.replace('{name}', () => encodeURIComponent(symbol)) : null;
  });

  constructor() {
    this.initializeSessionDateDefaults();
    this.c.importServerName.valueChanges.pipe(takeUntilDestroyed()).subscribe((name) => this.selectedName.set(name));
    this.c.requestSymbol.valueChanges.pipe(takeUntilDestroyed()).subscribe((text) => this.symbolText.set(text));
    this.trackSessionDateChanges();
    void this.initializeDefaultImportServer();
  }

  initialRequestSymbol(): string {
    return (this.data.importSymbol ?? '').trim() || this.data.symbol;
  }

  initializeSessionDateDefaults(): void {
    const today = new Date();
    let from = formatDate(shiftMonths(today, -1));
    let to = formatDate(today);
    const last = this.session.lastRange();
    if (last && parseIsoDate(last.fromDate) && parseIsoDate(last.toDate)) {
      ({ fromDate: from, toDate: to } = last);
    }
    const shared = this.data.sharedOptions;
    if (shared) {
      from = shared.fromDate;
      to = shared.toDate;
      this.c.ignoreWeekends.setValue(shared.ignoreWeekends);
      this.c.enableCurrencyConversion.setValue(
        this.data.currencyConversionItemName ? shared.enableCurrencyConversion : false,
      );
    }
    this.c.fromDate.setValue(from);
    this.c.toDate.setValue(to);
  }

  trackSessionDateChanges(): void {
    merge(this.c.fromDate.valueChanges, this.c.toDate.valueChanges)
      .pipe(takeUntilDestroyed())
      .subscribe(() => this.persistSessionRangeIfValid(this.c.fromDate.value, this.c.toDate.value));
  }

  persistSessionRangeIfValid(from: unknown, to: unknown): void {
    const a = asDate(from);
    const b = asDate(to);
    if (a && b && formatDate(b) >= formatDate(a)) {
      this.session.setLastRange({ fromDate: formatDate(a), toDate: formatDate(b) });
    }
  }

  async initializeDefaultImportServer(): Promise<void> {
    const servers = this.portfolio.importServers();
    const has = (name: string | null | undefined) => !!name && servers.some((s) => s.name === name);
    let choice = (this.data.importServerId ?? '').trim();
    if (!has(choice)) {
      const settings = await this.backend.getSettings().catch(() => null);
      choice = String(settings?.['lastHistoricalImportServerName'] ?? '').trim();
    }
    if (!has(choice)) {
      choice = servers[0]?.name ?? '';
    }
    this.c.importServerName.setValue(choice);
  }

  openSymbolSearchInBrowser(): void {
    const url = this.resolvedSymbolSearchUrl();
    if (url) {
      void this.backend.openUrl(url);
    }
  }

  private openServerForm(server: ImportServer | null): Promise<ImportServer | undefined> {
    const ref = this.dialog.open<ImportServerFormDialog, ImportServerFormData, ImportServer>(ImportServerFormDialog, {
      width: '960px',
      maxWidth: '95vw',
      maxHeight: '90vh',
      autoFocus: false,
      data: { server, initialSymbol: this.c.requestSymbol.value },
    });
    return closedResult(ref);
  }

  async addImportServer(): Promise<void> {
    const server = await this.openServerForm(null);
    if (server) {
      const saved = await this.portfolio.saveImportServer(server);
      this.c.importServerName.setValue(saved.name);
    }
  }

  async editImportServer(): Promise<void> {
    const current = this.selectedImportServer();
    if (!current) {
      return;
    }
    const server = await this.openServerForm(current);
    if (server) {
      const saved = await this.portfolio.saveImportServer(server);
      this.c.importServerName.setValue(saved.name);
    }
  }

  async deleteImportServer(): Promise<void> {
    const current = this.selectedImportServer();
    if (!current) {
      return;
    }
    const confirmed = await closedResult(
      openConfirmDialog(this.dialog, {
        title: 'Delete Import Server',
        message: `Delete "${current.name}"? This action cannot be undone.`,
      }),
    );
    if (confirmed === true) {
      await this.portfolio.deleteImportServer(current.name);
      this.c.importServerName.setValue(this.portfolio.importServers()[0]?.name ?? '');
    }
  }

  async submit(importAll: boolean): Promise<void> {
    if (this.importing()) {
      return;
    }
    if (this.form.invalid) {
      this.form.markAllAsTouched();
    }
    const from = asDate(this.c.fromDate.value);
    const to = asDate(this.c.toDate.value);
    const server = this.selectedImportServer();
    const symbol = this.c.requestSymbol.value.trim().toUpperCase();
    if (!server) {
      this.c.importServerName.setErrors({ required: true });
    }
    if (symbol === '') {
      this.c.requestSymbol.setErrors({ required: true });
    }
    if (this.form.invalid || !from || !to || !server || symbol === '') {
      return;
    }
    const fromDate = formatDate(from);
    const toDate = formatDate(to);
    if (toDate < fromDate) {
      this.c.toDate.setErrors({ range: true });
      this.c.toDate.markAsTouched();
      return;
    }
    const settings = await this.backend.getSettings();
    await this.backend.saveSettings({ ...settings, lastHistoricalImportServerName: server.name });
    this.startImport('Downloading historical quotes...', `${fromDate} to ${toDate}`);
    this.importRequested.emit({
      importAll,
      importServer: server,
      requestSymbol: symbol,
      fromDate,
      toDate,
      ignoreWeekends: this.c.ignoreWeekends.value,
      enableCurrencyConversion: this.c.enableCurrencyConversion.value,
    });
  }

  close(): void {
    if (!this.importing()) {
      this.ref.close(null);
    }
  }

  skip(): void {
    if (this.data.batch && !this.importing()) {
      this.ref.close('skip');
    }
  }

  closeWith(value: HistoricalImportDialogClose): void {
    this.ref.close(value);
  }

  startImport(title: string, message: string): void {
    this.importing.set(true);
    this.ref.disableClose = true;
    this.error.set(null);
    this.form.disable({ emitEvent: false });
    this.setImportIndeterminate(title, message);
  }

  setImportIndeterminate(title: string, message: string): void {
    this.progressTitle.set(title);
    this.progressMessage.set(message);
    this.progressValue.set(null);
  }

  setImportProgress(percent: number, title: string, message: string): void {
    this.progressTitle.set(title);
    this.progressMessage.set(message);
    this.progressValue.set(clampPercent(percent));
  }

  resetImportState(): void {
    this.importing.set(false);
    this.ref.disableClose = false;
    this.form.enable({ emitEvent: false });
    this.progressTitle.set('');
    this.progressMessage.set('');
    this.progressValue.set(null);
  }

  setImportError(message: string): void {
    this.resetImportState();
    this.error.set(message);
  }
}
