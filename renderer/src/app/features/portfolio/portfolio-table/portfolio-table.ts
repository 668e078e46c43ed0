/**
 * The portfolio table: a sticky header with drag grips, sort arrows and resize handles, and
 * one row per displayed item. It renders and reports; the window owns selection, layout and
 * persistence. Cell texts are fitted to their column and kept per row while a row's values
 * stay the same, so one changed price touches one row.
 *
 *   <app-portfolio-table [rows]="shownRows()" [order]="order()" [widths]="widths()" ... />
 */
import {
  afterNextRender,
  ChangeDetectionStrategy,
  Component,
  computed,
  DestroyRef,
  ElementRef,
  inject,
  input,
  output,
  signal,
  viewChild,
} from '@angular/core';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTooltipModule } from '@angular/material/tooltip';
import { resizeColumnWidth } from '../../../core/logic/column-widths';
import {
  availableTextWidth,
  fallbackMeasure,
  Measure,
  truncateRightAlignedText,
} from '../../../core/logic/portfolio-cells';
import type { PortfolioRow } from '../../../core/logic/portfolio-rows';
import type { ItemStatistics } from '../../../core/records/records.generated';
import {
  COLUMN_KEYS,
  COLUMN_MIN_PCT,
  COLUMN_TOTAL_PCT,
  COLUMNS,
  ColumnKey,
  statisticLabel,
} from '../portfolio/portfolio-window-logic';
import { buildRowView, CellContext, RowView } from './portfolio-table-cells';

export interface RowPointerEvent {
  id: string | null;
  event: MouseEvent;
}

interface ResizeDrag {
  key: ColumnKey;
  startX: number;
  startPct: number;
  widths: Record<string, number>;
  moved: boolean;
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
  readonly headerSort = output<ColumnKey>();
  readonly headerContextMenu = output<{ key: ColumnKey; event: MouseEvent }>();
  readonly columnMoved = output<{ key: ColumnKey; index: number }>();
  readonly widthsChange = output<Record<string, number>>();
  readonly widthsCommit = output<Record<string, number>>();
  readonly tableKeydown = output<KeyboardEvent>();

  private readonly host = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly body = viewChild.required<ElementRef<HTMLElement>>('body');
  protected readonly tableWidth = signal(1200);
  private readonly font = signal('');
  private canvasContext: CanvasRenderingContext2D | null | undefined;
  private drag: ResizeDrag | null = null;
  private swallowNextHeaderClick = false;
  private observer: ResizeObserver | null = null;
  private readonly viewCache = new Map<string, RowView>();

