/**
 * Pure parts of the historical import server form: building the server and the form's own
 * re-extraction of rows from a downloaded text (no sorting, no de-duplication; it differs from
 * the real import on purpose in how it reads times and numbers).
 *
 *   const { rows, error } = extractHistoricalRows(rawText, server);
 */
import type { ImportServer } from '../../../core/records/front-records';
import type { HistoricalQuoteRowOut } from '../../../core/records/records.generated';

export interface ImportServerFormValue {
  name: string;
  url: string;
  info: string;
  symbolSearchUrl: string;
  numberFormat: string;
  format: string;
  timeField: string;
  priceField: string;
  openField: string;
  lowField: string;
  highField: string;
  volumeField: string;
}

export function initialImportFormValue(server?: ImportServer | null): ImportServerFormValue {
  return {
    name: server?.name ?? '',
    url: server?.url ?? '',
    info: server?.info ?? '',
    symbolSearchUrl: server?.symbolSearchUrl ?? '',
    numberFormat: server?.numberFormat ?? 'en-US',
    format: server?.format ?? 'json',
    timeField: server?.timeField ?? '',
    priceField: server?.priceField ?? '',
    openField: server?.openField ?? '',
    lowField: server?.lowField ?? '',
    highField: server?.highField ?? '',
    volumeField: server?.volumeField ?? '',
  };
}

/** Null when name or URL is blank, or, when required, the time or price field. Interval is always "1d". */
export function buildImportServer(value: ImportServerFormValue, requireExtraction: boolean): ImportServer | null {
  const name = value.name.trim();
  const url = value.url.trim();
  const timeField = value.timeField.trim();
  const priceField = value.priceField.trim();
  if (name === '' || url === '' || (requireExtraction && (timeField === '' || priceField === ''))) {
    return null;
  }
  const server: ImportServer = {
    name,
    url,
    numberFormat: value.numberFormat,
    format: value.format,
    interval: '1d',
    timeField,
    priceField,
  };
  const optional = {
    info: value.info,
    symbolSearchUrl: value.symbolSearchUrl,
    openField: value.openField,
    lowField: value.lowField,
    highField: value.highField,
    volumeField: value.volumeField,
  };
  for (const [key, text] of Object.entries(optional)) {
    if (text.trim() !== '') {
      (server as unknown as Record<string, string>)[key] = text.trim();
    }
  }
  return server;
}

const MISSING = Symbol('missing');
type Found = unknown | typeof MISSING;

/** "a.b[0].c": names must exist on objects, indexes within arrays; anything else is missing. */
function readDotted(root: unknown, path: string): Found {
  let current: unknown = root;
  for (const segment of path.split('.')) {
    if (segment.trim() === '') {
      continue;
    }
    const shape = /^([^[]*)((?:\[\d+\])*)$/.exec(segment);
    if (!shape) {
      return MISSING;
    }
    const [, name, indexes] = shape;
    if (name !== '') {
      if (current === null || typeof current !== 'object' || Array.isArray(current) || !Object.hasOwn(current, name)) {
        return MISSING;
      }
      current = (current as Record<string, unknown>)[name];
    }
    for (const index of indexes.matchAll(/\[(\d+)\]/g)) {
      const i = Number(index[1]);
      if (!Array.isArray(current) || i >= current.length) {
        return MISSING;
      }
      current = current[i];
    }
  }
  return current;
}

/** A series by path; "[]" maps the part after it over the array selected by the part before. */
export function resolveSeries(root: unknown, rawPath: string): unknown[] | null {
  const path = rawPath.trim();
  if (path === '') {
    return null;
  }
  const split = path.indexOf('[]');
  if (split >= 0) {
    const before = path.slice(0, split).replace(/\.$/, '');
    const after = path.slice(split + 2).replace(/^\./, '');
    const array = before === '' ? root : readDotted(root, before);
    if (!Array.isArray(array)) {
      return null;
    }
    const out: unknown[] = [];
    for (const element of array) {
      const value = after === '' ? element : readDotted(element, after);
      if (value === MISSING) {
        return null;
      }
      out.push(value);
    }
    return out;
  }
  const value = readDotted(root, path);
  if (value === MISSING) {
    return null;
  }
  return Array.isArray(value) ? value : [value];
}

function epochToIso(n: number): string {
  return new Date(n > 10_000_000_000 ? n : n * 1000).toISOString();
}

/** Epoch seconds or milliseconds, a plain date at 00:00 UTC, or any date-time text. */
export function parseTimestamp(value: unknown): string | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? epochToIso(value) : null;
  }
  if (typeof value !== 'string') {
    return null;
  }
  const text = value.trim();
  if (/^\d{4}-\d{2}-\d{2}$/.test(text)) {
    const date = new Date(`${text}T00:00:00Z`);
    return Number.isNaN(date.getTime()) ? null : date.toISOString();
  }
  if (/^\d+$/.test(text)) {
    return epochToIso(Number(text));
  }
  for (const candidate of [text, `${text}Z`]) {
    const date = new Date(candidate);
    if (text !== '' && !Number.isNaN(date.getTime())) {
      return date.toISOString();
    }
  }
  return null;
}

