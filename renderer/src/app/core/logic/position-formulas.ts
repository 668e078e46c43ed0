/**
 * Position figures of one item's bookings: net amounts, FIFO tranches with and without
 * dividend credit, and the results of sells, dividends and still-held buys. Pure functions;
 * the statement tab and the transaction history both use them, so their figures agree.
 *
 *   const summary = calculatePositionSummary(sortedByDate(transactions));
 *   const result = calculateTransactionResult(transactions, { transaction: sell, txType: 'sell', displayDate: sell.date });
 *   const figures = calculateBookingFigures(transactions, latestPrice);   // every booking in one walk
 */
import type { Transaction } from '../records/records.generated';

export type PositionTx = Pick<Transaction, 'id' | 'type' | 'date' | 'quantity' | 'price' | 'amount' | 'taxes'>;

export interface FifoTranche {
  quantity: number;
  totalCost: number;
  dividendCredit: number;
}

export interface PositionSummary {
  remainingUnits: number;
  remainingCost: number;
  accumulatedDividends: number;
  costPerUnit: number | null;
}

export interface FifoCost {
  costPerUnit: number;
  quantity: number;
  totalCost: number;
}

export interface AdjustedFifoSnapshot {
  quantity: number;
  totalCost: number;
  dividendCredit: number;
  adjustedCost: number;
  adjustedCostPerUnit: number;
}

export interface TransactionResult {
  resultPct: number;
  resultAbs: number;
  costBasis: number;
}

export interface InvestmentResult {
  resultPct: number;
  resultAbs: number;
  adjustedCost: number;
  netProceeds: number;
}

export interface ResultRequest {
  transaction: PositionTx;
  txType: string;
  txPrice?: number | null;
  txAmount?: number | null;
  displayDate?: string | null;
}

const TOLERANCE = 0.000000001;

function finite(value: number | null | undefined): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function calculateNetAmount(tx: PositionTx): number | null {
  const fees = finite(tx.taxes) ? tx.taxes : 0;
  const amount = finite(tx.amount) ? tx.amount : null;
  const quantity = finite(tx.quantity) ? tx.quantity : null;
  const price = finite(tx.price) ? tx.price : null;
  switch (tx.type) {
    case 'buy':
      if (amount !== null) return amount;
      return quantity === null || price === null ? null : quantity * price + fees;
    case 'sell':
      if (amount !== null) return amount;
      return quantity === null || price === null ? null : quantity * price - fees;
    case 'dividend':
      if (amount !== null) return amount - fees;
      return quantity === null || price === null ? null : quantity * price - fees;
    case 'credit':
    case 'debit':
      if (amount !== null) return amount;
      return quantity === null ? null : quantity * (price ?? 1);
    default:
      return amount;
  }
}

function openTranche(tranches: FifoTranche[], tx: PositionTx): FifoTranche | null {
  if (!finite(tx.quantity) || tx.quantity <= 0) {
    return null;
  }
  const price = finite(tx.price) ? tx.price : 0;
  const fees = finite(tx.taxes) ? tx.taxes : 0;
  const tranche = { quantity: tx.quantity, totalCost: tx.quantity * price + fees, dividendCredit: 0 };
  tranches.push(tranche);
  return tranche;
}

function consume(tranches: FifoTranche[], units: number): void {
  let rest = units;
  while (rest > 0 && tranches.length > 0) {
    const first = tranches[0];
    if (first.quantity <= rest) {
      rest -= first.quantity;
      tranches.shift();
    } else {
      const share = rest / first.quantity;
      first.quantity -= rest;
      first.totalCost -= first.totalCost * share;
      first.dividendCredit -= first.dividendCredit * share;
      rest = 0;
    }
  }
}

function creditDividend(tranches: FifoTranche[], tx: PositionTx): void {
  const held = tranches.reduce((sum, t) => sum + t.quantity, 0);
  if (!(held > 0)) {
    return;
  }
  const value = calculateNetAmount(tx);
  if (!finite(value) || value === 0) {
    return;
  }
  for (const tranche of tranches) {
    tranche.dividendCredit += tranche.quantity * (value / held);
  }
}

function buildTranches(transactions: readonly PositionTx[], withDividends: boolean): FifoTranche[] {
  const tranches: FifoTranche[] = [];
  for (const tx of transactions) {
    if (tx.type === 'buy') {
      openTranche(tranches, tx);
    } else if (tx.type === 'sell') {
      if (finite(tx.quantity) && tx.quantity > 0) {
        consume(tranches, tx.quantity);
      }
    } else if (tx.type === 'dividend' && withDividends) {
      creditDividend(tranches, tx);
    }
  }
  return tranches;
}

