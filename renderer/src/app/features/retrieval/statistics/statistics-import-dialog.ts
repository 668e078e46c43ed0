import { ChangeDetectionStrategy, Component, computed, inject, output, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressBarModule } from '@angular/material/progress-bar';
import { MatSelectModule } from '@angular/material/select';
import { BackendService } from '../../../core/backend/backend';
import type { StatisticsServer } from '../../../core/records/front-records';
import { closedResult, openConfirmDialog } from '../../../shared/dialogs/dialog-openers';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';
import { proposedStatisticsSymbol } from './statistics-form-logic';
import { StatisticsServerFormData, StatisticsServerFormDialog } from './statistics-server-form-dialog';

export interface StatisticsImportDialogData {
  batch: boolean;
  name: string;
  symbol: string;
  statisticsServerId: string | null;
  statisticsSymbol: string | null;
  importServerId: string | null;
  importSymbol: string | null;
}

export interface StatisticsImportRequest {
  server: StatisticsServer;
  requestSymbol: string;
  importAll: boolean;
}

const byName = (a: StatisticsServer, b: StatisticsServer) =>
  a.name.localeCompare(b.name, undefined, { sensitivity: 'base' });

/** Statistics server and request symbol for one item; the runner imports and reports back. */
@Component({
  selector: 'app-statistics-import-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    ReactiveFormsModule,
    MatButtonModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressBarModule,
    MatSelectModule,
    SelectAllInFieldDirective,
  ],
  templateUrl: './statistics-import-dialog.html',
  styles: `
    .row {
      display: flex;
      gap: 8px;
      align-items: baseline;
    }
    .grow {
      flex: 1;
      min-width: 0;
    }
    .error {
      color: #c62828;
    }
    .progress {
      display: flex;
      flex-direction: column;
      gap: 4px;
      margin-top: 8px;
    }
    .title-row {
      display: flex;
      align-items: center;
      justify-content: space-between;
      padding-right: 12px;
    }
  `,
})
export class StatisticsImportDialog {
  protected readonly data = inject<StatisticsImportDialogData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<StatisticsImportDialog, unknown>>(MatDialogRef);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);

  readonly importRequested = output<StatisticsImportRequest>();
  protected readonly displayName = this.data.name || this.data.symbol;

  readonly form = new FormGroup({
    serverName: new FormControl('', { nonNullable: true, validators: Validators.required }),
    requestSymbol: new FormControl((this.data.statisticsSymbol ?? '').trim() || this.data.symbol, {
      nonNullable: true,
      validators: Validators.required,
    }),
  });
  readonly c = this.form.controls;

  private readonly rawServers = signal<StatisticsServer[]>([]);
  readonly servers = computed(() => [...this.rawServers()].sort(byName));
  readonly loaded = signal(false);
  readonly importing = signal(false);
  readonly error = signal<string | null>(null);
  private readonly selectedName = signal('');
  private readonly symbolText = signal(this.c.requestSymbol.value);
  private symbolEdited = false;

  readonly selected = computed(() => this.rawServers().find((s) => s.name === this.selectedName()) ?? null);
  readonly searchUrl = computed(() => {
    const pattern = this.selected()?.symbolSearchUrl;
    if (!pattern) {
      return null;
    }
    const term = this.data.name.trim() || this.symbolText().trim();
    return pattern.replace('{name}', () => encodeURIComponent(term));
  });

  constructor() {
    this.c.serverName.valueChanges.pipe(takeUntilDestroyed()).subscribe((name) => {
      this.selectedName.set(name);
      this.applyAutomaticSymbol(name);
    });
    this.c.requestSymbol.valueChanges.pipe(takeUntilDestroyed()).subscribe((text) => this.symbolText.set(text));
    const preferred = (this.data.statisticsServerId ?? '').trim();
    void this.reload(preferred === '' ? null : preferred);
  }

  onSymbolTyped(): void {
    this.symbolEdited = true;
  }

  private applyAutomaticSymbol(serverName: string): void {
    const stored =
      (this.data.statisticsServerId ?? '').trim() !== '' || (this.data.statisticsSymbol ?? '').trim() !== '';
    if (stored || this.symbolEdited) {
      return;
    }
    this.c.requestSymbol.setValue(proposedStatisticsSymbol(serverName, this.data));
  }

  async reload(preferred: string | null): Promise<void> {
    let list: StatisticsServer[];
    try {
      list = await this.backend.listStatisticsServers();
    } catch (error) {
      this.error.set(String(error));
      return;
    } finally {
      this.loaded.set(true);
    }
    this.rawServers.set(list);
    const has = (name: string | null) => name !== null && list.some((s) => s.name === name);
    const current = this.c.serverName.value;
    const choice = has(preferred) ? preferred! : has(current) ? current : (list[0]?.name ?? '');
    this.c.serverName.setValue(choice);
  }

  private openEditor(server: StatisticsServer | null): Promise<StatisticsServer | undefined> {
    const ref = this.dialog.open<StatisticsServerFormDialog, StatisticsServerFormData, StatisticsServer>(
      StatisticsServerFormDialog,
      {
        width: '95vw',
        maxWidth: '1100px',
        maxHeight: '90vh',
        autoFocus: false,
        data: { server, initialSymbol: this.c.requestSymbol.value },
      },
    );
    return closedResult(ref);
  }

  async add(): Promise<void> {
    const server = await this.openEditor(null);
    if (server) {
      const saved = await this.backend.saveStatisticsServer(server);
      await this.reload(saved.name);
    }
  }

  async edit(): Promise<void> {
    const current = this.selected();
    if (!current) {
      return;
    }
    const server = await this.openEditor(current);
    if (server) {
      const saved = await this.backend.saveStatisticsServer(server);
      await this.reload(saved.name);
    }
  }

  async remove(): Promise<void> {
    const current = this.selected();
    if (!current) {
      return;
    }
    const confirmed = await closedResult(
      openConfirmDialog(this.dialog, {
        title: 'Delete Statistics Server',
        message: `Delete "${current.name}"? This action cannot be undone.`,
      }),
    );
    if (confirmed === true) {
      await this.backend.deleteStatisticsServer(current.name);
      await this.reload(null);
    }
  }

  openSymbolSearch(): void {
    const url = this.searchUrl();
    if (url) {
      void this.backend.openUrl(url);
    }
  }

  submit(importAll: boolean): void {
    const symbol = this.c.requestSymbol.value.trim();
    const server = this.selected();
    if (symbol === '' || this.form.invalid || !server) {
      this.form.markAllAsTouched();
      return;
    }
    this.error.set(null);
    this.importing.set(true);
    this.ref.disableClose = true;
    this.form.disable({ emitEvent: false });
    this.importRequested.emit({ server, requestSymbol: symbol, importAll });
  }

  setImportError(text: string): void {
    this.importing.set(false);
    this.error.set(text);
    this.ref.disableClose = false;
    this.form.enable({ emitEvent: false });
  }

  close(): void {
    if (!this.importing()) {
      this.ref.close(null);
    }
  }

  skip(): void {
    if (!this.importing()) {
      this.ref.close('skip');
    }
  }

  closeWith(value: unknown): void {
    this.ref.close(value);
  }
}
