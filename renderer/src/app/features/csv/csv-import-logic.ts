/**
 * Reading quote and transaction CSV files for the interactive import: records, columns by
 * alias, numbers, dates, row errors, duplicate keys and the preview.
 *
 *   const parsed = parseQuoteCsv(text, items);
 *   const { rows, totals } = buildPreview(parsed.rows, itemNames);
 */
import type { InvestmentItem, Transaction } from '../../core/records/records.generated';
import type {
  PreviewRow,
  PreviewTotals,
} from '../../shared/dialogs/csv-import-preview-dialog/csv-import-preview-dialog';
import { isoText, quoteDetails } from '../../core/logic/quote-import-rows';
import { ITEM_PALETTE } from '../../core/logic/item-palette';
import { amountProblem } from '../../core/logic/number-text';
import { CASH_ITEM_ID, TOTAL_ITEM_ID } from '../../core/records/system-items';

export const PREVIEW_LIMIT = 5000;
export const DEFAULT_QUOTE_TIME = '20:00:00';
/** The Clearing Account's and the Total's quotes are rebuilt from the bookings, never imported. */
export const COMPUTED_SERIES_MESSAGE = 'Computed from bookings, not imported';

export interface NewItemInfo {
  name: string;
  providedName: string | null;
  note: string | null;
  providedNote: string | null;
}

export interface QuoteImportRow {
  kind: 'quote';
  line: number;
  symbol: string;
  itemId: string | null;
  newItem: NewItemInfo | null;
  timestamp: string | null;
  price: number | null;
  open: number | null;
  low: number | null;
  high: number | null;
  volume: number | null;
  error: string | null;
  duplicateId?: string;
  duplicatePreviousDetails?: string;
  duplicateExactMatch?: boolean;
}

export interface TransactionImportRow {
  kind: 'transaction';
  line: number;
  symbol: string;
  itemId: string | null;
  tx: Transaction | null;
  error: string | null;
  duplicateId?: string;
  duplicatePreviousDetails?: string;
}

/** ";" when the first line holds more semicolons than commas. */
export function detectDelimiter(text: string): string {
  const end = text.indexOf('\n');
  const first = end < 0 ? text : text.slice(0, end);
  return first.split(';').length > first.split(',').length ? ';' : ',';
}

/** Records with quoted fields; all-blank records are dropped. */
export function parseRecords(text: string, delimiter: string): string[][] {
  const records: string[][] = [];
  let field = '';
  let record: string[] = [];
  let quoted = false;
  const endRecord = () => {
    record.push(field);
    field = '';
    if (record.some((cell) => cell.trim() !== '')) {
      records.push(record);
    }
    record = [];
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === delimiter) {
      record.push(field);
      field = '';
    } else if (c === '\r' || c === '\n') {
      if (c === '\r' && text[i + 1] === '\n') {
        i++;
      }
      endRecord();
    } else {
      field += c;
    }
  }
  if (field !== '' || record.length > 0) {
    endRecord();
  }
  return records;
}

const normalise = (name: string) => name.toLowerCase().replace(/[^a-z0-9_]/g, '');

function columnOf(headers: string[], aliases: readonly string[]): number {
  for (const alias of aliases) {
    const index = headers.indexOf(normalise(alias));
    if (index >= 0) {
      return index;
    }
  }
  return -1;
}

