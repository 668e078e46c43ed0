/**
 * Rows of the CSV and Excel exports: quotes and transactions per non-system item, the Excel
 * transactions sheet, and the portfolio sheet from the table's figures.
 *
 *   const payload = quotesCsvPayload(buildQuoteExportRows(items, quotesByItem));
 */
import type {
  ExportPayload,
  InvestmentItem,
  ItemStatistics,
  JsonValue,
  QuoteHistoryRow,
  QuoteMetricsRow,
  Transaction,
} from '../../core/records/records.generated';
import { percentChange } from '../../core/logic/percent-change';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../core/records/system-items';

type Row = Record<string, JsonValue>;

export const QUOTE_COLUMNS = ['name', 'symbol', 'date', 'time', 'price', 'open', 'low', 'high', 'volume'];
export const TRANSACTION_COLUMNS = ['symbol', 'transaction', 'date', 'time', 'qty', 'price', 'tax', 'notes'];
export const TRANSACTION_SHEET_COLUMNS = ['Date', 'Symbol', 'Name', 'Type', 'Units', 'Price', 'Fees/Taxes', 'Total'];
export const TIMEFRAMES = ['1w', '1m', '3m', '6m', '1y', '5y'] as const;

const TYPE_LABELS: Record<string, string> = {
  buy: 'Buy',
  sell: 'Sell',
  dividend: 'Dividend',
  credit: 'Credit',
  debit: 'Debit',
};

const STATISTIC_COLUMNS: [string, string][] = [
  ['marketCap', 'Market Cap'],
  ['trailingPE', 'Trailing P/E'],
  ['forwardPE', 'Forward P/E'],
  ['priceToSales', 'Price/Sales'],
  ['priceToBook', 'Price/Book'],
  ['beta', 'Beta'],
  ['dividendYield', 'Dividend Yield (%)'],
  ['exDividendDate', 'Ex-Dividend Date'],
  ['expenseRatio', 'Expense Ratio (%)'],
];

/** Local calendar date and 24-hour time of a stored time; empty texts when it does not parse. */
export function splitLocalDateTime(timestamp: string): { date: string; time: string } {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) {
    return { date: '', time: '' };
  }
  const two = (n: number) => String(n).padStart(2, '0');
  return {
    date: `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`,
    time: `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`,
  };
}

/**
 * Local date and time of a stored time for a CSV file: the time carries the local offset from
 * UTC ("21:30:00+01:00") unless it is 0, because the imports read a time without one as UTC.
 */
export function splitLocalDateTimeForCsv(timestamp: string): { date: string; time: string } {
  const local = splitLocalDateTime(timestamp);
  const at = new Date(timestamp);
  const offset = Number.isNaN(at.getTime()) ? 0 : -at.getTimezoneOffset();
  if (offset === 0) {
    return local;
  }
  const two = (n: number) => String(n).padStart(2, '0');
  const sign = offset > 0 ? '+' : '-';
  const minutes = Math.abs(offset);
  return { date: local.date, time: `${local.time}${sign}${two(Math.floor(minutes / 60))}:${two(minutes % 60)}` };
}

const compareText = (a: string, b: string) => a.localeCompare(b);
const orNull = (value: number | string | null | undefined): JsonValue => (value === undefined ? null : value);
const exported = (items: readonly InvestmentItem[]) =>
  items.filter((item) => !item.isSystem && item.id !== CASH_ITEM_ID && item.id !== TOTAL_ITEM_ID);

export function buildQuoteExportRows(
  items: readonly InvestmentItem[],
  quotesByItem: ReadonlyMap<string, readonly QuoteHistoryRow[]>,
): Row[] {
  const rows = exported(items).flatMap((item) =>
    (quotesByItem.get(item.id) ?? []).map((quote) => {
      const { date, time } = splitLocalDateTimeForCsv(quote.timestamp);
      return {
        name: item.name,
        symbol: item.symbol,
        date,
        time,
        price: quote.price,
        open: orNull(quote.open),
        low: orNull(quote.low),
        high: orNull(quote.high),
        volume: orNull(quote.volume),
      };
    }),
  );
  return rows.sort(
    (a, b) =>
      compareText(a.symbol, b.symbol) ||
      compareText(a.date, b.date) ||
      compareText(a.time, b.time) ||
      compareText(a.name, b.name),
  );
}

export function buildTransactionExportRows(
  items: readonly InvestmentItem[],
  transactionsByItem: ReadonlyMap<string, readonly Transaction[]>,
): Row[] {
  const rows = exported(items).flatMap((item) =>
    (transactionsByItem.get(item.id) ?? []).map((tx) => {
      const { date, time } = splitLocalDateTimeForCsv(tx.date);
      // The file has no amount column: a booking stored as an amount alone is written as
      // that many units at 1, so the amount survives a re-import.
      const amountOnly = tx.quantity === null && tx.price === null && tx.amount !== null && Number.isFinite(tx.amount);
      return {
        symbol: item.symbol,
        transaction: tx.type,
        date,
        time,
        qty: amountOnly ? tx.amount : tx.quantity,
        price: amountOnly ? 1 : tx.price,
        tax: tx.taxes,
        notes: tx.notes,
      };
    }),
  );
  return rows.sort(
    (a, b) => compareText(a.symbol, b.symbol) || compareText(a.date, b.date) || compareText(a.time, b.time),
  );
}