// Summed in tranche order, as before; one record for the sums rather than one per tranche (the
// history takes these sums at every sell of 100,000 bookings).
function totals(tranches: readonly FifoTranche[]): { units: number; cost: number; dividends: number } {
  let units = 0;
  let cost = 0;
  let dividends = 0;
  for (const t of tranches) {
    units += t.quantity;
    cost += t.totalCost;
    dividends += t.dividendCredit;
  }
  return { units, cost, dividends };
}

export function calculatePositionSummary(transactions: readonly PositionTx[]): PositionSummary {
  const { units, cost, dividends } = totals(buildTranches(transactions, true));
  const net = cost - dividends;
  return {
    remainingUnits: units,
    remainingCost: cost,
    accumulatedDividends: dividends,
    costPerUnit: units > 0 && net > 0 ? net / units : null,
  };
}

function fifoCost({ units, cost }: { units: number; cost: number }): FifoCost | null {
  if (!(units > 0) || !(cost > 0)) {
    return null;
  }
  return { quantity: units, totalCost: cost, costPerUnit: cost / units };
}

export function calculateFifoCostForSell(transactions: readonly PositionTx[]): FifoCost | null {
  return fifoCost(totals(buildTranches(transactions, false)));
}

export function calculateFifoCostBasisAt(transactions: readonly PositionTx[], date: string): number {
  const walked: PositionTx[] = [];
  for (const tx of transactions) {
    if (tx.date > date) {
      break;
    }
    walked.push(tx);
  }
  return totals(buildTranches(walked, false)).cost;
}

export function calculateAdjustedFifoSnapshot(transactions: readonly PositionTx[]): AdjustedFifoSnapshot | null {
  return adjustedSnapshot(totals(buildTranches(transactions, true)));
}

function adjustedSnapshot({
  units,
  cost,
  dividends,
}: {
  units: number;
  cost: number;
  dividends: number;
}): AdjustedFifoSnapshot | null {
  const adjustedCost = cost - dividends;
  if (!(units > 0) || !(adjustedCost > 0)) {
    return null;
  }
  return {
    quantity: units,
    totalCost: cost,
    dividendCredit: dividends,
    adjustedCost,
    adjustedCostPerUnit: adjustedCost / units,
  };
}

