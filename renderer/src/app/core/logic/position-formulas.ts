/**
 * Position figures of one item's bookings: net amounts, FIFO tranches with and without
 * dividend credit, and the results of sells, dividends and still-held buys. Pure functions;
 * the statement tab and the transaction history both use them, so their figures agree.
 *
 *   const summary = calculatePositionSummary(sortedByDate(transactions));
 *   const result = calculateTransactionResult(transactions, { transaction: sell, txType: 'sell', displayDate: sell.date });
 *   const table = new BookingFigureTable(count);
 *   const first = table.addItem(transactions, latestPrice);   // every booking of an item in one walk
 *   table.transactionResult(first + i, false);                 // the i-th booking's result in percent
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
 * What the transaction history shows of many items' bookings, each item added with `addItem`
 * and its bookings given the next places, in the order given. A history of 100,000 bookings
 * shows a few dozen rows: the figures sit in flat arrays by place, with no record per booking
 * or per result, and a buy's simulated result (three of four bookings) is worked out only when
 * asked for. Figures are the per-booking functions' to the last bit (same operations, same order).
 */
export class BookingFigureTable {
  private size = 0;
  // The bookings by place, as the lists given and each list's first place: a copy of 100,000
  // references into one array costs more than the rest of a list's walk.
  private readonly lists: (readonly PositionTx[])[] = [];
  private readonly listBases: number[] = [];
  private readonly listOf: Int32Array;
  /** Per place: the place whose results it reads (the first booking of its id in date order). */
  private readonly firstOf: Int32Array;
  private readonly hasResult: Uint8Array;
  private readonly resultPct: Float64Array;
  private readonly resultAbs: Float64Array;
  private readonly costBasis: Float64Array;
  private readonly hasInvestment: Uint8Array;
  private readonly investmentPct: Float64Array;
  private readonly investmentAbs: Float64Array;
  private readonly investmentCost: Float64Array;
  private readonly fifoBeforeDate: Float64Array;
  private readonly adjustedBeforeDate: Float64Array;
  /** Buys: the units of the tranche the booking opened that the whole walk leaves held. */
  private readonly heldUnits: Float64Array;
  private readonly priced: Uint8Array;
  private readonly prices: Float64Array;

  constructor(capacity: number) {
    this.listOf = new Int32Array(capacity);
    this.firstOf = new Int32Array(capacity);
    this.hasResult = new Uint8Array(capacity);
    this.resultPct = new Float64Array(capacity);
    this.resultAbs = new Float64Array(capacity);
    this.costBasis = new Float64Array(capacity);
    this.hasInvestment = new Uint8Array(capacity);
    this.investmentPct = new Float64Array(capacity);
    this.investmentAbs = new Float64Array(capacity);
    this.investmentCost = new Float64Array(capacity);
    this.fifoBeforeDate = new Float64Array(capacity);
    this.adjustedBeforeDate = new Float64Array(capacity);
    this.heldUnits = new Float64Array(capacity);
    this.priced = new Uint8Array(capacity);
    this.prices = new Float64Array(capacity);
  }

