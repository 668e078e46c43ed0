/**
 * The statement tab's rows: the filter words, the next due date of a template (the same
 * month-end clamping in UTC as the backend's generation), sorting, and the footer figures.
 *
 *   const filter = parseTransactionFilter('type:sell fee');
 *   nextRecurringDueDate(template);   // "2027-02-28"
 */
import type { RecurringTransaction, Transaction } from '../../../core/records/records.generated';
import { transactionsUpTo } from '../../../core/logic/portfolio-math';
import { fixedText } from '../../../shared/format/intl-formats';
import { calculatePositionSummary, sortedByDate } from '../../../core/logic/position-formulas';

export interface TransactionFilter {
  types: Set<string>;
  notes: string[];
}

const TYPE_WORDS: Record<string, string> = {
  buy: 'buy',
  b: 'buy',
  sell: 'sell',
  s: 'sell',
  dividend: 'dividend',
  div: 'dividend',
  d: 'dividend',
  credit: 'credit',
  cr: 'credit',
  '+': 'credit',
  debit: 'debit',
  dr: 'debit',
  '-': 'debit',
};

export function parseTransactionFilter(query: string): TransactionFilter {
  const filter: TransactionFilter = { types: new Set(), notes: [] };
  for (const raw of query.toLowerCase().trim().split(/\s+/).filter(Boolean)) {
    const word = raw.startsWith('type:') ? raw.slice(5) : raw;
    if (word in TYPE_WORDS) {
      filter.types.add(TYPE_WORDS[word]);
    } else if (word !== '') {
      filter.notes.push(word);
    }
  }
  return filter;
}

export function matchesTransactionFilter(
  row: { type: string; notes: string | null | undefined },
  filter: TransactionFilter,
): boolean {
  if (filter.types.size > 0 && !filter.types.has(row.type)) {
    return false;
  }
  const notes = (row.notes ?? '').toLowerCase();
  return filter.notes.every((word) => notes.includes(word));
}

/** A ten-character date is midnight UTC of that day; other texts as RFC 3339. */
export function parseRecurringDate(value: string | null | undefined): number | null {
  if (!value) return null;
  const time = /^\d{4}-\d{2}-\d{2}$/.test(value) ? Date.parse(`${value}T00:00:00Z`) : Date.parse(value);
  return Number.isNaN(time) ? null : time;
}

const DAY_MS = 86_400_000;

/** Date.UTC without its 19xx reading of years below 100. */
function utcDay(year: number, month: number, day: number): number {
  const date = new Date(0);
  date.setUTCFullYear(year, month, day);
  return date.getTime();
}

function daysInMonth(year: number, month: number): number {
  return new Date(utcDay(year, month + 1, 0)).getUTCDate();
}

/** One period later; a day the target month lacks becomes its last day (31 Jan -> 28 Feb). */
export function addRecurringInterval(time: number, frequency: string): number | null {
  if (frequency === 'weekly') {
    return time + 7 * DAY_MS;
  }
  if (frequency !== 'monthly' && frequency !== 'yearly') {
    return null;
  }
  const date = new Date(time);
  const months = date.getUTCFullYear() * 12 + date.getUTCMonth() + (frequency === 'monthly' ? 1 : 12);
  const year = Math.floor(months / 12);
  const month = months - year * 12;
  const day = Math.min(date.getUTCDate(), daysInMonth(year, month));
  const timeOfDay = time - utcDay(date.getUTCFullYear(), date.getUTCMonth(), date.getUTCDate());
  return utcDay(year, month, day) + timeOfDay;
}

export function nextRecurringDueDate(
  template: Pick<RecurringTransaction, 'start_date' | 'end_date' | 'last_generated_date' | 'frequency'>,
): string | null {
  const start = parseRecurringDate(template.start_date);
  if (start === null) return null;
  const last = parseRecurringDate(template.last_generated_date);
  const candidate = last === null ? start : addRecurringInterval(last, template.frequency);
  if (candidate === null) return null;
  const end = parseRecurringDate(template.end_date);
  if (end !== null && candidate > end) return null;
  return new Date(candidate).toISOString().slice(0, 10);
}

/** The Clearing Account's list without the credit/debit entries whose partner is listed too. */
export function withoutLinkedCashPairs<T extends Pick<Transaction, 'id' | 'type' | 'mirror_tx_id'>>(
  transactions: readonly T[],
): T[] {
  const ids = new Set(transactions.map((tx) => tx.id));
  return transactions.filter(
    (tx) => !((tx.type === 'credit' || tx.type === 'debit') && tx.mirror_tx_id !== null && ids.has(tx.mirror_tx_id)),
  );
}

export interface FooterFigures {
  units: number;
  buyInPrice: number | null;
  buyInAmount: number;
  breakEvenPrice: number | null;
  breakEvenAmount: number;
  totals: {
    units: number;
    price: number | null;
    amount: number | null;
    date: string | null;
    transactionResult: FooterResult | null;
    investmentResult: FooterResult | null;
  } | null;
}

export interface FooterResult {
  pct: number;
  abs: number;
  tooltip: string;
}

