import { ChangeDetectionStrategy, Component, computed, inject, OnInit, signal, viewChild } from '@angular/core';
import { toSignal } from '@angular/core/rxjs-interop';
import { FormControl, FormGroup, ReactiveFormsModule, Validators } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MAT_DIALOG_DATA, MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatTabsModule } from '@angular/material/tabs';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import type { InvestmentItem } from '../../../core/records/records.generated';
import type { AppSettings, InvestmentItemInput } from '../../../core/records/front-records';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { PortfolioService } from '../../../core/stores/portfolio';
import { LocaleService } from '../../../core/stores/locale';
import { QuotesService } from '../../../core/stores/quotes';
import { RetrievalDialogs } from '../../retrieval/retrieval-dialogs';
import { closedResult, openConfirmDialog, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ColorPickerDialog, type ColorPickerData } from '../color-picker-dialog/color-picker-dialog';
import {
  byName,
  CATEGORIES,
  deleteServerMessage,
  nextColor,
  normalizeItemTabIndex,
  resolveServerUrl,
  symbolSearchUrl,
  tabIndexOf,
  upperTrim,
  visibleTabs,
} from '../logic/item-editor-logic';
import { QuotesTab } from '../quotes-tab/quotes-tab';
import { StatementTab } from '../statement-tab/statement-tab';
import { StatisticsTab } from '../statistics-tab/statistics-tab';
import { ItemEditorState, type ItemEditorData } from './item-editor-state';
import { runQuoteDownload, runQuoteTest } from './quote-actions';
import { SelectAllInFieldDirective } from '../../../shared/ui/select-all-in-field';

/** Creates or edits an item: the General tab and the frame of the other tabs. */
@Component({
  selector: 'app-investment-item-form',
  changeDetection: ChangeDetectionStrategy.OnPush,
  providers: [ItemEditorState],
  imports: [
    SelectAllInFieldDirective,
    ReactiveFormsModule,
    MatButtonModule,
    MatCheckboxModule,
    MatDialogModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatTabsModule,
    MatTooltipModule,
    QuotesTab,
    StatementTab,
    StatisticsTab,
  ],
  templateUrl: './item-editor.html',
  styleUrl: './item-editor.scss',
})
export class ItemEditor implements OnInit {
  protected readonly data = inject<ItemEditorData>(MAT_DIALOG_DATA);
  private readonly ref = inject<MatDialogRef<ItemEditor, InvestmentItem | null>>(MatDialogRef);
  private readonly dialog = inject(MatDialog);
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotesStore = inject(QuotesService);
  private readonly localeService = inject(LocaleService);
  private readonly retrieval = inject(RetrievalDialogs);
  protected readonly state = inject(ItemEditorState);

  private readonly quotesTab = viewChild(QuotesTab);
  private readonly statementTab = viewChild(StatementTab);
  private readonly statisticsTab = viewChild(StatisticsTab);

  protected readonly categories = CATEGORIES;
  protected readonly flags = this.state.flags;
  protected readonly tabs = computed(() => visibleTabs(this.flags()));
  protected readonly activeTabIndex = signal(0);
  /** Set once the user picks a tab: the tab the dialog opens on then no longer replaces it. */
  private tabChosen = false;
  protected readonly isSaving = signal(false);
  protected readonly testingServer = signal(false);
  protected readonly downloadingQuote = signal(false);

  protected readonly form = new FormGroup({
    name: new FormControl('', { nonNullable: true, validators: Validators.required }),
    symbol: new FormControl('', { nonNullable: true, validators: Validators.required }),
    category: new FormControl('stock', { nonNullable: true, validators: Validators.required }),
    color: new FormControl('', { nonNullable: true }),
    note: new FormControl('', { nonNullable: true }),
    currencyConversionEnabled: new FormControl(false, { nonNullable: true }),
    currencyConversionItemId: new FormControl<string | null>(null),
    serverId: new FormControl<string | null>(null),
  });
  private readonly values = toSignal(this.form.valueChanges, { initialValue: this.form.getRawValue() });
  private readonly status = toSignal(this.form.statusChanges, { initialValue: this.form.status });

