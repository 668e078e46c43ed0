/**
 * The main window: the toolbar over the portfolio table over the price chart with a drag handle
 * between them, the table layout kept in the settings, the window's keys, the filter, item
 * dialogs, delete confirmation, the quote update and the native menu's events. The selection
 * (with the keys that move it) and the context menus are classes of their own beside it.
 */
import {
  AfterViewInit,
  ChangeDetectionStrategy,
  Component,
  computed,
  effect,
  ElementRef,
  inject,
  OnDestroy,
  OnInit,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatDialog } from '@angular/material/dialog';
import { MatDividerModule } from '@angular/material/divider';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule, MatMenuTrigger } from '@angular/material/menu';
import { MatTooltipModule } from '@angular/material/tooltip';
import { BackendService } from '../../../core/backend/backend';
import { TOTAL_ITEM_ID } from '../../../core/records/system-items';
import { fmt } from '../../../core/logic/portfolio-cells';
import {
  filterPortfolioRows,
  itemCountLabel,
  selectionInvestSummary,
  sortPortfolioRows,
} from '../../../core/logic/portfolio-rows';
import type { InvestmentItem, ItemStatistics } from '../../../core/records/records.generated';
import { ItemDialogs } from '../../item-editor/item-dialogs';
import { AppStartup } from '../../shell/app-startup';
import { MenuDialogs } from '../../shell/menu-dialogs';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { pageAction, type Unlisten } from '../../../platform';
import { openBlockingConfirmDialog, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ClipboardAction, PortfolioToolbar } from '../portfolio-toolbar/portfolio-toolbar';
import { PortfolioTable } from '../portfolio-table/portfolio-table';
import { PriceChart, type ChartItemDblClick } from '../price-chart/price-chart';
import { TotalHistoryFlow } from '../total-history/total-history-flow';
import { openTransactionsHistoryDialog } from '../transactions-history/transactions-history-dialog';
import { ItemClipboard } from './item-clipboard';
import { PortfolioDocumentActions } from './portfolio-document-actions';
import { PortfolioContextMenus } from './portfolio-context-menus';
import { PortfolioLayoutStore } from './portfolio-layout-store';
import { PortfolioRowsStore } from './portfolio-rows-store';
import { PENDING_MENU_SCREENS } from './portfolio-save-logic';
import { PortfolioSelection } from './portfolio-selection';
import {
  categoryChip,
  ColumnKey,
  deleteConfirmationMessage,
  isOutsideTextEntry,
  moveColumn,
} from './portfolio-window-logic';

@Component({
  selector: 'app-portfolio',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatDividerModule,
    MatIconModule,
    MatMenuModule,
    MatTooltipModule,
    PortfolioTable,
    PortfolioToolbar,
    PriceChart,
  ],
  providers: [PortfolioRowsStore, PortfolioLayoutStore, PortfolioDocumentActions, ItemClipboard],
  templateUrl: './portfolio.html',
  styleUrl: './portfolio.scss',
  host: { '(window:keydown)': 'onWindowKeydown($event)' },
})
export class PortfolioComponent implements OnInit, AfterViewInit, OnDestroy {
  private readonly backend = inject(BackendService);
  protected readonly portfolio = inject(PortfolioService);
  protected readonly quotes = inject(QuotesService);
  private readonly locale = inject(LocaleService);
  private readonly dialog = inject(MatDialog);
  private readonly menuDialogs = inject(MenuDialogs);
  private readonly itemDialogs = inject(ItemDialogs);
  protected readonly rowsStore = inject(PortfolioRowsStore);
  protected readonly layout = inject(PortfolioLayoutStore);
  protected readonly documents = inject(PortfolioDocumentActions);
  protected readonly clipboard = inject(ItemClipboard);
  private readonly totalHistory = inject(TotalHistoryFlow);
  private readonly startup = inject(AppStartup);
  private readonly unsubscribers: Unlisten[] = [];

