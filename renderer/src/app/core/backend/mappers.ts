/**
 * Record mappers between the screens' objects and the backend's JSON records, and the ids of
 * the two system items.
 *
 *   await invoke('save_item', { item: toBackendInvestmentItem(draft) });
 *   const items = (await invoke<InvestmentItem[]>('list_items')).map(fromBackendInvestmentItem);
 */
import type {
  ImportServer,
  ImportServerInput,
  InvestmentItemInput,
  QuoteResult,
  QuoteServer,
  QuoteServerInput,
  StatisticsServer,
  StatisticsServerInput,
} from '../records/front-records';
import type * as rec from '../records/records.generated';

export function trimOrNull(value: string | null | undefined): string | null {
  const trimmed = value?.trim() ?? '';
  return trimmed === '' ? null : trimmed;
}

/** The quote server a new item starts with is the default one; an edited item keeps its own. */
export function initialServerId(
  serverId: string | null | undefined,
  isEdit: boolean,
  defaultServerId: string | null,
): string | null {
  return isEdit ? trimOrNull(serverId) : defaultServerId;
}

function orNull<T>(value: T | null | undefined): T | null {
  return value ?? null;
}

/** Copies `value` into `target[key]` unless it is null or undefined (the key stays absent). */
function setPresent<T extends object, K extends keyof T>(target: T, key: K, value: T[K] | null | undefined): void {
  if (value !== null && value !== undefined) {
    target[key] = value;
  }
}

export function toBackendTableRowRule(rule: rec.TableRowRule): rec.TableRowRule {
  const regex = rule.regex ?? '';
  return {
    field: rule.field,
    rowLabel: rule.rowLabel,
    columnIndex: rule.columnIndex,
    // Blanks around a real pattern may be part of it; a blank-only pattern means "none".
    regex: regex.trim() === '' ? null : regex,
  };
}

export function toBackendQuoteServer(server: QuoteServerInput): rec.QuoteServer {
  return {
    name: server.name,
    url: server.url,
    symbolSearchUrl: orNull(server.symbolSearchUrl),
    info: server.info,
    selectorMode: server.selectorMode ?? 'html',
    htmlSelector: orNull(server.htmlSelector),
    htmlRules: server.htmlRules ?? [],
    numberFormat: server.numberFormat,
    regex: server.regex ?? '',
    jsonPath: orNull(server.jsonPath),
    tableRules: (server.tableRules ?? []).map(toBackendTableRowRule),
    jsRendered: server.jsRendered,
    updatedAt: orNull(server.updatedAt),
  };
}

export function toBackendStatisticsServer(server: StatisticsServerInput): rec.StatisticsServer {
  return {
    name: server.name,
    url: server.url,
    symbolSearchUrl: orNull(server.symbolSearchUrl),
    info: orNull(server.info),
    selectorMode: server.selectorMode,
    htmlSelector: orNull(server.htmlSelector),
    htmlRules: server.htmlRules ?? [],
    numberFormat: server.numberFormat,
    regex: server.regex ?? '',
    jsonPath: orNull(server.jsonPath),
    tableRules: (server.tableRules ?? []).map(toBackendTableRowRule),
    disabledKeys: server.disabledKeys ?? [],
    jsRendered: server.jsRendered,
    updatedAt: orNull(server.updatedAt),
  };
}

export function toBackendImportServer(server: ImportServerInput): rec.ImportServer {
  return {
    name: server.name,
    info: orNull(server.info),
    symbolSearchUrl: orNull(server.symbolSearchUrl),
    numberFormat: server.numberFormat,
    url: server.url,
    format: server.format,
    interval: server.interval,
    timeField: server.timeField,
    priceField: server.priceField,
    openField: orNull(server.openField),
    lowField: orNull(server.lowField),
    highField: orNull(server.highField),
    volumeField: orNull(server.volumeField),
    updatedAt: orNull(server.updatedAt),
  };
}

