import { describe, expect, it } from 'vitest';
import { percentChange } from './percent-change';

describe('percentChange', () => {
  it.each<[string, number | null | undefined, number | null | undefined, number | null]>([
    ['a rise from a positive base', 100, 110, 10],
    ['a fall from a positive base', 200, 50, -75],
    ['a rise from a negative base reads as a rise', -100, -50, 50],
    ['a fall from a negative base reads as a fall', -100, -150, -50],
    ['from a negative to a positive value', -100, 22.84, 122.84],
    ['from a positive to a negative value', 100, -50, -150],
    ['no change', -7, -7, 0],
    ['from nothing to nothing', 0, 0, 0],
    ['from nothing to something', 0, 5, null],
    ['a missing base', null, 5, null],
    ['a missing value', 5, undefined, null],
    ['a value that is not finite', 5, Number.POSITIVE_INFINITY, null],
    ['a base that is not a number', Number.NaN, 5, null],
  ])('%s', (_name, base, value, expected) => {
    const pct = percentChange(base, value);
    if (expected === null) {
      expect(pct).toBeNull();
    } else {
      expect(pct).toBeCloseTo(expected, 9);
    }
  });
});
