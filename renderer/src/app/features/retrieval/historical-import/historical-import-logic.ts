/**
 * Pure parts of the historical import: dates of the dialog, the weekend filter, currency
 * conversion, duplicate marking and the preview rows.
 *
 *   const { rows, dropped } = dropWeekendRows(downloaded);
 *   const marked = markDuplicates(toImportRows(rows, item), stored);
 */
import type {
  HistoricalQuoteRowOut,
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
} from '../../../core/records/records.generated';
import type {
  PreviewRow,
  PreviewTotals,
} from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';

export interface ImportQuoteRow {
  kind: 'quote';
  line: number;
  symbol: string;
  itemId: string;
  timestamp: string;
  price: number;
  open: number | null;
  low: number | null;
  high: number | null;
  volume: number | null;
  rawPrice?: number;
  rawOpen?: number | null;
  rawLow?: number | null;
  rawHigh?: number | null;
  currencyValue?: number;
  duplicateId?: string;
  duplicatePreviousDetails?: string;
  duplicateExactMatch?: boolean;
}

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Exactly YYYY-MM-DD of a real calendar day, as a local date. */
export function parseIsoDate(text: string): Date | null {
  const match = ISO_DAY.exec(text);
  if (!match) {
    return null;
  }
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const date = new Date(y, m - 1, d);
  return date.getFullYear() === y && date.getMonth() === m - 1 && date.getDate() === d ? date : null;
}

