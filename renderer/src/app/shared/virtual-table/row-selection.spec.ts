import { describe, expect, it } from 'vitest';
import { normalizeColumnWidths, resizeColumnWidths, RowSelectionModel } from './row-selection';

const click = (extra: Partial<{ shiftKey: boolean; ctrlKey: boolean }> = {}) => ({
  shiftKey: false,
  ctrlKey: false,
  metaKey: false,
  ...extra,
});

describe('RowSelectionModel', () => {
  const rows = ['a', 'b', 'c', 'd', 'e'];

  it('click, ctrl-toggle and shift ranges', () => {
    const model = new RowSelectionModel();
    model.handleRowClick('b', click(), rows);
    model.handleRowClick('d', click({ shiftKey: true }), rows);
    expect([...model.selectedIds()]).toEqual(['b', 'c', 'd']);
    model.handleRowClick('c', click({ ctrlKey: true }), rows);
    expect([...model.selectedIds()].sort()).toEqual(['b', 'd']);
    expect(model.activeId()).toBe('c');
    model.handleRowClick('e', click({ shiftKey: true, ctrlKey: true }), rows);
    expect([...model.selectedIds()].sort()).toEqual(['b', 'c', 'd', 'e']);
  });

  it('arrows, select all and pruning', () => {
    const model = new RowSelectionModel();
    const key = (k: string, ctrl = false) =>
      ({ key: k, ctrlKey: ctrl, metaKey: false, shiftKey: false, preventDefault() {} }) as KeyboardEvent;
    expect(model.handleKeyboard(key('ArrowDown'), rows)).toBe('a');
    expect(model.handleKeyboard(key('ArrowDown'), rows)).toBe('b');
    expect(model.handleKeyboard(key('x'), rows)).toBeNull();
    model.handleKeyboard(key('a', true), rows);
    expect(model.selectionCount()).toBe(5);
    model.pruneToValid(new Set(['c', 'd']));
    expect(model.selectionCount()).toBe(2);
    expect(model.activeId()).toBeNull();
  });
});

describe('column widths', () => {
  const cols = ['datetime', 'price', 'open', 'low', 'high', 'volume'];
  const initial = { datetime: 30, price: 14, open: 14, low: 14, high: 14, volume: 14 };

  it('a column resized to 95 % stops at 60 % and the others keep the minimum', () => {
    expect(resizeColumnWidths(initial, cols, 'price', 95, 8)).toEqual({
      datetime: 8,
      price: 60,
      open: 8,
      low: 8,
      high: 8,
      volume: 8,
    });
  });

  it('normalises to 100 with the remainder on the first column', () => {
    const widths = normalizeColumnWidths({ a: 1, b: 1, c: 1 }, ['a', 'b', 'c'], 1);
    expect(widths).toEqual({ a: 33.334, b: 33.333, c: 33.333 });
  });
});
