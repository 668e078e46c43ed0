/**
 * The split dialog's preview: which quotes a formula changes between two quotes' local days,
 * and how many bookings fall into those days.
 *
 *   affectedRows(quotes, start, end, 'q/2');   // [{ quote, newPrice }, ...] in time order
 */
import { evaluateSplitFormula, isValidSplitFormula } from './formula';
import { localDayText } from '../../../core/logic/local-date';
import { amountProblem } from '../../../core/logic/number-text';

export interface SplitQuote {
  id: string;
  timestamp: string;
  price: number;
}

export function localDay(timestamp: string): string | null {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return null;
  return localDayText(new Date(time));
}

/** The quotes whose local day lies from the start quote's through the end quote's, in time order. */
function quotesInRange(
  quotes: readonly SplitQuote[],
  start: SplitQuote | undefined,
  end: SplitQuote | undefined,
): SplitQuote[] {
  if (!start || !end) return [];
  const from = localDay(start.timestamp);
  const to = localDay(end.timestamp);
  if (from === null || to === null || from > to) return [];
  return quotes
    .filter((quote) => {
      const day = localDay(quote.timestamp);
      return day !== null && day >= from && day <= to;
    })
    .sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
}

export function affectedRows(
  quotes: readonly SplitQuote[],
  start: SplitQuote | undefined,
  end: SplitQuote | undefined,
  formula: string,
): { quote: SplitQuote; newPrice: number }[] {
  if (!formula.trim() || !isValidSplitFormula(formula)) return [];
  return quotesInRange(quotes, start, end)
    .map((quote) => ({ quote, newPrice: evaluateSplitFormula(formula, quote.price) }))
    .filter((row): row is { quote: SplitQuote; newPrice: number } => row.newPrice !== null);
}

export const SPLIT_RESULT_PROBLEM = 'Formula gives a new price that cannot be stored';

/**
 * Why the formula cannot be applied to the range although it reads: some new price is not a
 * number (1/q of a zero price, an overflow) or lies beyond the bound every amount keeps.
 */
export function splitResultProblem(
  quotes: readonly SplitQuote[],
  start: SplitQuote | undefined,
  end: SplitQuote | undefined,
  formula: string,
): string | null {
  if (!formula.trim() || !isValidSplitFormula(formula)) return null;
  const unstorable = quotesInRange(quotes, start, end).some((quote) => {
    const value = evaluateSplitFormula(formula, quote.price);
    return value === null || amountProblem(value) !== null;
  });
  return unstorable ? SPLIT_RESULT_PROBLEM : null;
}

/** That local moment; the year is kept as it is (no 19xx for a year below 100). */
function localMoment(y: number, m: number, d: number, h: number, mi: number, sec: number): Date {
  const date = new Date(2000, 0, 1);
  date.setFullYear(y, m - 1, d);
  date.setHours(h, mi, sec, 0);
  return date;
}

/** Local midnight of the first day and 23:59:59 of the last, as UTC ISO texts. */
export function dayBounds(startDay: string, endDay: string): { startAt: string; endAt: string } {
  const [sy, sm, sd] = startDay.split('-').map(Number);
  const [ey, em, ed] = endDay.split('-').map(Number);
  return {
    startAt: localMoment(sy, sm, sd, 0, 0, 0).toISOString(),
    endAt: localMoment(ey, em, ed, 23, 59, 59).toISOString(),
  };
}

export function affectedTransactionCount(
  transactions: readonly { date: string }[],
  startDay: string | null,
  endDay: string | null,
): number {
  if (!startDay || !endDay || startDay > endDay) return 0;
  const { startAt, endAt } = dayBounds(startDay, endDay);
  return transactions.filter((tx) => {
    let iso: string;
    if (!tx.date.includes('T')) {
      const [y, m, d] = tx.date.split('-').map(Number);
      const local = localMoment(y, m, d, 0, 0, 0);
      if (Number.isNaN(local.getTime())) return false;
      iso = local.toISOString();
    } else {
      const time = Date.parse(tx.date);
      if (Number.isNaN(time)) return false;
      iso = new Date(time).toISOString();
    }
    return iso >= startAt && iso <= endAt;
  }).length;
}