export function formatDate(date: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** The same day number months away; a day the month lacks runs over (31 March - 1 month = 2/3 March). */
export function shiftMonths(date: Date, months: number): Date {
  return new Date(date.getFullYear(), date.getMonth() + months, date.getDate());
}

/**
 * Drops Saturday and Sunday rows. The day is the local calendar day of the timestamp, the same
 * zone in which date-only history was placed at 20:00, so a Friday quote stays a Friday west
 * of UTC. A timestamp that does not parse stays.
 */
export function dropWeekendRows<T extends { timestamp: string }>(rows: readonly T[]): { rows: T[]; dropped: number } {
  const kept = rows.filter((row) => {
    const date = new Date(row.timestamp);
    if (Number.isNaN(date.getTime())) {
      return true;
    }
    const day = date.getDay();
    return day !== 0 && day !== 6;
  });
  return { rows: kept, dropped: rows.length - kept.length };
}

export function toImportRows(
  rows: readonly HistoricalQuoteRowOut[],
  item: Pick<InvestmentItem, 'id' | 'symbol'>,
): ImportQuoteRow[] {
  return rows.map((row, index) => ({
    kind: 'quote',
    line: index + 1,
    symbol: item.symbol,
    itemId: item.id,
    timestamp: row.timestamp,
    price: row.price,
    open: row.open,
    low: row.low,
    high: row.high,
    volume: row.volume,
  }));
}

/** The quote a row writes: over its duplicate when it has one, else as a new quote. */
export function storedQuoteOf(row: ImportQuoteRow): QuoteHistoryRowIn {
  return {
    id: row.duplicateId ?? '',
    item_id: row.itemId,
    timestamp: row.timestamp,
    price: row.price,
    open: row.open,
    low: row.low,
    high: row.high,
    volume: row.volume,
  };
}

/**
 * Multiplies prices by the latest currency quote not after each row (ISO text comparison,
 * finite positive rates only). Throws when a row has no rate, so nothing is half converted.
 */
export function multiplyQuotesByCurrencyItem(
  rows: readonly ImportQuoteRow[],
  currencyQuotes: readonly QuoteHistoryRow[],
): ImportQuoteRow[] {
  const rates = currencyQuotes
    .filter((quote) => Number.isFinite(quote.price) && quote.price > 0)
    .map((quote) => ({ at: isoText(quote.timestamp), price: quote.price }))
    .sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  return rows.map((row) => {
    const at = isoText(row.timestamp);
    let rate: number | undefined;
    for (const candidate of rates) {
      if (candidate.at <= at) {
        rate = candidate.price;
      } else {
        break;
      }
    }
    if (rate === undefined) {
      throw new Error(`No currency quote on or before ${row.timestamp}`);
    }
    const times = (value: number | null) => (value === null ? null : value * rate!);
    return {
      ...row,
      rawPrice: row.price,
      rawOpen: row.open,
      rawLow: row.low,
      rawHigh: row.high,
      currencyValue: rate,
      price: row.price * rate,
      open: times(row.open),
      low: times(row.low),
      high: times(row.high),
    };
  });
}

function isoText(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toISOString();
}

const withValue = (label: string, value: number | null | undefined) =>
  value === null || value === undefined ? '' : `, ${label} ${value}`;

/** "2026-01-05T20:00:00.000Z price 10, open 9" and the conversion form with raw and converted values. */
export function quoteDetails(row: {
  timestamp: string;
  price: number;
  open?: number | null;
  low?: number | null;
  high?: number | null;
  volume?: number | null;
  rawPrice?: number;
  rawOpen?: number | null;
  rawLow?: number | null;
  rawHigh?: number | null;
  currencyValue?: number;
}): string {
  const time = isoText(row.timestamp);
  let text: string;
  if (row.currencyValue !== undefined) {
    text =
      `${time} raw price ${row.rawPrice}${withValue('open', row.rawOpen)}${withValue('low', row.rawLow)}${withValue('high', row.rawHigh)}` +
      `; currency ${row.currencyValue}` +
      `; converted price ${row.price}${withValue('open', row.open)}${withValue('low', row.low)}${withValue('high', row.high)}`;
  } else {
    text = `${time} price ${row.price}${withValue('open', row.open)}${withValue('low', row.low)}${withValue('high', row.high)}`;
  }
  return text + withValue('volume', row.volume);
}

const same = (a: number | null | undefined, b: number | null | undefined) => (a ?? null) === (b ?? null);

/** Gives each row that meets a stored quote at the same instant its id, details and exactness. */
export function markDuplicates(rows: readonly ImportQuoteRow[], stored: readonly QuoteHistoryRow[]): ImportQuoteRow[] {
  const byTime = new Map<string, QuoteHistoryRow>();
  for (const quote of stored) {
    byTime.set(isoText(quote.timestamp), quote);
  }
  return rows.map((row) => {
    const match = byTime.get(isoText(row.timestamp));
    if (!match) {
      return row;
    }
    return {
      ...row,
      duplicateId: match.id,
      duplicatePreviousDetails: quoteDetails(match),
      duplicateExactMatch:
        match.price === row.price &&
        same(match.open, row.open) &&
        same(match.low, row.low) &&
        same(match.high, row.high) &&
        same(match.volume, row.volume),
    };
  });
}

export function previewOf(
  rows: readonly ImportQuoteRow[],
  ignoredWeekends: number | undefined,
): { rows: PreviewRow[]; totals: PreviewTotals } {
  const totals: PreviewTotals = { valid: 0, duplicates: 0, unchanged: 0, invalid: 0 };
  if (ignoredWeekends !== undefined) {
    totals.ignoredWeekends = ignoredWeekends;
  }
  const preview = rows.map((row): PreviewRow => {
    const status = row.duplicateId === undefined ? 'ok' : row.duplicateExactMatch ? 'unchanged' : 'duplicate';
    if (status === 'ok') {
      totals.valid++;
    } else if (status === 'duplicate') {
      totals.duplicates++;
    } else {
      totals.unchanged++;
    }
    return {
      line: row.line,
      symbol: row.symbol,
      details: quoteDetails(row),
      status,
      previousDetails: row.duplicatePreviousDetails ?? null,
    };
  });
  return { rows: preview, totals };
}

export function duplicateMessage(row: ImportQuoteRow): string {
  const v = (value: number | null | undefined) => (value === null || value === undefined ? 'n/a' : String(value));
  return (
    `Duplicate quote for ${row.symbol} (line ${row.line}) - date: ${row.timestamp || 'n/a'}, price: ${v(row.price)}, ` +
    `open: ${v(row.open)}, low: ${v(row.low)}, high: ${v(row.high)}, volume: ${v(row.volume)}`
  );
}