  /**
   * One walk in date order over an item's bookings (valued at `price`); answers the place of the
   * first. The open tranches are summed at each sell and dividend and at the first booking of
   * each date that has a sell (or any other booking but a buy or dividend).
   */
  addItem(transactions: readonly PositionTx[], price: number | null | undefined): number {
    const base = this.size;
    const n = transactions.length;
    if (base + n > this.firstOf.length) throw new RangeError('booking figure table is full');
    this.size += n;
    const order = dateOrder(transactions);
    const at = (k: number) => transactions[order === null ? k : order[k]];
    const placeAt = (k: number) => base + (order === null ? k : order[k]);
    this.listOf.fill(this.lists.length, base, base + n);
    this.lists.push(transactions);
    this.listBases.push(base);
    // The per-booking functions look a booking up by its id: the first in date order wins. Ids
    // of one item differ but for a fault, so a bit per hash of the id stands in for a map of
    // them until a bit comes up twice; only then is the map made, of the ids walked so far.
    let firstPlaceOfId: Map<string, number> | null = null;
    const touched = idBitsTouched;
    touched.length = 0;
    for (let k = 0; k < n; k += 1) {
      const place = placeAt(k);
      const id = at(k).id;
      let first = place;
      if (firstPlaceOfId === null) {
        const hash = idHash(id);
        const word = hash >>> 5;
        const bit = 1 << (hash & 31);
        if ((idBits[word] & bit) === 0) {
          idBits[word] |= bit;
          touched.push(word);
        } else {
          firstPlaceOfId = new Map();
          for (let j = 0; j < k; j += 1) {
            if (!firstPlaceOfId.has(at(j).id)) firstPlaceOfId.set(at(j).id, placeAt(j));
          }
        }
      }
      if (firstPlaceOfId !== null) {
        const seen = firstPlaceOfId.get(id);
        if (seen === undefined) firstPlaceOfId.set(id, place);
        else first = seen;
      }
      this.firstOf[place] = first;
      this.priced[place] = finite(price) ? 1 : 0;
      this.prices[place] = finite(price) ? price : 0;
    }
    for (const word of touched) idBits[word] = 0;
    // By place less `base`: the first booking of a sell's id has its investment result taken.
    const wantsInvestment = scratchFlags(n);
    for (let i = 0; i < n; i += 1) {
      if (transactions[i].type === 'sell') wantsInvestment[this.firstOf[base + i] - base] = 1;
    }
    const queue = scratchQueue(n);
    let head = 0;
    let tail = 0;
    let groupPlace = 0;
    for (let k = 0; k < n; k += 1) {
      const tx = at(k);
      const place = placeAt(k);
      // Sums of the open tranches in tranche order, as `totals` takes them; at most once a booking.
      let summed = false;
      if (k === 0 || tx.date !== at(k - 1).date) {
        groupPlace = place;
        let wanted = false;
        for (let j = k; j < n && at(j).date === tx.date; j += 1) {
          wanted ||= at(j).type !== 'buy' && at(j).type !== 'dividend';
        }
        if (wanted) {
          sumQueue(queue, head, tail);
          summed = true;
          const units = sums[0];
          const cost = sums[1];
          const dividends = sums[2];
          this.fifoBeforeDate[place] = units > 0 && cost > 0 ? cost / units : 0;
          const adjusted = cost - dividends;
          this.adjustedBeforeDate[place] = units > 0 && adjusted > 0 ? adjusted / units : 0;
        }
      } else {
        this.fifoBeforeDate[place] = this.fifoBeforeDate[groupPlace];
        this.adjustedBeforeDate[place] = this.adjustedBeforeDate[groupPlace];
      }
      const investment = wantsInvestment[place - base] === 1;
      if (tx.type === 'sell' || tx.type === 'dividend' || investment) {
        if (!summed) sumQueue(queue, head, tail);
        const units = sums[0];
        const cost = sums[1];
        const dividends = sums[2];
        if (tx.type === 'sell') this.sellFigures(place, tx, units, cost);
        else if (tx.type === 'dividend') this.dividendFigures(place, tx, cost);
        if (investment) this.investmentFigures(place, tx, units, cost - dividends);
      }
      if (tx.type === 'buy') {
        if (finite(tx.quantity) && tx.quantity > 0) {
          const unitPrice = finite(tx.price) ? tx.price : 0;
          const fees = finite(tx.taxes) ? tx.taxes : 0;
          queue.quantity[tail] = tx.quantity;
          queue.cost[tail] = tx.quantity * unitPrice + fees;
          queue.dividend[tail] = 0;
          queue.opener[tail] = place;
          tail += 1;
        }
      } else if (tx.type === 'sell') {
        if (finite(tx.quantity) && tx.quantity > 0) {
          // FIFO: whole tranches leave the front, the last one taken gives its share.
          let rest = tx.quantity;
          while (rest > 0 && head < tail) {
            if (queue.quantity[head] <= rest) {
              rest -= queue.quantity[head];
              head += 1;
            } else {
              const share = rest / queue.quantity[head];
              queue.quantity[head] -= rest;
              queue.cost[head] -= queue.cost[head] * share;
              queue.dividend[head] -= queue.dividend[head] * share;
              rest = 0;
            }
          }
        }
      } else if (tx.type === 'dividend') {
        let held = 0;
        for (let t = head; t < tail; t += 1) held += queue.quantity[t];
        const value = held > 0 ? calculateNetAmount(tx) : null;
        if (finite(value) && value !== 0) {
          for (let t = head; t < tail; t += 1) queue.dividend[t] += queue.quantity[t] * (value / held);
        }
      }
    }
    for (let t = head; t < tail; t += 1) this.heldUnits[queue.opener[t]] = queue.quantity[t];
    return base;
  }

  private sellFigures(place: number, tx: PositionTx, units: number, cost: number): void {
    if (!(units > 0) || !(cost > 0)) return;
    const proceeds = calculateNetAmount(tx);
    const sold = finite(tx.quantity) ? tx.quantity : 0;
    if (proceeds === null || !(sold > 0) || units < sold - sold * TOLERANCE) return;
    const perUnit = cost / units;
    this.hasResult[place] = 1;
    this.resultPct[place] = ((proceeds / sold - perUnit) / perUnit) * 100;
    this.resultAbs[place] = proceeds - perUnit * sold;
    this.costBasis[place] = perUnit * sold;
  }

  private dividendFigures(place: number, tx: PositionTx, basis: number): void {
    if (!(basis > 0)) return;
    const value = calculateNetAmount(tx);
    if (value === null) return;
    this.hasResult[place] = 1;
    this.resultPct[place] = (value / basis) * 100;
    this.resultAbs[place] = value;
    this.costBasis[place] = basis;
  }

  private investmentFigures(place: number, tx: PositionTx, units: number, adjusted: number): void {
    if (!(units > 0) || !(adjusted > 0)) return;
    const proceeds = calculateNetAmount(tx);
    const sold = finite(tx.quantity) ? tx.quantity : 0;
    if (proceeds === null || !(sold > 0) || units < sold - sold * TOLERANCE) return;
    const perUnitCost = adjusted / units;
    const adjustedCost = perUnitCost * sold;
    this.hasInvestment[place] = 1;
    this.investmentPct[place] = ((proceeds / sold - perUnitCost) / perUnitCost) * 100;
    this.investmentAbs[place] = proceeds - adjustedCost;
    this.investmentCost[place] = adjustedCost;
  }