/** A stable copy sorted by date text. */
export function sortedByDate<T extends Pick<PositionTx, 'date'>>(transactions: readonly T[]): T[] {
  return [...transactions].sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

function locate(transactions: readonly PositionTx[], id: string): { sorted: PositionTx[]; index: number } | null {
  const sorted = sortedByDate(transactions);
  const index = sorted.findIndex((tx) => tx.id === id);
  return index === -1 ? null : { sorted, index };
}

function sellFigures(sell: PositionTx): { proceeds: number | null; units: number } {
  return { proceeds: calculateNetAmount(sell), units: finite(sell.quantity) ? sell.quantity : 0 };
}

export function calculateTransactionResult(
  transactions: readonly PositionTx[],
  request: ResultRequest,
): TransactionResult | null {
  if (request.txType === 'buy') {
    return null;
  }
  const found = locate(transactions, request.transaction.id);
  if (found === null) {
    return null;
  }
  const tx = found.sorted[found.index];
  const before = found.sorted.slice(0, found.index);
  if (tx.type === 'sell') {
    return sellResult(calculateFifoCostForSell(before), tx);
  }
  if (tx.type === 'dividend') {
    const at = request.displayDate ? request.displayDate : tx.date;
    return dividendResult(calculateFifoCostBasisAt(before, at), tx);
  }
  return null;
}

function sellResult(snapshot: FifoCost | null, tx: PositionTx): TransactionResult | null {
  if (snapshot === null) {
    return null;
  }
  const { proceeds, units } = sellFigures(tx);
  if (proceeds === null || !(units > 0) || snapshot.quantity < units - units * TOLERANCE) {
    return null;
  }
  const cost = snapshot.costPerUnit;
  return {
    resultPct: ((proceeds / units - cost) / cost) * 100,
    resultAbs: proceeds - cost * units,
    costBasis: cost * units,
  };
}

function dividendResult(basis: number, tx: PositionTx): TransactionResult | null {
  if (!(basis > 0)) {
    return null;
  }
  const value = calculateNetAmount(tx);
  if (value === null) {
    return null;
  }
  return { resultPct: (value / basis) * 100, resultAbs: value, costBasis: basis };
}

export function calculateInvestmentResult(
  transactions: readonly PositionTx[],
  request: ResultRequest,
): InvestmentResult | null {
  if (request.txType !== 'sell') {
    return null;
  }
  const found = locate(transactions, request.transaction.id);
  if (found === null) {
    return null;
  }
  return investmentResult(calculateAdjustedFifoSnapshot(found.sorted.slice(0, found.index)), found.sorted[found.index]);
}

function investmentResult(snapshot: AdjustedFifoSnapshot | null, tx: PositionTx): InvestmentResult | null {
  if (snapshot === null) {
    return null;
  }
  const { proceeds, units } = sellFigures(tx);
  if (proceeds === null || !(units > 0) || snapshot.quantity < units - units * TOLERANCE) {
    return null;
  }
  const perUnit = proceeds / units;
  const adjustedCost = snapshot.adjustedCostPerUnit * units;
  return {
    resultPct: ((perUnit - snapshot.adjustedCostPerUnit) / snapshot.adjustedCostPerUnit) * 100,
    resultAbs: proceeds - adjustedCost,
    adjustedCost,
    netProceeds: proceeds,
  };
}

export function calculateBuyHypotheticalResult(
  transactions: readonly PositionTx[],
  buy: PositionTx,
  price: number | null | undefined,
): { resultPct: number; resultAbs: number } | null {
  if (buy.type !== 'buy' || !finite(price)) {
    return null;
  }
  const found = locate(transactions, buy.id);
  if (found === null) {
    return null;
  }
  // Tranches carry the index of the buy that opened them, so this buy's rest can be found.
  const tranches: { index: number; quantity: number }[] = [];
  found.sorted.forEach((tx, index) => {
    if (tx.type === 'buy' && index <= found.index) {
      tranches.push({ index, quantity: finite(tx.quantity) && tx.quantity > 0 ? tx.quantity : 0 });
    } else if (tx.type === 'sell' && finite(tx.quantity) && tx.quantity > 0) {
      let rest = tx.quantity;
      while (rest > 0 && tranches.length > 0) {
        const first = tranches[0];
        if (first.quantity <= rest) {
          rest -= first.quantity;
          tranches.shift();
        } else {
          first.quantity -= rest;
          rest = 0;
        }
      }
    }
  });
  const remaining = tranches.find((t) => t.index === found.index)?.quantity ?? 0;
  return buyResult(found.sorted[found.index], remaining, price);
}

function buyResult(own: PositionTx, remaining: number, price: number): { resultPct: number; resultAbs: number } | null {
  const quantity = finite(own.quantity) ? own.quantity : 0;
  if (!(remaining > quantity * TOLERANCE)) {
    return null;
  }
  const net = calculateNetAmount(own);
  if (!(quantity > 0) || net === null || !Number.isFinite(net) || !(net > 0)) {
    return null;
  }
  const unitCost = net / quantity;
  return { resultPct: ((price - unitCost) / unitCost) * 100, resultAbs: (price - unitCost) * remaining };
}

/**
 * What the transaction history shows of one item's bookings (see `calculateBookingFigures`),
 * looked up by a booking's index in the list given. A history of 100,000 bookings shows a few
 * dozen rows, so the figures sit in flat arrays rather than a record per booking, and a buy's
 * simulated result (three of four bookings) is worked out only when asked for.
 */
export class BookingFigures {
  constructor(
    private readonly sorted: readonly PositionTx[],
    /** Per booking: its place in date order, and the first place in date order of its id. */
    private readonly slotOf: Int32Array,
    private readonly firstOf: Int32Array,
    private readonly transactionAt: readonly (TransactionResult | null)[],
    private readonly investmentAt: readonly (InvestmentResult | null)[],
    private readonly fifoBeforeDate: Float64Array,
    private readonly adjustedBeforeDate: Float64Array,
    private readonly trancheAt: readonly (FifoTranche | undefined)[],
    private readonly held: ReadonlySet<FifoTranche>,
    private readonly price: number | null | undefined,
  ) {}

  /** Sells and dividends, as `calculateTransactionResult` gives them. */
  transactionResult(index: number): TransactionResult | null {
    const first = this.firstOf[index];
    return this.sorted[this.slotOf[index]].type === 'buy' ? null : this.transactionAt[first];
  }

  /** Sells, as `calculateInvestmentResult` gives them. */
  investmentResult(index: number): InvestmentResult | null {
    return this.sorted[this.slotOf[index]].type === 'sell' ? this.investmentAt[this.firstOf[index]] : null;
  }

  /** Buys, as `calculateBuyHypotheticalResult` gives them at the price. */
  buyResult(index: number): { resultPct: number; resultAbs: number } | null {
    const price = this.price;
    if (this.sorted[this.slotOf[index]].type !== 'buy' || !finite(price)) {
      return null;
    }
    // A buy's units still held when every later sell has taken its share: the tranche it opened
    // as the whole walk leaves it (later buys queue behind it, so they never change it).
    const first = this.firstOf[index];
    const tranche = this.trancheAt[first];
    return buyResult(this.sorted[first], tranche && this.held.has(tranche) ? tranche.quantity : 0, price);
  }

  /** FIFO cost per unit of the bookings dated before this one (0 without one); sells only. */
  fifoCostBefore(index: number): number {
    return this.fifoBeforeDate[this.slotOf[index]];
  }

  /** The same less dividend credit (0 without one); sells only. */
  adjustedCostBefore(index: number): number {
    return this.adjustedBeforeDate[this.slotOf[index]];
  }
}

/**
 * The figures of every booking of one item from one walk in date order: O(n log n) for the sort
 * plus the open tranches summed at each sell and dividend, where the per-booking functions
 * above sort and replay the whole list for each booking. Same operations in the same order, so
 * the numbers are the same to the last bit.
 */
export function calculateBookingFigures(
  transactions: readonly PositionTx[],
  price: number | null | undefined,
): BookingFigures {
  const n = transactions.length;
  const order = transactions.map((_, i) => i);
  order.sort((a, b) => {
    const x = transactions[a].date;
    const y = transactions[b].date;
    return x < y ? -1 : x > y ? 1 : 0;
  });
  const sorted = order.map((i) => transactions[i]);
  const slotOf = new Int32Array(n);
  // The per-booking functions look a booking up by its id: the first in date order wins.
  const firstAt = new Map<string, number>();
  const firstOf = new Int32Array(n);
  for (let k = 0; k < n; k += 1) {
    const original = order[k];
    slotOf[original] = k;
    const id = sorted[k].id;
    const first = firstAt.get(id);
    if (first === undefined) firstAt.set(id, k);
    firstOf[original] = first ?? k;
  }
  const investmentWanted = new Uint8Array(n);
  for (let i = 0; i < n; i += 1) {
    if (transactions[i].type === 'sell') investmentWanted[firstOf[i]] = 1;
  }
  const transactionAt: (TransactionResult | null)[] = new Array(n).fill(null);
  const investmentAt: (InvestmentResult | null)[] = new Array(n).fill(null);
  const fifoBeforeDate = new Float64Array(n);
  const adjustedBeforeDate = new Float64Array(n);
  const trancheAt: (FifoTranche | undefined)[] = new Array(n).fill(undefined);
  const tranches: FifoTranche[] = [];
  let groupStart = 0;
  for (let k = 0; k < n; k += 1) {
    const tx = sorted[k];
    if (k === 0 || tx.date !== sorted[k - 1].date) {
      groupStart = k;
      let wanted = false;
      for (let j = k; j < n && sorted[j].date === tx.date; j += 1) {
        wanted ||= sorted[j].type !== 'buy' && sorted[j].type !== 'dividend';
      }
      if (wanted) {
        const sums = totals(tranches);
        fifoBeforeDate[k] = fifoCost(sums)?.costPerUnit ?? 0;
        adjustedBeforeDate[k] = adjustedSnapshot(sums)?.adjustedCostPerUnit ?? 0;
      }
    } else {
      fifoBeforeDate[k] = fifoBeforeDate[groupStart];
      adjustedBeforeDate[k] = adjustedBeforeDate[groupStart];
    }
    const wantsInvestment = investmentWanted[k] === 1;
    if (tx.type === 'sell' || tx.type === 'dividend' || wantsInvestment) {
      const sums = totals(tranches);
      if (tx.type === 'sell') transactionAt[k] = sellResult(fifoCost(sums), tx);
      else if (tx.type === 'dividend') transactionAt[k] = dividendResult(sums.cost, tx);
      if (wantsInvestment) investmentAt[k] = investmentResult(adjustedSnapshot(sums), tx);
    }
    if (tx.type === 'buy') {
      const tranche = openTranche(tranches, tx);
      if (tranche) trancheAt[k] = tranche;
    } else if (tx.type === 'sell') {
      if (finite(tx.quantity) && tx.quantity > 0) {
        consume(tranches, tx.quantity);
      }
    } else if (tx.type === 'dividend') {
      creditDividend(tranches, tx);
    }
  }
  return new BookingFigures(
    sorted,
    slotOf,
    firstOf,
    transactionAt,
    investmentAt,
    fifoBeforeDate,
    adjustedBeforeDate,
    trancheAt,
    new Set(tranches),
    price,
  );
}