  private readonly toolbar = viewChild.required(PortfolioToolbar);
  private readonly table = viewChild.required(PortfolioTable);
  // Found by its name: a reference to the class would load the chart with the window.
  private readonly chart = viewChild<PriceChart>('chart');
  private readonly shell = viewChild.required<ElementRef<HTMLElement>>('shell');
  private readonly itemMenuTrigger = viewChild.required<MatMenuTrigger>('itemMenuTrigger');
  private readonly timeframeMenuTrigger = viewChild.required<MatMenuTrigger>('timeframeMenuTrigger');
  private readonly statisticMenuTrigger = viewChild.required<MatMenuTrigger>('statisticMenuTrigger');

  protected readonly query = signal('');
  protected readonly searchOpen = signal(false);
  protected readonly statistics = signal<Readonly<Record<string, ItemStatistics>>>({});
  protected readonly updating = signal(false);

  /**
   * The chart (and the chart library, loaded then) is made once the start-up overlay has gone:
   * loading, building and drawing it would otherwise hold back the frame that shows the rows.
   */
  protected readonly chartShown = computed(() => !this.startup.initialStartupLoading());
  protected readonly numberLocale = computed(() => this.locale.current());
  protected readonly serverNames = computed(() => new Set(this.portfolio.servers().map((server) => server.name)));
  protected readonly shownRows = computed(() => {
    const locale = this.locale.current();
    const filtered = filterPortfolioRows(
      this.rowsStore.rows(),
      this.query(),
      (item) => categoryChip(item).label,
      locale,
    );
    const statistics = this.statistics();
    const key = this.layout.statisticKey();
    return sortPortfolioRows(filtered, this.layout.sortColumn(), this.layout.sortDirection(), {
      totalInvestPct: this.rowsStore.totalInvestPct(),
      statisticValue: (id) => statistics[id]?.statistics.find((entry) => entry.key === key)?.value ?? null,
      locale,
    });
  });
  /** The displayed rows' identities: unchanged while only their values change (a new price). */
  private readonly shownKeys = computed(
    () => this.shownRows().map((row) => ({ id: row.item.id, isSystem: row.item.isSystem })),
    {
      equal: (a, b) =>
        a.length === b.length && a.every((row, i) => row.id === b[i].id && row.isSystem === b[i].isSystem),
    },
  );
  private readonly shownIds = computed(() => this.shownKeys().map((row) => row.id));
  protected readonly selection = new PortfolioSelection(this.shownKeys, (id) => this.table().scrollRowIntoView(id));
  protected readonly menus = new PortfolioContextMenus(this.selection, this.updating, {
    shell: () => this.shell().nativeElement,
    itemMenu: () => this.itemMenuTrigger(),
    timeframeMenu: () => this.timeframeMenuTrigger(),
    statisticMenu: () => this.statisticMenuTrigger(),
  });
  protected readonly chartItems = computed(() => {
    const byId = new Map(this.portfolio.items().map((item) => [item.id, item]));
    return this.selection
      .chartIds()
      .map((id) => byId.get(id))
      .filter((item): item is InvestmentItem => !!item);
  });
  protected readonly summaryText = computed(() => {
    const rows = this.rowsStore.rows();
    const count = itemCountLabel(this.shownRows().length, rows.length, this.query().trim() !== '');
    const total = rows.find((row) => row.item.id === TOTAL_ITEM_ID)?.price ?? null;
    return `${count}, Invest: ${fmt(total, 0, this.numberLocale())}`;
  });
  /** Follows the summary; empty unless more than one row is selected and both sums are known. */
  protected readonly selectionSummaryText = computed(() => {
    const summary = selectionInvestSummary(
      this.rowsStore.rows(),
      this.selection.ids(),
      this.rowsStore.totalInvestPct(),
    );
    if (this.selection.current().ids.length <= 1 || summary.investedValue === null || summary.totalInvestPct === null) {
      return '';
    }
    return (
      ` Selection invest (${summary.count}): ${fmt(summary.investedValue, 0, this.numberLocale())}` +
      ` (${fmt(summary.totalInvestPct, 1, this.numberLocale())}%) `
    );
  });
  protected readonly nonSystemSelected = computed(() => this.selection.items().some((item) => !item.isSystem));
  protected readonly clipboardHasItem = this.clipboard.hasItem;
  protected readonly singleStageable = computed(() => {
    const items = this.selection.items();
    return items.length === 1 && !items[0].isSystem ? items[0] : null;
  });

