/**
 * Pure parts of the statistics server editor: the nine keys and labels, the form's initial
 * value, its validation, building the server, and the live evaluation over a page.
 *
 *   const server = buildStatisticsServer(form.getRawValue(), editedServer);
 *   const { matches } = evaluateStatistics(body, form.getRawValue());
 */
import type { QuoteSelectorMode, StatisticKey, TableRowRule } from '../../../core/records/records.generated';
import type { StatisticsServer } from '../../../core/records/front-records';
import type { PageTestOutcome } from '../page-test/page-test-store';
import { columnIndexOf } from '../preview/table-rule-form';
import { evaluateHtmlRules, evaluateJsonPaths, evaluateTableRules, MatchRecord } from '../preview/preview-engine';

export const STATISTIC_KEYS: readonly StatisticKey[] = [
  'marketCap',
  'trailingPE',
  'forwardPE',
  'priceToSales',
  'priceToBook',
  'beta',
  'dividendYield',
  'exDividendDate',
  'expenseRatio',
];

export const STATISTIC_LABELS: Record<StatisticKey, string> = {
  marketCap: 'Market Cap',
  trailingPE: 'Trailing P/E',
  forwardPE: 'Forward P/E',
  priceToSales: 'Price/Sales',
  priceToBook: 'Price/Book',
  beta: 'Beta',
  dividendYield: 'Dividend Yield',
  exDividendDate: 'Ex-Dividend Date',
  expenseRatio: 'Expense Ratio',
};

export const STATISTICS_SELECTOR_MODES: readonly { value: QuoteSelectorMode; label: string }[] = [
  { value: 'table', label: 'HTML Table (row label & column)' },
  { value: 'html', label: 'HTML Selector & Text Regex' },
  { value: 'jsonPath', label: 'JSON' },
];

export interface StatisticFieldValue {
  enabled: boolean;
  selector: string;
  rowLabel: string;
  columnIndex: number | string | null;
  regex: string;
  jsonPath: string;
}

export interface StatisticsFormValue {
  name: string;
  url: string;
  symbolSearchUrl: string;
  info: string;
  numberFormat: string;
  jsRendered: boolean;
  selectorMode: QuoteSelectorMode;
  htmlSelector: string;
  regex: string;
  fields: Record<StatisticKey, StatisticFieldValue>;
}

/** The text a key's group needs in a mode: row label, path or selector. */
function modeText(field: StatisticFieldValue, mode: QuoteSelectorMode): string {
  return mode === 'table' ? field.rowLabel : mode === 'jsonPath' ? field.jsonPath : field.selector;
}

export function isMissingConfig(field: StatisticFieldValue, mode: QuoteSelectorMode): boolean {
  return field.enabled && modeText(field, mode).trim() === '';
}

export function missingConfigText(mode: QuoteSelectorMode): string {
  const what =
    mode === 'table'
      ? 'Row label is required'
      : mode === 'jsonPath'
        ? 'JSONPath is required'
        : 'CSS selector is required';
  return `${what} \u2014 or uncheck the field `;
}

export function initialStatisticsValue(server?: StatisticsServer | null): StatisticsFormValue {
  const mode = server?.selectorMode ?? 'table';
  const fields = {} as Record<StatisticKey, StatisticFieldValue>;
  for (const key of STATISTIC_KEYS) {
    if (!server) {
      fields[key] = {
        enabled: true,
        selector: '',
        rowLabel: STATISTIC_LABELS[key],
        columnIndex: 1,
        regex: '',
        jsonPath: '',
      };
      continue;
    }
    const html = server.htmlRules.find((rule) => rule.field === key);
    const table = server.tableRules.find((rule) => rule.field === key);
    const field: StatisticFieldValue = {
      enabled: true,
      selector: html?.selector ?? '',
      rowLabel: table?.rowLabel ?? '',
      columnIndex: table?.columnIndex ?? 1,
      regex: (mode === 'html' ? html?.regex : table?.regex) ?? '',
      jsonPath: server.jsonPath?.[key] ?? '',
    };
    field.enabled = !server.disabledKeys.includes(key) && !isMissingConfig(field, mode);
    fields[key] = field;
  }
  return {
    name: server?.name ?? '',
    url: server?.url ?? '',
    symbolSearchUrl: server?.symbolSearchUrl ?? '',
    info: server?.info ?? '',
    numberFormat: server?.numberFormat ?? 'en-US',
    jsRendered: server?.jsRendered ?? false,
    selectorMode: mode,
    htmlSelector: server ? (server.htmlSelector ?? '') : 'table',
    regex: server?.regex ?? '',
    fields,
  };
}

function compiles(pattern: string): boolean {
  try {
    new RegExp(pattern);
    return true;
  } catch {
    return false;
  }
}

/** The first rule that fails, in the order the editor reports them; null when the form is fine. */
export function statisticsFormError(
  value: StatisticsFormValue,
): 'noStatisticEnabled' | 'statisticConfigMissing' | 'invalidStatisticRegex' | null {
  const fields = STATISTIC_KEYS.map((key) => value.fields[key]);
  if (!fields.some((field) => field.enabled)) {
    return 'noStatisticEnabled';
  }
  if (fields.some((field) => isMissingConfig(field, value.selectorMode))) {
    return 'statisticConfigMissing';
  }
  if (
    value.selectorMode !== 'jsonPath' &&
    fields.some((field) => field.enabled && field.regex.trim() !== '' && !compiles(field.regex))
  ) {
    return 'invalidStatisticRegex';
  }
  return null;
}

