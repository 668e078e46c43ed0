/**
 * "Global Transaction History": every booking of the open portfolio in one virtualised table
 * with results, filters, sorting and totals. It reads the stores only and changes nothing; it
 * closes with the item whose transactions the user wants to open.
 *
 *   const item = await openTransactionsHistoryDialog(dialog);
 */
import { NgTemplateOutlet } from '@angular/common';
import {
  afterNextRender,
  ChangeDetectionStrategy,
  Component,
  computed,
  effect,
  ElementRef,
  inject,
  Injector,
  linkedSignal,
  OnDestroy,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatButtonToggleModule } from '@angular/material/button-toggle';
import { MatCheckboxModule } from '@angular/material/checkbox';
import { MatDialog, MatDialogModule, MatDialogRef } from '@angular/material/dialog';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule, MatMenuTrigger } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { firstValueFrom } from 'rxjs';
import { mergeColumnWidths, resizeColumnWidth } from '../../../core/logic/column-widths';
import { gainClass } from '../../../core/logic/portfolio-cells';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { LocaleService } from '../../../core/stores/locale';
import { PortfolioService } from '../../../core/stores/portfolio';
import { QuotesService } from '../../../core/stores/quotes';
import { formatShortDateTime } from '../../../core/logic/display';
import * as h from './history-rows';
import { recycleRowSlots } from './row-slots';

type NavKey = 'ArrowUp' | 'ArrowDown' | 'PageUp' | 'PageDown';
const NAV_KEYS: readonly string[] = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown'];
// Rows kept above and below the view, so that a scroll of a few rows shows rows already made.
const BUFFER_ROWS = 10;

interface Drag {
  key: string;
  startX: number;
  startWidth: number;
  widths: Record<string, number>;
  tableWidth: number;
  moved: boolean;
}

@Component({
  selector: 'app-global-transactions-history-dialog',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    NgTemplateOutlet,
    MatButtonModule,
    MatButtonToggleModule,
    MatCheckboxModule,
    MatDialogModule,
    MatIconModule,
    MatMenuModule,
    MatProgressSpinnerModule,
  ],
  templateUrl: './transactions-history-dialog.html',
  styleUrl: './transactions-history-dialog.scss',
})
export class TransactionsHistoryDialog implements OnDestroy {
  private readonly ref = inject<MatDialogRef<TransactionsHistoryDialog, InvestmentItem | null>>(MatDialogRef);
  private readonly portfolio = inject(PortfolioService);
  private readonly quotes = inject(QuotesService);
  private readonly localeService = inject(LocaleService);
  private readonly injector = inject(Injector);
  private readonly body = viewChild<ElementRef<HTMLElement>>('body');
  private readonly menuTrigger = viewChild.required<MatMenuTrigger>('rowMenuTrigger');

  protected readonly h = h;
  protected readonly columns = h.HISTORY_COLUMNS;
  protected readonly rowHeight = h.HISTORY_ROW_HEIGHT;
  protected readonly loading = signal(true);
  protected readonly error = signal<string | null>(null);
  protected readonly text = signal('');
  protected readonly from = signal('');
  protected readonly to = signal('');
  protected readonly excludeCashMirrors = signal(true);
  protected readonly mode = signal<h.ResultMode>('pct');
  protected readonly sort = signal<h.HistorySort>({ column: 'date', direction: 'asc' });
  protected readonly selectedId = signal<string | null>(null);
  protected readonly totalsExpanded = signal(false);
  protected readonly widths = signal<Record<string, number>>(
    mergeColumnWidths(
      h.HISTORY_DEFAULT_WIDTHS,
      null,
      h.HISTORY_COLUMN_KEYS,
      h.HISTORY_MIN_WIDTH,
      h.HISTORY_TOTAL_WIDTH,
    ),
  );
  // The widths reach the cells as custom properties of the table: one style change per column
  // for every row and total, where a binding per cell costs a style write per cell on open.
  protected readonly widthVars = computed(() => {
    const widths = this.widths();
    const vars: Record<string, string> = {};
    for (const key of h.HISTORY_COLUMN_KEYS) vars[`--w-${key}`] = `${widths[key]}%`;
    return vars;
  });
  protected readonly menuRow = signal<h.HistoryRow | null>(null);
  protected readonly menuPosition = signal({ x: 0, y: 0 });

