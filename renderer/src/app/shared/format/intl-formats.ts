/**
 * Number and date formatters kept per locale and options. Building one costs tens of
 * microseconds, using one about one, and a table, a chart or a history formats thousands of
 * values.
 *
 *   numberFormat('de-DE', { maximumFractionDigits: 1 }).format(1234.56); // "1.234,6"
 *   fixedText(1234.5, 2, 2, 'de-DE');                                     // "1.234,50"
 */
const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();
const fixedFormats = new Map<string, Intl.NumberFormat>();

export function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions = {}): Intl.NumberFormat {
  const key = `${locale ?? ''}\u0001${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    numberFormats.set(key, format);
  }
  return format;
}

export function dateTimeFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ''}\u0001${JSON.stringify(options)}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(key, format);
  }
  return format;
}

/**
 * A date in the locale with its year always written in four digits: Intl writes the year 26 as
 * "26", which reads as 1926 or 2026 ("Jun 15, 0026", not "Jun 15, 26").
 */
export function dateText(locale: string | undefined, options: Intl.DateTimeFormatOptions, time: number | Date): string {
  const format = dateTimeFormat(locale, options);
  const year = new Date(time).getFullYear();
  // Years of four digits come out whole already; a day off at the turn of a year (UTC options) does not matter.
  if (options.year === undefined || (year > 1000 && year < 9999)) {
    return format.format(time);
  }
  return format
    .formatToParts(time)
    .map((part) => (part.type === 'year' && /^\d{1,3}$/.test(part.value) ? part.value.padStart(4, '0') : part.value))
    .join('');
}

/** The value with `min` to `max` fraction digits: the commonest shape, keyed without JSON. */
export function fixedText(value: number, min: number, max: number, locale?: string): string {
  const key = `${locale ?? ''}\u0001${min}\u0001${max}`;
  let format = fixedFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: min, maximumFractionDigits: max });
    fixedFormats.set(key, format);
  }
  return format.format(value);
}
