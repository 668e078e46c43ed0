import { ChangeDetectionStrategy, Component, computed, inject, signal } from '@angular/core';
import { FormsModule } from '@angular/forms';
import { MatButtonModule } from '@angular/material/button';
import { MatDialog } from '@angular/material/dialog';
import { MatExpansionModule } from '@angular/material/expansion';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import type { ItemStatistic, StatisticKey } from '../../../core/records/records.generated';
import type { StatisticsServer } from '../../../core/records/front-records';
import { LocaleService } from '../../../core/stores/locale';
import { describeError } from '../../../core/stores/portfolio-data-errors';
import { closedResult, openConfirmDialog } from '../../../shared/dialogs/dialog-openers';
import { RetrievalDialogs } from '../../retrieval/retrieval-dialogs';
import { ItemEditorState } from '../item-editor/item-editor-state';
import { formatLocalDate } from '../../../core/logic/display';
import { byName, resolveServerUrl, symbolSearchUrl, upperTrim } from '../logic/item-editor-logic';
import { formatStatisticValue, parseStatisticText, STATISTIC_ROWS, statisticsMetadata } from './statistics-logic';

/** The item's financial statistics: download from a statistics server, or edit by hand. */
@Component({
  selector: 'app-statistics-tab',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    FormsModule,
    MatButtonModule,
    MatExpansionModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatTooltipModule,
  ],
  templateUrl: './statistics-tab.html',
  styleUrl: './statistics-tab.scss',
})
export class StatisticsTab {
  private readonly state = inject(ItemEditorState);
  private readonly backend = inject(BackendService);
  private readonly dialog = inject(MatDialog);
  private readonly locale = inject(LocaleService);
  private readonly retrieval = inject(RetrievalDialogs);

  protected readonly statistics = signal<ItemStatistic[]>([]);
  protected readonly fieldErrors = signal<Partial<Record<StatisticKey, string>>>({});
  protected readonly error = signal<string | null>(null);
  protected readonly loading = signal(false);
  protected readonly importing = signal(false);
  protected readonly saving = signal(false);
  protected readonly editing = this.state.statisticsEditing;
  readonly loaded = signal(false);
  protected readonly draft = signal<Partial<Record<StatisticKey, string>>>({});
  protected readonly servers = signal<StatisticsServer[]>([]);
  protected readonly serverName = this.state.statisticsServerName;
  protected readonly requestSymbol = signal(
    this.state.item()?.statisticsSymbol?.trim() || this.state.item()?.symbol || '',
  );

  protected readonly sortedServers = computed(() => byName(this.servers()));
  protected readonly selectedServer = computed(() => this.servers().find((s) => s.name === this.serverName()) ?? null);
  protected readonly metadata = computed(() => statisticsMetadata(this.statistics()));
  protected readonly rows = computed(() => {
    const byKey = new Map(this.statistics().map((s) => [s.key, s]));
    const meta = this.metadata();
    return STATISTIC_ROWS.map(({ key, label }) => {
      const statistic = byKey.get(key) ?? null;
      const showMetadata =
        !!statistic &&
        (statistic.updateTimestamp !== meta.timestamp ||
          meta.sources.length > 1 ||
          statistic.source !== (meta.sources[0] ?? null));
      return { key, label, statistic, showMetadata, error: this.fieldErrors()[key] ?? null };
    }).filter(
      (row) =>
        this.editing() || (row.statistic && (row.statistic.value !== null || (row.statistic.raw ?? '').trim() !== '')),
    );
  });
  protected readonly searchUrl = computed(() =>
    symbolSearchUrl(this.selectedServer()?.symbolSearchUrl, this.state.name() || this.requestSymbol().trim()),
  );

  constructor() {
    this.state.statisticsRequestSymbol.set(this.requestSymbol());
  }

  async loadStatistics(): Promise<void> {
    const item = this.state.item();
    if (!item || this.loaded() || this.loading()) return;
    this.error.set(null);
    this.loading.set(true);
    this.state.statisticsBusy.set(true);
    try {
      const [stats] = await Promise.all([this.backend.getItemStatistics(item.id), this.loadServers()]);
      this.statistics.set(stats.statistics);
      this.loaded.set(true);
    } catch (error) {
      this.error.set(describeError(error));
    } finally {
      this.loading.set(false);
      this.state.statisticsBusy.set(false);
    }
  }

  private async loadServers(preferred?: string): Promise<void> {
    const servers = await this.backend.listStatisticsServers();
    this.servers.set(servers);
    const candidate = preferred ?? this.serverName();
    const choice = servers.some((s) => s.name === candidate) ? candidate : (servers[0]?.name ?? null);
    this.chooseServer(choice);
  }

