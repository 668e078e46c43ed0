/**
 * The transaction dialog's rules without the screen: initial values, the defaults of a new
 * booking per type, the totals, the fee presets and the payload handed to the opener.
 *
 *   const values = initialFormValues(data, 'en-US', new Date());
 *   const payload = buildPayload(values, { isCash: false });
 */
import type { RecurringTransaction, Transaction } from '../../../core/records/records.generated';
import {
  amountProblem,
  decimalSeparator,
  formatDecimal,
  numberTextProblem,
  parseLocaleDecimal,
  roundTo,
} from '../../../core/logic/number-text';
import { localDateOf, localDayIso, localDayText } from '../../../core/logic/local-date';
import { evaluateTransactionFormula, isFormulaText } from '../logic/formula';
import { CASH_ITEM_ID } from '../../../core/records/system-items';

export interface TransactionFormValues {
  type: string;
  tx_date: string;
  tx_time: string;
  quantity: string;
  price: string;
  amount: string;
  taxes: string;
  notes: string;
  isRecurring: boolean;
  frequency: string;
  start_date: string;
  start_time: string;
  end_date: string;
}

export type TransactionPayload =
  | {
      kind: 'transaction';
      type: string;
      date: string;
      quantity: number | null;
      price: number | null;
      amount: number | null;
      taxes: number;
      notes: string | null;
    }
  | {
      kind: 'recurring';
      type: string;
      frequency: string;
      start_date: string;
      end_date: string | null;
      quantity: number | null;
      price: number | null;
      amount: number | null;
      taxes: number;
      notes: string | null;
    };

export interface TransactionDialogData {
  mode: 'add' | 'edit';
  itemId: string;
  transaction?: Transaction;
  recurring?: RecurringTransaction;
  allowRecurring?: boolean;
  latestPrice?: number | null;
  availableUnits?: number | null;
  onSubmit?: (payload: TransactionPayload) => Promise<void>;
}

const pad = (n: number) => String(n).padStart(2, '0');

export function localDateText(date: Date): string {
  return localDayText(date);
}

export function localTimeText(date: Date): string {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** A ten-character date is local midnight; an unparseable one is null. */
export function readDate(value: string | null | undefined): Date | null {
  if (!value) return null;
  if (/^\d{4}-\d{2}-\d{2}$/.test(value)) {
    const [y, m, d] = value.split('-').map(Number);
    return localDateOf(y, m, d);
  }
  const time = Date.parse(value);
  return Number.isNaN(time) ? null : new Date(time);
}

/** A local day and hh:mm as UTC ISO text with seconds 0; null when either is missing or refused. */
export function localToIso(day: string, time: string): string | null {
  const result = localDayIso(day, time);
  return 'iso' in result ? result.iso : null;
}

export function mapInitialType(type: string | null | undefined, isCash: boolean): string {
  if (type === 'credit') return 'buy';
  if (type === 'debit') return 'sell';
  if (type === 'dividend') return isCash ? 'buy' : 'dividend';
  return type === 'buy' || type === 'sell' ? type : 'buy';
}

export function initialFormValues(
  data: TransactionDialogData,
  locale: string | undefined,
  now: Date,
): TransactionFormValues {
  const isCash = data.itemId === CASH_ITEM_ID;
  const fmt = (v: number | null | undefined) => formatDecimal(v, locale);
  const hour = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours());
  const tx = data.transaction;
  const tpl = data.recurring;
  const source = tx ?? tpl;
  const txDate = (tx ? readDate(tx.date) : null) ?? hour;
  const start = (tpl ? readDate(tpl.start_date) : null) ?? hour;
  const end = tpl ? readDate(tpl.end_date) : null;
  let quantity = fmt(source?.quantity);
  if (isCash && tx && (tx.type === 'credit' || tx.type === 'debit')) {
    quantity = tx.quantity !== null && tx.quantity !== undefined ? fmt(tx.quantity) : fmt(tx.amount);
  }
  return {
    type: mapInitialType(source?.type, isCash),
    tx_date: localDateText(txDate),
    tx_time: localTimeText(txDate),
    quantity,
    price: isCash ? fmt(1) : fmt(source?.price),
    amount: fmt(source?.amount),
    taxes: fmt(source?.taxes),
    notes: source?.notes ?? '',
    isRecurring: tpl !== undefined,
    frequency: tpl?.frequency ?? 'monthly',
    start_date: localDateText(start),
    start_time: localTimeText(start),
    end_date: end ? localDateText(end) : '',
  };
}