  /** The price buys were valued at, or null. */
  latestPrice(place: number): number | null {
    return this.priced[place] === 1 ? this.prices[place] : null;
  }

  /**
   * Sells and dividends as `calculateTransactionResult` gives them, buys as
   * `calculateBuyHypotheticalResult` does at the price; percent or absolute.
   */
  transactionResult(place: number, absolute: boolean): number | null {
    const first = this.firstOf[place];
    if (this.booking(place).type === 'buy') return this.buyResult(first, absolute);
    if (this.hasResult[first] === 0) return null;
    return absolute ? this.resultAbs[first] : this.resultPct[first];
  }

  /** The cost basis of a sell's or dividend's result. */
  transactionCost(place: number): number | null {
    const first = this.firstOf[place];
    return this.booking(place).type === 'buy' || this.hasResult[first] === 0 ? null : this.costBasis[first];
  }

  /** Sells, as `calculateInvestmentResult` gives them: percent, absolute or the adjusted cost. */
  investmentResult(place: number, figure: 'pct' | 'abs' | 'cost'): number | null {
    const first = this.firstOf[place];
    if (this.booking(place).type !== 'sell' || this.hasInvestment[first] === 0) return null;
    return figure === 'pct'
      ? this.investmentPct[first]
      : figure === 'abs'
        ? this.investmentAbs[first]
        : this.investmentCost[first];
  }

  /** FIFO cost per unit of the bookings dated before this one (0 without one); sells only. */
  fifoCostBefore(place: number): number {
    return this.fifoBeforeDate[place];
  }

  /** The same less dividend credit (0 without one); sells only. */
  adjustedCostBefore(place: number): number {
    return this.adjustedBeforeDate[place];
  }

  private booking(place: number): PositionTx {
    const list = this.listOf[place];
    return this.lists[list][place - this.listBases[list]];
  }

  private buyResult(first: number, absolute: boolean): number | null {
    if (this.priced[first] === 0) return null;
    const own = this.booking(first);
    const remaining = this.heldUnits[first];
    const quantity = finite(own.quantity) ? own.quantity : 0;
    if (!(remaining > quantity * TOLERANCE)) return null;
    const net = calculateNetAmount(own);
    if (!(quantity > 0) || net === null || !Number.isFinite(net) || !(net > 0)) return null;
    const price = this.prices[first];
    const unitCost = net / quantity;
    return absolute ? (price - unitCost) * remaining : ((price - unitCost) / unitCost) * 100;
  }
}

// Scratch of the walks, reused from item to item: one history adds a thousand items.
const idBits = new Int32Array(2048);
const idBitsTouched: number[] = [];

/** A hash of the id below 65,536 (2,048 words of 32 bits). */
function idHash(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i += 1) hash = (Math.imul(hash, 31) + id.charCodeAt(i)) | 0;
  return (hash ^ (hash >>> 16)) & 0xffff;
}
let flags = new Uint8Array(0);
let queueScratch = {
  quantity: new Float64Array(0),
  cost: new Float64Array(0),
  dividend: new Float64Array(0),
  opener: new Int32Array(0),
};

// The open tranches' units, cost and dividend credit, summed by `sumQueue`.
const sums = new Float64Array(3);

function sumQueue(queue: typeof queueScratch, head: number, tail: number): void {
  let units = 0;
  let cost = 0;
  let dividends = 0;
  for (let t = head; t < tail; t += 1) {
    units += queue.quantity[t];
    cost += queue.cost[t];
    dividends += queue.dividend[t];
  }
  sums[0] = units;
  sums[1] = cost;
  sums[2] = dividends;
}

function scratchFlags(size: number): Uint8Array {
  if (flags.length < size) flags = new Uint8Array(Math.max(size, flags.length * 2));
  else flags.fill(0, 0, size);
  return flags;
}

function scratchQueue(size: number): typeof queueScratch {
  if (queueScratch.quantity.length < size) {
    const grown = Math.max(size, queueScratch.quantity.length * 2);
    queueScratch = {
      quantity: new Float64Array(grown),
      cost: new Float64Array(grown),
      dividend: new Float64Array(grown),
      opener: new Int32Array(grown),
    };
  }
  return queueScratch;
}

/**
 * The bookings' order by date text (stable), or null when they are in that order already, as
 * the store's lists come: then no sort and no order array.
 */
function dateOrder(transactions: readonly PositionTx[]): number[] | null {
  let ordered = true;
  for (let i = 1; ordered && i < transactions.length; i += 1) {
    ordered = transactions[i - 1].date <= transactions[i].date;
  }
  if (ordered) return null;
  const order = transactions.map((_, i) => i);
  return order.sort((a, b) => {
    const x = transactions[a].date;
    const y = transactions[b].date;
    return x < y ? -1 : x > y ? 1 : 0;
  });
}