/** The booking's total: its amount, else units times price, less taxes. */
export function transactionTotal(tx: Pick<Transaction, 'amount' | 'quantity' | 'price' | 'taxes'>): number | null {
  let total: number | null = null;
  if (tx.amount !== null && Number.isFinite(tx.amount)) {
    total = tx.amount;
  } else if (tx.quantity !== null && tx.price !== null && Number.isFinite(tx.quantity) && Number.isFinite(tx.price)) {
    total = tx.quantity * tx.price;
  }
  if (total === null) {
    return null;
  }
  return total - (tx.taxes !== null && Number.isFinite(tx.taxes) ? tx.taxes : 0);
}

export function buildTransactionExcelRows(
  items: readonly InvestmentItem[],
  transactionsByItem: ReadonlyMap<string, readonly Transaction[]>,
): Row[] {
  const rows = exported(items).flatMap((item) =>
    (transactionsByItem.get(item.id) ?? []).map((tx) => ({
      sortKey: tx.date,
      row: {
        Date: splitLocalDateTime(tx.date).date,
        Symbol: item.symbol,
        Name: item.name,
        Type: TYPE_LABELS[tx.type] ?? tx.type,
        Units: tx.quantity,
        Price: tx.price,
        'Fees/Taxes': tx.taxes,
        Total: transactionTotal(tx),
      } as Row,
    })),
  );
  return rows.sort((a, b) => compareText(b.sortKey, a.sortKey)).map((entry) => entry.row);
}

/** Each item's change in percent over a timeframe, by the rule the table's percentages follow. */
export function timeframeChanges(
  metrics: readonly Pick<QuoteMetricsRow, 'item_id' | 'latest_price' | 'timeframe_price'>[],
): Map<string, number | null> {
  return new Map(metrics.map((m) => [m.item_id, percentChange(m.timeframe_price, m.latest_price)]));
}

/** The figures of one table row that the portfolio sheet carries. */
export interface PortfolioFigures {
  units: number | null;
  costBasis: number | null;
  price: number | null;
  investedValue: number | null;
  gainLoss: number | null;
}

/**
 * One row per table row. The Total row carries the sum of the other rows' invested values, as
 * the table's Total does, with units 1.
 */
export function buildPortfolioExcelRows(
  items: readonly InvestmentItem[],
  figures: (item: InvestmentItem) => PortfolioFigures,
  statistics: Readonly<Record<string, ItemStatistics>>,
  changes: Readonly<Record<(typeof TIMEFRAMES)[number], ReadonlyMap<string, number | null>>>,
): Row[] {
  const all = new Map(items.filter((item) => item.id !== TOTAL_ITEM_ID).map((item) => [item.id, figures(item)]));
  let sum: number | null = null;
  for (const f of all.values()) {
    if (f.investedValue !== null && Number.isFinite(f.investedValue)) {
      sum = (sum ?? 0) + f.investedValue;
    }
  }
  const total: PortfolioFigures = { units: 1, costBasis: null, price: sum, investedValue: sum, gainLoss: null };
  return items.map((item) => {
    const row: Row = { Symbol: item.symbol, Name: item.name, Category: item.category };
    const stored = statistics[item.id]?.statistics ?? [];
    for (const [key, label] of STATISTIC_COLUMNS) {
      const entry = stored.find((statistic) => statistic.key === key);
      row[label] = item.isSystem ? null : (entry?.value ?? entry?.raw ?? null);
    }
    const f = item.id === TOTAL_ITEM_ID ? total : all.get(item.id)!;
    row['Units'] = f.units;
    row['Cost Basis'] = f.costBasis;
    row['Price'] = f.price;
    row['Invested Value'] = f.investedValue;
    row['Gain/Loss'] = f.gainLoss;
    for (const timeframe of TIMEFRAMES) {
      row[`${timeframe} %`] = changes[timeframe].get(item.id) ?? null;
    }
    return row;
  });
}

export function quotesCsvPayload(rows: Row[]): ExportPayload {
  return { title: 'Quotes', columns: QUOTE_COLUMNS, rows, sheets: null };
}

export function transactionsCsvPayload(rows: Row[]): ExportPayload {
  return { title: 'Transactions', columns: TRANSACTION_COLUMNS, rows, sheets: null };
}

export function excelPayload(portfolioRows: Row[], transactionRows: Row[]): ExportPayload {
  const columns = portfolioRows.length > 0 ? Object.keys(portfolioRows[0]) : [];
  return {
    title: 'Portfolio',
    columns,
    rows: portfolioRows,
    sheets: [
      { title: 'Portfolio', columns, rows: portfolioRows },
      { title: 'Transactions', columns: TRANSACTION_SHEET_COLUMNS, rows: transactionRows },
    ],
  };
}
