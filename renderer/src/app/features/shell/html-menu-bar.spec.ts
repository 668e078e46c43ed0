import { acceleratorLabel, mnemonicLabel } from './html-menu-bar';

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

describe('mnemonicLabel', () => {
  it.each([
    ['_Help', 'Help'],
    ['_About Morrowdesk', 'About Morrowdesk'],
    ['Save _As…', 'Save As…'],
    ['snake__case', 'snake_case'],
    ['plain', 'plain'],
    [undefined, ''],
  ])('%s → %s', (label, expected) => {
    expect(mnemonicLabel(label)).toBe(expected);
  });
});
