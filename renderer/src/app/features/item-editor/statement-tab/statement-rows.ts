/**
 * Statement rows and their displayed results, built from the item's bookings and templates.
 *
 *   const rows = buildStatementRows(transactions, templates, isCash, now);
 */
import type { RecurringTransaction, Transaction } from '../../../core/records/records.generated';
import { cashBalanceSeries } from '../../../core/logic/portfolio-math';
import {
  calculateAdjustedFifoSnapshot,
  calculateBuyHypotheticalResult,
  calculateFifoCostForSell,
  calculateInvestmentResult,
  calculateNetAmount,
  calculateTransactionResult,
} from '../../../core/logic/position-formulas';
import { nextRecurringDueDate, resultTooltip } from '../logic/statement-logic';
import { fixedText } from '../../../shared/format/intl-formats';

export interface StatementRow {
  id: string;
  kind: 'transaction' | 'recurring';
  sortDate: string;
  displayDate: string | null;
  type: string;
  quantity: number | null;
  price: number | null;
  taxes: number | null;
  notes: string | null;
  amount: number | null;
  balance: number | null;
  future: boolean;
  mirror_tx_id: string | null;
  transaction?: Transaction;
  recurringFrequency?: string;
  recurring?: RecurringTransaction;
}

export function buildStatementRows(
  transactions: readonly Transaction[],
  templates: readonly RecurringTransaction[],
  isCash: boolean,
  now: Date,
): StatementRow[] {
  const balances = new Map<string, number>();
  if (isCash) {
    for (const point of cashBalanceSeries(transactions)) balances.set(point.transactionId, point.balance);
  }
  const nowMs = now.getTime();
  const rows: StatementRow[] = transactions.map((tx) => ({
    id: tx.id,
    kind: 'transaction',
    sortDate: tx.date,
    displayDate: tx.date,
    type: tx.type,
    quantity: tx.quantity,
    price: tx.price,
    taxes: tx.taxes,
    notes: tx.notes,
    amount: calculateNetAmount(tx),
    balance: isCash ? (balances.get(tx.id) ?? null) : null,
    future: Date.parse(tx.date) > nowMs,
    mirror_tx_id: tx.mirror_tx_id,
    transaction: tx,
  }));
  for (const tpl of templates) {
    const due = nextRecurringDueDate(tpl);
    rows.push({
      id: `recurring-${tpl.id}`,
      kind: 'recurring',
      sortDate: due ?? tpl.start_date,
      displayDate: due,
      type: tpl.type,
      quantity: tpl.quantity,
      price: tpl.price,
      taxes: tpl.taxes,
      notes: tpl.notes,
      amount: calculateNetAmount({ ...tpl, date: tpl.start_date }),
      balance: null,
      future: due !== null && Date.parse(`${due}T00:00:00Z`) > nowMs,
      mirror_tx_id: null,
      recurringFrequency: tpl.frequency,
      recurring: tpl,
    });
  }
  return rows;
}

export interface ShownResult {
  pct: number;
  abs: number;
  tooltip: string;
  simulated?: boolean;
}

function tooltip(
  locale: string | undefined,
  title: string,
  pct: number,
  abs: number,
  priceLabel: string,
  price: number,
  priceNote: string,
  cost: number,
  costNote: string,
): string {
  return resultTooltip(
    title,
    { pct, abs },
    { label: priceLabel, value: price, note: priceNote },
    { value: cost, note: costNote },
    locale,
  );
}

/** The "Trans. Result" of a row, with its tooltip. */
export function transactionResultOf(
  row: StatementRow,
  all: readonly Transaction[],
  latestPrice: number | null,
  locale?: string,
): ShownResult | null {
  const f2 = (v: number) => fixedText(v, 2, 2, locale);
  const tx = row.transaction;
  if (row.kind !== 'transaction' || !tx) return null;
  if (tx.type === 'buy') {
    const r = calculateBuyHypotheticalResult(all, tx, latestPrice);
    if (!r) return null;
    const units = tx.quantity ?? 0;
    const cost = units > 0 ? (calculateNetAmount(tx) ?? 0) / units : 0;
    return {
      pct: r.resultPct,
      abs: r.resultAbs,
      simulated: true,
      tooltip: tooltip(
        locale,
        'Simulated Gain/Loss',
        r.resultPct,
        r.resultAbs,
        'Price',
        latestPrice ?? 0,
        '(latest quote)',
        cost,
        '(incl. fees & taxes)',
      ),
    };
  }
  const r = calculateTransactionResult(all, { transaction: tx, txType: tx.type, displayDate: row.displayDate });
  if (!r) return null;
  if (tx.type === 'dividend') {
    const amount = row.amount ?? 0;
    return {
      pct: r.resultPct,
      abs: r.resultAbs,
      tooltip: [
        `Transaction Result: ${f2(r.resultPct)}% (${f2(r.resultAbs)})`,
        `Dividend Amount: ${f2(amount)}`,
        `Cost Basis: ${f2(r.resultPct > 0 ? (amount / r.resultPct) * 100 : 0)}`,
        'Formula: Dividend / Cost Basis \u00d7 100',
      ].join('\n'),
    };
  }
  const units = tx.quantity ?? 0;
  const before = all.filter((t) => t.date < tx.date);
  const cost =
    calculateFifoCostForSell([...before].sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0)))
      ?.costPerUnit ?? 0;
  return {
    pct: r.resultPct,
    abs: r.resultAbs,
    tooltip: tooltip(
      locale,
      'Transaction Result',
      r.resultPct,
      r.resultAbs,
      'Price',
      units > 0 ? (row.amount ?? 0) / units : 0,
      '(incl. fees & taxes)',
      cost,
      '',
    ),
  };
}

export function investmentResultOf(
  row: StatementRow,
  all: readonly Transaction[],
  locale?: string,
): ShownResult | null {
  const tx = row.transaction;
  if (row.kind !== 'transaction' || !tx || tx.type !== 'sell') return null;
  const r = calculateInvestmentResult(all, { transaction: tx, txType: 'sell' });
  if (!r) return null;
  const units = tx.quantity ?? 0;
  const before = [...all.filter((t) => t.date < tx.date)].sort((a, b) =>
    a.date < b.date ? -1 : a.date > b.date ? 1 : 0,
  );
  const cost = calculateAdjustedFifoSnapshot(before)?.adjustedCostPerUnit ?? 0;
  return {
    pct: r.resultPct,
    abs: r.resultAbs,
    tooltip: tooltip(
      locale,
      'Investment Result',
      r.resultPct,
      r.resultAbs,
      'Price',
      units > 0 ? (row.amount ?? 0) / units : 0,
      '(incl. fees & taxes)',
      cost,
      '(incl. dividends)',
    ),
  };
}

export function typeLabel(type: string, isCash: boolean): string {
  switch (type) {
    case 'buy':
      return isCash ? 'Credit' : 'Buy';
    case 'sell':
      return isCash ? 'Debit' : 'Sell';
    case 'dividend':
      return isCash ? 'Interest' : 'Dividends';
    case 'credit':
      return 'Credit';
    case 'debit':
      return 'Debit';
    default:
      return type;
  }
}
