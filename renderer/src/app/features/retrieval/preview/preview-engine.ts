/**
 * The editors' live extraction over a downloaded page: HTML rules, table rules and a small
 * JSON path subset, run in the browser on every debounced form change. It follows the
 * backend's rules closely but uses the browser's parser and regular expressions, so a preview
 * can differ from a real run in the documented places (cell text joins, number words, JSON).
 *
 *   const { matches } = evaluateHtmlRules(body, [{ field: 'price', selector: '.px', regex: null }], 'en-US');
 *   matches[0].value; // 12.5
 */
import type { TableRuleMatchOut, TableRowRule } from '../../../core/records/records.generated';

export type MatchRecord = TableRuleMatchOut;

export interface HtmlRuleInput {
  field: string;
  selector: string;
  regex: string | null;
}

export interface HtmlEvaluation {
  matches: MatchRecord[];
  error: string | null;
  selectorHtml: string[];
}

export interface TableEvaluation {
  matches: MatchRecord[];
  error: string | null;
  containerHtml: string[];
  matchedRowHtml: string[];
}

export interface JsonEvaluation {
  matches: MatchRecord[];
  error: string | null;
}

export interface ParsedStatistic {
  value: number | null;
  isPercent: boolean;
}

export function newMatchRecord(field: string, rowLabel: string): MatchRecord {
  return { field, rowLabel, matchedLabel: null, cellText: null, raw: null, value: null, isPercent: false, error: null };
}

const PLAIN_NUMBER = /^-?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
const SUFFIX_FACTORS: Record<string, number> = { k: 1e3, m: 1e6, b: 1e9, t: 1e12 };

/** A plain decimal number under the server's format: only "de…" reads "," as the decimal point. */
export function parsePlainNumber(text: string, numberFormat: string): number | null {
  const normalised = numberFormat.toLowerCase().startsWith('de')
    ? text.replaceAll('.', '').replaceAll(',', '.')
    : text.replaceAll(',', '');
  if (!PLAIN_NUMBER.test(normalised)) {
    return null;
  }
  const value = Number(normalised);
  return Number.isFinite(value) ? value : null;
}

/** Percent and k/m/b/t suffixes understood; the ex-dividend date is never a number. */
export function parseStatisticValue(field: string, text: string, numberFormat: string): ParsedStatistic {
  if (field === 'exDividendDate') {
    return { value: null, isPercent: false };
  }
  let rest = text.replace(/\s+/g, '').replaceAll('\u2212', '-');
  let isPercent = false;
  if (rest.endsWith('%')) {
    isPercent = true;
    rest = rest.slice(0, -1);
  }
  let factor = 1;
  const suffix = SUFFIX_FACTORS[rest.slice(-1).toLowerCase()];
  if (suffix !== undefined) {
    factor = suffix;
    rest = rest.slice(0, -1);
  }
  if (rest.startsWith('+')) {
    rest = rest.slice(1);
  }
  const plain = parsePlainNumber(rest, numberFormat);
  const value = plain === null ? null : plain * factor;
  return { value: value !== null && Number.isFinite(value) ? value : null, isPercent };
}

function parseDocument(text: string): Document {
  return new DOMParser().parseFromString(text, 'text/html');
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Named group for the field, else group 1, else the whole match; trimmed. */
function regexValue(match: RegExpExecArray, field: string): string {
  const named = match.groups?.[field];
  const value = named ?? (match.length > 1 ? match[1] : undefined) ?? match[0];
  return (value ?? '').trim();
}

/** Compiles with dot-matches-newline; null when the browser refuses the pattern. */
function compileDotAll(pattern: string): RegExp | null {
  try {
    return new RegExp(pattern, 's');
  } catch {
    return null;
  }
}

function textNodesJoined(element: Element): string {
  const texts: string[] = [];
  const walker = element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    texts.push(node.nodeValue ?? '');
  }
  return texts.join(' ').replace(/\s+/g, ' ').trim();
}

