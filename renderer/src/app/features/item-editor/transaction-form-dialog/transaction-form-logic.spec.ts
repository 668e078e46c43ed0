import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  addModeDefaults,
  buildPayload,
  displayPreset,
  formProblems,
  initialFormValues,
  readDate,
  transactionOf,
  type TransactionFormValues,
} from './transaction-form-logic';
import { FormControl, FormGroup } from '@angular/forms';
import { numberTextValidator, proposedQuoteTime, quoteDateValidator } from '../quote-form-dialog/quote-form-dialog';
import { parseStatisticText } from '../statistics-tab/statistics-logic';
import { roundTo } from '../../../core/logic/number-text';
import { UNREADABLE_DAY } from '../../../core/logic/local-date';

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

describe('what was typed is stored as typed or refused with a message', () => {
  it.each<[string, Partial<TransactionFormValues>, boolean, object]>([
    ['letters as units', { quantity: 'abc', price: '10' }, false, { quantity: 'Not a number' }],
    [
      'a formula without result',
      { quantity: '1/0', price: '10' },
      false,
      { quantity: 'Formula resulted in invalid number' },
    ],
    [
      'a formula with a stray letter',
      { quantity: '2*x', price: '10' },
      false,
      { quantity: 'Formula contains invalid characters' },
    ],
    ['units beyond the bound', { quantity: '1e300', price: '10' }, false, { quantity: 'Number is too large' }],
    [
      'a sum just past the bound',
      { quantity: '9007199254740991+1', price: '10' },
      false,
      { quantity: 'Number is too large' },
    ],
    [
      'a product past the bound',
      { quantity: '99999999*99999999', price: '10' },
      false,
      { quantity: 'Number is too large' },
    ],
    ['letters in the price', { price: '12x' }, false, { price: 'Not a number' }],
    // A double holds 15 to 16 digits: these would be stored as a neighbour, not as typed.
    [
      'decimals past what a double holds',
      { quantity: '9007199254740.9999', price: '10' },
      false,
      { quantity: 'Too many digits to store exactly' },
    ],
    ['a price of 18 digits', { price: '12345678901234.5678' }, false, { price: 'Too many digits to store exactly' }],
    ['fees on an unset total', { price: '10', taxes: 't*0.0025' }, false, { taxes: 'Variable "t" is not set' }],
    ['the Clearing Account never evaluates', { quantity: '1/0', price: '1' }, true, { quantity: 'Not a number' }],
  ])('%s', (_, typed, isCash, problems) => {
    const values = { ...base, ...typed };
    expect(formProblems(values, isCash)).toEqual(problems);
  });

  it.each<[string, Partial<TransactionFormValues>]>([
    ['empty units of a buy', { quantity: '', price: '10' }],
    ['numbers in either locale', { quantity: '1.234,5', price: "12'345.5", taxes: '1,5' }],
    ['the largest amount kept', { quantity: '9007199254740991', price: '1' }],
    // The units are applied before the price formula reads them, as the submit does.
    ['a price formula on units given as a formula', { quantity: '2*5', price: '550/u', taxes: 't*0.0025+4,95' }],
  ])('%s is accepted', (_, typed) => {
    expect(formProblems({ ...base, ...typed }, false)).toEqual({});
  });

  it.each([
    ['0026-06-15', 26, 5, 15],
    ['0001-01-01', 1, 0, 1],
    ['9999-12-31', 9999, 11, 31],
  ])('the date %s keeps its year', (day, year, month, date) => {
    const payload = buildPayload({ ...base, tx_date: day, tx_time: '10:00', quantity: '1', price: '1' }, false);
    expect(formProblems({ ...base, tx_date: day, tx_time: '10:00' }, false)).toEqual({});
    const stored = new Date(payload?.kind === 'transaction' ? payload.date : '');
    expect([stored.getFullYear(), stored.getMonth(), stored.getDate(), stored.getHours()]).toEqual([
      year,
      month,
      date,
      10,
    ]);
    // Opening the booking again shows the same day.
    const reopened = initialFormValues(
      { mode: 'edit', itemId: '7', transaction: { ...transactionOf(payload as never, '7'), id: '3' } },
      'en-US',
      new Date(),
    );
    expect([reopened.tx_date, reopened.tx_time]).toEqual([day, '10:00']);
  });

  it.each<[string, Partial<TransactionFormValues>, object]>([
    ['an empty date', { tx_date: '' }, { tx_date: 'Enter a valid date and time.' }],
    ['a day the month lacks', { tx_date: '2026-02-30' }, { tx_date: 'Enter a valid date and time.' }],
    ['the year 0000', { tx_date: '0000-06-15' }, { tx_date: 'Enter a year from 0001 to 9999.' }],
    [
      'a bad end date of a template',
      { isRecurring: true, end_date: '2026-13-01' },
      { end_date: 'Enter a valid date and time.' },
    ],
    [
      'a template start in year 0000',
      { isRecurring: true, start_date: '0000-01-01' },
      { start_date: 'Enter a year from 0001 to 9999.' },
    ],
    // What a browser date field writes for the year 10000, and for a day it cannot read.
    ['the year 10000', { tx_date: '10000-01-01' }, { tx_date: 'Enter a year from 0001 to 9999.' }],
    ['a day the field cannot read', { tx_date: UNREADABLE_DAY }, { tx_date: 'Enter a valid date and time.' }],
    [
      'a template start the field cannot read',
      { isRecurring: true, start_date: UNREADABLE_DAY },
      { start_date: 'Enter a valid date and time.' },
    ],
    [
      'a template end date the field cannot read',
      { isRecurring: true, end_date: UNREADABLE_DAY },
      { end_date: 'Enter a valid date and time.' },
    ],
    [
      'a template ending in year 10000',
      { isRecurring: true, end_date: '10000-01-01' },
      { end_date: 'Enter a year from 0001 to 9999.' },
    ],
  ])('%s is refused', (_, typed, problems) => {
    expect(formProblems({ ...base, price: '1', ...typed }, false)).toEqual(problems);
  });

  it('a template whose end date cannot be read is never sent without an end', () => {
    const values = { ...base, price: '1', isRecurring: true, end_date: UNREADABLE_DAY };
    expect(buildPayload(values, false)).toBeNull();
  });

  describe('in a zone whose early offset is its local mean time', () => {
    // The tests run in Node, which takes a new TZ at once.
    const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
    const zone = env['TZ'];
    beforeEach(() => {
      env['TZ'] = 'Asia/Tokyo'; // +9:18:59 before 1888
    });
    afterEach(() => {
      if (zone === undefined) delete env['TZ'];
      else env['TZ'] = zone;
    });

    it.each([
      ['0026-06-15', '10:00'],
      ['0001-01-02', '00:00'],
      ['1800-03-01', '23:45'],
      ['2026-06-15', '10:00'],
    ])('%s %s is stored without seconds and reads back as typed', (day, time) => {
      const payload = buildPayload({ ...base, tx_date: day, tx_time: time, price: '1' }, false);
      const date = payload?.kind === 'transaction' ? payload.date : '';
      expect(date).toMatch(/:00\.000Z$/);
      const reopened = initialFormValues(
        { mode: 'edit', itemId: '7', transaction: { ...transactionOf(payload as never, '7'), id: '3' } },
        'en-US',
        new Date(),
      );
      expect([reopened.tx_date, reopened.tx_time]).toEqual([day, time]);
    });
  });

  it('a stored ten-character date of a year below 100 reads as that year', () => {
    const date = readDate('0026-06-15');
    expect([date?.getFullYear(), date?.getMonth(), date?.getDate()]).toEqual([26, 5, 15]);
  });
});

