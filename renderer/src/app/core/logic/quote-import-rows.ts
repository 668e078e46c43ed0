/**
 * The rows of a quote import, whichever source they come from (a CSV file, a downloaded
 * history): their details text, the duplicate marking against stored quotes, the duplicate
 * question's text and the quote a row writes.
 *
 *   const marked = markDuplicates(toImportRows(downloaded, item), new Map([[item.id, stored]]));
 *   const rows = marked.filter((row) => !row.duplicateExactMatch).map(storedQuoteOf);
 */
import type {
  HistoricalQuoteRowOut,
  InvestmentItem,
  QuoteHistoryRow,
  QuoteHistoryRowIn,
} from '../records/records.generated';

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
  /** Why the import skips the row (an unreadable date or price); the preview lists it as invalid. */
  error?: string | null;
  rawPrice?: number;
  rawOpen?: number | null;
  rawLow?: number | null;
  rawHigh?: number | null;
  currencyValue?: number;
  duplicateId?: string;
  duplicatePreviousDetails?: string;
  duplicateExactMatch?: boolean;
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
    error: row.error ?? null,
  }));
}

/**
 * Why a row cannot be stored, in the words of the CSV import's row errors; null for a row the
 * import takes. The preview counts these rows as invalid because the import skips them.
 */
export function importRowProblem(
  row: Pick<ImportQuoteRow, 'itemId' | 'timestamp' | 'price'> & { error?: string | null },
): string | null {
  if (row.error) return row.error;
  if (!row.timestamp) return 'Invalid date/time';
  if (typeof row.price !== 'number' || !Number.isFinite(row.price)) return 'Invalid price';
  if (!row.itemId) return 'Missing symbol';
  return null;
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

/** The instant as UTC ISO text; a text that is no date stays as it is. */
export function isoText(timestamp: string): string {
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

/** What the duplicate marking reads of a row; a row with an error is never marked. */
export interface DuplicateCandidate {
  itemId: string | null;
  timestamp: string | null;
  price: number | null;
  open: number | null;
  low: number | null;
  high: number | null;
  volume: number | null;
  error?: string | null;
  duplicateId?: string;
  duplicatePreviousDetails?: string;
  duplicateExactMatch?: boolean;
}

/**
 * Gives each row that meets a stored quote of its item at the same instant that quote's id,
 * details and exactness.
 */
export function markDuplicates<T extends DuplicateCandidate>(
  rows: readonly T[],
  storedByItem: ReadonlyMap<string, readonly QuoteHistoryRow[]>,
): T[] {
  const index = new Map<string, QuoteHistoryRow>();
  for (const [itemId, quotes] of storedByItem) {
    for (const quote of quotes) {
      index.set(`${itemId}|${isoText(quote.timestamp)}`, quote);
    }
  }
  return rows.map((row) => {
    const match =
      !row.error && row.itemId && row.timestamp ? index.get(`${row.itemId}|${isoText(row.timestamp)}`) : undefined;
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

export function duplicateMessage(row: ImportQuoteRow): string {
  const v = (value: number | null | undefined) => (value === null || value === undefined ? 'n/a' : String(value));
  return (
    `Duplicate quote for ${row.symbol} (line ${row.line}) - date: ${row.timestamp || 'n/a'}, price: ${v(row.price)}, ` +
    `open: ${v(row.open)}, low: ${v(row.low)}, high: ${v(row.high)}, volume: ${v(row.volume)}`
  );
}
