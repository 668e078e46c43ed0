/**
 * The date adapter of the date and time pickers: dates as "YYYY-MM-DD" and times as 24-hour
 * "HH:MM", whatever the locale.
 *
 *   providers: [provideIsoDateAdapter()]
 */
import { Injectable, Provider } from '@angular/core';
import type { ValidationErrors } from '@angular/forms';
import { DateAdapter, MAT_DATE_FORMATS, MatDateFormats, NativeDateAdapter } from '@angular/material/core';
import { DATE_RANGE_MESSAGE, INVALID_DAY_MESSAGE, MAX_DATE_YEAR, MIN_DATE_YEAR } from './local-date';

export const ISO_DATE_MARKER = 'iso-date';
export const ISO_TIME_MARKER = 'iso-time';

export const ISO_DATE_FORMATS: MatDateFormats = {
  parse: { dateInput: null, timeInput: null },
  display: {
    dateInput: ISO_DATE_MARKER,
    timeInput: ISO_TIME_MARKER,
    timeOptionLabel: ISO_TIME_MARKER,
    monthYearLabel: { year: 'numeric', month: 'short' },
    dateA11yLabel: { year: 'numeric', month: 'long', day: 'numeric' },
    monthYearA11yLabel: { year: 'numeric', month: 'long' },
  },
};

// Four digits or more: a year past 9999 is read, to be refused with the range message.
const ISO_DAY = /^(\d{4,})-(\d{2})-(\d{2})$/;

const inStoredYears = (year: number) => year >= MIN_DATE_YEAR && year <= MAX_DATE_YEAR;

/**
 * The message of a date picker's field whose text is no day to take: the range message for a
 * year outside 0001 to 9999, else "Enter a valid date."; null when the field has no such text.
 */
export function pickerDateProblem(errors: ValidationErrors | null | undefined): string | null {
  const parse = errors?.['matDatepickerParse'] as { text?: unknown } | undefined;
  if (!parse) return null;
  const text = typeof parse.text === 'string' ? parse.text.trim() : '';
  const year = /^(\d+)-/.exec(text);
  return year && !inStoredYears(Number(year[1])) ? DATE_RANGE_MESSAGE : INVALID_DAY_MESSAGE;
}

function pad(value: number, width = 2): string {
  return String(value).padStart(width, '0');
}

@Injectable()
export class IsoDateAdapter extends NativeDateAdapter {
  override parse(value: unknown, parseFormat?: unknown): Date | null {
    const match = typeof value === 'string' ? ISO_DAY.exec(value.trim()) : null;
    if (!match) {
      const parsed = super.parse(value, parseFormat);
      return parsed && this.isValid(parsed) && !inStoredYears(parsed.getFullYear()) ? this.invalid() : parsed;
    }
    const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
    const date = new Date(2000, 0, 1);
    // setFullYear keeps years below 100 as they are (the Date constructor maps them to 19xx).
    date.setFullYear(year, month - 1, day);
    date.setHours(0, 0, 0, 0);
    const exact = date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day;
    return this.isValid(date) && exact && inStoredYears(year) ? date : this.invalid();
  }

  override format(date: Date, displayFormat: object | string): string {
    if (!this.isValid(date)) {
      throw Error('IsoDateAdapter: Cannot format invalid date.');
    }
    if (displayFormat === ISO_DATE_MARKER) {
      return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
    }
    if (displayFormat === ISO_TIME_MARKER) {
      return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
    }
    return super.format(date, displayFormat as object);
  }
}

export function provideIsoDateAdapter(): Provider[] {
  return [
    { provide: DateAdapter, useClass: IsoDateAdapter },
    { provide: MAT_DATE_FORMATS, useValue: ISO_DATE_FORMATS },
  ];
}