/** The units, price and amount a new booking proposes for a type. */
export function addModeDefaults(
  type: string,
  previousType: string | null,
  currentPrice: string,
  data: Pick<TransactionDialogData, 'itemId' | 'latestPrice' | 'availableUnits'>,
  locale: string | undefined,
): Pick<TransactionFormValues, 'quantity' | 'price' | 'amount'> {
  const isCash = data.itemId === CASH_ITEM_ID;
  const latest = formatDecimal(data.latestPrice, locale);
  const available = formatDecimal(data.availableUnits, locale);
  const buySellSwitch = (previousType === 'buy' && type === 'sell') || (previousType === 'sell' && type === 'buy');
  const proposed = buySellSwitch && currentPrice.trim() !== '' ? currentPrice : isCash ? '1' : latest;
  if (type === 'sell') return { quantity: available, price: proposed, amount: '' };
  if (type === 'dividend') return { quantity: available, price: isCash ? '1' : '', amount: '' };
  return { quantity: '', price: proposed, amount: '' };
}

export function netTotals(values: Pick<TransactionFormValues, 'type' | 'quantity' | 'price' | 'taxes'>): {
  dividend: number | null;
  buySell: number | null;
  current: number | null;
} {
  const units = parseLocaleDecimal(values.quantity);
  const price = parseLocaleDecimal(values.price);
  const fees = parseLocaleDecimal(values.taxes) ?? 0;
  const base = units === null || price === null ? null : units * price;
  const dividend = base === null ? null : base - fees;
  const buySell = base === null ? null : values.type === 'sell' ? base - fees : base + fees;
  return { dividend, buySell, current: values.type === 'dividend' ? dividend : buySell };
}

export type NumberField = 'quantity' | 'price' | 'taxes';
export type FormProblems = Partial<Record<NumberField | 'tx_date' | 'start_date' | 'end_date', string>>;

/**
 * Text to evaluate as a formula: it holds an operator or a variable and does not read as a
 * plain number ("-5" and "1e-5" are numbers, checked and shown as typed numbers are).
 */
export function isFormulaInput(text: string | null | undefined): boolean {
  return isFormulaText(text) && parseLocaleDecimal(text) === null;
}

/**
 * Why the form cannot be stored as typed, per field: a number field holding text that is
 * neither empty, a number nor a formula that evaluates, or a value too large to store; a date
 * that is missing, not a calendar day or outside the years the store keeps. The formulas are
 * evaluated in the order the submit applies them, each seeing the values applied before it.
 */
export function formProblems(values: TransactionFormValues, isCash: boolean): FormProblems {
  const problems: FormProblems = {};
  const v = { ...values };
  for (const field of ['quantity', 'price', 'taxes'] as const) {
    const text = v[field];
    if (text.trim() === '') continue;
    if (isFormulaInput(text) && !(field === 'quantity' && isCash)) {
      const result = evaluateTransactionFormula(text, {
        u: parseLocaleDecimal(v.quantity),
        p: parseLocaleDecimal(v.price),
        t: netTotals(v).current,
      });
      if (result.error !== undefined) {
        problems[field] = result.error || 'Unknown error';
      } else {
        const problem = amountProblem(result.value);
        if (problem !== null) problems[field] = problem;
        else v[field] = String(roundTo(result.value, 4));
      }
    } else {
      const problem = numberTextProblem(text);
      if (problem !== null) problems[field] = problem;
    }
  }
  const dateProblem = (day: string, time: string) => {
    const result = localDayIso(day, time);
    return 'error' in result ? result.error : null;
  };
  if (values.isRecurring) {
    const start = dateProblem(values.start_date, values.start_time);
    if (start !== null) problems.start_date = start;
    const end = values.end_date.trim() === '' ? null : dateProblem(values.end_date, values.start_time);
    if (end !== null) problems.end_date = end;
  } else {
    const date = dateProblem(values.tx_date, values.tx_time);
    if (date !== null) problems.tx_date = date;
  }
  return problems;
}

