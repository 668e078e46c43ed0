import type { QuoteHistoryRow } from '../records/records.generated';
import { markDuplicates, type DuplicateCandidate } from './quote-import-rows';

const stored: QuoteHistoryRow = {
  id: 'q1',
  item_id: 'A',
  timestamp: '2026-01-05T20:00:00Z',
  price: 10,
  open: null,
  low: null,
  high: null,
  volume: 5,
};

const row = (extra: Partial<DuplicateCandidate>): DuplicateCandidate => ({
  itemId: 'A',
  timestamp: '2026-01-05T21:00:00+01:00',
  price: 10,
  open: null,
  low: null,
  high: null,
  volume: 5,
  ...extra,
});

describe('duplicate marking', () => {
  it.each([
    ['the same instant written another way', row({}), 'q1', true],
    ['a changed volume', row({ volume: 6 }), 'q1', false],
    ['another item at that instant', row({ itemId: 'B' }), undefined, undefined],
    ['a row with an error', row({ error: 'Invalid price' }), undefined, undefined],
    ['a row without an item', row({ itemId: null }), undefined, undefined],
  ])('%s', (_case, candidate, id, exact) => {
    const [marked] = markDuplicates([candidate], new Map([['A', [stored]]]));
    expect([marked.duplicateId, marked.duplicateExactMatch]).toEqual([id, exact]);
    if (id) expect(marked.duplicatePreviousDetails).toBe('2026-01-05T20:00:00.000Z price 10, volume 5');
  });
});
