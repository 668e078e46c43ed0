import { NgTemplateOutlet } from '@angular/common';
import { CdkVirtualScrollViewport, ScrollingModule } from '@angular/cdk/scrolling';
import {
  ChangeDetectionStrategy,
  Component,
  computed,
  contentChild,
  Directive,
  effect,
  ElementRef,
  inject,
  input,
  model,
  output,
  Renderer2,
  signal,
  TemplateRef,
  viewChild,
} from '@angular/core';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule, MatMenuTrigger, type MatMenuPanel } from '@angular/material/menu';
import { normalizeColumnWidths, resizeColumnWidths, type ColumnWidths, type RowSelectionModel } from './row-selection';

/** One column: its key, header text and how its cells look. */
export interface TableColumn<T, K extends string = string> {
  key: K;
  label: string;
  /** Figures: right-aligned. */
  numeric?: boolean;
  /** Columns of derived figures do not sort; every other one does. */
  sortable?: boolean;
  /** Green or red text for the whole cell of a row. */
  tone?: (row: T) => 'positive' | 'negative' | null;
}

export interface TableSort<K extends string = string> {
  column: K;
  direction: 'asc' | 'desc';
}

export interface TableCellContext<T, K extends string> {
  $implicit: T;
  column: K;
}

/**
 * The content of every body cell: `<ng-template [appTableCell]="table" let-row let-column="column">`.
 * The table reference only gives the template its row and column types.
 */
@Directive({ selector: 'ng-template[appTableCell]' })
export class TableCell<T extends { id: string }, K extends string> {
  readonly table = input.required<VirtualTable<T, K>>({ alias: 'appTableCell' });
  readonly template = inject<TemplateRef<TableCellContext<T, K>>>(TemplateRef);

  static ngTemplateContextGuard<T extends { id: string }, K extends string>(
    _cell: TableCell<T, K>,
    _context: unknown,
  ): _context is TableCellContext<T, K> {
    return true;
  }
}

/** Writes one attribute whose name the table's user chooses (end-to-end tests find rows by it). */
@Directive({ selector: '[appRowAttribute]' })
export class RowAttribute {
  readonly name = input.required<string>({ alias: 'appRowAttribute' });
  readonly value = input.required<string>({ alias: 'appRowAttributeValue' });

  constructor() {
    const element = inject<ElementRef<HTMLElement>>(ElementRef).nativeElement;
    const renderer = inject(Renderer2);
    let written: string | null = null;
    effect(() => {
      const name = this.name();
      if (written !== null && written !== name) renderer.removeAttribute(element, written);
      renderer.setAttribute(element, name, this.value());
      written = name;
    });
  }
}

/**
 * A table of fixed 28 px rows that draws only the rows in view, with sortable headers,
 * percentage columns resized by dragging, multi-row selection by mouse and keys, and a context
 * menu. The user keeps the rows, sort, widths and selection; the table only shows and edits them.
 *
 *   <app-virtual-table #table aria-label="Quotes" [columns]="columns" [rows]="rows()"
 *       [selection]="selection" [(sort)]="sort" [(widths)]="widths" [minWidth]="8" rowTestId="quote-row">
 *     <ng-template [appTableCell]="table" let-row let-column="column">{{ text(row, column) }}</ng-template>
 *   </app-virtual-table>
 */
@Component({
  selector: 'app-virtual-table',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [NgTemplateOutlet, ScrollingModule, MatIconModule, MatMenuModule, RowAttribute],
  templateUrl: './virtual-table.html',
  styleUrl: './virtual-table.scss',
  host: {
    role: 'grid',
    tabindex: '0',
    // Tells the harness which attribute names the rows.
    '[attr.data-row-id-attribute]': 'rowIdAttribute()',
    '(keydown)': 'onKeydown($event)',
  },
})
export class VirtualTable<T extends { id: string }, K extends string = string> {
  readonly columns = input.required<readonly TableColumn<T, K>[]>();
  readonly rows = input.required<readonly T[]>();
  readonly selection = input.required<RowSelectionModel>();
  readonly sort = model.required<TableSort<K>>();
  /** Raw widths by column key; the table shows them scaled to 100 %. */
  readonly widths = model.required<ColumnWidths>();
  /** No column gets narrower than this, in percent. */
  readonly minWidth = input.required<number>();
  readonly viewportHeight = input(340);
  readonly rowTestId = input.required<string>();
  /** The attribute that carries a row's id. */
  readonly rowIdAttribute = input('data-row-id');
  /** Rows shown faded (bookings still to come). */
  readonly rowMuted = input<(row: T) => boolean>(() => false);
  readonly contextMenu = input<MatMenuPanel | null>(null);