describe('numbers at and near the bound are stored as typed to 4 decimals', () => {
  it.each<[string, number]>([
    ['9007199254740991', 9007199254740991],
    ['-9007199254740991', -9007199254740991],
    ['9007199254740990', 9007199254740990],
    ['9007199254740989', 9007199254740989],
    ['4503599627370497', 4503599627370497],
    ['1000000000000001', 1000000000000001],
    ['900719925474.0991', 900719925474.0991],
    ['123456789012.34567', 123456789012.3457],
    ['1.00005', 1.0001],
    ['-1.00005', -1.0001],
    ['0.00004', 0],
    ['2.99995', 3],
  ])('units and price %s are sent as %d', (text, expected) => {
    const payload = buildPayload({ ...base, quantity: text, price: text, taxes: text }, false);
    expect(payload).toMatchObject({ quantity: expected, price: expected, taxes: expected });
  });

  it('no whole number below 2^53 changes', () => {
    // A fixed sequence (xorshift) so that a failure repeats.
    let state = 0x2545f4914f6cdd1dn;
    const changed: number[] = [];
    for (let i = 0; i < 20_000; i++) {
      state ^= (state << 13n) & 0xffffffffffffffffn;
      state ^= state >> 7n;
      state ^= (state << 17n) & 0xffffffffffffffffn;
      const whole = Number(state & 0x1fffffffffffffn);
      if (roundTo(whole, 4) !== whole) changed.push(whole);
    }
    expect(changed).toEqual([]);
  });
});

describe('quote and statistic input', () => {
  it('proposes the quarter hour at or before now', () => {
    const at = proposedQuoteTime(new Date(2026, 2, 5, 10, 52, 31));
    expect([at.getHours(), at.getMinutes(), at.getSeconds()]).toEqual([10, 45, 0]);
  });

  it.each<[string, string | null]>([
    ['', null],
    ['1.234,5', null],
    ['12x', 'Not a number'],
    ['abc', 'Not a number'],
    ['1e308', 'Number is too large'],
    ['-1e400', 'Number is too large'],
    ['9007199254740991', null],
    ['900719925474.0991', null],
    ['9007199254740.9999', 'Too many digits to store exactly'],
  ])('the quote dialog reads the number %j with the message %j', (text, message) => {
    expect(numberTextValidator(new FormControl(text))).toEqual(message === null ? null : { numberText: message });
  });

  it.each<[string, string, string | null]>([
    ['0026-06-15', '10:00', null],
    ['0001-01-02', '00:00', null],
    ['9999-12-31', '10:00', null],
    ['0000-06-15', '10:00', 'Enter a year from 0001 to 9999.'],
    ['10000-01-01', '10:00', 'Enter a year from 0001 to 9999.'],
    ['2026-02-30', '10:00', 'Enter a valid date and time.'],
    [UNREADABLE_DAY, '10:00', 'Enter a valid date and time.'],
  ])('the quote dialog takes the date %s %s with the message %j', (date, time, message) => {
    const group = new FormGroup({ date: new FormControl(date), time: new FormControl(time) });
    expect(quoteDateValidator(group)).toEqual(message === null ? null : { quoteDate: message });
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