  private statisticsSequence = 0;
  private splitDrag: ((event: PointerEvent) => void) | null = null;
  private splitEnd: (() => void) | null = null;

  constructor() {
    effect(() => {
      // No items, no statistics: the store is still empty at start-up and after a switch.
      const empty = this.portfolio.items().length === 0;
      untracked(() => (empty ? this.clearStatistics() : void this.reloadStatistics()));
    });
  }

  ngOnInit(): void {
    this.clipboard.restore();
    this.unsubscribers.push(
      this.backend.onMenuPortfolioActionError((payload) => this.documents.showPortfolioActionErrorDialog(payload)),
      this.backend.onMenuUpdateQuotes(() => void this.updateQuotes()),
      this.backend.onPortfolioChanged(() => this.resetViewState()),
      this.backend.onMenuOpenSettings(() => void this.menuDialogs.openSettings()),
      this.backend.onMenuGlobalTransactionsHistory(() => void this.openTransactionsHistory()),
    );
    this.unsubscribers.push(
      this.menuDialogs.useSelection(() => this.selection.items(), {
        quoteUpdateRunning: () => this.updating(),
        reloadStatistics: () => this.reloadStatistics(),
      }),
    );
    const listeners: Record<string, (callback: () => void) => Unlisten> = {
      'menu:import-historical-quotes': this.backend.onMenuImportHistoricalQuotes,
      'menu:import-quotes-csv': this.backend.onMenuImportQuotesCsv,
      'menu:import-transactions-csv': this.backend.onMenuImportTransactionsCsv,
      'menu:export-quotes-csv': this.backend.onMenuExportQuotesCsv,
      'menu:export-transactions-csv': this.backend.onMenuExportTransactionsCsv,
      'menu:export-excel': this.backend.onMenuExportExcel,
    };
    for (const [event, screen] of PENDING_MENU_SCREENS) {
      const listen = listeners[event];
      if (listen) {
        this.unsubscribers.push(listen(() => this.menuDialogs.openPlaceholder(screen)));
      }
    }
  }

  async ngAfterViewInit(): Promise<void> {
    await this.layout.load();
    this.table().startWidthObserver();
  }

  ngOnDestroy(): void {
    this.unsubscribers.splice(0).forEach((unsubscribe) => unsubscribe());
    this.selection.destroy();
    this.menus.destroy();
    this.endSplitDrag();
  }

  // Keys.

  protected onWindowKeydown(event: KeyboardEvent): void {
    const ctrl = event.ctrlKey || event.metaKey;
    if (ctrl && event.key.toLowerCase() === 'f') {
      event.preventDefault();
      this.toolbar().openSearch();
      return;
    }
    if (!isOutsideTextEntry(event.target) || this.dialog.openDialogs.length > 0) {
      return;
    }
    if (event.key === 'Enter' || event.key === 'Delete' || ctrl) {
      this.selection.flushPendingArrow();
    }
    const single = this.selection.single();
    if (event.key === 'Enter' && single) {
      event.preventDefault();
      this.openItem(single);
    } else if (event.key === 'Delete') {
      event.preventDefault();
      this.deleteSelection();
    } else if (ctrl && ['x', 'c', 'v'].includes(event.key.toLowerCase())) {
      const key = event.key.toLowerCase();
      const item = single ? this.portfolio.items().find((entry) => entry.id === single) : undefined;
      if ((key === 'x' || key === 'c') && item && !item.isSystem) {
        event.preventDefault();
        void this.clipboardAction(key === 'x' ? 'Cut' : 'Copy', 'context-menu', item);
      } else if (key === 'v' && this.clipboardHasItem()) {
        event.preventDefault();
        void this.clipboardAction('Paste');
      }
    }
  }