export function hasRequiredValues(values: TransactionFormValues, isCash: boolean): boolean {
  if (values.isRecurring && localToIso(values.start_date, values.start_time) === null) return false;
  if (isCash) return parseLocaleDecimal(values.quantity) !== null;
  if (values.type === 'dividend') {
    return parseLocaleDecimal(values.quantity) !== null && parseLocaleDecimal(values.price) !== null;
  }
  return parseLocaleDecimal(values.price) !== null;
}

export function buildPayload(values: TransactionFormValues, isCash: boolean): TransactionPayload | null {
  const round = (v: number | null) => (v === null ? null : roundTo(v, 4));
  const type = isCash && values.type === 'dividend' ? 'buy' : values.type;
  const notes = values.notes.trim() === '' ? null : values.notes.trim();
  const units = parseLocaleDecimal(values.quantity);
  const parsedAmount = parseLocaleDecimal(values.amount);
  const price = isCash ? 1 : parseLocaleDecimal(values.price);
  const taxes = parseLocaleDecimal(values.taxes) ?? 0;
  let amount: number | null = null;
  if (isCash) {
    amount = (units ?? 0) * (price ?? 1);
  } else if (type === 'dividend') {
    amount = units !== null && price !== null ? units * price : parsedAmount;
  }
  const common = {
    type,
    quantity: round(units),
    price: round(price),
    amount: round(amount),
    taxes: roundTo(taxes, 4),
    notes,
  };
  if (values.isRecurring) {
    const start = localToIso(values.start_date, values.start_time);
    if (start === null) return null;
    const end = values.end_date ? localToIso(values.end_date, values.start_time) : null;
    if (values.end_date && end === null) return null;
    return { kind: 'recurring', frequency: values.frequency, start_date: start, end_date: end, ...common };
  }
  const date = localToIso(values.tx_date, values.tx_time);
  if (date === null) return null;
  return { kind: 'transaction', date, ...common };
}

/**
 * The booking a confirmed payload stores for the item: a new one, or the edited booking with
 * its id and links kept. `type` replaces the payload's type where the caller maps it.
 */
export function transactionOf(
  payload: Extract<TransactionPayload, { kind: 'transaction' }>,
  itemId: string,
  edited?: Transaction | null,
  type: string = payload.type,
): Transaction {
  return {
    id: edited?.id ?? '',
    item_id: itemId,
    type,
    date: payload.date,
    quantity: payload.quantity,
    price: payload.price,
    amount: payload.amount,
    taxes: payload.taxes,
    notes: payload.notes,
    mirror_tx_id: edited?.mirror_tx_id ?? null,
    recurring_id: edited?.recurring_id ?? null,
  };
}

export interface FeePreset {
  label: string;
  value: string;
}

export function feePresets(type: string): FeePreset[] {
  const ing = type === 'sell' ? 'ING (excl. capital gains taxes): ' : 'ING: ';
  return [
    { label: 'Trade Republic: ', value: '1.00' },
    { label: ing, value: 't*0.0025 + 4.95' },
  ];
}

/** A preset as the field shows it: numbers with 4 decimals, formulas with the locale's separator. */
export function displayPreset(value: string, isFormula: boolean, locale: string | undefined): string {
  if (!isFormula) {
    return formatDecimal(parseLocaleDecimal(value), locale);
  }
  const separator = decimalSeparator(locale);
  return value.replace(/(\d)\.(\d)/g, `$1${separator}$2`);
}

export const INFO_UNITS = 'Supported variables:\n\u2022 p: price per unit\n\nExample: 500/p';
export const INFO_PRICE = 'Supported variables:\n\u2022 u: units\n\nExample: 550/u';
export const INFO_FEES =
  'Supported variables:\n\u2022 u: units\n\u2022 p: price per unit\n\u2022 t: total amount\n\nExample: t*0.0025';
