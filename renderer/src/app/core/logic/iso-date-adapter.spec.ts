import { TestBed } from '@angular/core/testing';
import { DateAdapter, MAT_DATE_FORMATS } from '@angular/material/core';
import { IsoDateAdapter, ISO_DATE_FORMATS, pickerDateProblem, provideIsoDateAdapter } from './iso-date-adapter';

describe('IsoDateAdapter', () => {
  let adapter: DateAdapter<Date>;

  beforeEach(() => {
    TestBed.configureTestingModule({ providers: [provideIsoDateAdapter()] });
    adapter = TestBed.inject(DateAdapter);
  });

  it('is the application date adapter with the iso formats', () => {
    expect(adapter).toBeInstanceOf(IsoDateAdapter);
    expect(TestBed.inject(MAT_DATE_FORMATS)).toBe(ISO_DATE_FORMATS);
  });

  it.each([
    ['2024-02-29', new Date(2024, 1, 29)],
    ['2024-12-31', new Date(2024, 11, 31)],
    [
      '0099-01-05',
      (() => {
        const d = new Date(2000, 0, 1);
        d.setFullYear(99, 0, 5);
        d.setHours(0, 0, 0, 0);
        return d;
      })(),
    ],
  ])('parses %s as that local midnight', (text, expected) => {
    expect(adapter.parse(text, null)?.getTime()).toBe(expected.getTime());
  });

  it.each(['2024-02-30', '2023-02-29', '2024-13-01', '2024-00-10', '10000-01-01', '0000-06-15', '1/1/10000'])(
    'parses %s as the invalid date',
    (text) => {
      const parsed = adapter.parse(text, null);
      expect(parsed).not.toBeNull();
      expect(adapter.isValid(parsed!)).toBe(false);
    },
  );

  it.each<[string, string | null]>([
    ['2025-02-30', 'Enter a valid date.'],
    ['10000-01-01', 'Enter a year from 0001 to 9999.'],
    ['0000-06-15', 'Enter a year from 0001 to 9999.'],
    ['soon', 'Enter a valid date.'],
  ])('a picker field holding %s says %j', (text, message) => {
    expect(pickerDateProblem({ matDatepickerParse: { text } })).toBe(message);
  });

  it('a picker field without a parse error has no date message', () => {
    expect(pickerDateProblem({ required: true })).toBeNull();
    expect(pickerDateProblem(null)).toBeNull();
  });

  it('leaves other values to the native adapter', () => {
    expect(adapter.parse('', null)).toBeNull();
    expect(adapter.parse(0, null)?.getTime()).toBe(0);
    expect(adapter.parse('2024-3-5', null)?.getDate()).toBe(5);
  });

  it.each([
    [new Date(2024, 0, 5, 7, 3), 'iso-date', '2024-01-05'],
    [new Date(2024, 10, 25, 23, 59), 'iso-time', '23:59'],
    [new Date(2024, 10, 25, 0, 0), 'iso-time', '00:00'],
  ])('formats %s with %s as %s', (date, format, text) => {
    expect(adapter.format(date, format)).toBe(text);
  });

  it('formats other formats natively and refuses an invalid date', () => {
    expect(adapter.format(new Date(2024, 0, 5), { year: 'numeric' })).toBe('2024');
    expect(() => adapter.format(new Date(Number.NaN), 'iso-date')).toThrow(
      'IsoDateAdapter: Cannot format invalid date.',
    );
  });
});