function separatorsFor(locale: string): { group: string; decimal: string } | null {
  try {
    const parts = new Intl.NumberFormat(locale).formatToParts(1111.1);
    return {
      group: parts.find((p) => p.type === 'group')?.value ?? ',',
      decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
    };
  } catch {
    return null;
  }
}

/** A number under the locale's own separators; the leading numeric part is read. */
export function parseLocaleNumber(value: unknown, locale: string): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) ? value : null;
  }
  if (typeof value !== 'string') {
    return null;
  }
  let text = value.trim();
  if (text === '') {
    return null;
  }
  const separators = separatorsFor(locale);
  if (separators) {
    text = text.split(separators.group).join('');
    // Some locales group with a narrow no-break space; plain spaces are typed for it.
    if (/\s/.test(separators.group)) {
      text = text.replace(/\s/g, '');
    }
    text = text.replace(separators.decimal, '.');
  } else {
    text = text.replaceAll(',', '.');
  }
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : null;
}

export interface ExtractionResult {
  rows: HistoricalQuoteRowOut[];
  error: string | null;
}

function splitCsvLine(line: string, delimiter: string): string[] {
  const cells: string[] = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (quoted) {
      if (c === '"' && line[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === delimiter) {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += c;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function extractCsv(text: string, server: ImportServer): ExtractionResult {
  const lines = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  const header = lines[0] ?? '';
  const delimiter = header.includes(';') ? ';' : ',';
  const headers = splitCsvLine(header, delimiter).map((h) => h.toLowerCase());
  const column = (field: string | undefined) => (field ? headers.indexOf(field.trim().toLowerCase()) : -1);
  const time = column(server.timeField);
  if (time < 0) {
    return { rows: [], error: `No match found for time field/path: ${server.timeField}` };
  }
  const price = column(server.priceField);
  if (price < 0) {
    return { rows: [], error: `No match found for price field/path: ${server.priceField}` };
  }
  const optional = {
    open: column(server.openField),
    low: column(server.lowField),
    high: column(server.highField),
    volume: column(server.volumeField),
  };
  const rows: HistoricalQuoteRowOut[] = [];
  for (const line of lines.slice(1)) {
    const cells = splitCsvLine(line, delimiter);
    const timestamp = parseTimestamp(cells[time]);
    const value = parseLocaleNumber(cells[price], server.numberFormat);
    if (timestamp === null || value === null) {
      continue;
    }
    const at = (index: number) => (index >= 0 ? parseLocaleNumber(cells[index], server.numberFormat) : null);
    rows.push({
      timestamp,
      price: value,
      open: at(optional.open),
      low: at(optional.low),
      high: at(optional.high),
      volume: at(optional.volume),
      error: null,
    });
  }
  return { rows, error: null };
}

function extractJson(text: string, server: ImportServer): ExtractionResult {
  let root: unknown;
  try {
    root = JSON.parse(text);
  } catch (error) {
    return {
      rows: [],
      error: `Historical JSON parse failed: ${error instanceof Error ? error.message : String(error)}`,
    };
  }
  const times = resolveSeries(root, server.timeField);
  if (!times) {
    return { rows: [], error: `No match found for time field/path: ${server.timeField}` };
  }
  const prices = resolveSeries(root, server.priceField);
  if (!prices) {
    return { rows: [], error: `No match found for price field/path: ${server.priceField}` };
  }
  const series = (path: string | undefined) => (path && path.trim() !== '' ? resolveSeries(root, path) : null);
  const open = series(server.openField);
  const low = series(server.lowField);
  const high = series(server.highField);
  const volume = series(server.volumeField);
  const rows: HistoricalQuoteRowOut[] = [];
  const count = Math.max(times.length, prices.length);
  for (let i = 0; i < count; i++) {
    if (times[i] === undefined || prices[i] === undefined) {
      continue;
    }
    const timestamp = parseTimestamp(times[i]);
    const price = parseLocaleNumber(prices[i], server.numberFormat);
    if (timestamp === null || price === null) {
      continue;
    }
    const at = (values: unknown[] | null) => (values ? parseLocaleNumber(values[i], server.numberFormat) : null);
    rows.push({ timestamp, price, open: at(open), low: at(low), high: at(high), volume: at(volume), error: null });
  }
  return { rows, error: null };
}

export function extractHistoricalRows(text: string, server: ImportServer): ExtractionResult {
  return server.format === 'csv' ? extractCsv(text, server) : extractJson(text, server);
}
