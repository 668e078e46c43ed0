import type { UpdateDescriptor } from '../records/front-records';
import type { JsonValue } from '../records/records.generated';
import { getUpdaterDownloadPlan, tryGetNumber, tryGetString } from './update-plan';

describe('tryGetNumber and tryGetString', () => {
  it.each<[unknown, number | null]>([
    [42, 42],
    [0, 0],
    [-1, null],
    [Number.POSITIVE_INFINITY, null],
    [Number.NaN, null],
    ['12,345', 12345],
    ['1_000', 1000],
    [' 7 5 ', 75],
    ['', null],
    ['  ,_ ', null],
    ['-3', null],
    ['abc', null],
    ['1e3', 1000],
    [null, null],
    [true, null],
    [{ size: 1 }, null],
  ])('tryGetNumber(%j) is %j', (value, expected) => {
    expect(tryGetNumber(value)).toBe(expected);
  });

  it.each<[unknown, string | null]>([
    [' https://x.test/a ', 'https://x.test/a'],
    ['   ', null],
    [5, null],
    [null, null],
  ])('tryGetString(%j) is %j', (value, expected) => {
    expect(tryGetString(value)).toBe(expected);
  });
});

describe('getUpdaterDownloadPlan', () => {
  const update = (rawJson: JsonValue): UpdateDescriptor => ({
    rid: 1,
    version: '5.2.0',
    currentVersion: '5.1.2',
    date: '2026-12-01T00:00:00Z',
    body: 'notes',
    rawJson,
  });

  it.each<[string, JsonValue, string | null, number | null]>([
    [
      'top level has both',
      { url: 'https://u/top', size: 10, platforms: { a: { url: 'x', size: 1 } } },
      'https://u/top',
      10,
    ],
    ['first of the size keys wins', { url: 'u', downloadSize: '2,000', content_length: 5 }, 'u', 2000],
    [
      'url at top, size from the first platform',
      { url: 'https://u/top', platforms: { linux: { size: 77 } } },
      'https://u/top',
      77,
    ],
    [
      'platform downloadUrl when url is missing',
      { platforms: { linux: { downloadUrl: ' d ', contentLength: 3 } } },
      'd',
      3,
    ],
    ['non-object entries are skipped', { platforms: { a: 'x', b: null, c: { url: 'c', size: 9 } } }, 'c', 9],
    [
      'stops at the first entry completing the plan',
      { platforms: { a: { url: 'a' }, b: { size: 2 }, c: { url: 'c', size: 3 } } },
      'a',
      2,
    ],
    ['platforms not an object', { url: 'u', platforms: ['x'] }, 'u', null],
    ['no raw descriptor', null, null, null],
    ['unusable sizes are skipped', { url: 'u', size: -5, download_size: 'n/a', contentLength: '8' }, 'u', 8],
  ])('%s', (_name, raw, downloadUrl, downloadBytes) => {
    expect(getUpdaterDownloadPlan(update(raw))).toEqual({
      version: '5.2.0',
      currentVersion: '5.1.2',
      publishedAt: '2026-12-01T00:00:00Z',
      notes: 'notes',
      downloadUrl,
      downloadBytes,
    });
  });

  it('takes null for a missing date and body', () => {
    const plan = getUpdaterDownloadPlan({ rid: 1, version: '2', currentVersion: '1' });
    expect(plan.publishedAt).toBeNull();
    expect(plan.notes).toBeNull();
  });
});
