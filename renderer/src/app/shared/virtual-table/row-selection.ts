/**
 * Row selection of the virtual table (click, Ctrl/Cmd, Shift, arrows, Ctrl+A) and its
 * percentage column widths.
 *
 *   const selection = new RowSelectionModel();
 *   selection.handleRowClick(id, event, rowIds);
 *   const widths = resizeColumnWidths(widths, columns, 'price', 95, 8);
 */
import { signal } from '@angular/core';

export interface ClickModifiers {
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export class RowSelectionModel {
  private readonly _selected = signal<ReadonlySet<string>>(new Set());
  private readonly _active = signal<string | null>(null);
  private anchor: string | null = null;

  readonly selectedIds = this._selected.asReadonly();
  readonly activeId = this._active.asReadonly();

  get anchorId(): string | null {
    return this.anchor;
  }

  selectionCount(): number {
    return this._selected().size;
  }

  isSelected(id: string): boolean {
    return this._selected().has(id);
  }

  selectSingle(id: string): void {
    this._selected.set(new Set([id]));
    this._active.set(id);
    this.anchor = id;
  }

  handleRowClick(id: string, event: ClickModifiers, rowIds: readonly string[]): void {
    const toggle = event.ctrlKey || event.metaKey;
    if (event.shiftKey && this.anchor !== null && rowIds.includes(this.anchor)) {
      const from = rowIds.indexOf(this.anchor);
      const to = rowIds.indexOf(id);
      const range = rowIds.slice(Math.min(from, to), Math.max(from, to) + 1);
      const next = toggle ? new Set(this._selected()) : new Set<string>();
      range.forEach((rowId) => next.add(rowId));
      this._selected.set(next);
    } else if (toggle) {
      const next = new Set(this._selected());
      if (next.has(id)) {
        next.delete(id);
      } else {
        next.add(id);
      }
      this._selected.set(next);
      this.anchor = id;
    } else {
      this._selected.set(new Set([id]));
      this.anchor = id;
    }
    this._active.set(id);
  }

  /** Ctrl/Cmd+A and the arrows; the new active row, or null for other keys. */
  handleKeyboard(event: KeyboardEvent, rowIds: readonly string[]): string | null {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'a') {
      event.preventDefault();
      this.selectAll(rowIds);
      return this._active();
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') {
      return null;
    }
    event.preventDefault();
    if (rowIds.length === 0) {
      return null;
    }
    const current = this._active() === null ? -1 : rowIds.indexOf(this._active()!);
    let index: number;
    if (current === -1) {
      index = event.key === 'ArrowDown' ? 0 : rowIds.length - 1;
    } else {
      index = Math.min(rowIds.length - 1, Math.max(0, current + (event.key === 'ArrowDown' ? 1 : -1)));
    }
    const id = rowIds[index];
    if (event.shiftKey && this.anchor !== null && rowIds.includes(this.anchor)) {
      const from = rowIds.indexOf(this.anchor);
      this._selected.set(new Set(rowIds.slice(Math.min(from, index), Math.max(from, index) + 1)));
      this._active.set(id);
    } else {
      this.selectSingle(id);
    }
    return id;
  }

  pruneToValid(valid: ReadonlySet<string>): void {
    const kept = [...this._selected()].filter((id) => valid.has(id));
    if (kept.length !== this._selected().size) {
      this._selected.set(new Set(kept));
    }
    if (this._active() !== null && !valid.has(this._active()!)) {
      this._active.set(null);
    }
    if (this.anchor !== null && !valid.has(this.anchor)) {
      this.anchor = null;
    }
  }

  clear(): void {
    this._selected.set(new Set());
    this._active.set(null);
    this.anchor = null;
  }

  selectAll(rowIds: readonly string[]): void {
    this._selected.set(new Set(rowIds));
    this._active.set(rowIds[0] ?? null);
    this.anchor = rowIds[0] ?? null;
  }

  remove(id: string): void {
    const next = new Set(this._selected());
    next.delete(id);
    this._selected.set(next);
    if (this._active() === id) {
      this._active.set(null);
    }
  }

  selectedRows<T extends { id: string }>(rows: readonly T[]): T[] {
    const selected = this._selected();
    return rows.filter((row) => selected.has(row.id));
  }
}

export type ColumnWidths = Record<string, number>;

const round3 = (value: number) => Math.round(value * 1000) / 1000;

export function normalizeColumnWidths(widths: ColumnWidths, columns: readonly string[], min: number): ColumnWidths {
  const raw = columns.map((column) => {
    const width = widths[column];
    return typeof width === 'number' && Number.isFinite(width) && width >= min ? width : min;
  });
  const sum = raw.reduce((a, b) => a + b, 0);
  const result: ColumnWidths = {};
  if (!(sum > 0)) {
    columns.forEach((column) => (result[column] = 100 / columns.length));
    return result;
  }
  const scaled = raw.map((width) => round3((width / sum) * 100));
  const remainder = round3(100 - scaled.reduce((a, b) => a + b, 0));
  scaled[0] = round3(scaled[0] + remainder);
  columns.forEach((column, index) => (result[column] = scaled[index]));
  return result;
}

export function resizeColumnWidths(
  widths: ColumnWidths,
  columns: readonly string[],
  column: string,
  newWidth: number,
  min: number,
): ColumnWidths {
  const normalized = normalizeColumnWidths(widths, columns, min);
  const others = columns.filter((c) => c !== column);
  const clamped = Math.min(100 - min * others.length, Math.max(min, newWidth));
  const rest = 100 - clamped;
  // The rest is shared in proportion; a column that would fall under the minimum keeps the
  // minimum and the others share what is left, so the resized column keeps its width.
  const next: ColumnWidths = { [column]: clamped };
  let open = [...others];
  let remaining = rest;
  for (;;) {
    const sum = open.reduce((total, c) => total + normalized[c], 0);
    const share = (c: string) => (sum > 0 ? (normalized[c] / sum) * remaining : remaining / open.length);
    const small = open.filter((c) => share(c) < min);
    if (small.length === 0 || small.length === open.length) {
      open.forEach((c) => (next[c] = Math.max(min, share(c))));
      break;
    }
    small.forEach((c) => (next[c] = min));
    remaining -= min * small.length;
    open = open.filter((c) => !small.includes(c));
  }
  return normalizeColumnWidths(next, columns, min);
}