  protected readonly title = computed(() => (this.flags().isEdit ? (this.state.item()?.name ?? '') : 'Add Item'));
  protected readonly colorPreview = computed(() => this.values().color || '#000000');
  protected readonly sortedServers = computed(() => byName(this.portfolio.servers()));
  protected readonly selectedServer = computed(
    () => this.portfolio.servers().find((server) => server.name === this.values().serverId) ?? null,
  );
  protected readonly currencyCandidates = computed(() =>
    byName(
      this.portfolio
        .items()
        .filter((item) => !item.isSystem && item.category === 'currency' && item.id !== this.state.item()?.id),
    ),
  );
  protected readonly serverUrl = computed(() => resolveServerUrl(this.selectedServer()?.url, this.values().symbol));
  protected readonly searchUrl = computed(() =>
    symbolSearchUrl(this.selectedServer()?.symbolSearchUrl, this.values().name),
  );
  protected readonly canDownloadQuote = computed(() => {
    const v = this.values();
    return (
      this.flags().isEdit &&
      this.selectedServer() !== null &&
      upperTrim(v.symbol) !== '' &&
      (!v.currencyConversionEnabled || !!v.currencyConversionItemId) &&
      !this.downloadingQuote() &&
      !this.testingServer() &&
      !this.quotesStore.isRefreshing()
    );
  });
  protected readonly statementLabel = computed(() => (this.state.isCash() ? 'Statement' : 'Investment'));
  protected readonly busy = computed(() => this.isSaving() || this.state.statisticsBusy());
  protected readonly canSave = computed(
    () => this.status() === 'VALID' && !this.isSaving() && !this.state.statisticsBusy(),
  );

  ngOnInit(): void {
    const item = this.data.item ?? null;
    this.state.item.set(item);
    this.state.statisticsServerName.set(item?.statisticsServerId ?? null);
    this.state.statisticsRequestSymbol.set(item?.statisticsSymbol ?? null);
    this.state.initialQuoteAt.set(this.data.initialQuoteAt ?? null);
    this.state.initialTransactionAt.set(this.data.initialTransactionAt ?? null);
    this.form.patchValue({
      name: item?.name ?? '',
      symbol: item?.symbol ?? '',
      category: item?.category ?? 'stock',
      color: item?.color || nextColor(this.data.usedColors ?? []),
      note: item?.note ?? '',
      currencyConversionEnabled: item?.currencyConversionEnabled ?? false,
      currencyConversionItemId: item?.currencyConversionItemId ?? null,
      serverId: item ? item.serverId?.trim() || null : (this.portfolio.servers()[0]?.name ?? null),
    });
    if (!this.flags().canConfigureServer) {
      this.form.controls.symbol.disable();
    }
    this.syncCurrencyConversionControls();
    this.form.valueChanges.subscribe(() => this.mirrorToState());
    this.mirrorToState();
    this.form.controls.currencyConversionEnabled.valueChanges.subscribe(() => this.syncCurrencyConversionControls());

    if (!item) {
      void this.applyPreferredServer();
      return;
    }
    const transactions = this.state.loadTransactions();
    if (this.flags().canEditQuotes) {
      this.state.loadQuotes().then(
        () => this.applyInitialDialogState(),
        (error: unknown) => {
          this.applyInitialDialogState();
          throw error;
        },
      );
    } else {
      this.applyInitialDialogState();
    }
    void transactions;
  }

  private mirrorToState(): void {
    const v = this.form.getRawValue();
    this.state.symbol.set(upperTrim(v.symbol));
    this.state.name.set(v.name.trim());
    this.state.currencyItemId.set(v.currencyConversionEnabled ? v.currencyConversionItemId : null);
  }

