import { acceleratorLabel, editingCommand } from './html-menu-bar';

describe('acceleratorLabel', () => {
  it.each([
    ['CmdOrCtrl+O', 'Ctrl+O'],
    ['CommandOrControl+Shift+S', 'Ctrl+Shift+S'],
    ['F5', 'F5'],
    ['Alt+F4', 'Alt+F4'],
    [null, ''],
    [undefined, ''],
    ['', ''],
  ])('%s → %s', (accelerator, expected) => {
    expect(acceleratorLabel(accelerator)).toBe(expected);
  });
});

describe('editingCommand', () => {
  it.each([
    ['undo', 'undo'],
    ['redo', 'redo'],
    ['cut', 'cut'],
    ['copy', 'copy'],
    ['paste', 'paste'],
    ['selectAll', 'selectAll'],
    ['toString', null],
    ['', null],
    [undefined, null],
  ])('%s → %s', (role, expected) => {
    expect(editingCommand(role)).toBe(expected);
  });
});
