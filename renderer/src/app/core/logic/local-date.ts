/**
 * Local calendar days typed as "YYYY-MM-DD". The Date constructor reads a year below 100 as
 * 19xx, so days are built with setFullYear and every year is written with four digits.
 *
 *   localDateOf(26, 6, 15);                  // 15 June 0026, local midnight
 *   localDayIso('0026-06-15', '10:00');      // { iso: "0026-06-15T08:00:00.000Z" } in UTC+2
 */

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** The earliest and latest years a stored date may carry (the backend reads four-digit years). */
export const MIN_DATE_YEAR = 1;
export const MAX_DATE_YEAR = 9999;
export const DATE_RANGE_MESSAGE = `Enter a year from ${pad(MIN_DATE_YEAR, 4)} to ${MAX_DATE_YEAR}.`;
export const INVALID_DATE_MESSAGE = 'Enter a valid date and time.';
export const INVALID_DAY_MESSAGE = 'Enter a valid date.';
/** What a date field holds when the browser cannot read the typed day (see DateInputDirective). */
export const UNREADABLE_DAY = 'unreadable';

/** That local day and time, or null when the day does not exist in the calendar. */
export function localDateOf(year: number, month: number, day: number, hour = 0, minute = 0, second = 0): Date | null {
  const date = new Date(2000, 0, 1, 0, 0, 0, 0);
  date.setFullYear(year, month - 1, day);
  date.setHours(hour, minute, second, 0);
  const exact = date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day;
  return exact && !Number.isNaN(date.getTime()) ? date : null;
}

/** "YYYY-MM-DD" of a calendar day (year, 1-based month, day), the year always with four digits. */
export function dayText(year: number, month: number, day: number): string {
  return `${pad(year, 4)}-${pad(month)}-${pad(day)}`;
}

/** The local day of a date as "YYYY-MM-DD". */
export function localDayText(date: Date): string {
  return dayText(date.getFullYear(), date.getMonth() + 1, date.getDate());
}

// A date field writes a year past 9999 with more digits ("10000-01-01"): read, then refused by range.
const DAY = /^(\d{4,})-(\d{2})-(\d{2})$/;
const TIME = /^(\d{1,2}):(\d{2})(?::\d{2}(?:\.\d+)?)?$/;

/** Local midnight of an exact "YYYY-MM-DD" day of the years 0001 to 9999, or null. */
export function parseLocalDay(text: string): Date | null {
  const result = readLocalDay(text);
  return 'date' in result ? result.date : null;
}

/**
 * A typed "YYYY-MM-DD" as local midnight, or why it is refused: a year outside 0001 to 9999
 * (the range message), a day the calendar lacks or a text that is no day (`invalid`).
 */
export function readLocalDay(text: string, invalid = INVALID_DAY_MESSAGE): { date: Date } | { error: string } {
  const d = DAY.exec((text ?? '').trim());
  if (!d) return { error: invalid };
  const year = Number(d[1]);
  if (year < MIN_DATE_YEAR || year > MAX_DATE_YEAR) return { error: DATE_RANGE_MESSAGE };
  const date = localDateOf(year, Number(d[2]), Number(d[3]));
  return date === null ? { error: invalid } : { date };
}

/**
 * A typed local day and time as UTC ISO text with seconds 0, keeping the typed year. A year the
 * stored form cannot carry is refused with a message, never moved to another century.
 */
export function localDayIso(day: string, time: string): { iso: string } | { error: string } {
  const t = TIME.exec((time ?? '').trim());
  const read = readLocalDay(day, INVALID_DATE_MESSAGE);
  if ('error' in read) return read;
  if (!t || Number(t[1]) > 23 || Number(t[2]) > 59) return { error: INVALID_DATE_MESSAGE };
  const date = localDateOf(
    read.date.getFullYear(),
    read.date.getMonth() + 1,
    read.date.getDate(),
    Number(t[1]),
    Number(t[2]),
  );
  if (date === null) return { error: INVALID_DATE_MESSAGE };
  const iso = wholeMinuteIso(date);
  // The zone's offset can carry the first or last day over the edge of the four-digit years.
  return /^\d{4}-/.test(iso) ? { iso } : { error: DATE_RANGE_MESSAGE };
}

/**
 * The instant as UTC ISO text with the seconds that were typed: none. Before standard time a
 * zone's offset is its local mean time, which carries seconds (Tokyo +9:18:59), so a typed
 * 10:00 in the year 26 would be stored as 00:41:01Z. The instant is moved up to the next whole
 * minute (00:42:00Z): it then reads back, in every text that shows hours and minutes, as the
 * minute that was typed, which the minute below (09:59:59 local) would not.
 */
function wholeMinuteIso(date: Date): string {
  return new Date(Math.ceil(date.getTime() / 60_000) * 60_000).toISOString();
}
