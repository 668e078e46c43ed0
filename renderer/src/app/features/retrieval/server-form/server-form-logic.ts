/**
 * Pure parts of the quote server editor: defaults, building the server from the form's raw
 * value, the copy-name suggestion, the editor's JSON path reading, and how it reads a test answer.
 *
 *   const server = buildQuoteServer(form.getRawValue(), { trim: true });
 *   suggestCopyName('Quotes', ['Quotes (copy)', 'Quotes (copy 2)']); // 'Quotes (copy 3)'
 */
import type { QuoteSelectorMode, TableRowRule } from '../../../core/records/records.generated';
import type { QuoteServer } from '../../../core/records/front-records';
import type { PageTestOutcome } from '../page-test/page-test-store';
import { columnIndexOf } from '../preview/table-rule-form';
import { resolveSimpleJsonPath } from '../preview/preview-engine';

export const QUOTE_FIELDS = ['price', 'open', 'low', 'high', 'volume'] as const;
export type QuoteField = (typeof QUOTE_FIELDS)[number];
export const QUOTE_FIELD_LABELS: Record<QuoteField, string> = {
  price: 'Price',
  open: 'Open',
  low: 'Low',
  high: 'High',
  volume: 'Volume',
};

export const NUMBER_FORMATS: readonly { value: string; label: string }[] = [
  ['en-US', '1,234.56'],
  ['en-GB', '1,234.56'],
  ['de-DE', '1.234,56'],
  ['fr-FR', '1 234,56'],
  ['it-IT', '1.234,56'],
  ['es-ES', '1.234,56'],
  ['pt-BR', '1.234,56'],
  ['ja-JP', '1,234.56'],
].map(([value, sample]) => ({ value, label: `${value}  \u2014  ${sample}` }));

export const QUOTE_SELECTOR_MODES: readonly { value: QuoteSelectorMode; label: string }[] = [
  { value: 'html', label: 'HTML Selector & Text Regex' },
  { value: 'table', label: 'HTML Table (row label & column)' },
  { value: 'jsonPath', label: 'JSON' },
];

export const DEFAULT_PRICE_JSON_PATH = '$.chart.result[0].meta.regularMarketPrice';

export interface HtmlRuleValue {
  field: string;
  enabled: boolean;
  selector: string;
  regex: string;
}

export interface TableRuleValue {
  field: string;
  rowLabel: string;
  columnIndex: number | string | null;
  regex: string;
}

/** The editor form's raw value. */
export interface QuoteServerFormValue {
  name: string;
  url: string;
  symbolSearchUrl: string;
  info: string;
  numberFormat: string;
  jsRendered: boolean;
  selectorMode: QuoteSelectorMode;
  htmlSelector: string;
  htmlRules: HtmlRuleValue[];
  jsonPathPrice: string;
  jsonPathOpen: string;
  jsonPathLow: string;
  jsonPathHigh: string;
  jsonPathVolume: string;
  tableRules: TableRuleValue[];
}

export function initialFormValue(server?: QuoteServer | null): QuoteServerFormValue {
  const rules = server?.htmlRules ?? [];
  return {
    name: server?.name ?? '',
    url: server?.url ?? '',
    symbolSearchUrl: server?.symbolSearchUrl ?? '',
    info: server?.info ?? '',
    numberFormat: server?.numberFormat ?? 'en-US',
    jsRendered: server?.jsRendered ?? true,
    selectorMode: server?.selectorMode ?? 'html',
    htmlSelector: server?.htmlSelector ?? '',
    htmlRules: QUOTE_FIELDS.map((field) => {
      const rule = rules.find((r) => r.field === field);
      return {
        field,
        enabled: field === 'price' || rule !== undefined,
        selector: rule?.selector ?? '',
        regex: rule?.regex ?? '',
      };
    }),
    jsonPathPrice: server ? (server.jsonPath?.price ?? '') : DEFAULT_PRICE_JSON_PATH,
    jsonPathOpen: server?.jsonPath?.open ?? '',
    jsonPathLow: server?.jsonPath?.low ?? '',
    jsonPathHigh: server?.jsonPath?.high ?? '',
    jsonPathVolume: server?.jsonPath?.volume ?? '',
    tableRules: (server?.tableRules ?? []).map((rule) => ({ ...rule, regex: rule.regex ?? '' })),
  };
}

const blankToAbsent = (text: string): string | undefined => (text.trim() === '' ? undefined : text.trim());

export function htmlRulesFromValue(
  value: QuoteServerFormValue,
): { field: string; selector: string; regex: string | null }[] {
  return value.htmlRules
    .filter((rule) => rule.enabled)
    .map((rule) => ({
      field: rule.field,
      selector: rule.selector.trim(),
      regex: rule.regex.trim() === '' ? null : rule.regex.trim(),
    }));
}

