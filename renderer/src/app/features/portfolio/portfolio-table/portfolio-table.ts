/**
 * The portfolio table: a sticky header with drag grips, sort arrows and resize handles, and
 * one row per displayed item. It renders and reports; the window owns selection, layout and
 * persistence. Only the rows in view (and a few beside them) exist as elements: rows have one
 * fixed height, so spacers stand for the others and a large portfolio costs what a screenful
 * does. Columns share the table's width times the zoom, so a zoomed table scrolls sideways
 * with its header. Cell texts are whole (a text wider than its cell is clipped at its end and
 * has its whole text as tooltip) and kept per row while a row's values stay the same, so one
 * changed price touches one row. Cell fonts and column resizing are classes of
 * their own beside it.
 *
 *   <app-portfolio-table [rows]="shownRows()" [order]="order()" [widths]="widths()" ... />
 */
import {
  afterNextRender,
  afterRenderEffect,
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  ElementRef,
  inject,
  input,
  output,
  signal,
  untracked,
  viewChild,
} from '@angular/core';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTooltipModule } from '@angular/material/tooltip';
import {
  availableTextWidth,
  cellContentWidth,
  columnWidthPx,
  fitFigureText,
  fittedCell,
  Measure,
} from '../../../core/logic/portfolio-cells';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../../core/records/system-items';
import type { PortfolioRow } from '../../../core/logic/portfolio-rows';
import type { ItemStatistics } from '../../../core/records/records.generated';
import { COLUMN_KEYS, COLUMNS, ColumnKey, statisticLabel } from '../portfolio/portfolio-window-logic';
import { CellFonts } from './cell-fonts';
import { ColumnResizeDrag } from './column-resize-drag';
import { buildRowView, CellContext, RowView } from './portfolio-table-cells';

export interface RowPointerEvent {
  id: string | null;
  event: MouseEvent;
}

export interface RowTouchEvent {
  id: string | null;
  event: TouchEvent;
}

/** Height of a row at zoom 1, as the stylesheet gives it (the border included). */
export const ROW_HEIGHT_PX = 20;
/** Rows rendered beyond each edge of the view, so that a small scroll shows rows at once. */
export const OVERSCAN_ROWS = 8;

export interface RowWindow {
  first: number;
  last: number;
  before: number;
  after: number;
}

/** The rows [first, last) that cover the view, with the heights of the spacers around them. */
export function rowWindow(count: number, rowHeight: number, scrollTop: number, viewHeight: number): RowWindow {
  if (count === 0 || rowHeight <= 0) {
    return { first: 0, last: 0, before: 0, after: 0 };
  }
  const top = Math.max(0, scrollTop);
  const first = Math.min(count, Math.max(0, Math.floor(top / rowHeight) - OVERSCAN_ROWS));
  const last = Math.min(count, Math.ceil((top + Math.max(0, viewHeight)) / rowHeight) + OVERSCAN_ROWS);
  return {
    first,
    last: Math.max(first, last),
    before: first * rowHeight,
    after: (count - Math.max(first, last)) * rowHeight,
  };
}

@Component({
  selector: 'app-portfolio-table',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatIconModule, MatProgressSpinnerModule, MatTooltipModule],
  templateUrl: './portfolio-table.html',
  styleUrl: './portfolio-table.scss',
})
export class PortfolioTable {
  readonly rows = input.required<readonly PortfolioRow[]>();
  readonly order = input.required<readonly ColumnKey[]>();
  readonly widths = input.required<Readonly<Record<string, number>>>();
  readonly sortColumn = input<ColumnKey | null>(null);
  readonly sortDirection = input<'asc' | 'desc'>('asc');
  readonly selectedIds = input<ReadonlySet<string>>(new Set());
  readonly statisticKey = input<string>('trailingPE');
  readonly timeframe = input<string>('1y');
  readonly statistics = input<Readonly<Record<string, ItemStatistics>>>({});
  readonly totalInvestPct = input<ReadonlyMap<string, number | null>>(new Map());
  readonly previousPctTimespan = input<ReadonlyMap<string, string | null>>(new Map());
  readonly gainLossPctTimespan = input<ReadonlyMap<string, string | null>>(new Map());
  readonly serverNames = input<ReadonlySet<string>>(new Set());
  readonly now = input<Date>(new Date());
  /** The row of an item staged by a cut. */
  readonly dimmedId = input<string | null>(null);
  readonly locale = input<string | undefined>(undefined);
  readonly zoomScale = input(1);
  /** Only after the layout was read may the width observer start. */
  readonly layoutReady = input(false);

