import { recycleRowSlots } from './row-slots';

describe('row slots', () => {
  it('keeps the rows still in range on their elements and gives the others the freed ones', () => {
    const start = recycleRowSlots(null, 10, 5);
    expect(start).toEqual([10, 11, 12, 13, 14]);
    // Two rows down: the two rows that left give their elements to the two that came.
    expect(recycleRowSlots(start, 12, 5)).toEqual([15, 16, 12, 13, 14]);
    // Back up one from there: only the element of the row that left (16) changes.
    expect(recycleRowSlots([15, 16, 12, 13, 14], 11, 5)).toEqual([15, 11, 12, 13, 14]);
    // A jump past everything: every element takes a new row, in order.
    expect(recycleRowSlots([15, 16, 12, 13, 14], 500, 5)).toEqual([500, 501, 502, 503, 504]);
  });

  it('answers the same list when nothing changes, and keeps the rows of the elements that stay', () => {
    const slots = [3, 1, 2, 0];
    expect(recycleRowSlots(slots, 0, 4)).toBe(slots);
    // Fewer elements: the last go, and a row they held that is still in range takes a freed one.
    expect(recycleRowSlots(slots, 0, 3)).toEqual([0, 1, 2]);
    expect(recycleRowSlots([0, 1, 2, 3], 1, 3)).toEqual([3, 1, 2]);
    // More elements: the new ones come last with the rows that came into range.
    expect(recycleRowSlots([3, 1, 2], 1, 5)).toEqual([3, 1, 2, 4, 5]);
    expect(recycleRowSlots([], 0, 0)).toEqual([]);
  });
});