  protected readonly columns = computed(() =>
    this.order().map((key) => {
      const def = COLUMNS.find((column) => column.key === key)!;
      const px = (this.tableWidth() * (this.widths()[key] ?? 2)) / 100;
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
    const measure = this.measure();
    const tableWidth = this.tableWidth();
    const widths = this.widths();
    const context: CellContext = {
      fit: (column, text) =>
        truncateRightAlignedText(text, availableTextWidth(column, widths[column], tableWidth), measure),
      statisticKey: this.statisticKey(),
      statistics: this.statistics(),
      totalInvestPct: this.totalInvestPct(),
      previousPctTimespan: this.previousPctTimespan(),
      gainLossPctTimespan: this.gainLossPctTimespan(),
      serverNames: this.serverNames(),
      now: this.now(),
      locale: this.locale(),
    };
    const contextKey = [
      tableWidth,
      JSON.stringify(widths),
      this.font(),
      context.statisticKey,
      context.locale ?? '',
    ].join('#');
    const seen = new Set<string>();
    const views = this.rows().map((row) => {
      const fresh = buildRowView(row, context, contextKey);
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

  private readonly measure = computed<Measure>(() => {
    const font = this.font();
    const context = this.canvas();
    if (!context || !font) {
      return fallbackMeasure;
    }
    return (text: string) => {
      if (context.font !== font) {
        context.font = font;
      }
      return context.measureText(text).width;
    };
  });

  constructor() {
    afterNextRender(() => this.readFont());
    inject(DestroyRef).onDestroy(() => {
      this.observer?.disconnect();
      this.endResize();
    });
  }

  /** Starts following the container's width; called once the layout is loaded. */
  startWidthObserver(): void {
    const element = this.host.nativeElement;
    this.tableWidth.set(element.clientWidth || 1200);
    if (typeof ResizeObserver === 'undefined' || this.observer) {
      return;
    }
    this.observer = new ResizeObserver(() => {
      if (!this.drag && element.clientWidth > 0) {
        this.tableWidth.set(element.clientWidth);
        this.readFont();
      }
    });
    this.observer.observe(element);
  }

  scrollRowIntoView(id: string): void {
    const body = this.body().nativeElement;
    const row = body.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(id)}"]`);
    if (!row) {
      return;
    }
    const header = this.host.nativeElement.querySelector<HTMLElement>('.header-row')?.offsetHeight ?? 0;
    const top = row.offsetTop - header;
    if (top < body.scrollTop) {
      body.scrollTop = top;
    } else if (row.offsetTop + row.offsetHeight > body.scrollTop + body.clientHeight) {
      body.scrollTop = row.offsetTop + row.offsetHeight - body.clientHeight;
    }
  }

  focus(): void {
    this.body().nativeElement.focus({ preventScroll: true });
  }

  protected onHeaderClick(event: Event, key: ColumnKey): void {
    if ((event.target as HTMLElement | null)?.classList?.contains('resize-handle')) {
      return;
    }
    if (this.swallowNextHeaderClick) {
      this.swallowNextHeaderClick = false;
      return;
    }
    this.headerSort.emit(key);
  }

  protected onHeaderDragStart(event: DragEvent, key: ColumnKey): void {
    if (this.drag) {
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

  protected onResizeStart(event: PointerEvent, key: ColumnKey): void {
    if (this.tableWidth() <= 0 || event.button !== 0) {
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    const widths = { ...this.widths() };
    this.drag = { key, startX: event.clientX, startPct: widths[key] ?? 2, widths, moved: false };
    window.addEventListener('pointermove', this.onResizeMove);
    window.addEventListener('pointerup', this.onResizeEnd);
  }

  private readonly onResizeMove = (event: PointerEvent): void => {
    const drag = this.drag;
    if (!drag) {
      return;
    }
    const deltaPct = ((event.clientX - drag.startX) / this.tableWidth()) * 100;
    if (deltaPct !== 0) {
      drag.moved = true;
    }
    this.widthsChange.emit(
      resizeColumnWidth(drag.widths, drag.key, drag.startPct + deltaPct, COLUMN_KEYS, COLUMN_MIN_PCT, COLUMN_TOTAL_PCT),
    );
  };

  private readonly onResizeEnd = (): void => {
    const drag = this.drag;
    this.endResize();
    if (drag?.moved) {
      // The click that ends on a header after a resize must not sort.
      this.swallowNextHeaderClick = true;
      setTimeout(() => (this.swallowNextHeaderClick = false), 0);
      this.widthsCommit.emit({ ...this.widths() });
    }
  };

  private endResize(): void {
    this.drag = null;
    window.removeEventListener('pointermove', this.onResizeMove);
    window.removeEventListener('pointerup', this.onResizeEnd);
  }

  private canvas(): CanvasRenderingContext2D | null {
    if (this.canvasContext === undefined) {
      try {
        this.canvasContext = document.createElement('canvas').getContext('2d');
      } catch {
        this.canvasContext = null;
      }
    }
    return this.canvasContext;
  }

  private readFont(): void {
    const cell = this.host.nativeElement.querySelector<HTMLElement>('.body-row .cell');
    if (!cell || typeof getComputedStyle !== 'function') {
      return;
    }
    const style = getComputedStyle(cell);
    const font = [style.fontStyle, style.fontVariant, style.fontWeight, style.fontSize, style.fontFamily].join(' ');
    if (font.trim() && font !== this.font()) {
      this.font.set(font);
    }
  }
}
