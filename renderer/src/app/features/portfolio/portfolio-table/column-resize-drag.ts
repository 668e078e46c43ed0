/**
 * A column's width dragged by its header grip: every move hands on the widths it gives, the
 * release commits them, and the click that ends a moved drag on a header must not sort.
 *
 *   readonly resize = new ColumnResizeDrag({ tableWidth, widths, preview, commit });
 *   (pointerdown)="resize.start($event, column.key)"   if (resize.swallowsClick()) return;
 */
import { resizeColumnWidth } from '../../../core/logic/column-widths';
import { COLUMN_KEYS, COLUMN_MIN_PCT, COLUMN_TOTAL_PCT, ColumnKey } from '../portfolio/portfolio-window-logic';

/** What the drag reads from its table and tells it. */
export interface ColumnResizeHost {
  tableWidth(): number;
  widths(): Readonly<Record<string, number>>;
  preview(widths: Record<string, number>): void;
  commit(widths: Record<string, number>): void;
}

interface Drag {
  key: ColumnKey;
  startX: number;
  startPct: number;
  widths: Record<string, number>;
  moved: boolean;
}

export class ColumnResizeDrag {
  private drag: Drag | null = null;
  private swallowNextClick = false;

  constructor(private readonly host: ColumnResizeHost) {}

  get active(): boolean {
    return this.drag !== null;
  }

  /** True once, for the header click that ends a drag which moved. */
  swallowsClick(): boolean {
    if (!this.swallowNextClick) {
      return false;
    }
    this.swallowNextClick = false;
    return true;
  }

  start(event: PointerEvent, key: ColumnKey): void {
    if (this.host.tableWidth() <= 0 || event.button !== 0) {
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    const widths = { ...this.host.widths() };
    this.drag = { key, startX: event.clientX, startPct: widths[key] ?? 2, widths, moved: false };
    window.addEventListener('pointermove', this.onMove);
    window.addEventListener('pointerup', this.onEnd);
  }

  private readonly onMove = (event: PointerEvent): void => {
    const drag = this.drag;
    if (!drag) {
      return;
    }
    const deltaPct = ((event.clientX - drag.startX) / this.host.tableWidth()) * 100;
    if (deltaPct !== 0) {
      drag.moved = true;
    }
    this.host.preview(
      resizeColumnWidth(drag.widths, drag.key, drag.startPct + deltaPct, COLUMN_KEYS, COLUMN_MIN_PCT, COLUMN_TOTAL_PCT),
    );
  };

  private readonly onEnd = (): void => {
    const drag = this.drag;
    this.end();
    if (drag?.moved) {
      this.swallowNextClick = true;
      setTimeout(() => (this.swallowNextClick = false), 0);
      this.host.commit({ ...this.host.widths() });
    }
  };

  /** Stops following the pointer without committing. */
  end(): void {
    this.drag = null;
    window.removeEventListener('pointermove', this.onMove);
    window.removeEventListener('pointerup', this.onEnd);
  }
}
