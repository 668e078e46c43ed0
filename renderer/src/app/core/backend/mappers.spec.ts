import {
  backendImportServer,
  backendItem,
  backendQuoteServer,
  backendStatisticsServer,
} from '../../../testing/record-fixtures';
import type { QuoteServerInput } from '../records/front-records';
import {
  fromBackendImportServer,
  fromBackendInvestmentItem,
  fromBackendQuoteResult,
  fromBackendQuoteServer,
  fromBackendStatisticsServer,
  initialServerId,
  toBackendImportServer,
  toBackendInvestmentItem,
  toBackendQuoteServer,
  toBackendStatisticsServer,
  toBackendTableRowRule,
  trimOrNull,
} from './mappers';
import type * as rec from '../records/records.generated';

describe('trimOrNull and initialServerId', () => {
  it.each([
    [' Yahoo ', 'Yahoo'],
    ['   ', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('trimOrNull(%j) is %j', (value, expected) => {
    expect(trimOrNull(value)).toBe(expected);
  });

  it.each([
    [' Own ', true, 'Default', 'Own'],
    ['  ', true, 'Default', null],
    ['Own', false, 'Default', 'Default'],
    [null, false, null, null],
  ])('initialServerId(%j, edit %s, %j) is %j', (serverId, isEdit, fallback, expected) => {
    expect(initialServerId(serverId, isEdit, fallback)).toBe(expected);
  });
});

describe('item mappers', () => {
  it.each<[string, Partial<rec.InvestmentItem>, Partial<rec.InvestmentItem>]>([
    ['blank serverId becomes null', { serverId: '   ' }, { serverId: null }],
    ['serverId is trimmed', { serverId: ' Yahoo ' }, { serverId: 'Yahoo' }],
    ['statisticsSymbol is trimmed', { statisticsSymbol: '  ABC ' }, { statisticsSymbol: 'ABC' }],
    ['empty statisticsSymbol becomes null', { statisticsSymbol: '' }, { statisticsSymbol: null }],
    ['statisticsServerId is trimmed', { statisticsServerId: ' S ' }, { statisticsServerId: 'S' }],
    ['importSymbol stays untrimmed', { importSymbol: ' X ' }, { importSymbol: ' X ' }],
  ])('to backend: %s', (_name, input, expected) => {
    expect(toBackendInvestmentItem(backendItem(input))).toEqual(backendItem(expected));
  });

  it('to backend writes every optional key, as null when missing', () => {
    const sent = toBackendInvestmentItem({ id: '', symbol: 'A', name: 'A', category: 'stock', isSystem: false });
    expect(sent).toEqual(backendItem({ id: '', symbol: 'A', name: 'A', currencyConversionEnabled: false }));
    expect(Object.keys(sent)).toHaveLength(14);
  });

  it.each<[string, Record<string, unknown>, Partial<rec.InvestmentItem>]>([
    [
      'a null importSymbol becomes the symbol',
      { symbol: 'XYZ', importSymbol: null },
      { symbol: 'XYZ', importSymbol: 'XYZ' },
    ],
    [
      'a missing importSymbol becomes the symbol',
      { symbol: 'XYZ', importSymbol: undefined },
      { symbol: 'XYZ', importSymbol: 'XYZ' },
    ],
    ['a given importSymbol is kept', { importSymbol: 'X.DE' }, { importSymbol: 'X.DE' }],
    ['missing conversion flag is false', { currencyConversionEnabled: undefined }, { importSymbol: 'ACME' }],
    ['serverId as received', { serverId: ' S ' }, { serverId: ' S ', importSymbol: 'ACME' }],
  ])('from backend: %s', (_name, input, expected) => {
    const received = { ...backendItem(), ...input } as rec.InvestmentItem;
    expect(fromBackendInvestmentItem(received)).toEqual(backendItem(expected));
  });
});

describe('server mappers', () => {
  it.each([
    ['   ', null],
    ['', null],
    [null, null],
    [' \\d+ ', ' \\d+ '],
  ])('a table rule with regex %j is sent with %j', (regex, expected) => {
    const rule = { field: 'price', rowLabel: 'Last', columnIndex: 1, regex };
    expect(toBackendTableRowRule(rule)).toEqual({ ...rule, regex: expected });
  });

  it('sends a quote server with defaults and nulls for what the screen left out', () => {
    const input: QuoteServerInput = { name: 'Q', url: 'u', info: null, numberFormat: 'de-DE', jsRendered: true };
    expect(toBackendQuoteServer(input)).toEqual(
      backendQuoteServer({ name: 'Q', url: 'u', numberFormat: 'de-DE', jsRendered: true }),
    );
  });

  it('sends the table rules of a quote server through the rule mapper', () => {
    const server = backendQuoteServer({
      selectorMode: 'table',
      tableRules: [{ field: 'price', rowLabel: 'Last', columnIndex: 2, regex: '  ' }],
    });
    expect(toBackendQuoteServer(server).tableRules).toEqual([
      { field: 'price', rowLabel: 'Last', columnIndex: 2, regex: null },
    ]);
  });

  it('reads a quote server: nulls become absent keys, a null selector mode becomes "html"', () => {
    const received = { ...backendQuoteServer({ htmlSelector: '#p', info: null }), selectorMode: null, htmlRules: null };
    const server = fromBackendQuoteServer(received as unknown as rec.QuoteServer);
    expect(server).toEqual({
      name: 'Quotes',
      url: 'https://quotes.test/{symbol}',
      info: null,
      numberFormat: 'en-US',
      regex: '',
      jsRendered: false,
      selectorMode: 'html',
      htmlSelector: '#p',
      htmlRules: [],
      tableRules: [],
    });
    expect(toBackendQuoteServer(server)).toEqual(backendQuoteServer({ htmlSelector: '#p' }));
  });

  it('reads a statistics server keeping its selector mode and dropping a null info', () => {
    const received = { ...backendStatisticsServer({ selectorMode: 'jsonPath' }), disabledKeys: null };
    const server = fromBackendStatisticsServer(received as unknown as rec.StatisticsServer);
    expect(server.selectorMode).toBe('jsonPath');
    expect(server).not.toHaveProperty('info');
    expect(server.disabledKeys).toEqual([]);
    expect(toBackendStatisticsServer(server)).toEqual(backendStatisticsServer({ selectorMode: 'jsonPath' }));
  });

  it('round-trips an import server with its optional fields', () => {
    const full = backendImportServer({ info: 'i', openField: 'o', volumeField: 'v', updatedAt: '2026-01-01' });
    const front = fromBackendImportServer(full);
    expect(front).toEqual({ ...full, symbolSearchUrl: undefined, lowField: undefined, highField: undefined });
    expect(Object.keys(front)).not.toContain('lowField');
    expect(toBackendImportServer(front)).toEqual(full);
  });

  it('reads a quote result timestamp into a Date', () => {
    const result = fromBackendQuoteResult({
      symbol: 'A',
      price: 1.5,
      open: null,
      low: null,
      high: null,
      volume: 3,
      error: null,
      timestamp: '2026-03-10T12:00:00.000Z',
    });
    expect(result).toEqual({
      symbol: 'A',
      price: 1.5,
      open: null,
      low: null,
      high: null,
      volume: 3,
      error: null,
      timestamp: new Date('2026-03-10T12:00:00.000Z'),
    });
  });
});