  /** A double click on a row. */
  readonly rowActivated = output<T>();
  /** A right click on a row, after the row has been selected. */
  readonly rowContextMenu = output<T>();
  readonly deletePressed = output<void>();
  readonly enterPressed = output<void>();

  protected readonly cell = contentChild.required<TableCell<T, K>>(TableCell);
  private readonly viewport = viewChild(CdkVirtualScrollViewport);
  private readonly contextTrigger = viewChild(MatMenuTrigger);

  /** The widths as shown: one per column, together 100 %. */
  readonly columnWidths = computed(() =>
    normalizeColumnWidths(
      this.widths(),
      this.columns().map((c) => c.key),
      this.minWidth(),
    ),
  );
  private readonly rowIds = computed(() => this.rows().map((row) => row.id));
  protected readonly contextPosition = signal({ x: 0, y: 0 });
  protected readonly trackById = (_: number, row: T) => row.id;

  /**
   * Brings the active row into view, three rows below the top. A user that has just changed
   * the rows (sorted, saved) passes their ids in the new order: the table sees the new rows only
   * at the next change detection.
   */
  scrollToActive(rowIds: readonly string[] = this.rowIds()): void {
    const viewport = this.viewport();
    if (!viewport) return;
    viewport.checkViewportSize();
    const index = rowIds.indexOf(this.selection().activeId() ?? '');
    if (index >= 0) setTimeout(() => viewport.scrollToIndex(Math.max(0, index - 3)));
  }

  protected ariaSort(column: TableColumn<T, K>): string | null {
    if (column.sortable === false) return null;
    const sort = this.sort();
    if (sort.column !== column.key) return 'none';
    return sort.direction === 'asc' ? 'ascending' : 'descending';
  }

  protected setSort(column: TableColumn<T, K>): void {
    if (column.sortable === false) return;
    const sort = this.sort();
    if (sort.column === column.key)
      this.sort.set({ column: column.key, direction: sort.direction === 'asc' ? 'desc' : 'asc' });
    else this.sort.set({ column: column.key, direction: 'asc' });
  }

  protected startResize(event: PointerEvent, column: K, header: HTMLElement): void {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const startWidth = this.columnWidths()[column];
    const total = header.getBoundingClientRect().width || 1;
    const move = (e: PointerEvent) =>
      this.widths.set(
        resizeColumnWidths(
          this.columnWidths(),
          this.columns().map((c) => c.key),
          column,
          startWidth + ((e.clientX - startX) / total) * 100,
          this.minWidth(),
        ),
      );
    // Caught on the way down, so no handler below can swallow the end of a drag.
    const up = () => {
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('pointerup', up, true);
    };
    window.addEventListener('pointermove', move, true);
    window.addEventListener('pointerup', up, true);
  }

  protected onRowClick(event: MouseEvent, row: T): void {
    this.selection().handleRowClick(row.id, event, this.rowIds());
  }

  protected onContextMenu(event: MouseEvent, row: T): void {
    event.preventDefault();
    const selection = this.selection();
    if (!selection.isSelected(row.id)) selection.selectSingle(row.id);
    this.rowContextMenu.emit(row);
    if (!this.contextMenu()) return;
    this.contextPosition.set({ x: event.clientX, y: event.clientY });
    this.contextTrigger()?.openMenu();
  }

  protected onKeydown(event: KeyboardEvent): void {
    if (event.key === 'Delete') {
      event.preventDefault();
      this.deletePressed.emit();
    } else if (event.key === 'Enter') {
      this.enterPressed.emit();
    } else if (this.selection().handleKeyboard(event, this.rowIds()) !== null) {
      this.scrollToActive();
    }
  }
}
