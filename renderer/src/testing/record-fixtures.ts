/**
 * Small backend records for front-end tests, each with every key the backend writes.
 *
 *   const item = backendItem({ id: '7', serverId: 'Yahoo' });
 */
import type * as rec from '../app/core/records/records.generated';

export function backendItem(overrides: Partial<rec.InvestmentItem> = {}): rec.InvestmentItem {
  return {
    id: '10',
    symbol: 'ACME',
    name: 'Acme Corp',
    category: 'stock',
    color: null,
    note: null,
    serverId: null,
    importServerId: null,
    importSymbol: null,
    statisticsServerId: null,
    statisticsSymbol: null,
    currencyConversionEnabled: false,
    currencyConversionItemId: null,
    isSystem: false,
    ...overrides,
  };
}

export function backendQuoteServer(overrides: Partial<rec.QuoteServer> = {}): rec.QuoteServer {
  return {
    name: 'Quotes',
    url: 'https://quotes.test/{symbol}',
    symbolSearchUrl: null,
    info: null,
    selectorMode: 'html',
    htmlSelector: null,
    htmlRules: [],
    numberFormat: 'en-US',
    regex: '',
    jsonPath: null,
    tableRules: [],
    jsRendered: false,
    updatedAt: null,
    ...overrides,
  };
}

export function backendStatisticsServer(overrides: Partial<rec.StatisticsServer> = {}): rec.StatisticsServer {
  return {
    name: 'Stats',
    url: 'https://stats.test/{symbol}',
    symbolSearchUrl: null,
    info: null,
    selectorMode: 'table',
    htmlSelector: null,
    htmlRules: [],
    numberFormat: 'en-US',
    regex: '',
    jsonPath: null,
    tableRules: [],
    disabledKeys: [],
    jsRendered: false,
    updatedAt: null,
    ...overrides,
  };
}

export function backendImportServer(overrides: Partial<rec.ImportServer> = {}): rec.ImportServer {
  return {
    name: 'History',
    info: null,
    symbolSearchUrl: null,
    numberFormat: 'en-US',
    url: 'https://history.test/{symbol}',
    format: 'json',
    interval: '1d',
    timeField: 'date',
    priceField: 'close',
    openField: null,
    lowField: null,
    highField: null,
    volumeField: null,
    updatedAt: null,
    ...overrides,
  };
}

let nextTxId = 100;

export function tx(overrides: Partial<rec.Transaction> & Pick<rec.Transaction, 'type' | 'date'>): rec.Transaction {
  nextTxId += 1;
  return {
    id: String(nextTxId),
    item_id: '10',
    quantity: null,
    price: null,
    amount: null,
    taxes: null,
    notes: null,
    mirror_tx_id: null,
    recurring_id: null,
    ...overrides,
  };
}

export function quoteResult(overrides: Partial<rec.QuoteResultOut> = {}): rec.QuoteResultOut {
  return {
    symbol: 'ACME',
    price: 10,
    open: null,
    low: null,
    high: null,
    volume: null,
    timestamp: '2026-01-05T10:00:00.000Z',
    error: null,
    ...overrides,
  };
}

export function latestPrice(itemId: string, price: number, timestamp = '2026-01-05T10:00:00.000Z'): rec.LatestPrice {
  return { item_id: itemId, price, timestamp, open: null, low: null, high: null, volume: null };
}