/** The later of "," and "." is the decimal point; a lone "," is one. */
export function parseCsvNumber(raw: string | undefined): number | null {
  let text = (raw ?? '').trim();
  if (text === '') {
    return null;
  }
  text = text.replace(/\s+/g, '');
  const comma = text.lastIndexOf(',');
  const dot = text.lastIndexOf('.');
  if (comma >= 0 && dot >= 0) {
    text = comma > dot ? text.replaceAll('.', '').replace(',', '.') : text.replaceAll(',', '');
  } else if (comma >= 0) {
    text = text.replace(',', '.');
  }
  if (!/^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/.test(text)) {
    return null;
  }
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

const OFFSET = /(z|[+-]\d{2}:?\d{2})$/i;

function isoOrNull(date: Date): string | null {
  if (Number.isNaN(date.getTime())) {
    return null;
  }
  const iso = date.toISOString();
  return /^\d{4}-/.test(iso) && !iso.startsWith('0000-') ? iso : null;
}

const ISO_DAY = /^\s*(\d+)-(\d{1,2})-(\d{1,2})(?![\d])/;
const SLASH_DAY = /^\s*(\d{1,2})\/(\d{1,2})\/(\d+)(?![\d])/;

/**
 * Whether the day written at the start of a date cell exists. The browser's date reader moves
 * 2025-02-30 to March 2 and reads a year below 100 in the M/D/Y form as 19xx or 20xx; a cell that
 * says either is refused rather than booked on a day nobody typed. Other forms are left to the reader.
 */
function typedDayExists(text: string): boolean {
  let year: number;
  let month: number;
  let day: number;
  const iso = ISO_DAY.exec(text);
  const slash = iso ? null : SLASH_DAY.exec(text);
  if (iso) {
    if (iso[1].length !== 4) return false;
    [year, month, day] = [Number(iso[1]), Number(iso[2]), Number(iso[3])];
  } else if (slash) {
    [month, day, year] = [Number(slash[1]), Number(slash[2]), Number(slash[3])];
    // The reader turns any year below 100 in this form into 19xx or 20xx, even written as 0026.
    if (year < 100) return false;
  } else {
    return true;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const probe = new Date(0);
  probe.setUTCFullYear(year, month, 0);
  return day <= probe.getUTCDate();
}

function readDate(text: string): string | null {
  return typedDayExists(text) ? isoOrNull(new Date(text)) : null;
}

/** Date and time cells joined; UTC unless the time carries a zone. */
export function parseDateAndTime(
  dateCell: string | undefined,
  timeCell: string | undefined,
  defaultTime: string | null,
): string | null {
  const date = (dateCell ?? '').trim();
  const time = (timeCell ?? '').trim() || defaultTime;
  if (date === '' || !time) {
    return null;
  }
  if (!typedDayExists(date)) {
    return null;
  }
  const text = `${date}T${time}${OFFSET.test(time) ? '' : 'Z'}`;
  return isoOrNull(new Date(text));
}

export function parseQuoteTimestamp(cell: string | undefined): string | null {
  const text = (cell ?? '').trim();
  if (text === '') {
    return null;
  }
  if (/^\d{4}-\d{2}-\d{2}$/.test(text)) {
    return typedDayExists(text) ? isoOrNull(new Date(`${text}T${DEFAULT_QUOTE_TIME}Z`)) : null;
  }
  return readDate(text);
}

function parseTxDate(cell: string | undefined): string | null {
  const text = (cell ?? '').trim();
  return text === '' ? null : readDate(text);
}

const QUOTE_COLUMNS = {
  symbol: ['symbol', 'ticker', 'itemsymbol', 'code'],
  name: ['name', 'itemname', 'label', 'description'],
  notes: ['notes', 'note', 'comment', 'memo'],
  timestamp: ['fetchedat', 'fetched_at', 'datetime', 'timestamp', 'date'],
  date: ['date'],
  time: ['time'],
  price: ['price', 'quote', 'value', 'rate', 'currentprice'],
  close: ['close'],
  open: ['open'],
  low: ['low', 'min'],
  high: ['high', 'max'],
  volume: ['volume', 'vol'],
} as const;

const TX_COLUMNS = {
  symbol: ['symbol', 'ticker', 'itemsymbol', 'code'],
  notes: ['notes', 'note', 'comment', 'memo'],
  date: ['date', 'txdate', 'datetime', 'timestamp'],
  time: ['time'],
  type: ['transaction', 'type', 'txtype', 'transactiontype', 'operation'],
  price: ['price', 'unitprice', 'quote', 'close'],
  quantity: ['qty', 'quantity', 'shares', 'units'],
  taxes: ['tax', 'taxes', 'fee', 'fees'],
} as const;

function columns<T extends Record<string, readonly string[]>>(header: string[], table: T): Record<keyof T, number> {
  const names = header.map(normalise);
  return Object.fromEntries(Object.entries(table).map(([key, aliases]) => [key, columnOf(names, aliases)])) as Record<
    keyof T,
    number
  >;
}

const cellAt = (record: string[], index: number) => (index >= 0 ? record[index] : undefined);

function itemsBySymbol(items: readonly InvestmentItem[]): Map<string, InvestmentItem> {
  return new Map(items.map((item) => [item.symbol.trim().toUpperCase(), item]));
}

export function parseQuoteCsv(text: string, items: readonly InvestmentItem[]): QuoteImportRow[] {
  const records = parseRecords(text, detectDelimiter(text));
  if (records.length === 0) {
    return [];
  }
  const col = columns(records[0], QUOTE_COLUMNS);
  const bySymbol = itemsBySymbol(items);
  const headersMissing =
    col.symbol < 0 || (col.timestamp < 0 && !(col.date >= 0 && col.time >= 0)) || (col.price < 0 && col.close < 0);
  return records.slice(1).map((record, index): QuoteImportRow => {
    let symbol = (cellAt(record, col.symbol) ?? '').trim().toUpperCase();
    if (symbol === 'INVESTMENT HISTORY') {
      symbol = 'TOTAL';
    }
    const timestamp =
      col.date >= 0 && col.time >= 0
        ? parseDateAndTime(cellAt(record, col.date), cellAt(record, col.time), DEFAULT_QUOTE_TIME)
        : parseQuoteTimestamp(cellAt(record, col.timestamp));
    const price = parseCsvNumber(cellAt(record, col.price)) ?? parseCsvNumber(cellAt(record, col.close));
    const [open, low, high, volume] = [col.open, col.low, col.high, col.volume].map((at) =>
      parseCsvNumber(cellAt(record, at)),
    );
    const otherFigures = [open, low, high, volume];
    const item = bySymbol.get(symbol);
    // The import skips the two computed series; the preview says so instead of promising them.
    const computed = item?.id === CASH_ITEM_ID || item?.id === TOTAL_ITEM_ID;
    const error = headersMissing
      ? 'Missing required headers (symbol, date/time or fetched_at, price/close)'
      : symbol === ''
        ? 'Missing symbol'
        : timestamp === null
          ? 'Invalid date/time'
          : price === null
            ? 'Invalid price'
            : amountProblem(price) !== null
              ? 'Price out of range'
              : otherFigures.some((value) => value !== null && amountProblem(value) !== null)
                ? 'Open, low, high or volume out of range'
                : computed
                  ? COMPUTED_SERIES_MESSAGE
                  : null;
    const providedName = (cellAt(record, col.name) ?? '').trim() || null;
    const providedNote = (cellAt(record, col.notes) ?? '').trim() || null;
    return {
      kind: 'quote',
      line: index + 2,
      symbol,
      itemId: item?.id ?? null,
      newItem:
        symbol !== '' && !item
          ? { name: providedName ?? symbol, providedName, note: providedNote, providedNote }
          : null,
      timestamp,
      price,
      open,
      low,
      high,
      volume,
      error,
    };
  });
}

const TX_TYPES = new Set(['buy', 'sell', 'dividend', 'credit', 'debit']);

export function parseTransactionCsv(text: string, items: readonly InvestmentItem[]): TransactionImportRow[] {
  const records = parseRecords(text, detectDelimiter(text));
  if (records.length === 0) {
    return [];
  }
  const col = columns(records[0], TX_COLUMNS);
  const bySymbol = itemsBySymbol(items);
  const headersMissing = col.symbol < 0 || col.type < 0 || (col.date < 0 && col.time < 0);
  const rows: TransactionImportRow[] = [];
  records.slice(1).forEach((record, index) => {
    const notes = (cellAt(record, col.notes) ?? '').trim();
    // Mirrors written by an export: the target recreates them from their source booking.
    if (notes.startsWith('-> ')) {
      return;
    }
    const symbol = (cellAt(record, col.symbol) ?? '').trim().toUpperCase();
    const type = (cellAt(record, col.type) ?? '').trim().toLowerCase();
    const date =
      col.time >= 0
        ? parseDateAndTime(cellAt(record, col.date), cellAt(record, col.time), null)
        : parseTxDate(cellAt(record, col.date));
    const quantity = parseCsvNumber(cellAt(record, col.quantity));
    let price = parseCsvNumber(cellAt(record, col.price));
    if (symbol === 'CASH' && (type === 'credit' || type === 'debit')) {
      price = 1;
    }
    const taxes = parseCsvNumber(cellAt(record, col.taxes));
    const item = bySymbol.get(symbol);
    let error: string | null = headersMissing
      ? 'Missing required headers (symbol, transaction, date/time)'
      : symbol === ''
        ? 'Missing symbol'
        : !item
          ? 'Unknown symbol'
          : !TX_TYPES.has(type)
            ? 'Invalid transaction type'
            : date === null
              ? 'Invalid date/time'
              : null;
    if (!error && (type === 'buy' || type === 'sell') && (quantity === null || price === null)) {
      error = 'Buy/Sell requires qty and price';
    } else if (!error && type !== 'buy' && type !== 'sell' && quantity === null && price === null) {
      error = 'Dividend/Credit/Debit requires qty or price as amount';
    }
    let tx: Transaction | null = null;
    if (!error && item && date) {
      tx = {
        id: '',
        item_id: item.id,
        type,
        date,
        quantity,
        price,
        amount: quantity !== null && price !== null ? quantity * price : null,
        taxes: taxes ?? 0,
        notes: notes === '' ? null : notes,
        mirror_tx_id: null,
        recurring_id: null,
      };
      normaliseCashBooking(tx);
      error = transactionFigureProblem(tx);
      if (error) {
        tx = null;
      }
    }
    rows.push({ kind: 'transaction', line: index + 2, symbol, itemId: item?.id ?? null, tx, error });
  });
  return rows;
}

/**
 * Why the import would refuse a booking's figures: each stored figure, units × price and the
 * Clearing Account amount must be finite and within the amount bound. Counted here as invalid,
 * the row is skipped instead of failing the whole import.
 */
function transactionFigureProblem(tx: Transaction): string | null {
  const mirror = expectedMirror(tx);
  const figures: [string, number | null][] = [
    ['Quantity', tx.quantity],
    ['Price', tx.price],
    ['Taxes', tx.taxes],
    ['Amount', tx.amount],
    ['Clearing Account amount', mirror ? mirror.amount : null],
  ];
  const [name] = figures.find(([, value]) => value !== null && amountProblem(value) !== null) ?? [null];
  return name === null ? null : `${name} out of range`;
}

/** A Clearing Account credit or debit keeps a positive amount; the sign picks the type. */
function normaliseCashBooking(tx: Transaction): void {
  if (
    tx.item_id !== CASH_ITEM_ID ||
    (tx.type !== 'credit' && tx.type !== 'debit') ||
    tx.amount === null ||
    !Number.isFinite(tx.amount)
  ) {
    return;
  }
  if (tx.amount === 0) {
    Object.assign(tx, { type: 'credit', quantity: 0, amount: 0 });
  } else if (tx.amount < 0) {
    Object.assign(tx, {
      type: tx.type === 'credit' ? 'debit' : 'credit',
      quantity: Math.abs(tx.quantity ?? 0),
      amount: -tx.amount,
    });
  } else {
    tx.quantity = Math.abs(tx.quantity ?? 0);
  }
}

const text = (value: number | null | undefined) => (value === null || value === undefined ? '' : String(value));

/** The comparison key of a booking, the Clearing Account's own form for item "1". */
export function transactionKey(
  tx: Pick<Transaction, 'item_id' | 'type' | 'date' | 'quantity' | 'price' | 'amount' | 'taxes' | 'notes'>,
): string {
  if (tx.item_id === CASH_ITEM_ID) {
    const quantity = tx.quantity ?? tx.amount ?? 0;
    const price = tx.price ?? (quantity !== 0 ? 1 : 0);
    return [tx.item_id, tx.type, isoText(tx.date), quantity, price, tx.taxes ?? 0].join('|');
  }
  if (tx.type !== 'buy' && tx.type !== 'sell') {
    // A dividend is its amount, however it was written: amount alone, or units times price.
    const amount =
      tx.amount ?? (tx.quantity !== null && tx.price !== null ? tx.quantity * tx.price : (tx.quantity ?? tx.price));
    return [tx.item_id, tx.type, isoText(tx.date), text(amount), '', text(tx.taxes), (tx.notes ?? '').trim()].join('|');
  }
  return [
    tx.item_id,
    tx.type,
    isoText(tx.date),
    text(tx.quantity),
    text(tx.price),
    text(tx.taxes),
    (tx.notes ?? '').trim(),
  ].join('|');
}

/** The Clearing Account booking a buy, sell or dividend is expected to leave. */
export function expectedMirror(
  tx: Transaction,
): Pick<Transaction, 'item_id' | 'type' | 'date' | 'quantity' | 'price' | 'amount' | 'taxes' | 'notes'> | null {
  const taxes = tx.taxes ?? 0;
  let amount: number;
  if (tx.type === 'buy') {
    amount = -((tx.quantity ?? 0) * (tx.price ?? 0) + taxes);
  } else if (tx.type === 'sell') {
    amount = (tx.quantity ?? 0) * (tx.price ?? 0) - taxes;
  } else if (tx.type === 'dividend') {
    amount = (tx.amount ?? (tx.quantity ?? 0) * (tx.price ?? 0)) - taxes;
  } else {
    return null;
  }
  return {
    item_id: CASH_ITEM_ID,
    type: amount < 0 ? 'debit' : 'credit',
    date: tx.date,
    quantity: null,
    price: null,
    amount: Math.abs(amount),
    taxes: 0,
    notes: null,
  };
}

export function transactionDetails(tx: Transaction): string {
  return `${tx.type} ${tx.quantity ?? tx.amount ?? ''} on ${tx.date}`;
}

export function markTransactionDuplicates(
  rows: readonly TransactionImportRow[],
  storedByItem: ReadonlyMap<string, readonly Transaction[]>,
): TransactionImportRow[] {
  const index = new Map<string, Transaction>();
  for (const transactions of storedByItem.values()) {
    for (const tx of transactions) {
      index.set(transactionKey(tx), tx);
    }
  }
  return rows.map((row) => {
    const match = !row.error && row.tx ? index.get(transactionKey(row.tx)) : undefined;
    return match ? { ...row, duplicateId: match.id, duplicatePreviousDetails: transactionDetails(match) } : row;
  });
}

export function buildPreview(
  rows: readonly (QuoteImportRow | TransactionImportRow)[],
  itemNames: ReadonlyMap<string, string>,
): { rows: PreviewRow[]; totals: PreviewTotals } {
  const totals: PreviewTotals = { valid: 0, duplicates: 0, unchanged: 0, invalid: 0 };
  for (const row of rows) {
    if (row.error) {
      totals.invalid++;
    } else if (row.duplicateId === undefined) {
      totals.valid++;
    } else if (row.kind === 'quote' && row.duplicateExactMatch) {
      totals.unchanged++;
    } else {
      totals.duplicates++;
    }
  }
  const preview = rows.slice(0, PREVIEW_LIMIT).map((row): PreviewRow => {
    const name = row.itemId ? itemNames.get(row.itemId) : row.kind === 'quote' ? row.newItem?.name : undefined;
    const symbol = row.symbol && name ? `${row.symbol} / ${name}` : row.symbol;
    if (row.error) {
      return {
        line: row.line,
        symbol,
        details: row.kind === 'quote' ? 'Quote row' : 'Transaction row',
        status: 'invalid',
        message: row.error,
      };
    }
    let details: string;
    let status: PreviewRow['status'];
    if (row.kind === 'quote') {
      details =
        quoteDetails({ ...row, timestamp: row.timestamp!, price: row.price! }) +
        (row.newItem ? ` (new item: ${row.newItem.name})` : '');
      status = row.duplicateId === undefined ? 'ok' : row.duplicateExactMatch ? 'unchanged' : 'duplicate';
    } else {
      details = transactionDetails(row.tx!);
      status = row.duplicateId === undefined ? 'ok' : 'duplicate';
    }
    return { line: row.line, symbol, details, status, previousDetails: row.duplicatePreviousDetails ?? null };
  });
  return { rows: preview, totals };
}

export function quoteDuplicateMessage(row: QuoteImportRow): string {
  const v = (value: number | string | null | undefined) =>
    value === null || value === undefined || value === '' ? 'n/a' : String(value);
  return (
    `Duplicate quote for ${row.symbol} (line ${row.line}) - date: ${v(row.timestamp)}, price: ${v(row.price)}, ` +
    `open: ${v(row.open)}, low: ${v(row.low)}, high: ${v(row.high)}, volume: ${v(row.volume)}.`
  );
}

export function transactionDuplicateMessage(row: TransactionImportRow): string {
  const v = (value: number | string | null | undefined) =>
    value === null || value === undefined || value === '' ? 'n/a' : String(value);
  const tx = row.tx!;
  return (
    `Duplicate transaction for ${row.symbol} (line ${row.line}) - type: ${tx.type}, date: ${v(tx.date)}, quantity: ${v(tx.quantity)}, ` +
    `price: ${v(tx.price)}, amount: ${v(tx.amount)}, taxes: ${v(tx.taxes)}.`
  );
}

/** The first palette colour no item uses yet; a random one when all are taken. */
export function nextPaletteColour(used: ReadonlySet<string>, random: () => number = Math.random): string {
  return (
    ITEM_PALETTE.find((colour) => !used.has(colour.toLowerCase())) ??
    ITEM_PALETTE[Math.floor(random() * ITEM_PALETTE.length)]
  );
}
