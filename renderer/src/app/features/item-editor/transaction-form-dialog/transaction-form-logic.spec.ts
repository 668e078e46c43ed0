import { describe, expect, it } from 'vitest';
import {
  addModeDefaults,
  buildPayload,
  displayPreset,
  initialFormValues,
  transactionOf,
  type TransactionFormValues,
} from './transaction-form-logic';
import { proposedQuoteTime } from '../quote-form-dialog/quote-form-dialog';
import { parseStatisticText } from '../statistics-tab/statistics-logic';

const base: TransactionFormValues = {
  type: 'buy',
  tx_date: '2026-03-05',
  tx_time: '10:45',
  quantity: '',
  price: '',
  amount: '',
  taxes: '',
  notes: '',
  isRecurring: false,
  frequency: 'monthly',
  start_date: '2026-03-05',
  start_time: '10:45',
  end_date: '',
};

describe('transaction dialog rules', () => {
  const data = { itemId: '7', latestPrice: 12.5, availableUnits: 3 };

  it.each<[string, string | null, string, { quantity: string; price: string }]>([
    ['buy', null, '', { quantity: '', price: '12.5000' }],
    ['sell', null, '', { quantity: '3.0000', price: '12.5000' }],
    ['dividend', null, '', { quantity: '3.0000', price: '' }],
    // A price typed for a sell stays when switching to buy; from a dividend the latest price returns.
    ['buy', 'sell', '12,34', { quantity: '', price: '12,34' }],
    ['buy', 'dividend', '12,34', { quantity: '', price: '12.5000' }],
  ])('%s after %s', (type, previous, price, expected) => {
    expect(addModeDefaults(type, previous, price, data, 'en-US')).toMatchObject(expected);
  });

  it('the Clearing Account sends price 1 and amount = units', () => {
    const payload = buildPayload({ ...base, quantity: '100', price: '1' }, true);
    expect(payload).toMatchObject({ kind: 'transaction', type: 'buy', quantity: 100, price: 1, amount: 100, taxes: 0 });
  });

  it('rounds to 4 decimals and sends a dividend amount of units x price', () => {
    const payload = buildPayload({ ...base, type: 'dividend', quantity: '3', price: '0,123456', taxes: '1,5' }, false);
    expect(payload).toMatchObject({ quantity: 3, price: 0.1235, amount: 0.3704, taxes: 1.5, notes: null });
  });

  it('a recurring entry sends its end date at the start time', () => {
    const payload = buildPayload({ ...base, isRecurring: true, end_date: '2026-12-31', start_time: '09:30' }, false);
    expect(payload).toMatchObject({ kind: 'recurring', end_date: new Date(2026, 11, 31, 9, 30).toISOString() });
  });

  it('editing a Clearing Account credit shows its amount as units', () => {
    const values = initialFormValues(
      {
        mode: 'edit',
        itemId: '1',
        transaction: {
          id: '9',
          item_id: '1',
          type: 'debit',
          date: '2026-01-02',
          quantity: null,
          price: null,
          amount: 40,
          taxes: null,
          notes: null,
          mirror_tx_id: '8',
          recurring_id: null,
        },
      },
      'en-US',
      new Date(),
    );
    expect(values).toMatchObject({ type: 'sell', quantity: '40.0000', price: '1.0000', tx_time: '00:00' });
  });

  it('a confirmed booking is new, or the edited one with its id and links kept', () => {
    const payload = buildPayload({ ...base, quantity: '2', price: '5', notes: 'n' }, false);
    if (payload?.kind !== 'transaction') throw new Error('no booking');
    const edited = { ...transactionOf(payload, '7'), id: '9', mirror_tx_id: '8', recurring_id: '3' };
    expect(transactionOf(payload, '7')).toMatchObject({ id: '', item_id: '7', mirror_tx_id: null, recurring_id: null });
    expect(transactionOf(payload, '7', edited, 'debit')).toEqual({ ...edited, type: 'debit' });
  });

  it('fee presets show the locale decimal separator', () => {
    expect(displayPreset('t*0.0025 + 4.95', true, 'de-DE')).toBe('t*0,0025 + 4,95');
    expect(displayPreset('1.00', false, 'de-DE')).toBe('1,0000');
  });
});

describe('quote and statistic input', () => {
  it('proposes the quarter hour at or before now', () => {
    const at = proposedQuoteTime(new Date(2026, 2, 5, 10, 52, 31));
    expect([at.getHours(), at.getMinutes(), at.getSeconds()]).toEqual([10, 45, 0]);
  });

  it.each<[string, string, number | null, boolean]>([
    ['2,85T', 'marketCap', 2.85e12, false],
    ['0.5%', 'dividendYield', 0.5, true],
    ['1.234,5', 'beta', 1234.5, false],
    ['\u22122.5', 'beta', -2.5, false],
    ['2024-05-01', 'exDividendDate', null, false],
  ])('%s as %s', (text, key, value, isPercent) => {
    expect(parseStatisticText(text, key as never)).toEqual({ value, isPercent });
  });
});
