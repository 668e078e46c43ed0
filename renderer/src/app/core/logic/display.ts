/**
 * Date texts of the editor's tables, in the chosen locale.
 *
 *   formatShortDateTime('2024-03-05T09:00:00.000Z', 'en-US');   // "Mar 05, 2024, 10:00 AM" (local)
 */
import { dateTimeFormat } from '../../shared/format/intl-formats';

export function formatShortDateTime(timestamp: string, locale?: string): string {
  const time = Date.parse(timestamp);
  if (Number.isNaN(time)) return timestamp;
  return dateTimeFormat(locale, {
    year: 'numeric',
    month: 'short',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  }).format(new Date(time));
}

export function formatLocalDate(timestamp: string | null | undefined, locale?: string): string {
  if (!timestamp) return '\u2014';
  const time = /^\d{4}-\d{2}-\d{2}$/.test(timestamp)
    ? new Date(
        Number(timestamp.slice(0, 4)),
        Number(timestamp.slice(5, 7)) - 1,
        Number(timestamp.slice(8, 10)),
      ).getTime()
    : Date.parse(timestamp);
  if (Number.isNaN(time)) return timestamp;
  return dateTimeFormat(locale, { year: 'numeric', month: 'short', day: '2-digit' }).format(new Date(time));
}