export function enabledKeys(value: StatisticsFormValue): StatisticKey[] {
  return STATISTIC_KEYS.filter((key) => value.fields[key].enabled);
}

export function statisticsTableRules(value: StatisticsFormValue): TableRowRule[] {
  return STATISTIC_KEYS.filter((key) => value.fields[key].rowLabel.trim() !== '').map((key) => {
    const field = value.fields[key];
    return {
      field: key,
      rowLabel: field.rowLabel.trim(),
      columnIndex: columnIndexOf(field.columnIndex),
      regex: field.regex.trim() === '' ? null : field.regex.trim(),
    };
  });
}

/**
 * The server the form describes; null when the trimmed name or URL is blank. Keys the editor
 * does not know (such as `updatedAt`) stay from the edited server; a server-level pattern goes.
 */
export function buildStatisticsServer(
  value: StatisticsFormValue,
  editing?: StatisticsServer | null,
): StatisticsServer | null {
  const name = value.name.trim();
  const url = value.url.trim();
  if (name === '' || url === '') {
    return null;
  }
  const server: StatisticsServer = {
    ...(editing ?? ({} as StatisticsServer)),
    name,
    url,
    numberFormat: value.numberFormat,
    jsRendered: value.jsRendered,
    selectorMode: value.selectorMode,
    regex: '',
    htmlRules: STATISTIC_KEYS.filter((key) => value.fields[key].selector.trim() !== '').map((key) => ({
      field: key,
      selector: value.fields[key].selector.trim(),
      regex: value.fields[key].regex.trim() === '' ? null : value.fields[key].regex.trim(),
    })),
    tableRules: statisticsTableRules(value),
    disabledKeys: STATISTIC_KEYS.filter((key) => !value.fields[key].enabled),
  };
  delete server.symbolSearchUrl;
  delete server.info;
  delete server.htmlSelector;
  const search = value.symbolSearchUrl.trim();
  const info = value.info.trim();
  const selector = value.htmlSelector.trim();
  if (search !== '') {
    server.symbolSearchUrl = search;
  }
  if (info !== '') {
    server.info = info;
  }
  if (value.selectorMode === 'table' && selector !== '') {
    server.htmlSelector = selector;
  }
  const jsonPath: Partial<Record<StatisticKey, string | null>> = {};
  for (const key of STATISTIC_KEYS) {
    const path = value.fields[key].jsonPath.trim();
    jsonPath[key] = path === '' ? null : path;
  }
  server.jsonPath = jsonPath as StatisticsServer['jsonPath'];
  return server;
}

export interface StatisticsEvaluation {
  matches: MatchRecord[];
  error: string | null;
  selectedHtml: string[];
  rowHtml: string[];
}

export function evaluateStatistics(body: string, value: StatisticsFormValue): StatisticsEvaluation {
  const keys = enabledKeys(value);
  if (value.selectorMode === 'table') {
    const rules = statisticsTableRules(value).filter((rule) => keys.includes(rule.field as StatisticKey));
    const result = evaluateTableRules(body, value.htmlSelector, rules, value.numberFormat);
    return {
      matches: result.matches,
      error: result.error,
      selectedHtml: result.containerHtml,
      rowHtml: result.matchedRowHtml,
    };
  }
  if (value.selectorMode === 'jsonPath') {
    const paths = Object.fromEntries(STATISTIC_KEYS.map((key) => [key, value.fields[key].jsonPath]));
    const result = evaluateJsonPaths(body, paths, keys, value.numberFormat);
    return { matches: result.matches, error: result.error, selectedHtml: [], rowHtml: [] };
  }
  const rules = keys.map((key) => ({
    field: key,
    selector: value.fields[key].selector,
    regex: value.fields[key].regex,
  }));
  const result = evaluateHtmlRules(body, rules, value.numberFormat);
  return { matches: result.matches, error: result.error, selectedHtml: result.selectorHtml, rowHtml: [] };
}

/** Records without error that carry a value or a non-empty raw text. */
export function countExtracted(matches: readonly MatchRecord[]): number {
  return matches.filter((match) => !match.error && (match.value !== null || (match.raw ?? '') !== '')).length;
}

export function matchedBadge(count: number): string {
  return `${count} ${count === 1 ? 'statistic' : 'statistics'} matched`;
}

/**
 * A test answer as this editor reads it: any text is the page and its error is not shown; without
 * text the error (or "Empty response"), and a script-rendered server reads the runtime status.
 */
export function statisticsTestOutcome(
  answer: { rawBody: string; error: string | null },
  jsRendered: boolean,
): PageTestOutcome {
  return answer.rawBody !== ''
    ? { body: answer.rawBody, error: null, checkRuntime: false }
    : { body: null, error: answer.error ?? 'Empty response', checkRuntime: jsRendered };
}

/** The symbol a server change proposes: the import symbol for yahoo on both sides, else the dialog's. */
export function proposedStatisticsSymbol(
  serverName: string,
  data: { symbol: string; importServerId?: string | null; importSymbol?: string | null },
): string {
  const importSymbol = (data.importSymbol ?? '').trim();
  const yahoo = (text: string | null | undefined) => (text ?? '').toLowerCase().includes('yahoo');
  return yahoo(serverName) && yahoo(data.importServerId) && importSymbol !== '' ? importSymbol : data.symbol;
}