export function toBackendInvestmentItem(item: InvestmentItemInput): rec.InvestmentItem {
  return {
    id: item.id,
    symbol: item.symbol,
    name: item.name,
    category: item.category,
    color: orNull(item.color),
    note: orNull(item.note),
    serverId: trimOrNull(item.serverId),
    importServerId: orNull(item.importServerId),
    importSymbol: orNull(item.importSymbol),
    statisticsServerId: trimOrNull(item.statisticsServerId),
    statisticsSymbol: trimOrNull(item.statisticsSymbol),
    currencyConversionEnabled: item.currencyConversionEnabled ?? false,
    currencyConversionItemId: orNull(item.currencyConversionItemId),
    isSystem: item.isSystem,
  };
}

export function fromBackendQuoteServer(server: rec.QuoteServer): QuoteServer {
  const result: QuoteServer = {
    name: server.name,
    url: server.url,
    info: server.info,
    numberFormat: server.numberFormat,
    regex: server.regex,
    jsRendered: server.jsRendered,
    selectorMode: server.selectorMode ?? 'html',
    htmlRules: server.htmlRules ?? [],
    tableRules: server.tableRules ?? [],
  };
  setPresent(result, 'symbolSearchUrl', server.symbolSearchUrl);
  setPresent(result, 'htmlSelector', server.htmlSelector);
  setPresent(result, 'jsonPath', server.jsonPath);
  setPresent(result, 'updatedAt', server.updatedAt);
  return result;
}

export function fromBackendStatisticsServer(server: rec.StatisticsServer): StatisticsServer {
  const result: StatisticsServer = {
    name: server.name,
    url: server.url,
    numberFormat: server.numberFormat,
    regex: server.regex,
    jsRendered: server.jsRendered,
    selectorMode: server.selectorMode,
    htmlRules: server.htmlRules ?? [],
    tableRules: server.tableRules ?? [],
    disabledKeys: server.disabledKeys ?? [],
  };
  setPresent(result, 'info', server.info);
  setPresent(result, 'symbolSearchUrl', server.symbolSearchUrl);
  setPresent(result, 'htmlSelector', server.htmlSelector);
  setPresent(result, 'jsonPath', server.jsonPath);
  setPresent(result, 'updatedAt', server.updatedAt);
  return result;
}

export function fromBackendImportServer(server: rec.ImportServer): ImportServer {
  const result: ImportServer = {
    name: server.name,
    numberFormat: server.numberFormat,
    url: server.url,
    format: server.format,
    interval: server.interval,
    timeField: server.timeField,
    priceField: server.priceField,
  };
  setPresent(result, 'info', server.info);
  setPresent(result, 'symbolSearchUrl', server.symbolSearchUrl);
  setPresent(result, 'openField', server.openField);
  setPresent(result, 'lowField', server.lowField);
  setPresent(result, 'highField', server.highField);
  setPresent(result, 'volumeField', server.volumeField);
  setPresent(result, 'updatedAt', server.updatedAt);
  return result;
}

export function fromBackendInvestmentItem(item: rec.InvestmentItem): rec.InvestmentItem {
  return {
    id: item.id,
    symbol: item.symbol,
    name: item.name,
    category: item.category,
    color: item.color,
    note: item.note,
    serverId: item.serverId,
    isSystem: item.isSystem,
    importServerId: item.importServerId ?? null,
    importSymbol: item.importSymbol ?? item.symbol,
    statisticsServerId: item.statisticsServerId ?? null,
    statisticsSymbol: item.statisticsSymbol ?? null,
    currencyConversionEnabled: item.currencyConversionEnabled ?? false,
    currencyConversionItemId: item.currencyConversionItemId ?? null,
  };
}

export function fromBackendQuoteResult(result: rec.QuoteResultOut): QuoteResult {
  return {
    symbol: result.symbol,
    price: result.price,
    open: result.open,
    low: result.low,
    high: result.high,
    volume: result.volume,
    error: result.error,
    timestamp: new Date(result.timestamp),
  };
}