export function evaluateHtmlRules(text: string, rules: readonly HtmlRuleInput[], numberFormat: string): HtmlEvaluation {
  const result: HtmlEvaluation = { matches: [], error: null, selectorHtml: [] };
  if (rules.length === 0) {
    result.error = 'HTML field rules are required';
    return result;
  }
  const doc = parseDocument(text);
  for (const rule of rules) {
    const record = newMatchRecord(rule.field, rule.selector);
    result.matches.push(record);
    try {
      if (rule.selector.trim() === '') {
        record.error = 'CSS selector is required';
        continue;
      }
      let element: Element | null;
      try {
        element = doc.querySelector(rule.selector);
      } catch {
        record.error = 'Invalid CSS selector';
        continue;
      }
      if (!element) {
        record.error = 'Selector not found';
        continue;
      }
      result.selectorHtml.push(element.outerHTML);
      record.cellText = textNodesJoined(element);
      let valueText = record.cellText;
      if (rule.regex && rule.regex.trim() !== '') {
        const pattern = compileDotAll(rule.regex);
        if (!pattern) {
          record.error = 'Invalid regex';
          continue;
        }
        const match = pattern.exec(record.cellText);
        if (!match) {
          record.error = 'Regex no match';
          continue;
        }
        valueText = regexValue(match, rule.field);
      }
      if (valueText === '') {
        record.error = 'Selected value is empty';
        continue;
      }
      record.raw = valueText;
      const parsed = parseStatisticValue(rule.field, valueText, numberFormat);
      record.value = parsed.value;
      record.isPercent = parsed.isPercent;
    } catch (error) {
      record.error = errorText(error);
    }
  }
  return result;
}

/** The whole text content split at white space and joined with single blanks. */
function cellText(cell: Element): string {
  return (cell.textContent ?? '').split(/\s+/).filter(Boolean).join(' ');
}

function rowCells(row: Element): Element[] {
  return Array.from(row.children).filter((child) => child.tagName === 'TD' || child.tagName === 'TH');
}

export function evaluateTableRules(
  text: string,
  containerSelector: string | null,
  rules: readonly TableRowRule[],
  numberFormat: string,
): TableEvaluation {
  const result: TableEvaluation = { matches: [], error: null, containerHtml: [], matchedRowHtml: [] };
  const selector = containerSelector?.trim() || 'table';
  const doc = parseDocument(text);
  let containers: Element[];
  try {
    containers = Array.from(doc.querySelectorAll(selector));
  } catch {
    result.error = 'Invalid CSS selector';
    return result;
  }
  if (containers.length === 0) {
    result.error = 'Selector not found';
    return result;
  }
  result.containerHtml = containers.map((container) => container.outerHTML);
  const rows = containers.flatMap((container) =>
    container.tagName === 'TR' ? [container] : Array.from(container.querySelectorAll('tr')),
  );
  for (const rule of rules) {
    const record = newMatchRecord(rule.field, rule.rowLabel);
    result.matches.push(record);
    const label = rule.rowLabel.trim().toLowerCase();
    if (label === '') {
      record.error = 'Row label is empty';
      continue;
    }
    const row = rows.find((candidate) => {
      const first = rowCells(candidate)[0];
      return (first ? cellText(first) : '').toLowerCase().includes(label);
    });
    if (!row) {
      record.error = 'Row not found';
      continue;
    }
    result.matchedRowHtml.push(row.outerHTML);
    const cells = rowCells(row);
    record.matchedLabel = cells[0] ? cellText(cells[0]) : '';
    const cell = cells[rule.columnIndex];
    if (!cell) {
      record.error = `Column out of range (index ${rule.columnIndex}, row has ${cells.length} cells)`;
      continue;
    }
    record.cellText = cellText(cell);
    let valueText = record.cellText;
    const patternText = rule.regex?.trim() ?? '';
    if (patternText !== '') {
      const pattern = compileDotAll(patternText);
      if (!pattern) {
        record.error = 'Invalid regex';
        continue;
      }
      const match = pattern.exec(record.cellText);
      if (!match) {
        record.error = 'Regex no match';
        continue;
      }
      valueText = regexValue(match, rule.field);
    }
    record.raw = valueText;
    const parsed = parseStatisticValue(rule.field, valueText, numberFormat);
    record.value = parsed.value;
    record.isPercent = parsed.isPercent;
  }
  return result;
}

const PATH_STEP = /\.([A-Za-z_$][A-Za-z0-9_$-]*)|\[(-?\d+)\]/g;

/**
 * The editors' small path subset: "$", then ".name" and "[index]" steps anywhere in the text
 * (negative indexes count from the end); anything else is skipped. Undefined is "no match".
 */
export function resolveSimpleJsonPath(root: unknown, path: string): unknown {
  if (!path.startsWith('$')) {
    throw new Error('JSONPath must start with $');
  }
  let current: unknown = root;
  for (const step of path.slice(1).matchAll(PATH_STEP)) {
    if (current === undefined) {
      return undefined;
    }
    if (step[1] !== undefined) {
      current =
        current !== null && typeof current === 'object' && Object.hasOwn(current, step[1])
          ? (current as Record<string, unknown>)[step[1]]
          : undefined;
    } else {
      if (!Array.isArray(current)) {
        return undefined;
      }
      const index = Number(step[2]);
      current = current[index < 0 ? current.length + index : index];
    }
  }
  return current;
}