  // Layout.

  protected onHeaderSort(key: ColumnKey): void {
    this.layout.sortBy(key);
  }

  protected onColumnMoved({ key, index }: { key: ColumnKey; index: number }): void {
    this.layout.setOrder(moveColumn(this.layout.order(), key, index));
  }

  protected onSplitStart(event: PointerEvent): void {
    event.preventDefault();
    const shell = this.shell().nativeElement;
    const start = this.layout.splitPct();
    this.splitDrag = (move: PointerEvent) => {
      const rect = shell.getBoundingClientRect();
      if (rect.height > 0) {
        this.layout.previewSplit(((move.clientY - rect.top) / rect.height) * 100);
      }
    };
    this.splitEnd = () => {
      this.endSplitDrag();
      if (this.layout.splitPct() !== start) {
        this.layout.persist();
      }
    };
    window.addEventListener('pointermove', this.splitDrag);
    window.addEventListener('pointerup', this.splitEnd);
  }

  private endSplitDrag(): void {
    if (this.splitDrag) {
      window.removeEventListener('pointermove', this.splitDrag);
    }
    if (this.splitEnd) {
      window.removeEventListener('pointerup', this.splitEnd);
    }
    this.splitDrag = null;
    this.splitEnd = null;
  }

  // Context menu actions that run the window's work.

  protected async updateTargets(): Promise<void> {
    const targets = this.menus.state().targets;
    if (targets.length === 0 || this.updating()) {
      return;
    }
    await this.runUpdate(targets);
    this.chart()?.forceRefreshAfterItemUpdate();
  }

  /** The global transaction history; an item it closes with opens on its transactions. */
  protected async openTransactionsHistory(): Promise<void> {
    const item = await openTransactionsHistoryDialog(this.dialog);
    if (item) {
      this.openItem(item.id, 'transactions');
    }
  }

  protected recalculateTotalHistory(): Promise<void> {
    return this.totalHistory.recalculate(() => this.rowsStore.requestFull(true));
  }

  protected placeholder(screen: string): void {
    this.menuDialogs.openPlaceholder(screen);
  }

  protected async clipboardAction(
    action: ClipboardAction,
    source = 'toolbar',
    target: InvestmentItem | null = null,
  ): Promise<void> {
    if (action !== 'Paste') {
      const item = target ?? this.singleStageable();
      if (item && !item.isSystem) {
        await this.clipboard.stage(item, action === 'Cut' ? 'cut' : 'copy', source);
      }
      return;
    }
    const chosen = this.selection.userChoices();
    let created: InvestmentItem | null;
    try {
      created = await pageAction('paste', () => this.clipboard.paste());
    } catch (error) {
      console.error('[portfolio] paste failed', error);
      return;
    }
    if (!created) {
      return;
    }
    this.rowsStore.requestForItemIds([created.id], true);
    // A row the user picked while the paste ran stays selected: a key pressed next must act on
    // the row they see, not on one the finished paste put there between their click and key.
    if (this.selection.userChoices() !== chosen) {
      return;
    }
    if (!this.shownIds().includes(created.id)) {
      this.query.set('');
    }
    this.selection.reveal(created.id);
  }

  // Update quotes.

  async updateQuotes(): Promise<void> {
    if (this.updating()) {
      this.quotes.cancelRefresh();
      return;
    }
    await this.runUpdate(this.portfolio.items());
  }