  private async applyPreferredServer(): Promise<void> {
    const servers = this.portfolio.servers();
    if (servers.length === 0) return;
    const settings = await this.backend.getSettings();
    const last = (typeof settings['lastServerName'] === 'string' ? settings['lastServerName'] : '').trim();
    const choice = servers.some((server) => server.name === last) ? last : servers[0].name;
    if (this.form.controls.serverId.value !== choice) {
      this.form.controls.serverId.setValue(choice);
    }
  }

  protected syncCurrencyConversionControls(): void {
    const c = this.form.controls;
    if (!c.currencyConversionEnabled.value) {
      c.currencyConversionItemId.clearValidators();
      c.currencyConversionItemId.setValue(null);
    } else {
      c.currencyConversionItemId.setValidators(Validators.required);
      if (!this.currencyCandidates().some((item) => item.id === c.currencyConversionItemId.value)) {
        c.currencyConversionItemId.setValue(null);
      }
    }
    c.currencyConversionItemId.updateValueAndValidity();
  }

  private applyInitialDialogState(): void {
    // The quotes may arrive after the user already clicked a tab (a busy machine): keep it.
    if (this.tabChosen) return;
    const tabs = this.tabs();
    this.selectTab(normalizeItemTabIndex(tabIndexOf(this.data.initialTab ?? 'general', tabs), tabs, this.flags()));
  }

  protected onTabIndexChange(index: number): void {
    // The group also reports the index it was given; only a different one is the user's.
    if (index !== this.activeTabIndex()) this.tabChosen = true;
    this.selectTab(normalizeItemTabIndex(index, this.tabs(), this.flags()));
  }

  private selectTab(index: number): void {
    this.activeTabIndex.set(index);
    const tab = this.tabs()[index];
    if (tab === 'statistics') {
      setTimeout(() => this.statisticsTab()?.loadStatistics());
    } else if (tab === 'quotes') {
      setTimeout(() => this.quotesTab()?.scrollToActive());
    } else if (tab === 'transactions') {
      setTimeout(() => this.statementTab()?.scrollToActive());
    }
  }

  protected normalizeSymbol(): void {
    const control = this.form.controls.symbol;
    const normalized = upperTrim(control.value);
    if (normalized !== control.value) control.setValue(normalized);
  }

  protected async pickColor(): Promise<void> {
    const ref = this.dialog.open<ColorPickerDialog, ColorPickerData, string | undefined>(ColorPickerDialog, {
      width: '320px',
      data: { current: this.form.controls.color.value },
    });
    const color = await closedResult(ref);
    if (color) {
      setTimeout(() => this.form.controls.color.setValue(color));
    }
  }

  /** A new quote server, stored and chosen for this item. */
  protected async addServer(): Promise<void> {
    const saved = await this.retrieval.addOrEditQuoteServer({});
    if (saved) this.form.controls.serverId.setValue(saved.name);
  }

  /** The chosen quote server, edited and stored; the item keeps its choice. */
  protected async editServer(): Promise<void> {
    const server = this.selectedServer();
    if (!server) return;
    const symbol = upperTrim(this.form.controls.symbol.value);
    await this.retrieval.addOrEditQuoteServer({ server, initialSymbol: symbol || null });
  }

  protected async deleteServer(): Promise<void> {
    const server = this.selectedServer();
    if (!server) return;
    const others = this.portfolio
      .items()
      .filter((item) => item.id !== this.state.item()?.id && item.serverId === server.name).length;
    const ref = openConfirmDialog(this.dialog, {
      title: 'Delete Server',
      message: deleteServerMessage(server.name, others),
      confirmLabel: 'Delete',
      cancelLabel: 'Cancel',
    });
    if ((await closedResult(ref)) !== true) return;
    try {
      await this.portfolio.deleteServer(server.name);
      this.form.controls.serverId.setValue(null);
    } catch (error) {
      openInfoDialog(this.dialog, 'Delete Server Failed', 'The server was not deleted.', describeError(error));
    }
  }

  protected openUrl(url: string | null): void {
    if (url) {
      this.backend.openUrl(url).catch((error: unknown) => console.error('[item-editor] open_url failed', error));
    }
  }