  protected readonly locale = computed(() => this.localeService.current());
  // Built without the Clearing Account's mirrors while they are excluded: on a large portfolio
  // they are half the bookings.
  protected readonly visible = computed(() =>
    h.buildHistoryRows(
      this.portfolio.items(),
      this.portfolio.transactions(),
      (id) => this.quotes.priceFor(id),
      this.excludeCashMirrors(),
    ),
  );
  private readonly filter = computed<h.HistoryFilter>(() => ({ text: this.text(), from: this.from(), to: this.to() }));
  protected readonly dateError = computed(() => h.historyDateRange(this.from(), this.to()).error);
  protected readonly filterActive = computed(() => h.isHistoryFilterActive(this.filter()) || this.dateError() !== null);
  // What the filter lets through, its order and totals, whether loading or not: they are prepared
  // while the dialog opens (see `prepare`) and shown once loading ends.
  private readonly matching = computed(() => h.filterHistoryRows(this.visible(), this.filter()));
  private readonly matchingSorted = computed(() =>
    h.sortHistoryRows(this.matching(), this.sort(), this.mode(), this.locale()),
  );
  private readonly matchingTotals = computed(() => h.historyTotals(this.matching()));
  private readonly initialSelection = computed(() => h.latestHistoryRow(this.visible()));
  private readonly showing = computed(() => !this.loading() && !this.error());
  private readonly filtered = computed(() => (this.showing() ? this.matching() : []));
  protected readonly shown = computed(() => (this.showing() ? this.matchingSorted() : []));
  private readonly shownIds = computed(() => this.shown().map((row) => row.id));
  // The rows' scrolled list: a fixed set of row elements, placed by their row's index, that
  // take other rows as the view moves (see `recycleRowSlots`) instead of being made anew. No
  // row element is made until the view is measured: the first ones are then made where the
  // selected row is shown, not at the top to be moved there a frame later.
  private readonly topRow = signal(0);
  private readonly viewHeight = signal<number | null>(null);
  protected readonly slots = linkedSignal<
    { rows: readonly h.HistoryRow[]; first: number; count: number },
    readonly number[]
  >({
    source: () => {
      const rows = this.shown();
      const height = this.viewHeight();
      const count =
        height === null ? 0 : Math.min(rows.length, Math.ceil(height / this.rowHeight) + 1 + 2 * BUFFER_ROWS);
      const first = Math.max(0, Math.min(this.topRow() - BUFFER_ROWS, rows.length - count));
      return { rows, first, count };
    },
    computation: (source, previous) =>
      recycleRowSlots(
        previous && previous.source.rows === source.rows ? previous.value : null,
        source.first,
        source.count,
      ),
  });
  protected readonly totals = computed(() => (this.showing() ? this.matchingTotals() : h.historyTotals([])));
  protected readonly summary = computed(() =>
    this.showing()
      ? h.historySummaryText(false, null, this.filterActive(), this.filtered().length, this.visible().length)
      : h.historySummaryText(this.loading(), this.error(), false, 0, 0),
  );
  protected readonly emptyText = computed(() => h.historyEmptyText(this.filterActive(), this.excludeCashMirrors()));

  // The row last selected, so that finding it among 100,000 shown rows compares references, not ids.
  private selectedRow: h.HistoryRow | null = null;
  // Set when the table is about to be shown: the body brings the selected row into view before
  // its first rows are made.
  private revealOnShow = false;
  private drag: Drag | null = null;
  private loadTimer: ReturnType<typeof setTimeout> | null = null;
  private prepareTimer: ReturnType<typeof setTimeout> | null = null;
  private suppressClick = false;
  private readonly onMove = (event: PointerEvent) => this.dragMove(event);
  private readonly onUp = () => this.dragEnd();

  constructor() {
    // The rows, their order and totals are made in a task of their own right after the dialog's
    // first frame, while its opening animation runs, instead of before that frame or after the
    // animation. A failure here is left to `startLoading`, which meets it again and shows it.
    afterNextRender(() => (this.prepareTimer = setTimeout(() => this.prepare(), 0)), { injector: this.injector });
    // The list follows the body's scrolling and size while the table is shown.
    effect((onCleanup) => {
      const body = this.body()?.nativeElement;
      if (!body) return;
      const measure = () => {
        this.topRow.set(Math.floor(body.scrollTop / this.rowHeight));
        this.viewHeight.set(body.clientHeight);
      };
      // Test pages without layout have no ResizeObserver; the window's height stands in there.
      const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
      resize?.observe(body);
      body.addEventListener('scroll', measure, { passive: true });
      untracked(() => {
        if (this.revealOnShow) {
          this.revealOnShow = false;
          this.revealSelected(true);
        }
        measure();
      });
      onCleanup(() => {
        resize?.disconnect();
        body.removeEventListener('scroll', measure);
      });
    });
    // Every change of what is shown brings the selected row back into view, or the top.
    effect(() => {
      this.filter();
      this.sort();
      this.mode();
      this.excludeCashMirrors();
      this.totalsExpanded();
      untracked(() => afterNextRender(() => this.revealSelected(true), { injector: this.injector }));
    });
  }