  readonly rowClick = output<RowPointerEvent>();
  readonly rowDblClick = output<string>();
  readonly rowContextMenu = output<RowPointerEvent>();
  readonly rowTouchStart = output<RowTouchEvent>();
  readonly rowTouchEnd = output<TouchEvent>();
  readonly headerSort = output<ColumnKey>();
  readonly headerContextMenu = output<{ key: ColumnKey; event: MouseEvent }>();
  readonly columnMoved = output<{ key: ColumnKey; index: number }>();
  readonly widthsChange = output<Record<string, number>>();
  readonly widthsCommit = output<Record<string, number>>();
  readonly tableKeydown = output<KeyboardEvent>();

  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly body = viewChild.required<ElementRef<HTMLElement>>('body');
  private readonly grid = viewChild.required<ElementRef<HTMLElement>>('grid');
  protected readonly tableWidth = signal(1200);
  /** The width the columns share: the table's, widened by the zoom as their texts are. */
  protected readonly layoutWidth = computed(() => this.tableWidth() * this.zoomScale());
  private readonly header = viewChild.required<ElementRef<HTMLElement>>('header');
  private readonly cellFonts = new CellFonts();
  private readonly hasRows = computed(() => this.rows().length > 0);
  private readonly scrollTop = signal(0);
  private readonly viewHeight = signal(800);
  private bodyObserver: ResizeObserver | null = null;
  protected readonly rowHeight = computed(() => ROW_HEIGHT_PX * this.zoomScale());
  protected readonly visible = computed(
    () => rowWindow(this.rows().length, this.rowHeight(), this.scrollTop(), this.viewHeight()),
    { equal: (a, b) => a.first === b.first && a.last === b.last && a.before === b.before && a.after === b.after },
  );
  protected readonly resize = new ColumnResizeDrag({
    tableWidth: () => this.layoutWidth(),
    widths: () => this.widths(),
    preview: (widths) => this.widthsChange.emit(widths),
    commit: (widths) => this.widthsCommit.emit(widths),
  });
  private observer: ResizeObserver | null = null;
  private readonly viewCache = new Map<string, RowView>();

  protected readonly columns = computed(() =>
    this.order().map((key) => {
      const def = COLUMNS.find((column) => column.key === key)!;
      const px = columnWidthPx(this.widths()[key], this.tableWidth(), this.zoomScale());
      let header = def.header;
      let tooltip = '';
      if (key === 'gainLossPct') {
        header = `${this.timeframe()}${def.header}`;
      } else if (key === 'statistic') {
        const label = statisticLabel(this.statisticKey());
        header = label.short;
        tooltip = `${label.long} (right-click to choose statistic)`;
      }
      return { key, header, tooltip, px };
    }),
  );

  protected readonly views = computed(() => {
    const measures = this.cellFonts.measures();
    const tableWidth = this.tableWidth();
    const zoom = this.zoomScale();
    const widths = this.widths();
    const room = (column: ColumnKey) => availableTextWidth(column, widths[column], tableWidth, zoom);
    const content = (column: ColumnKey) => cellContentWidth(widths[column], tableWidth, zoom);
    const shared = {
      statisticKey: this.statisticKey(),
      statistics: this.statistics(),
      totalInvestPct: this.totalInvestPct(),
      previousPctTimespan: this.previousPctTimespan(),
      gainLossPctTimespan: this.gainLossPctTimespan(),
      serverNames: this.serverNames(),
      now: this.now(),
      locale: this.locale(),
    };
    const contextFor = (measure: Measure): CellContext => ({
      ...shared,
      fitFigure: (column, figure, span) => fitFigureText(figure, span, room(column), measure),
      fitted: (column, shown, whole) => fittedCell(shown, whole, content(column), measure),
    });
    const plain = contextFor(measures.normal);
    const strong = contextFor(measures.strong);
    const contextKey = [
      tableWidth,
      zoom,
      JSON.stringify(widths),
      measures.key,
      shared.statisticKey,
      shared.locale ?? '',
    ].join('#');
    const seen = new Set<string>();
    const { first, last } = this.visible();
    const views = this.rows()
      .slice(first, last)
      .map((row) => {
        const fresh = buildRowView(row, isSystemRow(row) ? strong : plain, contextKey);
        const cached = this.viewCache.get(row.item.id);
        seen.add(row.item.id);
        if (cached && cached.signature === fresh.signature) {
          return cached;
        }
        this.viewCache.set(row.item.id, fresh);
        return fresh;
      });
    for (const id of [...this.viewCache.keys()]) {
      if (!seen.has(id)) {
        this.viewCache.delete(id);
      }
    }
    return views;
  });