  protected async testQuoteDownload(): Promise<void> {
    this.testingServer.set(true);
    try {
      await runQuoteTest(this.dialog, this.backend, {
        symbol: upperTrim(this.form.controls.symbol.value),
        server: this.selectedServer(),
        conversionEnabled: this.form.controls.currencyConversionEnabled.value,
        currencyItem:
          this.currencyCandidates().find((i) => i.id === this.form.controls.currencyConversionItemId.value) ?? null,
        locale: this.localeService.current(),
      });
    } finally {
      this.testingServer.set(false);
    }
  }

  protected async quoteDownload(): Promise<void> {
    const item = this.state.item();
    const server = this.selectedServer();
    if (!this.canDownloadQuote() || !item || !server) return;
    this.downloadingQuote.set(true);
    const v = this.form.getRawValue();
    try {
      const stored = await runQuoteDownload(this.dialog, this.backend, this.quotesStore, {
        item: {
          ...item,
          symbol: upperTrim(v.symbol),
          serverId: v.serverId,
          currencyConversionEnabled: v.currencyConversionEnabled,
          currencyConversionItemId: v.currencyConversionEnabled ? v.currencyConversionItemId : null,
        },
        server,
        servers: this.portfolio.servers(),
      });
      if (stored) await this.state.loadQuotes();
    } finally {
      this.downloadingQuote.set(false);
    }
  }

  protected close(): void {
    if (!this.busy()) this.ref.close(null);
  }

  async submit(): Promise<void> {
    if (this.isSaving() || this.state.statisticsBusy()) return;
    this.syncCurrencyConversionControls();
    if (this.form.invalid) return;
    this.isSaving.set(true);
    this.ref.disableClose = true;
    const v = this.form.getRawValue();
    const held = this.state.item();
    const configurable = this.flags().canConfigureServer;
    const serverId = configurable ? v.serverId?.trim() || null : null;
    const statsServer = this.state.statisticsServerName()?.trim() || null;
    const requestSymbol = this.state.statisticsRequestSymbol()?.trim() || null;
    const statsLoaded = this.statisticsTab()?.loaded() === true || this.state.statisticsSymbolTouched();
    const item: InvestmentItemInput = {
      id: held?.id ?? '',
      symbol: upperTrim(v.symbol),
      name: v.name.trim(),
      category: v.category,
      color: v.color || null,
      note: v.note.trim() || null,
      serverId,
      importServerId: held?.importServerId ?? null,
      importSymbol: held?.importSymbol ?? null,
      statisticsServerId: configurable ? statsServer : null,
      statisticsSymbol: configurable ? (statsLoaded ? requestSymbol : (held?.statisticsSymbol ?? null)) : null,
      currencyConversionEnabled: configurable ? v.currencyConversionEnabled : false,
      currencyConversionItemId: configurable && v.currencyConversionEnabled ? v.currencyConversionItemId : null,
      isSystem: held?.isSystem ?? false,
    };
    if (serverId) {
      void this.rememberServer(serverId);
    }
    try {
      const saved = await this.portfolio.saveItem(item);
      this.ref.close(saved);
    } catch (error) {
      openInfoDialog(this.dialog, 'Save Item Failed', 'Could not save the item changes.', describeError(error));
      this.isSaving.set(false);
      this.ref.disableClose = false;
    }
  }

  protected statisticsCancel(): void {
    this.statisticsTab()?.cancelEditStatistics();
  }

  protected statisticsSave(): void {
    void this.statisticsTab()?.saveEditStatistics();
  }

  private async rememberServer(name: string): Promise<void> {
    try {
      // The stored record, not the client's copy: keys the backend changed since start-up
      // (the active portfolio among them) must not be written back stale.
      const settings: AppSettings = await this.backend.invoke('get_settings');
      if (settings['lastServerName'] !== name) {
        await this.backend.saveSettings({ ...settings, lastServerName: name });
      }
    } catch {
      // Remembering the server is a convenience; the item's save does not depend on it.
    }
  }
}
