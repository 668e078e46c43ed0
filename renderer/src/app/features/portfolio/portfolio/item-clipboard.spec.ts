import { backendItem } from '../../../../testing/record-fixtures';
import { parseStoredClipboard, uniqueItemName } from './item-clipboard';

describe('item clipboard', () => {
  it.each<[string, string[], string]>([
    ['a free name', ['Other'], 'Acme'],
    ['taken once', ['Acme'], 'Acme Copy'],
    ['name and copy taken', ['Acme', 'Acme Copy'], 'Acme Copy (1)'],
    ['the first gap', ['Acme', 'Acme Copy', 'Acme Copy (1)', 'Acme Copy (3)'], 'Acme Copy (2)'],
  ])('unique name: %s', (_name, taken, expected) => {
    expect(uniqueItemName('Acme', new Set(taken))).toBe(expected);
  });

  const stored = (overrides: Record<string, unknown>) =>
    JSON.stringify({ version: 1, mode: 'copy', item: backendItem(), ...overrides });

  it.each<[string, string | null, 'invalid' | null | 'payload']>([
    ['nothing stored', null, null],
    ['not JSON', '{', 'invalid'],
    ['an array', '[]', 'invalid'],
    ['another version', stored({ version: 2 }), 'invalid'],
    ['a cut from another version', stored({ mode: 'cut' }), 'invalid'],
    ['a system item', stored({ item: backendItem({ id: '1', isSystem: true }) }), 'invalid'],
    ['no item', stored({ item: null }), 'invalid'],
    ['a copy', stored({}), 'payload'],
  ])('restoring %s', (_name, text, expected) => {
    const parsed = parseStoredClipboard(text);
    if (expected === 'payload') {
      expect(parsed).toMatchObject({
        mode: 'copy',
        sourcePortfolioPath: '',
        copiedAt: '1970-01-01T00:00:00.000Z',
        transactions: [],
        quotes: [],
      });
    } else {
      expect(parsed).toBe(expected);
    }
  });
});
