import { describe, expect, it } from 'vitest';
import { formatLocalDate, formatShortDateTime } from './display';
import { localDateOf } from './local-date';

describe('dates of the editor tables keep a four-digit year', () => {
  const at = (year: number) => localDateOf(year, 6, 15, 10, 30)!.toISOString();

  it.each<[string, string, string]>([
    [at(26), 'en-US', 'Jun 15, 0026'],
    [at(1), 'en-GB', '15 Jun 0001'],
    [at(999), 'en-US', 'Jun 15, 0999'],
    [at(2026), 'en-US', 'Jun 15, 2026'],
    [at(9999), 'en-US', 'Jun 15, 9999'],
    ['0026-06-15', 'en-US', 'Jun 15, 0026'],
  ])('%s in %s as %s', (timestamp, locale, expected) => {
    expect(formatLocalDate(timestamp, locale)).toBe(expected);
    if (timestamp.length > 10) {
      expect(formatShortDateTime(timestamp, locale)).toMatch(
        new RegExp(`^${expected.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, 10:30`),
      );
    }
  });
});