/** The four-line tooltip of a shown result, numbers in `locale`; the cost label follows from the title. */
export function resultTooltip(
  title: string,
  result: { pct: number; abs: number },
  price: { label: string; value: number; note: string },
  cost: { value: number; note: string },
  locale?: string,
): string {
  const f2 = (v: number) => fixedText(v, 2, 2, locale);
  const f4 = (v: number) => fixedText(v, 4, 4, locale);
  const costLabel =
    title === 'Investment Result' ? 'Adj. FIFO Cost' : title === 'Simulated Gain/Loss' ? 'Cost' : 'FIFO Cost';
  const noted = (value: string, note: string) => (note ? `${value} ${note}` : value);
  return [
    `${title}: ${f2(result.pct)}% (${f2(result.abs)})`,
    `${price.label}: ${noted(f4(price.value), price.note)}`,
    `${costLabel}: ${noted(f4(cost.value), cost.note)}`,
    'Formula: (Price - Cost) / Cost \u00d7 100',
  ].join('\n');
}

const MIN_UNITS = 0.0001;

/**
 * The footer of an investment item: FIFO buy-in and break-even over the bookings up to `now`,
 * and the totals over the shown rows (null when no shown row is a booked transaction).
 */
export function transactionFooter(
  transactions: readonly Transaction[],
  shownRows: readonly { kind: string; type: string; quantity: number | null; future: boolean }[],
  latestPrice: number | null,
  latestQuoteTimestamp: string | null,
  now: Date,
  locale?: string,
): FooterFigures {
  const booked = sortedByDate(transactionsUpTo(transactions, now));
  const summary = calculatePositionSummary(booked);
  const units = summary.remainingUnits;
  const held = units >= MIN_UNITS;
  const figures: FooterFigures = {
    units,
    buyInPrice: held ? summary.remainingCost / units : null,
    buyInAmount: summary.remainingCost,
    breakEvenPrice: held ? (summary.remainingCost - summary.accumulatedDividends) / units : null,
    breakEvenAmount: held ? summary.remainingCost - summary.accumulatedDividends : 0,
    totals: null,
  };
  const shown = shownRows.filter((row) => row.kind === 'transaction' && !row.future);
  if (shown.length === 0) {
    return figures;
  }
  const totalUnits = shown.reduce(
    (sum, row) => sum + (row.type === 'buy' ? (row.quantity ?? 0) : row.type === 'sell' ? -(row.quantity ?? 0) : 0),
    0,
  );
  const price = latestPrice;
  const totals: NonNullable<FooterFigures['totals']> = {
    units: totalUnits,
    price,
    amount: price === null ? null : totalUnits * price,
    date: null,
    transactionResult: null,
    investmentResult: null,
  };
  if (totalUnits <= 0) {
    const sells = booked.filter((tx) => tx.type === 'sell');
    totals.date = sells.length > 0 ? sells[sells.length - 1].date : null;
  } else {
    totals.date = latestQuoteTimestamp;
    if (summary.remainingUnits > 0 && price !== null) {
      const fifo = summary.remainingCost / summary.remainingUnits;
      const adjusted = (summary.remainingCost - summary.accumulatedDividends) / summary.remainingUnits;
      // The tooltips state the costs over every booking, future-dated ones included.
      const whole = calculatePositionSummary(sortedByDate(transactions));
      const perUnit = (cost: number) => (whole.remainingUnits > 0 ? cost / whole.remainingUnits : 0);
      const latest = { label: 'Latest Price', value: price, note: '(does not include fees/taxes)' };
      if (fifo > 0) {
        const result = { pct: ((price - fifo) / fifo) * 100, abs: (price - fifo) * summary.remainingUnits };
        totals.transactionResult = {
          ...result,
          tooltip: resultTooltip(
            'Transaction Result',
            result,
            latest,
            {
              value: perUnit(whole.remainingCost),
              note: '',
            },
            locale,
          ),
        };
      }
      if (adjusted > 0) {
        const result = { pct: ((price - adjusted) / adjusted) * 100, abs: (price - adjusted) * summary.remainingUnits };
        totals.investmentResult = {
          ...result,
          tooltip: resultTooltip(
            'Investment Result',
            result,
            latest,
            {
              value: perUnit(whole.remainingCost - whole.accumulatedDividends),
              note: '(incl. dividends)',
            },
            locale,
          ),
        };
      }
    }
  }
  figures.totals = totals;
  return figures;
}

export type TxSortCol = 'type' | 'date' | 'notes' | 'quantity' | 'price' | 'taxes' | 'amount' | 'balance';

export function compareStatementRows<
  R extends { sortDate: string; type: string; notes: string | null } & Partial<Record<TxSortCol, unknown>>,
>(a: R, b: R, col: TxSortCol): number {
  switch (col) {
    case 'date':
      return a.sortDate < b.sortDate ? -1 : a.sortDate > b.sortDate ? 1 : 0;
    case 'type':
      return a.type < b.type ? -1 : a.type > b.type ? 1 : 0;
    case 'notes': {
      const x = a.notes ?? '';
      const y = b.notes ?? '';
      return x < y ? -1 : x > y ? 1 : 0;
    }
    default: {
      const x = typeof a[col] === 'number' && Number.isFinite(a[col]) ? (a[col] as number) : -Infinity;
      const y = typeof b[col] === 'number' && Number.isFinite(b[col]) ? (b[col] as number) : -Infinity;
      return x === y ? 0 : x < y ? -1 : 1;
    }
  }
}