  protected chooseServer(name: string | null): void {
    this.serverName.set(name);
    const item = this.state.item();
    if (
      !item ||
      item.statisticsServerId?.trim() ||
      item.statisticsSymbol?.trim() ||
      this.state.statisticsSymbolTouched()
    )
      return;
    const yahoo = (text: string | null | undefined) => (text ?? '').toLowerCase().includes('yahoo');
    const symbol =
      yahoo(name) && yahoo(item.importServerId) && item.importSymbol?.trim()
        ? item.importSymbol.trim()
        : this.state.symbol();
    this.setRequestSymbol(symbol, false);
  }

  protected setRequestSymbol(value: string, byUser = true): void {
    this.requestSymbol.set(value);
    this.state.statisticsRequestSymbol.set(value);
    if (byUser) this.state.statisticsSymbolTouched.set(true);
  }

  async importStatistics(): Promise<void> {
    const item = this.state.item();
    const server = this.selectedServer();
    const symbol = this.requestSymbol().trim();
    if (!item || this.editing() || this.importing() || this.loading() || !server || symbol === '') return;
    this.importing.set(true);
    this.state.statisticsBusy.set(true);
    this.error.set(null);
    try {
      const result = await this.backend.fetchItemStatistics(item.id, server.name, symbol);
      this.statistics.set(result.statistics);
      const errors: Partial<Record<StatisticKey, string>> = {};
      for (const match of result.matches) if (match.error) errors[match.field as StatisticKey] = match.error;
      this.fieldErrors.set(errors);
      this.error.set(result.error);
    } catch (error) {
      this.error.set(describeError(error));
    } finally {
      this.importing.set(false);
      this.state.statisticsBusy.set(false);
    }
  }

  protected startEditStatistics(): void {
    if (this.loading() || this.importing()) return;
    const draft: Partial<Record<StatisticKey, string>> = {};
    for (const s of this.statistics()) draft[s.key] = s.raw ?? (s.value !== null ? String(s.value) : '');
    this.draft.set(draft);
    this.editing.set(true);
  }

  protected setDraft(key: StatisticKey, value: string): void {
    this.draft.update((d) => ({ ...d, [key]: value }));
  }

  cancelEditStatistics(): void {
    if (this.saving()) return;
    this.editing.set(false);
    this.draft.set({});
  }

  async saveEditStatistics(): Promise<void> {
    const item = this.state.item();
    if (!item || !this.editing() || this.saving()) return;
    const entries = STATISTIC_ROWS.flatMap(({ key }) => {
      const raw = (this.draft()[key] ?? '').trim();
      if (raw === '') return [];
      const { value, isPercent } = parseStatisticText(raw, key);
      return [{ key, value, raw, isPercent }];
    });
    this.saving.set(true);
    try {
      const saved = await this.backend.saveItemStatistics(item.id, entries);
      this.statistics.set(saved.statistics);
      this.fieldErrors.set({});
      this.error.set(null);
      this.editing.set(false);
      this.draft.set({});
    } catch (error) {
      this.error.set(describeError(error));
    } finally {
      this.saving.set(false);
    }
  }

  protected onEditKey(event: KeyboardEvent): void {
    if (event.key === 'Enter') {
      event.preventDefault();
      void this.saveEditStatistics();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      this.cancelEditStatistics();
    }
  }

  /** Adds a statistics server (none handed in) or edits one, then selects the stored server. */
  protected async editServer(server: StatisticsServer | null): Promise<void> {
    const initialSymbol = this.requestSymbol().trim() || null;
    const edited = await this.retrieval.openStatisticsServerEditor(
      server ? { server, initialSymbol } : { initialSymbol },
    );
    if (!edited) return;
    try {
      const saved = await this.backend.saveStatisticsServer(edited);
      await this.loadServers(saved.name);
    } catch (error) {
      this.error.set(describeError(error));
    }
  }

  protected async deleteServer(): Promise<void> {
    const server = this.selectedServer();
    if (!server) return;
    const ref = openConfirmDialog(this.dialog, {
      title: 'Delete Statistics Server',
      message: `Delete "${server.name}"? This action cannot be undone.`,
      confirmLabel: 'Delete',
      cancelLabel: 'Cancel',
    });
    if ((await closedResult(ref)) !== true) return;
    try {
      await this.backend.deleteStatisticsServer(server.name);
      await this.loadServers();
    } catch (error) {
      this.error.set(describeError(error));
    }
  }

  protected openPage(url: string | null): void {
    if (!url) return;
    this.backend.openUrl(url).catch((error: unknown) => this.error.set(describeError(error)));
  }

  protected openServerPage(): void {
    const symbol = this.requestSymbol().trim() || upperTrim(this.state.symbol());
    this.openPage(resolveServerUrl(this.selectedServer()?.url, symbol));
  }

  protected value(statistic: ItemStatistic | null): string {
    return formatStatisticValue(statistic, this.locale.current());
  }

  protected sourceLabel(source: string | null | undefined): string {
    return source === 'manual' ? 'Manual' : source === 'server' ? 'Server' : 'Unknown';
  }

  protected updated(timestamp: string | null | undefined): string {
    return timestamp ? formatLocalDate(timestamp, this.locale.current()) : '\u2013';
  }
}