export function tableRulesFromValue(value: QuoteServerFormValue): TableRowRule[] {
  return value.tableRules.map((rule) => ({
    field: rule.field.trim(),
    rowLabel: rule.rowLabel.trim(),
    columnIndex: columnIndexOf(rule.columnIndex),
    regex: rule.regex.trim() === '' ? null : rule.regex.trim(),
  }));
}

/**
 * The server the form describes. `trim` false is the test download's form: texts as typed,
 * no validity needed; rules and paths are trimmed either way. Null when nothing can be built.
 */
export function buildQuoteServer(
  value: QuoteServerFormValue,
  options: { trim: boolean; nameOverride?: string },
): QuoteServer | null {
  const t = (text: string) => (options.trim ? text.trim() : text);
  const name = options.nameOverride ?? value.name;
  const mode = value.selectorMode;
  if (options.trim && (name.trim() === '' || (mode === 'jsonPath' && value.jsonPathPrice.trim() === ''))) {
    return null;
  }
  const server: QuoteServer = {
    name: t(name),
    url: t(value.url),
    info: (options.trim ? blankToAbsent(value.info) : value.info || undefined) ?? null,
    selectorMode: mode,
    htmlRules: mode === 'html' ? htmlRulesFromValue(value) : [],
    numberFormat: value.numberFormat,
    regex: '',
    tableRules: mode === 'table' ? tableRulesFromValue(value) : [],
    jsRendered: value.jsRendered,
  };
  const search = options.trim ? blankToAbsent(value.symbolSearchUrl) : value.symbolSearchUrl || undefined;
  if (search !== undefined) {
    server.symbolSearchUrl = search;
  }
  if (mode === 'table') {
    const selector = options.trim ? blankToAbsent(value.htmlSelector) : value.htmlSelector || undefined;
    if (selector !== undefined) {
      server.htmlSelector = selector;
    }
  }
  if (mode === 'jsonPath') {
    server.jsonPath = {
      price: value.jsonPathPrice.trim(),
      open: blankToAbsent(value.jsonPathOpen) ?? null,
      low: blankToAbsent(value.jsonPathLow) ?? null,
      high: blankToAbsent(value.jsonPathHigh) ?? null,
      volume: blankToAbsent(value.jsonPathVolume) ?? null,
    };
  }
  return server;
}

/** "Name (copy)" when free, else the first free "Name (copy N)" from 2 upward. */
export function suggestCopyName(current: string, existing: readonly string[]): string {
  const base = current.trim() || 'Server';
  const taken = new Set(existing);
  if (!taken.has(`${base} (copy)`)) {
    return `${base} (copy)`;
  }
  for (let n = 2; ; n++) {
    if (!taken.has(`${base} (copy ${n})`)) {
      return `${base} (copy ${n})`;
    }
  }
}

/** The editor's JSON header: the price read by the small path subset, or the reason it fails. */
export function evaluateSimpleJsonPath(body: string, path: string): { price: number | null; error: string | null } {
  if (path.trim() === '') {
    return { price: null, error: 'Price JSONPath is required' };
  }
  let root: unknown;
  try {
    root = JSON.parse(body);
  } catch (error) {
    return { price: null, error: error instanceof Error ? error.message : String(error) };
  }
  let value: unknown;
  try {
    value = resolveSimpleJsonPath(root, path.trim());
  } catch (error) {
    return { price: null, error: error instanceof Error ? error.message : String(error) };
  }
  if (value === undefined) {
    return { price: null, error: 'JSONPath no match' };
  }
  if (typeof value === 'number' && Number.isFinite(value)) {
    return { price: value, error: null };
  }
  if (typeof value === 'string') {
    const n = Number(value.replace(',', '.'));
    if (value.trim() !== '' && Number.isFinite(n)) {
      return { price: n, error: null };
    }
  }
  return { price: null, error: 'JSONPath value is not numeric' };
}

/** Test failures that mean the script-rendering runtime is missing. */
export function isMissingRuntimeError(error: string): boolean {
  const text = error.toLowerCase();
  return (
    text.includes('failed to start jsrendered sidecar') ||
    text.includes('node binary not found') ||
    text.includes('no such file or directory') ||
    (text.includes("'node'") && text.includes('not found'))
  );
}

/**
 * A test answer as this editor reads it: an error without text is the failure; any text is the
 * page, and an error beside it stays behind the page. Either may mean a missing runtime.
 */
export function quoteTestOutcome(
  answer: { rawBody: string; error: string | null },
  jsRendered: boolean,
): PageTestOutcome {
  const error = answer.error || null;
  return {
    body: error !== null && answer.rawBody === '' ? null : answer.rawBody,
    error,
    checkRuntime: error !== null && jsRendered && isMissingRuntimeError(error),
  };
}