  private prepare(): void {
    this.prepareTimer = null;
    if (!this.loading()) return;
    try {
      this.matchingSorted();
      this.matchingTotals();
      this.initialSelection();
    } catch {
      // shown by startLoading
    }
  }

  ngOnDestroy(): void {
    if (this.prepareTimer !== null) clearTimeout(this.prepareTimer);
    if (this.loadTimer !== null) clearTimeout(this.loadTimer);
    this.dragEnd();
  }

  /** Called by the opener once the dialog is open. */
  startLoading(): void {
    this.loadTimer = setTimeout(() => {
      this.loadTimer = null;
      try {
        const initial = this.initialSelection();
        this.selectedRow = initial;
        this.selectedId.set(initial?.id ?? null);
        this.revealOnShow = true;
        this.loading.set(false);
        afterNextRender(() => this.body()?.nativeElement.focus(), { injector: this.injector });
      } catch (error) {
        console.error('[global-transactions-history] failed to prepare history:', error);
        this.error.set(`Unable to load transactions: ${error instanceof Error ? error.message : String(error)}`);
        this.loading.set(false);
      }
    }, 0);
  }

  // Each visible row's date is formatted on every check; a format object per call costs more than
  // the rest of the row, so the texts are kept per locale.
  private dateTexts = new Map<string, string>();
  private dateTextsLocale: string | undefined = undefined;

  protected dateText(row: h.HistoryRow): string {
    const locale = this.locale();
    if (locale !== this.dateTextsLocale) {
      this.dateTexts = new Map();
      this.dateTextsLocale = locale;
    }
    const date = row.transaction.date;
    let text = this.dateTexts.get(date);
    if (text === undefined) {
      text = formatShortDateTime(date, locale);
      this.dateTexts.set(date, text);
    }
    return text;
  }

  protected resultValue(row: h.HistoryRow, column: 'transactionResult' | 'investmentResult'): number | null {
    return this.mode() === 'pct'
      ? column === 'transactionResult'
        ? row.transactionResult
        : row.investmentResult
      : column === 'transactionResult'
        ? row.transactionResultAbs
        : row.investmentResultAbs;
  }

  protected resultText(row: h.HistoryRow, column: 'transactionResult' | 'investmentResult'): string {
    const text =
      column === 'transactionResult'
        ? h.formatResult(row.transactionResult, row.transactionResultAbs, this.mode(), this.locale())
        : h.formatResult(row.investmentResult, row.investmentResultAbs, this.mode(), this.locale());
    const simulated = column === 'transactionResult' && row.transaction.type === 'buy' && !row.isCash;
    return simulated && text !== h.EMPTY ? `(${text})` : text;
  }

  /**
   * A figure wider than its cell shows its leading digits; on hover its whole text becomes the
   * cell's tooltip, unless the cell has a tooltip of its own. Rows are reused for other rows,
   * so a tooltip set here is taken away again once the figure fits.
   */
  protected titleClippedFigure(event: Event): void {
    const cell = (event.target as Element | null)?.closest?.('.cell.numeric');
    const text = cell?.querySelector('.text');
    if (!(cell instanceof HTMLElement) || !text) {
      return;
    }
    const ours = cell.dataset['clipTitle'] !== undefined;
    if (cell.title && !ours) {
      return;
    }
    if (text.scrollWidth > text.clientWidth) {
      cell.title = (text.textContent ?? '').trim();
      cell.dataset['clipTitle'] = '';
    } else if (ours) {
      cell.removeAttribute('title');
      delete cell.dataset['clipTitle'];
    }
  }

  protected signClass(value: number | null): string {
    return gainClass(value);
  }

  protected totalText(total: h.ResultTotal | null): string {
    return total ? h.formatResult(total.pct, total.abs, this.mode(), this.locale()) : h.EMPTY;
  }

  protected totalValue(total: h.ResultTotal | null): number | null {
    return total ? (this.mode() === 'pct' ? total.pct : total.abs) : null;
  }

  // ---- header: sorting and column widths -----------------------------------------------------

  protected onHeaderClick(column: h.HistoryColumnDef): void {
    if (this.suppressClick) {
      this.suppressClick = false;
      return;
    }
    if (!column.sortable) return;
    const current = this.sort();
    this.sort.set(
      current.column === column.key
        ? { column: column.key, direction: current.direction === 'asc' ? 'desc' : 'asc' }
        : { column: column.key, direction: 'asc' },
    );
  }

