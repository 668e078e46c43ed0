/**
 * Pure parts of the historical import: dates of the dialog, the weekend filter, currency
 * conversion and the preview rows. The rows themselves live in core/logic/quote-import-rows.
 *
 *   const { rows, dropped } = dropWeekendRows(downloaded);
 *   const preview = previewOf(markDuplicates(toImportRows(rows, item), stored), dropped);
 */
import { localDayText, parseLocalDay } from '../../../core/logic/local-date';
import { type ImportQuoteRow, importRowProblem, isoText, quoteDetails } from '../../../core/logic/quote-import-rows';
import type { QuoteHistoryRow } from '../../../core/records/records.generated';
import type {
  PreviewRow,
  PreviewTotals,
} from '../../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';

const ISO_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Exactly YYYY-MM-DD of a real calendar day, as a local date (a year below 100 kept). */
export function parseIsoDate(text: string): Date | null {
  return ISO_DAY.test(text) ? parseLocalDay(text) : null;
}

export function formatDate(date: Date): string {
  return localDayText(date);
}

/** The same day number months away; a day the month lacks runs over (31 March - 1 month = 2/3 March). */
export function shiftMonths(date: Date, months: number): Date {
  const shifted = new Date(date.getTime());
  shifted.setFullYear(date.getFullYear(), date.getMonth() + months, date.getDate());
  shifted.setHours(0, 0, 0, 0);
  return shifted;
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
    // An unreadable row has no price to convert; it stays, to be counted as invalid.
    if (importRowProblem(row) !== null) {
      return row;
    }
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

export function previewOf(
  rows: readonly ImportQuoteRow[],
  ignoredWeekends: number | undefined,
): { rows: PreviewRow[]; totals: PreviewTotals } {
  const totals: PreviewTotals = { valid: 0, duplicates: 0, unchanged: 0, invalid: 0 };
  if (ignoredWeekends !== undefined) {
    totals.ignoredWeekends = ignoredWeekends;
  }
  const preview = rows.map((row): PreviewRow => {
    const problem = importRowProblem(row);
    if (problem !== null) {
      totals.invalid++;
      return {
        line: row.line,
        symbol: row.symbol,
        // An unreadable row has only its date text as sent; a price of it would be made up.
        details: row.error ? row.timestamp || '(no date)' : quoteDetails(row),
        status: 'invalid',
        message: problem,
        previousDetails: null,
      };
    }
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