  constructor() {
    afterNextRender(() => this.followBody());
    // The cells' font is known only once a row is rendered, and again after each zoom.
    afterRenderEffect(() => {
      if (this.hasRows()) {
        this.zoomScale();
        untracked(() => this.cellFonts.read(this.host.nativeElement));
      }
    });
    inject(DestroyRef).onDestroy(() => {
      this.observer?.disconnect();
      this.bodyObserver?.disconnect();
      this.resize.end();
    });
  }

  /** The view's height decides how many rows exist; it is read only when it changes. */
  private followBody(): void {
    const body = this.body().nativeElement;
    this.viewHeight.set(body.clientHeight || this.viewHeight());
    if (typeof ResizeObserver === 'undefined') {
      return;
    }
    this.bodyObserver = new ResizeObserver((entries) => {
      const height = entries[0]?.contentRect.height ?? body.clientHeight;
      if (height > 0) {
        this.viewHeight.set(height);
      }
    });
    this.bodyObserver.observe(body);
  }

  protected onScroll(): void {
    const body = this.body().nativeElement;
    this.scrollTop.set(body.scrollTop);
    // A zoomed table is wider than its view: the header follows the rows sideways.
    const header = this.header().nativeElement;
    if (header.scrollLeft !== body.scrollLeft) {
      header.scrollLeft = body.scrollLeft;
    }
  }

  /** Starts following the container's width; called once the layout is loaded. */
  startWidthObserver(): void {
    const element = this.host.nativeElement;
    this.tableWidth.set(element.clientWidth || 1200);
    if (typeof ResizeObserver === 'undefined' || this.observer) {
      return;
    }
    this.observer = new ResizeObserver(() => {
      if (!this.resize.active && element.clientWidth > 0) {
        this.tableWidth.set(element.clientWidth);
      }
    });
    this.observer.observe(element);
  }

  /** Scrolls by the row's index: no layout is read, so the rows' changes are not forced out. */
  scrollRowIntoView(id: string): void {
    const index = this.rows().findIndex((row) => row.item.id === id);
    if (index < 0) {
      return;
    }
    const body = this.body().nativeElement;
    const height = this.rowHeight();
    const top = index * height;
    const current = this.scrollTop();
    const view = this.viewHeight();
    let next = current;
    if (top < current) {
      next = top;
    } else if (top + height > current + view) {
      next = top + height - view;
    }
    if (next !== current) {
      body.scrollTop = next;
      this.scrollTop.set(next);
    }
  }

  focus(): void {
    this.grid().nativeElement.focus({ preventScroll: true });
  }

  protected onHeaderClick(event: Event, key: ColumnKey): void {
    if ((event.target as HTMLElement | null)?.classList?.contains('resize-handle')) {
      return;
    }
    if (this.resize.swallowsClick()) {
      return;
    }
    this.headerSort.emit(key);
  }

  protected onHeaderDragStart(event: DragEvent, key: ColumnKey): void {
    if (this.resize.active) {
      event.preventDefault();
      return;
    }
    event.dataTransfer?.setData('text/plain', key);
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
    }
  }

  protected onHeaderDrop(event: DragEvent, targetKey: ColumnKey): void {
    event.preventDefault();
    const key = event.dataTransfer?.getData('text/plain') as ColumnKey | undefined;
    if (!key || !(COLUMN_KEYS as readonly string[]).includes(key) || key === targetKey) {
      return;
    }
    this.columnMoved.emit({ key, index: this.order().indexOf(targetKey) });
  }
}

function isSystemRow(row: PortfolioRow): boolean {
  return row.item.isSystem || row.item.id === CASH_ITEM_ID || row.item.id === TOTAL_ITEM_ID;
}