export function evaluateJsonPaths(
  text: string,
  paths: Readonly<Record<string, string | null | undefined>>,
  keys: readonly string[],
  numberFormat: string,
): JsonEvaluation {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch (error) {
    return { matches: [], error: `Invalid JSON: ${errorText(error)}` };
  }
  const matches: MatchRecord[] = [];
  for (const key of keys) {
    const path = (paths[key] ?? '').trim();
    if (path === '') {
      continue;
    }
    const record = newMatchRecord(key, path);
    matches.push(record);
    let value: unknown;
    try {
      value = resolveSimpleJsonPath(root, path);
    } catch (error) {
      record.error = String(error);
      continue;
    }
    if (value === undefined) {
      record.error = 'JSONPath no match';
    } else if (value === null) {
      // An empty value: neither a number nor a failure.
    } else if (typeof value === 'number') {
      record.raw = String(value);
      record.value = key !== 'exDividendDate' && Number.isFinite(value) ? value : null;
    } else if (typeof value === 'string') {
      record.raw = value;
      const parsed = parseStatisticValue(key, value, numberFormat);
      record.value = parsed.value;
      record.isPercent = parsed.isPercent;
    } else {
      record.error = 'JSONPath must resolve to a scalar value';
    }
  }
  return { matches, error: null };
}

/** The page address for the system browser; only the first of each placeholder is filled. */
export function buildBrowserUrl(pattern: string, symbol: string, now: Date = new Date()): string | null {
  const url = pattern.trim();
  const sym = symbol.trim();
  if (url === '' || sym === '') {
    return null;
  }
  const two = (n: number) => String(n).padStart(2, '0');
  return url
    .replace('{symbol}', () => encodeURIComponent(sym))
    .replace('{day}', two(now.getDate()))
    .replace('{month}', two(now.getMonth() + 1))
    .replace('{year}', String(now.getFullYear()))
    .replace('{hour}', two(now.getHours()))
    .replace('{minute}', two(now.getMinutes()));
}

export function formatBodySize(length: number): string {
  return length < 1024 ? `${length} B` : `${(length / 1024).toFixed(2)} KB`;
}

export function looksLikeJson(text: string): boolean {
  const start = text.trimStart();
  return start.startsWith('{') || start.startsWith('[');
}

/** Every occurrence of the term in a text node under the body adds the node's parent once. */
export function findElementsContainingText(text: string, term: string): Element[] {
  const doc = parseDocument(text);
  const needle = term.toLowerCase();
  const hits: Element[] = [];
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const haystack = (node.nodeValue ?? '').toLowerCase();
    const parent = node.parentElement;
    if (!parent || needle === '') {
      continue;
    }
    for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) {
      hits.push(parent);
    }
  }
  return hits;
}

function escapeIdent(text: string): string {
  return text.replace(/[^A-Za-z0-9_-]/g, (c) => `\\${c}`);
}

function ownSelector(element: Element): string | null {
  if (element.id) {
    return `#${escapeIdent(element.id)}`;
  }
  const classes = Array.from(element.classList);
  return classes.length > 0 ? `.${classes.map(escapeIdent).join('.')}` : null;
}

/** Selectors for an element: its table first, then ids and chains of the nearest marked ancestors. */
export function suggestSelectors(element: Element): string[] {
  const out: string[] = [];
  const add = (selector: string | null) => {
    if (selector && !out.includes(selector)) {
      out.push(selector);
    }
  };
  const table = element.closest('table');
  if (table) {
    add(ownSelector(table));
    add('table');
  }
  const collected: Element[] = [];
  for (let node: Element | null = element; node && collected.length < 3; node = node.parentElement) {
    if (node.id || node.classList.length > 0) {
      collected.push(node);
    }
  }
  for (const node of collected) {
    if (node.id) {
      add(`#${escapeIdent(node.id)}`);
    }
  }
  for (let n = 1; n <= collected.length; n++) {
    add(
      collected
        .slice(0, n)
        .reverse()
        .map((node) => ownSelector(node))
        .join(' '),
    );
  }
  return out;
}

export const htmlFieldHelpTooltip = [
  'CSS selectors: read the first matching element, including its descendant text.',
  '.price matches an element with class "price".',
  '.quote .price matches a "price" element inside a "quote" element.',
  '[data-field="price"] matches an attribute with the exact value "price".',
  '',
  'Regex is optional: leave it blank to use the selected text directly.',
  '([\\d.,]+) extracts a numeric value, such as 123.45.',
  'Price:\\s*([\\d.,]+) extracts the value after "Price:", allowing spaces.',
  'Parentheses capture the value in group 1. A group named for the field takes priority; otherwise group 1 is used, or the whole match if no group is present. Named groups are not required.',
].join('\n');