  private async runUpdate(items: readonly InvestmentItem[]): Promise<void> {
    this.updating.set(true);
    try {
      await this.quotes.refreshAll(items, this.portfolio.servers(), (itemId) => this.rowsStore.addProgressItem(itemId));
    } catch (error) {
      openInfoDialog(this.dialog, 'Update Quotes Failed', 'Could not update the quotes.', String(error));
    } finally {
      this.updating.set(false);
    }
  }

  // Item dialogs.

  protected addItem(): void {
    const before = new Set(this.portfolio.items().map((item) => item.id));
    void this.itemDialogs.openItemEditor(null).then(() => {
      void this.reloadStatistics();
      const created = this.portfolio.items().find((item) => !before.has(item.id));
      if (created) {
        this.backend.logInfo(`create item ${created.name}[${created.symbol}] id=${created.id}`).catch(() => undefined);
        if (!this.shownIds().includes(created.id)) {
          this.query.set('');
        }
        this.selection.reveal(created.id);
      }
    });
  }

  protected openItem(id: string | null = null, kind?: string, at: string | null = null): void {
    const target = id ?? this.selection.single();
    if (target === null) {
      return;
    }
    const signature = () => {
      const item = this.portfolio.items().find((entry) => entry.id === target);
      return item ? [item.name, item.symbol, item.color ?? '', item.isSystem].join('|') : '';
    };
    const before = signature();
    const when = at ?? undefined;
    const options =
      kind === 'quotes'
        ? { kind, initialQuoteAt: when }
        : kind === 'transactions'
          ? { kind, initialTransactionAt: when }
          : kind
            ? { kind }
            : {};
    void this.itemDialogs.openItemEditor(Number(target), options).then(() => {
      void this.reloadStatistics();
      // The chart's legend and colours come from the item.
      if (signature() !== before) {
        this.chart()?.forceRefreshAfterItemUpdate();
      }
    });
  }

  protected onChartDblClick(event: ChartItemDblClick): void {
    this.selection.set({ ids: [event.item.id], anchor: event.item.id }, 'other', true);
    this.selection.logSelectedItem(event.item.id);
    const kind = event.kind === 'item' ? undefined : event.kind === 'quote' ? 'quotes' : 'transactions';
    this.openItem(event.item.id, kind, event.at);
  }

  // Delete.

  protected deleteSelection(): void {
    const doomed = this.selection.items().filter((item) => !item.isSystem);
    if (doomed.length === 0) {
      return;
    }
    const ids = doomed.map((item) => item.id);
    const message = deleteConfirmationMessage(doomed, this.portfolio.getCurrencyConversionDependentsForDelete(ids));
    const { ref, confirmed } = openBlockingConfirmDialog(this.dialog, 'Delete Investment Item', message);
    const subscription = confirmed.subscribe(async () => {
      ref.componentInstance.setLoading(true);
      try {
        // The rows leave the table; the selection falls back by the window's rule.
        await this.portfolio.deleteItemsWithCurrencyConversionCleanup(ids);
        ref.close(true);
      } catch (error) {
        ref.componentInstance.setLoading(false);
        ref.close(false);
        openInfoDialog(
          this.dialog,
          'Delete Investment Item Failed',
          'Could not delete one or more selected items.',
          String(error),
        );
      }
    });
    ref.afterClosed().subscribe(() => subscription.unsubscribe());
  }

  // Statistics and portfolio changes.

  private clearStatistics(): void {
    this.statisticsSequence += 1;
    this.statistics.set({});
  }

  private async reloadStatistics(): Promise<void> {
    const sequence = ++this.statisticsSequence;
    try {
      const statistics = await this.backend.listAllItemStatistics();
      if (sequence === this.statisticsSequence) {
        this.statistics.set(statistics ?? {});
      }
    } catch (error) {
      if (sequence === this.statisticsSequence) {
        console.warn('[portfolio] failed to load item statistics', error);
        this.statistics.set({});
      }
    }
  }

  private resetViewState(): void {
    this.query.set('');
    this.searchOpen.set(false);
    this.selection.reset();
    this.rowsStore.reset();
  }
}
