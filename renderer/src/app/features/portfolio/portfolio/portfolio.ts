/**
 * The main window: the toolbar over the portfolio table over the price chart with a drag handle
 * between them, the table layout kept in the settings, selection and keys, the filter, context
 * menus, item dialogs, delete confirmation, the quote update and the native menu's events.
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
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/backend/mappers';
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
import type { Unlisten } from '../../../platform';
import { openBlockingConfirmDialog, openInfoDialog } from '../../../shared/dialogs/dialog-openers';
import { ClipboardAction, PortfolioToolbar } from '../portfolio-toolbar/portfolio-toolbar';
import { PortfolioTable, RowPointerEvent } from '../portfolio-table/portfolio-table';
import { PriceChart, type ChartItemDblClick } from '../price-chart/price-chart';
import { TotalHistoryFlow } from '../total-history/total-history-flow';
import { openTransactionsHistoryDialog } from '../transactions-history/transactions-history-dialog';
import { ItemClipboard } from './item-clipboard';
import { PortfolioDocumentActions } from './portfolio-document-actions';
import { PortfolioLayoutStore } from './portfolio-layout-store';
import { PortfolioRowsStore } from './portfolio-rows-store';
import { PENDING_MENU_SCREENS } from './portfolio-save-logic';
import {
  buildQuotePageUrl,
  categoryChip,
  ColumnKey,
  deleteConfirmationMessage,
  fmtLogNumber,
  isOutsideTextEntry,
  moveColumn,
  selectionAfterArrow,
  selectionAfterClick,
  selectionAfterRowsChanged,
  Selection,
  STATISTIC_LABELS,
  TIMEFRAMES,
} from './portfolio-window-logic';

export const CHART_SELECTION_DELAY_MS = 120;
export const LONG_PRESS_MS = 500;
/** A selection change that takes this long to reach the screen is logged. */
export const SLOW_SELECTION_PAINT_MS = 80;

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

  protected readonly timeframes = TIMEFRAMES;
  protected readonly statisticLabels = STATISTIC_LABELS;

  protected readonly query = signal('');
  protected readonly searchOpen = signal(false);
  protected readonly selection = signal<Selection>({ ids: [], anchor: null });
  protected readonly chartIds = signal<readonly string[]>([]);
  protected readonly statistics = signal<Readonly<Record<string, ItemStatistics>>>({});
  protected readonly updating = signal(false);
  protected readonly menuTarget = signal<string | null>(null);
  protected readonly menuPosition = signal({ x: 0, y: 0 });

  protected readonly selectedIds = computed(() => new Set(this.selection().ids));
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
  protected readonly chartItems = computed(() => {
    const byId = new Map(this.portfolio.items().map((item) => [item.id, item]));
    return this.chartIds()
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
    const summary = selectionInvestSummary(this.rowsStore.rows(), this.selectedIds(), this.rowsStore.totalInvestPct());
    if (this.selection().ids.length <= 1 || summary.investedValue === null || summary.totalInvestPct === null) {
      return '';
    }
    return (
      ` Selection invest (${summary.count}): ${fmt(summary.investedValue, 0, this.numberLocale())}` +
      ` (${fmt(summary.totalInvestPct, 1, this.numberLocale())}%) `
    );
  });
  protected readonly menuItem = computed(
    () => this.portfolio.items().find((item) => item.id === this.menuTarget()) ?? null,
  );
  protected readonly menuState = computed(() => this.contextMenuState());
  protected readonly nonSystemSelected = computed(() => this.selectedItems().some((item) => !item.isSystem));
  protected readonly clipboardHasItem = this.clipboard.hasItem;
  protected readonly singleStageable = computed(() => {
    const items = this.selectedItems();
    return items.length === 1 && !items[0].isSystem ? items[0] : null;
  });

  private chartTimer: ReturnType<typeof setTimeout> | null = null;
  private arrowFrame: number | null = null;
  private pendingArrow: { direction: 1 | -1; shift: boolean } | null = null;
  private longPressTimer: ReturnType<typeof setTimeout> | null = null;
  /** The held touch opened the menu: its release must not click the menu's backdrop away. */
  private longPressFired = false;
  private statisticsSequence = 0;
  private splitDrag: ((event: PointerEvent) => void) | null = null;
  private splitEnd: (() => void) | null = null;
  private loggedSelection = new Set<string>();
  /** Counts the selections the user made, so late work can tell whether one came meanwhile. */
  private userSelections = 0;

  constructor() {
    // Rows that vanished, or nothing selected: the selection falls back (rule of the window).
    effect(() => {
      const rows = this.shownKeys();
      const current = this.selection();
      untracked(() => {
        const next = selectionAfterRowsChanged(current, rows);
        if (next !== current) {
          const direct = current.ids.length === 0 || next.ids.some((id) => !current.ids.includes(id));
          this.setSelection(next, 'other');
          if (direct && next.ids.length === 1) {
            this.logSelectedItem(next.ids[0]);
            queueMicrotask(() => this.table().scrollRowIntoView(next.ids[0]));
          }
        }
      });
    });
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
      this.menuDialogs.useSelection(() => this.selectedItems(), {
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
    for (const timer of [this.chartTimer, this.longPressTimer]) {
      if (timer !== null) {
        clearTimeout(timer);
      }
    }
    if (this.arrowFrame !== null) {
      cancelAnimationFrame(this.arrowFrame);
    }
    this.endSplitDrag();
  }

  // Selection.

  private selectedItems(): InvestmentItem[] {
    const ids = this.selectedIds();
    return this.portfolio.items().filter((item) => ids.has(item.id));
  }

  /**
   * `byUser`: the user chose these rows (a click, a key, a menu); work that ends later, such as
   * a paste, then leaves the selection to them.
   */
  private setSelection(next: Selection, source: 'pointer' | 'other', byUser = source === 'pointer'): void {
    if (byUser) {
      this.userSelections += 1;
    }
    this.selection.set(next);
    this.watchSelectionPaint();
    if (this.chartTimer !== null) {
      clearTimeout(this.chartTimer);
      this.chartTimer = null;
    }
    if (source === 'pointer') {
      this.chartTimer = setTimeout(() => {
        this.chartTimer = null;
        this.commitChartSelection();
      }, CHART_SELECTION_DELAY_MS);
    } else {
      this.commitChartSelection();
    }
  }

  /** The frame after the change has been painted once a task after its animation frame runs. */
  private watchSelectionPaint(): void {
    if (typeof requestAnimationFrame !== 'function') {
      return;
    }
    const started = performance.now();
    requestAnimationFrame(() =>
      setTimeout(() => {
        const elapsed = performance.now() - started;
        if (elapsed >= SLOW_SELECTION_PAINT_MS) {
          console.warn(`[portfolio] selection change took ${Math.round(elapsed)} ms to paint`);
        }
      }, 0),
    );
  }

  private commitChartSelection(): void {
    const ids = this.selection().ids;
    const current = this.chartIds();
    if (ids.length !== current.length || ids.some((id, i) => id !== current[i])) {
      this.chartIds.set([...ids]);
    }
  }

  protected onRowClick({ id, event }: RowPointerEvent): void {
    if (id === null) {
      return;
    }
    // A click on the row already selected is a choice too.
    this.userSelections += 1;
    const next = selectionAfterClick(this.selection(), this.shownIds(), id, {
      shift: event.shiftKey,
      ctrl: event.ctrlKey || event.metaKey,
    });
    if (next !== this.selection()) {
      this.setSelection(next, 'pointer');
    }
  }

  /** Applies an arrow key still waiting for its frame, so that a following key sees its row. */
  private flushPendingArrow(): void {
    if (this.arrowFrame !== null) {
      cancelAnimationFrame(this.arrowFrame);
      this.arrowFrame = null;
      this.applyPendingArrow();
    }
  }

  private applyPendingArrow(): void {
    const arrow = this.pendingArrow;
    this.pendingArrow = null;
    if (!arrow) {
      return;
    }
    const next = selectionAfterArrow(this.selection(), this.shownIds(), arrow.direction, arrow.shift);
    this.setSelection(next, 'pointer');
    const target = arrow.shift ? next.ids.at(-1) : next.anchor;
    if (target) {
      this.table().scrollRowIntoView(target);
    }
  }

  protected onTableKeydown(event: KeyboardEvent): void {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a') {
      event.preventDefault();
      const ids = this.shownIds();
      this.setSelection({ ids: [...ids], anchor: ids[0] ?? null }, 'other', true);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') {
      return;
    }
    event.preventDefault();
    // Holding a key moves one row per frame. The first key of a frame moves at once, so the
    // next frame shows it; keys until that frame wait, and the last of them wins.
    this.pendingArrow = { direction: event.key === 'ArrowDown' ? 1 : -1, shift: event.shiftKey };
    if (this.arrowFrame !== null) {
      return;
    }
    this.applyPendingArrow();
    this.holdArrowsForFrame();
  }

  /** Until the next frame keys wait; a waiting key then moves, and the frame after is held again. */
  private holdArrowsForFrame(): void {
    this.arrowFrame = requestAnimationFrame(() => {
      this.arrowFrame = null;
      if (this.pendingArrow) {
        this.applyPendingArrow();
        this.holdArrowsForFrame();
      }
    });
  }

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
      this.flushPendingArrow();
    }
    const single = this.selection().ids.length === 1 ? this.selection().ids[0] : null;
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

  private logSelectedItem(id: string): void {
    if (this.loggedSelection.has(id)) {
      return;
    }
    this.loggedSelection = new Set([id]);
    const row = this.rowsStore.rows().find((entry) => entry.item.id === id);
    if (!row) {
      return;
    }
    const quotes = this.rowsStore.quoteCount().get(id);
    const transactions = this.portfolio.transactions().get(id)?.length ?? 0;
    const message =
      `selected item ${row.item.name}[${row.item.symbol}], last-price=${fmtLogNumber(row.price, 6)}, ` +
      `invested-value=${fmtLogNumber(row.investedValue, 2)}, #quotes=${quotes ?? '—'}, #transactions=${transactions}`;
    this.backend.logInfo(message).catch(() => undefined);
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

  // Context menus.

  protected onRowContextMenu({ id, event }: RowPointerEvent): void {
    event.preventDefault();
    if (id !== null && !this.selectedIds().has(id)) {
      this.setSelection({ ids: [id], anchor: id }, 'other', true);
    }
    this.menuTarget.set(id);
    this.openMenuAt(this.itemMenuTrigger(), event);
  }

  protected onRowTouchStart(event: TouchEvent, id: string | null): void {
    this.cancelLongPress();
    this.longPressFired = false;
    const touch = event.touches[0];
    if (!touch) {
      return;
    }
    this.longPressTimer = setTimeout(() => {
      this.longPressTimer = null;
      this.longPressFired = true;
      this.onRowContextMenu({
        id,
        event: new MouseEvent('contextmenu', { clientX: touch.clientX, clientY: touch.clientY }),
      });
    }, LONG_PRESS_MS);
  }

  protected cancelLongPress(event?: TouchEvent): void {
    if (this.longPressTimer !== null) {
      clearTimeout(this.longPressTimer);
      this.longPressTimer = null;
    }
    if (event?.type === 'touchend' && this.longPressFired) {
      this.longPressFired = false;
      event.preventDefault();
    }
  }

  protected onHeaderContextMenu({ key, event }: { key: ColumnKey; event: MouseEvent }): void {
    if (key === 'gainLossPct') {
      event.preventDefault();
      this.openMenuAt(this.timeframeMenuTrigger(), event);
    } else if (key === 'statistic') {
      event.preventDefault();
      this.openMenuAt(this.statisticMenuTrigger(), event);
    }
  }

  private openMenuAt(trigger: MatMenuTrigger, event: MouseEvent): void {
    const rect = this.shell().nativeElement.getBoundingClientRect();
    this.menuPosition.set({ x: event.clientX - rect.left, y: event.clientY - rect.top });
    queueMicrotask(() => {
      trigger.updatePosition();
      trigger.openMenu();
    });
  }

  private contextMenuState() {
    const item = this.menuItem();
    const ids = this.selectedIds();
    const multiple = item !== null && ids.has(item.id) && ids.size > 1;
    const targets = (multiple ? this.selectedItems() : item ? [item] : []).filter(
      (entry) => !entry.isSystem && !!entry.serverId,
    );
    const server = item ? this.portfolio.servers().find((entry) => entry.name === item.serverId) : undefined;
    return {
      updateLabel: multiple ? 'Update Quotes' : 'Update Quote',
      updateDisabled: this.updating() || targets.length === 0,
      targets,
      browserUrl: item ? buildQuotePageUrl(server, item.symbol, new Date()) : null,
      system: item?.isSystem ?? false,
      cash: item?.id === CASH_ITEM_ID,
      total: item?.id === TOTAL_ITEM_ID,
    };
  }

  protected async updateTargets(): Promise<void> {
    const targets = this.menuState().targets;
    if (targets.length === 0 || this.updating()) {
      return;
    }
    await this.runUpdate(targets);
    this.chart()?.forceRefreshAfterItemUpdate();
  }

  protected setTimeframe(timeframe: string): void {
    this.rowsStore.setTimeframe(timeframe);
  }

  protected setStatisticKey(key: string): void {
    this.layout.setStatisticKey(key);
  }

  protected openInBrowser(): void {
    const url = this.menuState().browserUrl;
    if (url) {
      this.backend.openUrl(url).catch((error: unknown) => {
        openInfoDialog(this.dialog, 'Open in Browser Failed', 'Could not open the quote page.', String(error));
      });
    }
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
    const chosen = this.userSelections;
    let created: InvestmentItem | null;
    try {
      created = await this.clipboard.paste();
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
    if (this.userSelections !== chosen) {
      return;
    }
    if (!this.shownIds().includes(created.id)) {
      this.query.set('');
    }
    this.setSelection({ ids: [created.id], anchor: created.id }, 'other');
    this.logSelectedItem(created.id);
    queueMicrotask(() => this.table().scrollRowIntoView(created.id));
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
        this.setSelection({ ids: [created.id], anchor: created.id }, 'other');
        this.logSelectedItem(created.id);
        queueMicrotask(() => this.table().scrollRowIntoView(created.id));
      }
    });
  }

  protected openItem(id: string | null = null, kind?: string, at: string | null = null): void {
    const target = id ?? (this.selection().ids.length === 1 ? this.selection().ids[0] : null);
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
    this.setSelection({ ids: [event.item.id], anchor: event.item.id }, 'other', true);
    this.logSelectedItem(event.item.id);
    const kind = event.kind === 'item' ? undefined : event.kind === 'quote' ? 'quotes' : 'transactions';
    this.openItem(event.item.id, kind, event.at);
  }

  // Delete.

  protected deleteSelection(): void {
    const doomed = this.selectedItems().filter((item) => !item.isSystem);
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
    this.selection.set({ ids: [], anchor: null });
    this.chartIds.set([]);
    this.loggedSelection = new Set();
    this.rowsStore.reset();
  }
}
