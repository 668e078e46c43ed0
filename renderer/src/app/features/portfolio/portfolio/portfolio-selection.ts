/**
 * The main window's selection and the keys that move it: clicks, arrow keys one row per frame,
 * Ctrl+A, the rule that makes it fall back when its rows vanish, the chart's items that follow
 * it, a slow paint logged, and one log line per item newly selected. The window makes it in its
 * own injection context and hands it the displayed rows and a way to scroll to one.
 *
 *   readonly selection = new PortfolioSelection(this.shownKeys, (id) => this.table().scrollRowIntoView(id));
 *   selection.onTableKeydown(event);   selection.reveal(created.id);
 */
import { computed, effect, inject, signal, Signal, untracked } from '@angular/core';
import { BackendService } from '../../../core/backend/backend';
import type { InvestmentItem } from '../../../core/records/records.generated';
import { PortfolioService } from '../../../core/stores/portfolio';
import type { RowPointerEvent } from '../portfolio-table/portfolio-table';
import { PortfolioRowsStore } from './portfolio-rows-store';
import {
  fmtLogNumber,
  selectionAfterArrow,
  selectionAfterClick,
  selectionAfterRowsChanged,
  Selection,
} from './portfolio-window-logic';

export const CHART_SELECTION_DELAY_MS = 120;
/** A selection change that takes this long to reach the screen is logged. */
export const SLOW_SELECTION_PAINT_MS = 80;

/** A displayed row as the selection's fallback rule needs it. */
export interface ShownRowKey {
  id: string;
  isSystem: boolean;
}

export class PortfolioSelection {
  private readonly backend = inject(BackendService);
  private readonly portfolio = inject(PortfolioService);
  private readonly rowsStore = inject(PortfolioRowsStore);

  private readonly _current = signal<Selection>({ ids: [], anchor: null });
  private readonly _chartIds = signal<readonly string[]>([]);
  readonly current = this._current.asReadonly();
  readonly ids = computed(() => new Set(this._current().ids));
  /** The chart's items: a click's selection reaches them after a short delay. */
  readonly chartIds = this._chartIds.asReadonly();
  private readonly shownIds = computed(() => this.shown().map((row) => row.id));

  private chartTimer: ReturnType<typeof setTimeout> | null = null;
  private arrowFrame: number | null = null;
  private pendingArrow: { direction: 1 | -1; shift: boolean } | null = null;
  private loggedSelection = new Set<string>();
  /** Counts the selections the user made, so late work can tell whether one came meanwhile. */
  private userSelections = 0;

  constructor(
    private readonly shown: Signal<readonly ShownRowKey[]>,
    private readonly scrollRowIntoView: (id: string) => void,
  ) {
    // Rows that vanished, or nothing selected: the selection falls back (rule of the window).
    effect(() => {
      const rows = this.shown();
      const current = this._current();
      untracked(() => {
        const next = selectionAfterRowsChanged(current, rows);
        if (next !== current) {
          const direct = current.ids.length === 0 || next.ids.some((id) => !current.ids.includes(id));
          this.set(next, 'other');
          if (direct && next.ids.length === 1) {
            this.logSelectedItem(next.ids[0]);
            queueMicrotask(() => this.scrollRowIntoView(next.ids[0]));
          }
        }
      });
    });
  }

  /** The one selected row's id; null for none or several. */
  single(): string | null {
    const ids = this._current().ids;
    return ids.length === 1 ? ids[0] : null;
  }

  items(): InvestmentItem[] {
    const ids = this.ids();
    return this.portfolio.items().filter((item) => ids.has(item.id));
  }

  /** How many selections the user has made; compare two readings to see whether one came between. */
  userChoices(): number {
    return this.userSelections;
  }

  /**
   * `byUser`: the user chose these rows (a click, a key, a menu); work that ends later, such as
   * a paste, then leaves the selection to them.
   */
  set(next: Selection, source: 'pointer' | 'other', byUser = source === 'pointer'): void {
    if (byUser) {
      this.userSelections += 1;
    }
    this._current.set(next);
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

  /** Selects one row the program put there (a new or pasted item), logs it and scrolls to it. */
  reveal(id: string): void {
    this.set({ ids: [id], anchor: id }, 'other');
    this.logSelectedItem(id);
    queueMicrotask(() => this.scrollRowIntoView(id));
  }

  /** The portfolio changed: nothing is selected or charted, and the next selection is logged again. */
  reset(): void {
    this._current.set({ ids: [], anchor: null });
    this._chartIds.set([]);
    this.loggedSelection = new Set();
  }

  destroy(): void {
    if (this.chartTimer !== null) {
      clearTimeout(this.chartTimer);
    }
    if (this.arrowFrame !== null) {
      cancelAnimationFrame(this.arrowFrame);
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
    const ids = this._current().ids;
    const current = this._chartIds();
    if (ids.length !== current.length || ids.some((id, i) => id !== current[i])) {
      this._chartIds.set([...ids]);
    }
  }

  onRowClick({ id, event }: RowPointerEvent): void {
    if (id === null) {
      return;
    }
    // A click on the row already selected is a choice too.
    this.userSelections += 1;
    const next = selectionAfterClick(this._current(), this.shownIds(), id, {
      shift: event.shiftKey,
      ctrl: event.ctrlKey || event.metaKey,
    });
    if (next !== this._current()) {
      this.set(next, 'pointer');
    }
  }

  /** Applies an arrow key still waiting for its frame, so that a following key sees its row. */
  flushPendingArrow(): void {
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
    const next = selectionAfterArrow(this._current(), this.shownIds(), arrow.direction, arrow.shift);
    this.set(next, 'pointer');
    const target = arrow.shift ? next.ids.at(-1) : next.anchor;
    if (target) {
      this.scrollRowIntoView(target);
    }
  }

  onTableKeydown(event: KeyboardEvent): void {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 'a') {
      event.preventDefault();
      const ids = this.shownIds();
      this.set({ ids: [...ids], anchor: ids[0] ?? null }, 'other', true);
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

  logSelectedItem(id: string): void {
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
}
