import { tx } from '../../../testing/record-fixtures';
import type { Transaction } from '../records/records.generated';
import { bookingInstantsOf, figureUpTo, withMirrorsOf, type ListFigures } from './booking-lists';
// The cases the backend's rule is tested on too (tests/tx_ops/transactions_test.cpp).
import mirrorCases from '../../../../../tests/fixtures/clearing-account-mirrors.json';

const day = (d: number) => `2026-01-${String(d).padStart(2, '0')}T10:00:00.000Z`;
const cashRow = (id: string, d: number, source: string | null = null): Transaction =>
  tx({ id, item_id: '1', type: 'debit', date: day(d), amount: 1, taxes: 0, mirror_tx_id: source });

describe('withMirrorsOf', () => {
  const cash = [cashRow('7', 2, 's1'), cashRow('9', 5), cashRow('12', 5)];
  const source = (fields: Partial<Transaction>) =>
    tx({ id: 's1', item_id: 'A', type: 'buy', date: day(5), mirror_tx_id: '7', ...fields });

  it.each([
    ['buy', { quantity: 4, price: 2.5, taxes: 1 }, 'debit', 11, 'Buy Acme'],
    ['buy below zero stays a debit', { quantity: 1, price: -3, taxes: 1 }, 'debit', -2, 'Buy Acme'],
    ['sell', { type: 'sell', quantity: 4, price: 2.5, taxes: 1 }, 'credit', 9, 'Sell Acme'],
    ['sell below its fees', { type: 'sell', quantity: 1, price: 1, taxes: 3 }, 'debit', 2, 'Sell Acme'],
    ['dividend', { type: 'dividend', amount: 20, taxes: 5, quantity: 9, price: 9 }, 'credit', 15, 'Dividends Acme'],
    ['nothing flowing', { quantity: 0, price: 5, taxes: 0 }, 'credit', 0, 'Buy Acme'],
  ] as const)('a %s saved again replaces its mirror: %s', (_label, fields, type, amount, notes) => {
    const saved = source({ ...fields, mirror_tx_id: '10' });
    const next = withMirrorsOf(cash, [source({})], [saved], 'Acme', true);
    // The old mirror is gone; the new one is listed by date, then by id as a number.
    expect(next.map((row) => row.id)).toEqual(['9', '10', '12']);
    expect(next[1]).toEqual({
      id: '10',
      item_id: '1',
      type,
      date: day(5),
      quantity: null,
      price: null,
      amount,
      taxes: 0,
      notes,
      mirror_tx_id: 's1',
      recurring_id: null,
    });
    expect(cash.map((row) => row.id)).toEqual(['7', '9', '12']);
  });

  it.each(mirrorCases.cases.map((c) => [c.name, c] as const))(
    'computes the mirror the backend stores: %s',
    (_name, c) => {
      const figures = c as { type: string; quantity?: number; price?: number; amount?: number; taxes?: number };
      const saved = tx({
        id: 's1',
        item_id: 'A',
        type: figures.type,
        date: day(5),
        quantity: figures.quantity ?? null,
        price: figures.price ?? null,
        amount: figures.amount ?? null,
        taxes: figures.taxes ?? null,
        mirror_tx_id: '10',
      });
      const mirror = withMirrorsOf(cash, [], [saved], 'Acme', true).find((row) => row.id === '10');
      // Exact: the backend never rounds the amount.
      expect([mirror?.type, mirror?.amount]).toEqual([c.mirror.type, c.mirror.amount]);
    },
  );

  it('a new source gets its mirror; a deleted one takes its mirror along', () => {
    const added = tx({ id: 's2', item_id: 'A', type: 'buy', date: day(1), quantity: 1, price: 2, mirror_tx_id: '13' });
    expect(withMirrorsOf(cash, [], [added], 'Acme', true).map((row) => [row.id, row.amount])).toEqual([
      ['13', 2],
      ['7', 1],
      ['9', 1],
      ['12', 1],
    ]);
    expect(withMirrorsOf(cash, [source({})], [], 'Acme', false).map((row) => row.id)).toEqual(['9', '12']);
  });

  it('carries the booking times of the cash over to its new list as a full pass would read them', () => {
    bookingInstantsOf(cash);
    const next = withMirrorsOf(cash, [source({})], [source({ quantity: 1, price: 1, date: day(1) })], 'Acme', true);
    expect(Array.from(bookingInstantsOf(next))).toEqual(Array.from(bookingInstantsOf([...next])));
    expect(bookingInstantsOf(next)).toHaveLength(3);
  });

  it('a source saved again may keep its mirror id: the mirror still follows the new figures', () => {
    const next = withMirrorsOf(
      cash,
      [source({ quantity: 3, price: 40 })],
      [source({ quantity: 4, price: 40 })],
      'Acme',
      true,
    );
    expect(next.map((row) => [row.id, row.amount])).toEqual([
      ['7', 160],
      ['9', 1],
      ['12', 1],
    ]);
  });

  it('leaves the cash as it is for saves without mirroring, unchanged sources and bookings that are no sources', () => {
    expect(withMirrorsOf(cash, [source({})], [source({ quantity: 99, mirror_tx_id: '10' })], 'Acme', false)).toBe(cash);
    expect(withMirrorsOf(cash, [source({ quantity: 2 })], [source({ quantity: 2 })], 'Acme', true)).toBe(cash);
    const linkedCredit = tx({ id: 's4', item_id: 'A', type: 'credit', date: day(3), amount: 5, mirror_tx_id: '9' });
    expect(withMirrorsOf(cash, [], [linkedCredit], 'Acme', true)).toBe(cash);
    expect(withMirrorsOf(cash, [linkedCredit], [], 'Acme', true)).toBe(cash);
  });
});

describe('figureUpTo', () => {
  it('computes again only when another booking of the list falls at or before the time', () => {
    const list = [
      tx({ type: 'buy', date: day(2) }),
      tx({ type: 'buy', date: 'not a date' }),
      tx({ type: 'buy', date: day(4) }),
    ];
    expect(Array.from(bookingInstantsOf(list))).toEqual([Date.parse(day(2)), Date.parse(day(4))]);
    const cache: ListFigures<number | null> = new WeakMap();
    const compute = vi.fn((_: readonly Transaction[], at: number | null) => at);
    const at = (d: number) => figureUpTo(cache, list, Date.parse(day(d)), compute);
    expect([at(2), at(3)]).toEqual([Date.parse(day(2)), Date.parse(day(2))]);
    expect(at(4)).toBe(Date.parse(day(4)));
    expect(at(1)).toBe(Date.parse(day(1)));
    expect(compute).toHaveBeenCalledTimes(3);
    // Another list with the same bookings is another list.
    figureUpTo(cache, [...list], Date.parse(day(1)), compute);
    expect(compute).toHaveBeenCalledTimes(4);
    // Every booking dated up to the time: the figure is asked for all of them.
    const dated = list.filter((booking) => booking.date !== 'not a date');
    expect(figureUpTo(cache, dated, Date.parse(day(9)), compute)).toBeNull();
    expect(figureUpTo(cache, dated, Date.parse(day(3)), compute)).toBe(Date.parse(day(3)));
  });
});
