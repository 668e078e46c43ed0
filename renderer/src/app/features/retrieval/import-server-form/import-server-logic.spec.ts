import type { ImportServer } from '../../../core/records/front-records';
import {
  buildImportServer,
  extractHistoricalRows,
  initialImportFormValue,
  parseTimestamp,
} from './import-server-logic';

const server = (extra: Partial<ImportServer>): ImportServer => ({
  name: 'H',
  url: 'u',
  numberFormat: 'en-US',
  format: 'csv',
  interval: '1d',
  timeField: 'Date',
  priceField: 'CLOSE',
  ...extra,
});

describe('import server form logic', () => {
  it('always builds the daily interval and requires the extraction fields only when asked', () => {
    const value = { ...initialImportFormValue(server({ interval: '1wk' })), timeField: ' ', name: ' H ' };
    expect(buildImportServer(value, true)).toBeNull();
    expect(buildImportServer(value, false)).toMatchObject({ name: 'H', interval: '1d', timeField: '' });
    expect(buildImportServer({ ...value, url: '' }, false)).toBeNull();
  });

  it.each<[string, string, number[]]>([
    ['date;close\n2026-01-02;"1,234.5"\n', 'en-US', [1234.5]],
    ['date;close\n2026-01-02;"1,234.5"\n', 'de-DE', [1.2345]],
    ['Date,Close\r\n2026-01-02,10\r\n\r\nbad,11\r\n2026-01-05,12', 'en-US', [10, 12]],
  ])('CSV %j in %s', (text, numberFormat, prices) => {
    const { rows, error } = extractHistoricalRows(text, server({ numberFormat }));
    expect(error).toBeNull();
    expect(rows.map((row) => row.price)).toEqual(prices);
    expect(rows[0].timestamp).toBe('2026-01-02T00:00:00.000Z');
  });

  it('maps JSON arrays by path and skips rows without a price', () => {
    const body = JSON.stringify({
      chart: {
        result: [
          { timestamp: [1767355200, 1767441600, 1767528000], indicators: { quote: [{ close: [1, null, '3.5'] }] } },
        ],
      },
    });
    const json = server({
      format: 'json',
      timeField: 'chart.result[0].timestamp[]',
      priceField: 'chart.result[0].indicators.quote[0].close[]',
    });
    const { rows } = extractHistoricalRows(body, json);
    expect(rows.map((row) => [row.timestamp.slice(0, 10), row.price])).toEqual([
      ['2026-01-02', 1],
      ['2026-01-04', 3.5],
    ]);
  });

  it.each([
    ['{"t":[1]}', 'No match found for price field/path: c[]'],
    ['{"c":[1]}', 'No match found for time field/path: t[]'],
  ])('names the missing series in %s', (body, error) => {
    expect(extractHistoricalRows(body, server({ format: 'json', timeField: 't[]', priceField: 'c[]' })).error).toBe(
      error,
    );
  });

  it('reports unreadable JSON', () => {
    expect(extractHistoricalRows('<html>', server({ format: 'json' })).error).toMatch(
      /^Historical JSON parse failed: /,
    );
  });

  it.each<[unknown, string | null]>([
    [10_000_000_000, '2286-11-20T17:46:40.000Z'],
    [10_000_000_001, '1970-04-26T17:46:40.001Z'],
    ['1767355200', '2026-01-02T12:00:00.000Z'],
    ['2026-01-02', '2026-01-02T00:00:00.000Z'],
    ['2026-01-02T10:00:00', '2026-01-02T10:00:00.000Z'],
    [true, null],
    ['not a date', null],
  ])('timestamp %j is %j', (value, iso) => {
    // Date-time texts without a zone are the platform's local time; the run pins UTC.
    const expected = typeof value === 'string' && value.includes('T') ? new Date(value).toISOString() : iso;
    expect(parseTimestamp(value)).toBe(expected);
  });
});
