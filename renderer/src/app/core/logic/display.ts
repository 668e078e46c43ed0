/**
 * Date texts of the editor's tables, in the chosen locale.
 *
 *   formatShortDateTime('2024-03-05T09:00:00.000Z', 'en-US');   // "Mar 05, 2024, 10:00 AM" (local)
 */
import { dateText } from '../../shared/format/intl-formats';
import { parseLocalDay } from './local-date';

export function formatShortDateTime(timestamp: string, locale?: string): string {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return timestamp;
  return dateText(
    locale,
    { year: 'numeric', month: 'short', day: '2-digit', hour: '2-digit', minute: '2-digit' },
    time,
  );
}

export function formatLocalDate(timestamp: string | null | undefined, locale?: string): string {
  if (!timestamp) return '\u2014';
  // A day alone is local midnight, of the year as written (the Date constructor reads 26 as 1926).
  const time = /^\d{4}-\d{2}-\d{2}$/.test(timestamp)
    ? (parseLocalDay(timestamp)?.getTime() ?? Number.NaN)
    : Date.parse(timestamp);
  if (Number.isNaN(time)) return timestamp;
  return dateText(locale, { year: 'numeric', month: 'short', day: '2-digit' }, time);
}