  protected onResizeStart(event: PointerEvent, key: string, table: HTMLElement): void {
    const tableWidth = table.getBoundingClientRect().width;
    if (!(tableWidth > 0)) return;
    event.preventDefault();
    event.stopPropagation();
    const widths = mergeColumnWidths(
      h.HISTORY_DEFAULT_WIDTHS,
      this.widths(),
      h.HISTORY_COLUMN_KEYS,
      h.HISTORY_MIN_WIDTH,
      h.HISTORY_TOTAL_WIDTH,
    );
    this.drag = { key, startX: event.clientX, startWidth: widths[key], widths, tableWidth, moved: false };
    window.addEventListener('pointermove', this.onMove);
    window.addEventListener('pointerup', this.onUp);
  }

  private dragMove(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    const delta = ((event.clientX - drag.startX) / drag.tableWidth) * 100;
    drag.moved ||= event.clientX !== drag.startX;
    this.widths.set(
      resizeColumnWidth(
        drag.widths,
        drag.key,
        drag.startWidth + delta,
        h.HISTORY_COLUMN_KEYS,
        h.HISTORY_MIN_WIDTH,
        h.HISTORY_TOTAL_WIDTH,
      ),
    );
  }

  private dragEnd(): void {
    window.removeEventListener('pointermove', this.onMove);
    window.removeEventListener('pointerup', this.onUp);
    if (this.drag?.moved) {
      // The click that ends a resize must not sort.
      this.suppressClick = true;
      setTimeout(() => (this.suppressClick = false), 0);
    }
    this.drag = null;
  }

  // ---- rows: selection, keys, context menu ---------------------------------------------------

  protected select(row: h.HistoryRow): void {
    this.selectedRow = row;
    this.selectedId.set(row.id);
  }

  protected onContextMenu(event: MouseEvent, row: h.HistoryRow, host: HTMLElement): void {
    event.preventDefault();
    this.selectedRow = row;
    this.selectedId.set(row.id);
    this.menuRow.set(row);
    const rect = host.getBoundingClientRect();
    this.menuPosition.set({ x: event.clientX - rect.left, y: event.clientY - rect.top });
    queueMicrotask(() => {
      this.menuTrigger().updatePosition();
      this.menuTrigger().openMenu();
    });
  }

  protected onKeydown(event: KeyboardEvent): void {
    if (event.altKey || event.ctrlKey || event.metaKey || !NAV_KEYS.includes(event.key)) return;
    event.preventDefault();
    const height = this.body()?.nativeElement.clientHeight ?? 0;
    const page = Math.max(1, Math.floor(height / this.rowHeight));
    const next = h.historySelectionAfterKey(this.shownIds(), this.selectedId(), event.key as NavKey, page);
    if (next !== null) {
      this.selectedId.set(next);
      this.revealSelected(false);
    }
  }

  /** Scrolls just enough to show the selected row; `orTop` goes to the top when it is not shown. */
  private revealSelected(orTop: boolean): void {
    const body = this.body()?.nativeElement;
    if (!body) return;
    const selected = this.selectedId();
    // A search of the rows, not of their ids: the id list is made only for keyboard moves. The
    // row last selected is looked for by reference first.
    const rows = this.shown();
    const known = this.selectedRow;
    let index = selected !== null && known !== null && h.historyRowHasId(known, selected) ? rows.indexOf(known) : -1;
    if (index === -1 && selected !== null) index = rows.findIndex((row) => h.historyRowHasId(row, selected));
    if (index === -1) {
      if (orTop) body.scrollTop = 0;
      return;
    }
    const top = index * this.rowHeight;
    const offset = body.scrollTop;
    const height = body.clientHeight;
    if (top < offset) body.scrollTop = top;
    else if (top + this.rowHeight > offset + height) body.scrollTop = top + this.rowHeight - height;
  }

  protected close(item: InvestmentItem | null = null): void {
    this.ref.close(item);
  }
}

/** Opens the history as the portfolio window does and resolves with the item to open, or null. */
export async function openTransactionsHistoryDialog(dialog: MatDialog): Promise<InvestmentItem | null> {
  const ref = dialog.open<TransactionsHistoryDialog, unknown, InvestmentItem | null>(TransactionsHistoryDialog, {
    width: '95vw',
    maxWidth: '1800px',
    height: '85vh',
    maxHeight: '98vh',
    autoFocus: false,
  });
  ref.afterOpened().subscribe(() => ref.componentInstance.startLoading());
  return (await firstValueFrom(ref.afterClosed())) ?? null;
}
