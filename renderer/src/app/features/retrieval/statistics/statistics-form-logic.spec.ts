import type { StatisticsServer } from '../../../core/records/front-records';
import {
  buildStatisticsServer,
  initialStatisticsValue,
  matchedBadge,
  proposedStatisticsSymbol,
  STATISTIC_KEYS,
  statisticsFormError,
} from './statistics-form-logic';

const existing = (extra: Partial<StatisticsServer> = {}): StatisticsServer => ({
  name: 'S',
  url: 'https://s.example/{symbol}',
  selectorMode: 'html',
  htmlRules: [
    { field: 'marketCap', selector: '.cap', regex: null },
    { field: 'beta', selector: '  ', regex: null },
  ],
  numberFormat: 'en-US',
  regex: 'server-level',
  tableRules: [{ field: 'beta', rowLabel: 'Beta', columnIndex: 2, regex: '(\\d)' }],
  disabledKeys: ['trailingPE'],
  jsRendered: false,
  updatedAt: '2026-01-01T00:00:00Z',
  ...extra,
});

describe('statistics server form logic', () => {
  it('starts a new server in table mode with every statistic on and its label as row label', () => {
    const value = initialStatisticsValue(null);
    expect([value.selectorMode, value.htmlSelector, value.jsRendered]).toEqual(['table', 'table', false]);
    expect(STATISTIC_KEYS.every((key) => value.fields[key].enabled)).toBe(true);
    expect(value.fields.trailingPE.rowLabel).toBe('Trailing P/E');
  });

  it('switches off keys that are disabled or lack their mode configuration', () => {
    const value = initialStatisticsValue(existing());
    expect(value.fields.marketCap.enabled).toBe(true);
    expect(value.fields.beta.enabled).toBe(false);
    expect(value.fields.trailingPE.enabled).toBe(false);
    value.fields.beta.enabled = true;
    expect(statisticsFormError(value)).toBe('statisticConfigMissing');
  });

  it.each<[string, (v: ReturnType<typeof initialStatisticsValue>) => void, string | null]>([
    ['a new server', () => undefined, null],
    ['every key off', (v) => STATISTIC_KEYS.forEach((k) => (v.fields[k].enabled = false)), 'noStatisticEnabled'],
    ['a blank row label', (v) => (v.fields.beta.rowLabel = ' '), 'statisticConfigMissing'],
    ['an invalid pattern', (v) => (v.fields.beta.regex = '(['), 'invalidStatisticRegex'],
    [
      'an invalid pattern of a disabled key',
      (v) => Object.assign(v.fields.beta, { regex: '([', enabled: false }),
      null,
    ],
    [
      'an invalid pattern in JSON mode',
      (v) => {
        v.selectorMode = 'jsonPath';
        STATISTIC_KEYS.forEach((k) => (v.fields[k].jsonPath = '$.x'));
        v.fields.beta.regex = '([';
      },
      null,
    ],
  ])('%s gives %j', (_name, change, error) => {
    const value = initialStatisticsValue(null);
    change(value);
    expect(statisticsFormError(value)).toBe(error);
  });

  it('saves the rules of every mode, lists disabled keys, drops the server pattern and keeps updatedAt', () => {
    const value = initialStatisticsValue(existing());
    value.selectorMode = 'table';
    value.fields.beta.columnIndex = '2.9';
    value.fields.marketCap.columnIndex = '-1';
    value.fields.forwardPE.columnIndex = '';
    const server = buildStatisticsServer(value, existing())!;
    expect(server.regex).toBe('');
    expect(server.updatedAt).toBe('2026-01-01T00:00:00Z');
    expect(server.htmlRules).toEqual([{ field: 'marketCap', selector: '.cap', regex: null }]);
    expect(server.tableRules).toEqual([{ field: 'beta', rowLabel: 'Beta', columnIndex: 2, regex: null }]);
    expect(server.disabledKeys).toEqual(STATISTIC_KEYS.filter((key) => key !== 'marketCap'));
    const fresh = buildStatisticsServer({ ...initialStatisticsValue(null), name: 'N', url: 'u' })!;
    expect(fresh.tableRules.find((rule) => rule.field === 'beta')).toEqual({
      field: 'beta',
      rowLabel: 'Beta',
      columnIndex: 1,
      regex: null,
    });
    const columns = buildStatisticsServer({
      ...initialStatisticsValue(null),
      name: 'N',
      url: 'u',
      fields: {
        ...initialStatisticsValue(null).fields,
        beta: { ...initialStatisticsValue(null).fields.beta, columnIndex: '-1' },
      },
    })!;
    expect(columns.tableRules.find((rule) => rule.field === 'beta')?.columnIndex).toBe(0);
    expect(buildStatisticsServer({ ...value, name: ' ' })).toBeNull();
  });

  it.each([
    ['yahoo stats', 'Yahoo Finance CSV', 'XYZ.DE', 'XYZ.DE'],
    ['other', 'Yahoo Finance CSV', 'XYZ.DE', 'XYZ'],
    ['yahoo stats', 'Other Feed', 'XYZ.DE', 'XYZ'],
    ['YAHOO', 'yahoo', '  ', 'XYZ'],
  ])('server %j with import server %j and symbol %j proposes %j', (server, importServerId, importSymbol, expected) => {
    expect(proposedStatisticsSymbol(server, { symbol: 'XYZ', importServerId, importSymbol })).toBe(expected);
  });

  it.each([
    [0, '0 statistics matched'],
    [1, '1 statistic matched'],
    [2, '2 statistics matched'],
  ])('badge for %i', (count, text) => expect(matchedBadge(count)).toBe(text));
});
