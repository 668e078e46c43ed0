import { acceleratorLabel } from './html-menu-bar';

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
